// The client metrics the peer endpoints update, created once per process.
#include <map>
#include <mutex>

#include "base/format.h"
#include "wgengine/magicsock/endpoint.h"

namespace wgengine::magicsock {

namespace {

// "_" + each default cliff as "<seconds>s" + "_" + the cycle interval as "<seconds>s".
std::string udpLifetimeSuffix() {
  const auto& c = defaultProbeUDPLifetimeConfig();
  std::string s = "_";
  for (const auto& cliff : c.Cliffs) s += base::Sprintf("%ds", int64_t(cliff.Seconds()));
  s += base::Sprintf("_%ds", int64_t(c.CycleCanStartEvery.Seconds()));
  return s;
}

util::clientmetric::Metric* lifetimeCounter(std::string_view base) {
  return util::clientmetric::NewCounter(std::string(base) + udpLifetimeSuffix());
}

}  // namespace

const endpointClientMetrics& defaultEndpointClientMetrics() {
  namespace cm = util::clientmetric;
  static const endpointClientMetrics m{
      cm::NewCounter("magicsock_disco_sent_peer_mtu_probes"),
      cm::NewCounter("magicsock_disco_sent_peer_mtu_probe_bytes"),
      cm::NewCounter("magicsock_cached_peer_contact_direct"),
      cm::NewGauge("magicsock_max_peer_mtu_probed"),
      lifetimeCounter("magicsock_udp_lifetime_cliffs_scheduled"),
      lifetimeCounter("magicsock_udp_lifetime_cliffs_rescheduled"),
      lifetimeCounter("magicsock_udp_lifetime_cliffs_missed"),
      lifetimeCounter("magicsock_udp_lifetime_cliffs_completed"),
      lifetimeCounter("magicsock_udp_lifetime_cycles_completed"),
      lifetimeCounter("magicsock_udp_lifetime_cycle_complete_no_cliff_reached"),
      lifetimeCounter("magicsock_udp_lifetime_cycle_complete_at_10s_cliff"),
      lifetimeCounter("magicsock_udp_lifetime_cycle_complete_at_30s_cliff"),
      lifetimeCounter("magicsock_udp_lifetime_cycle_complete_at_60s_cliff"),
  };
  return m;
}

util::clientmetric::Metric* defaultPeerMTUsProbedMetric(uint32_t wireSize) {
  static std::mutex mu;  // guards byMTU
  static std::map<uint32_t, util::clientmetric::Metric*> byMTU;
  std::lock_guard lk(mu);
  auto& m = byMTU[wireSize];
  if (!m) {
    m = util::clientmetric::NewCounter(
        base::Sprintf("magicsock_recv_disco_peer_mtu_probes_by_mtu_%d", wireSize));
  }
  return m;
}

}  // namespace wgengine::magicsock
