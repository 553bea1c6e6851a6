// A caching host-name resolver for the daemon's own connections that keeps working on broken
// networks, and dial functions built on it.
//
//   auto r = std::make_shared<dnscache::Resolver>();
//   r->UseLastGood = true;
//   r->LookupIPFallback = bootstrapLookup;
//   netx::DialFunc dial = dnscache::Dialer(fwd, r);
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "base/tls/tls.h"
#include "feature/feature.h"
#include "net/netx/netx.h"
#include "types/logger/logger.h"
#include "util/singleflight/singleflight.h"

namespace net::dnscache {

using base::netip::Addr;

// Looks up every address of a host name, both families.
class NetResolver {
 public:
  virtual ~NetResolver() = default;
  virtual base::Result<std::vector<Addr>> LookupNetIP(const base::Context& ctx,
                                                      std::string_view host) = 0;
};

// A stub resolver that sends A and AAAA queries straight to DNS servers (UDP, then TCP when
// the answer is truncated), trying each server in turn.
class StubResolver : public NetResolver {
 public:
  // Queries servers ("ip:port"), with search domains applied to names without a dot.
  StubResolver(std::vector<std::string> servers, std::vector<std::string> search = {});
  // The servers and search domains of resolv.conf (127.0.0.1:53 when it names none).
  static std::shared_ptr<StubResolver> FromResolvConf(const std::string& path = "/etc/resolv.conf");

  base::Result<std::vector<Addr>> LookupNetIP(const base::Context& ctx,
                                              std::string_view host) override;

  // The dial function of the stub's sockets; plain sockets when unset.
  netx::DialFunc Dial;

 private:
  base::Result<std::vector<Addr>> Query(const base::Context& ctx, const std::string& server,
                                        const std::string& name, uint16_t qtype);
  std::vector<std::string> servers_;
  std::vector<std::string> search_;
};

// The addresses that the resolved-address persistence feature installs hooks for.
// host → (addresses, found).
inline feature::Hook<std::pair<std::vector<Addr>, bool>(const std::string& host)>
    HookDNSCacheLookup;
// (host, source name, addresses) of a lookup to remember.
inline feature::Hook<void(const std::string& host, const std::string& source,
                          const std::vector<Addr>& addrs)>
    HookDNSCachePersist;
// (host, address) whose TLS certificate verified for host.
inline feature::Hook<void(const std::string& host, const Addr& addr)> HookDNSCacheHostVerified;
// The directory of the on-disk resolve cache, with the logger for its messages; called once by
// the daemon's start-up when it has a state directory.
inline feature::Hook<void(const std::string& dir, types::logger::Logf logf)> HookDNSCacheSetDir;

// A caching resolver. Fill the fields before first use and do not change them afterwards.
class Resolver {
 public:
  using LookupFunc =
      std::function<base::Result<std::vector<Addr>>(const base::Context&, const std::string&)>;
  // The result of a lookup: the preferred address, an IPv6 alternative (invalid when none) and
  // every address in the order received.
  struct IPs {
    Addr ip;
    Addr ip6;
    std::vector<Addr> allIPs;
  };

  // The forward resolver; null means the process's stub resolver of the host's DNS servers.
  std::shared_ptr<NetResolver> Forward;
  // Asked last, when every other source failed or returned nothing.
  LookupFunc LookupIPFallback;
  // Lifetime of an entry; zero or negative means 600 s.
  base::Duration TTL{};
  // Serve an expired entry when a fresh lookup fails, and give lookups 3 s while one exists.
  bool UseLastGood = false;
  // When set, answer only for SingleHost, from this list, without DNS.
  std::optional<std::vector<Addr>> SingleHostStaticResult;
  std::string SingleHost;
  // Debug lines; null means standard error.
  types::logger::Logf Logf;
  // The current time; null means the wall clock. Tests only.
  std::function<base::Time()> Now;

  Resolver() = default;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  // Waits for the lookups that callers gave up on (they use this resolver until they end).
  ~Resolver();

  // The addresses of host: from the cache while fresh, else from one lookup shared by every
  // concurrent caller for host.
  base::Result<IPs> LookupIP(const base::Context& ctx, std::string_view host);

 private:
  struct CacheEntry {
    IPs ips;
    base::Time expires;
  };
  base::Result<IPs> lookupIP(const base::Context& ctx, const std::string& host);
  void addIPCache(const std::string& host, const IPs& ips, const std::string& source);
  std::optional<CacheEntry> cached(const std::string& host);
  base::Time now() const;
  void dlogf(std::string_view format, std::span<const types::logger::Arg> args) const;
  template <class... A>
  void logf(std::string_view format, const A&... args) const;

  util::singleflight::Group<std::string, IPs> sf_;
  // One count per lookup function handed to sf_, dropped when that function is destroyed
  // (after its run, or at once when a running lookup took the caller in instead).
  base::WaitGroup lookups_;
  std::mutex mu_;                              // guards ipCache_
  std::map<std::string, CacheEntry> ipCache_;  // never pruned: expired entries serve as last good
};

// The process-wide default resolver (the host's DNS servers, 600 s, no fallback).
std::shared_ptr<Resolver> Get();

// A dial function that resolves the host of its address through r, dials one address or races
// several through fwd, and retries once with r's fallback lookup when every address failed and
// none of them ever connected before.
netx::DialFunc Dialer(netx::DialFunc fwd, std::shared_ptr<Resolver> r);

// Dialer plus a TLS client handshake (5 s) with base (null: an empty configuration; an empty
// server name becomes the dialled host). Its connections are base::tls::Conn.
netx::DialFunc TLSDialer(netx::DialFunc fwd, std::shared_ptr<Resolver> r,
                         const base::tls::Config* base);

// Turns the package's debug lines on or off (they also show with LK_DEBUG_DNS_CACHE).
void SetDebugLoggingEnabled(bool on);

// The delay between race attempts. The clock that times them (real when null). Tests only.
void SetRaceClockForTest(base::Clock* clock);

}  // namespace net::dnscache
