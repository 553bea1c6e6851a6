// Test support: nodes and network maps for the node-state tests, benchmark and fuzzer.
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/netip/netip.h"
#include "larkcfg/larkcfg.h"
#include "larkcfg/record_views.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "types/netmap/netmap.h"

namespace ipnlocal::testutil {

inline base::netip::Prefix P(std::string_view s) { return *base::netip::ParsePrefix(s); }

// A distinct node key per id (never the zero key).
inline types::key::NodePublic Key(int id) {
  std::array<uint8_t, 32> b{};
  b[0] = uint8_t(id), b[1] = uint8_t(id >> 8), b[2] = uint8_t(id >> 16), b[31] = 1;
  return types::key::NodePublicFromRaw32(b);
}

// A distinct disco key per n; the zero key for 0.
inline types::key::DiscoPublic Disco(int n) {
  if (n == 0) return {};
  std::array<uint8_t, 32> b{};
  b[0] = uint8_t(n), b[1] = uint8_t(n >> 8), b[2] = uint8_t(n >> 16), b[30] = 7;
  return types::key::DiscoPublicFromRaw32(b);
}

struct NodeOpts {
  int id = 0;
  std::optional<std::string> name = {};  // default "n<id>.net.example."
  std::vector<std::string> addrs = {};   // default 100.64.x.y/32 and fd7a:115c:a1e0::id/128
  std::vector<std::string> routes = {};  // allowed beyond the addresses
  int key = 0;                           // default id
  std::optional<int> disco = {};         // default id; 0 is the zero key
  std::optional<bool> online = {};
  std::vector<std::string> caps = {};  // node capabilities
  bool unsigned_ = false;              // UnsignedPeerAPIOnly
};

// The mesh IPv4 address of node id.
inline std::string Addr4(int id) {
  return base::Sprintf("100.64.%d.%d", (id >> 8) & 0xFF, id & 0xFF);
}

inline larkcfg::NodeView MakeNode(const NodeOpts& o) {
  auto n = std::make_shared<larkcfg::Node>();
  n->ID = larkcfg::NodeID(o.id);
  n->StableID = larkcfg::StableNodeID("stable" + std::to_string(o.id));
  n->Name = o.name ? *o.name : base::Sprintf("n%d.net.example.", o.id);
  n->User = larkcfg::UserID(7);
  n->Key = Key(o.key ? o.key : o.id);
  n->DiscoKey = Disco(o.disco ? *o.disco : o.id);
  n->HomeVARU = larkcfg::VARURegionID(1);
  std::vector<base::netip::Prefix> addrs;
  if (o.addrs.empty()) {
    addrs = {P(Addr4(o.id) + "/32"), P(base::Sprintf("fd7a:115c:a1e0::%x/128", o.id))};
  } else {
    for (const auto& a : o.addrs) addrs.push_back(P(a));
  }
  n->Addresses = addrs;
  for (const auto& r : o.routes) addrs.push_back(P(r));
  n->AllowedIPs = addrs;
  n->Online = o.online;
  for (const auto& c : o.caps) n->CapMap.emplace(c, std::nullopt);
  n->UnsignedPeerAPIOnly = o.unsigned_;
  return larkcfg::NodeView(std::shared_ptr<const larkcfg::Node>(n));
}

// A map of self and peers (sorted by ID) with the self node's capabilities in AllCaps and one
// user profile (user 7).
inline std::shared_ptr<types::netmap::NetworkMap> Map(larkcfg::NodeView self,
                                                      std::vector<larkcfg::NodeView> peers) {
  auto nm = std::make_shared<types::netmap::NetworkMap>();
  if (self.Valid()) {
    nm->AllCaps.Make();
    for (const auto& [c, _] : self->CapMap) nm->AllCaps.Add(c);
    nm->NodeKey = self->Key;
  }
  nm->SelfNode = std::move(self);
  std::sort(peers.begin(), peers.end(),
            [](const larkcfg::NodeView& a, const larkcfg::NodeView& b) { return a->ID < b->ID; });
  nm->Peers = std::move(peers);
  auto u = std::make_shared<larkcfg::UserProfile>();
  u->ID = larkcfg::UserID(7);
  u->LoginName = "user@example";
  nm->UserProfiles.emplace(u->ID, larkcfg::UserProfileView(u));
  return nm;
}

// A copy of nm sharing its node views.
inline std::shared_ptr<types::netmap::NetworkMap> Copy(const types::netmap::NetworkMap& nm) {
  return std::make_shared<types::netmap::NetworkMap>(nm);
}

}  // namespace ipnlocal::testutil
