// An exit-node suggestion over 1,000 candidate exit nodes without home regions (the costlier
// path: every candidate's distance from the preferred region, then the priority reduction),
// against sorting the same 1,000 peers by node ID, which the node state does for each
// suggestion anyway. Target: ratio <= 3.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench.h"
#include "larkcfg/nodecap/nodecap.h"
#include "vav/ipnlocal/exit_suggest.h"

namespace {

using larkcfg::NodeView;

constexpr int kPeers = 1000;

std::vector<NodeView> MakePeers() {
  // The seeds are constants, so each run with the same standard library builds the same peers and
  // timings stay comparable between runs.
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> lat(-60, 60), lon(-180, 180);
  std::vector<NodeView> peers;
  // IDs run from 1 to kPeers, which leaves kPeers + 1 free for the self node in main.
  for (int i = 1; i <= kPeers; i++) {
    larkcfg::Node n;
    n.ID = larkcfg::NodeID(i);
    n.StableID = larkcfg::StableNodeID("stable" + std::to_string(i));
    n.Name = "exit" + std::to_string(i) + ".example.";
    n.Online = true;
    // The two zero-length prefixes cover all of IPv4 and IPv6, the routes an exit node offers. The
    // parse results are dereferenced unchecked, so these literals must stay valid prefixes.
    n.AllowedIPs = std::vector<base::netip::Prefix>{*base::netip::ParsePrefix("100.64.0.1/32"),
                                                    *base::netip::ParsePrefix("0.0.0.0/0"),
                                                    *base::netip::ParsePrefix("::/0")};
    // The capability is marked by its key alone; nullopt means it carries no value.
    n.CapMap[std::string(larkcfg::nodecap::kSuggestExitNode)] = std::nullopt;
    larkcfg::Hostinfo hi;
    larkcfg::Location loc;
    loc.Latitude = lat(rng);
    loc.Longitude = lon(rng);
    // Priorities fall in 0 to 3, so 1,000 peers share four values and many candidates tie at the
    // highest one.
    loc.Priority = int(rng() % 4);
    hi.Location = loc;
    n.Hostinfo = larkcfg::HostinfoView(std::make_shared<const larkcfg::Hostinfo>(hi));
    peers.push_back(NodeView(std::make_shared<const larkcfg::Node>(std::move(n))));
  }
  return peers;
}

}  // namespace

int main() {
  types::netmap::NetworkMap nm;
  nm.Peers = MakePeers();
  auto dm = std::make_shared<larkcfg::VARUMap>();
  // Regions is empty until emplace, which has to come before the dereference that inserts the
  // region.
  dm->Regions.emplace();
  larkcfg::VARURegion reg;
  reg.RegionID = larkcfg::VARURegionID(1);
  reg.Latitude = 48.1;
  reg.Longitude = 11.6;
  (*dm->Regions)[reg.RegionID] = reg;
  nm.VARUMap = dm;
  larkcfg::Node self;
  self.ID = larkcfg::NodeID(kPeers + 1);
  nm.SelfNode = NodeView(std::make_shared<const larkcfg::Node>(self));
  // nb keeps a pointer to nm, so nm must outlive it. The predicate ignores the report, which fits
  // the nullptr passed below, and counts a peer with an unset Online as offline.
  ipnlocal::suggestionNodeState nb{&nm, [](const ipnlocal::RouteCheckReport*, const NodeView& n) {
                                     return n->Online.value_or(false);
                                   }};
  net::netcheck::RegionLatency lat{{reg.RegionID, 20 * base::Millisecond}};

  // MakePeers returns the peers in ID order; shuffling gives the baseline sort real work.
  std::vector<NodeView> shuffled = nm.Peers;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(2));

  auto suggest = [&](int64_t iters) {
    for (int64_t i = 0; i < iters; i++) {
      auto r = ipnlocal::suggestExitNode(reg.RegionID, lat, nullptr, nb, {}, ipnlocal::randomRegion,
                                         ipnlocal::randomNode, {}, {});
      // Keeps the result in use, so that the optimizer cannot drop the call.
      bench::DoNotOptimize(r);
    }
  };
  auto sortByID = [&](int64_t iters) {
    for (int64_t i = 0; i < iters; i++) {
      // std::sort works in place, so each iteration needs a fresh unsorted copy; the copying
      // counts towards the baseline's time.
      std::vector<NodeView> v = shuffled;
      std::sort(v.begin(), v.end(),
                [](const NodeView& a, const NodeView& b) { return a->ID < b->ID; });
      bench::DoNotOptimize(v.data());
    }
  };

  // Interleaved rounds, so that load on the machine hits both alike.
  const bench::Alternated m = bench::AlternateRounds(
      9, [&] { return bench::NsPerOp(suggest, 3, 30); },
      [&] { return bench::NsPerOp(sortByID, 3, 30); });
  bool ok = bench::Report("exit-node suggestion over 1000 candidates vs sort by node ID", "ns",
                          m.candidate, m.baseline, m.ratio, true, 3);
  return ok ? 0 : 1;
}
