// Hostile peers for the exit-node suggestion: locations with NaN, infinite or huge
// coordinates, extreme priorities, odd home regions and latencies give a suggestion of one of
// the candidates, an empty one or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "base/errors.h"
#include "larkcfg/nodecap/nodecap.h"
#include "vav/ipnlocal/exit_suggest.h"

namespace {

// Reads fixed-size values off the input; zeros once it runs out.
struct Reader {
  const uint8_t* p;
  size_t n;
  template <class T>
  T Get() {
    T v{};
    size_t k = std::min(sizeof(T), n);
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
};

using larkcfg::NodeView;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  uint8_t flags = in.Get<uint8_t>();
  auto preferred = larkcfg::VARURegionID(in.Get<uint8_t>() % 5);

  types::netmap::NetworkMap nm;
  auto dm = std::make_shared<larkcfg::VARUMap>();
  dm->Regions.emplace();
  net::netcheck::RegionLatency lat;
  for (int r = 1; r <= 3; r++) {
    larkcfg::VARURegion reg;
    reg.RegionID = larkcfg::VARURegionID(r);
    reg.Latitude = in.Get<double>();
    reg.Longitude = in.Get<double>();
    (*dm->Regions)[reg.RegionID] = reg;
    lat[reg.RegionID] = base::Duration(in.Get<int64_t>());
  }
  nm.VARUMap = dm;
  larkcfg::Node self;
  self.ID = larkcfg::NodeID(in.Get<int64_t>());
  if (flags & 1) self.CapMap[std::string(larkcfg::nodecap::kTrafficSteering)] = std::nullopt;
  nm.SelfNode = NodeView(std::make_shared<const larkcfg::Node>(self));

  int64_t id = 0;
  while (in.n > 0 && nm.Peers.size() < 256) {
    uint8_t pf = in.Get<uint8_t>();
    larkcfg::Node n;
    id += 1 + in.Get<uint8_t>();  // ascending, as the node state hands them out
    n.ID = larkcfg::NodeID(id);
    n.StableID = larkcfg::StableNodeID("s" + std::to_string(id % 64));  // duplicates allowed
    n.Name = (pf & 1) ? "p" + std::to_string(id) + ".x." : "";
    n.Online = (pf & 2) != 0;
    n.HomeVARU = larkcfg::VARURegionID((pf >> 2) & 7);  // regions absent from the map too
    if (pf & 32) n.CapMap[std::string(larkcfg::nodecap::kSuggestExitNode)] = std::nullopt;
    n.AllowedIPs = std::vector<base::netip::Prefix>{*base::netip::ParsePrefix("0.0.0.0/0"),
                                                    *base::netip::ParsePrefix("::/0")};
    if (pf & 64) {
      larkcfg::Hostinfo hi;
      larkcfg::Location loc;
      loc.Latitude = in.Get<double>();
      loc.Longitude = in.Get<double>();
      loc.Priority = in.Get<int32_t>();
      hi.Location = loc;
      n.Hostinfo = larkcfg::HostinfoView(std::make_shared<const larkcfg::Hostinfo>(hi));
    }
    nm.Peers.push_back(NodeView(std::make_shared<const larkcfg::Node>(std::move(n))));
  }

  ipnlocal::suggestionNodeState nb{&nm, [](const ipnlocal::RouteCheckReport*, const NodeView& n) {
                                     return n->Online.value_or(false);
                                   }};
  ipnlocal::AllowedSuggestions allowed;
  if (flags & 2) allowed = ipnlocal::AllowedSuggestions::Of(larkcfg::StableNodeID("s1"));
  auto prev = larkcfg::StableNodeID((flags & 4) ? "s3" : "");
  auto r = ipnlocal::suggestExitNode(preferred, lat, nullptr, nb, prev, ipnlocal::randomRegion,
                                     ipnlocal::randomNode, allowed, {});
  if (r && !r->ID.IsZero()) {
    bool found = false;
    for (const auto& c : ipnlocal::exitNodeCandidates(nullptr, nb, allowed)) {
      found = found || c->StableID == r->ID;
    }
    if (!found) base::Fatal("suggested a peer that is no candidate");
  }
  return 0;
}
