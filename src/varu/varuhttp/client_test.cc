// The region client against the test VARU server over loopback TLS: the upgrade and the fast
// start, relaying, reconnects, the home note, pings, closing, the connect errors and the
// server's fault switches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "testing/nettest/nettest.h"
#include "varu/varuhttp/testutil_test.h"

namespace varu::varuhttp::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Bytes = std::vector<uint8_t>;

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new Certs(); }
  static void TearDownTestSuite() { delete certs_; }

  // A started server with the test certificate.
  static std::unique_ptr<vs::Server> Start(vs::Options o) {
    auto s = std::make_unique<vs::Server>(std::move(o));
    EXPECT_FALSE(s->Start());
    return s;
  }
  static std::shared_ptr<Client> NewClient(const vs::Server& s, types::logger::Logf logf = {}) {
    return NewTestClient(*certs_, Region({Node("1a", s.Port())}), std::move(logf));
  }
  // The next message that is not the server info.
  static RecvDetailResult NextMessage(Client& c) {
    for (;;) {
      auto r = c.RecvDetail();
      if (r.err || !std::holds_alternative<varu::ServerInfoMessage>(r.msg)) return r;
    }
  }

  static Certs* certs_;
};
Certs* ClientTest::certs_ = nullptr;

// Without a key certificate the client reads the 101 and the server-key frame; with one on
// TLS 1.3 it sends "Varu-Fast-Start: 1" and reads neither; one with serial 256 is ignored.
TEST_F(ClientTest, UpgradesAndRelaysWithOrWithoutFastStart) {
  struct Case {
    const char* name;
    bool meta, serial256;
    size_t fastStarts;
  } cases[] = {
      {"upgrade", false, false, 0}, {"fast start", true, false, 2}, {"serial 256", true, true, 0}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto srv = Start(certs_->ServerOptions(tc.meta, tc.serial256));
    NodePrivate bk = types::key::NewNode();
    auto a = NewClient(*srv);
    auto b = NewTestClient(*certs_, Region({Node("1a", srv->Port())}), {}, bk);
    auto bi = b->RecvDetail();  // the server info: b can be sent to
    ASSERT_TRUE(std::holds_alternative<varu::ServerInfoMessage>(bi.msg)) << bi.err.String();
    ASSERT_FALSE(a->Connect(base::Background()));
    EXPECT_EQ(a->ServerPublicKey(), certs_->serverKey.Public());
    EXPECT_TRUE(a->State().Connected);
    auto la = a->LocalAddr();
    ASSERT_TRUE(la);
    EXPECT_TRUE(la->Addr().IsLoopback());

    Bytes pkt(1200, 0x5a);
    ASSERT_FALSE(a->Send(bk.Public(), pkt));
    auto r = NextMessage(*b);
    ASSERT_FALSE(r.err) << r.err.String();
    EXPECT_EQ(r.connGen, 1);
    auto got = std::get<varu::ReceivedPacket>(r.msg);
    EXPECT_EQ(Bytes(got.Data.begin(), got.Data.end()), pkt);
    EXPECT_EQ(srv->FastStarts(), tc.fastStarts);  // both logged in by now
    EXPECT_FALSE(a->Close());
    EXPECT_FALSE(b->Close());
  }
}

// A dropped connection fails the receive; the next call reconnects with a new generation and
// tells the server again that this is the home region.
TEST_F(ClientTest, ReconnectsAfterServerDrop) {
  auto srv = Start(certs_->ServerOptions(true));
  Logs logs;
  auto c = NewClient(*srv, logs.Logf());
  c->NotePreferred(true);
  auto r = c->RecvDetail();
  ASSERT_FALSE(r.err) << r.err.String();
  EXPECT_EQ(r.connGen, 1);
  EXPECT_TRUE(std::holds_alternative<varu::ServerInfoMessage>(r.msg));
  // The note follows the login; let it arrive before the drop.
  ASSERT_TRUE(
      ::testing::nettest::Eventually([&] { return srv->PreferredNotes() == 1; }, 5 * base::Second));

  srv->DropAll();
  r = c->RecvDetail();
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.String(), StartsWith("varu.Recv: "));
  EXPECT_EQ(r.connGen, 1);
  r = c->RecvDetail();
  ASSERT_FALSE(r.err) << r.err.String();
  EXPECT_EQ(r.connGen, 2);
  EXPECT_TRUE(
      ::testing::nettest::Eventually([&] { return srv->PreferredNotes() == 2; }, 5 * base::Second))
      << srv->PreferredNotes();
  EXPECT_EQ(logs.Count("varuhttp.Client.Recv: connecting to varu-1 (tst)"), 2);

  // A send after a drop dials again too.
  srv->DropAll();
  ASSERT_TRUE(c->RecvDetail().err);
  EXPECT_FALSE(c->Send(types::key::NewNode().Public(), Bytes(10)));
  EXPECT_EQ(c->RecvDetail().connGen, 3);
}

// A watching client hears of others coming (with their address and app name) and going.
TEST_F(ClientTest, WatchesConnectionChanges) {
  auto srv = Start(certs_->ServerOptions(true));
  auto a = NewClient(*srv);
  a->WatchConnectionChanges = true;
  ASSERT_FALSE(a->Connect(base::Background()));
  NodePrivate bk = types::key::NewNode();
  auto b = NewTestClient(*certs_, Region({Node("1a", srv->Port())}), {}, bk);
  b->AppName = "bee";
  auto bi = b->RecvDetail();
  ASSERT_FALSE(bi.err) << bi.err.String();
  auto r = NextMessage(*a);
  ASSERT_FALSE(r.err) << r.err.String();
  auto present = std::get<varu::PeerPresentMessage>(r.msg);
  EXPECT_EQ(present.Key, bk.Public());
  EXPECT_EQ(present.AppName, "bee");
  EXPECT_EQ(present.IPPort, *b->LocalAddr());
  b->Close();
  auto gone = std::get<varu::PeerGoneMessage>(NextMessage(*a).msg);
  EXPECT_EQ(gone.Peer, bk.Public());
}

// The home note: recorded before the first connection (only true is sent then), once per change
// while connected.
TEST_F(ClientTest, NotePreferred) {
  auto srv = Start(certs_->ServerOptions(false));
  auto off = NewClient(*srv);
  off->NotePreferred(false);
  ASSERT_FALSE(off->Connect(base::Background()));
  auto on = NewClient(*srv);
  ASSERT_FALSE(on->Connect(base::Background()));
  on->NotePreferred(true);
  on->NotePreferred(true);
  // A ping's pong orders the notes before the count is read.
  std::thread reader([&] { NextMessage(*on); });
  EXPECT_FALSE(on->Ping(base::Background()));
  on->Close();
  reader.join();
  EXPECT_EQ(srv->PreferredNotes(), 1u);
}

TEST_F(ClientTest, PingsAndClose) {
  auto srv = Start(certs_->ServerOptions(true));
  auto c = NewClient(*srv);
  std::array<uint8_t, 8> d{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(c->SendPing(d).String(), "client not connected");
  EXPECT_EQ(c->SendPong(d).String(), "not connected");
  EXPECT_EQ(c->LocalAddr().error().String(), "client not connected");
  EXPECT_FALSE(c->State().Connected);  // neither connected

  ASSERT_FALSE(c->Connect(base::Background()));
  RecvDetailResult last;
  std::thread reader([&] { last = NextMessage(*c); });
  EXPECT_FALSE(c->Ping(base::Background()));  // its pong is consumed by the reader
  EXPECT_FALSE(c->SendPing(d));               // an unmatched pong is returned
  reader.join();
  ASSERT_FALSE(last.err);
  EXPECT_EQ(std::get<varu::PongMessage>(last.msg).Data, d);

  // Nobody reads: the ping ends with its context, and its late pong is then returned like any
  // unmatched one.
  auto [short_ctx, cancel] = base::WithTimeout(base::Background(), 200 * base::Millisecond);
  EXPECT_EQ(c->Ping(short_ctx), base::DeadlineExceeded);
  cancel();
  last = NextMessage(*c);
  EXPECT_TRUE(std::holds_alternative<varu::PongMessage>(last.msg)) << last.err.String();

  std::thread blocked([&] { last = c->RecvDetail(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(c->Close());
  blocked.join();
  EXPECT_EQ(last.err, ErrClientClosed);
  EXPECT_EQ(c->Close(), ErrClientClosed);
  EXPECT_EQ(c->Send(types::key::NewNode().Public(), d), ErrClientClosed);
  EXPECT_EQ(c->LocalAddr().error(), ErrClientClosed);
  EXPECT_EQ(c->SendPing(d), ErrClientClosed);
  EXPECT_TRUE(c->State().Closed);
  EXPECT_THAT(c->String(), HasSubstr("<varuhttp_client.Client ["));
}

// Errors of connecting, each with its text.
TEST_F(ClientTest, ConnectErrors) {
  auto srv = Start(certs_->ServerOptions(false));
  larkcfg::VARUNode stun = Node("s", srv->Port());
  stun.STUNOnly = true;
  larkcfg::VARUNode off = Node("off", srv->Port());
  off.IPv4 = "not-an-ip";
  off.IPv6 = "also-not";
  struct Case {
    const char* name;
    std::optional<larkcfg::VARURegion> region;
    std::string want;
  } cases[] = {
      {"no nodes", Region({}, 7, "abc"),
       "varuhttp.Client.Recv connect to region 7 (abc): no nodes for region 7 (abc)"},
      {"stun only", Region({stun, Node("x", FreePort())}),
       "varuhttp.Client.Recv connect to region 1 (tst): no non-STUNOnly nodes for region 1 (tst)"},
      {"no families", Region({off}),
       "varuhttp.Client.Recv connect to region 1 (tst): both IPv4 and IPv6 are explicitly "
       "disabled for node"},
      {"gone", std::nullopt, "VARU region not available"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Client::NewRegionClient(types::key::NewNode(), {}, net::netmon::Monitor::NewStatic(),
                                     [r = tc.region] { return r; });
    auto r = c->RecvDetail();
    EXPECT_EQ(r.err.String(), tc.want);
    EXPECT_EQ(r.connGen, 0);
    EXPECT_FALSE(c->State().Connecting);
  }

  // A fixed URL is used as it stands: its page is not the upgrade.
  auto u = Client::NewClient(types::key::NewNode(),
                             base::Sprintf("https://localhost:%d/elsewhere", srv->Port()), {},
                             net::netmon::Monitor::NewStatic());
  ASSERT_TRUE(u);
  base::tls::Config base;
  base.RootCAs = certs_->Roots();
  (*u)->TLSConfig = base;
  EXPECT_EQ((*u)->Connect(base::Background()).String(),
            base::Sprintf("varuhttp.Client.Connect connect to https://localhost:%d/elsewhere: GET "
                          "failed: status 404 Not Found: \"VARU test server: no such page\\n\"",
                          srv->Port()));
}

// A region whose first node does not answer is served by the second, which hears of the ideal
// node.
TEST_F(ClientTest, IdealNodeHeader) {
  auto srv = Start(certs_->ServerOptions(false));
  auto c = NewTestClient(*certs_, Region({Node("first", FreePort()), Node("second", srv->Port())}));
  ASSERT_FALSE(c->Connect(base::Background()));
  EXPECT_EQ(srv->LastIdealNode(), "first");
  auto d = NewClient(*srv);
  ASSERT_FALSE(d->Connect(base::Background()));
  EXPECT_EQ(srv->LastIdealNode(), "");
}

// The server's faults over the upgrade path: a zero key and a bad greeting end the login
// cleanly; a frame over 1 MiB ends the connection; a ping flood reaches the reader in order.
TEST_F(ClientTest, ServerFaults) {
  for (bool zero : {true, false}) {
    vs::Options o = certs_->ServerOptions(false);
    o.ZeroKey = zero;
    o.BadGreeting = !zero;
    auto srv = Start(o);
    auto c = NewClient(*srv);
    EXPECT_THAT(c->Connect(base::Background()).String(),
                HasSubstr(zero ? "varu.Client: failed to send client key: can't seal with zero keys"
                               : "varu.Client: failed to receive server key: invalid server "
                                 "greeting"));
  }

  auto srv = Start(certs_->ServerOptions(true));
  auto c = NewClient(*srv);
  auto info = c->RecvDetail();  // the server info: logged in
  ASSERT_TRUE(std::holds_alternative<varu::ServerInfoMessage>(info.msg)) << info.err.String();
  // The flood reaches the reader in order; its answers wait on one bounded queue, so some are
  // dropped rather than piling up.
  srv->PingFlood(2000);
  int queued = 0;
  for (int i = 0; i < 2000; i++) {
    auto r = c->RecvDetail();
    ASSERT_FALSE(r.err) << r.err.String();
    auto p = std::get<varu::PingMessage>(r.msg);
    ASSERT_EQ(p.Data[2] << 8 | p.Data[3], i & 0xffff);
    queued += c->QueuePong(p.Data, [](base::Error err) { ADD_FAILURE() << err.String(); });
  }
  EXPECT_GE(queued, 64);
  EXPECT_TRUE(::testing::nettest::Eventually([&] { return srv->Pongs() == size_t(queued); },
                                             5 * base::Second));
  EXPECT_EQ(srv->Pongs(), size_t(queued));
  srv->SendOversizedFrame((1 << 20) + 1);
  auto r = c->RecvDetail();
  EXPECT_EQ(r.err.String(), "varu.Recv: unexpectedly large frame of 1048577 bytes returned");
  EXPECT_FALSE(c->Connect(base::Background()));  // a new connection replaced it
  EXPECT_EQ(c->RecvDetail().connGen, 2);
}

// A node marked InsecureForTests skips verification only under IN_LK_TEST.
TEST_F(ClientTest, InsecureForTestsOnlyUnderTestKnob) {
  auto srv = Start(certs_->ServerOptions(false));
  larkcfg::VARUNode n = Node("1a", srv->Port());
  n.InsecureForTests = true;
  for (bool knob : {false, true}) {
    SCOPED_TRACE(knob);
    if (knob) {
      setenv("IN_LK_TEST", "1", 1);
    } else {
      unsetenv("IN_LK_TEST");
    }
    Logs logs;
    // No extra roots: the test CA is unknown.
    auto c = Client::NewRegionClient(types::key::NewNode(), logs.Logf(),
                                     net::netmon::Monitor::NewStatic(),
                                     [n] { return std::optional(Region({n})); });
    base::Error err = c->Connect(base::Background());
    EXPECT_EQ(!err, knob) << err.String();
    if (!knob) {
      EXPECT_THAT(err.String(), HasSubstr("x509"));
      EXPECT_FALSE(c->Connect(base::Background()) == nullptr);
      // Logged once per process, not per connect.
      EXPECT_EQ(logs.Count("varuhttp: ignoring InsecureForTests of VARU node \"1a\""), 1);
    }
  }
  unsetenv("IN_LK_TEST");
}

struct IPv6First : AddressFamilySelector {
  bool PreferIPv6() const override { return true; }
};

// The two families of a node race; a preferred IPv6 starts 200 ms ahead; a literal host name
// is dialed in its own family only.
TEST_F(ClientTest, RacesIPv4AndIPv6) {
  // One port on both loopbacks: another process may hold the IPv4 side of the port the IPv6
  // listener drew, so a few draws are allowed.
  std::unique_ptr<vs::Server> s6, s4;
  for (int attempt = 0; attempt < 20 && !s4; attempt++) {
    vs::Options o6 = certs_->ServerOptions(false);
    o6.ListenAddr = "[::1]:0";
    s6 = std::make_unique<vs::Server>(o6);
    if (s6->Start()) GTEST_SKIP() << "no IPv6 loopback";
    vs::Options o4 = certs_->ServerOptions(false);
    o4.ListenAddr = base::Sprintf("127.0.0.1:%d", s6->Port());
    s4 = std::make_unique<vs::Server>(o4);
    if (s4->Start()) s4.reset();
  }
  ASSERT_TRUE(s4) << "no port free on both loopbacks";

  larkcfg::VARUNode both = Node("n", s6->Port());
  both.IPv6 = "::1";
  larkcfg::VARUNode literal = Node("n", s6->Port(), "::1");
  literal.IPv4 = literal.IPv6 = "";
  literal.CertName = "localhost";
  struct Case {
    const char* name;
    larkcfg::VARUNode node;
    bool prefer6, want6;
  } cases[] = {{"IPv6 preferred", both, true, true},
               {"IPv6 literal", literal, false, true},
               {"IPv4 only", Node("n", s6->Port()), true, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = NewTestClient(*certs_, Region({tc.node}));
    if (tc.prefer6) c->SetAddressFamilySelector(std::make_shared<IPv6First>());
    base::Error err = c->Connect(base::Background());
    ASSERT_FALSE(err) << err.String();
    auto la = c->LocalAddr();
    ASSERT_TRUE(la);
    EXPECT_EQ(la->Addr().Is6(), tc.want6) << la->String();
  }
}

// A fixed "http" URL speaks plain HTTP to the server's own path.
TEST_F(ClientTest, PlainHTTPFixedURL) {
  vs::Options o;
  o.PrivateKey = certs_->serverKey;
  auto srv = Start(o);
  auto c = Client::NewClient(types::key::NewNode(),
                             base::Sprintf("http://127.0.0.1:%d/varu", srv->Port()), {},
                             net::netmon::Monitor::NewStatic());
  ASSERT_TRUE(c);
  auto r = (*c)->RecvDetail();
  ASSERT_FALSE(r.err) << r.err.String();
  EXPECT_TRUE(std::holds_alternative<varu::ServerInfoMessage>(r.msg));
  EXPECT_EQ((*c)->ServerPublicKey(), certs_->serverKey.Public());
  EXPECT_THAT((*c)->String(),
              HasSubstr(base::Sprintf("url=http://127.0.0.1:%d/varu", srv->Port())));
  EXPECT_EQ(
      Client::NewClient({}, "ftp://x/", {}, net::netmon::Monitor::NewStatic()).error().String(),
      "varuhttp.NewClient: unsupported URL scheme \"ftp\"");
}

TEST_F(ClientTest, DialRegionTLS) {
  auto srv = Start(certs_->ServerOptions(false));
  auto c = Client::NewRegionClient({}, {}, net::netmon::Monitor::NewStatic(), nullptr);
  base::tls::Config base;
  base.RootCAs = certs_->Roots();
  c->TLSConfig = base;
  auto r = c->DialRegionTLS(base::Background(), Region({Node("n1", srv->Port())}));
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(r->node.Name, "n1");
  EXPECT_TRUE(r->conn->ConnectionState().HandshakeComplete);
  r->conn->Close();
  auto e = c->DialRegionTLS(base::Background(), Region({}, 9, "nine"));
  EXPECT_EQ(e.error().String(), "dialRegion(9): no nodes for region 9 (nine)");
}

}  // namespace
}  // namespace varu::varuhttp::testing
