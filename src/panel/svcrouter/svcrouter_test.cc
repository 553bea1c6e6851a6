/*
 * Drives the router end to end over loopback. A Front accepts real connections and hands them over
 * as if they came from one fixed mesh client, curl, openssl, a raw socket or Chromium plays the
 * client, and an echo server, nginx or a small local server plays the target. Verdicts come from
 * the status code and the text that comes back, where code 0 means no HTTP response arrived. A
 * Front refers to its Router, so each test declares it after the Router and it is destroyed first.
 * The tests need a shell with curl and openssl, and some also need nginx or chromium.
 */
#include "panel/svcrouter/svcrouter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/http/client_testutil.h"
#include "base/http/server.h"
#include "base/net/net.h"
#include "base/tls/tls.h"
#include "testing/nettest/nettest.h"

namespace panel::svcrouter {
namespace {

namespace ht = base::http::testing;
using base::Sprintf;
using base::netip::AddrPort;
using base::netip::MustParseAddr;

// B's mesh address, from which every test connection claims to come.
const AddrPort kClient = base::netip::AddrPortFrom(MustParseAddr("100.100.1.2"), 41000);

// Keeps the command's output and drops the other half of the pair, so callers judge a command by
// what it printed.
std::string Sh(const std::string& cmd) { return ::testing::nettest::Shell(cmd).second; }

// Stands in for the network stack: accepts loopback connections and hands each to the router
// as a connection from kClient, on port 80 (HandleConn) or 443 (HandleTLSConn).
class Front {
 public:
  // Port 0 lets the system pick a free port, which port() reads back. The loop hands over one
  // connection at a time, because HandleConn and HandleTLSConn return only when the connection is
  // taken or closed.
  Front(Router& r, bool tls) {
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    l_ = std::move(*l);
    loop_ = std::thread([this, &r, tls] {
      for (;;) {
        auto c = l_->Accept();
        if (!c) return;
        if (tls) {
          r.HandleTLSConn(std::move(*c), kClient);
        } else {
          r.HandleConn(std::move(*c), kClient);
        }
      }
    });
  }
  ~Front() {
    // Closing the listener makes the blocked Accept fail, which ends the loop; joining before that
    // would wait forever.
    l_->Close();
    loop_.join();
  }
  int port() const { return l_->LocalAddr().IP.Port(); }

 private:
  std::unique_ptr<base::net::Listener> l_;
  std::thread loop_;
};

// curl to name on the front's port, resolved to loopback: the status line's code, then the
// headers and body. Extra arguments go before the URL.
std::string Curl(const Front& f, const std::string& name, const std::string& path,
                 const std::string& extra = "", const std::string& scheme = "http") {
  // The last line of output is the status code, written by -w after a newline of its own; "%%"
  // survives Sprintf as the single "%" curl expects. The URL carries the front's port, so the Host
  // header has one too and the router must drop it to find the route.
  return Sh(Sprintf("curl -sS -i --max-time 10 --resolve %s:%d:127.0.0.1 %s '%s://%s:%d%s' "
                    "-w '\\n%%{http_code}'",
                    name, f.port(), extra, scheme, name, f.port(), path));
}

// Reads the number after the last newline. curl writes 000 when it got no response, so a failed
// handshake or a closed connection gives 0, as does empty output.
int Code(const std::string& out) {
  size_t nl = out.rfind('\n');
  return std::atoi(out.c_str() + (nl == std::string::npos ? 0 : nl + 1));
}

// A target on loopback that answers with what it received: the request line's path, the Host
// and every header as "Key: value" lines. /status/N answers with status N.
class EchoTarget {
 public:
  EchoTarget() {
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    l_ = std::move(*l);
    srv_.Handler = [this](base::http::ResponseWriter& w, base::http::Request& r) {
      hits_++;
      if (r.URL.Path.starts_with("/status/")) {
        // "/status/" is 8 characters long, so the number starts at offset 8: /status/404 answers
        // 404.
        w.WriteHeader(std::atoi(r.URL.Path.c_str() + 8));
        return;
      }
      std::string out = "URI: " + r.RequestURI + "\nHOST: " + r.Host + "\n";
      for (const auto& [k, vs] : r.Header) {
        for (const auto& v : vs) out += k + ": " + v + "\n";
      }
      w.WriteString(out);
    };
    serve_ = std::thread([this] { srv_.Serve(*l_); });
  }
  ~EchoTarget() {
    // Closing the server makes Serve return, so that the join can finish.
    srv_.Close();
    serve_.join();
  }
  std::string addr() const { return l_->LocalAddr().String(); }
  int hits() const { return hits_; }

 private:
  std::unique_ptr<base::net::Listener> l_;
  base::http::Server srv_;
  std::thread serve_;
  // Atomic because the handler counts on the server's threads while the test reads.
  std::atomic<int> hits_{0};
};

Service Svc(std::string host, std::string target,
            std::vector<base::netip::Addr> allowed = {kClient.Addr()}) {
  Service s;
  // Built before host is moved into Hostnames on the next line. By default the allow-list holds
  // the one address every Front connection claims; passing {} admits nobody.
  s.ID = "svc-" + host;
  s.Hostnames = {std::move(host)};
  s.Target = std::move(target);
  s.AllowedSources = std::move(allowed);
  return s;
}

// A certificate for app.example and *.example, made by openssl.
struct TestCert {
  // The certificate is self-signed, so the same cert.pem also serves curl as its CA file. Names go
  // into subjectAltName because that is where clients look them up. A failure leaves cert null and
  // is reported with EXPECT, since ASSERT cannot return from a constructor.
  TestCert() {
    dir = ht::TempDir("svcrouter-cert");
    Sh(Sprintf("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
               "-keyout %s/key.pem -out %s/cert.pem -subj /CN=app.example "
               "-addext subjectAltName=DNS:app.example,DNS:*.example 2>&1",
               dir, dir));
    auto c = base::tls::X509KeyPair(ht::ReadFile(dir + "/cert.pem"),
                                    ht::ReadFile(dir + "/key.pem"));
    EXPECT_TRUE(c) << "openssl made no certificate";
    if (c) cert = std::make_shared<const base::tls::Certificate>(std::move(*c));
  }
  ~TestCert() { std::filesystem::remove_all(dir); }
  std::string dir;
  std::shared_ptr<const base::tls::Certificate> cert;
};

// Covers the names it is given, and serves the certificate only for them.
class FakeCerts : public Certificates {
 public:
  FakeCerts(std::set<std::string> names, std::shared_ptr<const base::tls::Certificate> cert)
      : names_(std::move(names)), cert_(std::move(cert)) {}
  // An exact comparison: the router asks with a normalised host, so the names given must be
  // lower-case and without port or trailing dot.
  bool Covers(std::string_view host) const override {
    return names_.contains(std::string(host));
  }
  base::Result<std::shared_ptr<const base::tls::Certificate>> GetCertificate(
      const base::tls::ClientHelloInfo& hello) const override {
    if (!Covers(hello.ServerName)) {
      return base::Unexpected(base::NewError("no certificate for " + hello.ServerName));
    }
    return cert_;
  }

 private:
  std::set<std::string> names_;
  std::shared_ptr<const base::tls::Certificate> cert_;
};

// Covers the order of the steps: "App.Example.:80" loses its port before its dot, and
// "app.example.." loses just one of its two dots. "[]" has nothing left after trimming and gives
// the empty string.
TEST(NormalizeHost, Forms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"app.example", "app.example"},     {"APP.Example:8080", "app.example"},
      {"app.example.", "app.example"},    {"App.Example.:80", "app.example"},
      {"[fd7a::1]:443", "fd7a::1"},       {"[FD7A::1]", "fd7a::1"},
      {"app.example..", "app.example."}, {"", ""},
      {"[]", ""},                         {"100.100.1.1:80", "100.100.1.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeHost(c.in), c.want) << c.in;
}

TEST(TargetURL, KeepsSchemeAndHostOnly) {
  struct Case {
    const char* in;
    const char* want;  // the URL, or the error text
    bool ok;
  } cases[] = {
      {"10.0.0.5:8080/app?x=1#f", "http://10.0.0.5:8080", true},
      {"HTTPS://svc.lan/x", "https://svc.lan", true},
      {"[fd00::5]:81", "http://[fd00::5]:81", true},
      {"ftp://h:21",
       "target \"ftp://h:21\" must look like host:port or http(s)://host:port", false},
      {"", "target \"http://\" must look like host:port or http(s)://host:port", false},
      {"/path", "target \"http:///path\" must look like host:port or http(s)://host:port", false},
      {"a b\n", "target \"http://a b\\n\" must look like host:port or http(s)://host:port",
       false},
  };
  for (const auto& c : cases) {
    auto u = targetURL(c.in);
    ASSERT_EQ(u.has_value(), c.ok) << c.in;
    EXPECT_EQ(u ? u->String() : u.error().String(), c.want) << c.in;
  }
}

class RouterTest : public ::testing::Test {
 protected:
  // The default Checker lets loopback targets through and refuses 169.254 addresses, and the tests
  // below build on both.
  RouterTest() : router(std::make_shared<const svctarget::Checker>()) {}
  ~RouterTest() override { router.Close(); }
  Router router;
  EchoTarget echo;
};

TEST_F(RouterTest, RoutesByHostAndAllowList) {
  // A port with no listener, so a dial to it fails by itself and not through the checker.
  int dead = ht::FreePort();
  router.Update(
      {
          Svc("App.Example.", echo.addr() + "/ignored?x=1"),
          Svc("app.example", Sprintf("127.0.0.1:%d", dead)),  // the first Service keeps it
          Svc("closed.example", echo.addr(), {}),
          Svc("other.example", echo.addr(), {MustParseAddr("100.100.9.9")}),
          Svc("mapped.example", echo.addr(), {MustParseAddr("::ffff:100.100.1.2")}),
          Svc("bad.example", "ftp://x"),
          Svc("meta.example", "169.254.169.254:80"),
          Svc("dead.example", Sprintf("127.0.0.1:%d", dead)),
      },
      {});
  EXPECT_TRUE(router.Active());
  ASSERT_EQ(router.Services().size(), 8u);
  // A Service with an unusable target stays in the list and in the routing table; its requests get
  // a 502, not a 404.
  EXPECT_EQ(router.Services()[5].Target, "ftp://x");
  Front f(router, false);

  // Upper case and a trailing dot must still find the route, and the escaped path and query must
  // arrive unchanged.
  std::string ok = Curl(f, "APP.example.", "/p/a%20b?q=1&r=2");
  EXPECT_EQ(Code(ok), 200) << ok;
  EXPECT_NE(ok.find("URI: /p/a%20b?q=1&r=2\n"), std::string::npos) << ok;
  // Normalisation serves the lookup only: the target sees the Host as the client wrote it, with
  // the front's port.
  EXPECT_NE(ok.find(Sprintf("HOST: APP.example.:%d\n", f.port())), std::string::npos) << ok;

  struct Case {
    const char* host;
    int code;
    const char* text;
  } cases[] = {
      {"nosuch.example", 404, "This Device has no Service with that name."},
      {"127.0.0.1", 404, "<title>No Service here</title>"},
      {"closed.example", 403, "Your Device may not use this Service."},
      {"other.example", 403, "<title>Not allowed</title>"},
      {"mapped.example", 200, "URI: /x"},
      {"bad.example", 502, "Its target is not a valid address."},
      {"meta.example", 502, "The Service&#39;s target is an address this Device may not reach."},
      {"dead.example", 502, "This Device could not reach the Service."},
  };
  // The apostrophe in the meta.example text is expected as &#39; because the page escapes its
  // message. mapped.example lists the client in IPv4-mapped form and must match all the same.
  for (const auto& c : cases) {
    std::string out = Curl(f, c.host, "/x");
    EXPECT_EQ(Code(out), c.code) << c.host << "\n" << out;
    EXPECT_NE(out.find(c.text), std::string::npos) << c.host << "\n" << out;
    // Every case here other than the 200 is one of the router's own pages, so it must carry that
    // page's headers.
    if (c.code != 200) {
      EXPECT_NE(out.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << out;
      EXPECT_NE(out.find("X-Content-Type-Options: nosniff"), std::string::npos) << out;
    }
  }

  // The front stays open, so this shows that a new table applies to the next request without a
  // restart.
  router.Update({}, {});
  EXPECT_FALSE(router.Active());
  EXPECT_EQ(Code(Curl(f, "app.example", "/")), 404);
}

TEST_F(RouterTest, RedirectsWhereACertificateCovers) {
  TestCert tc;
  router.Update({Svc("app.example", echo.addr()), Svc("plain.example", echo.addr()),
                 Svc("other.example", echo.addr(), {MustParseAddr("100.100.9.9")})},
                {});
  Front f(router, false);
  // Without a certificate source nothing is redirected.
  EXPECT_EQ(Code(Curl(f, "app.example", "/")), 200);

  // Covers app.example and other.example but not plain.example, so the three hosts separate
  // redirecting, refusing and proxying.
  router.SetCertificates(std::make_shared<FakeCerts>(
      std::set<std::string>{"app.example", "other.example"}, tc.cert));
  // The Location has the host in lower case and without the front's port, while path and query are
  // kept.
  std::string out = Curl(f, "App.Example", "/a/b?c=d");
  EXPECT_EQ(Code(out), 308) << out;
  EXPECT_NE(out.find("Location: https://app.example/a/b?c=d\r\n"), std::string::npos) << out;
  EXPECT_EQ(Code(Curl(f, "plain.example", "/")), 200);
  // The allow-list comes first.
  EXPECT_EQ(Code(Curl(f, "other.example", "/")), 403);
}

TEST_F(RouterTest, ServesTLSWithTheSourcesCertificate) {
  TestCert tc;
  router.Update({Svc("app.example", echo.addr())}, {});
  Front f(router, true);
  // Trusts the self-signed certificate, so a code of 0 below comes from the router's side of the
  // handshake.
  std::string tlsargs = "--cacert " + tc.dir + "/cert.pem";

  // No source: every handshake fails.
  EXPECT_EQ(Code(Curl(f, "app.example", "/", tlsargs, "https")), 0);

  // The front and the internal server are already running; the source is looked up per handshake,
  // so installing it now is enough.
  router.SetCertificates(std::make_shared<FakeCerts>(std::set<std::string>{"app.example"},
                                                     tc.cert));
  std::string out = Curl(f, "app.example", "/s?t=1", tlsargs, "https");
  EXPECT_EQ(Code(out), 200) << out;  // and no redirect over TLS
  EXPECT_NE(out.find("X-Forwarded-Proto: https\n"), std::string::npos) << out;
  EXPECT_NE(out.find("URI: /s?t=1\n"), std::string::npos) << out;

  // A handshake without SNI fails and leaves nothing in the log.
  ::testing::internal::CaptureStderr();
  // Empty input makes s_client quit instead of waiting. Its error output goes into nosni, so the
  // captured standard error holds only what this process writes.
  std::string nosni = Sh(Sprintf(
      "openssl s_client -connect 127.0.0.1:%d -noservername </dev/null 2>&1", f.port()));
  // Gives the server's thread time to log the failed handshake; read at once, an empty log would
  // prove little.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string log = ::testing::internal::GetCapturedStderr();
  // The alert shows that the server did reject the handshake, so the empty log means a suppressed
  // line and not a missing failure.
  EXPECT_NE(nosni.find("alert"), std::string::npos) << nosni;
  EXPECT_EQ(log, "");
}

TEST_F(RouterTest, UnverifiedHTTPSTargetIsUnreachable) {
  TestCert tc;
  Front tlsfront(router, true);
  // localhost is included so that the handshake receives a certificate at all; the failure must
  // come from the proxy's transport verifying it.
  router.SetCertificates(std::make_shared<FakeCerts>(
      std::set<std::string>{"app.example", "localhost"}, tc.cert));
  // The router's own TLS side is a target whose certificate no system root signs.
  router.Update({Svc("app.example", echo.addr()),
                 Svc("tls.example", Sprintf("https://localhost:%d", tlsfront.port()))},
                {});
  Front f(router, false);
  std::string out = Curl(f, "tls.example", "/");
  EXPECT_EQ(Code(out), 502) << out;
  EXPECT_NE(out.find("This Device could not reach the Service."), std::string::npos) << out;
  // True means an error is present: the probe uses the same transport and so fails on the same
  // certificate.
  EXPECT_TRUE(router.Health(base::Background(), router.Services()[1]));
}

// The expected errors differ in how they start. A refused address must read as the checker's own
// "target address refused", without the transport's prefix, while a dead port keeps its "dial tcp"
// prefix.
TEST_F(RouterTest, Health) {
  int dead = ht::FreePort();
  struct Case {
    std::string target;
    std::string err;  // "" for healthy; else the start of the error
  } cases[] = {
      {echo.addr(), ""},
      {"http://" + echo.addr() + "/status/404", ""},  // the target's path is not used
      {"ftp://x", "target \"ftp://x\" must look"},
      {"169.254.169.254", "target address refused"},
      {Sprintf("127.0.0.1:%d", dead), "dial tcp"},
  };
  for (const auto& c : cases) {
    base::Error err = router.Health(base::Background(), Svc("h.example", c.target));
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.target << ": " << err.String();
    } else {
      ASSERT_TRUE(err) << c.target;
      EXPECT_TRUE(err.String().starts_with(c.err)) << c.target << ": " << err.String();
    }
  }
  base::Error refused = router.Health(base::Background(), Svc("h.example", "169.254.1.1:80"));
  // The unwrapped error still has to match ErrRefused, so callers can tell a refusal from an
  // unreachable target.
  EXPECT_TRUE(base::Is(refused, svctarget::ErrRefused));

  // Health probes GET /; a 5xx there is unhealthy, with the status line in the error.
  base::http::Server five;
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string host_seen;
  five.Handler = [&](base::http::ResponseWriter& w, base::http::Request& r) {
    host_seen = r.Host;
    // Only "/" fails, so a probe of another path would come back healthy and the test would
    // notice.
    w.WriteHeader(r.URL.Path == "/" ? 503 : 200);
  };
  std::thread t([&] { five.Serve(**l); });
  Service s = Svc("First.Example", (*l)->LocalAddr().String());
  // With two host names, the probe must send the first, in its original spelling and not
  // normalised.
  s.Hostnames.push_back("second.example");
  base::Error err = router.Health(base::Background(), s);
  five.Close();
  t.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(), "GET / returned 503 Service Unavailable");
  EXPECT_EQ(host_seen, "First.Example");
}

TEST_F(RouterTest, StreamsResponsesAsTheyCome) {
  std::atomic<bool> release{false};
  base::http::Server slow;
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  // Sends the first part, then holds the second until the test releases it. The wait ends by
  // itself after 500 rounds of 10 ms, about 5 s, so a failing test cannot hang here.
  slow.Handler = [&](base::http::ResponseWriter& w, base::http::Request&) {
    // A known length, so that only the proxy's own flushing passes the first part on early.
    w.Header().Set("Content-Length", "13");
    w.WriteString("first\n");
    w.Flush();
    for (int i = 0; i < 500 && !release; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    w.WriteString("second\n");
  };
  std::thread t([&] { slow.Serve(**l); });
  router.Update({Svc("app.example", (*l)->LocalAddr().String())}, {});
  Front f(router, false);

  // A raw connection, because the test has to look at a response that is still incomplete.
  auto c = base::net::Dial(base::Background(), "tcp", Sprintf("127.0.0.1:%d", f.port()));
  ASSERT_TRUE(c);
  std::string req = "GET / HTTP/1.1\r\nHost: app.example\r\n\r\n";
  (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  (*c)->SetReadDeadline(base::Now().Add(3 * base::Second));
  std::string got;
  uint8_t buf[512];
  // Stops when the first part is in, or when a read returns nothing. The 3 s read deadline is
  // shorter than the handler's 5 s wait, so a proxy that held the data back would end the loop
  // without "first".
  while (got.find("first\n") == std::string::npos) {
    auto r = (*c)->Read(buf);
    if (r.n == 0) break;
    got.append(reinterpret_cast<char*>(buf), r.n);
  }
  EXPECT_NE(got.find("first\n"), std::string::npos) << got;
  // The handler has not been released yet, so the second part cannot have arrived.
  EXPECT_EQ(got.find("second"), std::string::npos) << got;
  // Lets the handler finish now, so that closing the server and joining its thread need not sit
  // out the wait.
  release = true;
  (*c)->Close();
  slow.Close();
  t.join();
}

TEST_F(RouterTest, ClosedRouterClosesHandedInConnections) {
  router.Update({Svc("app.example", echo.addr())}, {});
  Front f(router, false);
  // Makes the router start its internal server, so the Close below stops a running one.
  EXPECT_EQ(Code(Curl(f, "app.example", "/")), 200);
  router.Close();
  std::string out = Curl(f, "app.example", "/");
  EXPECT_EQ(Code(out), 0) << out;
  // Still one hit: the second connection was closed without a request reaching the target.
  EXPECT_EQ(echo.hits(), 1);

  // Closed before its first connection: the internal server never starts.
  Router unused(std::make_shared<const svctarget::Checker>());
  unused.Update({Svc("app.example", echo.addr())}, {});
  // No listener exists yet, so Close only marks the router closed, and the first connection is
  // closed instead of starting the server.
  unused.Close();
  Front f2(unused, false);
  EXPECT_EQ(Code(Curl(f2, "app.example", "/")), 0);
  EXPECT_EQ(echo.hits(), 1);
}

TEST_F(RouterTest, AClientBeyondItsConnectionsIsClosedAsItIsHandedIn) {
  // The per-client bound is the one under test; a Total of 0 does not keep the first two
  // connections out.
  Router bounded(std::make_shared<const svctarget::Checker>(), {.PerClient = 2, .Total = 0});
  bounded.Update({Svc("app.example", echo.addr())}, {});
  Front f(bounded, false);
  const std::string addr = Sprintf("127.0.0.1:%d", f.port());
  // Neither connection sends anything; being open is enough to count. All connections of the front
  // claim the same client address, so curl's is the third for that client.
  auto a = base::net::Dial(base::Background(), "tcp", addr);
  auto b = base::net::Dial(base::Background(), "tcp", addr);
  ASSERT_TRUE(a && b);
  // Two idle connections held; a third from the same client goes unanswered.
  std::string out = Curl(f, "app.example", "/");
  EXPECT_EQ(Code(out), 0) << out;
  (void)(*a)->Close();
  // The router notices the closed connection on its own threads, so the place is not free at once.
  // Retries for up to 50 rounds of 20 ms plus curl's own time.
  for (int i = 0; i < 50 && Code(out) != 200; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    out = Curl(f, "app.example", "/");
  }
  EXPECT_EQ(Code(out), 200) << out;
  bounded.Close();
}

// The scenario with nginx as the target: what reaches it of the client's headers and
// the router's.
TEST(RouterNginx, HeadersThatReachTheTarget) {
  std::string vars;
  // nginx names the variable for a header by lower-casing it and turning "-" into "_", so both
  // spellings of a spoofed header would show up here. An absent header prints as [], the same as
  // an empty one.
  for (const char* v :
       {"x_forwarded_for", "x_forwarded_host", "x_forwarded_proto", "x_real_ip", "forwarded",
        "ostrel_device", "ostrel_device_id", "ostrel_member_id", "ostrel_email", "ostrel_name",
        "brackwood_device", "brackwood_device_id", "brackwood_member_id", "brackwood_email",
        "brackwood_name", "x_keep"}) {
    vars += Sprintf("%s=[$http_%s]\\n", v, v);
  }
  // By default nginx ignores header names with underscores. With that the spoofed ostrel_email
  // would vanish without the router's help, and the test would not show the stripping.
  ht::Nginx nginx("underscores_in_headers on; location /echo { return 200 \"" + vars + "\"; }");
  Router router(std::make_shared<const svctarget::Checker>());
  std::string target = Sprintf("127.0.0.1:%d", nginx.port());
  Service member = Svc("member.example", target), device = Svc("device.example", target),
          off = Svc("off.example", target);
  // The off Service keeps the default, so it must send no identity although the map knows the
  // client.
  member.IdentityHeaders = device.IdentityHeaders = true;
  router.Update({member, device, off}, {});
  Front f(router, false);

  // Every header the router sets or strips, in mixed case and partly with underscores. X-Keep is
  // the control: an ordinary header has to pass.
  const std::string spoof =
      "-H 'Ostrel-Email: SPOOF' -H 'ostrel_email: SPOOF' -H 'BRACKWOOD-DEVICE-ID: SPOOF' "
      "-H 'brackwood_name: SPOOF' -H 'X-Real-IP: SPOOF' -H 'X_Real_IP: SPOOF' "
      "-H 'Forwarded: for=SPOOF' -H 'X-Forwarded-For: SPOOF' -H 'X-Forwarded-Host: SPOOF' "
      "-H 'X-Forwarded-Proto: SPOOF' -H 'X-Keep: kept'";
  // Formatted twice: the port goes in now, and "%%s" becomes the "%s" that takes each case's host
  // in the loop.
  const std::string common = Sprintf(
      "x_forwarded_for=[100.100.1.2]\nx_forwarded_host=[%%s:%d]\nx_forwarded_proto=[http]\n"
      "x_real_ip=[]\nforwarded=[]\n",
      f.port());

  struct Case {
    const char* host;
    Identity id;
    std::string want;
  } cases[] = {
      {"member.example",
       {"dev1", "laptop one", "m7", "ann@example.com", "Ann Lee/ü"},
       "ostrel_device=[laptop one]\nostrel_device_id=[dev1]\nostrel_member_id=[m7]\n"
       "ostrel_email=[ann@example.com]\nostrel_name=[Ann%20Lee%2F%C3%BC]\n"
       "brackwood_device=[laptop one]\nbrackwood_device_id=[dev1]\nbrackwood_member_id=[m7]\n"
       "brackwood_email=[ann@example.com]\nbrackwood_name=[Ann%20Lee%2F%C3%BC]\n"},
      {"device.example",
       {"dev2", "", "", "ignored@example.com", "Ignored"},
       "ostrel_device=[]\nostrel_device_id=[dev2]\nostrel_member_id=[]\nostrel_email=[]\n"
       "ostrel_name=[]\nbrackwood_device=[]\nbrackwood_device_id=[dev2]\n"
       "brackwood_member_id=[]\nbrackwood_email=[]\nbrackwood_name=[]\n"},
      {"off.example",
       {"dev3", "x", "m1", "x@example.com", "X"},
       "ostrel_device=[]\nostrel_device_id=[]\nostrel_member_id=[]\nostrel_email=[]\n"
       "ostrel_name=[]\nbrackwood_device=[]\nbrackwood_device_id=[]\n"
       "brackwood_member_id=[]\nbrackwood_email=[]\nbrackwood_name=[]\n"},
  };
  for (const auto& c : cases) {
    // Each round swaps in a new table with this case's identity while the front keeps running.
    router.Update({member, device, off}, {{kClient.Addr(), c.id}});
    std::string out = Curl(f, c.host, "/echo", spoof);
    EXPECT_EQ(Code(out), 200) << out;
    EXPECT_EQ(out.find("SPOOF"), std::string::npos) << c.host << "\n" << out;
    EXPECT_NE(out.find(Sprintf(common, c.host) + c.want + "x_keep=[kept]\n"), std::string::npos)
        << c.host << "\n" << out;
  }
}

// The error pages as a browser shows them.
TEST(RouterChromium, ErrorPages) {
  // A missing browser fails the test; it is not skipped.
  ASSERT_FALSE(Sh("command -v chromium").empty()) << "needs chromium (Debian package chromium)";
  Router router(std::make_shared<const svctarget::Checker>());
  // The target of closed.example is never dialled, because the empty allow-list answers 403 first.
  router.Update({Svc("closed.example", "127.0.0.1:1", {}),
                 Svc("meta.example", "169.254.169.254:80"),
                 Svc("bad.example", "ftp://x")},
                {});
  Front f(router, false);
  // A profile directory of its own keeps the run apart from any other browser state.
  std::string profile = ht::TempDir("svcrouter-chromium");
  struct Case {
    const char* host;
    const char* title;
    const char* message;
  } cases[] = {
      {"nosuch.example", "No Service here", "This Device has no Service with that name."},
      {"closed.example", "Not allowed", "Your Device may not use this Service."},
      {"meta.example", "Service unreachable",
       "The Service's target is an address this Device may not reach."},
      {"bad.example", "Service misconfigured", "Its target is not a valid address."},
  };
  for (const auto& c : cases) {
    // The resolver rule sends every .example name to the front's port, so the URLs need none. The
    // dump is the parsed document, so the apostrophe that curl saw as &#39; appears here as a
    // plain character.
    std::string dom = Sh(Sprintf(
        "timeout 30 chromium --headless --no-sandbox --disable-gpu --user-data-dir=%s "
        "--host-resolver-rules='MAP *.example 127.0.0.1:%d' --dump-dom http://%s/ 2>/dev/null",
        profile, f.port(), c.host));
    EXPECT_NE(dom.find(Sprintf("<title>%s</title>", c.title)), std::string::npos)
        << c.host << "\n" << dom;
    EXPECT_NE(dom.find(Sprintf("<h1>%s</h1>", c.title)), std::string::npos) << dom;
    EXPECT_NE(dom.find(Sprintf("<p>%s</p>", c.message)), std::string::npos) << dom;
  }
  Sh("rm -rf " + profile);
}

}  // namespace
}  // namespace panel::svcrouter
