// The network report: whether UDP and IPv6 work, whether the NAT maps the node's socket to one
// public address for every destination, which port-mapping services the gateway offers, and how
// far away each relay (VARU) region is, measured with STUN against the relay map's nodes.
//
// The client owns no socket. Its owner sends the STUN requests (SendPacket) and hands back every
// STUN datagram its sockets receive (ReceiveSTUNPacket):
//
//   auto c = std::make_unique<netcheck::Client>();
//   c->NetMon = netMon;
//   c->Logf = types::logger::WithPrefix(logf, "netcheck: ");
//   c->SendPacket = [&](std::span<const uint8_t> b, AddrPort dst) { return pconn->WriteTo(b, dst);
//   }; auto report = c->GetReport(ctx, varuMap, nullptr);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/json/json.h"
#include "base/netip/netip.h"
#include "base/reflect.h"
#include "base/sync.h"
#include "base/time.h"
#include "base/tls/tls.h"
#include "larkcfg/varu.h"
#include "net/portmapper/portmappertype/portmappertype.h"
#include "types/logger/logger.h"
#include "types/opt/opt.h"

namespace net::netmon {
class Monitor;
}
namespace net::dnscache {
class Resolver;
}
namespace net::ping {
class Pinger;
}

namespace net::netcheck {

using larkcfg::VARURegionID;

// Latency per relay region.
class RegionLatency : public std::map<VARURegionID, base::Duration> {
 public:
  using std::map<VARURegionID, base::Duration>::map;
  // -1 when region a sorts before b: a measured region first, then the lower latency, then the
  // lower ID. 0 only when a == b.
  int Compare(VARURegionID a, VARURegionID b) const;
  // The latency of id, or 0 when it was not measured.
  base::Duration Get(VARURegionID id) const;

  // JSON: an object keyed by region ID, as the map itself.
  base::Result<std::string> MarshalJSON() const { return base::json::Marshal(base()); }
  base::Error UnmarshalJSON(std::string_view raw) {
    return base::json::Unmarshal(raw, static_cast<Map&>(*this));
  }

 private:
  using Map = std::map<VARURegionID, base::Duration>;
  const Map& base() const { return *this; }
};

// How many STUN answers named each public address and port.
using AddrCounters = std::map<base::netip::AddrPort, int>;

// The result of one network report run.
struct Report {
  base::Time Now;            // when it was stored in the history, UTC
  bool UDP = false;          // a STUN response arrived
  bool IPv6 = false;         // an IPv6 STUN response or HTTPS answer came
  bool IPv4 = false;         // an IPv4 STUN response, HTTPS answer or ICMP echo reply came
  bool IPv6CanSend = false;  // an IPv6 request was sent whole, or an IPv6 answer came
  bool IPv4CanSend = false;  // the same for IPv4
  bool OSHasIPv6 = false;    // a UDP socket on [::1] could be opened
  bool ICMPv4 = false;       // an ICMPv4 echo to a relay node was answered
  // Unset until two IPv4 answers came; "true" once two named different addresses or ports.
  types::opt::Bool MappingVariesByDestIP;
  types::opt::Bool UPnP;       // the gateway offers UPnP; unset when no port-mapping probe ran
  types::opt::Bool PMP;        // the same for NAT-PMP
  types::opt::Bool PCP;        // the same for PCP
  VARURegionID PreferredVARU;  // the home relay region; 0 for none
  netcheck::RegionLatency RegionLatency;         // lowest latency per region by any method
  netcheck::RegionLatency RegionV4Latency;       // lowest STUN latency over IPv4
  netcheck::RegionLatency RegionV6Latency;       // lowest STUN latency over IPv6
  std::optional<AddrCounters> GlobalV4Counters;  // absent until the first IPv4 answer
  std::optional<AddrCounters> GlobalV6Counters;  // absent until the first IPv6 answer
  base::netip::AddrPort GlobalV4;                // the public address of the first IPv4 answer
  base::netip::AddrPort GlobalV6;                // the public address of the latest IPv6 answer
  types::opt::Bool CaptivePortal;                // never set here
  // An IPv4 STUN request went to the send function in this run. Without one, a false
  // IPv4CanSend says nothing about IPv4 sends (no relay node serves STUN over IPv4). Not part
  // of the record's text or JSON.
  bool IPv4SendTried = false;

  // A deep copy (the maps included).
  Report Clone() const { return *this; }
  // Whether a port-mapping probe filled UPnP, PMP or PCP.
  bool AnyPortMappingChecked() const;
  // The node's public endpoints per family: the global address first when set, then every other
  // address that at least two answers named, in no fixed order.
  std::pair<std::vector<base::netip::AddrPort>, std::vector<base::netip::AddrPort>> GetGlobalAddrs()
      const;

  LK_RECORD(Report, LK_FIELD(Now), LK_FIELD(UDP), LK_FIELD(IPv6), LK_FIELD(IPv4),
            LK_FIELD(IPv6CanSend), LK_FIELD(IPv4CanSend), LK_FIELD(OSHasIPv6), LK_FIELD(ICMPv4),
            LK_FIELD(MappingVariesByDestIP), LK_FIELD(UPnP), LK_FIELD(PMP), LK_FIELD(PCP),
            LK_FIELD(PreferredVARU), LK_FIELD(RegionLatency), LK_FIELD(RegionV4Latency),
            LK_FIELD(RegionV6Latency), LK_FIELD(GlobalV4Counters), LK_FIELD(GlobalV6Counters),
            LK_FIELD(GlobalV4), LK_FIELD(GlobalV6), LK_FIELD(CaptivePortal));
};

// Options of one run; an absent record means all unset.
struct GetReportOpts {
  // The time a relay frame was last received from a region (zero if never); may be empty.
  std::function<base::Time(VARURegionID)> GetLastVARUActivity;
  bool OnlyTCP443 = false;  // probe only over HTTPS on TCP 443: no STUN, no ICMP
  bool OnlySTUN = false;    // probe only with STUN: no HTTPS or ICMP fallback
};

// Sends one datagram from the owner's socket of dst's family; returns the bytes written.
using SendPacketFunc =
    std::function<base::Result<size_t>(std::span<const uint8_t> pkt, base::netip::AddrPort dst)>;

struct reportState;

// Runs one network report at a time and keeps the reports of the last few minutes. Set the
// public fields before the first call and do not change them afterwards.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::shared_ptr<net::netmon::Monitor> NetMon;  // required
  bool Verbose = false;                 // verbose lines; waits for up to 100 regions instead of 3
  types::logger::Logf Logf;             // empty: standard error
  std::function<base::Time()> TimeNow;  // report and HTTPS timing clock; empty: the real clock
  SendPacketFunc SendPacket;            // the owner's STUN send
  bool SkipExternalNetwork = false;     // run no port-mapping probe
  std::shared_ptr<net::portmapper::portmappertype::Client> PortMapper;  // may be null
  bool UseDNSCache = false;  // resolve relay names through a caching resolver

  // Runs one report against the relay map's nodes and stores it as the latest. Fails only
  // before the run starts: bad options, no map, no monitor, or a run already in progress.
  base::Result<std::shared_ptr<const Report>> GetReport(const base::Context& ctx,
                                                        std::shared_ptr<const larkcfg::VARUMap> dm,
                                                        const GetReportOpts* opts);
  // Hands one STUN datagram received on the owner's socket to the run in progress. Never blocks
  // on the network; datagrams outside a run are dropped.
  void ReceiveSTUNPacket(std::span<const uint8_t> pkt, base::netip::AddrPort src);
  // A region that later reports prefer whenever it was measured or recently active; 0 clears.
  void SetForcePreferredVARU(VARURegionID region);
  // For each region in the history, its lowest latency (scores not applied).
  std::map<VARURegionID, base::Duration> RecentRegionLatency();

 private:
  friend struct reportState;
  friend class ClientTestPeer;
  friend void measureFallbacks(Client&, const base::Context&, reportState&,
                               const larkcfg::VARUMap&);
  friend void measureAllICMPLatency(Client&, const base::Context&, reportState&,
                                    const std::vector<const larkcfg::VARURegion*>&);
  friend base::Result<std::pair<base::Duration, base::netip::Addr>> measureHTTPSLatency(
      Client&, const base::Context&, const larkcfg::VARURegion&);
  friend base::Result<std::optional<base::Duration>> measureICMPLatency(Client&,
                                                                        const base::Context&,
                                                                        const larkcfg::VARURegion&,
                                                                        net::ping::Pinger&);

  base::Time timeNow() const;
  // Logs through Logf, or standard error without one.
  template <class... A>
  void logf(std::string_view format, const A&... args) const {
    if (Logf) {
      Logf(format, args...);
    } else {
      types::logger::StderrLogf()(format, args...);
    }
  }
  // logf when Verbose or the knob LK_DEBUG_NETCHECK is set.
  template <class... A>
  void vlogf(std::string_view format, const A&... args) const {
    if (verbose()) logf(format, args...);
  }
  bool verbose() const;

  // The destination of a STUN (or ICMP) probe of node n, resolving its host name when needed.
  std::optional<base::netip::AddrPort> nodeAddrPort(const base::Context& ctx,
                                                    const larkcfg::VARUNode& n, int port,
                                                    int proto);
  // Stores r in the history at now, chooses its preferred region. Takes mu_.
  void addReportHistoryAndSetPreferredVARU(const reportState& rs, Report& r,
                                           const larkcfg::VARUMap& dm, base::Time now);
  void addReportAndPruneExpiredLocked(base::Time now, std::shared_ptr<const Report> r);
  void finishAndStore(const std::shared_ptr<reportState>& rs, const larkcfg::VARUMap& dm,
                      std::shared_ptr<const Report>& out);

  mutable base::Mutex mu_;  // guards the fields below
  VARURegionID forcePreferredVARU_;
  std::map<base::Time, std::shared_ptr<const Report>> prev_;  // the history by completion time
  std::shared_ptr<const Report> last_;
  base::Time lastFull_;  // start of the last full run; zero before the first
  std::shared_ptr<reportState> curState_;
  std::shared_ptr<net::dnscache::Resolver> resolver_;
  // The clock of the enough-regions timers; null: the real clock. Tests only.
  base::Clock* timerClock_ = nullptr;
  // The TLS base of the relay dial of the HTTPS latency probe (extra roots, for tests); unset:
  // the relay client's defaults. Set before the first run.
  std::optional<base::tls::Config> varuTLSConfig_;
};

}  // namespace net::netcheck
