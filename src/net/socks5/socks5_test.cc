/*
 * Runs a real Server on loopback ports and drives it as clients would: with curl, with a Python
 * UDP client, and with raw bytes whose answers are compared exactly. TestProxy starts the server,
 * records what it is asked to dial and captures its log, while TestHTTP and GotTarget play the far
 * ends. Connection threads are detached, so what they use is held by shared pointers rather than
 * by the fixture. The last test needs no server and calls the wire functions directly.
 */
#include "net/socks5/socks5.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "base/http/server.h"
#include "base/net/forwarding_conn.h"
#include "base/net/net.h"
#include "testing/nettest/nettest.h"

namespace net::socks5 {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::nettest::Shell;

// Captured log lines.
struct Logs {
  std::mutex mu;  // guards lines
  std::vector<std::string> lines;

  // Connection threads are detached and may log after the test has moved on, so the log
  // function keeps the lines alive.
  static types::logger::Logf Logf(std::shared_ptr<Logs> self) {
    return [self](std::string_view format, std::span<const types::logger::Arg> args) {
      std::lock_guard lk(self->mu);
      self->lines.push_back(types::logger::FormatLine(format, args));
    };
  }
  // Joins the lines under the lock, each followed by a newline, so a test can compare the whole
  // log with one string; empty means nothing was logged.
  std::string All() {
    std::lock_guard lk(mu);
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

// A SOCKS5 server on a loopback port; the dialer records what it was asked for.
struct TestProxy {
  explicit TestProxy(std::function<void(Server&)> configure = nullptr) {
    srv.Logf = Logs::Logf(logsp);
    // Captures the shared pointer and not this, since a connection thread may still dial after the
    // proxy is destroyed.
    srv.Dialer = [dials = dials](const base::Context& ctx, std::string_view network,
                                 std::string_view address)
        -> base::Result<std::unique_ptr<base::net::Conn>> {
      {
        std::lock_guard lk(dials->mu);
        dials->dialed.push_back(base::Sprintf("%s %s", network, address));
      }
      if (network != "udp") return base::net::Dial(ctx, network, address);
      // Forces IPv4, so that "localhost" resolves to the family the echo socket listens on. The
      // result is wrapped so that its closing can be counted.
      auto c = dialUDP(ctx, "udp4", address);
      if (!c) return c;
      return std::unique_ptr<base::net::Conn>(new closeCounting(std::move(*c), dials));
    };
    // Runs after the defaults, so a test may replace the Dialer, and before the thread starts,
    // because Serve copies the settings once at its beginning.
    if (configure) configure(srv);
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    ln = std::move(*l);
    port = ln->LocalAddr().IP.Port();
    serving = std::thread([this] { serveErr = srv.Serve(*ln); });
  }
  // Closing the listener makes Accept fail, which is the one way out of Serve; without it the join
  // would wait forever. Connection threads are not waited for.
  ~TestProxy() {
    ln->Close();
    serving.join();
  }
  std::vector<std::string> Dialed() {
    std::lock_guard lk(dials->mu);
    return dials->dialed;
  }
  // A raw client connection to the proxy.
  std::unique_ptr<base::net::Conn> Connect() {
    // The connection gets a ten-second deadline, so a proxy that never answers makes a read fail
    // instead of hanging the test.
    auto c = base::net::Dial(base::Background(), "tcp", base::Sprintf("127.0.0.1:%d", port));
    EXPECT_TRUE(c);
    (*c)->SetDeadline(base::Now().Add(10 * base::Second));
    return std::move(*c);
  }

  // Shared with the connection threads, which can outlive this proxy.
  std::shared_ptr<Logs> logsp = std::make_shared<Logs>();
  // Must stay below logsp: members are initialized in order of declaration, and this one
  // dereferences it.
  Logs& logs = *logsp;
  struct Dials {
    std::mutex mu;  // guards dialed
    std::vector<std::string> dialed;
    std::atomic<int> udpClosed{0};  // UDP target connections closed so far
  };
  // A UDP target connection that counts its closing.
  class closeCounting final : public base::net::ForwardingConn<> {
   public:
    closeCounting(std::unique_ptr<base::net::Conn> c, std::shared_ptr<Dials> d)
        : ForwardingConn(std::move(c)), d_(std::move(d)) {}
    base::Error Close() override {
      // Counted before the close itself, on a thread of the proxy, while the test polls the count;
      // hence the atomic.
      d_->udpClosed++;
      return c_->Close();
    }

   private:
    std::shared_ptr<Dials> d_;
  };
  std::shared_ptr<Dials> dials = std::make_shared<Dials>();
  Server srv;
  std::unique_ptr<base::net::Listener> ln;
  int port = 0;
  std::thread serving;
  base::Error serveErr;
};

// An HTTP server on a loopback port answering "hello from <path>".
struct TestHTTP {
  TestHTTP() {
    srv.Handler = [](base::http::ResponseWriter& w, base::http::Request& r) {
      w.WriteString("hello from " + r.URL.Path);
    };
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    ln = std::move(*l);
    port = ln->LocalAddr().IP.Port();
    serving = std::thread([this] { srv.Serve(*ln); });
  }
  // Closing the server ends Serve, so the thread can be joined before the members it uses go.
  ~TestHTTP() {
    srv.Close();
    serving.join();
  }
  base::http::Server srv;
  std::unique_ptr<base::net::Listener> ln;
  int port = 0;
  std::thread serving;
};

// A failed ASSERT leaves only this helper; the test that called it goes on.
void Send(base::net::Conn& c, const Bytes& b) { ASSERT_FALSE(c.Write(b).err); }

// Returns fewer than n bytes when the stream ends or the deadline passes first, so a failed
// comparison shows what did arrive.
Bytes Recv(base::net::Conn& c, size_t n) {
  Bytes b(n);
  auto r = base::io::ReadFull(c, b);
  b.resize(r.n);
  return b;
}

// Reads until the proxy closes the connection.
Bytes RecvAll(base::net::Conn& c) {
  Bytes out;
  uint8_t buf[512];
  for (;;) {
    auto r = c.Read(buf);
    // The bytes are kept before the error is looked at, since one read may deliver both. The
    // deadline set in Connect ends this loop too.
    out.insert(out.end(), buf, buf + r.n);
    if (r.err) return out;
  }
}

// A CONNECT for an IPv4 literal: version 5, command 1, a reserved 0, address type 1, the four
// address bytes, then the port with its high byte first. Port 8080 becomes 31, 144.
Bytes ConnectRequest(std::string_view ip, uint16_t port) {
  auto a = base::netip::MustParseAddr(ip).As4();
  return Bytes{5, 1, 0, 1, a[0], a[1], a[2], a[3], uint8_t(port >> 8), uint8_t(port)};
}

const Bytes kGeneralFailureReply{5, 1, 0, 1, 0, 0, 0, 0, 0, 0};

TEST(Socks5Test, CurlThroughProxy) {
  TestProxy proxy;
  TestHTTP web;
  struct {
    const char* flag;
    const char* host;
    std::string wantDialed;  // the name stays unresolved only with --socks5-hostname
  } cases[] = {
      {"--socks5-hostname", "localhost", base::Sprintf("tcp localhost:%d", web.port)},
      {"--socks5", "127.0.0.1", base::Sprintf("tcp 127.0.0.1:%d", web.port)},
  };
  for (const auto& tc : cases) {
    auto [rc, out] = Shell(base::Sprintf("curl -sS --max-time 10 %s 127.0.0.1:%d http://%s:%d/x",
                                         tc.flag, proxy.port, tc.host, web.port));
    EXPECT_EQ(rc, 0) << tc.flag << ": " << out;
    EXPECT_EQ(out, "hello from /x") << tc.flag;
    // The cases share one proxy, so the last dial recorded is the one this case caused.
    auto d = proxy.Dialed();
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d.back(), tc.wantDialed);
  }
  EXPECT_EQ(proxy.logs.All(), "");
}

TEST(Socks5Test, PasswordLogin) {
  const std::string password = "s3cret-Pa55";
  TestProxy proxy([&](Server& s) {
    s.Username = "alice";
    s.Password = password;
  });
  TestHTTP web;
  auto curl = [&](const std::string& creds) {
    return Shell(
        base::Sprintf("curl -sS --max-time 10 --socks5-hostname 127.0.0.1:%d -U %s "
                      "http://localhost:%d/in",
                      proxy.port, creds, web.port));
  };
  auto [rc, out] = curl("alice:" + password);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "hello from /in");
  // A wrong password, a wrong name, and a password that merely begins with the right one.
  for (const std::string& wrong :
       std::vector<std::string>{"alice:wrong", "bob:" + password, "alice:" + password + "x"}) {
    auto [rc2, out2] = curl(wrong);
    EXPECT_NE(rc2, 0) << wrong << ": " << out2;
  }
  // The one accepted login reached the dialer; the refused ones ended before any request was read.
  EXPECT_EQ(proxy.Dialed().size(), 1u);

  // Raw: a refused login gets 1, 1 and the connection closes.
  auto c = proxy.Connect();
  // Version 5 and one method on offer, 2, which is username and password.
  Send(*c, {5, 1, 2});
  EXPECT_EQ(Recv(*c, 2), (Bytes{5, 2}));
  // Login version 1, then each field after its length: 5 for the name, 3 for the password.
  Send(*c, {1, 5, 'a', 'l', 'i', 'c', 'e', 3, 'b', 'a', 'd'});
  EXPECT_EQ(RecvAll(*c), (Bytes{1, 1}));
  // A cut-off login is an error, with its text.
  c = proxy.Connect();
  Send(*c, {5, 1, 2});
  EXPECT_EQ(Recv(*c, 2), (Bytes{5, 2}));
  // The length promises five bytes of name and two follow. The half-close ends the server's read
  // at once, where it would otherwise wait for the handshake deadline, and leaves this side able
  // to read the answer.
  Send(*c, {1, 5, 'a', 'l'});
  c->CloseWrite();
  EXPECT_EQ(RecvAll(*c), (Bytes{1, 1}));
  ASSERT_TRUE(
      testing::nettest::Eventually([&] { return !proxy.logs.All().empty(); }, 5 * base::Second));

  // Refused logins leave no line; the one line there is never carries the password.
  EXPECT_EQ(proxy.logs.All(), "client connection failed: could not read auth packet username\n");
}

TEST(Socks5Test, MethodSelection) {
  struct {
    bool creds;
    Bytes greeting;
    Bytes want;  // the whole answer until the server closes, or its first bytes
    bool closes;
  } cases[] = {
      {false, {5, 1, 2}, {5, 0xFF}, true},   // only password offered, none required
      {false, {5, 2, 0, 2}, {5, 0}, false},  // both offered
      {true, {5, 1, 0}, {5, 0xFF}, true},    // password required, not offered
      {true, {5, 2, 0, 2}, {5, 2}, false},   // password chosen
      {false, {4, 1, 0}, {5, 0xFF}, true},   // SOCKS4
      {false, {5, 3, 0}, {5, 0xFF}, true},   // methods cut short
  };
  for (const auto& tc : cases) {
    TestProxy proxy([&](Server& s) {
      // The username stays empty, so this also checks that a password alone is enough to require a
      // login.
      if (tc.creds) s.Password = "pw";
    });
    auto c = proxy.Connect();
    Send(*c, tc.greeting);
    // Three methods are announced and one is sent; the half-close makes the server see the end
    // instead of waiting for the rest.
    if (tc.greeting == Bytes{5, 3, 0}) c->CloseWrite();
    // After an accepted greeting the server waits for the client's next message, so only the two
    // bytes of the answer are read; reading to the end would stall.
    Bytes got = tc.closes ? RecvAll(*c) : Recv(*c, 2);
    EXPECT_EQ(got, tc.want) << base::HexEncode(tc.greeting);
  }
}

TEST(Socks5Test, Requests) {
  TestProxy proxy;
  // Listening and closing again yields a port where nothing accepts, so dialing it is refused.
  auto closedPort = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(closedPort);
  uint16_t refused = (*closedPort)->LocalAddr().IP.Port();
  (*closedPort)->Close();
  struct {
    const char* name;
    Bytes request;
    // The whole answer after the greeting: code 7 for a command the server does not carry out,
    // code 1 for a failed dial or a request that cannot be read.
    Bytes want;
    // Looked for anywhere in the log, because the cases share one proxy and its lines pile up.
    std::string wantLog;
  } cases[] = {
      {"bind",
       {5, 2, 0, 1, 127, 0, 0, 1, 0, 80},
       {5, 7, 0, 1, 0, 0, 0, 0, 0, 0},
       "unsupported command 2"},
      {"refused", ConnectRequest("127.0.0.1", refused), kGeneralFailureReply, "connection refused"},
      {"bad type", {5, 1, 0, 9, 1, 2}, kGeneralFailureReply, "unsupported address type"},
      {"short name",
       {5, 1, 0, 3, 10, 'a', 'b'},
       kGeneralFailureReply,
       "could not read domain name"},
      {"no port", {5, 1, 0, 1, 127, 0, 0, 1}, kGeneralFailureReply, "could not read port"},
  };
  for (const auto& tc : cases) {
    auto c = proxy.Connect();
    Send(*c, {5, 1, 0});
    EXPECT_EQ(Recv(*c, 2), (Bytes{5, 0}));
    Send(*c, tc.request);
    // Turns the requests that are cut short into read errors at once. In "short name" the length
    // says 10 and two bytes follow.
    c->CloseWrite();
    EXPECT_EQ(RecvAll(*c), tc.want) << tc.name;
    EXPECT_TRUE(testing::nettest::Eventually(
        [&] { return proxy.logs.All().find(tc.wantLog) != std::string::npos; }, 5 * base::Second))
        << tc.name << ": " << proxy.logs.All();
  }
}

// The success reply carries the outbound connection's local address; after the client's
// half-close the target sees the end while its answer still comes back.
// A loopback target that takes one connection, reads it to its end and answers "got " and
// what it read.
struct GotTarget {
  GotTarget() {
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    ln = std::move(*l);
    serving = std::thread([this] {
      auto c = ln->Accept();
      if (!c) return;
      // The proxy's outbound port as the target sees it, to be compared with the port in the
      // success reply.
      outboundPort = (*c)->RemoteAddr().IP.Port();
      (*c)->SetDeadline(base::Now().Add(10 * base::Second));
      // Returns only at the end of the stream, so an answer proves that the client's half-close
      // travelled through the proxy.
      auto got = base::io::ReadAll(**c);
      (*c)->Write(Bytes{'g', 'o', 't', ' '});
      if (got) (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(got->data()), got->size()));
      (*c)->Close();
    });
  }
  // Closing the listener frees a thread still waiting in Accept. The thread may already be joined
  // by the test, and joining it twice would throw.
  ~GotTarget() {
    ln->Close();
    if (serving.joinable()) serving.join();
  }
  uint16_t Port() const { return ln->LocalAddr().IP.Port(); }

  std::unique_ptr<base::net::Listener> ln;
  std::atomic<int> outboundPort{0};
  std::thread serving;
};

TEST(Socks5Test, ConnectReplyAndHalfClose) {
  TestProxy proxy;
  GotTarget target;
  auto c = proxy.Connect();
  Send(*c, {5, 1, 0});
  EXPECT_EQ(Recv(*c, 2), (Bytes{5, 0}));
  Send(*c, ConnectRequest("127.0.0.1", target.Port()));
  // A reply with an IPv4 address takes ten bytes: four of header, four of address and two of port.
  Bytes reply = Recv(*c, 10);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), (Bytes{5, 0, 0, 1, 127, 0, 0, 1}));
  Send(*c, {'h', 'i'});
  ASSERT_FALSE(c->CloseWrite());
  EXPECT_EQ(RecvAll(*c), (Bytes{'g', 'o', 't', ' ', 'h', 'i'}));
  EXPECT_EQ(proxy.logs.All(), "");
  // Once the thread is joined, the port it stored is final. The reply holds it high byte first:
  // 156, 64 would be 156 * 256 + 64 = 40000.
  target.serving.join();
  EXPECT_EQ(reply[8] << 8 | reply[9], target.outboundPort.load());
}

TEST(Socks5Test, HandshakeDeadlineDropsASlowClientAndSparesTheTunnel) {
  TestProxy proxy([](Server& s) { s.HandshakeTimeout = 300 * base::Millisecond; });
  // A greeting that never ends: refused as any bad greeting is, then closed.
  auto slow = proxy.Connect();
  // Two methods are announced and one is sent, this time without a half-close, so only the
  // handshake deadline can end the server's read.
  Send(*slow, {5, 2, 0});
  const base::Time start = base::Now();
  EXPECT_EQ(RecvAll(*slow), (Bytes{5, 0xFF}));
  // Far below the client's own ten-second deadline, which shows that the proxy ended the
  // connection.
  EXPECT_LT(base::Now().Sub(start), 3 * base::Second);

  // A tunnel quiet for longer than the deadline once its request is done still carries bytes.
  GotTarget target;
  auto c = proxy.Connect();
  Send(*c, {5, 1, 0});
  EXPECT_EQ(Recv(*c, 2), (Bytes{5, 0}));
  Send(*c, ConnectRequest("127.0.0.1", target.Port()));
  EXPECT_EQ(Recv(*c, 10).size(), 10u);
  // Longer than the 300 ms allowed for the handshake: had Run not cleared the deadline, the copy
  // from client to target would fail here.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  Send(*c, {'h', 'i'});
  ASSERT_FALSE(c->CloseWrite());
  EXPECT_EQ(RecvAll(*c), (Bytes{'g', 'o', 't', ' ', 'h', 'i'}));
}

TEST(Socks5Test, DialTimesOutAfterFiveSeconds) {
  TestProxy proxy([](Server& s) {
    s.Dialer = [](const base::Context& ctx, std::string_view,
                  std::string_view) -> base::Result<std::unique_ptr<base::net::Conn>> {
      // Blocks until the context that handleTCP passes in expires, so the time measured below is
      // the proxy's own dial limit.
      ctx.Done().Recv();
      return base::Unexpected(ctx.Err());
    };
  });
  auto c = proxy.Connect();
  Send(*c, {5, 1, 0});
  EXPECT_EQ(Recv(*c, 2), (Bytes{5, 0}));
  base::Time start = base::Now();
  // A CONNECT by name: address type 3, length 4, "slow", port 80. The name is never resolved,
  // since this dialer ignores it.
  Send(*c, {5, 1, 0, 3, 4, 's', 'l', 'o', 'w', 0, 80});
  EXPECT_EQ(RecvAll(*c), kGeneralFailureReply);
  base::Duration took = base::Now().Sub(start);
  // The lower bound leaves a little slack for timers. The upper one allows for a slow machine yet
  // stays under the client's ten-second deadline.
  EXPECT_GE(took, 4900 * base::Millisecond);
  EXPECT_LT(took, 8 * base::Second);
}

TEST(Socks5Test, UDPAssociate) {
  TestProxy proxy;
  auto echo = base::net::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(echo);
  std::mutex mu;  // guards received
  std::vector<std::string> received;
  // Records each datagram and sends it back to its source until closing the socket makes ReadFrom
  // fail.
  std::thread echoer([&] {
    uint8_t buf[9000];
    for (;;) {
      auto r = (*echo)->ReadFrom(buf);
      if (!r) return;
      {
        std::lock_guard lk(mu);
        received.emplace_back(reinterpret_cast<char*>(buf), r->first);
      }
      (*echo)->WriteTo(std::span(buf, r->first), r->second);
    }
  });
  int echoPort = (*echo)->LocalAddr().IP.Port();
  auto [rc, out] = Shell(
      base::Sprintf("/usr/bin/python3 " LK_TESTDATA "/udp_client.py %d %d", proxy.port, echoPort));
  (*echo)->Close();
  echoer.join();
  EXPECT_EQ(rc, 0) << out;
  // Replies name the target in the form the client used: address type 3 with the name for ping1
  // and ping3, type 1 with the literal for ping2.
  EXPECT_EQ(out,
            "reply code=0 atyp=1 bound=127.0.0.1 port_nonzero=True\n"
            "name: frag=0 atyp=3 name=localhost port_ok=True data=ping1\n"
            "dropped: none\n"
            "ip: frag=0 atyp=1 ip=127.0.0.1 port_ok=True data=ping2\n"
            "name again: frag=0 atyp=3 name=localhost port_ok=True data=ping3\n"
            "after close: refused\n");
  std::lock_guard lk(mu);
  // Exactly these three datagrams reached the target, in this order.
  EXPECT_EQ(received, (std::vector<std::string>{"ping1", "ping2", "ping3"}));
  // One dial per target address: the name and the IP literal are two targets.
  auto d = proxy.Dialed();
  // ping3 goes to the name a second time and reuses its connection, so three datagrams make two
  // dials.
  EXPECT_EQ(d, (std::vector<std::string>{base::Sprintf("udp localhost:%d", echoPort),
                                         base::Sprintf("udp 127.0.0.1:%d", echoPort)}));
  // Ending the control connection closed both target connections.
  EXPECT_TRUE(testing::nettest::Eventually([&] { return proxy.dials->udpClosed >= 2; },
                                           5 * base::Second))
      << proxy.dials->udpClosed;
  EXPECT_NE(proxy.logs.All().find("udp transfer: handle udp request fail: parse udp request: "
                                  "invalid udp request header"),
            std::string::npos)
      << proxy.logs.All();
}

TEST(Socks5Test, AddressWire) {
  struct {
    socksAddr a;
    std::string wantHex;  // "" when marshal fails
    std::string wantErr;
  } cases[] = {
      {{kIPv4, "10.1.2.3", 80}, "010a0102030050", ""},
      {{kIPv4, "::ffff:10.1.2.3", 80}, "010a0102030050", ""},
      {{kIPv4, "fd7a::1", 80}, "", "invalid IPv4 address for binding"},
      {{kDomainName, "example.com", 443}, "030b6578616d706c652e636f6d01bb", ""},
      {{kDomainName, std::string(256, 'a'), 1}, "", "invalid domain name for binding"},
      {{kIPv6, "fd7a:115c:a1e0::53", 53}, "04fd7a115ca1e0000000000000000000530035", ""},
      {{kIPv6, "name", 53}, "", "invalid IPv6 address for binding"},
      {{9, "x", 1}, "", "unsupported address type"},
  };
  for (const auto& tc : cases) {
    auto b = tc.a.marshal();
    if (tc.wantErr.empty()) {
      ASSERT_TRUE(b) << tc.a.addr << ": " << b.error().String();
      EXPECT_EQ(base::HexEncode(*b), tc.wantHex);
      // Reads the bytes back. The address text is not compared, because a mapped IPv4 address
      // leaves no trace of its "::ffff:" on the wire.
      base::io::StringReader r(std::string(b->begin(), b->end()));
      auto back = parseSocksAddr(r);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->port, tc.a.port);
      EXPECT_EQ(back->addrType, tc.a.addrType);
    } else {
      ASSERT_FALSE(b) << tc.a.addr;
      EXPECT_EQ(b.error().String(), tc.wantErr);
    }
  }
  EXPECT_EQ(getAddrType("1.2.3.4"), kIPv4);
  // A mapped address counts as IPv4, in line with how marshal writes it.
  EXPECT_EQ(getAddrType("::ffff:1.2.3.4"), kIPv4);
  EXPECT_EQ(getAddrType("::1"), kIPv6);
  EXPECT_EQ(getAddrType("host.example"), kDomainName);
  // An IPv6 address needs brackets, or its colons would run into the port's.
  EXPECT_EQ((socksAddr{kIPv6, "::1", 80}.hostPort()), "[::1]:80");
  // Ports end at 65535, so the text splits well but its number is out of range.
  auto bad = splitHostPort("1.2.3.4:70000");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().String(), "invalid port number 70000");

  // Two reserved zeros, fragment number 2, a name of length 1 ("h"), port 7, and then the payload
  // "xy".
  const Bytes dgram{0, 0, 2, 3, 1, 'h', 0, 7, 'x', 'y'};
  auto udp = parseUDPRequest(dgram);
  ASSERT_TRUE(udp);
  // The parser hands the fragment number back instead of refusing the datagram, so acting on it is
  // up to the caller.
  EXPECT_EQ(udp->first.frag, 2);
  EXPECT_EQ(udp->first.addr.hostPort(), "h:7");
  EXPECT_EQ(std::string(udp->second.begin(), udp->second.end()), "xy");
  // One input for each check: too few bytes for a header, a reserved byte that is not zero, and an
  // IPv4 address with one byte out of four.
  for (auto [in, want] : std::vector<std::pair<Bytes, std::string>>{
           {{0, 0, 0}, "invalid packet length"},
           {{0, 1, 0, 1}, "invalid udp request header"},
           {{0, 0, 0, 1, 1}, "could not read IPv4 address"},
       }) {
    auto r = parseUDPRequest(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().String(), want);
  }
}

}  // namespace
}  // namespace net::socks5
