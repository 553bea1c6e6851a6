// Our client against our server over in-memory pipes.
#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "base/net/net.h"
#include "base/net/pipe.h"
#include "base/rand.h"
#include "base/tls/testutil_test.h"
#include "gmock/gmock.h"

namespace base::tls {
namespace {

using ::testing::HasSubstr;
using testing::LoadCert;
using testing::ReadFixture;
using testing::TestRoots;

// Trusts the test roots and expects "a.test", the name the default ServerConfig certificate
// verifies for, so the two defaults connect without further setup.
Config ClientConfig(std::string name = "a.test") {
  Config c;
  c.ServerName = std::move(name);
  c.RootCAs = TestRoots();
  return c;
}

Config ServerConfig(const std::string& stem = "a") {
  Config c;
  c.Certificates = {LoadCert(stem)};
  return c;
}

// Both ends and how their handshakes ended. An empty Error means success; client_read_err also
// stays empty if the client's handshake failed, since the extra Read is then skipped.
struct Pair {
  std::unique_ptr<Conn> client, server;
  Error client_err, server_err;
  Error client_read_err;  // with read_after: what the client's first Read saw
};

// Connects a client and a server over a pipe and runs both handshakes. With read_after, the
// client then reads once, taking in what the server sends after its handshake (such as the
// alert of a TLS 1.3 server that refuses the client's certificate).
Pair Connect(Config ccfg, Config scfg, bool read_after = false) {
  auto [a, b] = net::Pipe();
  Pair p{Client(std::move(a), std::move(ccfg)), Server(std::move(b), std::move(scfg)), {}, {}, {}};
  // The server needs its own thread, because each handshake waits for messages from the other.
  auto srv = std::async(std::launch::async, [&] {
    Error e = p.server->Handshake(Background());
    if (e) p.server->Close();  // unblocks a client waiting for more
    return e;
  });
  p.client_err = p.client->Handshake(Background());
  // Closing here, before srv.get(), releases a server still waiting for the client's next message;
  // otherwise get() could block forever.
  if (p.client_err) p.client->Close();
  // This Read also comes before srv.get(), so that whatever the server still has to send over the
  // synchronous pipe finds a reader while its handshake ends.
  if (!p.client_err && read_after) {
    uint8_t b[1];
    p.client_read_err = p.client->Read(b).err;
  }
  p.server_err = srv.get();
  return p;
}

TEST(Conn, HandshakeStateAndFullDuplexData) {
  Config c = ClientConfig();
  c.NextProtos = {"h2", "http/1.1"};
  Config s = ServerConfig();
  s.NextProtos = {"http/1.1", "h2"};
  Pair p = Connect(c, s);
  ASSERT_FALSE(p.client_err) << p.client_err.String();
  ASSERT_FALSE(p.server_err) << p.server_err.String();

  ConnectionState cs = p.client->ConnectionState();
  EXPECT_TRUE(cs.HandshakeComplete);
  EXPECT_EQ(cs.Version, VersionTLS13);
  EXPECT_THAT(cs.CipherSuite, ::testing::StartsWith("TLS_"));
  EXPECT_EQ(cs.NegotiatedProtocol, "http/1.1");  // the server's preference wins
  EXPECT_EQ(cs.ServerName, "a.test");
  EXPECT_FALSE(cs.DidResume);
  auto chain = ParseCertificatesPEM(ReadFixture("a-chain.pem"));
  EXPECT_EQ(cs.PeerCertificates, *chain);
  ASSERT_EQ(cs.VerifiedChains.size(), 1u);
  // Three entries: the two certificates the server sends and, last, the root from ca.pem that the
  // client's own pool supplies.
  ASSERT_EQ(cs.VerifiedChains[0].size(), 3u);
  EXPECT_EQ(cs.VerifiedChains[0][2], ParseCertificatesPEM(ReadFixture("ca.pem"))->front());
  ConnectionState ss = p.server->ConnectionState();
  EXPECT_EQ(ss.ServerName, "a.test");
  EXPECT_EQ(ss.NegotiatedProtocol, "http/1.1");
  EXPECT_EQ(ss.CipherSuite, cs.CipherSuite);
  // The server did not ask for a client certificate, so it has none to report.
  EXPECT_TRUE(ss.PeerCertificates.empty());

  // The server echoes; the client writes and reads at once from two threads, which over a
  // synchronous pipe only completes if a blocked Read never holds up a Write.
  std::thread echo([&] {
    std::vector<uint8_t> buf(5000);
    for (;;) {
      auto r = p.server->Read(buf);
      // Echoes the bytes before looking at r.err, so data returned together with an error or end
      // of stream is not lost.
      if (r.n > 0 && p.server->Write(std::span(buf.data(), r.n)).err) break;
      if (r.err) {
        // The client's CloseWrite shows up here as EOF. Answering with CloseWrite is what lets the
        // client's ReadAll finish.
        EXPECT_EQ(r.err, io::ErrEOF);
        EXPECT_FALSE(p.server->CloseWrite());
        break;
      }
    }
  });
  std::string sent(1 << 20, '\0');
  // The i / 251 term breaks the 256-byte period of i * 7: index 0 gives 0, while index 256 gives
  // 1792 + 1, which is 1 as a byte. Blocks that were swapped or repeated would therefore show up
  // in the comparison.
  for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<char>(i * 7 + i / 251);
  std::thread writer([&] {
    EXPECT_FALSE(p.client->WriteString(sent).err);
    EXPECT_FALSE(p.client->CloseWrite());
    // CloseWrite shuts just the sending half: this write fails, while the ReadAll below goes on
    // collecting the echo.
    EXPECT_EQ(p.client->WriteString("late").err.String(), "tls: protocol is shutdown");
  });
  // Must run before the joins. With nobody reading here, the echo thread would block in Write,
  // stop reading, and so block the writer as well.
  auto got = io::ReadAll(*p.client);
  // Both threads are joined before the ASSERT below, which returns from the test on failure;
  // destroying a thread that is still joinable ends the process.
  writer.join();
  echo.join();
  ASSERT_TRUE(got) << got.error().String();
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of a megabyte each.
  EXPECT_TRUE(*got == sent);
}

// Records that arrived together are read together: ten small writes, waiting in the socket when
// the reader comes, fill one large Read (one at a time would take ten).
TEST(Conn, ReadTakesEveryRecordAlreadyReceived) {
  // Uses real TCP, since the socket buffers hold writes that nobody is reading yet; over the
  // synchronous pipe the first WriteString would block. Port 0 lets the system choose a free port,
  // which LocalAddr then reports.
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.has_value()) << ln.error().String();
  auto accepted = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
  auto raw = net::Dial(Background(), "tcp", (*ln)->LocalAddr().String());
  ASSERT_TRUE(raw.has_value()) << raw.error().String();
  auto sraw = accepted.get();
  ASSERT_TRUE(sraw.has_value()) << sraw.error().String();
  auto client = Client(std::move(*raw), ClientConfig());
  auto server = Server(std::move(*sraw), ServerConfig());
  auto hs = std::async(std::launch::async, [&] { return server->Handshake(Background()); });
  ASSERT_FALSE(client->Handshake(Background()));
  ASSERT_FALSE(hs.get());

  std::string want;
  for (int i = 0; i < 10; i++) {
    std::string rec(100, char('a' + i));
    ASSERT_FALSE(server->WriteString(rec).err);  // one record each
    want += rec;
  }
  // Far larger than the 10 * 100 = 1000 bytes waiting, so the buffer's size is not what limits the
  // Read.
  std::vector<uint8_t> buf(64 << 10);
  auto r = client->Read(buf);
  ASSERT_FALSE(r.err) << r.err.String();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + ptrdiff_t(r.n)), want);

  // A buffer smaller than what waits takes what fits; the rest follows, whole and in order.
  for (int i = 0; i < 3; i++) ASSERT_FALSE(server->WriteString(want).err);
  std::string got;
  // With 1000 bytes per write, a full buffer of 1500 ends halfway through the second one, so the
  // rest of that record must be kept for the next Read.
  std::vector<uint8_t> small(1500);
  // Counts bytes rather than calls, because a Read may return less than the buffer holds.
  while (got.size() < 3 * want.size()) {
    auto s = client->Read(small);
    ASSERT_FALSE(s.err) << s.err.String();
    got.append(small.begin(), small.begin() + ptrdiff_t(s.n));
  }
  EXPECT_EQ(got, want + want + want);
  client->Close();
  server->Close();
  (*ln)->Close();
}

TEST(Conn, Verification) {
  // A system pool extended with the test CA must still accept the test server. The case that
  // resets RootCAs shows the reverse: the system roots alone do not.
  auto with_system = CertPool::System();
  ASSERT_TRUE(with_system) << with_system.error().String();
  EXPECT_GT(with_system->Len(), 0u);
  ASSERT_FALSE(with_system->AppendCertsFromPEM(ReadFixture("ca.pem")));

  struct Case {
    std::string name;
    std::string server_cert;
    // Edits a fresh ClientConfig() for its case, so changes do not carry over to the next one.
    std::function<void(Config&)> client;
    std::string want_err;  // empty: success
  } cases[] = {
      {"supplied roots", "a", [](Config&) {}, ""},
      {"system plus supplied roots", "a", [&](Config& c) { c.RootCAs = *with_system; }, ""},
      {"system roots only", "a", [](Config& c) { c.RootCAs.reset(); },
       "tls: failed to verify certificate for \"a.test\": unable to get local issuer certificate"},
      {"wrong host", "a", [](Config& c) { c.ServerName = "b.test"; },
       "tls: failed to verify certificate for \"b.test\": hostname mismatch (depth 0: /CN=a)"},
      {"wildcard", "a", [](Config& c) { c.ServerName = "x.wild.test"; }, ""},
      {"wildcard is one label", "a", [](Config& c) { c.ServerName = "y.x.wild.test"; },
       "hostname mismatch"},
      {"IPv4 SAN", "a", [](Config& c) { c.ServerName = "127.0.0.1"; }, ""},
      {"IPv6 SAN", "a", [](Config& c) { c.ServerName = "::1"; }, ""},
      {"wrong IP", "a", [](Config& c) { c.ServerName = "10.0.0.1"; }, "IP address mismatch"},
      {"untrusted chain", "other", [](Config&) {},
       "tls: failed to verify certificate for \"a.test\": unable to get local issuer certificate"},
      {"insecure skip", "other", [](Config& c) { c.InsecureSkipVerify = true; }, ""},
      {"no server name", "a", [](Config& c) { c.ServerName.clear(); },
       "tls: either ServerName or InsecureSkipVerify must be set in the Config"},
      {"peer callback refuses", "a",
       [](Config& c) {
         c.VerifyPeerCertificate = [](const std::vector<std::string>& raw,
                                      const std::vector<std::vector<std::string>>& chains) {
           // By the time the callback runs, the chain has already been verified: it gets the two
           // certificates sent and one verified chain. Its error still fails the handshake.
           EXPECT_EQ(raw.size(), 2u);
           EXPECT_EQ(chains.size(), 1u);
           return NewError("pinned key mismatch");
         };
       },
       "pinned key mismatch"},
      {"peer callback sees skipped chains", "other",
       [](Config& c) {
         // Skipping verification does not skip the callback. It gets the peer's certificates as
         // sent, but no chains, because none were built.
         c.InsecureSkipVerify = true;
         c.VerifyPeerCertificate = [](const std::vector<std::string>& raw,
                                      const std::vector<std::vector<std::string>>& chains) {
           EXPECT_EQ(raw, *ParseCertificatesPEM(ReadFixture("other.pem")));
           EXPECT_TRUE(chains.empty());
           return Error();
         };
       },
       ""},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = ClientConfig();
    tc.client(c);
    Pair p = Connect(c, ServerConfig(tc.server_cert));
    if (tc.want_err.empty()) {
      EXPECT_FALSE(p.client_err) << p.client_err.String();
      EXPECT_FALSE(p.server_err) << p.server_err.String();
    } else {
      EXPECT_THAT(p.client_err.String(), HasSubstr(tc.want_err));
      EXPECT_TRUE(p.server_err);
      // The failure is sticky.
      uint8_t b[1];
      EXPECT_EQ(p.client->Read(b).err, p.client_err);
    }
  }
}

TEST(Conn, ServerPicksCertificateBySNI) {
  Config s = ServerConfig("a");
  // Filled by the callback on the server's handshake thread. It needs no lock, because Connect
  // waits for that thread before it returns and the test reads the list after that.
  std::vector<ClientHelloInfo> seen;
  auto b = std::make_shared<const Certificate>(LoadCert("b"));
  // Three outcomes: a certificate is used as it is, an error aborts the handshake, and a null
  // pointer leaves the choice to s.Certificates. So b.test is served by the callback, a.test and
  // c.test from the list.
  s.GetCertificate = [&](const ClientHelloInfo& hi) -> Result<std::shared_ptr<const Certificate>> {
    seen.push_back(hi);
    if (hi.ServerName == "b.test") return b;
    if (hi.ServerName == "bad.test") return Unexpected(NewError("no such tenant"));
    return nullptr;
  };
  // Stands second in the list, so serving it for c.test shows that the name decides and not the
  // position.
  s.Certificates.push_back(LoadCert("c"));  // RSA, PKCS#1 key

  struct Case {
    std::string sni, want_leaf;
  } cases[] = {{"b.test", "b.pem"}, {"c.test", "c.pem"}, {"a.test", "a.pem"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sni);
    Config c = ClientConfig(tc.sni);
    c.NextProtos = {"x", "y"};
    Pair p = Connect(c, s);
    ASSERT_FALSE(p.client_err) << p.client_err.String();
    EXPECT_EQ(p.client->ConnectionState().PeerCertificates.front(),
              ParseCertificatesPEM(ReadFixture(tc.want_leaf))->front());
    EXPECT_EQ(p.server->ConnectionState().ServerName, tc.sni);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().ServerName, tc.sni);
    EXPECT_EQ(seen.back().SupportedProtos, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(p.client->ConnectionState().NegotiatedProtocol, "");  // no overlap: no ALPN
  }

  Config c = ClientConfig("bad.test");
  // Rules out certificate verification as the reason for the failure, which has to come from the
  // server's callback.
  c.InsecureSkipVerify = true;
  Pair p = Connect(c, s);
  EXPECT_EQ(p.server_err.String(), "tls: get certificate: no such tenant");
  // The callback's own message stays on the server; the client learns no more than a generic
  // alert.
  EXPECT_THAT(p.client_err.String(), HasSubstr("tls: handshake: tlsv1 alert internal error"));
}

TEST(Conn, ALPN) {
  struct Case {
    std::vector<std::string> client, server;
    // Decides what a missing overlap means: if false, the handshake succeeds with an empty
    // protocol; if true, it fails. The last case fails for another reason: an ALPN name has a
    // one-byte length, so 256 characters are one too many.
    bool require;
    std::string want, want_err;
  } cases[] = {
      {{"h2", "http/1.1"}, {"http/1.1"}, false, "http/1.1", ""},
      {{"h2"}, {"h2", "http/1.1"}, true, "h2", ""},
      {{"h2"}, {"http/1.1"}, false, "", ""},
      {{}, {"http/1.1"}, false, "", ""},
      {{"h2"}, {"http/1.1"}, true, "", "no application protocol"},
      {{std::string(256, 'x')}, {}, false, "", "tls: invalid NextProtos value"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.client));
    Config c = ClientConfig();
    c.NextProtos = tc.client;
    Config s = ServerConfig();
    s.NextProtos = tc.server;
    s.RequireALPN = tc.require;
    Pair p = Connect(c, s);
    if (tc.want_err.empty()) {
      ASSERT_FALSE(p.client_err) << p.client_err.String();
      EXPECT_EQ(p.client->ConnectionState().NegotiatedProtocol, tc.want);
    } else {
      EXPECT_THAT(p.client_err.String(), HasSubstr(tc.want_err));
    }
  }
}

TEST(Conn, ALPNListPerClientHello) {
  // The server admits "acme-tls/1" ahead of its own list for b.test only.
  Config s = ServerConfig();
  s.Certificates.push_back(LoadCert("b"));
  s.NextProtos = {"h2", "http/1.1"};
  s.NextProtosForClient = [](const ClientHelloInfo& hi) -> std::optional<std::vector<std::string>> {
    const auto& p = hi.SupportedProtos;
    // Returning nullopt falls back to s.NextProtos. A client offering just "acme-tls/1" to a.test
    // thus finds no overlap and ends up without a protocol.
    if (hi.ServerName != "b.test" || std::find(p.begin(), p.end(), "acme-tls/1") == p.end()) {
      return std::nullopt;
    }
    // The order matters, as the server's preference wins: a client offering h2 and then acme-tls/1
    // to b.test gets acme-tls/1.
    return std::vector<std::string>{"acme-tls/1", "h2", "http/1.1"};
  };
  struct Case {
    std::string sni;
    std::vector<std::string> client;
    std::string want;
  } cases[] = {
      {"b.test", {"acme-tls/1"}, "acme-tls/1"},
      {"b.test", {"h2", "acme-tls/1"}, "acme-tls/1"},
      {"b.test", {"h2"}, "h2"},
      {"a.test", {"acme-tls/1"}, ""},
      {"a.test", {"http/1.1", "h2"}, "h2"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sni + " " + ::testing::PrintToString(tc.client));
    Config c = ClientConfig(tc.sni);
    c.NextProtos = tc.client;
    Pair p = Connect(c, s);
    ASSERT_FALSE(p.client_err) << p.client_err.String();
    EXPECT_EQ(p.client->ConnectionState().NegotiatedProtocol, tc.want);
    EXPECT_EQ(p.server->ConnectionState().NegotiatedProtocol, tc.want);
  }
}

TEST(Conn, ClientCertificates) {
  Config s = ServerConfig();
  s.ClientAuth = ClientAuthType::RequireAndVerifyClientCert;
  s.ClientCAs = TestRoots();

  // In TLS 1.3 the client finishes its handshake before the server has judged its certificate, so
  // the refusal reaches the client in its first Read and not in client_err.
  Pair none = Connect(ClientConfig(), s, true);
  EXPECT_THAT(none.server_err.String(), HasSubstr("peer did not return a certificate"));
  EXPECT_THAT(none.client_read_err.String(),
              HasSubstr("tls: read: tlsv13 alert certificate required"));

  Config c = ClientConfig();
  c.Certificates = {LoadCert("client")};
  Pair ok = Connect(c, s);
  ASSERT_FALSE(ok.client_err) << ok.client_err.String();
  ASSERT_FALSE(ok.server_err) << ok.server_err.String();
  auto st = ok.server->ConnectionState();
  EXPECT_EQ(st.PeerCertificates, *ParseCertificatesPEM(ReadFixture("client-chain.pem")));
  EXPECT_EQ(st.VerifiedChains.size(), 1u);

  Config bad = ClientConfig();
  // This chain leads to the same trusted roots, so the purpose check is what refuses it.
  bad.Certificates = {LoadCert("a")};  // a server certificate: wrong purpose
  Pair refused = Connect(bad, s, true);
  EXPECT_THAT(
      refused.server_err.String(),
      HasSubstr("tls: failed to verify client certificate: unsuitable certificate purpose"));
}

TEST(Conn, KeyLogLinesMatchOnBothEnds) {
  std::vector<std::string> client_lines, server_lines;
  Config c = ClientConfig();
  c.KeyLogWriter = [&](std::string_view l) { client_lines.emplace_back(l); };
  Config s = ServerConfig();
  s.KeyLogWriter = [&](std::string_view l) { server_lines.emplace_back(l); };
  Pair p = Connect(c, s);
  ASSERT_FALSE(p.client_err);
  std::set<std::string> labels;
  // A line's label is the text before its first space.
  for (const auto& l : client_lines) labels.insert(l.substr(0, l.find(' ')));
  EXPECT_EQ(labels, (std::set<std::string>{
                        "CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
                        "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0", "EXPORTER_SECRET"}));
  // Compared as sets, since the two ends need not log their secrets in the same order.
  EXPECT_EQ(std::set(client_lines.begin(), client_lines.end()),
            std::set(server_lines.begin(), server_lines.end()));
}

// A peer that never answers: the client's handshake write blocks on the pipe.
TEST(Conn, HandshakeHonoursContextAndDeadlines) {
  {
    auto [a, b] = net::Pipe();
    auto conn = Client(std::move(a), ClientConfig());
    auto [ctx, cancel] = WithTimeout(Background(), 100 * Millisecond);
    Time start = Now();
    Error err = conn->Handshake(ctx);
    EXPECT_TRUE(Is(err, DeadlineExceeded)) << err.String();
    // A loose bound: it leaves room for slow machines, yet shows that the 100 ms timeout ended the
    // wait.
    EXPECT_LT(Since(start), 5 * Second);
    EXPECT_EQ(conn->Handshake(Background()), err);  // sticky
    cancel();
  }
  {
    auto [a, b] = net::Pipe();
    auto conn = Client(std::move(a), ClientConfig());
    auto [ctx, cancel] = WithCancel(Background());
    std::thread t([&, cancel = cancel] {
      // Gives the handshake time to block first, so that cancel has to interrupt a wait in
      // progress.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancel();
    });
    Error err = conn->Handshake(ctx);
    t.join();
    EXPECT_TRUE(Is(err, Canceled)) << err.String();
  }
  {
    // The server has a record header and waits for the body that never comes.
    auto [a, b] = net::Pipe();
    auto server = Server(std::move(b), ServerConfig());
    net::Conn* peer = a.get();
    // Writes from its own thread because the pipe is synchronous. The thread borrows the raw
    // pointer while a keeps ownership, so it must be joined before a goes out of scope.
    std::thread t([peer] {
      // The last two bytes announce a body of 0x0050 = 80 bytes, none of which is sent.
      const uint8_t hdr[] = {0x16, 0x03, 0x01, 0x00, 0x50};
      peer->Write(hdr);
    });
    // The context passed below has no deadline, so the one set on the connection has to end the
    // wait.
    server->SetDeadline(Now().Add(100 * Millisecond));
    Error err = server->Handshake(Background());
    EXPECT_TRUE(net::IsTimeout(err)) << err.String();
    t.join();
  }
}

TEST(Conn, GarbageIntoServerFailsCleanly) {
  for (int round = 0; round < 20; round++) {
    auto [a, b] = net::Pipe();
    auto server = Server(std::move(b), ServerConfig());
    // Lengths run from 1 byte in round 0 to 1 + 19 * 997 = 18944 in round 19, so input both
    // shorter and longer than a record header is covered.
    std::vector<uint8_t> junk(1 + round * 997 % 20000);
    CryptoRandom(junk);
    if (round % 4 == 1) junk[0] = 0x16;  // a handshake record header, then nonsense
    if (round % 4 == 2) {
      // A complete record with a five-byte body. The handshake message in it claims 0x00ffff =
      // 65535 bytes but brings one, and the random bytes after it are read as the next record.
      uint8_t hdr[] = {0x16, 0x03, 0x01, 0x00, 0x05, 0x01, 0x00, 0xff, 0xff, 0xff};
      std::copy(std::begin(hdr), std::end(hdr), junk.begin());
      junk.resize(std::max<size_t>(junk.size(), sizeof hdr));
    }
    net::Conn* peer = a.get();
    std::thread writer([&] {
      peer->Write(junk);
      // Ends the input, so a server still waiting for more, as after the single byte of round 0,
      // gets EOF instead of blocking.
      peer->CloseWrite();
    });
    // Takes whatever the server sends, such as an alert, which would otherwise block its handshake
    // on the synchronous pipe.
    std::thread drain([&] { (void)io::ReadAll(*peer); });
    Error err = server->Handshake(Background());
    EXPECT_THAT(err.String(), HasSubstr("tls: handshake: ")) << round;
    // Must come before the joins: closing releases a writer whose remaining junk nobody reads and
    // ends the stream that drain is reading.
    server->Close();
    writer.join();
    drain.join();
  }
}

}  // namespace
}  // namespace base::tls
