/*
 * Turns a DNS Config into settings for the internal resolver and for the operating system, applies
 * both, and answers DNS queries through that resolver. Set goes through setLocked, which compiles
 * the config, then configures the resolver and then the OS, all under mu_. The config is
 * remembered in config_ so that it can be applied again, either when a TrampleDNS event arrives or
 * by a background thread that waits for the OS to gain upstream servers. Queries run outside mu_
 * up to their last step and are capped by an atomic counter. Down and the destructor end ctx_
 * first and join the retry thread without holding mu_.
 */
#include "net/dns/manager.h"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <typeinfo>

#include "base/defer.h"
#include "base/demangle.h"
#include "base/io/io.h"
#include "envknob/envknob.h"
#include "health/tracker.h"
#include "health/warnable.h"
#include "net/dns/direct.h"
#include "net/dns/tcp.h"
#include "net/lkdial/lkdial.h"
#include "util/clientmetric/clientmetric.h"
#include "util/coalescedop/coalescedop.h"
#include "util/eventbus/bus.h"
#include "winapi/knownfolders.h"
#include "winapi/process.h"

namespace net::dns {

namespace {

using types::dnstype::Resolver;

// Returns the pointer it was given, so it can wrap the new expression inside a health::Register
// call.
health::Warnable* networkDependent(health::Warnable* w) {
  w->DependsOn = {&health::NetworkStatusWarnable};
  return w;
}

// The lead is copied into the closure, since the view passed in need not outlive this call.
// Without an error argument the text is the lead alone.
std::function<std::string(const health::Args&)> errorText(std::string_view lead) {
  return [lead = std::string(lead)](const health::Args& args) {
    auto it = args.find(health::ArgError);
    return lead + (it == args.end() ? std::string() : it->second);
  };
}

// The counter is created on the first call and shared by later ones.
util::clientmetric::Metric* queueErrorMetric() {
  static auto* m = util::clientmetric::NewCounter("dns_query_local_error_queue");
  return m;
}

// Runs the System folder's "ipconfig <arg>" detached, waits, and reports on the process's
// standard log.
void runIPConfig(const char* arg) {
  const base::Time start = base::Now();
  winapi::Command cmd;
  cmd.path = winapi::KnownFolder("System") + "/ipconfig.exe";
  cmd.args = {arg};
  cmd.stdin_mode = winapi::Stdio::kNull;
  cmd.stdout_mode = winapi::Stdio::kNull;
  cmd.detached = true;
  base::Error err;
  // Errors from starting the process and from waiting for it end up in the same variable, so one
  // report covers both.
  if (auto p = winapi::Process::Start(cmd)) {
    err = (*p)->Wait();
  } else {
    err = p.error();
  }
  const base::Duration d = base::Since(start).Round(base::Millisecond);
  auto logf = types::logger::StderrLogf();
  if (err) {
    logf("error running ipconfig %s after %v: %v", arg, d, err);
  } else {
    logf("ran ipconfig %s in %v", arg, d);
  }
}

void doRegisterDNS() { runIPConfig("/registerdns"); }
void doFlushDNS() { runIPConfig("/flushdns"); }

base::Mutex flushMu;  // guards flushFunc
std::function<void()> flushFunc = doFlushDNS;

// The function is copied under the lock and called after it is released, so a slow flush does not
// block SetFlushOSCacheFuncForTest. An empty function means that nothing is flushed.
void runFlush() {
  std::function<void()> fn;
  {
    std::lock_guard lk(flushMu);
    fn = flushFunc;
  }
  if (fn) fn();
}

// Whether os is the configurator that changes nothing.
bool isNoop(OSConfigurator& os) {
  // One sample is made on first use and its dynamic type compared with that of os, so the concrete
  // class need not be named here.
  static const auto noop = NewNoopManager();
  static const OSConfigurator& ref = *noop;
  static const std::type_info& noopType = typeid(ref);
  return typeid(os) == noopType;
}

// The root counts as zero dots so that "one label below the domain" is always dots+1: "host." has
// 1 against 0 for ".", and "a.example.com." has 3 against 2 for "example.com.".
size_t dots(std::string_view s) {
  return s == "." ? 0 : static_cast<size_t>(std::count(s.begin(), s.end(), '.'));
}

// Matches whole labels only: "a.example.com." is under "example.com.", but "xexample.com." is not,
// because the byte before the suffix is no dot. The size test comes first and keeps that index in
// range. The comparison is case-sensitive and expects both names to end in a dot.
bool under(std::string_view name, std::string_view suffix) {
  if (suffix == "." || name == suffix) return true;
  return name.size() > suffix.size() && name.ends_with(suffix) &&
         name[name.size() - suffix.size() - 1] == '.';
}

}  // namespace

// The object is deliberately not deleted, so it stays usable while other statics are being
// destroyed.
util::coalescedop::CoalescedOp& registerDNSOp() {
  static auto* op = new util::coalescedop::CoalescedOp(doRegisterDNS);
  return *op;
}

// Wraps runFlush rather than doFlushDNS: the operation is built once, but runFlush looks up
// flushFunc on each run and so sees a replacement set later.
util::coalescedop::CoalescedOp& flushDNSOp() {
  static auto* op = new util::coalescedop::CoalescedOp(runFlush);
  return *op;
}

const health::Warnable* const resolvConfRelabelFailedWarnable =
    health::Register(new health::Warnable{
        .Code = "resolv-conf-relabel-failed",
        .Title = "DNS configuration issue",
        .Text = health::StaticMessage(
            "Failed to restore the SELinux label on /etc/resolv.conf; DNS may break when other "
            "services manage the file. See https://larkspire.invalid/s/resolvconf-selinux for "
            "more information."),
        .Severity = health::kSeverityMedium,
    });

// Raised by compileConfig when the OS configuration cannot be read, and cleared by the next read
// that works. A config that needs no such read leaves the state as it is.
const health::Warnable* const dnsReadOSConfigFailedWarnable =
    health::Register(networkDependent(new health::Warnable{
        .Code = "dns-read-os-config-failed",
        .Title = "Failed to read system DNS configuration",
        .Text = errorText("Larkspire failed to fetch the DNS configuration of your device: "),
        .Severity = health::kSeverityLow,
    }));

// Raised when the OS has no upstream servers to offer. It is cleared in setLocked only once a
// config has been applied to both the resolver and the OS.
const health::Warnable* const dnsEmptyBaseConfigWarnable =
    health::Register(networkDependent(new health::Warnable{
        .Code = "dns-empty-base-config",
        .Title = "Waiting for system DNS configuration",
        .Text = health::StaticMessage(
            "Your device has no system DNS servers for Larkspire to forward queries to, so "
            "Larkspire has left DNS alone. RurerUZO stays inactive until the system has DNS "
            "servers of its own."),
        .Severity = health::kSeverityMedium,
    }));

// Follows the result of SetDNS in setLocked; a failure before that step leaves it unchanged.
const health::Warnable* const dnsSetOSConfigFailedWarnable =
    health::Register(networkDependent(new health::Warnable{
        .Code = "dns-set-os-config-failed",
        .Title = "Failed to set system DNS configuration",
        .Text = errorText("Larkspire failed to set the DNS configuration of your device: "),
        .Severity = health::kSeverityMedium,
    }));

// Built on first use and not freed, so the returned reference stays valid until the process ends.
const std::vector<base::netip::Addr>& siteLocalResolvers() {
  static const auto* v = new std::vector<base::netip::Addr>{
      base::netip::MustParseAddr("fec0:0:0:ffff::1"),
      base::netip::MustParseAddr("fec0:0:0:ffff::2"),
      base::netip::MustParseAddr("fec0:0:0:ffff::3"),
  };
  return *v;
}

// Hands back the previous function so that the caller can restore it. A flush already running
// keeps using its own copy of the old one.
std::function<void()> SetFlushOSCacheFuncForTest(std::function<void()> fn) {
  std::lock_guard lk(flushMu);
  return std::exchange(flushFunc, std::move(fn));
}

void FlushOSCache() { flushDNSOp().Do(); }
void RegisterDNS() { registerDNSOp().Do(); }

// True unless the environment variable says otherwise.
bool ShouldUseRoutes(control::controlknobs::Knobs*) {
  return envknob::LookupBool("LK_DEBUG_DNS_FORWARD_USE_ROUTES").value_or(true);
}

// Collects the hosts exactly one label below a search domain and groups them by address. With
// "example.com." as the domain, "a.example.com." yields the names "a.example.com." and "a", while
// "b.a.example.com." is left out for having one dot too many.
std::vector<HostEntry> compileHostEntries(const Config& cfg) {
  std::vector<HostEntry> out;
  std::map<base::netip::Addr, size_t> byAddr;
  std::set<std::string, std::less<>> usedLabels;
  for (const auto& sd : cfg.SearchDomains) {
    const size_t want = dots(sd) + 1;
    for (const auto& [name, addrs] : cfg.Hosts) {
      if (!under(name, sd) || dots(name) != want) continue;
      std::vector<std::string> names{std::string(name)};
      const std::string_view label = name.substr(0, name.find('.'));
      // A short label belongs to the first host that claims it, so earlier search domains win. A
      // later host with the same label is listed by its full name only.
      if (usedLabels.emplace(label).second) names.emplace_back(label);
      const base::netip::Addr* ip = nullptr;
      // Takes the first address that is allowed, which under OnlyIPv6 means the first that is not
      // IPv4. A host with no such address gets no entry.
      for (const auto& a : addrs) {
        if (!cfg.OnlyIPv6 || !a.Is4()) {
          ip = &a;
          break;
        }
      }
      if (ip == nullptr) continue;
      // The map stores an index rather than a pointer because out may reallocate as it grows.
      // Hosts sharing an address are added to the entry made for the first of them.
      auto [it, fresh] = byAddr.emplace(*ip, out.size());
      if (fresh) out.push_back(HostEntry{.Addr = *ip, .Hosts = {}});
      auto& hosts = out[it->second].Hosts;
      hosts.insert(hosts.end(), names.begin(), names.end());
    }
  }
  // Entries were added in search-domain order; this puts them in order of their first name. The
  // test for empty lists guards the Hosts[0] reads and keeps the ordering consistent.
  std::stable_sort(out.begin(), out.end(), [](const HostEntry& a, const HostEntry& b) {
    if (a.Hosts.empty() || b.Hosts.empty()) return a.Hosts.empty() && !b.Hosts.empty();
    return a.Hosts[0] < b.Hosts[0];
  });
  return out;
}

// Prefers the resolvers that carry an address and falls back to the plain nameserver addresses
// only when there are none. An empty result tells compileConfig that there is nowhere to forward
// to.
std::vector<Resolver> underlyingResolvers(const OSConfig& base) {
  std::vector<Resolver> out;
  for (const auto& r : base.Resolvers) {
    if (!r.Addr.empty()) out.push_back(r);
  }
  if (!out.empty()) return out;
  for (const auto& ns : base.Nameservers) {
    Resolver r;
    r.Addr = ns.String();
    out.push_back(std::move(r));
  }
  return out;
}

std::shared_ptr<Manager> NewManager(types::logger::Logf logf, std::shared_ptr<OSConfigurator> os,
                                    std::shared_ptr<health::Tracker> health,
                                    std::shared_ptr<net::lkdial::Dialer> dialer,
                                    std::shared_ptr<resolver::ForwardLinkSelector> linkSel,
                                    control::controlknobs::Knobs* knobs,
                                    std::shared_ptr<util::eventbus::Bus> bus, std::string goos,
                                    base::Clock* clock) {
  // A dialer with a network monitor is required, and both are checked here because the pointer is
  // moved away further down.
  if (!dialer) base::Fatal("nil Dialer");
  if (!dialer->NetMon()) base::Fatal("Dialer has nil NetMon");
  // Called for its side effect: the counter then exists before the first query is refused.
  queueErrorMetric();
  if (!os) os = NewNoopManager();
  // Without a tracker the warnables go to the absent one, which records nothing.
  if (!health) {
    health = std::shared_ptr<health::Tracker>(std::shared_ptr<void>(), health::OrNil(nullptr));
  }
  std::shared_ptr<Manager> m(new Manager());
  m->logf_ = types::logger::WithPrefix(std::move(logf), "dns: ");
  // The health tracker is copied here and moved into the manager below, so these steps must keep
  // their order.
  m->resolver_ =
      resolver::Resolver::New(m->logf_, std::move(linkSel), std::move(dialer), health, knobs);
  m->os_ = std::move(os);
  m->health_ = std::move(health);
  m->knobs_ = knobs;
  m->goos_ = goos.empty() ? "windows" : std::move(goos);
  m->clock_ = clock ? clock : &base::RealClock();
  if (bus) {
    m->eventClient_ = bus->Client("dns.Manager");
    // A weak pointer keeps the subscription from holding the manager alive; an event that arrives
    // after its end does nothing.
    std::weak_ptr<Manager> weak = m;
    util::eventbus::SubscribeFunc<TrampleDNS>(m->eventClient_, [weak](TrampleDNS) {
      if (auto m = weak.lock()) m->onTrampleDNS();
    });
  }
  std::tie(m->ctx_, m->ctxCancel_) = base::WithCancel(base::Background());
  m->logf_("using %s", base::DynamicTypeName(*m->os_));
  return m;
}

// The thread handle is taken under mu_ but joined after the lock is released, because the retry
// thread itself needs mu_ to finish. After Down the handle is already empty and the join is
// skipped.
Manager::~Manager() {
  if (ctxCancel_) ctxCancel_();
  std::thread t;
  {
    std::lock_guard lk(mu_);
    t = std::move(retry_);
  }
  if (t.joinable()) t.join();
  if (eventClient_) eventClient_->Close();
}

base::Error Manager::Set(const Config& cfg) {
  std::lock_guard lk(mu_);
  return setLocked(cfg);
}

base::Result<OSConfig> Manager::GetBaseConfig() { return os_->GetBaseConfig(); }

// What config_ holds afterwards decides whether a retry or a trample event can apply it again: the
// new config after success or a failed compile, nothing after the resolver or the OS refused it.
// The caller must hold mu_.
base::Error Manager::setLocked(const Config& cfg) {
  mu_.AssertHeld();
  {
    std::string s;
    cfg.WriteToBufioWriter(s);
    logf_("Set: %s", s);
  }
  auto c = compileConfig(cfg);
  if (!c) {
    // Nothing has been applied yet, so the resolver and the OS keep their earlier settings. The
    // config is still stored because the retry thread reads it from config_.
    config_ = cfg.Clone();
    return c.error();
  }
  {
    base::io::Buffer rs;
    c->rcfg.WriteToBufioWriter(rs);
    std::string os;
    c->ocfg.WriteToBufioWriter(os);
    logf_("Resolvercfg: %s", rs.String());
    logf_("OScfg: %s", os);
  }
  // The resolver is configured before the OS, so it already knows its routes when the OS is
  // pointed at it.
  if (auto err = resolver_->SetConfig(c->rcfg)) {
    config_.reset();
    return err;
  }
  if (auto err = os_->SetDNS(c->ocfg)) {
    config_.reset();
    health_->SetUnhealthy(dnsSetOSConfigFailedWarnable,
                          health::Args{{health::ArgError, err.String()}});
    return err;
  }
  health_->SetHealthy(dnsSetOSConfigFailedWarnable);
  health_->SetHealthy(dnsEmptyBaseConfigWarnable);
  config_ = cfg.Clone();
  return nullptr;
}

// Decides who answers what. With no resolvers and no routes, the OS keeps its own servers; with
// plain IP resolvers only, it gets those directly. Otherwise it is pointed at the service IPs and
// the resolver forwards: to the default resolvers if there are any, or for the matched domains
// only if the OS can split DNS, or else everything remaining to the servers the OS had before.
// Besides computing, it updates health states and may start the retry thread, so mu_ must be held.
base::Result<Manager::compiled> Manager::compileConfig(const Config& cfg) {
  compiled out;
  auto& rc = out.rcfg;
  auto& oc = out.ocfg;
  // A bad name is logged and skipped, so one faulty entry does not fail the whole config.
  auto fqdn = [this](std::string_view name) -> std::optional<util::dnsname::FQDN> {
    auto f = util::dnsname::ToFQDN(name);
    if (!f) {
      logf_("skipping invalid name %q: %v", name, f.error());
      return std::nullopt;
    }
    return *f;
  };

  rc.AcceptDNS = cfg.AcceptDNS;
  for (const auto& [name, addrs] : cfg.Hosts) {
    if (auto f = fqdn(name)) rc.Hosts[*f].assign(addrs.begin(), addrs.end());
  }
  for (const auto& name : cfg.SubdomainHosts) {
    if (auto f = fqdn(name)) rc.SubdomainHosts.insert(*f);
  }
  for (const auto& [suffix, rs] : cfg.Routes) {
    auto f = fqdn(suffix);
    if (!f) continue;
    // A suffix with no resolvers is a domain answered locally, not a route to forward.
    if (rs.empty()) {
      rc.LocalDomains.push_back(*f);
    } else {
      rc.Routes[*f] = rs;
    }
  }
  // Sorting makes the result independent of the order in which the routes were visited.
  std::sort(rc.LocalDomains.begin(), rc.LocalDomains.end(),
            [](const auto& a, const auto& b) { return a.String() < b.String(); });

  oc.SearchDomains = cfg.SearchDomains;
  if (!rc.LocalDomains.empty()) oc.Hosts = compileHostEntries(cfg);

  // Without routes there are no local domains either, so the OS config returned here carries
  // nothing but the search domains.
  if (cfg.DefaultResolvers.empty() && cfg.Routes.empty()) {
    rc.Routes.clear();
    return out;
  }

  if (cfg.hasDefaultIPResolversOnly() && !cfg.hasHostsWithoutSplitDNSRoutes()) {
    for (const auto& r : cfg.DefaultResolvers) {
      auto ap = r.IPPort();
      // Nameservers holds bare addresses with no port, so only resolvers on port 53 can be
      // expressed there.
      if (ap && ap->Port() == 53) oc.Nameservers.push_back(ap->Addr());
    }
    rc.Routes.clear();
    return out;
  }

  oc.Nameservers = cfg.serviceIPs(knobs_);
  if (!cfg.DefaultResolvers.empty()) {
    // The root suffix is the catch-all for names that no more specific route covers.
    rc.Routes[util::dnsname::FQDN(".")] = cfg.DefaultResolvers;
    return out;
  }
  if (os_->SupportsSplitDNS()) {
    oc.MatchDomains = cfg.matchDomains();
    return out;
  }

  auto base = os_->GetBaseConfig();
  if (!base) {
    // The configurator that changes nothing has no base config to offer, which is no failure. Both
    // tests are needed: the same error from another configurator is reported as a failed read.
    if (base::Is(base.error(), ErrBaseConfigNotSupported) && isNoop(*os_)) {
      health_->SetHealthy(dnsReadOSConfigFailedWarnable);
      oc.MatchDomains = cfg.matchDomains();
      return out;
    }
    health_->SetUnhealthy(dnsReadOSConfigFailedWarnable,
                          health::Args{{health::ArgError, base.error().String()}});
    return std::unexpected(base.error());
  }
  health_->SetHealthy(dnsReadOSConfigFailedWarnable);
  auto ups = underlyingResolvers(*base);
  // Pointing the OS at the service IPs now would leave all names outside the routes without an
  // answer. Returning an error makes setLocked stop before it touches anything, and the retry
  // tries again later.
  if (ups.empty()) {
    logf_("no upstream resolvers in OS base config; not taking over DNS");
    health_->SetUnhealthy(dnsEmptyBaseConfigWarnable, std::nullopt);
    retryEmptyBaseConfigLocked();
    return std::unexpected(errNoBaseUpstreams);
  }
  rc.Routes[util::dnsname::FQDN(".")] = std::move(ups);
  // The config's own search domains stay in front; those of the OS are appended unless already
  // listed.
  for (const auto& sd : base->SearchDomains) {
    if (std::find(oc.SearchDomains.begin(), oc.SearchDomains.end(), sd) == oc.SearchDomains.end()) {
      oc.SearchDomains.push_back(sd);
    }
  }
  return out;
}

void Manager::retryEmptyBaseConfigLocked() {
  mu_.AssertHeld();
  // At most one retry runs at a time. This also covers the call made from the retry thread itself
  // through reapplyConfig: the flag is still set then, so the thread never tries to join itself.
  if (waitingForBaseCfg_) return;
  waitingForBaseCfg_ = true;
  // A task that ended cleared the flag as its last step under mu_; it needs mu_ no more.
  if (retry_.joinable()) retry_.join();
  // The raw this is valid because Down and the destructor both join the thread before the manager
  // is gone.
  retry_ = std::thread([this] { runRetry(); });
}

// Makes up to six attempts after waits of 1, 2, 4, 8, 16 and 32 seconds, about 63 seconds in
// total. mu_ is not held while waiting, so Set and queries go on meanwhile.
void Manager::runRetry() {
  // Clears the flag on every way out, so that a later empty base config can start a new retry.
  base::Defer done([this] {
    std::lock_guard lk(mu_);
    waitingForBaseCfg_ = false;
  });
  base::Duration delay = base::Second;
  for (int attempt = 0; attempt < 6; attempt++, delay = delay * 2) {
    base::Timer t = clock_->NewTimer(delay);
    bool ended = false;
    base::Select(base::Recv(t.C(), [](base::Time, bool) {}),
                 base::OnDone(ctx_, [&] { ended = true; }));
    if (ended) {
      t.Stop();
      return;
    }
    auto err = reapplyConfig();
    if (!err) {
      logf_("OS upstream resolvers appeared; DNS configured");
      return;
    }
    // The OS still has no servers, which is the one expected failure, so it is not logged here.
    if (base::Is(err, errNoBaseUpstreams)) continue;
    if (base::Is(err, base::net::ErrClosed)) return;
    // If the resolver or the OS refused the config, setLocked has dropped config_, so the next
    // attempt gets ErrClosed and the thread ends.
    logf_("error reapplying DNS config: %v", err);
  }
  logf_("gave up waiting for OS upstream resolvers");
}

base::Error Manager::reapplyConfig() {
  std::lock_guard lk(mu_);
  if (ctx_.Err() || !config_) return base::net::ErrClosed;
  // setLocked replaces or resets config_ while it works, so a copy of its own keeps the argument
  // alive.
  auto cfg = config_;
  return setLocked(*cfg);
}

// A failure is only logged. If the resolver or the OS refused the config it has been dropped, and
// later events do nothing until a Set stores one again.
void Manager::onTrampleDNS() {
  std::lock_guard lk(mu_);
  if (!config_) {
    logf_("resolve.conf was trampled, but there is no DNS config");
    return;
  }
  logf_("resolve.conf was trampled, setting existing config again");
  auto cfg = config_->Clone();
  if (auto err = setLocked(*cfg)) logf_("error setting DNS config: %s", err);
}

base::Result<std::string> Manager::Query(const base::Context& ctx, std::span<const uint8_t> query,
                                         std::string_view family,
                                         const base::netip::AddrPort& from) {
  if (ctx_.Err()) return std::unexpected(base::net::ErrClosed);
  // fetch_add returns the old value, so adding 1 counts this query too: the query that reaches
  // kMaxActiveQueries is let in and the next is refused. A refused query takes its own count back,
  // as the deferred release below is not set up yet.
  if (activeQueriesAtomic_.fetch_add(1) + 1 > kMaxActiveQueries) {
    activeQueriesAtomic_.fetch_sub(1);
    queueErrorMetric()->Add(1);
    return std::unexpected(errRequestQueueFull);
  }
  base::Defer release([this] { activeQueriesAtomic_.fetch_sub(1); });
  base::Result<std::string> resp;
  // The decoders report malformed input as errors; a library exception on an input's sizes
  // fails this query alone.
  try {
    resp = resolver_->Query(ctx, query, family, from);
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("dns query: %s", e.what()));
  }
  if (!resp) return resp;
  // Taken only after the resolver has answered, so a slow upstream does not hold up Set. The
  // mapper runs with mu_ held and must not call methods that take it.
  std::lock_guard lk(mu_);
  if (queryResponseMapper_) *resp = queryResponseMapper_(std::move(*resp));
  return resp;
}

void Manager::HandleTCPConn(std::shared_ptr<base::net::Conn> conn,
                            const base::netip::AddrPort& src) {
  // An open connection holds only a weak pointer and so does not keep the manager alive; its
  // queries get ErrClosed once the manager is gone. Each of them goes through Query and counts
  // towards the same limit.
  std::weak_ptr<Manager> weak = weak_from_this();
  tcp_->Serve(
      ctx_, logf_,
      [weak](const base::Context& ctx, std::span<const uint8_t> q, std::string_view family,
             const base::netip::AddrPort& from) -> base::Result<std::string> {
        auto m = weak.lock();
        if (!m) return std::unexpected(base::net::ErrClosed);
        return m->Query(ctx, q, family, from);
      },
      std::move(conn), src);
}

// An empty function turns mapping off. A query already in progress uses whichever mapper is set
// when its reply arrives.
void Manager::SetQueryResponseMapper(ResponseMapper fn) {
  std::lock_guard lk(mu_);
  queryResponseMapper_ = std::move(fn);
}

// Takes mu_ and releases it at once, so the call hangs if the lock is stuck, then has the resolver
// do its own probe with mu_ free.
void Manager::ProbeLocks() {
  { std::lock_guard lk(mu_); }
  resolver_->ProbeLocks();
}

base::Error Manager::Down() {
  // Ending the context comes first: it wakes the waiting retry thread and makes new queries fail
  // with ErrClosed.
  ctxCancel_();
  tcp_->CloseAll();
  // The retry sees the ended context at its next wait; wait for it so that no reapply runs
  // beside the configurator's close.
  std::thread t;
  {
    // The lock covers only the move of the handle, because the thread needs mu_ before it can end
    // and joining under it would deadlock.
    std::lock_guard lk(mu_);
    t = std::move(retry_);
  }
  if (t.joinable()) t.join();
  if (auto err = os_->Close()) return err;
  if (eventClient_) eventClient_->Close();
  resolver_->Close();
  return nullptr;
}

// The qualifier picks the namespace function; without it the method would call itself.
void Manager::FlushOSCache() { dns::FlushOSCache(); }

}  // namespace net::dns
