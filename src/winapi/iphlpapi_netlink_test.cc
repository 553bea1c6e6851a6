#include "winapi/iphlpapi_netlink.h"

#include <gtest/gtest.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <future>

#include "winapi/errors.h"
#include "winapi/winsock_options.h"

namespace winapi {
namespace {

// Builds rtnetlink messages the way the kernel lays them out.
class Msg {
 public:
  template <class T>
  Msg(uint16_t type, const T& head) : type_(type) {
    Append(&head, sizeof head);
  }
  Msg& Attr(uint16_t t, const void* p, size_t n) {
    nlattr a{uint16_t(NLA_HDRLEN + n), t};
    Append(&a, sizeof a);
    Append(p, n);
    return *this;
  }
  Msg& Attr(uint16_t t, const std::string& s) { return Attr(t, s.c_str(), s.size() + 1); }
  std::vector<uint8_t> Bytes() const {
    nlmsghdr h{uint32_t(NLMSG_HDRLEN + body_.size()), type_, 0, 0, 0};
    std::vector<uint8_t> out(NLMSG_HDRLEN);
    std::memcpy(out.data(), &h, sizeof h);
    out.insert(out.end(), body_.begin(), body_.end());
    return out;
  }

 private:
  void Append(const void* p, size_t n) {
    auto b = static_cast<const uint8_t*>(p);
    body_.insert(body_.end(), b, b + n);
    body_.resize(NLMSG_ALIGN(body_.size()));
  }
  uint16_t type_;
  std::vector<uint8_t> body_;
};

TEST(NetlinkParseTest, LinksAddressesRoutes) {
  ifinfomsg ifi{};
  ifi.ifi_index = 7;
  ifi.ifi_type = ARPHRD_NONE;
  ifi.ifi_flags = 1;
  uint32_t mtu = 1280;
  auto link = Msg(RTM_NEWLINK, ifi).Attr(IFLA_IFNAME, "tun0").Attr(IFLA_IFALIAS, "Brackwood Tunnel")
                  .Attr(IFLA_MTU, &mtu, 4).Bytes();
  ifaddrmsg ifa{};
  ifa.ifa_family = AF_INET;
  ifa.ifa_prefixlen = 24;
  ifa.ifa_index = 7;
  uint8_t local[4] = {10, 1, 2, 3}, peer[4] = {10, 1, 2, 4};
  auto addr = Msg(RTM_DELADDR, ifa).Attr(IFA_ADDRESS, peer, 4).Attr(IFA_LOCAL, local, 4).Bytes();
  rtmsg rt{};
  rt.rtm_family = AF_INET;
  rt.rtm_table = RT_TABLE_MAIN;
  rt.rtm_type = RTN_UNICAST;
  uint8_t gw[4] = {10, 1, 2, 1};
  uint32_t oif = 7, prio = 600;
  auto route = Msg(RTM_NEWROUTE, rt).Attr(RTA_GATEWAY, gw, 4).Attr(RTA_OIF, &oif, 4)
                   .Attr(RTA_PRIORITY, &prio, 4).Bytes();
  std::vector<uint8_t> buf;
  for (auto* m : {&link, &addr, &route}) buf.insert(buf.end(), m->begin(), m->end());
  auto b = nl_detail::Parse(buf);
  ASSERT_TRUE(b) << b.error().String();
  ASSERT_EQ(b->links.size(), 1u);
  EXPECT_EQ(b->links[0].name, "tun0");
  EXPECT_EQ(b->links[0].alias, "Brackwood Tunnel");
  EXPECT_EQ(b->links[0].mtu, 1280u);
  ASSERT_EQ(b->addrs.size(), 1u);
  EXPECT_TRUE(b->addrs[0].del);
  EXPECT_EQ(b->addrs[0].addr.String(), "10.1.2.3");  // the local end, not the peer
  ASSERT_EQ(b->routes.size(), 1u);
  EXPECT_EQ(b->routes[0].dst.String(), "0.0.0.0");
  EXPECT_EQ(b->routes[0].gateway.String(), "10.1.2.1");
  EXPECT_EQ(b->routes[0].priority, 600u);
}

TEST(NetlinkParseTest, MalformedInputIsAnError) {
  ifinfomsg ifi{};
  auto good = Msg(RTM_NEWLINK, ifi).Attr(IFLA_IFNAME, "eth0").Bytes();
  auto overrun = good;
  overrun[0] = 200;  // nlmsg_len beyond the buffer
  EXPECT_FALSE(nl_detail::Parse(overrun));
  auto badattr = good;
  badattr[NLMSG_HDRLEN + NLMSG_ALIGN(sizeof ifi)] = 100;  // attribute overruns its message
  EXPECT_FALSE(nl_detail::Parse(badattr));
  rtmsg rt{};
  rt.rtm_family = AF_INET;
  rt.rtm_dst_len = 33;
  EXPECT_FALSE(nl_detail::Parse(Msg(RTM_NEWROUTE, rt).Bytes()));
  auto shortmsg = Msg(RTM_NEWADDR, uint16_t(0)).Bytes();
  EXPECT_FALSE(nl_detail::Parse(shortmsg));
  EXPECT_TRUE(nl_detail::Parse({}));
}

TEST(IpHelperTest, LoopbackAndLookups) {
  auto ad = GetAdaptersAddresses(AF_UNSPEC_WIN, GAA_FLAG_INCLUDE_ALL_INTERFACES);
  ASSERT_TRUE(ad) << ad.error().String();
  auto lo = std::find_if(ad->begin(), ad->end(), [](auto& a) { return a.FriendlyName == "lo"; });
  ASSERT_NE(lo, ad->end());
  EXPECT_EQ(lo->IfType, uint32_t(IF_TYPE_SOFTWARE_LOOPBACK));
  EXPECT_EQ(lo->Luid, LuidFor(lo->IfIndex, IF_TYPE_SOFTWARE_LOOPBACK));
  auto row = GetIfEntry2(lo->Luid);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Alias, "lo");
  EXPECT_EQ(ConvertInterfaceIndexToLuid(lo->IfIndex).value(), lo->Luid);
  EXPECT_EQ(GetBestInterfaceEx(base::netip::MustParseAddr("127.0.0.1")).value(), lo->IfIndex);
  EXPECT_TRUE(base::Is(ConvertInterfaceIndexToLuid(0x7fffff).error(), ErrFileNotFound));
  EXPECT_EQ(ErrnoOf(GetAdaptersAddresses(17, 0).error()), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ErrnoOf(GetIpInterfaceEntry(AF_INET_WIN, LuidFor(0x7fffff, 6)).error()),
            ERROR_NOT_FOUND);
}

TEST(IpHelperTest, CancelWaitsForRunningCallbacks) {
  std::promise<void> entered, release;
  auto gate = release.get_future().share();
  std::atomic<int> calls{0};
  auto h = NotifyUnicastIpAddressChange(
      AF_UNSPEC_WIN,
      [&](MibNotificationType t, const MibUnicastIpAddressRow&) {
        if (t != MibNotificationType::MibInitialNotification) return;
        calls++;
        entered.set_value();
        gate.wait();
      },
      true);
  ASSERT_TRUE(h);
  entered.get_future().wait();
  auto cancel = std::async(std::launch::async, [&] { return CancelMibChangeNotify2(*h); });
  EXPECT_EQ(cancel.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  EXPECT_FALSE(cancel.get());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(ErrnoOf(CancelMibChangeNotify2(*h)), ERROR_INVALID_HANDLE);
}

TEST(WinsockOptionsTest, UnicastInterfaceAndNetReset) {
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  uint32_t be = htonl(1);
  EXPECT_FALSE(SetSockOpt(udp, IPPROTO_IP_WIN, IP_UNICAST_IF_WIN, &be, 4));
  int got = 0;
  socklen_t len = sizeof got;
  ASSERT_EQ(getsockopt(udp, IPPROTO_IP, IP_UNICAST_IF, &got, &len), 0);
  EXPECT_EQ(uint32_t(got), be);
  uint32_t one = 1;
  EXPECT_FALSE(SetSockOpt(udp, IPPROTO_IPV6_WIN, IPV6_UNICAST_IF_WIN, &one, 4));  // v4 socket
  uint32_t off = 0;
  EXPECT_FALSE(WSAIoctl(udp, SIO_UDP_NETRESET, &off, 4, nullptr, 0, nullptr));
  EXPECT_EQ(ErrnoOf(WSAIoctl(udp, 0x12345, &off, 4, nullptr, 0, nullptr)), WSAEINVAL);
  EXPECT_EQ(ErrnoOf(SetSockOpt(udp, IPPROTO_IP_WIN, IP_UNICAST_IF_WIN, &be, 2)), WSAEFAULT);
  close(udp);

  int tcp = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_FALSE(SetSockOpt(tcp, IPPROTO_IP_WIN, IP_UNICAST_IF_WIN, &be, 4));
  got = 0;
  len = sizeof got;
  ASSERT_EQ(getsockopt(tcp, SOL_SOCKET, SO_BINDTOIFINDEX, &got, &len), 0);
  EXPECT_EQ(got, 1);  // stream sockets are bound to the interface
  close(tcp);
  EXPECT_TRUE(SetSockOpt(-1, IPPROTO_IP_WIN, IP_UNICAST_IF_WIN, &be, 4));
}

}  // namespace
}  // namespace winapi
