// The outbound proxies with curl as the client, a local HTTP server as the target, and a test
// dialer that knows one mesh name.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/http/server.h"
#include "base/net/net.h"
#include "cmd/larkspired/proxies.h"
#include "feature/hooks.h"
#include "winapi/testutil_test.h"

namespace cmd::larkspired {
namespace {

using winapi::testutil::Shell;

// The addresses last reported to the self-proxy hook.
std::mutex selfMu;  // guards selfProxies
std::vector<std::string> selfProxies;
const bool kHook = [] {
  feature::HookProxySetSelfProxy.Set([](const std::vector<std::string>& v) {
    std::lock_guard lock(selfMu);
    selfProxies = v;
  });
  return true;
}();

// A free TCP port on the loopback address.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Sends req on a new connection to addr and returns all it answers until the peer closes.
std::string rawExchange(const std::string& addr, const std::string& req) {
  auto c = base::net::Dial(base::Background(), "tcp", addr);
  if (!c) return "dial: " + c.error().String();
  (*c)->SetDeadline(base::Now().Add(base::Duration(5 * base::Second)));
  (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto r = (*c)->Read(buf);
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) return out;
  }
}

class Proxies : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ln = base::net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(ln);
    backendLn_ = std::move(*ln);
    backendAddr_ = backendLn_->LocalAddr().String();
    backend_.Handler = [](base::http::ResponseWriter& w, base::http::Request& r) {
      w.WriteString("hello from the mesh: " + r.URL.Path + "\n");
    };
    serve_ = std::jthread([this] { backend_.Serve(*backendLn_); });
  }
  void TearDown() override {
    if (proxies_) proxies_->Close();
    backend_.Close();
  }

  // The test dialer: "backend.mesh" is the local server; other names do not resolve.
  ProxyDialFunc Dial() {
    return [this](const base::Context& ctx, std::string_view network,
                  std::string_view address) -> base::Result<std::unique_ptr<base::net::Conn>> {
      auto hp = base::net::SplitHostPort(address);
      if (!hp || hp->first != "backend.mesh") {
        return base::Unexpected(base::Errorf("dial %s %s: no such host", network, address));
      }
      return base::net::Dial(ctx, network, backendAddr_);
    };
  }

  // Listens and starts; returns the log.
  void Run(const std::string& socks, const std::string& http) {
    auto p = OutboundProxies::Listen(socks, http, [this](std::string_view f, auto args) {
      log_ += types::logger::FormatLine(f, args) + "\n";
    });
    ASSERT_TRUE(p) << p.error().String();
    proxies_ = std::move(*p);
    proxies_->Start(types::logger::Discard, Dial(),
                    [](const std::string& msg) { ADD_FAILURE() << msg; });
  }

  std::unique_ptr<base::net::Listener> backendLn_;
  std::string backendAddr_;
  base::http::Server backend_;
  std::jthread serve_;
  std::unique_ptr<OutboundProxies> proxies_;
  std::string log_;
};

TEST_F(Proxies, CurlReachesTheMeshThroughEachProxy) {
  Run("127.0.0.1:0", "127.0.0.1:0");
  // Equal addresses on port 0 give two listeners, each logged.
  EXPECT_NE(proxies_->SOCKSAddr(), proxies_->HTTPAddr());
  EXPECT_NE(log_.find("SOCKS5 listening on " + proxies_->SOCKSAddr()), std::string::npos) << log_;
  EXPECT_NE(log_.find("HTTP proxy listening on " + proxies_->HTTPAddr()), std::string::npos)
      << log_;
  {
    std::lock_guard lock(selfMu);
    EXPECT_EQ(selfProxies, (std::vector<std::string>{proxies_->HTTPAddr(), proxies_->SOCKSAddr()}));
  }
  const std::string curl = "curl -sS --noproxy '' --max-time 10 ";
  const std::pair<const char*, std::string> cases[] = {
      {"SOCKS5 with the name resolved by the proxy",
       "--socks5-hostname " + proxies_->SOCKSAddr() + " http://backend.mesh/socks"},
      {"plain HTTP forwarding", "-x http://" + proxies_->HTTPAddr() + " http://backend.mesh/plain"},
      {"CONNECT tunnel", "-p -x http://" + proxies_->HTTPAddr() + " http://backend.mesh/tunnel"},
  };
  for (const auto& [name, args] : cases) {
    auto [rc, out] = Shell(curl + args + " 2>&1");
    EXPECT_EQ(rc, 0) << name << ": " << out;
    std::string path = args.substr(args.rfind('/'));
    EXPECT_EQ(out, "hello from the mesh: " + path + "\n") << name;
  }
}

TEST_F(Proxies, OneFixedPortServesBothProtocols) {
  std::string addr = base::Sprintf("127.0.0.1:%d", freePort());
  Run(addr, addr);
  EXPECT_EQ(proxies_->SOCKSAddr(), addr);
  EXPECT_EQ(proxies_->HTTPAddr(), addr);
  for (const std::string& how : {"--socks5-hostname " + addr, "-x http://" + addr}) {
    auto [rc, out] =
        Shell("curl -sS --noproxy '' --max-time 10 " + how + " http://backend.mesh/shared 2>&1");
    EXPECT_EQ(rc, 0) << how << ": " << out;
    EXPECT_EQ(out, "hello from the mesh: /shared\n") << how;
  }
}

TEST_F(Proxies, FailuresAnswerTheClient) {
  Run("", "127.0.0.1:0");
  EXPECT_TRUE(proxies_->SOCKSAddr().empty());

  std::string bad = rawExchange(proxies_->HTTPAddr(),
                                "CONNECT nowhere.mesh:80 HTTP/1.1\r\nHost: nowhere.mesh:80\r\n"
                                "Connection: close\r\n\r\n");
  EXPECT_TRUE(bad.starts_with("HTTP/1.1 500 ")) << bad;
  EXPECT_NE(bad.find("Larkspire-Connect-Error: dial tcp nowhere.mesh:80: no such host\r\n"),
            std::string::npos)
      << bad;
  EXPECT_TRUE(bad.ends_with("\r\n\r\ndial tcp nowhere.mesh:80: no such host\n")) << bad;

  std::string bogus = rawExchange(proxies_->HTTPAddr(),
                                  "GET /local HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(bogus.starts_with("HTTP/1.1 400 ")) << bogus;
  EXPECT_TRUE(bogus.ends_with("bogus RequestURI; must be absolute URL or CONNECT\n")) << bogus;
}

TEST_F(Proxies, BytesSentWithTheConnectRequestArrive) {
  Run("", "127.0.0.1:0");
  std::string out =
      rawExchange(proxies_->HTTPAddr(),
                  "CONNECT backend.mesh:80 HTTP/1.1\r\nHost: backend.mesh:80\r\n\r\n"
                  "GET /early HTTP/1.1\r\nHost: backend.mesh\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 200 OK\r\n")) << out;
  EXPECT_TRUE(out.ends_with("hello from the mesh: /early\n")) << out;
}

TEST_F(Proxies, OneClientsConnectionsBeyondItsBoundAreClosedOverBothProxies) {
  Run("127.0.0.1:0", "127.0.0.1:0");
  const std::string req =
      "GET http://backend.mesh/x HTTP/1.1\r\nHost: backend.mesh\r\nConnection: close\r\n\r\n";
  // 256 idle connections from one address, half to each proxy; the next is closed unanswered.
  std::vector<std::unique_ptr<base::net::Conn>> held;
  for (int i = 0; i < 256; i++) {
    auto c = base::net::Dial(base::Background(), "tcp",
                             i % 2 ? proxies_->SOCKSAddr() : proxies_->HTTPAddr());
    ASSERT_TRUE(c);
    held.push_back(std::move(*c));
  }
  // An answer on the last held one shows every earlier one went through Accept.
  const uint8_t greeting[] = {5, 1, 0};
  ASSERT_FALSE(held.back()->Write(greeting).err);
  uint8_t b[2];
  (void)held.back()->SetReadDeadline(base::Now().Add(5 * base::Second));
  ASSERT_EQ(base::io::ReadFull(*held.back(), b).n, 2u);
  EXPECT_EQ(rawExchange(proxies_->HTTPAddr(), req), "");
  held.erase(held.begin());
  std::string got;
  for (int i = 0; i < 50 && got.find("hello from the mesh: /x") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    got = rawExchange(proxies_->HTTPAddr(), req);
  }
  EXPECT_NE(got.find("hello from the mesh: /x"), std::string::npos) << got;
  held.clear();
  EXPECT_NE(log_.find("proxy: client 127.0.0.1 holds 256 connections; refusing more until some "
                      "close"),
            std::string::npos)
      << log_;
}

TEST(OutboundProxyListen, ListenerErrorsNameTheListener) {
  auto taken = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  std::string addr = (*taken)->LocalAddr().String();
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {addr, addr, "proxy listener: "},
      {addr, "", "SOCKS5 listener: "},
      {"", addr, "HTTP proxy listener: "},
  };
  for (const auto& [socks, http, prefix] : cases) {
    auto p = OutboundProxies::Listen(socks, http, types::logger::Discard);
    ASSERT_FALSE(p) << prefix;
    EXPECT_TRUE(p.error().String().starts_with(prefix)) << p.error().String();
  }
  // Neither flag: no listener, and only an empty list for the self-proxy hook.
  auto none = OutboundProxies::Listen("", "", types::logger::Discard);
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->Start(types::logger::Discard, nullptr, nullptr).empty());
  std::lock_guard lock(selfMu);
  EXPECT_TRUE(selfProxies.empty());
}

}  // namespace
}  // namespace cmd::larkspired
