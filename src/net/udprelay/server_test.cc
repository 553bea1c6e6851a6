/*
 * Tests the relay server by handing datagrams with invented source addresses straight to
 * handlePacket and checking the returned bytes and destination, so hardly any socket traffic is
 * needed. The fixture starts a real server on loopback with a fake clock, a log sink and stubbed
 * address sources. Its helpers play the clients: allocate, bind, open the challenge, answer, then
 * read the session report to see whether the address was accepted. Time-dependent rules are tested
 * by moving the clock and calling the server's test seams. A test that needs other options closes
 * the running server and calls Start again.
 */
#include "net/udprelay/server.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "net/udprelay/testclient_test.h"
#include "util/usermetric/usermetric.h"

namespace net::udprelay {
namespace {

using base::netip::AddrPort;
using testing::DataPacket;
using testing::TestClient;

AddrPort MustParseAddrPort(std::string_view s) {
  auto r = base::netip::ParseAddrPort(s);
  if (!r) base::Fatal("bad address in test");
  return *r;
}

// Collects log lines.
struct LogSink {
  // The returned function keeps a pointer to this sink, so the sink must outlive the server that
  // logs through it. The lock is needed because server tasks log from their own threads.
  types::logger::Logf Logf() {
    return [this](std::string_view format, std::span<const types::logger::Arg> args) {
      std::lock_guard lk(mu);
      lines.push_back(types::logger::FormatLine(format, args));
    };
  }
  bool Has(std::string_view part) {
    std::lock_guard lk(mu);
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// A server on the fake clock with static addresses only; no socket traffic unless a test sends.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(true); }
  // withStatic becomes onlyStaticAddrPorts: when true no discovery task runs, and one fixed
  // candidate makes the server ready at once. Clock, listen host, IPv6 switch and PublicIPs are
  // overwritten here; a test's own LocalAddresses or NewNetChecker is kept.
  void Start(bool withStatic, ServerOptions opts = {}) {
    opts.Clock = &clock_;
    opts.ListenHost4 = "127.0.0.1";
    opts.BindIPv6 = false;
    if (!opts.LocalAddresses) {
      opts.LocalAddresses = [] {
        return base::Result<std::vector<base::netip::Addr>>(
            std::vector{base::netip::MustParseAddr("192.0.2.7")});
      };
    }
    opts.PublicIPs = [](const base::Context&) {
      return base::Result<std::vector<base::netip::Addr>>(std::vector<base::netip::Addr>{});
    };
    // Port 0 lets the system pick a free port, so tests that need it read Port4() afterwards.
    auto s = Server::NewServer(logs_.Logf(), 0, withStatic, &registry_, std::move(opts));
    // A fatal assertion leaves only Start, not the test that called it. s_ then still holds the
    // previous server, or null when called from SetUp.
    ASSERT_TRUE(s.has_value()) << s.error().String();
    s_ = *s;
    if (withStatic) {
      s_->SetStaticAddrPorts({MustParseAddrPort("203.0.113.1:7000")});
    }
  }
  // Tests may already have closed the server; this relies on a repeated Close returning no error.
  // s_ is null only if no server could be started.
  void TearDown() override {
    if (s_) {
      EXPECT_FALSE(s_->Close());
    }
  }

  // Runs the handshake of c for the endpoint, from src. Returns whether it bound.
  bool BindClient(const TestClient& c, const ServerEndpoint& ep, const DiscoPublic& other,
                  AddrPort src, uint32_t gen = 1) {
    std::vector<uint8_t> reply;
    // First half of the handshake: the bind must be answered to its own source and not be classed
    // as data. A refused bind has an invalid destination, so the helper returns false.
    auto r = s_->handlePacket(src, c.Bind(ep.ServerDisco, ep.VNI, gen, other), reply);
    if (r.dst != src || r.isData) return false;
    EXPECT_EQ(r.out.size(), 160u);
    auto ch = c.OpenChallenge(ep.ServerDisco, r.out);
    if (!ch) return false;
    std::vector<uint8_t> reply2;
    auto r2 = s_->handlePacket(src, c.Answer(ep.ServerDisco, *ch), reply2);
    // The answer to a challenge gets no reply, accepted or not, so success can only be read from
    // the session report.
    EXPECT_FALSE(r2.dst.IsValid());
    return Bound(ep.VNI, c.pub);
  }
  // Whether the session of vni reports the client as bound.
  bool Bound(uint32_t vni, const DiscoPublic& k) {
    // Sessions carry only the short form of a key, so clients are matched by that string. An
    // endpoint that no longer exists counts as not bound.
    for (const auto& sess : s_->GetSessions()) {
      if (sess.VNI != vni) continue;
      for (const auto* ci : {&sess.Client1, &sess.Client2}) {
        if (ci->ShortDisco == k.ShortString()) return ci->Endpoint.IsValid();
      }
    }
    return false;
  }
  // Allocates for a and b and binds both.
  ServerEndpoint OpenEndpoint(const TestClient& a, const TestClient& b, AddrPort srcA,
                              AddrPort srcB) {
    auto ep = s_->AllocateEndpoint(a.pub, b.pub);
    EXPECT_TRUE(ep.has_value());
    // Each client names the other as its remote key. The first bind leaves the endpoint
    // connecting; the second one opens it.
    EXPECT_TRUE(BindClient(a, *ep, b.pub, srcA));
    EXPECT_TRUE(BindClient(b, *ep, a.pub, srcB));
    return *ep;
  }

  // Members are destroyed in reverse order, so the clock, sink and registry declared before s_
  // outlive the server that uses them.
  base::FakeClock clock_;
  LogSink logs_;
  util::usermetric::Registry registry_;
  std::shared_ptr<Server> s_;
  const AddrPort srcA_ = MustParseAddrPort("198.51.100.1:1111");
  const AddrPort srcB_ = MustParseAddrPort("198.51.100.2:2222");
};

TEST_F(ServerTest, AllocationNumbersAndSortsPairs) {
  TestClient a, b, c;
  // Client a is in both pairs: endpoints belong to a pair, not to a client, so the second call
  // gets a new VNI and LamportID.
  auto e1 = s_->AllocateEndpoint(a.pub, b.pub);
  auto e2 = s_->AllocateEndpoint(a.pub, c.pub);
  ASSERT_TRUE(e1.has_value() && e2.has_value());
  EXPECT_EQ(e1->VNI, 1u);
  EXPECT_EQ(e1->LamportID, 1u);
  EXPECT_EQ(e2->VNI, 2u);
  EXPECT_EQ(e2->LamportID, 2u);
  EXPECT_EQ(e1->ServerDisco, s_->DiscoPublicKey());
  EXPECT_EQ(e1->BindLifetime, 30 * base::Second);
  EXPECT_EQ(e1->SteadyStateLifetime, 300 * base::Second);
  EXPECT_EQ(e1->AddrPorts, std::vector{MustParseAddrPort("203.0.113.1:7000")});

  // The same pair in reverse order finds the live endpoint, because the lookup key is the sorted
  // pair. Nothing new is numbered or counted, which is why the gauges below stay at 2.
  auto again = s_->AllocateEndpoint(b.pub, a.pub);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->VNI, 1u);
  EXPECT_EQ(again->LamportID, 1u);
  EXPECT_LT(again->ClientDisco[0], again->ClientDisco[1]);
  EXPECT_EQ(again->ClientDisco, e1->ClientDisco);
  EXPECT_TRUE(logs_.Has("allocated endpoint vni=1 lamportID=1 disco[0]="));
  EXPECT_EQ(s_->metricsForTesting().endpoints(endpointState::connecting), 2);
  // This count is read without naming a server, so the exact value 2 relies on earlier servers
  // having given back their share when they closed.
  EXPECT_EQ(ClientEndpoints(endpointState::connecting), 2);
}

TEST_F(ServerTest, AllocationErrors) {
  TestClient a;
  DiscoPublic zero;
  struct Case {
    DiscoPublic x, y;
    std::string want;
  } cases[] = {
      {zero, a.pub, "zero client disco key"},
      {a.pub, s_->DiscoPublicKey(),
       "client disco equals server disco: " + s_->DiscoPublicKey().ShortString()},
  };
  for (const auto& c : cases) {
    auto r = s_->AllocateEndpoint(c.x, c.y);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().String(), c.want);
  }
}

TEST_F(ServerTest, NotReadyUntilAnAddressIsKnown) {
  EXPECT_FALSE(s_->Close());
  Start(false);
  TestClient a, b;
  // The zero-key check comes first, even before the server is ready.
  auto z = s_->AllocateEndpoint(DiscoPublic(), a.pub);
  ASSERT_FALSE(z.has_value());
  EXPECT_EQ(z.error().String(), "zero client disco key");
  // The discovery task runs at start; wait for its first result by asking until it is there.
  std::optional<base::Result<ServerEndpoint>> last;
  // With no static candidate left, readiness depends on discovery alone.
  s_->SetStaticAddrPorts({});
  auto r = s_->AllocateEndpoint(a.pub, b.pub);
  // The discovery task may or may not have finished by now, so success is accepted too; only the
  // form of a refusal is checked.
  if (!r.has_value()) {
    const auto* nr = base::As<ErrServerNotReady>(r.error());
    ASSERT_NE(nr, nullptr);
    EXPECT_EQ(nr->RetryAfter, 3 * base::Second);
    EXPECT_EQ(r.error().String(), "server not ready, retry after 3s");
  }
  // Runs discovery on this thread and installs the result before returning, so the next allocation
  // no longer depends on the background task.
  s_->discoverForTesting();
  auto ok = s_->AllocateEndpoint(a.pub, b.pub);
  ASSERT_TRUE(ok.has_value()) << ok.error().String();
  // Without a VARU map there is no STUN result and the stubbed PublicIPs is empty, which leaves
  // the one local address with the IPv4 socket's port.
  ASSERT_EQ(ok->AddrPorts.size(), 1u);
  EXPECT_EQ(ok->AddrPorts[0],
            base::netip::AddrPortFrom(base::netip::MustParseAddr("192.0.2.7"), s_->Port4()));
}

TEST_F(ServerTest, VNIWrapsAndSkipsUsedValues) {
  TestClient a, b, c, d;
  ASSERT_EQ(s_->AllocateEndpoint(a.pub, b.pub)->VNI, 1u);
  // Jumps to the last value, 0xFFFFFF, so the wrap is reached after one allocation instead of some
  // 16 million.
  s_->setNextVNIForTesting(kMaxVNI);
  EXPECT_EQ(s_->AllocateEndpoint(a.pub, c.pub)->VNI, kMaxVNI);
  // 1 is taken: the next free value after the wrap is 2.
  EXPECT_EQ(s_->AllocateEndpoint(a.pub, d.pub)->VNI, 2u);
}

TEST_F(ServerTest, UnboundEndpointExpiresAfterBindLifetime) {
  TestClient a, b;
  ASSERT_TRUE(s_->AllocateEndpoint(a.pub, b.pub).has_value());
  // The limit is exclusive: 30 s > 30 s is false, so the endpoint stays. One clock tick more,
  // added below, makes it expire.
  clock_.SetNow(clock_.Now().Add(30 * base::Second));
  s_->endpointGCForTesting();
  EXPECT_EQ(s_->GetSessions().size(), 1u) << "exactly 30 s stays";
  clock_.SetNow(clock_.Now().Add(base::Duration(1)));
  s_->endpointGCForTesting();
  EXPECT_TRUE(s_->GetSessions().empty());
  EXPECT_EQ(s_->metricsForTesting().endpoints(endpointState::connecting), 0);
  // The pair now gets a new VNI and a larger LamportID.
  auto again = s_->AllocateEndpoint(a.pub, b.pub);
  // VNI 1 is free again, but numbering goes on from the last value tried, so a freed VNI is not
  // reused at once.
  EXPECT_EQ(again->VNI, 2u);
  EXPECT_EQ(again->LamportID, 2u);
}

TEST_F(ServerTest, BoundEndpointExpiresWhenEitherClientIsSilent) {
  TestClient a, b;
  ServerEndpoint ep = OpenEndpoint(a, b, srcA_, srcB_);
  EXPECT_EQ(s_->metricsForTesting().endpoints(endpointState::open), 1);
  EXPECT_EQ(s_->metricsForTesting().endpoints(endpointState::connecting), 0);
  // Only the client whose key sorts first keeps sending.
  const TestClient& active = a.pub < b.pub ? a : b;
  // A data packet carries no client key; the server tells the senders apart by their bound
  // address.
  AddrPort activeSrc = a.pub < b.pub ? srcA_ : srcB_;
  std::vector<uint8_t> reply;
  // Each round moves the clock by 1 s. After round 298 the silent client was last seen 299 s ago,
  // within the 300 s limit. After round 300 it is 301 s, and the endpoint goes although the other
  // client has just sent.
  for (int i = 0; i < 301; i++) {
    clock_.SetNow(clock_.Now().Add(base::Second));
    (void)s_->handlePacket(activeSrc, DataPacket(ep.VNI, 100, 0), reply);
    if (i == 298) {
      s_->endpointGCForTesting();
      ASSERT_EQ(s_->GetSessions().size(), 1u) << "299 s of silence";
    }
  }
  (void)active;
  s_->endpointGCForTesting();
  EXPECT_TRUE(s_->GetSessions().empty());
  EXPECT_EQ(s_->metricsForTesting().endpoints(endpointState::open), 0);
}

TEST_F(ServerTest, SecretsRotateLazilyEveryTwoMinutes) {
  base::Time t0 = clock_.Now();
  // The time is passed in, so rotation is tested without moving the clock. The first call yields a
  // single secret, as there is no older one to keep.
  auto first = s_->macSecretsForTesting(t0);
  ASSERT_EQ(first.size(), 1u);
  auto within = s_->macSecretsForTesting(t0.Add(119 * base::Second));
  EXPECT_EQ(within, first);
  // Rotation happens at exactly 120 s, not only after it. The new secret goes in front and the old
  // one moves to second place.
  auto second = s_->macSecretsForTesting(t0.Add(120 * base::Second));
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1], first[0]);
  EXPECT_NE(second[0], first[0]);
  // At most two secrets are kept: [second, first] becomes [third, second] and the first is gone.
  // At 300 s only 60 s have passed since this rotation, so the list is unchanged.
  auto third = s_->macSecretsForTesting(t0.Add(240 * base::Second));
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[1], second[0]);
  EXPECT_NE(third[0], first[0]);
  EXPECT_NE(third[1], first[0]);
  EXPECT_EQ(s_->macSecretsForTesting(t0.Add(300 * base::Second)), third);
}

TEST_F(ServerTest, BindHandshakeRules) {
  TestClient a, b, stranger;
  auto ep = s_->AllocateEndpoint(a.pub, b.pub);
  ASSERT_TRUE(ep.has_value());
  const DiscoPublic& srv = ep->ServerDisco;
  std::vector<uint8_t> reply;

  // Binds that get no challenge.
  struct NoChallenge {
    const char* name;
    std::vector<uint8_t> dgram;
  } none[] = {
      {"zero generation", a.Bind(srv, ep->VNI, 0, b.pub)},
      {"own key as remote", a.Bind(srv, ep->VNI, 1, a.pub)},
      {"foreign sender", stranger.Bind(srv, ep->VNI, 1, b.pub)},
      {"inner VNI differs",
       [&] {
         // Bind writes VNI + 1 both outside and inside. Resetting byte 6 repairs only the outer
         // header, which is enough because the VNI is 1 here and 1 and 2 differ only in the lowest
         // byte.
         auto d = a.Bind(srv, ep->VNI + 1, 1, b.pub);
         d[6] = uint8_t(ep->VNI);  // outer header names the endpoint
         return d;
       }()},
      {"61 bytes after the header",
       [&] {
         auto d = a.Bind(srv, ep->VNI, 1, b.pub);
         // Keeps the 8-byte Geneve header and 61 bytes after it, so the sealed message has lost
         // its end.
         d.resize(8 + 61);
         return d;
       }()},
      {"protocol 0x7a12 with control",
       [&] {
         auto d = a.Bind(srv, ep->VNI, 1, b.pub);
         // Byte 3 is the low byte of the Geneve protocol field; the control flag stays as Bind set
         // it, so the two contradict each other.
         d[3] = 0x12;
         return d;
       }()},
  };
  for (const auto& c : none) {
    auto r = s_->handlePacket(srcA_, c.dgram, reply);
    EXPECT_FALSE(r.dst.IsValid()) << c.name;
  }

  // Generation 7 then 8: only the latest bind's answer binds.
  auto r7 = s_->handlePacket(srcA_, a.Bind(srv, ep->VNI, 7, b.pub), reply);
  ASSERT_EQ(r7.dst, srcA_);
  // r7.out points into reply, which the next handlePacket call may overwrite, so the challenge is
  // opened before generation 8 is sent.
  auto ch7 = a.OpenChallenge(srv, std::vector<uint8_t>(r7.out.begin(), r7.out.end()));
  ASSERT_TRUE(ch7.has_value());
  EXPECT_EQ(ch7->Generation, 7u);
  EXPECT_EQ(ch7->VNI, ep->VNI);
  EXPECT_EQ(ch7->RemoteKey, b.pub);
  auto r8 = s_->handlePacket(srcA_, a.Bind(srv, ep->VNI, 8, b.pub), reply);
  auto ch8 = a.OpenChallenge(srv, std::vector<uint8_t>(r8.out.begin(), r8.out.end()));
  ASSERT_TRUE(ch8.has_value());
  (void)s_->handlePacket(srcA_, a.Answer(srv, *ch7), reply);
  // Bind 8 replaced 7 as the handshake in progress, so an answer carrying generation 7 no longer
  // counts, although its address and secret are right.
  EXPECT_FALSE(Bound(ep->VNI, a.pub)) << "answer of an older bind";
  // The right answer from another port fails the MAC.
  AddrPort otherPort = MustParseAddrPort("198.51.100.1:1112");
  (void)s_->handlePacket(otherPort, a.Answer(srv, *ch8), reply);
  EXPECT_FALSE(Bound(ep->VNI, a.pub)) << "answer from another port";
  (void)s_->handlePacket(srcA_, a.Answer(srv, *ch8), reply);
  // The same answer that failed from port 1112 works from 1111: the MAC covers the source address
  // and port, and a failed answer does not end the handshake.
  EXPECT_TRUE(Bound(ep->VNI, a.pub));
  // One bound client is not enough; the endpoint stays connecting until the other one has bound
  // too.
  EXPECT_EQ(s_->metricsForTesting().endpoints(endpointState::connecting), 1);
}

// The expiry pass removes unbound endpoints after 30 s, so the secrets' life is shown with
// re-binds of a client of an open endpoint, from a new address each time.
TEST_F(ServerTest, AnswerAcceptedUnderTheSecondSecretOnly) {
  TestClient a, b;
  ServerEndpoint ep = OpenEndpoint(a, b, srcA_, srcB_);
  const DiscoPublic& srv = ep.ServerDisco;
  std::vector<uint8_t> reply;
  // Starts a re-bind of a from a new address. Until its answer is accepted, the earlier address
  // stays bound, which boundAt shows.
  auto challenge = [&](AddrPort src) {
    auto r = s_->handlePacket(src, a.Bind(srv, ep.VNI, 5, b.pub), reply);
    return *a.OpenChallenge(srv, std::vector<uint8_t>(r.out.begin(), r.out.end()));
  };
  auto boundAt = [&]() {
    for (const auto& sess : s_->GetSessions()) {
      for (const auto* ci : {&sess.Client1, &sess.Client2}) {
        if (ci->ShortDisco == a.pub.ShortString()) return ci->Endpoint;
      }
    }
    return AddrPort();
  };
  // One rotation after the challenge: its secret is second and still accepted.
  AddrPort moved = MustParseAddrPort("198.51.100.1:5001");
  auto ch = challenge(moved);
  // The clock move alone rotates nothing. The answer below is the control packet that triggers the
  // rotation, and it is then checked against both secrets.
  clock_.SetNow(clock_.Now().Add(2 * base::Minute));
  (void)s_->handlePacket(moved, a.Answer(srv, ch), reply);
  EXPECT_EQ(boundAt(), moved);

  // Two rotations after it: refused.
  AddrPort movedAgain = MustParseAddrPort("198.51.100.1:5002");
  auto ch2 = challenge(movedAgain);
  // Both clients keep the endpoint alive meanwhile.
  auto keepAlive = [&] {
    (void)s_->handlePacket(moved, DataPacket(ep.VNI, 60, 1), reply);
    (void)s_->handlePacket(srcB_, DataPacket(ep.VNI, 60, 2), reply);
  };
  // By the end 6 minutes have passed since b bound. Without these packets its silence would exceed
  // the 5-minute limit and the endpoint could expire, so the last check would prove nothing about
  // secrets.
  keepAlive();
  // Rotation is lazy and data packets do not cause it, so the seam call below forces one here.
  // Otherwise the answer at the end would trigger only the first rotation since ch2, and its
  // secret would still be accepted in second place.
  clock_.SetNow(clock_.Now().Add(2 * base::Minute));
  (void)s_->macSecretsForTesting(clock_.Now());
  keepAlive();
  clock_.SetNow(clock_.Now().Add(2 * base::Minute));
  (void)s_->handlePacket(movedAgain, a.Answer(srv, ch2), reply);
  // The second rotation has dropped the secret of ch2, so the refused answer leaves the address
  // from the first re-bind in force.
  EXPECT_EQ(boundAt(), moved);
}

TEST_F(ServerTest, ForwardingBetweenBoundClients) {
  TestClient a, b;
  std::vector<uint8_t> reply;
  auto ep = s_->AllocateEndpoint(a.pub, b.pub);
  ASSERT_TRUE(BindClient(a, *ep, b.pub, srcA_));
  auto pkt = DataPacket(ep->VNI, 200, 0xAB);
  EXPECT_FALSE(s_->handlePacket(srcA_, pkt, reply).dst.IsValid()) << "only one client bound";
  ASSERT_TRUE(BindClient(b, *ep, a.pub, srcB_));

  auto r = s_->handlePacket(srcA_, pkt, reply);
  EXPECT_TRUE(r.isData);
  EXPECT_EQ(r.dst, srcB_);
  // Data is forwarded unchanged, Geneve header included.
  EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), pkt.begin(), pkt.end()));
  EXPECT_EQ(s_->handlePacket(srcB_, pkt, reply).dst, srcA_);
  EXPECT_FALSE(s_->handlePacket(MustParseAddrPort("198.51.100.3:3333"), pkt, reply).dst.IsValid());

  for (const auto& sess : s_->GetSessions()) {
    for (const auto* ci : {&sess.Client1, &sess.Client2}) {
      // Client a sent this packet twice, but the first time b was not yet bound; that dropped
      // packet is not counted either. The 200 bytes are the whole datagram with its header.
      EXPECT_EQ(ci->PacketsTx, 1u) << "the third address counts nowhere";
      EXPECT_EQ(ci->BytesTx, 200u);
    }
  }
}

TEST_F(ServerTest, HostileDatagramsAreDropped) {
  TestClient a, b;
  ServerEndpoint ep = OpenEndpoint(a, b, srcA_, srcB_);
  std::vector<uint8_t> reply;
  std::vector<uint8_t> stun(20, 0);
  stun[1] = 0x01;
  // The STUN magic cookie sits at bytes 4 to 7, where a Geneve header has its VNI and a reserved
  // byte, so the two formats overlap there.
  const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
  std::copy(cookie, cookie + 4, stun.begin() + 4);
  std::vector<std::vector<uint8_t>> bad = {
      {},
      std::vector<uint8_t>(7, 0),
      DataPacket(ep.VNI + 100, 100, 0),  // unallocated VNI
      stun,
  };
  for (const auto& d : bad) EXPECT_FALSE(s_->handlePacket(srcA_, d, reply).dst.IsValid());
  // A STUN response whose bytes 4 to 6 would name the endpoint's VNI never reaches it.
  std::vector<uint8_t> stunVNI = stun;
  auto data = DataPacket(ep.VNI, 40, 0);
  // Starts from a real Geneve header so that bytes 2 and 3 keep its protocol value, then lays the
  // STUN type and cookie over the rest.
  std::copy(data.begin(), data.begin() + 8, stunVNI.begin());
  stunVNI[0] = 0;
  stunVNI[1] = 0x01;
  std::copy(cookie, cookie + 4, stunVNI.begin() + 4);
  // Bytes 4 to 6 now hold 21 12 A4: make that the endpoint's VNI would need 0x2112A4, so the
  // check is that the cookie wins whatever the VNI bytes say.
  EXPECT_FALSE(s_->handlePacket(srcA_, stunVNI, reply).dst.IsValid());
}

TEST_F(ServerTest, CloseEndsEverything) {
  TestClient a, b;
  ASSERT_TRUE(s_->AllocateEndpoint(a.pub, b.pub).has_value());
  EXPECT_EQ(ClientEndpoints(endpointState::connecting), 1);
  EXPECT_FALSE(s_->Close());
  // Closing again is harmless and reports no error; TearDown does so a third time.
  EXPECT_FALSE(s_->Close());
  EXPECT_TRUE(s_->GetSessions().empty());
  auto r = s_->AllocateEndpoint(a.pub, b.pub);
  ASSERT_FALSE(r.has_value());
  // The pair had a live endpoint before, yet it is not returned: a closed server refuses the
  // allocation.
  EXPECT_EQ(r.error().String(), "server closed");
  // The endpoint was still connecting when the server closed, so Close itself has to take it out
  // of the count.
  EXPECT_EQ(ClientEndpoints(endpointState::connecting), 0);
  EXPECT_EQ(ClientEndpoints(endpointState::open), 0);
}

// A network checker whose report the test sets.
class FakeNetChecker : public NetChecker {
 public:
  // Each GetReport call returns a copy of this one result, whatever the map, so discovery runs
  // without probes or waiting.
  explicit FakeNetChecker(base::Result<STUNReport> r) : r_(std::move(r)) {}
  base::Result<STUNReport> GetReport(const base::Context&,
                                     std::shared_ptr<const larkcfg::VARUMap>) override {
    return r_;
  }
  void ReceiveSTUNPacket(std::span<const uint8_t>, AddrPort) override {}

 private:
  base::Result<STUNReport> r_;
};

TEST_F(ServerTest, DiscoveryWithAndWithoutSTUN) {
  struct Case {
    const char* name;
    bool withMap;
    base::Result<STUNReport> report;
    std::vector<std::string> want;  // with %d for the socket port
    bool wantErr;
  };
  // Port 4444 is the mapping STUN saw. When mappings vary by destination, the global address is
  // also offered with the socket's own port; a steady mapping yields only the port seen.
  STUNReport varies;
  varies.GlobalV4 = {MustParseAddrPort("203.0.113.9:4444")};
  varies.MappingVariesByDestIP = true;
  STUNReport steady = varies;
  steady.MappingVariesByDestIP = false;
  Case cases[] = {
      {"no VARU map: local addresses only", false, steady, {"192.0.2.7:%d"}, false},
      {"STUN failure", true, base::Unexpected(base::NewError("stun timeout")), {}, true},
      {"steady mapping", true, steady, {"192.0.2.7:%d", "203.0.113.9:4444"}, false},
      {"varying mapping adds the socket port",
       true,
       varies,
       {"192.0.2.7:%d", "203.0.113.9:%d", "203.0.113.9:4444"},
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The previous case's server still runs here and may log, hence the lock. Without the
      // clearing, the STUN failure line of the second case would also be found in the later ones.
      std::lock_guard lk(logs_.mu);
      logs_.lines.clear();
    }
    if (s_) {
      EXPECT_FALSE(s_->Close());
    }
    ServerOptions opts;
    auto rep = c.report;
    opts.NewNetChecker = [rep](types::logger::Logf, std::shared_ptr<net::netmon::Monitor>,
                               SendPacketFunc) { return std::make_unique<FakeNetChecker>(rep); };
    // With static addresses only there is no discovery task, so the direct call below is the only
    // discovery that can change the candidates.
    Start(true, std::move(opts));
    if (c.withMap) {
      // An empty map is enough: discovery asks for a report once a map is present, and the fake
      // ignores what is in it.
      s_->SetVARUMapView(larkcfg::VARUMapView(std::make_shared<larkcfg::VARUMap>()));
    }
    s_->discoverForTesting();
    TestClient a, b;
    auto ep = s_->AllocateEndpoint(a.pub, b.pub);
    ASSERT_TRUE(ep.has_value());
    // Skips the static candidate, which comes first. In the STUN failure case nothing is left: the
    // local address is not offered either when discovery fails.
    std::vector<AddrPort> got(ep->AddrPorts.begin() + 1, ep->AddrPorts.end());
    std::vector<AddrPort> want;
    for (const auto& w : c.want) {
      bool templ = w.find("%d") != std::string::npos;
      want.push_back(MustParseAddrPort(templ ? base::Sprintf(w, s_->Port4()) : w));
    }
    // Only the set of candidates is checked, not the order in which discovery lists them.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(logs_.Has("error discovering IP:port candidates: stun timeout"), c.wantErr);
  }
}

TEST_F(ServerTest, STUNSendsWithoutIPv6Socket) {
  EXPECT_FALSE(s_->Close());
  // Takes the server's own send function out of the factory, which NewServer has called by the
  // time Start returns. It goes through the server's sockets, so it is used only while that server
  // runs.
  SendPacketFunc send;
  ServerOptions opts;
  opts.NewNetChecker = [&send](types::logger::Logf, std::shared_ptr<net::netmon::Monitor>,
                               SendPacketFunc f) {
    send = f;
    return std::make_unique<FakeNetChecker>(STUNReport{});
  };
  Start(true, std::move(opts));
  ASSERT_TRUE(send);
  uint8_t probe[20] = {};
  // Start switches IPv6 off, so an IPv6 destination gives an error instead of going out through
  // the IPv4 socket.
  auto r = send(probe, MustParseAddrPort("[2001:db8::1]:3478"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().String(), "IPv6 socket is not bound");
  // UDP needs no listener for a send to succeed, so this checks only that the IPv4 path works.
  auto r4 = send(probe, MustParseAddrPort("127.0.0.1:9"));
  EXPECT_TRUE(r4.has_value());
}

TEST_F(ServerTest, UserMetricsText) {
  TestClient a, b;
  OpenEndpoint(a, b, srcA_, srcB_);
  std::string text;
  registry_.AppendPrometheus(text);
  // Opening the endpoint moved it from connecting to open. The udp4 to udp6 line must appear with
  // 0 although nothing was forwarded and no IPv6 socket exists, so label pairs are listed before
  // their first use.
  for (const char* want : {
           "# HELP larkspired_peer_relay_endpoints Number of allocated Peer Relay endpoints",
           "# TYPE larkspired_peer_relay_endpoints gauge",
           "larkspired_peer_relay_endpoints{state=\"open\"} 1",
           "larkspired_peer_relay_endpoints{state=\"connecting\"} 0",
           "# TYPE larkspired_peer_relay_forwarded_packets_total counter",
           "larkspired_peer_relay_forwarded_bytes_total{transport_in=\"udp4\",transport_out="
           "\"udp6\"} 0",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

}  // namespace
}  // namespace net::udprelay
