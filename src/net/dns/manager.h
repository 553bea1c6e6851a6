// The DNS manager: turns the mesh DNS configuration into a configuration of the quad-100
// resolver and one of the operating system, applies both, answers queries through the resolver,
// and retries when the OS has no resolvers of its own yet.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/net/conn.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "net/dns/config.h"
#include "net/dns/resolver/resolver.h"
#include "net/dns/tcp.h"
#include "types/logger/logger.h"
#include "util/coalescedop/coalescedop.h"

namespace health {
class Tracker;
struct Warnable;
}  // namespace health
namespace net::lkdial {
class Dialer;
}
namespace util::eventbus {
class Bus;
class Client;
}  // namespace util::eventbus
namespace control::controlknobs {
struct Knobs;
}

namespace net::dns {

// Rewrites every answer of Query (the app-connector feature installs one).
using ResponseMapper = std::function<std::string(std::string)>;

// The health warnables of the manager.
extern const health::Warnable* const resolvConfRelabelFailedWarnable;
extern const health::Warnable* const dnsReadOSConfigFailedWarnable;
extern const health::Warnable* const dnsEmptyBaseConfigWarnable;
extern const health::Warnable* const dnsSetOSConfigFailedWarnable;

// Full takeover found no resolvers in the OS base configuration.
inline const base::Error& errNoBaseUpstreams =
    base::Sentinel("no upstream resolvers in OS base config");

// More queries than the manager admits at once.
inline const base::Error& errRequestQueueFull = base::Sentinel("request queue full");

// The most queries Query admits at once.
inline constexpr int kMaxActiveQueries = 256;

// The base configuration's name servers that are placeholders of the OS, not real resolvers;
// the Windows configurator's base reader skips them.
const std::vector<base::netip::Addr>& siteLocalResolvers();

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Compiles cfg and applies it to the resolver and the OS.
  base::Error Set(const Config& cfg);
  // The configurator's base configuration, as it reports it.
  base::Result<OSConfig> GetBaseConfig();
  // The quad-100 resolver.
  const std::shared_ptr<resolver::Resolver>& Resolver() const { return resolver_; }
  // Answers one query from `from` over family ("udp" or "tcp"); at most kMaxActiveQueries run
  // at once.
  base::Result<std::string> Query(const base::Context& ctx, std::span<const uint8_t> query,
                                  std::string_view family, const base::netip::AddrPort& from);
  // Serves DNS over TCP on conn until the session ends, then closes conn; returns at once.
  void HandleTCPConn(std::shared_ptr<base::net::Conn> conn, const base::netip::AddrPort& src);
  // Installs (or, with an empty function, removes) the rewriting of answers.
  void SetQueryResponseMapper(ResponseMapper fn);
  // Takes and releases the lock, then the resolver's (a deadlock probe).
  void ProbeLocks();
  // Stops the manager: ends the retry, the TCP sessions and later queries, closes the
  // configurator, then the bus client and the resolver. A configurator that fails to close
  // leaves the rest open.
  base::Error Down();
  // Asks for a background flush of the OS DNS cache; requests during a run fold into one more.
  void FlushOSCache();

 private:
  friend std::shared_ptr<Manager> NewManager(types::logger::Logf, std::shared_ptr<OSConfigurator>,
                                             std::shared_ptr<health::Tracker>,
                                             std::shared_ptr<net::lkdial::Dialer>,
                                             std::shared_ptr<resolver::ForwardLinkSelector>,
                                             control::controlknobs::Knobs*,
                                             std::shared_ptr<util::eventbus::Bus>, std::string,
                                             base::Clock*);
  friend class ManagerPeer;
  Manager() = default;

  struct compiled {
    resolver::Config rcfg;
    OSConfig ocfg;
  };
  base::Error setLocked(const Config& cfg);
  base::Result<compiled> compileConfig(const Config& cfg);
  void retryEmptyBaseConfigLocked();
  void runRetry();
  base::Error reapplyConfig();
  void onTrampleDNS();

  types::logger::Logf logf_;
  std::shared_ptr<health::Tracker> health_;
  std::shared_ptr<util::eventbus::Client> eventClient_;
  std::atomic<int32_t> activeQueriesAtomic_{0};
  base::Context ctx_;
  base::CancelFunc ctxCancel_;
  std::shared_ptr<resolver::Resolver> resolver_;
  std::shared_ptr<TCPSessions> tcp_ = TCPSessions::New();
  std::shared_ptr<OSConfigurator> os_;
  control::controlknobs::Knobs* knobs_ = nullptr;
  std::string goos_;
  base::Clock* clock_ = nullptr;

  base::Mutex mu_;  // guards config_, queryResponseMapper_, waitingForBaseCfg_, retry_
  std::shared_ptr<Config> config_;
  ResponseMapper queryResponseMapper_;
  bool waitingForBaseCfg_ = false;
  std::thread retry_;
};

// A manager over os. Stops the process without a dialer ("nil Dialer") or without the dialer's
// network monitor ("Dialer has nil NetMon"). A null health tracker means none; a null bus
// means no overwrite events; an empty goos means "windows". clock is for tests (null: real).
std::shared_ptr<Manager> NewManager(types::logger::Logf logf, std::shared_ptr<OSConfigurator> os,
                                    std::shared_ptr<health::Tracker> health,
                                    std::shared_ptr<net::lkdial::Dialer> dialer,
                                    std::shared_ptr<resolver::ForwardLinkSelector> linkSel,
                                    control::controlknobs::Knobs* knobs,
                                    std::shared_ptr<util::eventbus::Bus> bus, std::string goos,
                                    base::Clock* clock = nullptr);

// The hosts-file entries for cfg: each host one label below a search domain, under its name
// and (the first time that label is seen) its bare first label; sorted by first name.
std::vector<HostEntry> compileHostEntries(const Config& cfg);

// The upstreams of a base configuration: its present resolvers, else one per name server.
std::vector<types::dnstype::Resolver> underlyingResolvers(const OSConfig& base);

// The coalesced background runs of "ipconfig /registerdns" and "ipconfig /flushdns".
util::coalescedop::CoalescedOp& registerDNSOp();
util::coalescedop::CoalescedOp& flushDNSOp();

// Asks for a background flush of the OS DNS cache ("ipconfig /flushdns"), process-wide.
void FlushOSCache();
// Asks for a background "ipconfig /registerdns", process-wide.
void RegisterDNS();

// Whether forwarded DNS should follow mesh routes: true unless LK_DEBUG_DNS_FORWARD_USE_ROUTES
// is false.
bool ShouldUseRoutes(control::controlknobs::Knobs* knobs);

// Replaces the OS cache flush (a test seam); returns the previous one.
std::function<void()> SetFlushOSCacheFuncForTest(std::function<void()> fn);

}  // namespace net::dns
