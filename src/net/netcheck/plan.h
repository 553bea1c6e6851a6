// The probe plan of a run: which relay nodes get STUN requests, over which family, after which
// delay. Internal to the network report.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/time.h"
#include "larkcfg/varu.h"
#include "net/netcheck/netcheck.h"
#include "net/netmon/state.h"

namespace net::netcheck {

// The family of a probe.
enum probeProto : int { probeIPv4 = 0, probeIPv6 = 1, probeHTTPS = 2 };
// "v4", "v6", "https", or "?" for any other value.
std::string ProtoString(int p);

// One STUN request to send.
struct probe {
  base::Duration delay;  // wait before sending
  std::string node;      // the Name of a VARUNode
  probeProto proto = probeIPv4;

  friend bool operator==(const probe&, const probe&) = default;
};

// Probe sets by name ("region-%d-v4", "region-%d-v6"); only non-empty sets exist.
using probePlan = std::map<std::string, std::vector<probe>>;

// The plan for a run without a usable last report: three tries per region.
probePlan makeProbePlanInitial(const larkcfg::VARUMap& dm, const net::netmon::State& ifState);
// The plan for a run: incremental on the last report's fastest regions plus the home region,
// or the initial plan when last is null or measured nothing.
probePlan makeProbePlan(const larkcfg::VARUMap& dm, const net::netmon::State& ifState,
                        const Report* last, VARURegionID preferred);
// The measurable regions, fastest of the last report first.
std::vector<const larkcfg::VARURegion*> sortRegions(const larkcfg::VARUMap& dm, const Report* last,
                                                    VARURegionID preferred);

}  // namespace net::netcheck
