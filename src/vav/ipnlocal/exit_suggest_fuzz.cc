// Hostile peers for the exit-node suggestion: locations with NaN, infinite or huge
// coordinates, extreme priorities, odd home regions and latencies give a suggestion of one of
// the candidates, an empty one or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "base/errors.h"
#include "larkcfg/nodecap/nodecap.h"
#include "vav/ipnlocal/exit_suggest.h"
#include "vav/ipnlocal/node_backend.h"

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
  // A coordinate: usually one of the values that break arithmetic, else raw bytes.
  double Coord() {
    using L = std::numeric_limits<double>;
    static constexpr double kHostile[] = {
        L::quiet_NaN(), L::infinity(), -L::infinity(), L::max(), -L::max(), L::denorm_min(), 0.0,
        -0.0,           90.0,          -90.0,          180.0,    -180.0,    1e308,           48.1,
        48.2,           11.6};
    uint8_t sel = Get<uint8_t>();
    if (sel < 2 * std::size(kHostile)) return kHostile[sel % std::size(kHostile)];
    return Get<double>();
  }
  // A priority: the extremes and their neighbours, else raw bytes.
  int32_t Priority() {
    using L = std::numeric_limits<int32_t>;
    static constexpr int32_t kHostile[] = {L::min(), L::min() + 1, -1,      0,
                                           1,        L::max() - 1, L::max()};
    uint8_t sel = Get<uint8_t>();
    if (sel < 2 * std::size(kHostile)) return kHostile[sel % std::size(kHostile)];
    return Get<int32_t>();
  }
};

// Reachability as a route check reports it: by node ID bits.
struct BitsReport final : ipnlocal::RouteCheckReport {
  uint64_t reachable = 0, unreachable = 0;
  ipnlocal::Reachability IsReachable(larkcfg::NodeID id) const override {
    uint64_t bit = uint64_t(1) << (uint64_t(id.value()) % 64);
    if (reachable & bit) return ipnlocal::Reachability::Reachable;
    if (unreachable & bit) return ipnlocal::Reachability::Unreachable;
    return ipnlocal::Reachability::Unknown;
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
    reg.Latitude = in.Coord();
    reg.Longitude = in.Coord();
    (*dm->Regions)[reg.RegionID] = reg;
    lat[reg.RegionID] = base::Duration(in.Get<int64_t>());
  }
  nm.VARUMap = dm;
  larkcfg::Node self;
  self.ID = larkcfg::NodeID(in.Get<int64_t>());
  if (flags & 1) self.CapMap[std::string(larkcfg::nodecap::kTrafficSteering)] = std::nullopt;
  nm.SelfNode = NodeView(std::make_shared<const larkcfg::Node>(self));

  BitsReport report;
  report.reachable = in.Get<uint64_t>();
  report.unreachable = in.Get<uint64_t>();
  const ipnlocal::RouteCheckReport* rep = (flags & 8) ? &report : nullptr;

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
      loc.Latitude = in.Coord();
      loc.Longitude = in.Coord();
      loc.Priority = in.Priority();
      hi.Location = loc;
      n.Hostinfo = larkcfg::HostinfoView(std::make_shared<const larkcfg::Hostinfo>(hi));
    }
    nm.Peers.push_back(NodeView(std::make_shared<const larkcfg::Node>(std::move(n))));
  }

  ipnlocal::suggestionNodeState nb{
      &nm, [](const ipnlocal::RouteCheckReport* r, const NodeView& n) {
        if (r != nullptr && r->IsReachable(n->ID) != ipnlocal::Reachability::Unknown) {
          return r->IsReachable(n->ID) == ipnlocal::Reachability::Reachable;
        }
        return n->Online.value_or(false);
      }};
  ipnlocal::AllowedSuggestions allowed;
  if (flags & 2) allowed = ipnlocal::AllowedSuggestions::Of(larkcfg::StableNodeID("s1"));
  auto prev = larkcfg::StableNodeID((flags & 4) ? "s3" : "");
  auto r = ipnlocal::suggestExitNode(preferred, lat, rep, nb, prev, ipnlocal::randomRegion,
                                     ipnlocal::randomNode, allowed,
                                     [](std::string_view, std::span<const types::logger::Arg>) {});
  // Only traffic steering reads the route-check report.
  const bool steering = (flags & 1) != 0;
  if (r && !r->ID.IsZero()) {
    bool found = false;
    for (const auto& c : ipnlocal::exitNodeCandidates(steering ? rep : nullptr, nb, allowed)) {
      found = found || c->StableID == r->ID;
    }
    if (!found) base::Fatal("suggested a peer that is no candidate");
  }
  return 0;
}
