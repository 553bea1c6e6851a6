/*
 * Checks the CONNECT answer reader on in-memory strings and the dialer against a stub and a real
 * TLS server on loopback. ACEServer makes a throwaway certificate, accepts one connection on its
 * own thread and hands the request to the answer function each test supplies. Dial runs on the
 * test's thread meanwhile, so what the two share is ordered by the bytes on the connection and by
 * the join in the server's destructor.
 */
#include "net/ace/ace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/io/io.h"
#include "base/net/net.h"
#include "base/tls/tls.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"

namespace net::ace {
namespace {

TEST(ReadConnectResponse, Table) {
  struct Case {
    std::string in;
    int code;  // 0: an error containing err
    std::string status, err;
    size_t buffered = 0;
  };
  // 70 KiB on one field line exceeds the 64 KiB limit by more than one 4096-byte read, so the
  // limit is hit before the blank line arrives.
  const std::string big = "HTTP/1.1 200 OK\r\nX: " + std::string(70 << 10, 'a') + "\r\n\r\n";
  // The "abcde" case ends its lines with a bare LF and has 5 bytes after the blank line, which
  // must be counted in buffered and not parsed. A header cut after its first line and an empty
  // input both end as an unexpected EOF.
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", 200, "200 Connection established", "", 0},
      {"HTTP/1.0 200\r\nServer: x\r\n\r\n", 200, "200", "", 0},
      {"HTTP/1.1 200 OK\n\nabcde", 200, "200 OK", "", 5},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nA: b\r\n\r\n", 407,
       "407 Proxy Authentication Required", "", 0},
      {"HTTP/1.1 200 OK\r\n", 0, "", "unexpected EOF", 0},
      {"", 0, "", "unexpected EOF", 0},
      {"SSH-2.0-x\r\n\r\n", 0, "", "malformed HTTP response \"SSH-2.0-x\"", 0},
      {"HTTP/1.1 2x0 OK\r\n\r\n", 0, "", "malformed HTTP status code \"2x0\"", 0},
      {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", 0, "", "malformed MIME header line: no colon", 0},
      {big, 0, "", "response header too large", 0},
  };
  for (const auto& c : cases) {
    base::io::StringReader r(c.in);
    auto got = ReadConnectResponse(r);
    if (c.code == 0) {
      ASSERT_FALSE(got) << c.in.substr(0, 40);
      // A substring match, since err holds only the telling part of the message.
      EXPECT_NE(got.error().String().find(c.err), std::string::npos) << got.error().String();
      continue;
    }
    ASSERT_TRUE(got) << got.error().String();
    EXPECT_EQ(got->StatusCode, c.code);
    EXPECT_EQ(got->Status, c.status);
    EXPECT_EQ(got->Buffered, c.buffered) << c.in;
  }
}

// The stub records what it was asked to dial and then fails, so the target can be checked with no
// network or TLS involved.
TEST(Dialer, TargetAndRefusals) {
  std::string dialed;
  const auto refuse = [&](const base::Context&, std::string_view network,
                          std::string_view addr) -> base::Result<std::unique_ptr<base::net::Conn>> {
    dialed = std::string(network) + " " + std::string(addr);
    return base::Unexpected(base::NewError("refused here"));
  };
  Dialer d;
  d.ACEHost = "ace.test";
  d.NetDialer = refuse;
  auto c = d.Dial(base::Background(), "tcp", "control.test:443");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().String(), "refused here");  // the dial's own error, unchanged
  // The stub sees the ACE server and not control.test: port 0 became 443, and without ACEHostIP
  // the name itself is dialed.
  EXPECT_EQ(dialed, "tcp ace.test:443");
  d.ACEHostIP = base::netip::MustParseAddr("fd00::5");
  d.ACEPort = 8443;
  (void)d.Dial(base::Background(), "tcp", "control.test:443");
  // The IP takes the place of the name, and an IPv6 address gets brackets so that its colons stay
  // apart from the port.
  EXPECT_EQ(dialed, "tcp [fd00::5]:8443");
  dialed.clear();
  auto u = d.Dial(base::Background(), "udp", "control.test:443");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().String(), "only TCP is supported");
  // Still empty after the clear, so "udp" was refused before NetDialer was called.
  EXPECT_TRUE(dialed.empty());
}

// A TLS ACE server on loopback for the name "ace.test", trusted through SSL_CERT_FILE. Each
// accepted connection reads the CONNECT request and then runs answer on it.
class ACEServer {
 public:
  using Answer = std::function<void(base::net::Conn& c, const std::string& request)>;
  static std::string& Dir() {
    // The initializer runs once per process, so all servers share one key and certificate. It also
    // sets SSL_CERT_FILE, which has to happen before a client verifies the server; the ACEServer
    // constructor sees to that by calling Dir before any Dial.
    static std::string dir = [] {
      testing::TmpName t("ace-test-XXXXXX");
      std::string d = mkdtemp(t) ? t.str() : "";
      auto [rc, out] = testing::nettest::Shell(
          "cd '" + d +
          "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
          "-subj /CN=ace.test -addext subjectAltName=DNS:ace.test -keyout key.pem -out "
          "cert.pem 2>&1");
      EXPECT_EQ(rc, 0) << out;
      setenv("SSL_CERT_FILE", (d + "/cert.pem").c_str(), 1);
      static std::string* const cleanup =
          new std::string("rm -rf '" + d + "'");  // outlives statics
      // atexit takes a plain function pointer, so the lambda cannot capture and reaches the
      // command through a static instead.
      std::atexit([] { (void)::system(cleanup->c_str()); });
      return d;
    }();
    return dir;
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  explicit ACEServer(Answer a) : answer_(std::move(a)) {
    auto cert = base::tls::X509KeyPair(Read(Dir() + "/cert.pem"), Read(Dir() + "/key.pem"));
    EXPECT_TRUE(cert) << cert.error().String();
    cfg_.Certificates.push_back(std::move(*cert));
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    l_ = std::move(*l);
    // Started last, because the thread uses l_, cfg_ and answer_ as soon as it runs.
    t_ = std::thread([this] {
      auto c = l_->Accept();
      if (!c) return;
      auto tc = base::tls::Server(std::move(*c), cfg_);
      std::string req;
      char b[512];
      // The request may come in pieces, so read on until its blank line; if the client goes away
      // first, the thread ends without calling answer_.
      while (req.find("\r\n\r\n") == std::string::npos) {
        auto n = tc->Read(std::span(reinterpret_cast<uint8_t*>(b), sizeof b));
        req.append(b, n.n);
        if (n.err) return;
      }
      answer_(*tc, req);
      conn_ = std::move(tc);  // kept open until the server goes
    });
  }
  // Closing the listener releases a thread still waiting in Accept, which join would otherwise
  // wait for. conn_ is written by that thread, so it may be looked at only after the join.
  ~ACEServer() {
    l_->Close();
    t_.join();
    if (conn_) conn_->Close();
  }
  uint16_t Port() const { return uint16_t(std::stoi(l_->LocalAddr().String().substr(10))); }

 private:
  Answer answer_;
  base::tls::Config cfg_;
  std::unique_ptr<base::net::Listener> l_;
  std::unique_ptr<base::net::Conn> conn_;
  std::thread t_;
};

TEST(Dialer, ConnectThroughTLS) {
  struct Case {
    std::string name, reply, wantErr;
  };
  const Case cases[] = {
      {"tunnel", "HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"refused", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
       "ACE CONNECT response: 403 Forbidden"},
      {"early bytes", "HTTP/1.1 200 OK\r\n\r\nhello",
       "unexpected 5 bytes of buffered data after ACE CONNECT"},
      {"cut short", "HTTP/1.1 200 OK\r\n", "reading CONNECT response: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before srv so that it outlives the server thread, which writes to it. The write
    // comes before the reply is sent, so it is done by the time a successful Dial returns.
    std::string request;
    ACEServer srv([&](base::net::Conn& conn, const std::string& req) {
      request = req;
      // Header and any extra bytes go out in one write, which lets "hello" reach the client along
      // with the blank line and show up as 5 buffered bytes.
      conn.WriteString(c.reply);
      if (c.name == "tunnel") {  // echo one line
        char b[64];
        auto n = conn.Read(std::span(reinterpret_cast<uint8_t*>(b), sizeof b));
        conn.Write(std::span(reinterpret_cast<const uint8_t*>(b), n.n));
      } else if (c.name == "cut short") {
        conn.Close();
      }
    });
    Dialer d;
    d.ACEHost = "ace.test";
    d.ACEHostIP = base::netip::MustParseAddr("127.0.0.1");
    d.ACEPort = srv.Port();
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10 * base::Second);
    auto conn = d.Dial(ctx, "tcp", "control.test:80");
    // Cancelled before the tunnel is used: the echo below works only if Dial has detached the
    // connection from ctx.
    cancel();
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().String(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().String();
    EXPECT_EQ(request, "CONNECT control.test:80 HTTP/1.1\r\nHost: ace.test\r\n\r\n");
    (*conn)->WriteString("ping\n");
    char b[16];
    auto n = (*conn)->Read(std::span(reinterpret_cast<uint8_t*>(b), sizeof b));
    EXPECT_EQ(std::string(b, n.n), "ping\n");
    (*conn)->Close();
  }
}

// A server that never answers: the dial ends with the context, whose error it returns.
TEST(Dialer, ContextEndsWhileWaiting) {
  // The empty answer sends nothing, and the server keeps the connection open, so only the deadline
  // can end the client's read.
  ACEServer srv([](base::net::Conn&, const std::string&) {});
  Dialer d;
  d.ACEHost = "ace.test";
  d.ACEHostIP = base::netip::MustParseAddr("127.0.0.1");
  d.ACEPort = srv.Port();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300 * base::Millisecond);
  const auto t0 = base::Now();
  auto conn = d.Dial(ctx, "tcp", "control.test:80");
  cancel();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), base::DeadlineExceeded) << conn.error().String();
  // Far above the 300 ms deadline to allow for a slow machine, yet low enough to catch a dial that
  // ignores ctx.
  EXPECT_LT(base::Now().Sub(t0), 5 * base::Second);
}

}  // namespace
}  // namespace net::ace
