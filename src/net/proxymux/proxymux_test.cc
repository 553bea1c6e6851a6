#include "net/proxymux/proxymux.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "base/format.h"
#include "base/net/net.h"
#include "base/net/pipe.h"
#include "net/socks5/socks5.h"
#include "testing/nettest/nettest.h"

namespace net::proxymux {
namespace {

using testing::nettest::Shell;

std::span<const uint8_t> B(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Reads one request header (through the blank line) byte by byte.
std::string ReadHeader(base::net::Conn& c) {
  std::string h;
  uint8_t b;
  while (!h.ends_with("\r\n\r\n")) {
    if (base::io::ReadFull(c, std::span(&b, 1)).err) break;
    h += char(b);
  }
  return h;
}

// A minimal HTTP proxy for the test: answers each request with its request line; after a
// CONNECT it answers the request that comes through the tunnel the same way.
void ServeHTTPProxy(base::net::Listener& ln) {
  for (;;) {
    auto c = ln.Accept();
    if (!c) return;
    std::thread([c = std::move(*c)] {
      c->SetDeadline(base::Now().Add(10 * base::Second));
      std::string h = ReadHeader(*c);
      std::string prefix = "proxy: ";
      if (h.starts_with("CONNECT ")) {
        c->Write(B("HTTP/1.1 200 Connection established\r\n\r\n"));
        h = ReadHeader(*c);
        prefix = "tunnel: ";
      }
      std::string body = prefix + h.substr(0, h.find("\r\n"));
      c->Write(
          B(base::Sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
                          body.size(), body)));
      c->Close();
    }).detach();
  }
}

struct Split {
  Split() {
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    ln = std::move(*l);
    port = ln->LocalAddr().IP.Port();
    std::tie(socks, http) = SplitSOCKSAndHTTP(ln);
  }
  ~Split() {
    ln->Close();
    for (auto& t : threads) t.join();
  }
  std::shared_ptr<base::net::Listener> ln;
  std::unique_ptr<base::net::Listener> socks, http;
  int port = 0;
  std::vector<std::thread> threads;
};

// A SOCKS5 server whose dialer knows one mesh name, standing in for the daemon's dialer.
constexpr char kMeshName[] = "peer-b.mesh.test";
std::string Resolve(std::string_view address) {
  std::string a(address);
  if (a.starts_with(std::string(kMeshName) + ":")) a.replace(0, strlen(kMeshName), "127.0.0.1");
  return a;
}
net::socks5::Server MeshSOCKS() {
  net::socks5::Server srv;
  srv.Logf = types::logger::Discard;
  srv.Dialer = [](const base::Context& ctx, std::string_view network, std::string_view address)
      -> base::Result<std::unique_ptr<base::net::Conn>> {
    if (network == "udp") return net::socks5::dialUDP(ctx, "udp4", Resolve(address));
    return base::net::Dial(ctx, network, Resolve(address));
  };
  return srv;
}

TEST(ProxymuxTest, CurlSOCKSAndHTTPOnOneListener) {
  Split s;
  net::socks5::Server srv = MeshSOCKS();
  s.threads.emplace_back([&] { srv.Serve(*s.socks); });
  s.threads.emplace_back([&] { ServeHTTPProxy(*s.http); });

  // The SOCKS side reaches the same listener's HTTP side as its target, by the mesh name.
  struct {
    std::string args;
    std::string want;
  } cases[] = {
      {base::Sprintf("-x http://127.0.0.1:%d http://example.test/plain", s.port),
       "proxy: GET http://example.test/plain HTTP/1.1"},
      {base::Sprintf("-p -x http://127.0.0.1:%d http://example.test:81/tunnelled", s.port),
       "tunnel: GET /tunnelled HTTP/1.1"},
      {base::Sprintf("--socks5-hostname 127.0.0.1:%d http://%s:%d/via-socks", s.port, kMeshName,
                     s.port),
       "proxy: GET /via-socks HTTP/1.1"},
  };
  for (const auto& tc : cases) {
    auto [rc, out] = Shell("curl -sS --max-time 10 " + tc.args);
    EXPECT_EQ(rc, 0) << tc.args << ": " << out;
    EXPECT_EQ(out, tc.want) << tc.args;
  }
}

// UDP ASSOCIATE through the shared port: the association binds beside the wrapped control
// connection's local address and lives as long as it.
TEST(ProxymuxTest, UDPAssociateThroughSplit) {
  Split s;
  net::socks5::Server srv = MeshSOCKS();
  s.threads.emplace_back([&] { srv.Serve(*s.socks); });
  auto echo = base::net::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(echo);
  std::thread echoer([&] {
    uint8_t buf[9000];
    for (;;) {
      auto r = (*echo)->ReadFrom(buf);
      if (!r) return;
      (*echo)->WriteTo(std::span(buf, r->first), r->second);
    }
  });
  // The SOCKS5 server's own UDP client, beside this module.
  std::string client = std::filesystem::path(LK_TESTDATA).parent_path().parent_path() /
                       "socks5/testdata/udp_client.py";
  auto [rc, out] = Shell(base::Sprintf("/usr/bin/python3 %s %d %d", client, s.port,
                                       (*echo)->LocalAddr().IP.Port()));
  (*echo)->Close();
  echoer.join();
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("reply code=0 atyp=1 bound=127.0.0.1 port_nonzero=True\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("ip: frag=0 atyp=1 ip=127.0.0.1 port_ok=True data=ping2\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("after close: refused"), std::string::npos) << out;
}

// A client that sends nothing is closed after 15 s without reaching a listener (nobody
// accepts here, so a routed connection would stay open).
TEST(ProxymuxTest, SilentClientClosedAfter15s) {
  Split s;
  auto c = base::net::Dial(base::Background(), "tcp", base::Sprintf("127.0.0.1:%d", s.port));
  ASSERT_TRUE(c);
  (*c)->SetReadDeadline(base::Now().Add(25 * base::Second));
  base::Time start = base::Now();
  uint8_t b;
  auto r = (*c)->Read(std::span(&b, 1));
  base::Duration took = base::Now().Sub(start);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(base::Is(r.err, base::io::ErrEOF)) << (r.err ? r.err.String() : "no error");
  EXPECT_GE(took, 14500 * base::Millisecond);
  EXPECT_LT(took, 20 * base::Second);
}

TEST(ProxymuxTest, FirstByteIsReadAgain) {
  Split s;
  for (auto [first, toSocks] : {std::pair{'\x05', true}, std::pair{'G', false}}) {
    auto c = base::net::Dial(base::Background(), "tcp", base::Sprintf("127.0.0.1:%d", s.port));
    ASSERT_TRUE(c);
    std::string msg = std::string(1, first) + "rest";
    (*c)->Write(B(msg));
    auto got = (toSocks ? s.socks : s.http)->Accept();
    ASSERT_TRUE(got);
    // An empty read keeps the byte; then the byte alone; then the connection's own bytes.
    uint8_t buf[16];
    auto r0 = (*got)->Read(std::span(buf, 0));
    EXPECT_EQ(r0.n, 0u);
    EXPECT_FALSE(r0.err);
    auto r1 = (*got)->Read(buf);
    ASSERT_EQ(r1.n, 1u);
    EXPECT_EQ(buf[0], uint8_t(first));
    auto r2 = base::io::ReadFull(**got, std::span(buf, 4));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r2.n), "rest");
  }
}

TEST(ProxymuxTest, Closing) {
  Split s;
  // Closing the HTTP listener leaves SOCKS working; HTTP-bound connections are then closed.
  ASSERT_FALSE(s.http->Close());
  EXPECT_FALSE(s.http->Close());
  auto acc = s.http->Accept();
  ASSERT_FALSE(acc);
  EXPECT_TRUE(base::Is(acc.error(), base::net::ErrClosed));

  auto h = base::net::Dial(base::Background(), "tcp", base::Sprintf("127.0.0.1:%d", s.port));
  ASSERT_TRUE(h);
  (*h)->Write(B("GET / HTTP/1.0\r\n\r\n"));
  (*h)->SetReadDeadline(base::Now().Add(5 * base::Second));
  uint8_t b;
  auto r = (*h)->Read(std::span(&b, 1));
  // Closed unrouted: end of stream, or a reset for the request left unread; never a timeout.
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err && !base::net::IsTimeout(r.err)) << r.err.String();

  auto c = base::net::Dial(base::Background(), "tcp", base::Sprintf("127.0.0.1:%d", s.port));
  ASSERT_TRUE(c);
  (*c)->Write(B("\x05"));
  EXPECT_TRUE(s.socks->Accept());

  // When ln stops accepting, the SOCKS listener closes too.
  s.ln->Close();
  acc = s.socks->Accept();
  ASSERT_FALSE(acc);
  EXPECT_TRUE(base::Is(acc.error(), base::net::ErrClosed));
}

TEST(ProxymuxTest, CloseWriteWithoutHalfClose) {
  auto [a, b] = base::net::Pipe();
  auto c = NewConnWithOneByte(std::move(a), 'x');
  EXPECT_FALSE(c->CloseWrite());
}

}  // namespace
}  // namespace net::proxymux
