/*
 * Builds engines over recording fakes and an in-memory network, then checks construction,
 * reconfiguration, pings, open-connection tracking, status and link changes. A Node carries a
 * recorder to which its fake parts report, so many checks compare event counts, event order or log
 * text rather than engine state. ReconfigFixture runs one engine whose configuration the tests
 * alter and apply again; PairFixture joins two engines so that packets injected at one TUN can
 * come out at the other. Results that arrive from other threads are awaited by polling with a
 * limit and kept behind a mutex or in an atomic.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <thread>

#include "base/endian.h"
#include "envknob/envknob.h"
#include "net/dns/manager.h"
#include "util/clientmetric/clientmetric.h"
#include "wgengine/engine_test_util.h"

namespace wgengine {
// These three are declared by hand, so they must stay in step with their definitions. A changed
// parameter list shows up as a link error, but a changed return type may not be noticed at all.
util::clientmetric::Metric* MajorChangesMetric();
util::clientmetric::Metric* MinorChangesMetric();
std::string durFmt(base::Time t);
}  // namespace wgengine

namespace wgengine::testing {
namespace {

namespace pkt = net::packet;

// An IPv4 TCP segment with the given flags (checksums computed).
std::vector<uint8_t> TCP4(Addr src, uint16_t sport, Addr dst, uint16_t dport, uint8_t flags) {
  // Twenty bytes of IP header and twenty of TCP, with no payload. Starting from zeros matters:
  // both checksum fields must still be zero when their sums are taken.
  std::vector<uint8_t> b(40, 0);
  // Version 4 in the high half and a header of 5 four-byte words in the low half. Below, byte 3 is
  // the total length, byte 8 the TTL and byte 9 the protocol, 6 for TCP.
  b[0] = 0x45;
  b[3] = 40;
  b[8] = 64;
  b[9] = 6;
  auto s = src.As4(), d = dst.As4();
  std::copy(s.begin(), s.end(), b.begin() + 12);
  std::copy(d.begin(), d.end(), b.begin() + 16);
  // The header sum covers the addresses, so it is taken after they are copied in. Only the first
  // 20 bytes count; the TCP part has its own sum.
  auto ck = pkt::IPChecksum(std::span(b).first(20));
  b[10] = uint8_t(ck >> 8), b[11] = uint8_t(ck);
  b[20] = uint8_t(sport >> 8), b[21] = uint8_t(sport);
  b[22] = uint8_t(dport >> 8), b[23] = uint8_t(dport);
  b[27] = 1;  // sequence number
  // The upper four bits give the TCP header length in words: 5 words are 20 bytes, so there are no
  // options.
  b[32] = 5 << 4;
  b[33] = flags;
  b[34] = 0xff;  // window
  // TCP's checksum also covers a pseudo-header: both addresses (bytes 12 to 19), a zero, the
  // protocol 6 and the segment length 20. It is summed last, once the ports, flags and window are
  // in place.
  std::vector<uint8_t> pseudo(b.begin() + 12, b.begin() + 20);
  pseudo.insert(pseudo.end(), {0, 6, 0, 20});
  pseudo.insert(pseudo.end(), b.begin() + 20, b.end());
  auto tck = pkt::IPChecksum(pseudo);
  b[36] = uint8_t(tck >> 8), b[37] = uint8_t(tck);
  return b;
}

// The IP pair says who sends the reject and who receives it, while src and dst name the refused
// flow. They are separate arguments so that a test can claim a sender of its choice. The reason is
// a raw code, such as 'A' for acl or 'S' for shields.
std::vector<uint8_t> Reject(Addr ipsrc, Addr ipdst, base::netip::AddrPort src,
                            base::netip::AddrPort dst, uint8_t reason, bool maybeBroken) {
  pkt::LarkspireRejectedHeader rj;
  rj.IPSrc = ipsrc;
  rj.IPDst = ipdst;
  rj.Src = src;
  rj.Dst = dst;
  rj.Proto = types::ipproto::TCP;
  rj.Reason = pkt::LarkspireRejectReason{reason};
  rj.MaybeBroken = maybeBroken;
  return pkt::Generate(rj, {});
}

// ---- construction and shutdown ---------------------------------------------------------------

TEST(EngineBuild, NetstackOnlyRunsOverNoOpParts) {
  Recorder rec;
  util::usermetric::Registry reg;
  wdt::MemNet net;
  auto conn = std::make_shared<FakeConn>(net, types::key::NewNode().Public(), rec, 1);
  auto bus = util::eventbus::New();
  Config c;
  c.Metrics = &reg;
  c.EventBus = bus;
  c.NewMagicConn =
      [conn](magicsock::EngineConnOptions) -> base::Result<std::shared_ptr<magicsock::EngineConn>> {
    return conn;
  };
  // Without a monitor the engine makes, starts and closes its own.
  std::shared_ptr<net::netmon::Monitor> mon;
  // The callback receives subsystems of several types in turn. The pointer form of any_cast gives
  // null on a mismatch, so just the monitor is kept, to be checked before and after Close.
  c.SetSubsystem = [&](std::any v) {
    if (auto* m = std::any_cast<std::shared_ptr<net::netmon::Monitor>>(&v)) mon = *m;
  };
  auto e = NewUserspaceEngine(rec.Logf(), std::move(c));
  ASSERT_TRUE(e) << e.error().String();
  for (auto line :
       {"[v1] using fake (no-op) tun device", "[v1] using fake (no-op) OS network configurator",
        "[v1] using fake (no-op) DNS configurator", "Engine created."}) {
    EXPECT_TRUE(rec.Logged(line)) << line;
  }
  // An entirely empty configuration must still be applied the first time, with success and not the
  // "no changes" error.
  router::Config rc;
  EXPECT_EQ((*e)->Reconfig(wgcfg::Config{}, &rc, std::make_shared<const net::dns::Config>()),
            nullptr);
  auto done = (*e)->Done();
  EXPECT_FALSE(done.TryRecv());
  ASSERT_TRUE(mon);
  EXPECT_TRUE(mon->isActive());
  (*e)->Close();
  // Done delivers no value, it is closed. A plain TryRecv finds nothing either way, so the flag is
  // what tells a closed channel from one that is merely empty.
  bool closed = false;
  done.TryRecv(&closed);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(mon->isActive());
  (*e)->Close();  // returns at once
  EXPECT_EQ(rec.Count("conn"), 1);
  bus->Close();
}

// Each case breaks one step of construction and expects both the exact error text and the cleanup
// of what already existed. With no metrics nothing is closed, not even the TUN; the later a step
// fails, the longer the list of closes.
TEST(EngineBuild, FailuresCloseWhatWasBuiltInOrder) {
  struct Case {
    std::string name;
    std::function<void(Node&, Config&)> setup;
    std::string err;
    std::vector<std::string> closes;
  };
  std::vector<Case> cases = {
      {"no metrics",
       [](Node&, Config& c) { c.Metrics = nullptr; },
       "NewUserspaceEngine: opts.Metrics is required, please pass a *usermetric.Registry",
       {}},
      {"bird",
       [](Node&, Config& c) { c.BIRDSocket = "/run/bird.ctl"; },
       "wgengine: Config.BIRDSocket set but the feature/bird package is not linked in",
       {"tun"}},
      {"magic socket",
       [](Node&, Config& c) {
         c.NewMagicConn = [](magicsock::EngineConnOptions)
             -> base::Result<std::shared_ptr<magicsock::EngineConn>> {
           return std::unexpected(base::NewError("no sockets"));
         };
       },
       "wgengine: no sockets",
       {"tun"}},
      {"router up",
       [](Node& n, Config&) { n.router->upErr = base::NewError("boom"); },
       "router.Up: boom",
       {"tun", "conn", "device", "conn"}},
      {"router clear",
       [](Node& n, Config&) { n.router->setErr = base::NewError("boom"); },
       "router.Set(nil): boom",
       {"tun", "conn", "device", "conn"}},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    wdt::MemNet net;
    Node n(net, 1, "100.64.0.1");
    auto c = n.Options(nullptr);
    // The case changes the options after the node has filled them in and before the engine is
    // built. The router cases leave the options alone and make the node's fake router fail
    // instead.
    tc.setup(n, c);
    auto e = NewUserspaceEngine(n.rec.Logf(), std::move(c));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().String(), tc.err);
    // The device also closes itself once its TUN is closed, so its own "Device closing" can
    // come before the magic socket's first close: it is checked apart, after the TUN.
    std::vector<std::string> closes, want;
    // Events are split in two: "tun" and "conn" keep their relative order, while "device" is
    // counted and checked for coming after the TUN. For example, tun, device, conn, conn gives
    // closes {tun, conn, conn}, devices 1 and afterTun true, and so does tun, conn, device, conn.
    int devices = 0;
    bool afterTun = false, tunClosed = false;
    for (const auto& ev : n.rec.Events()) {
      if (ev == "device") {
        devices++;
        afterTun = tunClosed;
      } else if (ev == "tun" || ev == "conn") {
        closes.push_back(ev);
        tunClosed |= ev == "tun";
      }
    }
    // The expected list is reduced in the same way, so {tun, conn, device, conn} becomes {tun,
    // conn, conn} before the comparison.
    for (const auto& ev : tc.closes) {
      if (ev != "device") want.push_back(ev);
    }
    EXPECT_EQ(closes, want);
    const bool wantDevice = std::count(tc.closes.begin(), tc.closes.end(), "device") > 0;
    EXPECT_EQ(devices, wantDevice ? 1 : 0);
    if (wantDevice) {
      EXPECT_TRUE(afterTun) << "the device closed before the TUN";
    }
  }
}

TEST(EngineBuild, ConnectFailuresKnobOffInstallsNoPendingOpenHooks) {
  for (bool on : {true, false}) {
    // The empty value stands for the default, which is on. The knob has to be set before Build,
    // because the hooks are installed while the engine is constructed.
    envknob::Setenv("LK_DEBUG_CONNECT_FAILURES", on ? "" : "false");
    wdt::MemNet net;
    Node n(net, 1, "100.64.0.1");
    ASSERT_EQ(n.Build(nullptr), nullptr);
    EXPECT_EQ(bool(n.wrapper->PreFilterPacketInboundFromWireGuard), on);
    EXPECT_EQ(bool(n.wrapper->PostFilterPacketOutboundToWireGuard), on);
    n.eng->Close();
  }
  // The environment belongs to the whole process, so the default is put back for the tests that
  // follow.
  envknob::Setenv("LK_DEBUG_CONNECT_FAILURES", "");
}

TEST(EngineBuild, CloseOrderAndSecondCloseReturns) {
  wdt::MemNet net;
  Node n(net, 1, "100.64.0.1");
  ASSERT_EQ(n.Build(nullptr), nullptr);
  n.eng->Close();
  std::vector<std::string> closes;
  // Other events, such as router or DNS settings, are left out; what remains must match exactly,
  // so a part that closed twice would fail the test.
  for (const auto& ev : n.rec.Events()) {
    if (ev == "conn" || ev == "dns-close" || ev == "router-close" || ev == "device" ||
        ev == "tun") {
      closes.push_back(ev);
    }
  }
  // A normal close starts with the magic socket and ends with the TUN, whereas the cleanup after a
  // failed build closes the TUN first.
  EXPECT_EQ(closes,
            (std::vector<std::string>{"conn", "dns-close", "router-close", "device", "tun"}));
  n.eng->Close();
  EXPECT_EQ(n.rec.Count("conn"), 1);
}

TEST(EngineBuild, ADeviceClosedFromOutsideClosesTheEngineOnce) {
  wdt::MemNet net;
  Node n(net, 1, "100.64.0.1");
  ASSERT_EQ(n.Build(nullptr), nullptr);
  n.tun->Close();  // the device's TUN reader fails, and the device closes itself
  // The engine closes itself on another thread some time after the TUN fails, so the channel is
  // polled rather than read once.
  auto done = n.eng->Done();
  EXPECT_TRUE(Eventually([&] {
    bool closed = false;
    done.TryRecv(&closed);
    return closed;
  }));
  EXPECT_TRUE(n.rec.Logged("Closing the engine because the WireGuard device has been closed..."));
  // An explicit Close after the engine has closed itself must not close the magic socket a second
  // time.
  n.eng->Close();
  EXPECT_EQ(n.rec.Count("conn"), 1);
}

// ---- reconfiguration -----------------------------------------------------------------------

struct ReconfigFixture : ::testing::Test {
  wdt::MemNet net;
  // The node refers to net, so it is declared after it: it is built later and destroyed earlier.
  Node n{net, 1, "100.64.0.1"};
  wgcfg::Config wc;
  router::Config rc;
  std::shared_ptr<const net::dns::Config> dc = std::make_shared<const net::dns::Config>();

  void SetUp() override {
    ASSERT_EQ(n.Build(nullptr), nullptr);
    wc.PrivateKey = n.key;
    wc.Addresses = {Pfx("100.64.0.1/32")};
    rc.Routes = std::vector<Prefix>{Pfx("100.64.0.0/10")};
  }
  // Some tests close the engine themselves; this then relies on a second Close doing nothing.
  void TearDown() override { n.eng->Close(); }
  base::Error Apply() { return n.eng->Reconfig(wc, &rc, dc); }
};

TEST_F(ReconfigFixture, AppliesOnlyWhatChanged) {
  EXPECT_EQ(Apply(), nullptr);
  EXPECT_EQ(n.rec.Count("router-set"), 1);
  EXPECT_EQ(n.rec.Count("dns-set"), 1);
  EXPECT_EQ(n.rec.Count("conn-key"), 1);
  // The same again changes nothing and says so by identity.
  auto err = Apply();
  // Callers tell this result apart by comparing with the one error object, so it must be returned
  // as it is, without wrapping.
  EXPECT_TRUE(err == ErrNoEngineChanges);
  EXPECT_EQ(err.String(), "no changes made to Engine config");
  EXPECT_EQ(n.rec.Count("router-set"), 1);
  EXPECT_EQ(n.rec.Count("dns-set"), 1);
  // A new key alone touches neither router nor DNS.
  wc.PrivateKey = types::key::NewNode();
  EXPECT_EQ(Apply(), nullptr);
  EXPECT_EQ(n.rec.Count("conn-key"), 2);
  // The key went to the magic socket a second time, while the router still has its first and only
  // set.
  EXPECT_EQ(n.rec.Count("router-set"), 1);
  // The same addresses in another order are a change.
  wc.Addresses = {Pfx("fd7a:115c:a1e0::1/128"), Pfx("100.64.0.1/32")};
  EXPECT_EQ(Apply(), nullptr);
  std::reverse(wc.Addresses.begin(), wc.Addresses.end());
  EXPECT_EQ(Apply(), nullptr);
  // An empty route list differs from an absent one.
  rc.LocalRoutes = std::vector<Prefix>{};
  EXPECT_EQ(Apply(), nullptr);
  // The two address changes left the router alone, since rc was the same; the empty LocalRoutes is
  // what brought its count to 2. The DNS count is 2 as well although dc is the same object
  // throughout, so DNS can be set again without a change of its own.
  EXPECT_EQ(n.rec.Count("router-set"), 2);
  EXPECT_EQ(n.rec.Count("dns-set"), 2);
}

// Port 0 asks for any free port, so each Reconfig passes it on again and reports success instead
// of "no changes". It is reached in two ways: configured as 0, or configured as 41641 with the
// knob turning it into 0.
TEST(EngineReconfig, ListenPortZeroIsAlwaysAChange) {
  for (bool randomize : {false, true}) {
    SCOPED_TRACE(randomize);
    wdt::MemNet net;
    Node n(net, 1, "100.64.0.1");
    control::controlknobs::Knobs knobs;
    knobs.RandomizeClientPort = randomize;
    auto c = n.Options(nullptr);
    c.ListenPort = randomize ? 41641 : 0;
    c.ControlKnobs = &knobs;
    auto e = NewUserspaceEngine(n.rec.Logf(), std::move(c));
    ASSERT_TRUE(e);
    for (int i = 0; i < 3; i++) EXPECT_EQ(n.Reconfig(*e), nullptr);
    // Just the port counts as changed on the second and third round; router and DNS keep their
    // single set from the first, while "port 0" is recorded three times.
    EXPECT_EQ(n.rec.Count("router-set"), 1);
    EXPECT_EQ(n.rec.Count("dns-set"), 1);
    EXPECT_EQ(n.rec.Count("port 0"), 3);
    (*e)->Close();
  }
}

// A configuration is remembered as applied when it has succeeded. If a failed one were remembered,
// the next identical Reconfig would answer "no changes" and the system would stay unconfigured.
TEST_F(ReconfigFixture, FailedRouterOrDNSIsRetriedNotRecorded) {
  n.router->setErr = base::NewError("router boom");
  auto err = Apply();
  EXPECT_TRUE(base::Is(err, n.router->setErr));
  EXPECT_EQ(n.rec.Count("dns-set"), 1);  // DNS is still configured
  EXPECT_TRUE(n.rec.Logged("router config failed (router boom); continuing to DNS config"));
  // The same configuration again is tried again, not answered with "no changes".
  err = Apply();
  EXPECT_TRUE(base::Is(err, n.router->setErr));
  // Failed attempts are recorded too, so two failing calls give a count of 2.
  EXPECT_EQ(n.rec.Count("router-set"), 2);
  n.router->setErr = nullptr;
  EXPECT_EQ(Apply(), nullptr);
  EXPECT_TRUE(Apply() == ErrNoEngineChanges);

  auto dnsErr = base::NewError("dns boom");
  n.dns->setErr = dnsErr;
  n.router->setErr = base::NewError("router again");
  // The current config is shared and const, so a change means making a new object and swapping the
  // pointer.
  auto dc2 = std::make_shared<net::dns::Config>();
  dc2->SearchDomains = {"example.com."};
  dc = dc2;
  // With the routes changed as well, both the router and DNS steps have work to do in the same
  // call, and both fail.
  rc.Routes->push_back(Pfx("10.0.0.0/8"));
  err = Apply();
  EXPECT_TRUE(base::Is(err, dnsErr));
  EXPECT_TRUE(base::Is(err, n.router->setErr));
  // The errors are joined with the router's first, one to a line, and base::Is must find each of
  // them inside the joined error.
  EXPECT_EQ(err.String(), "router again\ndns boom");
  n.dns->setErr = nullptr;
  n.router->setErr = nullptr;
  EXPECT_EQ(Apply(), nullptr);  // retried, not "no changes"
  EXPECT_TRUE(Apply() == ErrNoEngineChanges);
}

TEST(EngineReconfig, ReconfigureVPNRunsOnlyAfterDNSApplied) {
  wdt::MemNet net;
  Node n(net, 1, "100.64.0.1");
  int runs = 0;
  auto vpnErr = base::NewError("vpn boom");
  auto c = n.Options(nullptr);
  // The hook fails on purpose: its error in the result shows that it ran, and the counter shows
  // how often.
  c.ReconfigureVPN = [&]() -> base::Error {
    runs++;
    return vpnErr;
  };
  auto e = NewUserspaceEngine(n.rec.Logf(), std::move(c));
  ASSERT_TRUE(e);
  n.dns->setErr = base::NewError("dns boom");
  auto err = n.Reconfig(*e);
  EXPECT_TRUE(base::Is(err, n.dns->setErr));
  EXPECT_FALSE(base::Is(err, vpnErr));
  // DNS failed, so the hook was not reached and the result carries the DNS error without vpnErr.
  EXPECT_EQ(runs, 0);
  n.dns->setErr = nullptr;
  // The configuration is the same, but the earlier failure left it unapplied, so this call does
  // the work again and now gets as far as the hook.
  err = n.Reconfig(*e);
  EXPECT_TRUE(base::Is(err, vpnErr));
  EXPECT_EQ(runs, 1);
  (*e)->Close();
}

TEST_F(ReconfigFixture, ResetAndStopReturnsAStatusEvenWhenAlreadyReset) {
  EXPECT_EQ(Apply(), nullptr);
  // The first round resets a configured engine. The second finds nothing to change, and must still
  // return a status rather than the "no changes" error.
  for (int i = 0; i < 2; i++) {
    auto st = n.eng->ResetAndStop();
    ASSERT_TRUE(st) << st.error().String();
    EXPECT_TRUE(st->Peers.empty());
  }
}

TEST_F(ReconfigFixture, DNSServersOverTheMeshPickTheTunnel) {
  auto d = std::make_shared<net::dns::Config>();
  auto res = [](std::string a) {
    types::dnstype::Resolver r;
    r.Addr = std::move(a);
    return r;
  };
  // The list mixes a mesh address, a URL that is no IP address, and an address that falls in a
  // local route. Applying it has to succeed with all three present.
  d->DefaultResolvers = {res("100.100.1.1"), res("https://dns.example/dns-query"),
                         res("10.1.0.53")};
  // The same server is given with and without a port; the lookup below is by bare address.
  d->Routes["corp.example."] = {res("100.64.0.53:53"), res("100.64.0.53")};
  dc = d;
  rc.Routes = std::vector<Prefix>{Pfx("100.64.0.0/10"), Pfx("10.0.0.0/8")};
  rc.LocalRoutes = std::vector<Prefix>{Pfx("10.1.0.0/16")};
  EXPECT_EQ(Apply(), nullptr);
  EXPECT_EQ(n.ue->pickLink(IP("100.100.1.1")), "memtun");
  EXPECT_EQ(n.ue->pickLink(IP("100.64.0.53")), "memtun");
  EXPECT_EQ(n.ue->pickLink(IP("10.1.0.53")), "");  // also in a local route
  EXPECT_EQ(n.ue->pickLink(IP("8.8.8.8")), "");
}

// ---- two engines on one in-memory network -------------------------------------------------

struct PairFixture : ::testing::Test {
  wdt::MemNet net;
  std::shared_ptr<util::eventbus::Bus> busA = util::eventbus::New();
  std::shared_ptr<util::eventbus::Bus> busB = util::eventbus::New();
  Node a{net, 1, "100.64.0.1"};
  Node b{net, 2, "100.64.0.2"};
  Node c{net, 3, "100.64.0.3"};  // in the network map, but no engine and unknown to the binds
  // Guards both reject lists, which the engines' callbacks fill while a test may be reading them.
  std::mutex mu;
  std::vector<net::connreject::Event> rejectsA, rejectsB;

  void SetUp() override {
    ASSERT_EQ(a.Build(busA), nullptr);
    ASSERT_EQ(b.Build(busB, /*respondToPing=*/true), nullptr);
    ASSERT_EQ(a.Reconfig(), nullptr);
    ASSERT_EQ(b.Reconfig(), nullptr);
    Mesh({&a, &b});
    // A knows of c as well; its bind does not.
    auto table = std::vector<std::pair<Addr, larkcfg::NodeView>>{
        {a.ip, a.View()}, {b.ip, b.View()}, {c.ip, c.View()}};
    a.eng->SetPeerForIPFunc([table, self = a.pub](const Addr& ip) -> std::optional<PeerForIP> {
      for (const auto& [ad, v] : table) {
        // The middle field marks the node's own address, which Ping uses to tell a local target
        // from a peer.
        if (ad == ip) return PeerForIP{v, v->Key == self, base::netip::PrefixFrom(ad, 32)};
      }
      return std::nullopt;
    });
    a.eng->SetPeerByIPPacketFunc(
        [table, self = a.pub](const Addr& ip) -> std::optional<NodePublic> {
          for (const auto& [ad, v] : table) {
            // Unlike the lookup above, this one leaves out the node itself, so a packet to its own
            // address matches no peer.
            if (ad == ip && v->Key != self) return v->Key;
          }
          return std::nullopt;
        });
    // Returning no value means that the peer is unknown; a test later swaps in such a function to
    // have a peer removed.
    a.eng->SetPeerConfigFunc([table](const NodePublic& k) -> std::optional<wgcfg::PeerConfig> {
      for (const auto& [ad, v] : table) {
        if (v->Key == k) return wgcfg::PeerConfig{*v->AllowedIPs, {}};
      }
      return std::nullopt;
    });
    // The reject callback is not part of the Engine interface, so it is reached through a cast to
    // a second interface of the same object.
    auto* cb = dynamic_cast<net::connreject::ConnRejectCallbacker*>(a.eng.get());
    ASSERT_NE(cb, nullptr);
    cb->SetConnRejectCallback([this](const net::connreject::Event& e) {
      std::lock_guard lk(mu);
      rejectsA.push_back(e);
    });
    dynamic_cast<net::connreject::ConnRejectCallbacker*>(b.eng.get())
        ->SetConnRejectCallback([this](const net::connreject::Event& e) {
          std::lock_guard lk(mu);
          rejectsB.push_back(e);
        });
  }
  // The engines are closed before the buses they were built on, and both before the members their
  // callbacks write to are destroyed.
  void TearDown() override {
    a.eng->Close();
    b.eng->Close();
    busA->Close();
    busB->Close();
  }
  // Turns the callback into a blocking call that gives up after ten seconds and returns nothing.
  // The channel holds one result and is captured by copy, so the callback does not block and still
  // has a channel to send to if it comes after the limit.
  std::optional<vav::ipnstate::PingResult> PingAndWait(Node& from, Addr ip, std::string type) {
    base::Chan<vav::ipnstate::PingResult> ch(1);
    from.eng->Ping(ip, type, 0, [ch](const vav::ipnstate::PingResult& r) { ch.TrySend(r); });
    std::optional<vav::ipnstate::PingResult> got;
    base::Select(
        base::Recv(ch, [&](vav::ipnstate::PingResult r, bool) { got = r; }),
        base::Recv(base::RealClock().NewTimer(10 * base::Second).C(), [](base::Time, bool) {}));
    return got;
  }
  std::vector<net::connreject::Event> RejectsA() {
    std::lock_guard lk(mu);
    return rejectsA;
  }
};

TEST_F(PairFixture, PingsStatusAndLazyPeers) {
  std::atomic<int> established{0};
  a.eng->SetPeerSessionStateFunc([&](const NodePublic& k, PeerWireGuardState s) {
    if (k == b.pub && s == PeerWireGuardState::Established) established++;
  });
  // LKMP: the peer's wrapper answers with a pong.
  auto r = PingAndWait(a, b.ip, "LKMP");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Err, "");
  EXPECT_EQ(r->NodeIP, "100.64.0.2");
  EXPECT_EQ(r->NodeName, "node-100.64.0.2");
  EXPECT_GT(r->LatencySeconds, 0);
  EXPECT_TRUE(Eventually([&] { return established > 0; }));

  // ICMP: the peer's echo responder answers, and the request still reaches its OS.
  r = PingAndWait(a, b.ip, "ICMP");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Err, "");
  EXPECT_EQ(r->NodeIP, "100.64.0.2");
  bool sawRequest = false;
  // Reads until the TUN has been quiet for 200 ms, passing over anything that is not an echo
  // request. The request must appear here even though b's engine has already answered it.
  while (auto p = b.tun->Next(200 * base::Millisecond)) {
    pkt::Parsed pp;
    pp.Decode(*p);
    if (pp.IsEchoRequest()) sawRequest = true;
  }
  EXPECT_TRUE(sawRequest);

  // Status: the device's peer and its counters.
  auto peer = a.eng->PeerByKey(b.pub);
  ASSERT_TRUE(peer);
  EXPECT_GT(peer->TxBytes(), 0u);
  EXPECT_FALSE(peer->LastHandshake().IsZero());
  base::Chan<Status> sts(4);
  a.eng->SetStatusCallback([sts](const Status* s, base::Error) {
    if (s) sts.TrySend(*s);
  });
  a.eng->RequestStatus();
  // The read does not wait, so this relies on the callback having run by the time RequestStatus
  // returns.
  auto st = sts.TryRecv();
  ASSERT_TRUE(st);
  // a's map also contains c, but nothing has been sent there, so the device holds a single peer,
  // b.
  ASSERT_EQ(st->Peers.size(), 1u);
  EXPECT_EQ(st->Peers[0].NodeKey, b.pub);
  EXPECT_EQ(st->VARUs, 1);
  vav::ipnstate::StatusBuilder sb;
  sb.WantPeers = true;
  a.eng->UpdateStatus(sb);
  auto* full = sb.Status();
  ASSERT_TRUE(full->Peer.has_value());
  ASSERT_TRUE(full->Peer->contains(b.pub));
  EXPECT_TRUE(full->Peer->at(b.pub)->InEngine);

  // A peer the backend still knows is kept; one it forgot is removed.
  a.eng->SyncDevicePeer(b.pub);
  EXPECT_TRUE(a.eng->PeerByKey(b.pub));
  // From here on a's backend knows no peers, so the next sync has to drop b from the device.
  a.eng->SetPeerConfigFunc([](const NodePublic&) { return std::optional<wgcfg::PeerConfig>(); });
  a.eng->SyncDevicePeer(b.pub);
  EXPECT_FALSE(a.eng->PeerByKey(b.pub));
}

TEST_F(PairFixture, PingsThatAreNotSent) {
  auto r = PingAndWait(a, a.ip, "LKMP");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Err, "100.64.0.1 is local Larkspire IP");
  EXPECT_TRUE(r->IsLocalIP);
  r = PingAndWait(a, IP("100.64.0.77"), "ICMP");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Err, "no matching peer");
  EXPECT_TRUE(a.rec.Logged("ping(100.64.0.77): no matching peer"));
  // A type the engine does not handle never reports.
  std::atomic<bool> called{false};
  a.eng->Ping(b.ip, "peerapi", 0, [&](const vav::ipnstate::PingResult&) { called = true; });
  // The disco ping completes a full round while the "peerapi" ping is outstanding, which gives a
  // mistaken callback time to show itself.
  r = PingAndWait(a, b.ip, "disco");
  ASSERT_TRUE(r);
  EXPECT_FALSE(called);
  EXPECT_EQ(a.rec.Count("disco-ping 0"), 1);
  // An IPv6 target from a node with only an IPv4 address.
  a.eng->SetPeerForIPFunc([v = b.View()](const Addr&) -> std::optional<PeerForIP> {
    return PeerForIP{v, false, {}};
  });
  r = PingAndWait(a, IP("fd7a:115c:a1e0::2"), "LKMP");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Err, "no self address matching address family");
}

TEST_F(PairFixture, DiscoAdvertisementsCountOnlyFromTheOwner) {
  // The advertisements travel inside b's WireGuard session, and that session, not the address
  // written in the packet, decides who sent them.
  ASSERT_TRUE(PingAndWait(a, b.ip, "LKMP"));  // a session between the two
  auto key = types::key::DiscoPublicFromRaw32(std::array<uint8_t, 32>{9});
  // b claims c's address: not credited.
  b.wrapper->InjectOutbound(pkt::LKMPDiscoKeyAdvertisement{c.ip, a.ip, key}.Marshal());
  b.wrapper->InjectOutbound(pkt::LKMPDiscoKeyAdvertisement{b.ip, a.ip, key}.Marshal());
  // The socket is told which session carried it.
  auto want = base::Sprintf("disco-ad %v %v from %v", b.pub.ShortString(), key.ShortString(),
                            b.pub.ShortString());
  EXPECT_TRUE(Eventually([&] { return a.rec.Count(want) == 1; }));
  // An event begins with "disco-ad" exactly when it is the wanted one, so a credited forgery would
  // fail here. The forged packet was injected first, so waiting for the genuine one gave it time
  // to appear.
  for (const auto& e : a.rec.Events()) EXPECT_EQ(e.rfind("disco-ad", 0) == 0, e == want);
}

// Opens seven flows from a, one per source port, each with a different fate, and checks a's log
// lines and reject events for them. The source port identifies the flow throughout.
TEST_F(PairFixture, OpenConnectionDiagnosis) {
  ASSERT_TRUE(PingAndWait(a, b.ip, "LKMP"));
  auto send = [&](uint16_t sport, Addr dst, uint16_t dport) {
    a.tun->Inject(TCP4(a.ip, sport, dst, dport, pkt::TCPSyn));
  };
  // The ports are turned round, 22 to sport, so that a matches the segment with the SYN it sent.
  auto answer = [&](uint16_t sport, uint8_t flags) {
    b.tun->Inject(TCP4(b.ip, 22, a.ip, sport, flags));
  };
  using AP = base::netip::AddrPort;
  auto ap = [](Addr ip, uint16_t port) { return base::netip::AddrPortFrom(ip, port); };
  // 1001 will be accepted, 1002 reset, 1003 left unanswered, 1004 refused by b's filter, 1005 has
  // no peer for its address, 1006 goes to c, which cannot be reached, and 1007 gets a report of a
  // possible problem.
  send(1001, b.ip, 22);
  send(1002, b.ip, 22);
  send(1003, b.ip, 22);
  send(1004, b.ip, 23);  // b's filter refuses it and sends a reject
  send(1005, IP("100.64.0.99"), 22);
  send(1006, c.ip, 22);
  send(1007, b.ip, 22);
  // Each SYN but the two b cannot get has reached b.
  int syns = 0;
  // Four of the seven arrive: 1001, 1002, 1003 and 1007. The SYN of 1004 is stopped by b's filter
  // before its TUN. Next consumes the packets, so the count is kept outside the lambda and grows
  // from one poll to the next.
  EXPECT_TRUE(Eventually([&] {
    while (auto p = b.tun->Next(base::Millisecond)) {
      pkt::Parsed pp;
      pp.Decode(*p);
      syns += pp.IPProto == types::ipproto::TCP;
    }
    return syns == 4;
  }));
  answer(1001, pkt::TCPSynAck);
  answer(1002, pkt::TCPRst | pkt::TCPAck);
  send(1003, b.ip, 22);  // a retransmission does not extend the watch
  // b forges c's reject of a's flow to c, and reports a possible problem with 1007.
  b.wrapper->InjectOutbound(Reject(c.ip, a.ip, ap(a.ip, 1006), ap(c.ip, 22), 'A', false));
  // A reject marked as possibly broken is reported at once but does not settle the flow. It stays
  // pending, and the timeout later repeats the reason as "peer reported problem: shields".
  b.wrapper->InjectOutbound(Reject(b.ip, a.ip, ap(a.ip, 1007), ap(b.ip, 22), 'S', true));

  auto flow = [](uint16_t sport, std::string_view dst) {
    return base::Sprintf("(TCP 100.64.0.1:%d => %s)", sport, dst);
  };
  EXPECT_TRUE(Eventually([&] {
    return a.rec.Logged("open-conn-track: flow TCP " + flow(1002, "100.64.0.2:22") +
                        " got RST by peer") &&
           a.rec.Logged(
               "open-conn-track: flow TCP 100.64.0.1:1004 > 100.64.0.2:23 rejected "
               "due to acl");
  }));
  // These four wait for the open timeout to expire, hence the longer limit than for the reset and
  // the reject above.
  EXPECT_TRUE(Eventually(
      [&] {
        return a.rec.Logged("open-conn-track: timeout opening " + flow(1003, "100.64.0.2:22")) &&
               a.rec.Logged("open-conn-track: timeout opening " + flow(1005, "100.64.0.99:22")) &&
               a.rec.Logged("open-conn-track: timeout opening " + flow(1006, "100.64.0.3:22")) &&
               a.rec.Logged("open-conn-track: timeout opening " + flow(1007, "100.64.0.2:22") +
                            "; peer reported problem: shields");
      },
      8 * base::Second));
  // A flow answered with a SYN-ACK is dropped from tracking without a log line.
  EXPECT_FALSE(a.rec.Logged(flow(1001, "100.64.0.2:22")));
  EXPECT_TRUE(a.rec.Logged("open-conn-track: timeout opening " + flow(1003, "100.64.0.2:22") +
                           " to node " + b.pub.ShortString() + "; online=?, lastRecv=never"));
  EXPECT_TRUE(a.rec.Logged(flow(1005, "100.64.0.99:22") + "; no associated peer node"));
  EXPECT_TRUE(a.rec.Logged(flow(1006, "100.64.0.3:22") + "; target node " + c.pub.ShortString() +
                           " in netmap but unknown to WireGuard"));
  EXPECT_TRUE(a.rec.Logged("wgcfg: failed to parse endpoint for peer"));
  // The reject for 1006 named c as its sender but came through b's session, so it was ignored and
  // the flow ran into its timeout instead.
  EXPECT_FALSE(a.rec.Logged("1006 > 100.64.0.3:22 rejected"));

  // The events, by flow. Each is sent just after its line is logged.
  EXPECT_TRUE(Eventually([&] { return RejectsA().size() >= 6; })) << RejectsA().size();
  std::map<uint16_t, std::vector<std::string>> got;
  for (const auto& e : RejectsA()) {
    EXPECT_EQ(e.Direction, "outgoing");
    EXPECT_EQ(e.Src.Addr(), a.ip);  // the IPv4 form, not the mapped one
    got[e.Src.Port()].push_back(base::Sprintf("%s/%s/%t", e.Reason, e.Source, e.MaybeBroken));
  }
  // 1001 and 1002 are absent because neither an accepted nor a reset flow makes an event. The
  // whole map is compared, so a surplus event would fail too, and the order within 1007 matters:
  // first the report, then the timeout that ends it.
  std::map<uint16_t, std::vector<std::string>> want = {
      {1003, {"timeout/pendopen_timeout/false"}},
      {1004, {"acl/lkmp_recv/false"}},
      {1005, {"no-peer/pendopen_timeout/false"}},
      {1006, {"peer-unreachable/pendopen_timeout/false"}},
      {1007, {"shields/lkmp_recv/true", "shields/lkmp_recv/false"}},
  };
  EXPECT_EQ(got, want);
  // b saw its own refusal as an incoming reject it sent.
  std::lock_guard lk(mu);
  ASSERT_EQ(rejectsB.size(), 1u);
  EXPECT_EQ(rejectsB[0].Direction, "incoming");
  EXPECT_EQ(rejectsB[0].Reason, "acl");
  EXPECT_EQ(rejectsB[0].Source, "lkmp_sent");
  (void)AP();
}

// Runs traffic in both directions, pings and status calls against a Close in their midst. Nothing
// is asserted after the first ping; the test passes when no call crashes or hangs and all threads
// can be joined.
TEST_F(PairFixture, ConcurrentReadWriteInjectAndClose) {
  ASSERT_TRUE(PingAndWait(a, b.ip, "LKMP"));
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  ts.emplace_back([&] {
    for (int i = 0; i < 300 && !stop; i++)
      a.tun->Inject(TCP4(a.ip, 2000 + i, b.ip, 80, pkt::TCPAck));
  });
  ts.emplace_back([&] {
    for (int i = 0; i < 300 && !stop; i++)
      b.tun->Inject(TCP4(b.ip, 80, a.ip, 2000 + i, pkt::TCPAck));
  });
  ts.emplace_back([&] {
    for (int i = 0; i < 100 && !stop; i++) a.eng->Ping(b.ip, "LKMP", 0, [](const auto&) {});
  });
  ts.emplace_back([&] {
    for (int i = 0; i < 100 && !stop; i++) {
      a.eng->RequestStatus();
      a.eng->PeerByKey(b.pub);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  a.eng->Close();
  // Set after Close has returned, so calls still to be made go on during the shutdown and may
  // reach an engine that is already closed.
  stop = true;
  for (auto& t : ts) t.join();
}

// ---- status coalescing -----------------------------------------------------------------------

TEST_F(ReconfigFixture, StatusRequestsCoalesceButNeverVanish) {
  std::atomic<int> calls{0};
  std::mutex smu;
  base::Time last;
  n.eng->SetStatusCallback([&](const Status* s, base::Error err) {
    EXPECT_EQ(err, nullptr);
    calls++;
    std::lock_guard lk(smu);
    // Keeps the newest snapshot time, as two callbacks may arrive from different threads.
    if (s && last.Before(s->AsOf)) last = s->AsOf;
  });
  for (int round = 0; round < 20; round++) {
    const base::Time begun = base::Now();
    const int before = calls;
    std::thread t1([&] { n.eng->RequestStatus(); });
    std::thread t2([&] { n.eng->RequestStatus(); });
    t1.join();
    t2.join();
    // Two requests at the same moment may share one callback or get one each, so the difference is
    // 1 or 2. Zero would mean that a request was lost.
    EXPECT_GE(calls - before, 1);
    EXPECT_LE(calls - before, 2);
    std::lock_guard lk(smu);
    // A shared answer must not be stale: the snapshot has to be taken no earlier than the start of
    // this round.
    EXPECT_FALSE(last.Before(begun));
  }
  n.eng->Close();
  base::Error got;
  // The callback is replaced because the first one expects no error, while a closed engine reports
  // an error and a null status.
  n.eng->SetStatusCallback([&](const Status* s, base::Error err) {
    EXPECT_EQ(s, nullptr);
    got = err;
  });
  n.eng->RequestStatus();
  EXPECT_TRUE(got == ErrClosingNoStatus);
}

// ---- link changes ---------------------------------------------------------------------------

net::netmon::ChangeDelta Delta(bool up, bool major) {
  auto st = std::make_shared<net::netmon::State>();
  st->HaveV4 = up;
  auto d = net::netmon::NewChangeDelta(nullptr, st, base::Duration(0), false).value();
  // Set after construction, so the test and not the comparison of states decides whether the
  // change counts as major. HaveV4 alone makes the links count as up or down.
  d.RebindLikelyRequired = major;
  return d;
}

TEST(EngineLinkChange, MajorMinorAndDown) {
  std::atomic<int> flushes{0};
  // The flush function is shared by the whole process; the previous one is kept and put back at
  // the end.
  auto oldFlush = net::dns::SetFlushOSCacheFuncForTest([&] { flushes++; });
  auto bus = util::eventbus::New();
  wdt::MemNet net;
  Node n(net, 1, "100.64.0.1");
  ASSERT_EQ(n.Build(bus), nullptr);
  auto cli = bus->Client("netmon-test");
  auto pub = util::eventbus::Publish<net::netmon::ChangeDelta>(cli);
  struct Case {
    bool up, major;
    std::string log;
    std::vector<std::string> events;
    bool flush;
  };
  std::vector<Case> cases = {
      {false, false, "LinkChange: all links down; pausing: ", {"network-down"}, true},
      {true,
       true,
       "LinkChange: major, rebinding: ",
       {"network-up", "rebind", "restun link-change-major"},
       true},
      {true, false, "[v1] LinkChange: minor", {"network-up", "restun link-change-minor"}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.log);
    // Events, flushes and both metrics go on growing over the cases, so each case is judged by the
    // difference from the values noted here.
    const size_t from = n.rec.Events().size();
    const int flushFrom = flushes;
    const int64_t major = MajorChangesMetric()->Value(), minor = MinorChangesMetric()->Value();
    pub->Publish(Delta(tc.up, tc.major));
    ASSERT_TRUE(Eventually([&] { return n.rec.Events().size() >= from + tc.events.size(); }));
    // The wait above ends at the expected number of events; this pause lets surplus ones arrive,
    // so that the exact comparison can catch them.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto evs = n.rec.Events();
    EXPECT_EQ(std::vector<std::string>(evs.begin() + from, evs.end()), tc.events);
    EXPECT_TRUE(n.rec.Logged(tc.log));
    EXPECT_TRUE(Eventually([&] { return (flushes > flushFrom) == tc.flush; }));
    // A loss of all links is not major, so the first case adds to the minor counter along with the
    // third.
    EXPECT_EQ(MajorChangesMetric()->Value() - major, tc.major ? 1 : 0);
    EXPECT_EQ(MinorChangesMetric()->Value() - minor, tc.major ? 0 : 1);
  }
  n.eng->Close();
  bus->Close();
  net::dns::SetFlushOSCacheFuncForTest(oldFlush);
}

TEST(EngineLinkChange, CloseWaitsForTheLinkChangeInProgress) {
  auto bus = util::eventbus::New();
  wdt::MemNet net;
  Node n(net, 1, "100.64.0.1");
  ASSERT_EQ(n.Build(bus), nullptr);
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Holds the link change inside its ReSTUN call until the test releases it. The 20-second limit
  // lets the process go on if the release never comes.
  n.conn->onReSTUN = [&] {
    std::unique_lock lk(m);
    entered = true;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return release; });
  };
  auto cli = bus->Client("netmon-test");
  auto pub = util::eventbus::Publish<net::netmon::ChangeDelta>(cli);
  pub->Publish(Delta(true, false));
  {
    // Close must not start before the link change is under way, or there would be nothing for it
    // to wait for.
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return entered; }));
  }
  // Close blocks until the link change ends, so it runs on its own thread and leaves this one free
  // to look at the socket and then release the hook.
  std::thread closer([&] { n.eng->Close(); });
  // Past the old 5 s limit, the magic socket the link change uses is still open.
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  EXPECT_EQ(n.rec.Count("conn"), 0);
  {
    std::lock_guard lk(m);
    release = true;
    cv.notify_all();
  }
  closer.join();
  // Once released, the waiting Close goes on and closes the magic socket once.
  EXPECT_EQ(n.rec.Count("conn"), 1);
  EXPECT_TRUE(n.rec.Logged("link change still running after 5s"));
  bus->Close();
}

TEST(EngineMisc, DurFmt) {
  EXPECT_EQ(durFmt(base::Time()), "never");
  EXPECT_EQ(durFmt(base::Now().Add(-3 * base::Minute)), "recent");
  // 3723 seconds are 3600 + 120 + 3. A little time passes between Now and the call, so the text
  // has to leave out fractions of a second.
  EXPECT_EQ(durFmt(base::Now().Add(-(3723 * base::Second))), "1h2m3s");
  EXPECT_EQ(RejectReasonName('T'), "app-connector-transit-ip-unknown");
  // A code without a name gives "unknown" rather than an empty string.
  EXPECT_EQ(RejectReasonName('?'), "unknown");
}

}  // namespace
}  // namespace wgengine::testing
