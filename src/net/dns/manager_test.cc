/*
 * Drives the DNS manager without touching a real operating system: a fixture builds it over a fake
 * configurator, a fake clock, a static network monitor and a logger that keeps its lines. The
 * compile table reads the two compiled configurations through the manager's friend class, while
 * other tests call Set, Query and Down and check what reached the fake, which health warnings are
 * raised and what was logged. Part of the manager's work happens on other threads, so tests wait
 * for recorded state with a time limit instead of assuming it is there. A test whose Down succeeds
 * then drops the manager, since the fixture's destructor would otherwise call Down a second time.
 */
#include "net/dns/manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/io/io.h"
#include "base/net/pipe.h"
#include "health/tracker.h"
#include "health/warnable.h"
#include "net/dns/direct.h"
#include "net/dns/resolver/testutil_test.h"
#include "net/lkdial/lkdial.h"
#include "net/netmon/netmon.h"
#include "util/clientmetric/clientmetric.h"
#include "util/eventbus/bus.h"

namespace net::dns {

// Reaches the manager's compile step and its in-flight count.
class ManagerPeer {
 public:
  // Runs the compile step alone, under the manager's lock as Set's path is, so a test can look at
  // both results without going through SetDNS. The private struct is copied into a pair because
  // code outside the friend cannot name it.
  static base::Result<std::pair<resolver::Config, OSConfig>> Compile(Manager& m, const Config& c) {
    std::lock_guard lk(m.mu_);
    auto r = m.compileConfig(c);
    if (!r) return std::unexpected(r.error());
    return std::make_pair(r->rcfg, r->ocfg);
  }
  // Reads the atomic without taking the manager's lock. The queue test depends on that: its mapper
  // blocks while the lock is held, so a locking read would wait with it.
  static int Active(Manager& m) { return m.activeQueriesAtomic_.load(); }
};

namespace {

using base::netip::Addr;
using base::netip::MustParseAddr;
using resolver::testutil::Bytes;
using resolver::testutil::MakeQuery;
using resolver::testutil::ReadReply;
using types::dnstype::Resolver;

// Sets only the address, which the tests give as a bare IP, an IP with port, a URL, or an empty
// string for a record that should be skipped.
Resolver R(std::string a) {
  Resolver r;
  r.Addr = std::move(a);
  return r;
}

HostMap Hosts(std::vector<std::pair<std::string, std::vector<std::string>>> entries) {
  HostMap::Builder b;
  for (const auto& [name, addrs] : entries) {
    std::vector<Addr> ips;
    for (const auto& a : addrs) ips.push_back(MustParseAddr(a));
    b.Set(name, ips);
  }
  return b.Build();
}

// Turns addresses into text so that expected values can be plain literals and a failed comparison
// prints something readable.
std::vector<std::string> Texts(const std::vector<Addr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.String());
  return out;
}

// A configurator whose answers the test sets; it records what it is given.
class FakeOS final : public OSConfigurator {
 public:
  // Records the configuration before returning setErr, so a rejected one counts in set too. The
  // trample test relies on this when it expects three entries after two accepted calls and one
  // refused.
  base::Error SetDNS(const OSConfig& c) override {
    std::lock_guard lk(mu);
    set.push_back(c);
    cv.notify_all();
    return setErr;
  }
  bool SupportsSplitDNS() override { return split; }
  // Counts the read before deciding on failure, so baseReads also includes failed reads. The retry
  // tests use the count to see that an attempt has reached the configurator.
  base::Result<OSConfig> GetBaseConfig() override {
    std::lock_guard lk(mu);
    baseReads++;
    cv.notify_all();
    if (baseErr) return std::unexpected(baseErr);
    return base;
  }
  base::Error Close() override {
    closes++;
    return closeErr;
  }
  // Waits (bounded) until pred holds under mu.
  template <class P>
  bool Wait(P pred) {
    // pred is called with mu held, so it may read set and baseReads directly but must not lock mu
    // itself. The result is pred's last value: false means ten seconds passed without it holding.
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), pred);
  }

  // Guards set and baseReads, and base when a test changes it while a retry is pending.
  std::mutex mu;
  std::condition_variable cv;
  bool split = false;
  OSConfig base;
  base::Error baseErr, setErr, closeErr;
  std::vector<OSConfig> set;
  int baseReads = 0;
  int closes = 0;
};

// The manager is the last member and so is destroyed first: the clock and the log storage, which
// it reaches through raw pointers, must outlive it.
struct Fixture {
  std::shared_ptr<util::eventbus::Bus> bus = util::eventbus::New();
  std::shared_ptr<health::Tracker> ht = health::NewTracker(bus);
  std::shared_ptr<FakeOS> os = std::make_shared<FakeOS>();
  base::FakeClock clock;
  std::mutex logMu;
  std::vector<std::string> logs;
  std::shared_ptr<Manager> m;

  // With conf given, the manager works on that configurator and os stays a fake that it never
  // sees. The monitor has to be set on the dialer first, because NewManager stops the process
  // without one.
  explicit Fixture(std::shared_ptr<OSConfigurator> conf = nullptr) {
    auto d = std::make_shared<net::lkdial::Dialer>();
    d->SetNetMon(net::netmon::Monitor::NewStatic());
    // The lock is needed because the manager may log from its retry thread while the test is
    // counting lines.
    types::logger::Logf logf = [this](std::string_view f, std::span<const types::logger::Arg> a) {
      std::lock_guard lk(logMu);
      logs.push_back(types::logger::FormatLine(f, a));
    };
    // The empty goos selects the Windows behaviour, and the fake clock makes retry delays pass
    // only when a test advances it.
    m = NewManager(logf, conf ? conf : os, ht, d, nullptr, nullptr, bus, "", &clock);
  }
  ~Fixture() {
    // m is null when the test has already shut the manager down and dropped it.
    if (m) m->Down();
  }
  int Count(std::string_view line) {
    std::lock_guard lk(logMu);
    // Compares whole formatted lines, so a changed word or an added suffix in the manager's
    // message gives a count of zero.
    return static_cast<int>(std::count(logs.begin(), logs.end(), line));
  }
  // Waits (up to 5 s) until line was logged n times; the count seen.
  int WaitLog(std::string_view line, int n) {
    // The caller gets a fresh count, not a yes or no, so its equality check fails both on a
    // timeout and when the line was logged too often.
    for (int i = 0; i < 1000 && Count(line) < n; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Count(line);
  }
};

// Only routes: the OS cannot split, so full takeover needs the OS's own resolvers.
Config RoutesOnly() {
  // There are no default resolvers, so what happens to names outside the routes depends on the OS.
  // corp.example. is forwarded, while ts.example. has an empty resolver list, which makes it a
  // local domain answered from Hosts.
  Config c;
  c.Routes["corp.example."] = {R("10.0.0.53")};
  c.Routes["ts.example."] = {};
  c.SearchDomains = {"ts.example."};
  c.Hosts = Hosts({{"a.ts.example.", {"100.64.0.1"}}});
  return c;
}

TEST(DNSManager, CompileTable) {
  // Fields have defaults, so a row names only what matters to it. An expectation left out is still
  // checked and means empty.
  struct Case {
    std::string name{};
    Config in{};
    bool split = false;
    OSConfig base{};  // the OS's own settings
    bool noop = false;
    std::vector<std::string> wantNS{}, wantMatch{}, wantSearch{};
    std::string wantRoot{};  // the "." route's resolvers, space separated; empty: none
    std::vector<std::string> wantRoutes{}, wantLocal{};
  };
  // zz.example. is added before aa.example. although the row expects the local domains in sorted
  // order.
  Config takeover;
  takeover.DefaultResolvers = {R("1.1.1.1"), R("https://dns.example/dns-query")};
  takeover.Routes["corp.example."] = {R("10.0.0.53")};
  takeover.Routes["zz.example."] = {};
  takeover.Routes["aa.example."] = {};
  Config plain;
  // The second resolver is written with brackets and port 53. The row expects the bare address
  // 2620:fe::fe, as 53 is the standard DNS port and need not be kept.
  plain.DefaultResolvers = {R("9.9.9.9"), R("[2620:fe::fe]:53")};
  Config otherPort;
  otherPort.DefaultResolvers = {R("9.9.9.9"), R("9.9.9.10:5353")};
  Config plainDoH;
  plainDoH.DefaultResolvers = {R("https://dns.example/dns-query")};
  Config search;
  search.SearchDomains = {"s.example."};
  Config withBase = RoutesOnly();
  withBase.SearchDomains = {"ts.example."};
  // ts.example. is in both the mesh's and the OS's search lists. The expected merge is
  // ts.example., lan.: the mesh's domains first and the duplicate once.
  OSConfig base;
  base.Nameservers = {MustParseAddr("192.0.2.53")};
  base.SearchDomains = {"lan.", "ts.example."};
  OSConfig baseResolvers;
  baseResolvers.Resolvers = {R(""), R("192.0.2.54")};
  baseResolvers.Nameservers = {MustParseAddr("192.0.2.53")};
  const std::vector<std::string> quad100 = {"100.100.100.100", "fd7a:115c:a1e0::53"};

  std::vector<Case> cases = {
      {.name = "default resolvers and routes: takeover",
       .in = takeover,
       .wantNS = quad100,
       .wantRoot = "1.1.1.1 https://dns.example/dns-query",
       .wantRoutes = {".", "corp.example."},
       .wantLocal = {"aa.example.", "zz.example."}},
      {.name = "routes only, split-capable OS",
       .in = RoutesOnly(),
       .split = true,
       .wantNS = quad100,
       .wantMatch = {"corp.example.", "ts.example."},
       .wantSearch = {"ts.example."},
       .wantRoutes = {"corp.example."},
       .wantLocal = {"ts.example."}},
      {.name = "plain default resolvers go to the OS directly",
       .in = plain,
       .wantNS = {"9.9.9.9", "2620:fe::fe"}},
      {.name = "a default resolver on another port needs quad-100",
       .in = otherPort,
       .wantNS = quad100,
       .wantRoot = "9.9.9.9 9.9.9.10:5353",
       .wantRoutes = {"."}},
      {.name = "a DoH default resolver needs quad-100",
       .in = plainDoH,
       .wantNS = quad100,
       .wantRoot = "https://dns.example/dns-query",
       .wantRoutes = {"."}},
      {.name = "nothing to resolve: search domains only",
       .in = search,
       .wantSearch = {"s.example."}},
      {.name = "routes only, no split: OS name servers upstream",
       .in = withBase,
       .base = base,
       .wantNS = quad100,
       .wantSearch = {"ts.example.", "lan."},
       .wantRoot = "192.0.2.53",
       .wantRoutes = {".", "corp.example."},
       .wantLocal = {"ts.example."}},
      {.name = "routes only, no split: OS resolver records win over name servers",
       .in = RoutesOnly(),
       .base = baseResolvers,
       .wantNS = quad100,
       .wantSearch = {"ts.example."},
       .wantRoot = "192.0.2.54",
       .wantRoutes = {".", "corp.example."},
       .wantLocal = {"ts.example."}},
      {.name = "routes only on the no-op configurator: match domains",
       .in = RoutesOnly(),
       .noop = true,
       .wantNS = quad100,
       .wantMatch = {"corp.example.", "ts.example."},
       .wantSearch = {"ts.example."},
       .wantRoutes = {"corp.example."},
       .wantLocal = {"ts.example."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per row keeps one row's OS settings from reaching the next. In the no-op row
    // the two assignments below go to a fake the manager does not use.
    Fixture f(c.noop ? NewNoopManager() : nullptr);
    f.os->split = c.split;
    f.os->base = c.base;
    auto got = ManagerPeer::Compile(*f.m, c.in);
    // A failed ASSERT leaves the whole test, so the rows after it do not run; the EXPECT checks
    // below let the table go on.
    ASSERT_TRUE(got) << got.error().String();
    const auto& [rc, oc] = *got;
    EXPECT_EQ(Texts(oc.Nameservers), c.wantNS);
    EXPECT_EQ(oc.MatchDomains, c.wantMatch);
    EXPECT_EQ(oc.SearchDomains, c.wantSearch);
    std::vector<std::string> routes, local;
    for (const auto& [k, _] : rc.Routes) routes.push_back(k.String());
    for (const auto& d : rc.LocalDomains) local.push_back(d.String());
    EXPECT_EQ(routes, c.wantRoutes);
    EXPECT_EQ(local, c.wantLocal);
    std::string root;
    if (auto it = rc.Routes.find(util::dnsname::FQDN(".")); it != rc.Routes.end()) {
      for (const auto& r : it->second) root += (root.empty() ? "" : " ") + r.Addr;
    }
    EXPECT_EQ(root, c.wantRoot);
    // Local domains bring the hosts-file entries along.
    EXPECT_EQ(oc.Hosts.empty(), rc.LocalDomains.empty() || c.in.SearchDomains.empty());
  }
}

TEST(DNSManager, HostEntries) {
  struct Case {
    std::string name{};
    std::vector<std::string> search{};
    std::vector<std::pair<std::string, std::vector<std::string>>> hosts{};
    bool onlyIPv6 = false;
    std::vector<std::string> want{};  // "addr name name ..." per entry, in order
  };
  std::vector<Case> cases = {
      {.name = "one label below the search domain, with its bare label",
       .search = {"example.net."},
       .hosts = {{"a.example.net.", {"100.64.0.1"}}, {"b.c.example.net.", {"100.64.0.2"}}},
       .want = {"100.64.0.1 a.example.net. a"}},
      {.name = "a label seen once keeps the bare name for the first search domain",
       .search = {"one.net.", "two.net."},
       .hosts = {{"a.one.net.", {"100.64.0.1"}}, {"a.two.net.", {"100.64.0.2"}}},
       .want = {"100.64.0.1 a.one.net. a", "100.64.0.2 a.two.net."}},
      {.name = "names of one address share its entry; entries by first name",
       .search = {"x.net."},
       .hosts = {{"b.x.net.", {"100.64.0.1"}},
                 {"a.x.net.", {"100.64.0.9"}},
                 {"c.x.net.", {"100.64.0.1"}}},
       .want = {"100.64.0.9 a.x.net. a", "100.64.0.1 b.x.net. b c.x.net. c"}},
      {.name = "IPv6 only skips IPv4 addresses and names without IPv6",
       .search = {"x.net."},
       .hosts = {{"a.x.net.", {"100.64.0.1", "fd7a::1"}}, {"b.x.net.", {"100.64.0.2"}}},
       .onlyIPv6 = true,
       .want = {"fd7a::1 a.x.net. a"}},
      {.name = "the root covers single-label names; the label counts as used without an entry",
       .search = {".", "x.net."},
       .hosts = {{"top.", {"100.64.0.3"}}, {"top.x.net.", {"100.64.0.4"}}},
       .want = {"100.64.0.3 top. top", "100.64.0.4 top.x.net."}},
      {.name = "a suffix that is not a label boundary does not match",
       .search = {"example.net."},
       .hosts = {{"aexample.net.", {"100.64.0.1"}}},
       .want = {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.SearchDomains = c.search;
    cfg.Hosts = Hosts(c.hosts);
    cfg.OnlyIPv6 = c.onlyIPv6;
    std::vector<std::string> got;
    for (const auto& e : compileHostEntries(cfg)) {
      std::string s = e.Addr.String();
      for (const auto& h : e.Hosts) s += " " + h;
      got.push_back(s);
    }
    // Comparing the joined strings in sequence checks the order of entries and also the order of
    // names inside each entry.
    EXPECT_EQ(got, c.want);
  }
}

TEST(DNSManager, HealthWarnables) {
  // Reading the base configuration fails, then works.
  {
    Fixture f;
    // The fake cannot split by default, so a routes-only configuration has to read the base
    // configuration and runs into this error.
    f.os->baseErr = base::NewError("registry gone");
    auto err = f.m->Set(RoutesOnly());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.String(), "registry gone");
    EXPECT_TRUE(f.ht->IsUnhealthy(dnsReadOSConfigFailedWarnable));
    // A failed read must leave the OS settings as they were, so SetDNS is not reached.
    EXPECT_TRUE(f.os->set.empty());
    EXPECT_EQ(dnsReadOSConfigFailedWarnable->Text({{health::ArgError, "registry gone"}}),
              "Larkspire failed to fetch the DNS configuration of your device: registry gone");
    f.os->baseErr = nullptr;
    // Without a name server the next Set would get past the read but fail for lack of upstream
    // resolvers.
    f.os->base.Nameservers = {MustParseAddr("192.0.2.53")};
    EXPECT_FALSE(f.m->Set(RoutesOnly()));
    EXPECT_FALSE(f.ht->IsUnhealthy(dnsReadOSConfigFailedWarnable));
  }
  // The OS rejects the settings: raised, the stored configuration dropped; the next Set clears.
  {
    Fixture f;
    // With split DNS the empty base configuration is no obstacle, so the failure comes from SetDNS
    // itself.
    f.os->split = true;
    f.os->setErr = base::NewError("access denied");
    EXPECT_TRUE(f.m->Set(RoutesOnly()));
    EXPECT_TRUE(f.ht->IsUnhealthy(dnsSetOSConfigFailedWarnable));
    EXPECT_EQ(dnsSetOSConfigFailedWarnable->Text({{health::ArgError, "access denied"}}),
              "Larkspire failed to set the DNS configuration of your device: access denied");
    f.os->setErr = nullptr;
    EXPECT_FALSE(f.m->Set(RoutesOnly()));
    EXPECT_FALSE(f.ht->IsUnhealthy(dnsSetOSConfigFailedWarnable));
  }
  for (const auto* w :
       {dnsReadOSConfigFailedWarnable, dnsEmptyBaseConfigWarnable, dnsSetOSConfigFailedWarnable}) {
    // ASSERT and not EXPECT, because the next line indexes the first element.
    ASSERT_EQ(w->DependsOn.size(), 1u) << w->Code;
    EXPECT_EQ(w->DependsOn[0]->Code, "network-status");
  }
  EXPECT_TRUE(resolvConfRelabelFailedWarnable->DependsOn.empty());
}

// With no OS resolvers the manager leaves DNS alone, then reapplies after 1, 2, 4, 8, 16 and
// 32 s of waiting.
TEST(DNSManager, EmptyBaseConfigRetry) {
  // Resolvers appear before the third attempt.
  {
    Fixture f;
    // This call makes the first base read and, on finding no resolvers, starts the retry.
    auto err = f.m->Set(RoutesOnly());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.String(), "no upstream resolvers in OS base config");
    EXPECT_TRUE(f.ht->IsUnhealthy(dnsEmptyBaseConfigWarnable));
    EXPECT_EQ(f.Count("dns: no upstream resolvers in OS base config; not taking over DNS"), 1);
    for (int attempt = 0; attempt < 3; attempt++) {
      // Doubles per attempt: 1 << 0, 1 << 1 and 1 << 2 give 1, 2 and 4 seconds.
      const base::Duration delay = base::Second * (1 << attempt);
      // Waits until the retry has armed its timer. Advancing earlier would move the time before
      // the delay begins, and the timer would then not fire when expected.
      ASSERT_TRUE(f.clock.BlockUntil(1));
      // Stops one millisecond short of the delay; the timer must still be armed, which catches a
      // retry that comes too soon.
      f.clock.Advance(delay - base::Millisecond);
      EXPECT_EQ(f.clock.Armed(), 1u) << "attempt " << attempt << " came early";
      // The resolvers appear just before the third timer fires, so the first two attempts must
      // fail. The lock is needed because the retry reads base from its own thread.
      if (attempt == 2) {
        std::lock_guard lk(f.os->mu);
        f.os->base.Nameservers = {MustParseAddr("192.0.2.53")};
      }
      f.clock.Advance(base::Millisecond);
      // One read came from Set and one from each attempt so far, so after attempt 0 the count is
      // 2.
      ASSERT_TRUE(f.os->Wait([&] { return f.os->baseReads == attempt + 2; }));
    }
    // A single entry shows that the two failed attempts applied nothing. The health check comes
    // after the success message has been seen, because the retry finishes on another thread.
    ASSERT_TRUE(f.os->Wait([&] { return f.os->set.size() == 1; }));
    EXPECT_EQ(f.WaitLog("dns: OS upstream resolvers appeared; DNS configured", 1), 1);
    EXPECT_FALSE(f.ht->IsUnhealthy(dnsEmptyBaseConfigWarnable));
  }
  // Never: six attempts, then the task gives up; a second Set meanwhile starts no second task.
  {
    Fixture f;
    ASSERT_TRUE(f.m->Set(RoutesOnly()));
    // This Set fails as well and adds a read of its own, which is why the loop below expects
    // attempt + 3 and not attempt + 2.
    ASSERT_TRUE(f.m->Set(RoutesOnly()));
    for (int attempt = 0; attempt < 6; attempt++) {
      ASSERT_TRUE(f.clock.BlockUntil(1));
      // Two retry tasks would have two timers armed.
      EXPECT_EQ(f.clock.Armed(), 1u);
      // Over six attempts the fake clock moves 1 + 2 + 4 + 8 + 16 + 32 = 63 seconds.
      f.clock.Advance(base::Second * (1 << attempt));
      ASSERT_TRUE(f.os->Wait([&] { return f.os->baseReads == attempt + 3; }));
    }
    EXPECT_EQ(f.WaitLog("dns: gave up waiting for OS upstream resolvers", 1), 1);
    EXPECT_EQ(f.clock.Armed(), 0u);
  }
  // Down ends a waiting retry.
  {
    Fixture f;
    ASSERT_TRUE(f.m->Set(RoutesOnly()));
    // Makes sure the retry is really waiting, so that Down has a sleeping task to end.
    ASSERT_TRUE(f.clock.BlockUntil(1));
    EXPECT_FALSE(f.m->Down());
    f.m.reset();
    // The one read is Set's own: the retry was ended without another attempt.
    EXPECT_EQ(f.os->baseReads, 1);
  }
}

TEST(DNSManager, TrampleReappliesStoredConfig) {
  Fixture f;
  auto client = f.bus->Client("test");
  auto pub = util::eventbus::Publish<TrampleDNS>(client);
  f.os->split = true;
  // Published before any Set, so there is nothing to reapply and the manager only logs. Delivery
  // is asynchronous, hence the wait on the next line.
  pub->Publish(TrampleDNS{});
  ASSERT_EQ(f.WaitLog("dns: resolve.conf was trampled, but there is no DNS config", 1), 1);
  ASSERT_FALSE(f.m->Set(RoutesOnly()));
  pub->Publish(TrampleDNS{});
  // Set was called once, so the second entry can only come from the trample event.
  ASSERT_TRUE(f.os->Wait([&] { return f.os->set.size() == 2; }));
  EXPECT_TRUE(f.os->set[0].Equal(f.os->set[1]));
  // A rejected configuration is dropped: a later trample only logs.
  f.os->setErr = base::NewError("denied");
  EXPECT_TRUE(f.m->Set(RoutesOnly()));
  pub->Publish(TrampleDNS{});
  EXPECT_EQ(f.WaitLog("dns: resolve.conf was trampled, but there is no DNS config", 2), 2);
  // Two accepted entries plus the refused one make three; a fourth would mean the dropped
  // configuration was applied again.
  EXPECT_EQ(f.os->set.size(), 3u);
  client->Close();
}

TEST(DNSManager, QueryLocalAnswersAndMapper) {
  Fixture f;
  f.os->split = true;
  Config c = RoutesOnly();
  ASSERT_FALSE(f.m->Set(c));
  const auto from = base::netip::AddrPortFrom(MustParseAddr("100.64.0.7"), 5353);
  auto q = MakeQuery("a.ts.example.", 1);
  auto resp = f.m->Query(base::Background(), Bytes(q), "udp", from);
  ASSERT_TRUE(resp) << resp.error().String();
  auto r = ReadReply(Bytes(*resp));
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.answers.size(), 1u);
  EXPECT_EQ(r.answers[0], "A 5 100.64.0.1");
  // A local domain's missing name is answered here, not forwarded.
  auto nx = f.m->Query(base::Background(), Bytes(MakeQuery("zz.ts.example.", 1)), "udp", from);
  ASSERT_TRUE(nx);
  // Response code 3 is DNS's "no such name". The name lies under the local domain ts.example. but
  // has no host entry.
  EXPECT_EQ(ReadReply(Bytes(*nx)).h.RCode, 3);

  // The mapper works on the raw reply bytes, so the result is compared as a string and not parsed
  // as a DNS message.
  f.m->SetQueryResponseMapper([](std::string b) { return b + "!"; });
  auto mapped = f.m->Query(base::Background(), Bytes(q), "udp", from);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(*mapped, *resp + "!");
  f.m->SetQueryResponseMapper(nullptr);

  // Returns only if neither lock was left held by the queries before it.
  f.m->ProbeLocks();
  EXPECT_FALSE(f.m->Down());
  EXPECT_EQ(f.os->closes, 1);
  // The manager object still exists after Down, so a late query must get an error and not an
  // answer.
  auto after = f.m->Query(base::Background(), Bytes(q), "udp", from);
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), base::net::ErrClosed));
  f.m.reset();
}

// A TCP session answers through Query, and Down ends it.
TEST(DNSManager, HandleTCPConnUntilDown) {
  Fixture f;
  f.os->split = true;
  ASSERT_FALSE(f.m->Set(RoutesOnly()));
  auto [client, srv] = base::net::Pipe();
  std::shared_ptr<base::net::Conn> conn = std::move(srv);
  std::thread session([&] {
    f.m->HandleTCPConn(conn, base::netip::AddrPortFrom(MustParseAddr("100.64.0.7"), 40000));
  });
  const auto q = MakeQuery("a.ts.example.", 1);
  // DNS over TCP puts a two-byte length, high byte first, before each message: a query of 300
  // bytes would be preceded by 1 and 44, as 1 * 256 + 44 = 300. The second cast keeps just the low
  // byte.
  std::string frame = {static_cast<char>(q.size() >> 8), static_cast<char>(q.size())};
  ASSERT_FALSE(client->WriteString(frame + q).err);
  // A missing reply then fails the read after ten seconds instead of hanging the test.
  client->SetReadDeadline(base::Now().Add(base::Second * 10));
  std::array<uint8_t, 2> l;
  ASSERT_FALSE(base::io::ReadFull(*client, l).err);
  // Joins the two length bytes back into a size; the shift is applied before the OR.
  std::string reply(size_t(l[0]) << 8 | l[1], '\0');
  ASSERT_FALSE(
      base::io::ReadFull(*client, std::span(reinterpret_cast<uint8_t*>(reply.data()), reply.size()))
          .err);
  EXPECT_EQ(ReadReply(Bytes(reply)).answers, std::vector<std::string>{"A 5 100.64.0.1"});
  // The client end is still open here, so it is Down and not a hang-up by the client that ends the
  // session.
  EXPECT_FALSE(f.m->Down());
  session.join();
  f.m.reset();
  client->Close();
}

TEST(DNSManager, QueryQueueFull) {
  Fixture f;
  f.os->split = true;
  ASSERT_FALSE(f.m->Set(RoutesOnly()));
  const auto from = base::netip::AddrPortFrom(MustParseAddr("100.64.0.7"), 5353);
  const auto q = MakeQuery("a.ts.example.", 1);
  // The mapper holds the first answer, and with it the manager's lock, so every admitted query
  // stays in flight until it opens.
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  f.m->SetQueryResponseMapper([&](std::string b) {
    // wait_for releases gateMu while it waits, which lets the test open the gate. The limit of 30
    // seconds keeps a failed test from blocking forever.
    std::unique_lock lk(gateMu);
    gateCv.wait_for(lk, std::chrono::seconds(30), [&] { return open; });
    return b;
  });
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < kMaxActiveQueries; i++) {
    ts.emplace_back([&] {
      if (f.m->Query(base::Background(), Bytes(q), "udp", from)) ok++;
    });
  }
  // Polls for up to 10 seconds (2000 times 5 ms), since the threads reach Query at their own pace
  // and the refusal can be tested only when the limit is exactly reached.
  for (int i = 0; i < 2000 && ManagerPeer::Active(*f.m) < kMaxActiveQueries; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(ManagerPeer::Active(*f.m), kMaxActiveQueries);
  // Looks the counter up by name. It may already hold a value from earlier in the process, so the
  // test checks for an increase of one and not for a fixed number.
  auto metric = util::clientmetric::GetOrNew("dns_query_local_error_queue",
                                             util::clientmetric::Type::Counter);
  ASSERT_TRUE(metric);
  const int64_t before = (*metric)->Value();
  // Query number 257 runs on the test's own thread. It must be refused before it needs the
  // manager's lock, which the blocked mapper holds; otherwise it would wait here.
  auto full = f.m->Query(base::Background(), Bytes(q), "udp", from);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().String(), "request queue full");
  EXPECT_EQ((*metric)->Value(), before + 1);
  {
    // open is changed under gateMu so that a mapper between its check and its wait cannot miss the
    // notification.
    std::lock_guard lk(gateMu);
    open = true;
  }
  gateCv.notify_all();
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), kMaxActiveQueries);
  // Each admitted query must give its place back. The mapper is still installed for the last query
  // but passes straight through, as the gate stays open.
  EXPECT_EQ(ManagerPeer::Active(*f.m), 0);
  EXPECT_TRUE(f.m->Query(base::Background(), Bytes(q), "udp", from));
}

TEST(DNSManager, DownWithFailingConfiguratorClose) {
  Fixture f;
  f.os->closeErr = base::NewError("close failed");
  auto err = f.m->Down();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(), "close failed");
  // The failed Down left the resolver and the bus client open. Clearing the error lets the Down in
  // the fixture's destructor finish the shutdown.
  f.os->closeErr = nullptr;
}

TEST(DNSManager, FlushOSCacheRunsInBackground) {
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  // The replacement is process-wide and refers to this test's local variables, so it must be taken
  // out again before they go away.
  auto old = SetFlushOSCacheFuncForTest([&] {
    std::lock_guard lk(mu);
    runs++;
    cv.notify_all();
  });
  Fixture f;
  f.m->FlushOSCache();
  {
    std::unique_lock lk(mu);
    // At least one run is asked for and not exactly one, because the flush is shared by the whole
    // process.
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return runs >= 1; }));
  }
  SetFlushOSCacheFuncForTest(old);
}

}  // namespace
}  // namespace net::dns
