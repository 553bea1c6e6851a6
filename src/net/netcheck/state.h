// The state of one network report run. Internal to the network report.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/sync.h"
#include "net/netcheck/netcheck.h"
#include "net/stun/stun.h"

namespace net::netcheck {

struct reportState {
  Client* c = nullptr;
  base::Time start;  // client time when the run began
  GetReportOpts opts;
  bool incremental = false;
  bool full = false;
  base::Chan<std::monostate> stopProbeCh{1};  // the enough-regions signal
  int enoughRegions = 3;

  base::Mutex mu;  // guards report, inFlight, gotEP4 and timers
  Report report;
  std::unordered_map<net::stun::TxID, std::function<void(base::netip::AddrPort)>> inFlight;
  base::netip::AddrPort gotEP4;
  std::vector<base::Timer> timers;

  // Records a STUN answer from node n (a public address and the round trip). Takes mu.
  void addNodeLatency(const larkcfg::VARUNode& n, base::netip::AddrPort ipp, base::Duration d);
  // Whether a probe to n over proto can still add anything. Takes mu.
  bool probeWouldHelp(int proto, const larkcfg::VARUNode& n);
};

// The summary of a finished report as the run logs it: "udp=true v6=false ...".
std::string reportSummary(const Report& r, VARURegionID force, const larkcfg::VARUMap& dm);

// Stores d for id when id has no entry yet or d is lower.
void UpdateLatency(RegionLatency& m, VARURegionID id, base::Duration d);

}  // namespace net::netcheck
