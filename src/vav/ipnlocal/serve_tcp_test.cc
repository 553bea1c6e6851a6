// Serve's TCP ports through the backend's serve handler: raw forwards to real peers (a
// half-closing nc client, nginx reading PROXY headers), TLS termination and HTTPS ports with a
// test certificate (curl, openssl s_client), and the byte meters of VIP services (promtool).
#include "vav/ipnlocal/serve_tcp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/defer.h"
#include "base/format.h"
#include "lkd/lkd.h"
#include "testing/threads.h"
#include "util/usermetric/usermetric.h"
#include "vav/ipnlocal/cert_hooks.h"
#include "vav/ipnlocal/serve_fixture_test.h"

namespace ipnlocal {
namespace {

using base::netip::ParseAddrPort;
using coretest::ReadToEnd;
using coretest::Send;
using servetest::ServeFixture;
using ::testing::HasSubstr;
using testing::nettest::Shell;

// Turns each byte into two hex digits, so "\r\n" gives "0d0a". The header's binary form holds NUL
// bytes and this keeps a mismatch readable in the failure output. Iterating as unsigned char
// matters: a byte such as 0xfd must print as "fd" and not sign-extend to eight digits.
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += base::Sprintf("%02x", int(c));
  return out;
}

TEST(ProxyProtocolHeader, Forms) {
  struct Case {
    int version;
    // want is the whole header in hex and err a piece of the error's text. Each case fills exactly
    // one of the two, and an empty err is what selects the success branch in the loop below.
    std::string src, dst, want, err;
  } cases[] = {
      {1, "100.64.0.5:40000", "100.64.0.1:8080",
       Hex("PROXY TCP4 100.64.0.5 100.64.0.1 40000 8080\r\n"), ""},
      {1, "[fd7a:115c:a1e0::5]:1", "[::1]:65535",
       Hex("PROXY TCP6 fd7a:115c:a1e0::5 ::1 1 65535\r\n"), ""},
      {2, "100.64.0.5:40000", "100.64.0.1:8080",
       "0d0a0d0a000d0a515549540a"
       "21"
       "11"
       "000c"
       "64400005"
       "64400001"
       "9c40"
       "1f90",
       ""},
      {2, "[::1]:1", "[::2]:2",
       "0d0a0d0a000d0a515549540a"
       "21"
       "21"
       "0024"
       "00000000000000000000000000000001"
       "00000000000000000000000000000002"
       "0001"
       "0002",
       ""},
      {0, "100.64.0.5:1", "100.64.0.1:2", "", "unknown PROXY protocol version 0"},
      {3, "100.64.0.5:1", "100.64.0.1:2", "", "unknown PROXY protocol version 3"},
      {1, "100.64.0.5:1", "[::1]:2", "", "not of one family"},
  };
  for (const auto& c : cases) {
    auto got = proxyProtocolHeader(c.version, *ParseAddrPort(c.src), *ParseAddrPort(c.dst));
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.src << ": " << got.error().String();
      EXPECT_EQ(Hex(*got), c.want) << c.version << " " << c.src;
    } else {
      // Asserted, not expected, because the next line calls error(), which has a meaning only when
      // there is no header.
      ASSERT_FALSE(got) << c.version << " " << c.src;
      EXPECT_THAT(got.error().String(), HasSubstr(c.err));
    }
  }
}

// A free loopback TCP port (bound and released).
uint16_t FreePort() {
  // Port 0 lets the kernel choose an unused port. The number has to be read from the listener
  // before Close. After that nothing listens there, which DialFailureLoggedOnce relies on to get
  // its dial refused.
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l);
  uint16_t p = (*l)->LocalAddr().IP.Port();
  (void)(*l)->Close();
  return p;
}

// Reads the whole request until the client's end of stream, then answers with its length.
constexpr std::string_view kAnswerAfterEOF = R"PY(
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0)); s.listen(4)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    data = b""
    while True:
        b = c.recv(65536)
        if not b: break
        data += b
    c.sendall(b"got %d bytes\n" % len(data))
    c.close()
)PY";

// Gives every test a scratch directory, helper servers and replaceable certificate hooks. The
// hooks are process-wide, so the fixture saves what they held before a test installs its own and
// puts it back in the destructor, which GoogleTest runs after TearDown.
class ServeTCP : public ServeFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    // A fatal assertion inside the base SetUp returns from that function alone, so the failure has
    // to be looked for here before going on. Derived fixtures and tests repeat the check after
    // their own helpers for the same reason.
    if (HasFatalFailure()) return;
    // The process id in the name keeps test processes running side by side out of each other's
    // files. Clearing the directory first removes what an earlier process with the same id may
    // have left behind.
    dir_ = std::filesystem::temp_directory_path() / ("lk-servetcp-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  // Order matters here. nginx runs as a daemon and so is not among procs_; it is stopped through
  // its own command, which reads the configuration and pid file in dir_. The directory is
  // therefore removed last, after the pid file's disappearance has shown that nginx is gone.
  void TearDown() override {
    procs_.clear();
    // Non-empty only once StartNginx has run, so tests without nginx skip the stop command and its
    // wait of up to 10 seconds.
    if (!nginxConf_.empty()) {
      Shell("nginx -p " + dir_.string() + " -c " + nginxConf_ + " -s stop 2>/dev/null");
      coretest::WaitFor([&] { return !std::filesystem::exists(dir_ / "nginx.pid"); },
                        std::chrono::seconds(10));
    }
    ServeFixture::TearDown();
    std::filesystem::remove_all(dir_);
  }
  void Need(const std::string& tools, const std::string& pkgs) {
    if (Shell("command -v " + tools).first != 0) GTEST_FAIL() << "needs Debian packages " << pkgs;
  }

  // nginx on a loopback port behind "listen ... proxy_protocol", answering each request with
  // the PROXY header's client and server address and port.
  uint16_t StartNginx() {
    const uint16_t port = FreePort();
    // Recorded before nginx is started, so TearDown also tries to stop it when a later step of the
    // start fails.
    nginxConf_ = (dir_ / "nginx.conf").string();
    // The pid file, error log and five temp paths all point into dir_, which takes the first seven
    // arguments of the format; the port is the eighth. The string is raw, so the \n in the return
    // line reaches nginx as two characters and nginx itself turns it into the newline the tests
    // expect.
    std::ofstream(nginxConf_) << base::Sprintf(R"(daemon on;
pid %s/nginx.pid;
error_log %s/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path %s; proxy_temp_path %s; fastcgi_temp_path %s; uwsgi_temp_path %s; scgi_temp_path %s;
  server {
    listen 127.0.0.1:%d proxy_protocol;
    location / { return 200 "$proxy_protocol_addr $proxy_protocol_port $proxy_protocol_server_addr $proxy_protocol_server_port\n"; }
  }
}
)",
                                               dir_.string(), dir_.string(), dir_.string(),
                                               dir_.string(), dir_.string(), dir_.string(),
                                               dir_.string(), port);
    auto [rc, out] = Shell("nginx -p " + dir_.string() + " -c " + nginxConf_ + " 2>&1");
    EXPECT_EQ(rc, 0) << out;
    // Waits until the port takes connections. The probe connects and drops the connection without
    // sending a PROXY header, which is enough to show that nginx listens.
    coretest::WaitFor(
        [&] {
          return base::net::Dial(base::Background(), "tcp", base::Sprintf("127.0.0.1:%d", port))
              .has_value();
        },
        std::chrono::seconds(10));
    return port;
  }

  // haproxy on a loopback port behind "bind ... accept-proxy", answering as nginx does above
  // (with accept-proxy, its source and destination fetches are the PROXY header's).
  uint16_t StartHaproxy() {
    const uint16_t port = FreePort();
    // The doubled %% passes through Sprintf as a single %, so haproxy sees %[src] and the other
    // fetches in its own log-format syntax. The reply has the same four fields and newline as
    // nginx's, which lets one expected string serve both peers.
    std::ofstream(dir_ / "haproxy.cfg") << base::Sprintf(R"(defaults
  mode http
  timeout connect 5s
  timeout client 20s
  timeout server 20s
frontend f
  bind 127.0.0.1:%d accept-proxy
  http-request return status 200 content-type text/plain lf-string "%%[src] %%[src_port] %%[dst] %%[dst_port]\n"
)",
                                                         port);
    // exec replaces the shell with haproxy and -db keeps haproxy in the foreground, so the process
    // held in procs_ is the server itself and not a parent that has already exited.
    procs_.push_back(
        testing::nettest::StartHere("exec haproxy -db -f " + (dir_ / "haproxy.cfg").string()));
    coretest::WaitFor(
        [&] {
          return base::net::Dial(base::Background(), "tcp", base::Sprintf("127.0.0.1:%d", port))
              .has_value();
        },
        std::chrono::seconds(10));
    return port;
  }

  // A self-signed certificate for n1.net.example served by the certificate hook.
  void InstallCert() {
    // The self-signed certificate is written to ca() and doubles as the trust anchor the tests
    // hand to curl and openssl. The name is also put into subjectAltName because TLS clients match
    // the host name against that field.
    const std::string key = (dir_ / "k.pem").string();
    auto kp = servetest::SelfSigned("/CN=n1.net.example", ca(), key,
                                    "-addext subjectAltName=DNS:n1.net.example");
    ASSERT_TRUE(kp) << kp.error().String();
    auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    TLSCertKeyPair pair;
    pair.CertPEM = bytes(servetest::ReadFile(ca()));
    pair.KeyPEM = bytes(servetest::ReadFile(key));
    // The old hook is saved first, then emptied, then set. The new function captures this for
    // certMu_ and certCalls_, so it must not stay installed longer than the fixture lives; the
    // destructor sees to that.
    savedCert_ = HookGetCertPEM;
    HookGetCertPEM = {};
    HookGetCertPEM.Set([this, pair](const base::Context& ctx, LocalBackend&,
                                    const std::string& domain,
                                    base::Duration minValidity) -> base::Result<TLSCertKeyPair> {
      {
        // The hook can run on a connection's thread while the test reads certCalls_, hence the
        // lock. The call is recorded before the name is looked at, so requests for names that are
        // then refused are counted too.
        std::lock_guard lk(certMu_);
        const auto d = ctx.Deadline();
        certCalls_.push_back({minValidity, d ? d->Sub(base::Now()) : base::Duration(-1)});
      }
      if (domain == "n1.net.example") return pair;
      return std::unexpected(base::NewError("no certificate for " + domain));
    });
    restoreCert_ = true;
  }
  // A tls-alpn-01 challenge pending for n1.net.example: a second self-signed certificate (CN
  // acme-challenge), offered to hellos that name n1.net.example and offer "acme-tls/1".
  void InstallChallenge() {
    // Uses file names of its own, cc.pem and ck.pem, so the certificate InstallCert wrote as c.pem
    // and k.pem stays in place. Tests can then tell by the subject which of the two was presented.
    const std::string cert = (dir_ / "cc.pem").string(), key = (dir_ / "ck.pem").string();
    auto kp = servetest::SelfSigned("/CN=acme-challenge", cert, key);
    ASSERT_TRUE(kp) << kp.error().String();
    // Both hooks share this predicate, so the challenge certificate and the "acme-tls/1" protocol
    // are given for the same hellos. A hello with the right name that offers just "h2" matches
    // neither and gets the ordinary certificate.
    auto pending = [](const base::tls::ClientHelloInfo& h) {
      const auto& p = h.SupportedProtos;
      return h.ServerName == "n1.net.example" &&
             std::find(p.begin(), p.end(), "acme-tls/1") != p.end();
    };
    // Both hooks are saved before the flag is raised and before either is emptied, so from here on
    // the destructor has the right values to restore.
    savedALPNCert_ = HookGetACMETLSALPNCert;
    savedALPNProto_ = HookGetACMETLSALPNProto;
    restoreALPN_ = true;
    HookGetACMETLSALPNCert = {};
    HookGetACMETLSALPNProto = {};
    HookGetACMETLSALPNCert.Set(
        [c = *kp, pending](LocalBackend&, const base::tls::ClientHelloInfo& h) {
          return pending(h) ? std::pair(c, true) : std::pair(base::tls::Certificate{}, false);
        });
    HookGetACMETLSALPNProto.Set([pending](LocalBackend&, const base::tls::ClientHelloInfo& h) {
      return pending(h) ? std::pair(std::string("acme-tls/1"), true)
                        : std::pair(std::string(), false);
    });
  }
  // The python3 backend above; its port, empty when it did not start.
  std::string StartAnswerAfterEOF() {
    std::ofstream(dir_ / "eof.py") << kAnswerAfterEOF;
    // python3 -u and the script's flush push the port line out at once; buffered in a pipe, it
    // could stay unseen while the script loops in accept.
    procs_.push_back(testing::nettest::StartHere("exec python3 -u " + (dir_ / "eof.py").string()));
    std::string port;
    coretest::WaitFor(
        [&] {
          std::string o = procs_.back()->Output();
          // The port counts as known only when its whole line has arrived. Without the newline
          // check, output caught half way could turn 43121 into 43. If no line comes within 20
          // seconds the result stays empty, which the callers assert on.
          if (o.find('\n') == std::string::npos) return false;
          port = o.substr(0, o.find('\n'));
          return true;
        },
        std::chrono::seconds(20));
    return port;
  }
  std::string ca() const { return (dir_ / "c.pem").string(); }
  // The flags guard the restore: for a test that installed nothing, savedCert_ and the two ALPN
  // copies are default values, and assigning them would wipe the hooks for the tests that follow
  // in this process.
  ~ServeTCP() override {
    if (restoreCert_) HookGetCertPEM = savedCert_;
    if (restoreALPN_) {
      HookGetACMETLSALPNCert = savedALPNCert_;
      HookGetACMETLSALPNProto = savedALPNProto_;
    }
  }

  std::filesystem::path dir_;
  std::string nginxConf_;
  std::vector<std::unique_ptr<testing::nettest::Proc>> procs_;
  decltype(HookGetCertPEM) savedCert_;
  bool restoreCert_ = false;
  // What the certificate hook was asked: the minimum validity and the time left before the
  // context's deadline (-1 without one).
  std::mutex certMu_;
  // Filled from the certificate hook and guarded by certMu_.
  std::vector<std::pair<base::Duration, base::Duration>> certCalls_;
  decltype(HookGetACMETLSALPNCert) savedALPNCert_;
  decltype(HookGetACMETLSALPNProto) savedALPNProto_;
  bool restoreALPN_ = false;
};

// The python backend answers only after it has seen end of stream, and nc -N shuts down its
// sending side once its input ends. So the answer arrives only if the forward passes the
// half-close on and still keeps the other direction open. A forward that closed both ways would
// lose the reply; one that passed nothing on would run into the timeout.
TEST_F(ServeTCP, HalfClosingClientGetsTheAnswer) {
  Need("nc python3", "netcat-openbsd python3");
  const std::string port = StartAnswerAfterEOF();
  ASSERT_FALSE(port.empty());
  ASSERT_EQ(Set(R"({"TCP":{"5000":{"TCPForward":"127.0.0.1:)" + port + R"("}}})"), nullptr);
  const std::string addr = Listen(5000);
  // Split at the last colon, because nc takes host and port as separate arguments.
  const std::string host = addr.substr(0, addr.rfind(':')),
                    lport = addr.substr(addr.rfind(':') + 1);
  auto [rc, out] =
      Shell("head -c 100000 /dev/zero | timeout 20 nc -N " + host + " " + lport + " 2>&1");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "got 100000 bytes\n");
}

TEST_F(ServeTCP, ProxyHeaderReadByNginxAndHaproxy) {
  Need("nginx haproxy curl", "nginx-light haproxy curl");
  const uint16_t peers[] = {StartNginx(), StartHaproxy()};
  struct Case {
    int version;
    std::string src, want;  // want: client and server address and port, %d the backend's port
  } cases[] = {
      {1, "100.64.0.5:40000", "100.64.0.5 40000 100.64.0.1 %d\n"},
      {2, "100.64.0.5:40000", "100.64.0.5 40000 100.64.0.1 %d\n"},
      // A v4-mapped client is announced as IPv4.
      {2, "[::ffff:100.64.0.6]:41000", "100.64.0.6 41000 100.64.0.1 %d\n"},
      {2, "[fd7a:115c:a1e0::2]:42000", "fd7a:115c:a1e0::2 42000 fd7a:115c:a1e0::1 %d\n"},
      {1, "[fd7a:115c:a1e0::2]:42000", "fd7a:115c:a1e0::2 42000 fd7a:115c:a1e0::1 %d\n"},
  };
  // The port is opened once, before any configuration names it. Each case then replaces the
  // configuration, so its connection has to be handled by the one in force at that moment.
  const std::string addr = Listen(6000);
  for (const uint16_t np : peers) {
    for (const auto& c : cases) {
      ASSERT_EQ(
          Set(base::Sprintf(R"({"TCP":{"6000":{"TCPForward":"127.0.0.1:%d","ProxyProtocol":%d}}})",
                            np, c.version)),
          nullptr);
      // curl really connects over loopback. This sets the client address the serve handler is
      // given for the next connection, and that address is what the header must announce.
      From(*ParseAddrPort(c.src));
      auto [rc, out] = Shell("timeout 20 curl -sS http://" + addr + "/ 2>&1");
      EXPECT_EQ(out, base::Sprintf(c.want.c_str(), np))
          << (np == peers[0] ? "nginx " : "haproxy ") << c.version << " " << c.src;
    }
  }
}

// The setting is accepted together with a unix backend and the refusal comes per connection: the
// backend sees a connection that ends without a byte, the client gets an empty stream, and the
// reason goes to the log.
TEST_F(ServeTCP, ProxyHeaderRefusedForUnixBackend) {
  const std::string sock = (dir_ / "b.sock").string();
  int lfd = servetest::BindUnix(sock);
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(Set(R"({"TCP":{"6001":{"TCPForward":"unix:)" + sock + R"(","ProxyProtocol":2}}})"),
            nullptr);
  const std::string addr = Listen(6001);
  std::thread backend([&] {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    // The receive timeout turns a connection that is wrongly kept open into a read result of -1,
    // which fails the comparison with 0 after 10 seconds instead of blocking the thread and the
    // join.
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[16];
    EXPECT_EQ(::read(c, b, sizeof b), 0) << "bytes reached the unix backend";
    ::close(c);
  });
  auto c = base::net::Dial(base::Background(), "tcp", addr);
  ASSERT_TRUE(c);
  (void)(*c)->Write(std::span(reinterpret_cast<const uint8_t*>("hi"), 2));
  uint8_t b[8];
  EXPECT_EQ((*c)->Read(b).n, 0u);
  backend.join();
  ::close(lfd);
  // The client can see its stream end before the handler has logged, so the line is waited for.
  EXPECT_TRUE(coretest::WaitFor(
      [&] {
        return n.logs.Has("PROXY protocol is not supported with non-TCP backend unix:" + sock);
      },
      std::chrono::seconds(10)))
      << n.logs.All();
}

TEST_F(ServeTCP, DialFailureLoggedOnce) {
  // A port that was just released, so the forward's dial is refused. The client's own connection
  // is still accepted first, and the failure reaches it as an end of stream without data.
  const uint16_t dead = FreePort();
  ASSERT_EQ(Set(base::Sprintf(R"({"TCP":{"6002":{"TCPForward":"127.0.0.1:%d"}}})", dead)), nullptr);
  const std::string addr = Listen(6002);
  auto c = base::net::Dial(base::Background(), "tcp", addr);
  ASSERT_TRUE(c);
  uint8_t b[8];
  EXPECT_EQ((*c)->Read(b).n, 0u);
  const std::string want = base::Sprintf(
      "localbackend: failed to TCP proxy port 6002 (from 100.64.0.2:40000) to 127.0.0.1:%d", dead);
  EXPECT_TRUE(coretest::WaitFor([&] { return n.logs.Has(want); }, std::chrono::seconds(10)));
  // Counts every line with the common part of the message, not just the exact text waited for
  // above, so a second report in other words would show up as 2. The lines are walked under the
  // log's own mutex because the backend may still be writing.
  int logged = 0;
  {
    std::lock_guard lk(n.logs.mu);
    for (const auto& l : n.logs.lines) logged += l.find("failed to TCP proxy") != std::string::npos;
  }
  EXPECT_EQ(logged, 1) << n.logs.All();
}

// nginx speaks plain HTTP behind a PROXY header here, so getting its answer over https shows that
// TLS was ended by the serve port and that the header went out ahead of the decrypted bytes.
TEST_F(ServeTCP, TerminateTLSForwardsPlainStream) {
  Need("nginx curl openssl", "nginx-light curl openssl");
  InstallCert();
  if (HasFatalFailure()) return;
  const uint16_t np = StartNginx();
  ASSERT_EQ(
      Set(base::Sprintf(
          R"({"TCP":{"443":{"TCPForward":"127.0.0.1:%d","TerminateTLS":"n1.net.example","ProxyProtocol":1}}})",
          np)),
      nullptr);
  const std::string addr = Listen(443);
  const std::string lport = addr.substr(addr.rfind(':') + 1);
  // --resolve points the name at the loopback port Listen returned. curl still sends
  // n1.net.example in its hello and checks the certificate against it, which connecting by address
  // would not do.
  auto [rc, out] =
      Shell("timeout 20 curl -sS --cacert " + ca() + " --resolve n1.net.example:" + lport +
            ":127.0.0.1 https://n1.net.example:" + lport + "/ 2>&1");
  EXPECT_EQ(out, base::Sprintf("100.64.0.2 40000 100.64.0.1 %d\n", np));
  {
    // The certificate is asked for with no minimum validity, under a 60-second deadline.
    std::lock_guard lk(certMu_);
    ASSERT_FALSE(certCalls_.empty());
    for (const auto& [validity, left] : certCalls_) {
      EXPECT_EQ(validity, base::Duration{});
      // The time left is measured inside the hook, a little after the deadline was set, so it is
      // slightly under 60 seconds. The lower bound allows 10 seconds of delay on a slow machine
      // while still ruling out a much shorter deadline.
      EXPECT_GT(left, 50 * base::Second);
      EXPECT_LE(left, 60 * base::Second);
    }
  }
  // A name without a certificate fails the handshake.
  auto [rc2, out2] =
      Shell("timeout 20 curl -sS --cacert " + ca() + " --resolve other.example:" + lport +
            ":127.0.0.1 https://other.example:" + lport + "/ 2>&1");
  EXPECT_NE(rc2, 0) << out2;
}

TEST_F(ServeTCP, HTTPSPort) {
  Need("curl openssl", "curl openssl");
  InstallCert();
  if (HasFatalFailure()) return;
  ASSERT_EQ(
      Set(R"({"TCP":{"443":{"HTTPS":true}},"Web":{"n1.net.example:443":{"Handlers":{"/":{"Text":"over tls"}}}}})"),
      nullptr);
  const std::string addr = Listen(443);
  const std::string lport = addr.substr(addr.rfind(':') + 1);
  const std::string resolve = " --resolve n1.net.example:" + lport + ":127.0.0.1 ";
  // The Host header is forced because the web handler is keyed by "n1.net.example:443", while curl
  // would name the port it really dials, lport. The loop covers both protocol versions since each
  // is picked during the TLS handshake.
  for (const char* proto : {"--http1.1", "--http2"}) {
    auto [rc, out] =
        Shell("timeout 20 curl -sS --cacert " + ca() + " " + proto + resolve +
              "-H 'Host: n1.net.example:443' https://n1.net.example:" + lport + "/ 2>&1");
    EXPECT_EQ(out, "over tls") << proto;
  }
  // The echo gives openssl a short input that ends, so s_client leaves after the handshake and
  // does not wait for more. With -CAfile its verification result is meaningful, and 0 means the
  // served certificate matched the one in ca().
  auto [rc, out] =
      Shell("echo | timeout 20 openssl s_client -alpn h2 -servername n1.net.example -CAfile " +
            ca() + " -connect " + addr + " 2>&1");
  EXPECT_THAT(out, HasSubstr("ALPN protocol: h2"));
  EXPECT_THAT(out, HasSubstr("Verify return code: 0 (ok)"));
  // No certificate for the name: the handshake fails and nothing falls back to plain HTTP.
  auto [rc2, out2] = Shell("timeout 20 curl -sS -k --resolve other.example:" + lport +
                           ":127.0.0.1 https://other.example:" + lport + "/ 2>&1");
  // -k switches off curl's own certificate check, so this failure comes from the server's side of
  // the handshake and not from a name mismatch found by curl.
  EXPECT_NE(rc2, 0) << out2;
  auto [rc3, out3] =
      Shell("timeout 20 curl -sS -H 'Host: n1.net.example:443' http://" + addr + "/ 2>&1");
  EXPECT_THAT(out3, ::testing::Not(HasSubstr("over tls")));
}

TEST_F(ServeTCP, ACMEChallengeALPN) {
  Need("openssl python3", "openssl python3");
  InstallCert();
  if (HasFatalFailure()) return;
  InstallChallenge();
  if (HasFatalFailure()) return;
  const std::string backend = StartAnswerAfterEOF();
  ASSERT_FALSE(backend.empty());
  ASSERT_EQ(
      Set(R"({"TCP":{"443":{"HTTPS":true},"8443":{"TCPForward":"127.0.0.1:)" + backend +
          R"(","TerminateTLS":"n1.net.example"}},"Web":{"n1.net.example:443":{"Handlers":{"/":{"Text":"ok"}}}}})"),
      nullptr);
  // Two kinds of TLS port are compared: 443 ends TLS for the web handler, 8443 ends it for a raw
  // forward. An ordinary hello differs between them, as the web port agrees on h2 and the forward
  // negotiates no protocol. A challenge hello must get the same certificate and protocol on both.
  const std::string https = Listen(443), terminate = Listen(8443);
  struct Case {
    std::string addr, alpn, wantALPN, wantSubject;
  } cases[] = {
      {https, "h2", "ALPN protocol: h2", "subject=CN = n1.net.example"},
      {https, "acme-tls/1", "ALPN protocol: acme-tls/1", "subject=CN = acme-challenge"},
      {terminate, "h2", "No ALPN negotiated", "subject=CN = n1.net.example"},
      {terminate, "acme-tls/1", "ALPN protocol: acme-tls/1", "subject=CN = acme-challenge"},
  };
  for (const auto& c : cases) {
    auto [rc, out] = Shell("echo | timeout 20 openssl s_client -alpn " + c.alpn +
                           " -servername n1.net.example -connect " + c.addr + " 2>&1");
    const std::string what = (c.addr == https ? "HTTPS " : "TerminateTLS ") + c.alpn;
    EXPECT_THAT(out, HasSubstr(c.wantALPN)) << what;
    EXPECT_THAT(out, HasSubstr(c.wantSubject)) << what;
  }
  EXPECT_TRUE(n.logs.Has("serve: accepting ACME tls-alpn-01 challenge for \"n1.net.example\""));
}

// A second backend outside netstack-only mode (built without a registry), so its serve ports
// get OS listeners on its self addresses: 127.0.0.1, which its interface snapshot holds, and
// 100.64.0.1, which no interface holds. Its bind backoff runs on a fake clock.
class ServeOSListener : public ServeTCP {
 protected:
  void SetUp() override {
    ServeTCP::SetUp();
    // Returning here leaves b null, which is why TearDown tests it before use.
    if (HasFatalFailure()) return;
    LocalBackend::Options o;
    o.Logf = logs.Logf();
    b = std::make_unique<LocalBackend>(std::move(o));
    // The fake clock and the interface list go in before the login and the network map, so they
    // are in place by the time the backend has an address to listen on.
    ServeTestPeer::SetListenerEnv(*b, &clock, {"127.0.0.1/8"});
    ASSERT_EQ(servetest::LogIn(*b), nullptr);
    SelfAddrs({"127.0.0.1/32", "100.64.0.1/32"});
  }
  void TearDown() override {
    // Stops the backend before the base fixture is taken down. A test that has already shut b down
    // itself reaches this as a second call.
    if (b) b->Shutdown();
    ServeTCP::TearDown();
  }
  void SelfAddrs(const std::vector<std::string>& addrs) {
    // Each call installs a fresh map whose one node has just these addresses, so an address that
    // is not listed again is dropped from the node.
    b->SetNetMap(testutil::Map(testutil::MakeNode({.id = 1, .addrs = addrs}), {}));
  }
  base::Error SetOn(LocalBackend& lb, const std::string& json) {
    return lb.SetServeConfig(*servetest::Parse(json), "");
  }
  bool Logged(const std::string& s, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return coretest::WaitFor([&] { return logs.Has(s); }, limit);
  }
  // What a half-closing nc gets back from the forward at host:port.
  static std::string HalfClose(const std::string& host, uint16_t port) {
    // Returns the output alone and drops the exit status. stderr is merged in, so an nc error
    // message appears in the comparison's failure text.
    return Shell(
               base::Sprintf("head -c 100000 /dev/zero | timeout 20 nc -N %s %d 2>&1", host, port))
        .second;
  }

  coretest::Logs logs;
  base::FakeClock clock;
  // Declared after logs and clock because members are destroyed in reverse order: the backend
  // holds a pointer to the clock and logs through logs, so it has to go first.
  std::unique_ptr<LocalBackend> b;
};

TEST_F(ServeOSListener, BindRetriesWarnsOnlyForInterfaceAddressesAndClosesWithThePort) {
  Need("nc python3", "netcat-openbsd python3");
  const std::string backend = StartAnswerAfterEOF();
  ASSERT_FALSE(backend.empty());
  // Another socket holds the port on 127.0.0.1 until released below.
  auto blocker = base::net::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(blocker);
  const uint16_t port = (*blocker)->LocalAddr().IP.Port();
  const std::string config =
      base::Sprintf(R"({"TCP":{"%d":{"TCPForward":"127.0.0.1:%s"}}})", port, backend);
  ASSERT_EQ(SetOn(*b, config), nullptr);

  const std::string on127 = base::Sprintf("127.0.0.1:%d", port),
                    on100 = base::Sprintf("100.64.0.1:%d", port);
  EXPECT_TRUE(Logged("localListener failed to listen on " + on127 + ", backing off: "))
      << logs.All();
  // Waits until two timers are pending on the fake clock. Advancing it earlier could miss a
  // listener that had not begun to wait, and its timer would then never fire.
  ASSERT_TRUE(clock.BlockUntil(2)) << "both listeners wait out their backoff on the clock";
  EXPECT_TRUE(logs.Has("serve-listener: [v1] backoff: "));
  EXPECT_FALSE(logs.Has("failed to listen on " + on100)) << "no interface holds it";

  // Released, the port is bound once the backoff's timer fires, not before.
  (void)(*blocker)->Close();
  // Real time passes while the fake clock stands still, so a retry driven by anything other than
  // that clock would bind now and show in the log.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(logs.Has("listening on " + on127));
  clock.Advance(20 * base::Millisecond);  // past the first delay (at most 15 ms)
  ASSERT_TRUE(Logged("listening on " + on127)) << logs.All();
  EXPECT_EQ(HalfClose("127.0.0.1", port), "got 100000 bytes\n");
  EXPECT_FALSE(logs.Has("failed to listen on " + on100));

  // New addresses get listeners; the old address keeps its own.
  SelfAddrs({"127.0.0.2/32"});
  ASSERT_TRUE(Logged(base::Sprintf("listening on 127.0.0.2:%d", port))) << logs.All();
  EXPECT_EQ(HalfClose("127.0.0.1", port), "got 100000 bytes\n");
  EXPECT_EQ(HalfClose("127.0.0.2", port), "got 100000 bytes\n");

  // Dropping the port closes its listeners on every address, the one still backing off too.
  ASSERT_EQ(SetOn(*b, "{}"), nullptr);
  // Looked up without waiting: the closing lines have to be in the log by the time SetServeConfig
  // returns. The end of the listener that was still backing off is reported from its own retry
  // loop, so that line is waited for below.
  for (const std::string& ap : {on127, on100, base::Sprintf("127.0.0.2:%d", port)}) {
    EXPECT_TRUE(logs.Has("closing listener " + ap)) << ap;
  }
  EXPECT_TRUE(Logged("localListener context closed before binding")) << logs.All();
  for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
    EXPECT_FALSE(base::net::Dial(base::Background(), "tcp", base::Sprintf("%s:%d", host, port)))
        << host;
  }

  // A netstack-only node opens no OS listener at all.
  ASSERT_EQ(SetOn(*n.b, config), nullptr);
  // The other backend is given the same configuration but logs to n.logs, so a listener of its own
  // would show there and not in the logs of b.
  EXPECT_FALSE(n.logs.Has("serve-listener")) << n.logs.All();
}

TEST_F(ServeOSListener, ClosedWhenNoConfigIsInForceAndAtShutdown) {
  Need("python3", "python3");
  const std::string backend = StartAnswerAfterEOF();
  ASSERT_FALSE(backend.empty());
  const uint16_t port = FreePort();
  const std::string ap = base::Sprintf("127.0.0.1:%d", port);
  ASSERT_EQ(
      SetOn(*b, base::Sprintf(R"({"TCP":{"%d":{"TCPForward":"127.0.0.1:%s"}}})", port, backend)),
      nullptr);
  ASSERT_TRUE(Logged("listening on " + ap)) << logs.All();

  // A stored configuration that no longer reads leaves none in force: the port is let go.
  ASSERT_EQ(CoreTestPeer::Store(*b).WriteState(vav::ServeConfigKey(ServeTestPeer::ProfileID(*b)),
                                               std::string_view("not json")),
            nullptr);
  // Makes the backend take up its stored configuration again. Writing to the store alone goes past
  // SetServeConfig, so the running listeners would not learn of it.
  ServeTestPeer::Reintercept(*b);
  EXPECT_TRUE(logs.Has("closing listener " + ap)) << logs.All();
  EXPECT_FALSE(base::net::Dial(base::Background(), "tcp", ap));

  // Shutdown closes the listener and ends the connections it accepted.
  ASSERT_EQ(
      SetOn(*b, base::Sprintf(R"({"TCP":{"%d":{"TCPForward":"127.0.0.1:%s"}}})", port, backend)),
      nullptr);
  base::Result<std::unique_ptr<base::net::Conn>> c;
  // The bind runs in the background, so the dial is repeated until it succeeds. Assigning to the
  // outer c keeps the connection that got through open for the steps below.
  ASSERT_TRUE(coretest::WaitFor([&] {
    return (c = base::net::Dial(base::Background(), "tcp", ap)).has_value();
  })) << logs.All();
  ASSERT_FALSE((*c)->Write(std::span(reinterpret_cast<const uint8_t*>("x"), 1)).err);
  // A client's connect can succeed before the backend has accepted it. Waiting for the count makes
  // sure Shutdown has a live serve connection to end and not merely one in the listen queue.
  ASSERT_TRUE(coretest::WaitFor([&] { return ServeTestPeer::ServeConns(*b) == 1; }));
  const base::Time t0 = base::Now();
  b->Shutdown();
  (void)(*c)->SetReadDeadline(base::Now().Add(10 * base::Second));
  uint8_t buf[16];
  auto r = (*c)->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err);
  // A read that ran into its deadline would also give no bytes and an error. The 10-second
  // deadline against this 5-second limit tells the two apart, and the backend cannot be the one
  // that ended the stream since it waits for the client's end.
  EXPECT_LT(base::Now().Sub(t0), 5 * base::Second);
  EXPECT_FALSE(base::net::Dial(base::Background(), "tcp", ap));
}

// A backend whose system holds a user-metric registry, so the serve byte counters exist.
// A backend that takes every connection, reads it to its end and then holds it, answering
// nothing, until it goes (at most 20 s).
class HoldingBackend {
 public:
  HoldingBackend() {
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    ln_ = std::move(*l);
    accepting_ = std::thread([this] {
      // Accepts at most 64 connections and stops early when the destructor closes the listener and
      // Accept fails. Each connection gets its own thread, so a held one does not keep the next
      // from being taken.
      for (int i = 0; i < 64; i++) {
        auto c = ln_->Accept();
        if (!c) return;
        std::shared_ptr<base::net::Conn> conn = std::move(*c);
        held_.emplace_back([this, conn] {
          (void)conn->SetReadDeadline(base::Now().Add(20 * base::Second));
          (void)base::io::ReadAll(*conn, 1 << 20);
          std::unique_lock lk(mu_);
          // The wait tests done_ under the mutex before sleeping, so a thread that gets here after
          // the destructor's notify returns at once and does not sleep out the 20 seconds.
          cv_.wait_for(lk, std::chrono::seconds(20), [&] { return done_; });
          (void)conn->Close();
        });
      }
    });
  }
  // Closing the listener ends Accept, and joining accepting_ then fixes the contents of held_
  // before they are walked. A thread still reading is not woken by the notify; it goes on at its
  // peer's end of stream or its read deadline. The tests declare their client connections after
  // the backend, so those are destroyed first.
  ~HoldingBackend() {
    (void)ln_->Close();
    accepting_.join();
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    for (auto& t : held_) t.join();
  }
  std::string Port() const { return std::to_string(ln_->LocalAddr().IP.Port()); }

 private:
  std::unique_ptr<base::net::Listener> ln_;
  std::thread accepting_;
  std::vector<std::thread> held_;  // written by accepting_ only, joined after it
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// A failed dial is reported here and gives null, so callers test the pointer or go on to use it
// only where the dial is expected to work.
std::unique_ptr<base::net::Conn> DialTo(const std::string& addr) {
  auto c = base::net::Dial(base::Background(), "tcp", addr);
  EXPECT_TRUE(c) << c.error().String();
  return c ? std::move(*c) : nullptr;
}

TEST_F(ServeTCP, ForwardWaitingForASilentBackendAfterTheClientsEndIsBounded) {
  // Shortened before the port is opened so the bound is reached within the test. The 800 ms of
  // silence that follow exceed it on purpose: the idle time must start to count only at the
  // client's end of stream.
  ServeTestPeer::Bounds(*n.b).idle = 500 * base::Millisecond;
  HoldingBackend backend;
  ASSERT_EQ(Set(R"({"TCP":{"5000":{"TCPForward":"127.0.0.1:)" + backend.Port() + R"("}}})"),
            nullptr);
  auto c = DialTo(Listen(5000));
  ASSERT_NE(c, nullptr);
  // Before its end of stream a client may stay quiet longer than the idle time.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ASSERT_TRUE(Send(*c, "hello"));
  ASSERT_EQ(c->CloseWrite(), nullptr);
  const base::Time t0 = base::Now();
  auto [got, ended] = ReadToEnd(*c, 5 * base::Second);
  EXPECT_TRUE(ended) << "the forward still waits for the backend";
  EXPECT_EQ(got, "");
  // The expected end is about 500 ms after the client's half-close. The backend would hold on for
  // 20 seconds, so ending within 3 shows that the forward gave up by itself.
  EXPECT_LT(base::Now().Sub(t0), 3 * base::Second);
}

// Raw loopback sockets for the ends of a forward, so a test can reset one (SO_LINGER 0).
int ConnectTo(const std::string& addr) {
  // Only the port of addr is used; the connection always goes to 127.0.0.1.
  auto ap = ParseAddrPort(addr);
  if (!ap) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ap->Port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
// The next connection to the listening lfd within ms; -1 without one.
int AcceptWithin(int lfd, int ms) {
  pollfd p{.fd = lfd, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, ms) != 1) return -1;
  return ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
}
// Whether fd's stream ends (end of stream or an error) within ms, after any bytes.
bool EndsWithin(int fd, int ms) {
  // A fixed point in time, with the rest recomputed on each turn, so a stream that keeps sending
  // bytes cannot stretch the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char b[256];
  for (;;) {
    const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                             until - std::chrono::steady_clock::now())
                             .count());
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // The test for left comes first because poll takes a negative timeout as no limit and would
    // block for good.
    if (left <= 0 || ::poll(&p, 1, left) != 1) return false;
    if (::read(fd, b, sizeof b) <= 0) return true;
  }
}
bool SendAndGet(int from, int to, std::string_view msg) {
  if (::write(from, msg.data(), msg.size()) != ssize_t(msg.size())) return false;
  std::string got;
  char b[64];
  // TCP may deliver the message in pieces, so reads are collected until the length is reached. The
  // 3 seconds apply to each wait. Comparing the whole string at the end also catches wrong or
  // surplus bytes.
  while (got.size() < msg.size()) {
    pollfd p{.fd = to, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 3000) != 1) return false;
    ssize_t n = ::read(to, b, sizeof b);
    if (n <= 0) return false;
    got.append(b, size_t(n));
  }
  return got == msg;
}
// With a linger time of zero, close drops the connection with a reset in place of the normal end
// of stream, so the peer's read fails instead of returning 0.
void Reset(int fd) {
  linger l{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// A plain forward's bytes move in the kernel, with no copying threads (its handler waits), and
// the forward ends, its other side closed and its slot given back (one connection per client
// here), however it ends: a reset or close from either side, or a backend silent for the idle
// time after the client's end.
TEST_F(ServeTCP, PlainForwardCopiesOnNoThreadAndEndsBothSides) {
  auto& bounds = ServeTestPeer::Bounds(*n.b);
  bounds.idle = 500 * base::Millisecond;
  bounds.conns.PerClient = 1;
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t sl = sizeof sa;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sl), 0);
  ASSERT_EQ(::listen(lfd, 64), 0);
  // The socket was bound with port 0, so the port the kernel picked is read back into sa for the
  // configuration below.
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &sl), 0);
  // Runs on every way out of the test, including the early return of a failed assertion.
  base::Defer closeListener([&] { ::close(lfd); });
  ASSERT_EQ(
      Set(base::Sprintf(R"({"TCP":{"5000":{"TCPForward":"127.0.0.1:%d"}}})", ntohs(sa.sin_port))),
      nullptr);
  const std::string fwd = Listen(5000);
  // One forward from each of 8 clients, each carrying bytes both ways: a thread each.
  {
    const int before = testing::ThreadCount();
    std::vector<std::pair<int, int>> flows;
    for (int i = 0; i < 8; i++) {
      From(base::netip::AddrPortFrom(base::netip::AddrFrom4({100, 64, 1, uint8_t(i + 1)}), 40000));
      int c = ConnectTo(fwd);
      ASSERT_GE(c, 0);
      int b = AcceptWithin(lfd, 5000);
      ASSERT_GE(b, 0);
      flows.emplace_back(c, b);
      // Bytes in both directions prove that the forward is fully running before threads are
      // counted.
      ASSERT_TRUE(SendAndGet(c, b, "ping") && SendAndGet(b, c, "pong")) << i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Allows one waiting thread per forward and 4 to spare. One additional copying thread per
    // forward would already make 16, above the 12 allowed.
    EXPECT_LE(testing::ThreadCount(), before + 8 + 4) << "threads held by 8 live forwards";
    for (auto [c, b] : flows) {
      ::close(c);
      ::close(b);
    }
  }
  From(servetest::kPeer2);
  struct Case {
    const char* name;
    // An end action sets the descriptor it has closed to -1. The cleanup further down tests for
    // that, since closing the number again could hit a socket that has been given the same one
    // meanwhile.
    std::function<void(int& client, int& backend)> end;
    bool clientSeesEnd, backendSeesEnd;
  };
  const Case cases[] = {
      {"client resets", [](int& c, int&) { Reset(c), c = -1; }, false, true},
      {"client closes", [](int& c, int&) { ::close(c), c = -1; }, false, true},
      {"backend resets", [](int&, int& b) { Reset(b), b = -1; }, true, false},
      {"backend closes", [](int&, int& b) { ::close(b), b = -1; }, true, false},
      {"backend silent after the client's end", [](int& c, int&) { ::shutdown(c, SHUT_WR); }, true,
       true},
  };
  // A new forward of the client; the slot of one still ending comes back soon after.
  auto admit = [&](int& c, int& b) {
    c = b = -1;
    // A refused client still connects, because the serve port accepts before it turns the
    // connection away. Success is therefore judged by a connection arriving at the backend within
    // 200 ms; otherwise the client socket is closed and tried again for up to 3 seconds.
    return coretest::WaitFor(
        [&] {
          if (c >= 0) ::close(c);
          c = ConnectTo(fwd);
          b = c < 0 ? -1 : AcceptWithin(lfd, 200);
          return b >= 0;
        },
        std::chrono::seconds(3));
  };
  int c, b;
  ASSERT_TRUE(admit(c, b));
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(SendAndGet(c, b, "ping") && SendAndGet(b, c, "pong"));
    tc.end(c, b);
    if (tc.clientSeesEnd) {
      EXPECT_TRUE(EndsWithin(c, 3000)) << "the client's side stayed open";
    }
    if (tc.backendSeesEnd) {
      EXPECT_TRUE(EndsWithin(b, 3000)) << "the backend's side stayed open";
    }
    // The forward is over while the test still holds what is left of its sockets.
    int next, nextB;
    // The new forward is asked for before the old sockets are closed below. Closing them first
    // could free the slot by itself and hide a forward that had not ended.
    const bool admitted = admit(next, nextB);
    if (c >= 0) ::close(c);
    if (b >= 0) ::close(b);
    // The forward just admitted becomes the one the next case ends, so each case also starts from
    // a slot the previous one gave back.
    c = next, b = nextB;
    ASSERT_TRUE(admitted) << "the forward still holds the client's slot";
  }
  ::close(c);
  ::close(b);
}

TEST_F(ServeTCP, HTTPHeaderDeadlineIdleTimeoutAndConnectionsPerClient) {
  auto& bounds = ServeTestPeer::Bounds(*n.b);
  bounds.readHeader = 300 * base::Millisecond;
  bounds.idle = 300 * base::Millisecond;
  bounds.conns.PerClient = 2;
  HoldingBackend backend;
  ASSERT_EQ(Set(R"({"TCP":{"80":{"HTTP":true},"5000":{"TCPForward":"127.0.0.1:)" + backend.Port() +
                R"("}},"Web":{"n1.net.example:80":{"Handlers":{"/":{"Text":"hi"}}}}})"),
            nullptr);
  const std::string web = Listen(80), fwd = Listen(5000);
  {
    // A header that never ends, and a kept connection with nothing more to ask: both closed.
    auto slow = DialTo(web), kept = DialTo(web);
    ASSERT_TRUE(Send(*slow, "GET / HTTP/1.1\r\nHost: n1.net.example\r\n"));
    ASSERT_TRUE(Send(*kept, "GET / HTTP/1.1\r\nHost: n1.net.example\r\n\r\n"));
    const base::Time t0 = base::Now();
    auto [slowGot, slowEnded] = ReadToEnd(*slow, 5 * base::Second);
    // Read after the slow connection has ended, yet the time limit covers both, so the two bounds
    // of 300 ms have to run side by side or nearly so.
    auto [keptGot, keptEnded] = ReadToEnd(*kept, 5 * base::Second);
    EXPECT_TRUE(slowEnded);
    EXPECT_TRUE(keptEnded);
    EXPECT_TRUE(keptGot.starts_with("HTTP/1.1 200 ")) << keptGot;
    EXPECT_TRUE(keptGot.ends_with("\r\n\r\nhi")) << keptGot;
    EXPECT_LT(base::Now().Sub(t0), 3 * base::Second);
  }
  // One client holds two forwards (over every serve port); a third is closed before any byte,
  // another client's is served.
  auto f1 = DialTo(fwd), f2 = DialTo(fwd);
  ASSERT_TRUE(Send(*f1, "1") && Send(*f2, "2"));
  // Gives both forwards time to be counted against the client before the third connection arrives;
  // otherwise it might take one of the two slots.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto f3 = DialTo(web);
  auto [got3, ended3] = ReadToEnd(*f3, 5 * base::Second);
  EXPECT_TRUE(ended3);
  EXPECT_EQ(got3, "");
  EXPECT_TRUE(
      n.logs.Has("serve: client 100.64.0.2 holds 2 connections; refusing more until some close"));
  From(servetest::kTagged3);
  auto other = DialTo(web);
  // Connection: close has the server end the stream after its answer, so ReadToEnd returns without
  // waiting for the idle timeout.
  ASSERT_TRUE(Send(*other, "GET / HTTP/1.1\r\nHost: n1.net.example\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(ReadToEnd(*other, 5 * base::Second).first.ends_with("\r\n\r\nhi"));
  // When the client closes one, its slot comes back.
  From(servetest::kPeer2);
  (void)f1->Close();
  // The slot is given back some time after Close returns, so whole requests are repeated until one
  // is answered. f2 is still open, which leaves exactly one slot to win.
  EXPECT_TRUE(coretest::WaitFor([&] {
    auto c = DialTo(web);
    return Send(*c, "GET / HTTP/1.1\r\nHost: n1.net.example\r\nConnection: close\r\n\r\n") &&
           ReadToEnd(*c, 5 * base::Second).first.ends_with("\r\n\r\nhi");
  }));
}

class ServeTCPMetered : public ServeTCP {
 protected:
  void SetUp() override {
    // A reference to the process-wide provider. It is replaced just while the new system is
    // created and put back right after, so later tests are not given a registry. n.sys is swapped
    // before the base SetUp so the fixture starts from the system with the registry.
    auto& p = lkd::SubsystemProviders().NewUserMetricsRegistry;
    auto saved = p;
    p = [] { return std::make_shared<util::usermetric::Registry>(); };
    n.sys = lkd::NewSystem();
    p = saved;
    ServeTCP::SetUp();
  }
};

TEST_F(ServeTCPMetered, VIPServiceBytes) {
  Need("python3 promtool", "python3 prometheus");
  const std::string port = StartAnswerAfterEOF();
  ASSERT_FALSE(port.empty());
  ASSERT_EQ(
      Set(R"({"Services":{"svc:db":{"TCP":{"5432":{"TCPForward":"127.0.0.1:)" + port + R"("}}}}})"),
      nullptr);
  const auto vip = *ParseAddrPort("100.100.1.1:5432");
  EXPECT_EQ(ServeTestPeer::VIPHandler(*n.b, vip, servetest::kPeer2), nullptr)
      << "no service mapped yet";
  ServeTestPeer::MapVIPService(*n.b, vip.Addr(), "svc:db");
  // The address is mapped by now but the service has no port 5433, so there is still no handler
  // and the reason is logged. Before the mapping even the configured port gave none.
  EXPECT_EQ(ServeTestPeer::VIPHandler(*n.b, *ParseAddrPort("100.100.1.1:5433"), servetest::kPeer2),
            nullptr);
  EXPECT_TRUE(n.logs.Has("The destination service doesn't have a TCP handler set."));
  auto h = ServeTestPeer::VIPHandler(*n.b, vip, servetest::kPeer2);
  ASSERT_NE(h, nullptr);

  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::thread serving([&] {
    auto c = (*l)->Accept();
    // The handler runs on this thread until the forward is over, so the join below also marks the
    // point at which the byte counts are final.
    if (c) h(std::move(*c));
  });
  auto c = base::net::Dial(base::Background(), "tcp", (*l)->LocalAddr().String());
  ASSERT_TRUE(c);
  const std::string req(1000, 'x');
  ASSERT_FALSE(
      (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size())).err);
  ASSERT_EQ((*c)->CloseWrite(), nullptr);
  std::string got;
  uint8_t b[64];
  for (;;) {
    auto r = (*c)->Read(b);
    // Bytes are taken before the error is looked at, since a read may return its last data
    // together with the end of the stream.
    got.append(reinterpret_cast<char*>(b), r.n);
    if (r.err) break;
  }
  serving.join();
  (void)(*l)->Close();
  // This answer is 15 bytes long with its newline. It is the outbound figure expected below, while
  // the 1000 bytes of the request are the inbound one: the directions are seen from the service,
  // reads from the client counting as inbound.
  EXPECT_EQ(got, "got 1000 bytes\n");

  std::string prom;
  ASSERT_NE(n.sys->UserMetricsRegistry(), nullptr);
  n.sys->UserMetricsRegistry()->AppendPrometheus(prom);
  EXPECT_THAT(prom, HasSubstr("larkspired_serve_inbound_bytes_total{service=\"svc:db\"} 1000"));
  EXPECT_THAT(prom, HasSubstr("larkspired_serve_outbound_bytes_total{service=\"svc:db\"} 15"));
  std::ofstream(dir_ / "m.prom") << prom;
  // Beyond the two values, promtool parses the whole exposition and checks its format and metric
  // naming.
  auto [rc, out] = Shell("promtool check metrics < " + (dir_ / "m.prom").string() + " 2>&1");
  EXPECT_EQ(rc, 0) << out;
}

}  // namespace
}  // namespace ipnlocal
