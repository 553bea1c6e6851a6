#include "net/dnscache/dnscache.h"

#include <cstdio>
#include <set>

#include "base/chan.h"
#include "base/format.h"
#include "base/net/net.h"
#include "base/tls/x509.h"
#include "envknob/envknob.h"
#include "net/bakedroots/bakedroots.h"
#include "util/clientmetric/clientmetric.h"
#include "util/cloudenv/cloudenv.h"

namespace net::dnscache {

namespace {

using base::Error;
using base::net::Conn;
using ConnResult = base::Result<std::unique_ptr<Conn>>;

const envknob::Knob<bool> kDebugKnob = envknob::RegisterBool("LK_DEBUG_DNS_CACHE");
std::atomic<bool> debugLogging{false};

util::clientmetric::Metric* const metricDiskHit =
    util::clientmetric::NewCounter("dnscache_disk_fallback_hit");
util::clientmetric::Metric* const metricDiskMiss =
    util::clientmetric::NewCounter("dnscache_disk_fallback_miss");
util::clientmetric::Metric* const metricFallbackOK =
    util::clientmetric::NewCounter("dnscache_varu_fallback_ok");
util::clientmetric::Metric* const metricFallbackDialOK =
    util::clientmetric::NewCounter("dnscache_varu_fallback_dial_ok");

constexpr base::Duration kDefaultTTL = 600 * base::Second;
constexpr base::Duration kRaceDelay = 300 * base::Millisecond;

std::atomic<base::Clock*> raceClock{nullptr};

bool DebugOn() { return kDebugKnob() || debugLogging.load(std::memory_order_relaxed); }

// The first IPv4 address, else ip6 (static results).
Resolver::IPs StaticIPs(const std::vector<Addr>& list) {
  Resolver::IPs r;
  for (const Addr& a : list) {
    if (a.Is4() && !r.ip.IsValid()) r.ip = a;
    if (a.Is6() && !r.ip6.IsValid()) r.ip6 = a;
  }
  if (!r.ip.IsValid()) r.ip = r.ip6;
  r.allIPs = list;
  return r;
}

}  // namespace

void SetDebugLoggingEnabled(bool on) { debugLogging.store(on); }
void SetRaceClockForTest(base::Clock* clock) { raceClock.store(clock); }

std::shared_ptr<Resolver> Get() {
  static const std::shared_ptr<Resolver> r = [] {
    auto r = std::make_shared<Resolver>();
    r->Forward = StubResolver::FromResolvConf();
    return r;
  }();
  return r;
}

base::Time Resolver::now() const { return Now ? Now() : base::Now(); }

void Resolver::dlogf(std::string_view format, std::span<const types::logger::Arg> args) const {
  if (!DebugOn()) return;
  std::string f = "dnscache: " + std::string(format);
  if (Logf) {
    Logf.Call(f, args);
  } else {
    types::logger::StderrLogf().Call(f, args);
  }
}

template <class... A>
void Resolver::logf(std::string_view format, const A&... args) const {
  if (!DebugOn()) return;
  if constexpr (sizeof...(A) == 0) {
    dlogf(format, {});
  } else {
    const types::logger::Arg list[] = {base::fmt_detail::MakeArg(args)...};
    dlogf(format, std::span<const types::logger::Arg>(list));
  }
}

std::optional<Resolver::CacheEntry> Resolver::cached(const std::string& host) {
  std::lock_guard lk(mu_);
  auto it = ipCache_.find(host);
  if (it == ipCache_.end()) return std::nullopt;
  return it->second;
}

base::Result<Resolver::IPs> Resolver::LookupIP(const base::Context& ctx, std::string_view hostv) {
  std::string host(hostv);
  if (SingleHostStaticResult) {
    if (host != SingleHost) {
      return base::Unexpected(base::Errorf(
          "dnscache: unexpected hostname %q doesn't match expected %q", host, SingleHost));
    }
    logf("returning %d static results", SingleHostStaticResult->size());
    return StaticIPs(*SingleHostStaticResult);
  }
  if (auto ip = base::netip::ParseAddr(host)) {
    Addr a = ip->Unmap();
    logf("%q is an IP", host);
    return IPs{a, Addr(), {a}};
  }
  if (auto e = cached(host); e && e->expires.After(now())) {
    logf("%q = %v (cached)", host, e->ips.ip);
    return e->ips;
  }
  lookups_.Add(1);
  auto held = std::shared_ptr<void>(nullptr, [this](void*) { lookups_.Done(); });
  base::Chan<util::singleflight::Result<IPs>> ch = sf_.DoChanContext(
      ctx, host,
      [this, host, held = std::move(held)](const base::Context& c) { return lookupIP(c, host); });
  std::optional<util::singleflight::Result<IPs>> res;
  base::Select(
      base::Recv(ch, [&](std::optional<util::singleflight::Result<IPs>> r) { res = std::move(r); }),
      base::Recv(ctx.Done()));
  if (!res) {
    logf("context done while resolving %q: %v", host, ctx.Err());
    return base::Unexpected(ctx.Err());
  }
  if (!res->Err) return res->Val;
  if (UseLastGood) {
    if (auto e = cached(host)) {
      logf("%q using %v after error", host, e->ips.ip);
      return e->ips;
    }
  }
  logf("error resolving %q: %v", host, res->Err);
  return base::Unexpected(res->Err);
}

Resolver::~Resolver() { lookups_.Wait(); }

base::Result<Resolver::IPs> Resolver::lookupIP(const base::Context& ctx, const std::string& host) {
  std::optional<CacheEntry> prev = cached(host);
  if (prev && prev->expires.After(now())) {
    logf("%q found in cache as %v", host, prev->ips.ip);
    return prev->ips;
  }
  base::Duration timeout = UseLastGood && prev ? 3 * base::Second : 10 * base::Second;
  auto [lctx, cancel] = base::WithTimeout(ctx, timeout);

  std::shared_ptr<NetResolver> fwd = Forward;
  if (!fwd) fwd = Get()->Forward;
  std::string source = "forward";
  Error err;
  std::vector<Addr> ips;
  if (auto r = fwd->LookupNetIP(lctx, host)) {
    ips = std::move(*r);
  } else {
    err = r.error();
  }
  if (err || ips.empty()) {
    std::string cloudIP = util::cloudenv::ResolverIP(util::cloudenv::Get());
    if (!cloudIP.empty()) {
      logf("resolving %q via cloud resolver", host);
      StubResolver cloud({base::net::JoinHostPort(cloudIP, "53")});
      if (auto r = cloud.LookupNetIP(lctx, host)) {
        ips = std::move(*r);
        err = nullptr;
      } else {
        err = r.error();
      }
      source = "cloud";
    }
  }
  if ((err || ips.empty()) && HookDNSCacheLookup.IsSet()) {
    auto [addrs, found] = (*HookDNSCacheLookup.GetOk())(host);
    if (found) {
      logf("resolving %q from disk cache after error", host);
      metricDiskHit->Add(1);
      err = nullptr;
      ips = std::move(addrs);
      source = "disk";
    } else {
      metricDiskMiss->Add(1);
    }
  }
  if ((err || ips.empty()) && LookupIPFallback) {
    auto [fctx, fcancel] = base::WithTimeout(ctx, 30 * base::Second);
    if (err) {
      logf("resolving %q using fallback resolver due to error", host);
    } else {
      logf("resolving %q using fallback resolver due to no returned IPs", host);
    }
    auto r = LookupIPFallback(fctx, host);
    fcancel();
    if (r) {
      ips = std::move(*r);
      err = nullptr;
      if (!ips.empty()) metricFallbackOK->Add(1);
    } else {
      err = r.error();
    }
    source = "fallback";
  }
  cancel();
  if (err) return base::Unexpected(err);
  if (ips.empty()) return base::Unexpected(base::Errorf("no IPs for %q found", host));
  for (Addr& a : ips) a = a.Unmap();
  IPs res;
  res.allIPs = ips;
  bool have4 = false;
  for (const Addr& a : ips) {
    if (a.Is4() && !have4) {
      res.ip = a;
      have4 = true;
    }
    if (a.Is6()) res.ip6 = a;
  }
  if (!have4) {
    res.ip = ips.back();
    res.ip6 = Addr();
  }
  addIPCache(host, res, source);
  return res;
}

void Resolver::addIPCache(const std::string& host, const IPs& ips, const std::string& source) {
  if (ips.ip.IsPrivate()) {
    logf("%q resolved to private IP %v; using but not caching", host, ips.ip);
    return;
  }
  if (source != "disk" && HookDNSCachePersist.IsSet()) {
    (*HookDNSCachePersist.GetOk())(host, source, ips.allIPs);
  }
  logf("%q resolved to IP %v; caching", host, ips.ip);
  base::Duration ttl = TTL > base::Duration(0) ? TTL : kDefaultTTL;
  std::lock_guard lk(mu_);
  ipCache_[host] = CacheEntry{ips, now().Add(ttl)};
}

// ---- Dialer ----

namespace {

struct DialerState {
  netx::DialFunc fwd;
  std::shared_ptr<Resolver> r;
  std::mutex mu;                           // guards pastConnect
  std::map<Addr, base::Time> pastConnect;  // addresses that connected through this dialer
};

class DialCall {
 public:
  DialCall(std::shared_ptr<DialerState> d, std::string network, std::string address,
           std::string host, std::string port)
      : d_(std::move(d)),
        network_(std::move(network)),
        address_(std::move(address)),
        host_(std::move(host)),
        port_(std::move(port)) {}

  ConnResult Dial(const base::Context& ctx) {
    ConnResult res = dialOnce(ctx);
    if (res) return res;
    return bootstrapRetry(ctx, std::move(res));
  }

 private:
  template <class... A>
  void log(std::string_view format, const A&... args) {
    if (!DebugOn()) return;
    std::string f = "dnscache: " + std::string(format);
    if (d_->r->Logf) {
      d_->r->Logf(f, args...);
    } else {
      types::logger::StderrLogf()(f, args...);
    }
  }

  ConnResult dialOnce(const base::Context& ctx) {
    auto ips = d_->r->LookupIP(ctx, host_);
    if (!ips) {
      return base::Unexpected(base::Errorf("failed to resolve %q: %w", host_, ips.error()));
    }
    if (ips->allIPs.size() == 1) {
      Addr ip = ips->ip.Unmap();
      log("dialing %s, %s for %s", network_, ip, address_);
      ConnResult c = d_->fwd(ctx, network_, base::net::JoinHostPort(ip.String(), port_));
      noteDialResult(ip, c ? nullptr : c.error());
      return c;
    }
    return raceDial(ctx, ips->allIPs);
  }

  ConnResult raceDial(const base::Context& ctx, const std::vector<Addr>& ips) {
    std::vector<Addr> todo;
    {
      std::set<Addr> seen;
      std::lock_guard lk(mu_);
      for (const Addr& a : ips) {
        // Only the caller's address family: a "tcp4" dial never lands on IPv6.
        if (!netx::NetworkAllows(network_, a)) continue;
        if (!seen.insert(a).second || fails_.contains(a)) continue;
        todo.push_back(a);
      }
    }
    if (todo.empty()) return base::Unexpected(base::NewError("no IPs"));
    uint16_t port = 0;
    {
      bool ok = !port_.empty() && port_.size() <= 5;
      uint32_t v = 0;
      for (char c : port_) {
        if (c < '0' || c > '9') ok = false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
      }
      if (!ok || v > 65535) {
        return base::Unexpected(
            base::Errorf("invalid port %q: %w", port_,
                         base::Errorf("strconv.ParseUint: parsing %q: %s", port_,
                                      ok ? "value out of range" : "invalid syntax")));
      }
      port = static_cast<uint16_t>(v);
    }
    std::vector<base::netip::AddrPort> aps;
    for (const Addr& a : todo) aps.push_back(base::netip::AddrPortFrom(a, port));
    return netx::RaceDial(
        ctx, network_, aps, kRaceDelay,
        [this](const base::Context& c, std::string_view network, std::string_view addr) {
          ConnResult r = d_->fwd(c, network, addr);
          if (auto ap = base::netip::ParseAddrPort(addr))
            noteDialResult(ap->Addr(), r ? nullptr : r.error());
          return r;
        },
        raceClock.load());
  }

  void noteDialResult(const Addr& ip, const Error& err) {
    if (err) {
      std::lock_guard lk(mu_);
      fails_[ip] = err;
      return;
    }
    std::lock_guard lk(d_->mu);
    d_->pastConnect[ip] = base::Now();
  }

  // Whether an address that failed in this dial once connected through the dialer.
  bool dnsWasTrustworthy() {
    std::lock_guard dl(d_->mu);
    std::lock_guard cl(mu_);
    for (const auto& [ip, err] : fails_) {
      if (d_->pastConnect.contains(ip)) return true;
    }
    return false;
  }

  ConnResult bootstrapRetry(const base::Context& ctx, ConnResult failed) {
    if (!d_->r->LookupIPFallback) {
      log("not using bootstrap DNS: no fallback");
      return failed;
    }
    if (Error e = ctx.Err()) {
      log("not using bootstrap DNS: context error: %v", e);
      return failed;
    }
    if (dnsWasTrustworthy()) {
      log("not using bootstrap DNS: DNS was trustworthy");
      return failed;
    }
    auto ips = d_->r->LookupIPFallback(ctx, host_);
    if (!ips) return failed;
    ConnResult c = raceDial(ctx, *ips);
    if (!c) return failed;
    metricFallbackDialOK->Add(1);
    return c;
  }

  std::shared_ptr<DialerState> d_;
  std::string network_, address_, host_, port_;
  std::mutex mu_;                // guards fails_; taken after the dialer's mu
  std::map<Addr, Error> fails_;  // addresses that failed in this dial
};

}  // namespace

netx::DialFunc Dialer(netx::DialFunc fwd, std::shared_ptr<Resolver> r) {
  auto d = std::make_shared<DialerState>();
  d->fwd = std::move(fwd);
  d->r = std::move(r);
  return [d](const base::Context& ctx, std::string_view network,
             std::string_view address) -> ConnResult {
    auto hp = base::net::SplitHostPort(address);
    if (!hp) return d->fwd(ctx, network, address);
    DialCall call(d, std::string(network), std::string(address), hp->first, hp->second);
    return call.Dial(ctx);
  };
}

netx::DialFunc TLSDialer(netx::DialFunc fwd, std::shared_ptr<Resolver> r,
                         const base::tls::Config* base) {
  netx::DialFunc dial = Dialer(std::move(fwd), std::move(r));
  std::optional<base::tls::Config> cfgBase;
  if (base) cfgBase = *base;
  return [dial, cfgBase](const base::Context& ctx, std::string_view network,
                         std::string_view address) -> ConnResult {
    auto hp = base::net::SplitHostPort(address);
    if (!hp) return base::Unexpected(hp.error());
    const std::string& host = hp->first;
    ConnResult c = dial(ctx, network, address);
    if (!c) return c;
    base::tls::Config cfg = cfgBase ? *cfgBase : base::tls::Config();
    if (cfg.ServerName.empty()) cfg.ServerName = host;
    std::optional<base::tls::CertPool> roots = cfg.RootCAs;
    std::unique_ptr<base::tls::Conn> tc = base::tls::Client(std::move(*c), std::move(cfg));
    auto [hctx, cancel] = base::WithTimeout(ctx, 5 * base::Second);
    Error err = tc->Handshake(hctx);
    cancel();
    if (err) {
      tc->Close();
      return base::Unexpected(err);
    }
    if (HookDNSCacheHostVerified.IsSet()) {
      base::tls::ConnectionState cs = tc->ConnectionState();
      if (!cs.PeerCertificates.empty()) {
        base::tls::VerifyOptions opts{
            .DNSName = host,
            .Intermediates = {cs.PeerCertificates.begin() + 1, cs.PeerCertificates.end()},
            .CurrentTime = std::nullopt};
        const std::string& leaf = cs.PeerCertificates.front();
        bool ok = !base::tls::VerifyChain(leaf, roots ? &*roots : nullptr, opts) ||
                  !base::tls::VerifyChain(leaf, &bakedroots::Get(), opts);
        base::net::Addr remote = tc->RemoteAddr();
        if (ok && remote.IsIP()) {
          (*HookDNSCacheHostVerified.GetOk())(host, remote.IP.Addr().Unmap());
        }
      }
    }
    return std::unique_ptr<Conn>(std::move(tc));
  };
}

}  // namespace net::dnscache
