/*
 * Drives the resolver, the stub and both dialers against scripted fakes, and against real unbound
 * and openssl processes where wire behaviour matters. Fixture tests move a hand-set clock, so
 * entries expire without sleeping, and they judge caching by how often the fake forward was asked.
 * The persistence hooks are process-wide and write to globals under hookMu; InstallHooks empties
 * those globals at the start of a test that uses them. No test may hold hookMu while it calls into
 * the resolver or a dialer, because the hooks lock it themselves.
 */
#include "net/dnscache/dnscache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "base/net/net.h"
#include "base/net/pipe.h"
#include "net/dnscache/testutil_test.h"
#include "testing/tmpdir.h"
#include "util/clientmetric/clientmetric.h"

namespace net::dnscache {
namespace {

using base::netip::MustParseAddr;
using ConnResult = base::Result<std::unique_ptr<base::net::Conn>>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps the order of the literals, which matters to the tests of address choice.
std::vector<Addr> IPs(std::initializer_list<const char*> l) {
  std::vector<Addr> out;
  for (const char* s : l) out.push_back(MustParseAddr(s));
  return out;
}

// A forward resolver with scripted answers that counts its lookups.
class FakeForward : public NetResolver {
 public:
  base::Result<std::vector<Addr>> LookupNetIP(const base::Context& ctx,
                                              std::string_view host) override {
    // Counted before the outcome is known, so lookups that fail or hang count too.
    calls++;
    // Blocks until the context ends. A caller passing base::Background() gets an answer only if
    // the resolver puts its own time limit on the lookup.
    if (hang) {
      ctx.Wait();
      return base::Unexpected(ctx.Err());
    }
    // An unknown host is an error, while a host mapped to an empty list is a success with no
    // addresses. FallbackAndErrors needs both outcomes.
    auto it = answers.find(std::string(host));
    if (it == answers.end()) return base::Unexpected(base::NewError("no such host"));
    return it->second;
  }
  // Only calls is atomic. Set answers and hang while no lookup is running.
  std::map<std::string, std::vector<Addr>> answers;
  std::atomic<int> calls{0};
  bool hang = false;
};

// The persistence hooks, installed once for the process, forward to these.
std::mutex hookMu;
std::map<std::string, std::vector<Addr>> diskCache;          // guarded by hookMu
std::vector<std::pair<std::string, std::string>> persisted;  // (host, source); hookMu
std::vector<std::pair<std::string, Addr>> verified;          // hookMu

// The static initialiser runs once per process, and its bool exists only to give the lambda a
// variable to initialise. The clearing below it runs on every call, so records of an earlier test
// don't leak into the next.
void InstallHooks() {
  static bool once = [] {
    HookDNSCacheLookup.Set([](const std::string& host) -> std::pair<std::vector<Addr>, bool> {
      std::lock_guard lk(hookMu);
      auto it = diskCache.find(host);
      if (it == diskCache.end()) return {{}, false};
      return {it->second, true};
    });
    // Records the host and the source name but drops the addresses, so tests can check that an
    // answer was persisted and where it came from, not its content.
    HookDNSCachePersist.Set(
        [](const std::string& host, const std::string& source, const std::vector<Addr>&) {
          std::lock_guard lk(hookMu);
          persisted.emplace_back(host, source);
        });
    HookDNSCacheHostVerified.Set([](const std::string& host, const Addr& a) {
      std::lock_guard lk(hookMu);
      verified.emplace_back(host, a);
    });
    return true;
  }();
  (void)once;
  std::lock_guard lk(hookMu);
  diskCache.clear();
  persisted.clear();
  verified.clear();
}

class ResolverTest : public ::testing::Test {
 protected:
  // Forward and Now are set here, before any lookup, as Resolver requires. Now reads now_ at each
  // call, so a test expires entries by assigning a later time to now_.
  void SetUp() override {
    InstallHooks();
    fwd_ = std::make_shared<FakeForward>();
    r_.Forward = fwd_;
    r_.Now = [this] { return now_; };
  }
  std::shared_ptr<FakeForward> fwd_;
  Resolver r_;
  base::Time now_ = base::Time::Unix(1700000000, 0);
};

// The IPv4-mapped literal must come back as plain IPv4, in allIPs as well. An IPv6 literal lands
// in ip, not ip6, because ip6 is only the alternative to a preferred address.
TEST_F(ResolverTest, LiteralsNeedNoLookup) {
  for (auto [in, want] : {std::pair{"1.2.3.4", "1.2.3.4"}, std::pair{"::ffff:1.2.3.4", "1.2.3.4"},
                          std::pair{"2001:db8::5", "2001:db8::5"}}) {
    auto r = r_.LookupIP(base::Background(), in);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ip, MustParseAddr(want));
    EXPECT_FALSE(r->ip6.IsValid());
    EXPECT_THAT(r->allIPs, ElementsAre(MustParseAddr(want)));
  }
  EXPECT_EQ(fwd_->calls, 0);
}

TEST_F(ResolverTest, PicksPreferredAddresses) {
  struct Case {
    std::vector<Addr> answer;
    const char* ip;
    const char* ip6;  // "" for invalid
  } cases[] = {
      {IPs({"2001:db8::1", "2001:db8::2", "192.0.2.1"}), "192.0.2.1", "2001:db8::2"},
      {IPs({"2001:db8::1", "2001:db8::2"}), "2001:db8::2", ""},
      {IPs({"192.0.2.7", "192.0.2.8"}), "192.0.2.7", ""},
      {IPs({"::ffff:192.0.2.9"}), "192.0.2.9", ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A new name for each case keeps the cached answer of the previous case from being served.
    std::string host = base::Sprintf("h%d.example", i++);
    fwd_->answers[host] = c.answer;
    auto r = r_.LookupIP(base::Background(), host);
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->ip, MustParseAddr(c.ip)) << host;
    EXPECT_EQ(r->ip6.IsValid() ? r->ip6.String() : "", c.ip6) << host;
  }
}

// Entries live for the TTL; private answers are used but neither cached nor persisted; disk
// answers are cached but not persisted again.
TEST_F(ResolverTest, CachingRules) {
  r_.TTL = 60 * base::Second;
  fwd_->answers["pub.example"] = IPs({"192.0.2.1"});
  fwd_->answers["priv.example"] = IPs({"10.0.0.5"});
  ASSERT_TRUE(r_.LookupIP(base::Background(), "pub.example"));
  ASSERT_TRUE(r_.LookupIP(base::Background(), "pub.example"));
  EXPECT_EQ(fwd_->calls, 1);
  // One second past the 60 s lifetime, so the third lookup must reach the forward again and raise
  // the count from 1 to 2.
  now_ = now_.Add(61 * base::Second);
  ASSERT_TRUE(r_.LookupIP(base::Background(), "pub.example"));
  EXPECT_EQ(fwd_->calls, 2);

  // Both rounds must reach the forward, taking the count from 2 to 4; a cached private answer
  // would leave it at 3.
  for (int i = 0; i < 2; i++) {
    auto r = r_.LookupIP(base::Background(), "priv.example");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ip, MustParseAddr("10.0.0.5"));
  }
  EXPECT_EQ(fwd_->calls, 4);

  {
    // The inner scope releases hookMu before the lookup below, whose hook takes the same mutex and
    // would otherwise deadlock.
    std::lock_guard lk(hookMu);
    diskCache["disk.example"] = IPs({"198.51.100.1"});
  }
  // The counter belongs to the whole process, so the test compares the growth from this reading
  // rather than an absolute value.
  int64_t hits =
      util::clientmetric::GetOrNew("dnscache_disk_fallback_hit", util::clientmetric::Type::Counter)
          .value()
          ->Value();
  auto r = r_.LookupIP(base::Background(), "disk.example");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ip, MustParseAddr("198.51.100.1"));
  ASSERT_TRUE(r_.LookupIP(base::Background(), "disk.example"));  // now from the cache
  // The first disk.example lookup asked the forward in vain, which is the fifth call, and then
  // used the disk answer. The second came from the cache, so neither this count nor the hit
  // counter moves again.
  EXPECT_EQ(fwd_->calls, 5);
  EXPECT_EQ(
      util::clientmetric::GetOrNew("dnscache_disk_fallback_hit", util::clientmetric::Type::Counter)
          .value()
          ->Value(),
      hits + 1);
  std::lock_guard lk(hookMu);
  // One record for the first pub.example lookup and one for the lookup after expiry. The private
  // and disk answers must add nothing.
  EXPECT_THAT(persisted,
              ElementsAre(std::pair<std::string, std::string>("pub.example", "forward"),
                          std::pair<std::string, std::string>("pub.example", "forward")));
}

// Without a fallback, the forward's own error text reaches the caller, and an empty answer is
// turned into an error that names the host.
TEST_F(ResolverTest, FallbackAndErrors) {
  auto r = r_.LookupIP(base::Background(), "none.example");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "no such host");
  fwd_->answers["empty.example"] = {};
  r = r_.LookupIP(base::Background(), "empty.example");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "no IPs for \"empty.example\" found");

  r_.LookupIPFallback = [](const base::Context&,
                           const std::string& host) -> base::Result<std::vector<Addr>> {
    if (host == "boot.example") return IPs({"203.0.113.3"});
    return base::Unexpected(base::NewError("fallback failed"));
  };
  r = r_.LookupIP(base::Background(), "boot.example");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ip, MustParseAddr("203.0.113.3"));
  // The forward fails here as before, but now the error of the fallback, the last source asked, is
  // the one returned.
  r = r_.LookupIP(base::Background(), "none.example");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "fallback failed");

  // This resolver has no Forward: the static list answers for its one host, with the usual IPv4
  // preference although the IPv6 address is listed first.
  Resolver stat;
  stat.SingleHostStaticResult = IPs({"2001:db8::1", "192.0.2.4"});
  stat.SingleHost = "doh.example";
  r = stat.LookupIP(base::Background(), "doh.example");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ip, MustParseAddr("192.0.2.4"));
  EXPECT_EQ(r->ip6, MustParseAddr("2001:db8::1"));
  r = stat.LookupIP(base::Background(), "other.example");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(),
            "dnscache: unexpected hostname \"other.example\" doesn't match expected "
            "\"doh.example\"");
}

// With a last good answer, a dead server costs 3 s and the expired entry is served.
TEST_F(ResolverTest, LastGoodAfterShortTimeout) {
  r_.UseLastGood = true;
  fwd_->answers["lg.example"] = IPs({"192.0.2.50"});
  ASSERT_TRUE(r_.LookupIP(base::Background(), "lg.example"));
  // TTL is unset, so the default of 600 s applies and 700 s leaves the entry expired but still
  // available as last good.
  now_ = now_.Add(700 * base::Second);
  fwd_->hang = true;
  // Measured on the real clock, since now_ stands still during the lookup.
  base::Time start = base::Now();
  auto r = r_.LookupIP(base::Background(), "lg.example");
  base::Duration took = base::Now().Sub(start);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ip, MustParseAddr("192.0.2.50"));
  // The wait should be about 3 s. The lower bound shows that the fresh lookup was really tried
  // before the old entry was served; the upper one leaves room for a slow machine.
  EXPECT_GE(took, 2900 * base::Millisecond);
  EXPECT_LT(took, 6 * base::Second);
}

// Ten concurrent lookups of one name make one lookup: two queries (A, AAAA) at unbound.
TEST(StubResolver, ConcurrentLookupsShareOneQuery) {
  testing::Unbound u({"multi.dial.test. 300 IN A 192.0.2.1", "multi.dial.test. 300 IN A 192.0.2.2",
                      "multi.dial.test. 300 IN AAAA 2001:db8::7"});
  LK_REQUIRE_UNBOUND(u);
  // A slow forward, so that all ten callers arrive while the lookup runs.
  struct Slow : NetResolver {
    std::shared_ptr<StubResolver> stub;
    base::Result<std::vector<Addr>> LookupNetIP(const base::Context& ctx,
                                                std::string_view host) override {
      usleep(300000);
      return stub->LookupNetIP(ctx, host);
    }
  };
  auto slow = std::make_shared<Slow>();
  slow->stub = std::make_shared<StubResolver>(std::vector<std::string>{u.Addr()});
  Resolver r;
  r.Forward = slow;
  // Only the growth of the query count is checked, so queries the server saw earlier don't matter.
  int before = u.Queries();
  std::vector<std::thread> ts;
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<base::Result<Resolver::IPs>> res(10);
  for (int i = 0; i < 10; i++) {
    ts.emplace_back([&, i] { res[i] = r.LookupIP(base::Background(), "multi.dial.test"); });
  }
  for (auto& t : ts) t.join();
  for (const auto& x : res) {
    ASSERT_TRUE(x) << x.error().String();
    // unbound rotates the order of the A records.
    EXPECT_THAT(x->ip.String(), ::testing::AnyOf("192.0.2.1", "192.0.2.2"));
    EXPECT_EQ(x->ip6, MustParseAddr("2001:db8::7"));
    EXPECT_EQ(x->allIPs.size(), 3u);
  }
  // Ten separate lookups would have made 20 queries. The difference must be taken before the
  // lookup of the missing name below, which goes straight to the stub and adds queries of its own.
  EXPECT_EQ(u.Queries() - before, 2);
  auto missing = slow->stub->LookupNetIP(base::Background(), "nope.dial.test");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().String(), HasSubstr("no such host"));
}

// Dialer: a scripted fwd that records each dial's network and address.
struct FakeFwd {
  std::mutex mu;                                           // guards the fields
  std::vector<std::pair<std::string, std::string>> dials;  // (network, address)
  std::set<std::string> ok;                                // addresses that connect

  // The returned function holds a bare pointer to this object, so the FakeFwd must outlive the
  // dialer built on it and any attempt still running.
  netx::DialFunc Func() {
    return [this](const base::Context&, std::string_view network,
                  std::string_view addr) -> ConnResult {
      std::lock_guard lk(mu);
      dials.emplace_back(network, addr);
      // The other end of the pipe is destroyed with this statement, so the connection shows that a
      // dial succeeded but can't carry a conversation.
      if (ok.contains(std::string(addr))) return std::move(base::net::Pipe().first);
      return base::Unexpected(base::Errorf("connect %s: refused", addr));
    };
  }
  // Returns a copy made under the lock, so callers can walk it without holding mu.
  std::vector<std::pair<std::string, std::string>> Dials() {
    std::lock_guard lk(mu);
    return dials;
  }
};

std::shared_ptr<Resolver> StaticResolver(const std::string& host, std::vector<Addr> ips) {
  auto r = std::make_shared<Resolver>();
  r->SingleHost = host;
  r->SingleHostStaticResult = std::move(ips);
  return r;
}

// A dial for "udp4"/"tcp6" races only addresses of its family and dials with the caller's
// network; an address without a port goes to fwd unchanged.
// A caller that gives up leaves the shared lookup running; destroying the resolver then waits
// for it rather than leaving it to read a freed resolver (its fallback, its cache).
TEST(Resolver, DestroyedWhileAGivenUpLookupRuns) {
  // Ignores its context, which is what lets the lookup outlive the caller.
  struct Stalling : NetResolver {
    base::Result<std::vector<Addr>> LookupNetIP(const base::Context&, std::string_view) override {
      usleep(200000);  // ends on its own, as a lookup past its caller's deadline does
      return base::Unexpected(base::NewError("no answer"));
    }
  };
  std::atomic<int> fallbacks{0};
  // Held by pointer so that the test decides when the destructor runs.
  auto r = std::make_unique<Resolver>();
  r->Forward = std::make_shared<Stalling>();
  r->LookupIPFallback = [&](const base::Context&, const std::string&) {
    fallbacks++;
    return base::Result<std::vector<Addr>>(std::vector<Addr>{MustParseAddr("192.0.2.9")});
  };
  // The caller leaves after 20 ms while the forward sleeps for 200 ms, so about 180 ms of the
  // lookup remain when the resolver is destroyed.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20 * base::Millisecond);
  auto res = r->LookupIP(ctx, "gone.example");
  cancel();
  ASSERT_FALSE(res);
  r.reset();
  // The fallback runs only after the forward has failed, so a count of 1 straight after reset()
  // shows that the destructor waited for the whole lookup. Returning early would leave 0 here.
  EXPECT_EQ(fallbacks.load(), 1);
}

TEST(Dialer, KeepsTheCallersNetwork) {
  auto r = StaticResolver("multi.example", IPs({"2001:db8::1", "192.0.2.1", "192.0.2.2"}));
  FakeFwd f;
  f.ok = {"192.0.2.2:53", "[2001:db8::1]:443"};
  netx::DialFunc dial = Dialer(f.Func(), r);
  auto c = dial(base::Background(), "udp4", "multi.example:53");
  ASSERT_TRUE(c) << c.error().String();
  for (const auto& [network, addr] : f.Dials()) {
    EXPECT_EQ(network, "udp4");
    EXPECT_THAT(addr, ::testing::Not(HasSubstr("2001:db8")));
  }
  f.dials.clear();
  c = dial(base::Background(), "tcp6", "multi.example:443");
  ASSERT_TRUE(c);
  // Only one address of the list is IPv6, so exactly one dial is expected, with the address in
  // brackets before the port.
  EXPECT_THAT(f.Dials(),
              ElementsAre(std::pair<std::string, std::string>("tcp6", "[2001:db8::1]:443")));

  f.dials.clear();
  c = dial(base::Background(), "unix", "/run/sock");
  // The result isn't checked: the fake refuses this address, and the test is about what it was
  // asked to dial.
  EXPECT_THAT(f.Dials(), ElementsAre(std::pair<std::string, std::string>("unix", "/run/sock")));
  // A port must fit in 16 bits, so 99999 is over the limit of 65535.
  c = dial(base::Background(), "tcp", "multi.example:99999");
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().String(), HasSubstr("invalid port \"99999\""));
}

// When every address fails the fallback's addresses are raced, unless an address that failed
// once connected through this dialer.
TEST(Dialer, BootstrapRetry) {
  FakeFwd f;
  auto fwd = std::make_shared<FakeForward>();
  fwd->answers["ctl.example"] = IPs({"192.0.2.10", "192.0.2.11"});
  auto r = std::make_shared<Resolver>();
  r->Forward = fwd;
  std::atomic<int> fallbacks{0};
  r->LookupIPFallback = [&](const base::Context&,
                            const std::string&) -> base::Result<std::vector<Addr>> {
    fallbacks++;
    return IPs({"192.0.2.10", "198.51.100.20"});
  };
  // Both DNS addresses refuse, so the first dial can succeed only through the fallback's second
  // address.
  f.ok = {"198.51.100.20:443"};
  netx::DialFunc dial = Dialer(f.Func(), r);
  auto c = dial(base::Background(), "tcp", "ctl.example:443");
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ(fallbacks, 1);
  // The retry skipped 192.0.2.10, which had already failed.
  int tens = 0;
  for (const auto& [n, a] : f.Dials()) tens += a == "192.0.2.10:443";
  EXPECT_EQ(tens, 1);

  // Once 192.0.2.10 has connected, its failure means the network, not DNS.
  f.ok = {"192.0.2.10:443"};
  // The same dial object has to be used throughout, because the memory of addresses that connected
  // belongs to the dialer.
  ASSERT_TRUE(dial(base::Background(), "tcp", "ctl.example:443"));
  f.ok = {};
  c = dial(base::Background(), "tcp", "ctl.example:443");
  ASSERT_FALSE(c);
  // Still the single call made by the first dial: the last one failed without asking the fallback.
  EXPECT_EQ(fallbacks, 1);
}

}  // namespace
}  // namespace net::dnscache

namespace net::dnscache {
namespace {

// TLSDialer keeps the base's server name for the handshake and checks the dialled host for
// the verified-host hook.
TEST(TLSDialer, HostVerifiedHook) {
  InstallHooks();
  ::testing::TmpName tmpl("dial-tlsd-XXXXXX");
  // mkdtemp writes the final name into the template itself, so it needs a writable buffer.
  std::string dir = mkdtemp(tmpl);
  auto sh = [&](const std::string& c) {
    return std::system(("cd " + dir + " && " + c + " >/dev/null 2>&1").c_str());
  };
  ASSERT_EQ(
      sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
         "-out ca.pem -subj /CN=TD-CA -days 2 -addext basicConstraints=critical,CA:true"),
      0);
  // Both certificates cover alias.test, the name used in the handshake. Only the first also covers
  // svc.test, the name that is dialled.
  for (const char* leaf : {"both", "aliasonly"}) {
    std::string san =
        std::string(leaf) == "both" ? "DNS:svc.test,DNS:alias.test" : "DNS:alias.test";
    ASSERT_EQ(sh(base::Sprintf(
                  "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout %s.key "
                  "-out %s.csr -subj /CN=%s && printf 'subjectAltName=%s\\n' > %s.ext && "
                  "openssl x509 -req -in %s.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                  "-extfile %s.ext -out %s.pem",
                  leaf, leaf, leaf, san, leaf, leaf, leaf, leaf)),
              0);
  }
  auto ca = base::tls::CertPool::FromPEM(testing::Output("cat " + dir + "/ca.pem"));
  ASSERT_TRUE(ca);
  for (const char* leaf : {"both", "aliasonly"}) {
    SCOPED_TRACE(leaf);
    int port = testing::FreePort();
    base::tls::testing::Proc srv(
        {"openssl", "s_server", "-accept", base::Sprintf("127.0.0.1:%d", port), "-cert",
         dir + "/" + leaf + ".pem", "-key", dir + "/" + leaf + ".key", "-www"});
    // s_server prints ACCEPT once it is listening; a dial before that could be refused.
    srv.WaitFor("ACCEPT");
    {
      // InstallHooks ran once for both rounds, so the record left by the first certificate must be
      // removed before the second is tried. The scope frees hookMu for the hook that runs during
      // the dial.
      std::lock_guard lk(hookMu);
      verified.clear();
    }
    base::tls::Config cfg;
    cfg.RootCAs = *ca;
    cfg.ServerName = "alias.test";
    netx::DialFunc dial = TLSDialer([](const base::Context& c, std::string_view n,
                                       std::string_view a) { return base::net::Dial(c, n, a); },
                                    StaticResolver("svc.test", IPs({"127.0.0.1"})), &cfg);
    auto c = dial(base::Background(), "tcp", base::Sprintf("svc.test:%d", port));
    ASSERT_TRUE(c) << c.error().String();
    auto* tc = dynamic_cast<base::tls::Conn*>(c->get());
    ASSERT_NE(tc, nullptr);
    EXPECT_EQ(tc->ConnectionState().ServerName, "alias.test");
    std::lock_guard lk(hookMu);
    if (std::string(leaf) == "both") {
      // The hook is told the dialled host and address, not the server name of the handshake.
      ASSERT_EQ(verified.size(), 1u);
      EXPECT_EQ(verified[0].first, "svc.test");
      EXPECT_EQ(verified[0].second, MustParseAddr("127.0.0.1"));
    } else {
      // The handshake succeeded for alias.test, but the certificate doesn't name svc.test, so
      // nothing may be reported for that host.
      EXPECT_TRUE(verified.empty());
    }
  }
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace net::dnscache
