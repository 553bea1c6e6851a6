// Test support: peer capabilities toward this node (100.64.0.1), granted through the packet
// filter of the backend's node state.
#pragma once

#include <string>
#include <vector>

#include "larkcfg/filter.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/node_backend_test_util.h"
#include "wgengine/filter/filter.h"
#include "wgengine/filter/rules.h"

namespace ipnlocal::testutil {

// One grant: src (a prefix) gets cap, with these raw JSON values when there are any.
struct PeerCapGrant {
  std::string src, cap;
  std::vector<std::string> values = {};
};

// Replaces the node state's packet filter with one that holds exactly the grants; false when
// the rules do not compile.
inline bool GrantPeerCaps(LocalBackend& b, const std::vector<PeerCapGrant>& grants) {
  std::vector<larkcfg::FilterRule> rules;
  for (const auto& g : grants) {
    larkcfg::FilterRule r;
    r.SrcIPs = std::vector<std::string>{g.src};
    larkcfg::CapGrant cg;
    cg.Dsts = std::vector<base::netip::Prefix>{P("100.64.0.1/32")};
    if (g.values.empty()) {
      cg.Caps = {g.cap};
    } else {
      std::vector<larkcfg::RawMessage> vs(g.values.begin(), g.values.end());
      cg.CapMap.emplace(g.cap, std::move(vs));
    }
    r.CapGrant.push_back(cg);
    rules.push_back(r);
  }
  auto [ms, err] = wgengine::filter::MatchesFromFilterRules(rules);
  if (err) return false;
  b.currentNode()->setFilter(wgengine::filter::Filter::New(*ms, nullptr, {}, {}, nullptr, {}));
  return true;
}

}  // namespace ipnlocal::testutil
