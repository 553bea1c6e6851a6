// The probe plan: which relay nodes get STUN requests, over which family, after which delay.

#include "net/netcheck/plan.h"

#include <algorithm>

#include "base/format.h"
#include "base/netip/netip.h"

namespace net::netcheck {

namespace {

using larkcfg::VARUNode;
using larkcfg::VARURegion;

constexpr int kInitialTries = 3;
constexpr base::Duration kInitialStep = 100 * base::Millisecond;
constexpr base::Duration kDefaultStep = 200 * base::Millisecond;
// From the third try on, every step is this much longer. With a last latency of 50 ms the step is
// 60 ms, and four tries go out after 0, 60, 220 and 330 ms.
constexpr base::Duration kStepExtra = 50 * base::Millisecond;

bool NoV4(const VARUNode& n) { return n.IPv4 == "none"; }
bool NoV6(const VARUNode& n) { return n.IPv6 == "none"; }

// An empty field doesn't rule the family out, but text that fails to parse as an address does.
bool Might4(const VARUNode& n) {
  if (n.IPv4.empty()) return true;
  auto a = base::netip::ParseAddr(n.IPv4);
  return a && a->Is4();
}

bool Might6(const VARUNode& n) {
  if (n.IPv6.empty()) return true;
  auto a = base::netip::ParseAddr(n.IPv6);
  return a && a->Is6() && !a->Is4In6();
}

// The region's nodes; null entries of a received map are left out.
std::vector<const VARUNode*> NodesOf(const VARURegion& r) {
  std::vector<const VARUNode*> out;
  if (!r.Nodes) return out;
  for (const auto& n : *r.Nodes) {
    if (n) out.push_back(&*n);
  }
  return out;
}

std::string SetName(VARURegionID id, probeProto p) {
  return base::Sprintf("region-%d-%s", id.value(), p == probeIPv4 ? "v4" : "v6");
}

// Moves the vectors into the plan, so the caller must not use them afterwards.
void Store(probePlan& plan, VARURegionID id, std::vector<probe>& p4, std::vector<probe>& p6) {
  if (!p4.empty()) plan[SetName(id, probeIPv4)] = std::move(p4);
  if (!p6.empty()) plan[SetName(id, probeIPv6)] = std::move(p6);
}

}  // namespace

std::string ProtoString(int p) {
  switch (p) {
    case probeIPv4:
      return "v4";
    case probeIPv6:
      return "v6";
    case probeHTTPS:
      return "https";
  }
  return "?";
}

probePlan makeProbePlanInitial(const larkcfg::VARUMap& dm, const net::netmon::State& ifState) {
  probePlan plan;
  if (!dm.Regions) return plan;
  for (const auto& [id, reg] : *dm.Regions) {
    if (!reg || reg->NoMeasureNoHome) continue;
    auto nodes = NodesOf(*reg);
    if (nodes.empty()) continue;
    std::vector<probe> p4, p6;
    for (int t = 0; t < kInitialTries; t++) {
      // Tries rotate through the nodes: two nodes are asked in the order 0, 1, 0, and a single
      // node gets all three tries.
      const VARUNode& n = *nodes[size_t(t) % nodes.size()];
      base::Duration delay = t * kInitialStep;
      // A test node is probed even if the host lacks the family, but "none" in its address field
      // still rules it out.
      if (!NoV4(n) && ((ifState.HaveV4 && Might4(n)) || n.IsTestNode())) {
        p4.push_back({delay, n.Name, probeIPv4});
      }
      if (!NoV6(n) && ((ifState.HaveV6 && Might6(n)) || n.IsTestNode())) {
        p6.push_back({delay, n.Name, probeIPv6});
      }
    }
    Store(plan, id, p4, p6);
  }
  return plan;
}

std::vector<const larkcfg::VARURegion*> sortRegions(const larkcfg::VARUMap& dm, const Report* last,
                                                    VARURegionID preferred) {
  std::vector<const VARURegion*> out;
  if (!dm.Regions) return out;
  for (const auto& [id, reg] : *dm.Regions) {
    if (!reg || reg->NoMeasureNoHome) continue;
    if (reg->Avoid && reg->RegionID != preferred) continue;
    out.push_back(&*reg);
  }
  if (!last) return out;
  const RegionLatency& lat = last->RegionLatency;
  std::sort(out.begin(), out.end(), [&](const VARURegion* a, const VARURegion* b) {
    auto ia = lat.find(a->RegionID), ib = lat.find(b->RegionID);
    bool okA = ia != lat.end(), okB = ib != lat.end();
    // Measured regions go before unmeasured ones. Two unmeasured regions compare as equal, which
    // std::sort needs for a consistent order, so their relative order is not fixed.
    if (okA != okB) return okA;
    if (!okA) return false;
    return ia->second < ib->second;
  });
  return out;
}

probePlan makeProbePlan(const larkcfg::VARUMap& dm, const net::netmon::State& ifState,
                        const Report* last, VARURegionID preferred) {
  if (!last || last->RegionLatency.empty()) return makeProbePlanInitial(dm, ifState);
  const bool v4Before = !last->RegionV4Latency.empty();
  const bool v6Before = !last->RegionV6Latency.empty();
  const bool bothBefore = ifState.HaveV6 && v4Before && v6Before;
  probePlan plan;
  // A preferred ID of 0 stands for no home region, so the loop may stop after the three fastest.
  bool homeSeen = preferred == 0;
  auto regions = sortRegions(dm, last, preferred);
  for (size_t i = 0; i < regions.size(); i++) {
    const VARURegion& reg = *regions[i];
    const bool isHome = reg.RegionID == preferred;
    // Past the three fastest only the home region is still wanted. With home at index 5, indexes 3
    // and 4 are skipped, 5 is planned and 6 ends the loop.
    if (i >= 3) {
      if (homeSeen) break;
      if (!isHome) continue;
    }
    int tries;
    bool want4, want6;
    if (i < 2 || isHome) {
      tries = 2;
      want4 = ifState.HaveV4;
      want6 = ifState.HaveV6;
    } else {
      tries = 1;
      // Of the regions that are not home only index 2 gets this far, so its single try goes over
      // IPv4.
      if (bothBefore) {
        want4 = i % 2 == 0;
        want6 = i % 2 == 1;
      } else {
        want4 = ifState.HaveV4;
        want6 = ifState.HaveV6;
      }
    }
    if (i >= 2 && !isHome && !v6Before) want6 = false;
    if (isHome) {
      tries = 4;
      homeSeen = true;
    }
    auto nodes = NodesOf(reg);
    // Waits a fifth longer than the last measured latency, so a retry normally leaves after the
    // answer to the try before it was due. Get returns 0 for an unmeasured region, which selects
    // the 200 ms default.
    base::Duration step = last->RegionLatency.Get(reg.RegionID) * 120 / 100;
    if (step == base::Duration(0)) step = kDefaultStep;
    std::vector<probe> p4, p6;
    for (int t = 0; t < tries; t++) {
      // Keeps the modulo below from dividing by zero.
      if (nodes.empty()) continue;
      // If the last report had no IPv6 latency, only a region's first try still tests IPv6. Test
      // nodes are not bound by this.
      if (t > 0 && !v6Before) want6 = false;
      const VARUNode& n = *nodes[size_t(t) % nodes.size()];
      base::Duration delay = t <= 1 ? t * step : t * (step + kStepExtra);
      if (!NoV4(n) && (want4 || n.IsTestNode())) p4.push_back({delay, n.Name, probeIPv4});
      if (!NoV6(n) && (want6 || n.IsTestNode())) p6.push_back({delay, n.Name, probeIPv6});
    }
    Store(plan, reg.RegionID, p4, p6);
  }
  return plan;
}

}  // namespace net::netcheck
