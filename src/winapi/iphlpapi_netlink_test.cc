/*
 * Tests the rtnetlink decoder on messages built by hand, then the adapter, notification and socket
 * option calls against the running kernel, and last the text form of GUIDs. The decoder tests
 * chain Msg calls into bytes and pass them to nl_detail::Parse, which sorts them into links,
 * addresses and routes. The live tests need a loopback interface named "lo", and the option tests
 * use interface index 1. No test depends on state left by another.
 */
#include "winapi/iphlpapi_netlink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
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
  // The head is copied byte for byte, so T must be the plain struct or integer that follows the
  // netlink header.
  template <class T>
  Msg(uint16_t type, const T& head) : type_(type) {
    Append(&head, sizeof head);
  }
  // The length field counts the header and payload but not the padding: "tun0" with its NUL is 5
  // bytes, so the field holds 9 while the attribute takes up 12.
  Msg& Attr(uint16_t t, const void* p, size_t n) {
    nlattr a{uint16_t(NLA_HDRLEN + n), t};
    Append(&a, sizeof a);
    Append(p, n);
    return *this;
  }
  // The added 1 keeps the terminating NUL, which the kernel sends with names too.
  Msg& Attr(uint16_t t, const std::string& s) { return Attr(t, s.c_str(), s.size() + 1); }
  // The total length is known only once all attributes are in, so the header is made here. The
  // body is already padded, so results can be joined end to end in one buffer.
  std::vector<uint8_t> Bytes() const {
    nlmsghdr h{uint32_t(NLMSG_HDRLEN + body_.size()), type_, 0, 0, 0};
    std::vector<uint8_t> out(NLMSG_HDRLEN);
    std::memcpy(out.data(), &h, sizeof h);
    out.insert(out.end(), body_.begin(), body_.end());
    return out;
  }

 private:
  // Padding with zeros to 4 bytes after each piece keeps the next attribute aligned; a 2-byte head
  // thus takes up 4.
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
  auto link = Msg(RTM_NEWLINK, ifi)
                  .Attr(IFLA_IFNAME, "tun0")
                  .Attr(IFLA_IFALIAS, "Brackwood Tunnel")
                  .Attr(IFLA_MTU, &mtu, 4)
                  .Bytes();
  ifaddrmsg ifa{};
  ifa.ifa_family = AF_INET;
  ifa.ifa_prefixlen = 24;
  ifa.ifa_index = 7;
  uint8_t local[4] = {10, 1, 2, 3}, peer[4] = {10, 1, 2, 4};
  // A delete message, so that the del flag is seen to follow the message type. The two addresses
  // differ because on a point-to-point link IFA_ADDRESS is the far end.
  auto addr = Msg(RTM_DELADDR, ifa).Attr(IFA_ADDRESS, peer, 4).Attr(IFA_LOCAL, local, 4).Bytes();
  rtmsg rt{};
  rt.rtm_family = AF_INET;
  rt.rtm_table = RT_TABLE_MAIN;
  rt.rtm_type = RTN_UNICAST;
  uint8_t gw[4] = {10, 1, 2, 1};
  uint32_t oif = 7, prio = 600;
  // With no RTA_DST and a prefix length of 0 this is a default route, for which the decoder has to
  // supply the family's zero address itself.
  auto route = Msg(RTM_NEWROUTE, rt)
                   .Attr(RTA_GATEWAY, gw, 4)
                   .Attr(RTA_OIF, &oif, 4)
                   .Attr(RTA_PRIORITY, &prio, 4)
                   .Bytes();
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
  // This message is 44 bytes: 16 of header, 16 of ifinfomsg and 12 of padded attribute. Both
  // broken copies below change one low length byte, which comes first on a little-endian machine.
  auto good = Msg(RTM_NEWLINK, ifi).Attr(IFLA_IFNAME, "eth0").Bytes();
  auto overrun = good;
  overrun[0] = 200;  // nlmsg_len beyond the buffer
  EXPECT_FALSE(nl_detail::Parse(overrun));
  auto badattr = good;
  // The attribute claims 100 bytes where 12 are left. The message length stays right, so only the
  // attribute's own bounds check can catch this.
  badattr[NLMSG_HDRLEN + NLMSG_ALIGN(sizeof ifi)] = 100;  // attribute overruns its message
  EXPECT_FALSE(nl_detail::Parse(badattr));
  rtmsg rt{};
  rt.rtm_family = AF_INET;
  // An IPv4 prefix has at most 32 bits, so 33 is the first length to be refused.
  rt.rtm_dst_len = 33;
  EXPECT_FALSE(nl_detail::Parse(Msg(RTM_NEWROUTE, rt).Bytes()));
  // Two bytes padded to 4 are still less than the 8 of an ifaddrmsg.
  auto shortmsg = Msg(RTM_NEWADDR, uint16_t(0)).Bytes();
  EXPECT_FALSE(nl_detail::Parse(shortmsg));
  // An empty buffer is a valid batch with nothing in it.
  EXPECT_TRUE(nl_detail::Parse({}));
  // An error message with a code that is no errno.
  for (int32_t code : {INT32_MIN, 5, -ENETUNREACH}) {
    // A kernel error is a successful parse that carries the errno as a positive number. The kernel
    // sends it negated, so 5 has the wrong sign and INT32_MIN has no positive counterpart; both
    // become EINVAL.
    auto e = nl_detail::Parse(Msg(NLMSG_ERROR, code).Bytes());
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->done);
    EXPECT_EQ(e->error, code == -ENETUNREACH ? ENETUNREACH : EINVAL);
  }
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
  // No interface is expected to have an index as high as 0x7fffff. The two lookups report it
  // differently: ErrFileNotFound here, ERROR_NOT_FOUND from GetIpInterfaceEntry.
  EXPECT_TRUE(base::Is(ConvertInterfaceIndexToLuid(0x7fffff).error(), ErrFileNotFound));
  EXPECT_EQ(ErrnoOf(GetAdaptersAddresses(17, 0).error()), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ErrnoOf(GetIpInterfaceEntry(AF_INET_WIN, LuidFor(0x7fffff, 6)).error()),
            ERROR_NOT_FOUND);
}

// The callback captures locals by reference, so it must not be running once cancel has returned.
// It also blocks on the gate, which this thread opens later, so it has to run on another thread.
TEST(IpHelperTest, CancelWaitsForRunningCallbacks) {
  std::promise<void> entered, release;
  auto gate = release.get_future().share();
  std::atomic<int> calls{0};
  auto h = NotifyUnicastIpAddressChange(
      AF_UNSPEC_WIN,
      [&](MibNotificationType t, const MibUnicastIpAddressRow&) {
        // Real address changes on the host may arrive during the test. Letting them through would
        // spoil the count, and a second set_value on the promise would throw.
        if (t != MibNotificationType::MibInitialNotification) return;
        calls++;
        entered.set_value();
        gate.wait();
      },
      true);
  ASSERT_TRUE(h);
  entered.get_future().wait();
  // Cancel gets its own thread because this one must still open the gate. The timeout below shows
  // cancel waiting for the callback.
  auto cancel = std::async(std::launch::async, [&] { return CancelMibChangeNotify2(*h); });
  EXPECT_EQ(cancel.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  EXPECT_FALSE(cancel.get());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(ErrnoOf(CancelMibChangeNotify2(*h)), ERROR_INVALID_HANDLE);
}

TEST(WinsockOptionsTest, UnicastInterface) {
  // The Windows option and value, and the Linux option that must hold index 1 afterwards (as
  // Linux reports it: the unicast-interface options in network order).
  struct Case {
    int domain, type, level, option;
    uint32_t value;
    int linuxLevel, linuxOption;
    uint32_t want;
  } cases[] = {
      {AF_INET, SOCK_DGRAM, IPPROTO_IP_WIN, IP_UNICAST_IF_WIN, htonl(1), IPPROTO_IP, IP_UNICAST_IF,
       htonl(1)},
      // Windows takes the IPv6 index in host order.
      {AF_INET6, SOCK_DGRAM, IPPROTO_IPV6_WIN, IPV6_UNICAST_IF_WIN, 1, IPPROTO_IPV6,
       IPV6_UNICAST_IF, htonl(1)},
      // Stream sockets are bound to the interface.
      {AF_INET, SOCK_STREAM, IPPROTO_IP_WIN, IP_UNICAST_IF_WIN, htonl(1), SOL_SOCKET,
       SO_BINDTOIFINDEX, 1},
  };
  // The result is read back with the system's own getsockopt, so a wrong level, option or byte
  // order in the translation shows up.
  for (const auto& c : cases) {
    int fd = socket(c.domain, c.type, 0);
    EXPECT_FALSE(SetSockOpt(fd, c.level, c.option, &c.value, 4)) << c.domain << " " << c.type;
    int got = 0;
    socklen_t len = sizeof got;
    ASSERT_EQ(getsockopt(fd, c.linuxLevel, c.linuxOption, &got, &len), 0);
    EXPECT_EQ(uint32_t(got), c.want) << c.domain << " " << c.type;
    close(fd);
  }
}

TEST(WinsockOptionsTest, ErrorsAndNetReset) {
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  uint32_t one = 1, off = 0;
  // The other family's option on an IPv4 socket has nothing to pin.
  EXPECT_FALSE(SetSockOpt(udp, IPPROTO_IPV6_WIN, IPV6_UNICAST_IF_WIN, &one, 4));
  EXPECT_FALSE(WSAIoctl(udp, SIO_UDP_NETRESET, &off, 4, nullptr, 0, nullptr));
  EXPECT_EQ(ErrnoOf(WSAIoctl(udp, 0x12345, &off, 4, nullptr, 0, nullptr)), WSAEINVAL);
  // A length of 2 is too short for the 4-byte index and is reported as a bad buffer.
  EXPECT_EQ(ErrnoOf(SetSockOpt(udp, IPPROTO_IP_WIN, IP_UNICAST_IF_WIN, &one, 2)), WSAEFAULT);
  close(udp);
  EXPECT_TRUE(SetSockOpt(-1, IPPROTO_IP_WIN, IP_UNICAST_IF_WIN, &one, 4));
}

}  // namespace
}  // namespace winapi

namespace winapi {
namespace {

TEST(GUIDParse, RegistryFormOnly) {
  auto g = GUID::Parse("{6ba7b810-9DAD-11d1-80B4-00C04FD430C8}");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->String(), "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}");
  // Each string breaks one rule: braces, full length, dashes as separators, hex digits, and not
  // being empty.
  for (const char* bad :
       {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "{6BA7B810-9DAD-11D1-80B4-00C04FD430C}",
        "{6BA7B810+9DAD-11D1-80B4-00C04FD430C8}", "{6BA7B810-9DAD-11D1-80B4-00C04FD430CG}", ""}) {
    EXPECT_FALSE(GUID::Parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace winapi
