// Report operations and the region order.

#include "net/netcheck/netcheck.h"

namespace net::netcheck {

// Negative means a ranks first. A measured region beats an unmeasured one, then the lower latency
// wins, and the lower ID breaks a tie, so 0 comes back only for equal IDs.
int RegionLatency::Compare(VARURegionID a, VARURegionID b) const {
  if (a == b) return 0;
  auto ia = find(a), ib = find(b);
  bool okA = ia != end(), okB = ib != end();
  if (okA != okB) return okA ? -1 : 1;
  base::Duration da = okA ? ia->second : base::Duration(0);
  base::Duration db = okB ? ib->second : base::Duration(0);
  if (da != db) return da < db ? -1 : 1;
  return a < b ? -1 : 1;
}

// 0 also stands for "not measured"; makeProbePlan relies on that to choose its default step.
base::Duration RegionLatency::Get(VARURegionID id) const {
  auto it = find(id);
  return it == end() ? base::Duration(0) : it->second;
}

bool Report::AnyPortMappingChecked() const {
  return !UPnP.String().empty() || !PMP.String().empty() || !PCP.String().empty();
}

namespace {

// The first address needs only to be valid, while others must have been counted at least twice.
// With first A and counters A:3, B:1, C:2 the result is A, C.
std::vector<base::netip::AddrPort> GlobalAddrs(const base::netip::AddrPort& first,
                                               const std::optional<AddrCounters>& counters) {
  std::vector<base::netip::AddrPort> out;
  if (first.IsValid()) out.push_back(first);
  if (counters) {
    for (const auto& [ap, n] : *counters) {
      if (n >= 2 && ap != first) out.push_back(ap);
    }
  }
  return out;
}

}  // namespace

std::pair<std::vector<base::netip::AddrPort>, std::vector<base::netip::AddrPort>>
Report::GetGlobalAddrs() const {
  return {GlobalAddrs(GlobalV4, GlobalV4Counters), GlobalAddrs(GlobalV6, GlobalV6Counters)};
}

}  // namespace net::netcheck
