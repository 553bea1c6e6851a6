// Our client against `openssl s_server` and our server against `openssl s_client`, over TCP.
#include <set>
#include <thread>

#include "base/net/net.h"
#include "base/tls/testutil_test.h"
#include "gmock/gmock.h"

namespace base::tls {
namespace {

using testing::Fixture;
using ::testing::HasSubstr;
using testing::LoadCert;
using testing::Proc;
using testing::ReadFixture;
using testing::TestRoots;

// s_server on an ephemeral loopback port, reversing each line it gets ("-rev").
struct SServer {
  // Port 0 lets the kernel pick a free port, so the address is known only once s_server prints its
  // ACCEPT line. A constructor cannot use ASSERT macros; on failure addr stays empty and the tests
  // assert on that before dialing.
  explicit SServer(std::vector<std::string> extra) {
    std::vector<std::string> argv = {
        "openssl",        "s_server",     "-accept",         "127.0.0.1:0",
        "-rev",           "-cert",        Fixture("a.pem"),  "-key",
        Fixture("a.key"), "-chainCAfile", Fixture("int.pem")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc = std::make_unique<Proc>(argv);
    std::string out = proc->WaitFor("ACCEPT 127.0.0.1:");
    auto at = out.find("ACCEPT 127.0.0.1:");
    EXPECT_NE(at, std::string::npos) << out;
    if (at != std::string::npos) {
      std::string rest = out.substr(at + 7);
      addr = rest.substr(0, rest.find_first_of("\r\n"));
    }
  }
  std::unique_ptr<Proc> proc;
  std::string addr;  // "127.0.0.1:port"
};

// One 10 second limit covers both the TCP dial and the handshake, since Dial runs both under ctx.
// Later reads and writes get their own limit from RoundTrip.
Result<std::unique_ptr<Conn>> DialTo(const SServer& s, Config c) {
  auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
  auto r = Dial(ctx, "tcp", s.addr, std::move(c));
  cancel();
  return r;
}

// Sends a line and reads back s_server's reversed echo.
std::string RoundTrip(Conn& c, std::string_view line) {
  // The deadline is one absolute time for the write and all reads together, so a silent peer ends
  // the loop below with an error instead of hanging the test.
  c.SetDeadline(Now().Add(10 * Second));
  EXPECT_FALSE(c.WriteString(std::string(line) + "\n").err);
  std::string got;
  uint8_t buf[256];
  // A line may arrive in several reads, so the loop runs until the newline. Bytes are appended
  // before the error is looked at, which keeps data delivered together with an error; a partial
  // line is returned and fails the caller's comparison.
  while (got.find('\n') == std::string::npos) {
    auto r = c.Read(buf);
    got.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  return got;
}

TEST(OpenSSLServer, ClientFeatures) {
  // s_server switches to the -cert2/-key2 pair when the SNI name equals the -servername value,
  // b.test; a client that asks for a.test gets a.pem.
  SServer srv({"-alpn", "h2,http/1.1", "-servername", "b.test", "-cert2", Fixture("b.pem"), "-key2",
               Fixture("b.key")});
  ASSERT_FALSE(srv.addr.empty());

  Config c;
  c.ServerName = "a.test";
  c.RootCAs = TestRoots();
  c.NextProtos = {"http/1.1"};
  auto conn = DialTo(srv, c);
  ASSERT_TRUE(conn) << conn.error().String();
  auto st = (*conn)->ConnectionState();
  EXPECT_EQ(st.Version, VersionTLS13);
  // s_server lists h2 first, but this client offers http/1.1 alone, so that is the only protocol
  // both sides share.
  EXPECT_EQ(st.NegotiatedProtocol, "http/1.1");
  EXPECT_EQ(st.VerifiedChains.size(), 1u);
  EXPECT_EQ(RoundTrip(**conn, "hello"), "olleh\n");
  (*conn)->Close();

  // SNI: s_server answers b.test with its second certificate (sent without a chain, so only
  // the leaf is compared).
  Config sni;
  sni.ServerName = "b.test";
  // With verification off the handshake can finish without a chain to a trusted root, and the
  // callback below still sees what was presented.
  sni.InsecureSkipVerify = true;
  std::vector<std::string> presented;
  // The lambda holds presented by reference, so the vector has to outlive the handshake. An empty
  // Error lets the handshake go on.
  sni.VerifyPeerCertificate = [&](const std::vector<std::string>& raw,
                                  const std::vector<std::vector<std::string>>&) {
    presented = raw;
    return Error();
  };
  auto b = DialTo(srv, sni);
  ASSERT_TRUE(b) << b.error().String();
  ASSERT_FALSE(presented.empty());
  EXPECT_EQ(presented[0], ParseCertificatesPEM(ReadFixture("b.pem"))->front());
  EXPECT_EQ(RoundTrip(**b, "sni"), "ins\n");
  b->reset();  // s_server serves one connection at a time

  // The dial host is the name checked.
  Config by_host;
  by_host.RootCAs = TestRoots();
  auto ip = DialTo(srv, by_host);  // 127.0.0.1 is an IP SAN of a.pem
  EXPECT_TRUE(ip) << ip.error().String();
  if (ip) ip->reset();

  // Each case changes one setting of a config that would otherwise connect, so the refusal can be
  // put down to that change. RootCAs.reset() leaves the optional unset, which selects the system
  // roots rather than an empty pool.
  struct Case {
    std::string name;
    std::function<void(Config&)> set;
    std::string want;
  } refused[] = {
      {"wrong host", [](Config& c) { c.ServerName = "c.test"; },
       "tls: failed to verify certificate for \"c.test\": hostname mismatch"},
      {"system roots only", [](Config& c) { c.RootCAs.reset(); },
       "unable to get local issuer certificate"},
      {"untrusted root",
       [](Config& c) { c.RootCAs = *CertPool::FromPEM(ReadFixture("other-ca.pem")); },
       "unable to get local issuer certificate"},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.name);
    Config cfg;
    cfg.ServerName = "a.test";
    cfg.RootCAs = TestRoots();
    tc.set(cfg);
    auto r = DialTo(srv, cfg);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().String(), HasSubstr(tc.want));
  }
}

// The same server and config are used twice. The first dial proves that they work together at TLS
// 1.2, so the second, which differs only in MinVersion, can fail only over the version.
TEST(OpenSSLServer, MinVersion) {
  SServer tls12({"-tls1_2"});
  ASSERT_FALSE(tls12.addr.empty());
  Config c;
  c.ServerName = "a.test";
  c.RootCAs = TestRoots();
  auto ok = DialTo(tls12, c);
  ASSERT_TRUE(ok) << ok.error().String();
  EXPECT_EQ((*ok)->ConnectionState().Version, VersionTLS12);
  EXPECT_THAT((*ok)->ConnectionState().CipherSuite, HasSubstr("TLS_ECDHE_ECDSA_WITH_"));
  EXPECT_EQ(RoundTrip(**ok, "v12"), "21v\n");
  // Frees s_server for the next dial, as it handles a single connection at a time.
  ok->reset();

  c.MinVersion = VersionTLS13;
  auto refused = DialTo(tls12, c);
  ASSERT_FALSE(refused);
  // The first text is the prefix put on handshake failures, the second comes from the reason
  // behind it; they are matched apart so that the words between them may vary.
  EXPECT_THAT(refused.error().String(), HasSubstr("tls: handshake: "));
  EXPECT_THAT(refused.error().String(), HasSubstr("protocol version"));
}

// Runs s_client against our server on a loopback listener.
struct SClientRun {
  // output is what s_client printed and keylog the content of its key log file; our_keylog holds
  // the lines our server passed to KeyLogWriter.
  std::string output, keylog;
  std::vector<std::string> our_keylog;
  ClientHelloInfo hello;
  ConnectionState state;
  std::string received;
};

// Does one full exchange: listen, start s_client, accept, handshake, read one message, answer,
// shut down. server.GetCertificate must be set, because the wrapper installed here calls it
// without a check. When listening or accepting fails, the test is marked failed and a partly
// filled run comes back.
SClientRun RunSClient(Config server, std::vector<std::string> args) {
  SClientRun run;
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(ln);
  if (!ln) return run;
  std::string keylog = ::testing::TempDir() + "/sclient.keylog";
  // s_client appends to its key log file and every run uses the same path, so lines left from an
  // earlier run would otherwise mix with this one's.
  std::remove(keylog.c_str());
  // -verify_return_error makes a certificate failure abort the handshake instead of only being
  // printed. -ign_eof keeps s_client running after its stdin closes, so that it can still print
  // the server's answer.
  std::vector<std::string> argv = {"openssl",
                                   "s_client",
                                   "-connect",
                                   (*ln)->LocalAddr().String(),
                                   "-CAfile",
                                   Fixture("ca.pem"),
                                   "-verify_return_error",
                                   "-keylogfile",
                                   keylog,
                                   "-ign_eof"};
  argv.insert(argv.end(), args.begin(), args.end());
  server.KeyLogWriter = [&](std::string_view l) { run.our_keylog.emplace_back(l); };
  // The caller's callback is copied out before the field is overwritten and captured by value;
  // calling server.GetCertificate from inside the wrapper would recurse.
  auto get = server.GetCertificate;
  server.GetCertificate = [&, get](const ClientHelloInfo& hi) {
    run.hello = hi;
    return get(hi);
  };
  Proc proc(argv);
  auto accepted = (*ln)->Accept();
  EXPECT_TRUE(accepted);
  if (!accepted) return run;
  auto conn = Server(std::move(*accepted), server);
  conn->SetDeadline(Now().Add(10 * Second));
  auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
  Error err = conn->Handshake(ctx);
  cancel();
  EXPECT_FALSE(err) << err.String() << "\n" << proc.Output();
  run.state = conn->ConnectionState();
  proc.Send("ping\n");
  uint8_t buf[64];
  auto r = conn->Read(buf);
  run.received.assign(reinterpret_cast<char*>(buf), r.n);
  conn->WriteString("pong from server\n");
  // close_notify is what tells s_client to finish. Under -ign_eof a closed stdin does not end it,
  // so without this step WaitExit would run into its timeout.
  conn->CloseWrite();
  proc.CloseStdin();
  run.output = proc.WaitExit();
  conn->Close();
  // Read only after WaitExit, when s_client has had the chance to write all its lines.
  run.keylog = testing::ReadFile(keylog);
  return run;
}

TEST(OpenSSLClient, ServerFeatures) {
  Config s;
  s.Certificates = {LoadCert("a")};
  s.NextProtos = {"h2", "http/1.1"};
  // Held by shared_ptr and captured by value, so copies of the Config share one certificate, and
  // it lives as long as any copy of the callback.
  auto b = std::make_shared<const Certificate>(LoadCert("b"));
  s.GetCertificate = [b](const ClientHelloInfo& hi) -> Result<std::shared_ptr<const Certificate>> {
    if (hi.ServerName == "b.test") return b;
    return nullptr;
  };
  // The client names h2 last, yet h2 must win: the server walks its own list {"h2", "http/1.1"}
  // and takes the first entry that the client offers too.
  SClientRun run = RunSClient(s, {"-servername", "b.test", "-alpn", "spdy/3,http/1.1,h2"});
  EXPECT_EQ(run.hello.ServerName, "b.test");
  EXPECT_EQ(run.hello.SupportedProtos, (std::vector<std::string>{"spdy/3", "http/1.1", "h2"}));
  EXPECT_EQ(run.state.NegotiatedProtocol, "h2");
  EXPECT_EQ(run.state.ServerName, "b.test");
  EXPECT_EQ(run.received, "ping\n");
  EXPECT_THAT(run.output, HasSubstr("ALPN protocol: h2"));
  EXPECT_THAT(run.output, HasSubstr("subject=CN = b"));
  EXPECT_THAT(run.output, HasSubstr("Verify return code: 0 (ok)"));
  EXPECT_THAT(run.output, HasSubstr("pong from server"));
  // Both ends log the same secrets.
  std::set<std::string> theirs, ours(run.our_keylog.begin(), run.our_keylog.end());
  std::istringstream in(run.keylog);
  for (std::string line; std::getline(in, line);) {
    // The file may hold comment and blank lines that KeyLogWriter does not deliver. Sets make the
    // comparison independent of the order in which each end logs.
    if (!line.empty() && line[0] != '#') theirs.insert(line);
  }
  // A TLS 1.3 handshake without early data logs five secrets: the handshake and application
  // traffic secrets of each side, and the exporter secret.
  EXPECT_EQ(ours.size(), 5u);
  EXPECT_EQ(ours, theirs);

  // Without SNI, the Certificates fallback; TLS 1.2 on request.
  SClientRun plain = RunSClient(s, {"-tls1_2", "-noservername", "-verify_hostname", "a.test"});
  EXPECT_EQ(plain.hello.ServerName, "");
  EXPECT_EQ(plain.state.Version, VersionTLS12);
  // The empty SNI name makes the callback return null, so the server falls back to Certificates
  // and presents a.
  EXPECT_THAT(plain.output, HasSubstr("subject=CN = a"));
  EXPECT_THAT(plain.output, HasSubstr("Verify return code: 0 (ok)"));
  // TLS 1.2 has a single master secret, logged under CLIENT_RANDOM, instead of the separate labels
  // of TLS 1.3.
  EXPECT_THAT(plain.our_keylog.front(), ::testing::StartsWith("CLIENT_RANDOM "));
}

}  // namespace
}  // namespace base::tls
