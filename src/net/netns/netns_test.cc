#include "net/netns/netns.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/format.h"
#include "base/io/io.h"
#include "net/netmon/netmon.h"
#include "net/netns/socks.h"
#include "testing/nettest/nettest.h"

namespace net::netns {
namespace {

using testing::nettest::Capture;
using testing::nettest::Netns;
using testing::nettest::Shell;

// Packets of a pcap file that mention text (tcpdump's one-line form).
int CountPackets(const std::string& pcap, const std::string& text) {
  auto [rc, out] = Shell("tcpdump -n -r " + pcap + " 2>/dev/null | grep -c -F '" + text + "'");
  return std::atoi(out.c_str());
}

// A host namespace with two uplinks to a router namespace: v1 carries the default route,
// v2 a route to 198.51.100.0/24 (2001:db8:100::/48), and a TUN named as the node's tunnel
// carries 203.0.113.0/24 (2001:db8:200::/48).
struct Uplinks {
  std::unique_ptr<Netns> host = Netns::New("netns");
  std::unique_ptr<Netns> router = Netns::New("netns");
  Uplinks() {
    if (!host || !router) return;
    testing::nettest::Veth(host.get(), "v1", "10.72.1.2/24", router.get(), "r1", "10.72.1.1/24");
    testing::nettest::Veth(host.get(), "v2", "10.72.2.2/24", router.get(), "r2", "10.72.2.1/24");
    host->MustRun(
        "ip route add default via 10.72.1.1 dev v1 && "
        "ip route add 198.51.100.0/24 via 10.72.2.1 dev v2 && "
        "ip tuntap add dev tun0 mode tun && ip link set tun0 alias 'Brackwood Tunnel' && "
        "ip link set tun0 up && ip route add 203.0.113.0/24 dev tun0 && "
        "ip addr add fd72:1::2/64 dev v1 nodad && ip addr add fd72:2::2/64 dev v2 nodad && "
        "ip -6 route add default via fd72:1::1 dev v1 && "
        "ip -6 route add 2001:db8:100::/48 via fd72:2::1 dev v2 && "
        "ip -6 route add 2001:db8:200::/48 dev tun0");
    router->MustRun(
        "ip addr add fd72:1::1/64 dev r1 nodad && ip addr add fd72:2::1/64 dev r2 nodad");
  }
};

// Sends from the host namespace, through the control function, to each destination in turn
// (UDP datagrams and TCP SYNs on port 9999), and reports the uplink each one left by.
std::map<std::string, std::string> Exits(Uplinks& u, const std::vector<std::string>& dsts) {
  auto c1 = Capture::Start(*u.router, "r1", "port 9999");
  auto c2 = Capture::Start(*u.router, "r2", "port 9999");
  u.host->RunIn([&] {
    auto mon = net::netmon::Monitor::NewStatic();
    base::net::Dialer d;
    d.Control = Control({}, mon);
    d.Timeout = 300 * base::Millisecond;
    for (const auto& dst : dsts) {
      bool v6 = dst.find(':') != std::string::npos;
      auto addr = base::net::JoinHostPort(dst, "9999");
      // A dialed UDP socket: the control function runs between socket and connect.
      int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      base::Error err = d.Control(v6 ? "udp6" : "udp4", addr, fd);
      EXPECT_FALSE(err) << dst << ": " << err.String();
      sockaddr_storage ss;
      socklen_t len = base::net::ToSockaddr(*base::netip::ParseAddrPort(addr), &ss);
      EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << dst;
      EXPECT_EQ(send(fd, "x", 1, 0), 1) << dst;
      close(fd);
      (void)d.Dial(base::Background(), "tcp", addr);  // the SYN is enough; nobody answers
    }
  });
  std::string p1 = c1->Stop(), p2 = c2->Stop();
  std::map<std::string, std::string> out;
  for (const auto& dst : dsts) {
    int n1 = CountPackets(p1, dst), n2 = CountPackets(p2, dst);
    out[dst] = n1 && !n2 ? "v1" : n2 && !n1 ? "v2" : base::Sprintf("v1=%d v2=%d", n1, n2);
  }
  return out;
}

// Where each destination must leave: pinned to the default interface, and with binding by
// route (the tunnel's destinations stay on the default either way).
struct Exit {
  const char* dst;
  const char* pinned;
  const char* byRoute;
} const kExits[] = {
    {"192.0.2.9", "v1", "v1"},     {"198.51.100.7", "v1", "v2"},    {"203.0.113.5", "v1", "v1"},
    {"2001:db8:9::9", "v1", "v1"}, {"2001:db8:100::7", "v1", "v2"}, {"2001:db8:200::5", "v1", "v1"},
};

void CheckExits(bool byRoute) {
  Uplinks u;
  ASSERT_TRUE(u.host && u.router);
  SetBindToInterfaceByRoute({}, byRoute);
  std::vector<std::string> dsts;
  for (const auto& e : kExits) dsts.push_back(e.dst);
  auto got = Exits(u, dsts);
  SetBindToInterfaceByRoute({}, false);
  for (const auto& e : kExits) EXPECT_EQ(got[e.dst], byRoute ? e.byRoute : e.pinned) << e.dst;
}

TEST(PinningTest, SocketsLeaveByTheDefaultInterface) {
  LK_NETTEST_REQUIRE_ROOT();
  CheckExits(false);
}

TEST(PinningTest, BindByRouteFollowsRoutesButNeverTheTunnel) {
  LK_NETTEST_REQUIRE_ROOT();
  CheckExits(true);
}

TEST(ControlTest, LeavesLocalAndOtherNetworksAlone) {
  // A monitor whose index lookups would fail proves that nothing was asked.
  auto mon = net::netmon::Monitor::NewStatic();
  auto ctl = Control({}, mon);
  for (const char* a : {"localhost:8080", "[::1]:53", "127.0.0.1:1", "ip6-localhost:9"}) {
    EXPECT_FALSE(ctl("tcp", a, -1)) << a;
  }
  EXPECT_FALSE(ctl("ip4:icmp", "192.0.2.1", -1));
  // A real socket: pinning fails on a bad descriptor with the step's prefix.
  auto err = ctl("udp4", "192.0.2.1:1", -1);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.String().starts_with("bindSocket4(")) << err.String();
}

TEST(ControlTest, ListenersOfEveryNetworkArePinned) {
  auto lc = Listener({}, net::netmon::Monitor::NewStatic());
  ASSERT_TRUE(lc.Control);
  for (const char* network : {"udp", "udp4", "udp6"}) {
    auto pc = lc.ListenPacket(network, ":0");
    EXPECT_TRUE(pc) << network << ": " << pc.error().String();
  }
  for (const char* network : {"tcp", "tcp4", "tcp6"}) {
    auto l = lc.Listen(network, ":0");
    EXPECT_TRUE(l) << network << ": " << l.error().String();
  }
}

TEST(ControlTest, BindByRouteWithEmptyHostKeepsDefaultsAndLogsNothing) {
  auto mon = net::netmon::Monitor::NewStatic();
  int logged = 0;
  types::logger::Logf logf(
      [&](std::string_view, std::span<const types::logger::Arg>) { logged++; });
  SetBindToInterfaceByRoute({}, true);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_FALSE(Control(logf, mon)("udp4", ":0", fd));
  EXPECT_FALSE(Control(logf, mon)("udp4", "not-an-ip:53", fd));
  SetBindToInterfaceByRoute({}, false);
  close(fd);
  EXPECT_EQ(logged, 1);  // only the name that is not a literal
}

TEST(DialerTest, SwitchesAndSOCKS) {
  auto mon = net::netmon::Monitor::NewStatic();
  unsetenv("ALL_PROXY");
  setenv("all_proxy", "socks5://user:pw@127.0.0.1:1", 1);
  EXPECT_TRUE(IsSOCKSDialer(NewDialer({}, mon)));
  setenv("all_proxy", "http://127.0.0.1:3128", 1);  // not a SOCKS URL: ignored
  EXPECT_FALSE(IsSOCKSDialer(NewDialer({}, mon)));
  setenv("all_proxy", "socks5h://proxy.example", 1);
  auto cfg = socksFromEnvironment();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->proxyAddr, "proxy.example:1080");
  SetEnabled(false);
  EXPECT_FALSE(IsSOCKSDialer(NewDialer({}, mon)));  // binding off: the dialer is returned as is
  EXPECT_FALSE(Listener({}, mon).Control);
  SetEnabled(true);
  EXPECT_TRUE(Listener({}, mon).Control);
  unsetenv("all_proxy");
  EXPECT_FALSE(IsSOCKSDialer(NewDialer({}, mon)));

  for (auto [list, host, want] : std::vector<std::tuple<const char*, const char*, bool>>{
           {"*", "a.b", true},
           {"example.com", "api.example.com", true},
           {".example.com", "example.com", true},
           {"example.com", "badexample.com", false},
           {"10.0.0.0/8", "10.1.2.3", true},
           {"10.1.2.3, foo", "10.1.2.4", false},
       }) {
    EXPECT_EQ(bypassProxy(list, host), want) << list << " " << host;
  }

  int logs = 0;
  types::logger::Logf logf([&](std::string_view, std::span<const types::logger::Arg>) { logs++; });
  SetBindToInterfaceByRoute(logf, true);
  SetBindToInterfaceByRoute(logf, true);
  SetBindToInterfaceByRoute(logf, false);
  EXPECT_EQ(logs, 2);
}

// A one-connection SOCKS5 proxy on loopback that wants a username and password, records the
// request and answers with `reply` (0: success, then "ok" from the "target").
struct FakeSOCKS {
  std::unique_ptr<base::net::Listener> l;
  std::thread t;
  std::string request;  // user, password and the CONNECT target, as "u:p host:port"
  explicit FakeSOCKS(uint8_t reply) {
    l = std::move(*base::net::Listen("tcp", "127.0.0.1:0"));
    t = std::thread([this, reply] {
      auto c = l->Accept();
      if (!c) return;
      auto& conn = **c;
      auto read = [&](size_t n) {
        std::vector<uint8_t> b(n);
        base::io::ReadFull(conn, b);
        return b;
      };
      auto hello = read(2);
      read(hello[1]);
      conn.Write(std::vector<uint8_t>{5, 2});
      auto ulen = read(2)[1];
      auto user = read(ulen);
      auto plen = read(1)[0];
      auto pass = read(plen);
      conn.Write(std::vector<uint8_t>{1, 0});
      auto head = read(4);
      std::string host;
      if (head[3] == 3) {
        auto n = read(1)[0];
        auto h = read(n);
        host.assign(h.begin(), h.end());
      }
      auto port = read(2);
      request = std::string(user.begin(), user.end()) + ":" +
                std::string(pass.begin(), pass.end()) + " " + host + ":" +
                std::to_string(port[0] << 8 | port[1]);
      conn.Write(std::vector<uint8_t>{5, reply, 0, 1, 0, 0, 0, 0, 0, 0});
      if (reply == 0) conn.Write(std::vector<uint8_t>{'o', 'k'});
      conn.Close();
    });
  }
  ~FakeSOCKS() {
    l->Close();
    if (t.joinable()) t.join();
  }
  std::string URL() { return "socks5h://alice:s3cret@" + l->LocalAddr().String(); }
};

TEST(DialerTest, ConnectsThroughTheEnvironmentsSOCKSProxy) {
  auto mon = net::netmon::Monitor::NewStatic();
  {
    FakeSOCKS proxy(0);
    setenv("ALL_PROXY", proxy.URL().c_str(), 1);
    auto d = NewDialer({}, mon);
    unsetenv("ALL_PROXY");
    auto c = d->Dial("tcp", "relay.example:443");
    ASSERT_TRUE(c) << c.error().String();
    uint8_t buf[2];
    EXPECT_FALSE(base::io::ReadFull(**c, buf).err);
    EXPECT_EQ(std::string(buf, buf + 2), "ok");
    proxy.t.join();

    EXPECT_EQ(proxy.request, "alice:s3cret relay.example:443");
  }
  {
    FakeSOCKS proxy(5);  // connection refused by the proxy
    setenv("ALL_PROXY", proxy.URL().c_str(), 1);
    auto d = NewDialer({}, mon);
    unsetenv("ALL_PROXY");
    auto c = d->Dial("tcp", "relay.example:443");
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().String().find("unknown error code 5"), std::string::npos)
        << c.error().String();
  }
}

TEST(DialerTest, NilMonitorStops) {
  EXPECT_DEATH(NewDialer({}, nullptr), "netns.NewDialer called with nil netMon");
  EXPECT_DEATH(Listener({}, nullptr), "netns.Listener called with nil netMon");
}

}  // namespace
}  // namespace net::netns
