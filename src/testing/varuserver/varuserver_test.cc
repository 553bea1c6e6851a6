// The test server against the real protocol client over loopback TCP: login, relaying between
// two clients, pings, the not-here answer and the zero-key fault.
#include "testing/varuserver/varuserver.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "base/context.h"
#include "base/format.h"
#include "base/net/net.h"
#include "base/tls/testutil_test.h"
#include "testing/tmpdir.h"
#include "varu/varu.h"

namespace testing::varuserver {
namespace {

using types::key::NewNode;
using types::key::NodePrivate;
using Bytes = std::vector<uint8_t>;

// One logged-in client with its stream.
struct Node {
  // Each Node makes its own key, so two of them on one server are two different peers.
  NodePrivate key = NewNode();
  // The client is built on the reader and writer, and those on the connection. Fields are
  // destroyed in reverse order, so the connection has to stay declared first to go last.
  std::unique_ptr<base::net::Conn> conn;
  std::unique_ptr<base::io::BufReader> br;
  std::unique_ptr<base::io::BufWriter> bw;
  std::unique_ptr<varu::Client> client;

  // Dials, then logs in. A failed login leaves client null but conn set, so the destructor still
  // closes the socket; check for a null error before using client.
  base::Error Connect(const std::string& addr) {
    auto c = base::net::Dial(base::Background(), "tcp", addr);
    if (!c) return c.error();
    conn = std::move(*c);
    br = std::make_unique<base::io::BufReader>(*conn);
    bw = std::make_unique<base::io::BufWriter>(*conn);
    auto cl = varu::Client::New(key, *conn, *br, *bw, {}, {});
    if (!cl) return cl.error();
    client = std::move(*cl);
    return nullptr;
  }
  // Waits at most five seconds, so a missing message fails the test instead of hanging it. On an
  // error it hands back a keep-alive, and a std::get for another type then throws.
  varu::ReceivedMessage Next() {
    auto m = client->RecvTimeout(5 * base::Second);
    EXPECT_TRUE(m.has_value()) << m.error().String();
    return m.value_or(varu::KeepAliveMessage{});
  }
  ~Node() {
    if (conn) conn->Close();
  }
};

TEST(VaruServerTest, RelaysBetweenClientsAndAnswersPings) {
  Server srv(
      {.TokenBucketBytesPerSecond = 1 << 20, .TokenBucketBytesBurst = 1 << 20, .HTTP = false});
  ASSERT_FALSE(srv.Start());
  Node a, b;
  ASSERT_FALSE(a.Connect(srv.Addr()));
  ASSERT_FALSE(b.Connect(srv.Addr()));
  EXPECT_EQ(a.client->ServerPublicKey(), srv.PublicKey());
  // Server info is the first message on both streams; it has to be taken here so that the next
  // read meets the relayed packet.
  for (Node* n : {&a, &b}) {
    auto si = std::get<varu::ServerInfoMessage>(n->Next());
    EXPECT_EQ(si.TokenBucketBytesPerSecond, 1 << 20);
  }

  Bytes pkt(1400, 0x42);
  ASSERT_FALSE(a.client->Send(b.key.Public(), pkt));
  auto got = std::get<varu::ReceivedPacket>(b.Next());
  EXPECT_EQ(got.Source, a.key.Public());
  EXPECT_EQ(Bytes(got.Data.begin(), got.Data.end()), pkt);

  std::array<uint8_t, 8> d = {9, 8, 7, 6, 5, 4, 3, 2};
  ASSERT_FALSE(b.client->SendPing(d));
  EXPECT_EQ(std::get<varu::PongMessage>(b.Next()).Data, d);

  // This key never logged in, so the server cannot relay to it and tells the sender instead.
  auto stranger = NewNode().Public();
  ASSERT_FALSE(a.client->Send(stranger, pkt));
  auto gone = std::get<varu::PeerGoneMessage>(a.Next());
  EXPECT_EQ(gone.Peer, stranger);
  EXPECT_EQ(gone.Reason, varu::PeerGoneReasonType::kNotHere);

  ASSERT_FALSE(a.client->NotePreferred(true));
  ASSERT_FALSE(a.client->SendPing(d));  // the pong orders the note before the count is read
  a.Next();
  EXPECT_EQ(srv.PreferredNotes(), 1u);
  EXPECT_EQ(srv.Clients(), 2u);
}

// The whole error text is compared, which also pins the step where the login stopped: sending the
// client key or receiving the server key.
TEST(VaruServerTest, BrokenGreetingsFailTheLoginCleanly) {
  struct Case {
    Options opts;
    std::string want;
  } cases[] = {
      {{.ZeroKey = true, .HTTP = false},
       "varu.Client: failed to send client key: can't seal with zero keys"},
      {{.BadGreeting = true, .HTTP = false},
       "varu.Client: failed to receive server key: invalid server greeting"},
  };
  for (const auto& tc : cases) {
    Server srv(tc.opts);
    ASSERT_FALSE(srv.Start());
    Node a;
    EXPECT_EQ(a.Connect(srv.Addr()).String(), tc.want);
  }
}

TEST(VaruServerTest, ServerNoticesAndFaults) {
  Server srv({.HTTP = false});
  ASSERT_FALSE(srv.Start());
  Node a, b;
  ASSERT_FALSE(a.Connect(srv.Addr()));
  ASSERT_FALSE(b.Connect(srv.Addr()));
  a.Next(), b.Next();  // server info
  ASSERT_FALSE(a.client->WatchConnectionChanges());
  std::array<uint8_t, 8> d{};
  ASSERT_FALSE(a.client->SendPing(d));  // the pong orders the watch before b leaves
  // Watching reports the clients already there, with their address.
  auto present = std::get<varu::PeerPresentMessage>(a.Next());
  EXPECT_EQ(present.Key, b.key.Public());
  // Nothing rewrites addresses on loopback, so the address the server reports for b is b's own
  // local one.
  EXPECT_EQ(present.IPPort.String(), b.conn->LocalAddr().String());
  std::get<varu::PongMessage>(a.Next());

  srv.SendHealth("slow down");
  EXPECT_EQ(std::get<varu::HealthMessage>(a.Next()).Problem, "slow down");
  // The arguments are milliseconds: 1000 comes back as one second, 30000 as thirty.
  srv.SendRestarting(1000, 30000);
  auto rs = std::get<varu::ServerRestartingMessage>(a.Next());
  EXPECT_EQ(rs.ReconnectIn, base::Second);
  EXPECT_EQ(rs.TryFor, 30 * base::Second);
  srv.PingFlood(100);
  // Byte 3 of each ping holds its index, so a lost or swapped ping shows.
  for (int i = 0; i < 100; i++) {
    auto ping = std::get<varu::PingMessage>(a.Next());
    EXPECT_EQ(ping.Data[3], uint8_t(i));
  }

  // Because a is watching, it hears that b left without having sent it anything, and with a
  // different reason from the not-here answer.
  b.conn->Close();
  auto gone = std::get<varu::PeerGoneMessage>(a.Next());
  EXPECT_EQ(gone.Peer, b.key.Public());
  EXPECT_EQ(gone.Reason, varu::PeerGoneReasonType::kDisconnected);

  srv.DropAll();
  // Read directly, since Next would record this expected error as a failure. The rfind at position
  // 0 makes the check a prefix match.
  auto m = a.client->RecvTimeout(5 * base::Second);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().String().rfind("varu.Recv: ", 0), 0u) << m.error().String();
}

// The program with generated certificates: it reports where it listens, its key and its CA,
// and curl (verifying against that CA) reaches its pages.
TEST(VaruServerProgramTest, GeneratedCertificatesServeTheUpgrade) {
  ::testing::TmpName tmpl("varuserver-prog-XXXXXX");
  std::string dir = mkdtemp(tmpl);
  base::tls::testing::Proc prog({std::string(LK_BINDIR) + "/ostrel-testvaru", "--gen-certs", dir,
                                 "--key-file", dir + "/node.key"});
  // The listening and public-key lines are searched for in this same output, so the program must
  // print them before the ca-file line.
  std::string out = prog.WaitFor("ca-file", 20 * base::Second);
  ASSERT_NE(out.find("ca-file " + dir + "/ca.pem"), std::string::npos) << out;
  size_t at = out.find("listening 127.0.0.1:");
  ASSERT_NE(at, std::string::npos);
  int port = std::atoi(out.c_str() + at + strlen("listening 127.0.0.1:"));
  EXPECT_NE(out.find("public-key nodekey:"), std::string::npos);
  auto curl = [&](const std::string& path) {
    // Sprintf turns %% into %, so curl gets %{http_code} and prints only the status. The URL names
    // localhost, which the certificate must cover for verification to pass.
    std::string cmd = base::Sprintf(
        "curl -s -o /dev/null -w '%%{http_code}' --max-time 5 --cacert %s/ca.pem "
        "https://localhost:%d%s",
        dir, port, path);
    std::string code;
    if (FILE* f = popen(cmd.c_str(), "r")) {
      char b[16] = {};
      code = std::string(b, fread(b, 1, sizeof b - 1, f));
      pclose(f);
    }
    return code;
  };
  EXPECT_EQ(curl("/"), "404");
  EXPECT_EQ(curl("/varu"), "426");  // no "Upgrade: VARU"
  EXPECT_EQ(curl("/varu/latency-check"), "200");
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace testing::varuserver
