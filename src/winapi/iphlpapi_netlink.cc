#include "winapi/iphlpapi_netlink.h"

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/ipv6.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "base/format.h"
#include "base/workerpool.h"
#include "winapi/errors.h"
#include "winapi/netlink_internal.h"
#include "winapi/unique_fd.h"

namespace winapi {

NET_LUID LuidFor(uint32_t ifindex, uint32_t iftype) {
  return NET_LUID{(uint64_t(iftype & 0xFFFF) << 48) | (uint64_t(ifindex & 0xFFFFFF) << 24)};
}

namespace nl_detail {
namespace {

// Attribute walk over [p, end): calls fn(type, payload) for every well-formed attribute.
// A length that overruns the buffer or is shorter than the header ends the walk with false.
template <class F>
bool ForEachAttr(std::span<const uint8_t> buf, F&& fn) {
  size_t off = 0;
  while (buf.size() - off >= sizeof(nlattr)) {
    nlattr a;
    std::memcpy(&a, buf.data() + off, sizeof a);
    if (a.nla_len < sizeof(nlattr) || a.nla_len > buf.size() - off) return false;
    fn(uint16_t(a.nla_type & NLA_TYPE_MASK), buf.subspan(off + NLA_HDRLEN, a.nla_len - NLA_HDRLEN));
    size_t step = NLA_ALIGN(a.nla_len);
    if (step >= buf.size() - off) break;
    off += step;
  }
  return true;
}

template <class T>
bool Read(std::span<const uint8_t> p, T* out) {
  if (p.size() < sizeof(T)) return false;
  std::memcpy(out, p.data(), sizeof(T));
  return true;
}

std::string Text(std::span<const uint8_t> p) {
  std::string s(reinterpret_cast<const char*>(p.data()), p.size());
  if (auto z = s.find('\0'); z != std::string::npos) s.resize(z);
  return s;
}

base::netip::Addr IP(uint8_t family, std::span<const uint8_t> p) {
  if (family == AF_INET && p.size() == 4) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), p.data(), 4);
    return base::netip::AddrFrom4(b);
  }
  if (family == AF_INET6 && p.size() == 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), p.data(), 16);
    return base::netip::AddrFrom16(b);
  }
  return {};
}

base::netip::Addr Unspecified(uint8_t family) {
  return family == AF_INET ? base::netip::IPv4Unspecified() : base::netip::IPv6Unspecified();
}

base::Error Malformed(std::string_view what) {
  return base::Errorf("netlink: malformed %s message", what);
}

base::Error ParseLink(std::span<const uint8_t> p, bool del, Batch& out) {
  ifinfomsg ifi;
  if (!Read(p, &ifi)) return Malformed("link");
  LinkMsg m;
  m.del = del;
  m.index = uint32_t(ifi.ifi_index);
  m.arphrd = ifi.ifi_type;
  m.flags = ifi.ifi_flags;
  bool ok = ForEachAttr(
      p.subspan(NLMSG_ALIGN(sizeof ifi) <= p.size() ? NLMSG_ALIGN(sizeof ifi) : p.size()),
      [&](uint16_t t, std::span<const uint8_t> v) {
        switch (t) {
          case IFLA_IFNAME:
            m.name = Text(v);
            break;
          case IFLA_IFALIAS:
            m.alias = Text(v);
            break;
          case IFLA_MTU:
            Read(v, &m.mtu);
            break;
          case IFLA_OPERSTATE:
            Read(v, &m.operstate);
            break;
          case IFLA_ADDRESS:
            m.hwaddr.assign(v.begin(), v.end());
            break;
          case IFLA_LINKINFO:
            ForEachAttr(v, [&](uint16_t it, std::span<const uint8_t> iv) {
              if (it == IFLA_INFO_KIND) m.kind = Text(iv);
            });
            break;
          case IFLA_AF_SPEC:
            ForEachAttr(v, [&](uint16_t af, std::span<const uint8_t> av) {
              if (af != AF_INET6) return;
              ForEachAttr(av, [&](uint16_t it, std::span<const uint8_t> iv) {
                if (it != IFLA_INET6_CONF) return;
                size_t off = size_t(DEVCONF_DISABLE_IPV6) * sizeof(int32_t);
                int32_t disabled = 0;
                if (iv.size() >= off + sizeof disabled && Read(iv.subspan(off), &disabled)) {
                  m.ipv6_disabled = disabled != 0;
                }
              });
            });
            break;
        }
      });
  if (!ok) return Malformed("link");
  out.links.push_back(std::move(m));
  return {};
}

base::Error ParseAddr(std::span<const uint8_t> p, bool del, Batch& out) {
  ifaddrmsg ifa;
  if (!Read(p, &ifa)) return Malformed("address");
  AddrMsg m;
  m.del = del;
  m.index = ifa.ifa_index;
  m.family = ifa.ifa_family;
  m.prefixlen = ifa.ifa_prefixlen;
  base::netip::Addr address, local;
  bool ok = ForEachAttr(p.subspan(std::min(p.size(), size_t(NLMSG_ALIGN(sizeof ifa)))),
                        [&](uint16_t t, std::span<const uint8_t> v) {
                          if (t == IFA_ADDRESS) address = IP(ifa.ifa_family, v);
                          if (t == IFA_LOCAL) local = IP(ifa.ifa_family, v);
                        });
  if (!ok) return Malformed("address");
  // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer's on point-to-point links.
  m.addr = local.IsValid() ? local : address;
  if (!m.addr.IsValid()) return {};  // a family we do not read
  out.addrs.push_back(m);
  return {};
}

base::Error ParseRoute(std::span<const uint8_t> p, bool del, Batch& out) {
  rtmsg rt;
  if (!Read(p, &rt)) return Malformed("route");
  RouteMsg m;
  m.del = del;
  m.family = rt.rtm_family;
  m.dst_len = rt.rtm_dst_len;
  m.table = rt.rtm_table;
  m.type = rt.rtm_type;
  m.protocol = rt.rtm_protocol;
  bool ok = ForEachAttr(p.subspan(std::min(p.size(), size_t(NLMSG_ALIGN(sizeof rt)))),
                        [&](uint16_t t, std::span<const uint8_t> v) {
                          switch (t) {
                            case RTA_DST:
                              m.dst = IP(rt.rtm_family, v);
                              break;
                            case RTA_GATEWAY:
                              m.gateway = IP(rt.rtm_family, v);
                              break;
                            case RTA_OIF:
                              Read(v, &m.oif);
                              break;
                            case RTA_PRIORITY:
                              Read(v, &m.priority);
                              break;
                            case RTA_TABLE:
                              Read(v, &m.table_attr);
                              break;
                          }
                        });
  if (!ok) return Malformed("route");
  if (rt.rtm_family != AF_INET && rt.rtm_family != AF_INET6) return {};
  if (!m.dst.IsValid()) m.dst = Unspecified(rt.rtm_family);
  if (m.dst_len > m.dst.BitLen()) return Malformed("route");
  out.routes.push_back(m);
  return {};
}

}  // namespace

base::Result<Batch> Parse(std::span<const uint8_t> buf) {
  Batch out;
  base::Error err;  // of a message
  base::Error walk = netlink_detail::ForEachMessage(
      buf, "netlink", [&](uint16_t type, std::span<const uint8_t> payload) {
        switch (type) {
          case NLMSG_DONE:
            out.done = true;
            break;
          case NLMSG_ERROR: {
            int32_t code = 0;
            Read(payload, &code);
            out.done = true;
            // The kernel sends a negative errno; anything else is not one.
            out.error = code == 0 ? 0 : code < 0 && code > -4096 ? -code : EINVAL;
            break;
          }
          case RTM_NEWLINK:
          case RTM_DELLINK:
            err = ParseLink(payload, type == RTM_DELLINK, out);
            break;
          case RTM_NEWADDR:
          case RTM_DELADDR:
            err = ParseAddr(payload, type == RTM_DELADDR, out);
            break;
          case RTM_NEWROUTE:
          case RTM_DELROUTE:
            err = ParseRoute(payload, type == RTM_DELROUTE, out);
            break;
        }
        return !err;
      });
  if (walk) return base::Unexpected(walk);
  if (err) return base::Unexpected(err);
  return out;
}

}  // namespace nl_detail

namespace {

using nl_detail::Batch;

constexpr size_t kRecvBuf = 64 * 1024;
// A dump larger than this many receive buffers is refused rather than read forever.
constexpr int kMaxDumpReads = 4096;

uint8_t LinuxFamily(uint32_t family) {
  switch (family) {
    case AF_INET_WIN:
      return AF_INET;
    case AF_INET6_WIN:
      return AF_INET6;
    default:
      return AF_UNSPEC;
  }
}

base::Result<UniqueFd> OpenNetlink(uint32_t groups) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return base::Unexpected(MakeLinuxErrno(errno));
  UniqueFd f(fd);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = groups;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return base::Unexpected(MakeLinuxErrno(errno));
  }
  return f;
}

// Sends one request and reads the answer (a dump until NLMSG_DONE, else one reply or error).
base::Result<Batch> Request(uint16_t type, uint16_t flags, std::span<const uint8_t> body) {
  auto fd = OpenNetlink(0);
  if (!fd) return base::Unexpected(fd.error());
  std::vector<uint8_t> msg(NLMSG_HDRLEN + NLMSG_ALIGN(body.size()));
  nlmsghdr h{};
  h.nlmsg_len = uint32_t(NLMSG_HDRLEN + body.size());
  h.nlmsg_type = type;
  h.nlmsg_flags = uint16_t(NLM_F_REQUEST | flags);
  h.nlmsg_seq = 1;
  std::memcpy(msg.data(), &h, sizeof h);
  std::memcpy(msg.data() + NLMSG_HDRLEN, body.data(), body.size());
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd->get(), msg.data(), h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) < 0) {
    return base::Unexpected(MakeLinuxErrno(errno));
  }
  Batch all;
  std::vector<uint8_t> buf(kRecvBuf);
  for (int i = 0; i < kMaxDumpReads; i++) {
    ssize_t n = recv(fd->get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(MakeLinuxErrno(errno));
    }
    auto b = nl_detail::Parse(std::span<const uint8_t>(buf.data(), size_t(n)));
    if (!b) return base::Unexpected(b.error());
    std::move(b->links.begin(), b->links.end(), std::back_inserter(all.links));
    std::move(b->addrs.begin(), b->addrs.end(), std::back_inserter(all.addrs));
    std::move(b->routes.begin(), b->routes.end(), std::back_inserter(all.routes));
    if (b->error) all.error = b->error;
    // A single (non-dump) request ends with its reply or its error.
    if (b->done || !(flags & NLM_F_DUMP)) {
      all.done = true;
      return all;
    }
  }
  return base::Unexpected(base::Errorf("netlink: dump did not end"));
}

template <class T>
std::span<const uint8_t> Bytes(const T& v) {
  return {reinterpret_cast<const uint8_t*>(&v), sizeof v};
}

base::Result<std::vector<nl_detail::LinkMsg>> DumpLinks() {
  ifinfomsg ifi{};
  auto b = Request(RTM_GETLINK, NLM_F_DUMP, Bytes(ifi));
  if (!b) return base::Unexpected(b.error());
  if (b->error) return base::Unexpected(MakeLinuxErrno(b->error));
  return std::move(b->links);
}

base::Result<std::vector<nl_detail::AddrMsg>> DumpAddrs(uint8_t family) {
  ifaddrmsg ifa{};
  ifa.ifa_family = family;
  auto b = Request(RTM_GETADDR, NLM_F_DUMP, Bytes(ifa));
  if (!b) return base::Unexpected(b.error());
  if (b->error) return base::Unexpected(MakeLinuxErrno(b->error));
  return std::move(b->addrs);
}

uint32_t IfTypeOf(const nl_detail::LinkMsg& l) {
  switch (l.arphrd) {
    case ARPHRD_LOOPBACK:
      return IF_TYPE_SOFTWARE_LOOPBACK;
    case ARPHRD_ETHER:
      return IF_TYPE_ETHERNET_CSMACD;
    case ARPHRD_NONE:
      return IF_TYPE_PROP_VIRTUAL;
    default:
      return IF_TYPE_OTHER;
  }
}

uint32_t OperStatusOf(const nl_detail::LinkMsg& l) {
  switch (l.operstate) {
    case IF_OPER_UP:
      return IfOperStatusUp;
    case IF_OPER_DOWN:
      return IfOperStatusDown;
    case IF_OPER_TESTING:
      return IfOperStatusTesting;
    case IF_OPER_DORMANT:
      return IfOperStatusDormant;
    case IF_OPER_NOTPRESENT:
      return IfOperStatusNotPresent;
    case IF_OPER_LOWERLAYERDOWN:
      return IfOperStatusLowerLayerDown;
    default:
      // Loopback and TUN links report no operational state: up when administratively up
      // with a carrier.
      return (l.flags & IFF_UP) && (l.flags & IFF_LOWER_UP) ? IfOperStatusUp : IfOperStatusDown;
  }
}

IpAdapterAddresses AdapterOf(const nl_detail::LinkMsg& l) {
  IpAdapterAddresses a;
  a.IfIndex = l.index;
  a.Ipv6IfIndex = l.ipv6_disabled ? 0 : l.index;
  a.IfType = IfTypeOf(l);
  a.Luid = LuidFor(l.index, a.IfType);
  a.AdapterName = l.name;
  a.FriendlyName = l.name;
  a.Description = l.alias;
  a.PhysicalAddress = l.hwaddr;
  a.Flags = IP_ADAPTER_IPV4_ENABLED | (l.ipv6_disabled ? 0u : uint32_t(IP_ADAPTER_IPV6_ENABLED));
  a.Mtu = l.mtu;
  a.OperStatus = OperStatusOf(l);
  a.LinuxFlags = l.flags;
  return a;
}

base::Result<nl_detail::LinkMsg> LinkByIndex(uint32_t ifindex) {
  auto links = DumpLinks();
  if (!links) return base::Unexpected(links.error());
  for (auto& l : *links) {
    if (l.index == ifindex) return std::move(l);
  }
  return base::Unexpected(MakeErrno(ERROR_FILE_NOT_FOUND));
}

base::Result<nl_detail::LinkMsg> LinkByLuid(NET_LUID luid) {
  auto l = LinkByIndex(uint32_t((luid.Value >> 24) & 0xFFFFFF));
  if (!l) return l;
  if (LuidFor(l->index, IfTypeOf(*l)) != luid) {
    return base::Unexpected(MakeErrno(ERROR_FILE_NOT_FOUND));
  }
  return l;
}

MibIpForwardRow2 RouteRowOf(const nl_detail::RouteMsg& r,
                            const std::map<uint32_t, uint32_t>& types) {
  MibIpForwardRow2 row;
  row.InterfaceIndex = r.oif;
  auto it = types.find(r.oif);
  uint32_t t = it == types.end() ? IF_TYPE_OTHER : it->second;
  row.InterfaceLuid = LuidFor(r.oif, t);
  row.DestinationPrefix = base::netip::PrefixFrom(r.dst, r.dst_len);
  row.NextHop = r.gateway.IsValid() ? r.gateway : nl_detail::Unspecified(r.family);
  row.Metric = r.priority;
  row.Protocol = r.protocol;
  row.Loopback = t == IF_TYPE_SOFTWARE_LOOPBACK;
  return row;
}

bool MainUnicast(const nl_detail::RouteMsg& r) {
  uint32_t table = r.table_attr ? r.table_attr : r.table;
  return table == RT_TABLE_MAIN && r.type == RTN_UNICAST;
}

std::map<uint32_t, uint32_t> LinkTypes() {
  std::map<uint32_t, uint32_t> types;
  if (auto links = DumpLinks()) {
    for (const auto& l : *links) types[l.index] = IfTypeOf(l);
  }
  return types;
}

}  // namespace

base::Result<std::vector<IpAdapterAddresses>> GetAdaptersAddresses(uint32_t family, uint32_t) {
  if (family != AF_UNSPEC_WIN && family != AF_INET_WIN && family != AF_INET6_WIN) {
    return base::Unexpected(MakeErrno(ERROR_INVALID_PARAMETER));
  }
  auto links = DumpLinks();
  if (!links) return base::Unexpected(links.error());
  auto addrs = DumpAddrs(LinuxFamily(family));
  if (!addrs) return base::Unexpected(addrs.error());
  std::vector<IpAdapterAddresses> out;
  out.reserve(links->size());
  for (const auto& l : *links) out.push_back(AdapterOf(l));
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.IfIndex < b.IfIndex; });
  for (const auto& a : *addrs) {
    auto it = std::find_if(out.begin(), out.end(), [&](auto& x) { return x.IfIndex == a.index; });
    if (it == out.end()) continue;
    it->UnicastAddresses.push_back({a.addr, a.prefixlen});
  }
  return out;
}

base::Result<std::vector<MibIpForwardRow2>> GetIpForwardTable2(uint32_t family) {
  if (family != AF_UNSPEC_WIN && family != AF_INET_WIN && family != AF_INET6_WIN) {
    return base::Unexpected(MakeErrno(ERROR_INVALID_PARAMETER));
  }
  rtmsg rt{};
  rt.rtm_family = LinuxFamily(family);
  auto b = Request(RTM_GETROUTE, NLM_F_DUMP, Bytes(rt));
  if (!b) return base::Unexpected(b.error());
  if (b->error) return base::Unexpected(MakeLinuxErrno(b->error));
  auto types = LinkTypes();
  std::vector<MibIpForwardRow2> out;
  for (const auto& r : b->routes) {
    if (MainUnicast(r)) out.push_back(RouteRowOf(r, types));
  }
  return out;
}

base::Result<uint32_t> GetBestInterfaceEx(const base::netip::Addr& dst) {
  if (!dst.IsValid()) return base::Unexpected(MakeErrno(ERROR_INVALID_PARAMETER));
  base::netip::Addr a = dst.Unmap();
  struct {
    rtmsg rt;
    nlattr attr;
    uint8_t addr[16];
  } req{};
  req.rt.rtm_family = a.Is4() ? AF_INET : AF_INET6;
  req.rt.rtm_dst_len = uint8_t(a.BitLen());
  size_t alen = a.Is4() ? 4 : 16;
  req.attr.nla_type = RTA_DST;
  req.attr.nla_len = uint16_t(NLA_HDRLEN + alen);
  auto bytes = a.AsSlice();
  std::memcpy(req.addr, bytes.data(), alen);
  size_t len = NLMSG_ALIGN(sizeof(rtmsg)) + NLA_HDRLEN + alen;
  auto b =
      Request(RTM_GETROUTE, 0, std::span<const uint8_t>(reinterpret_cast<uint8_t*>(&req), len));
  if (!b) return base::Unexpected(b.error());
  if (b->error == ENETUNREACH || b->error == EHOSTUNREACH) {
    return base::Unexpected(MakeErrno(ERROR_NETWORK_UNREACHABLE));
  }
  if (b->error) return base::Unexpected(MakeLinuxErrno(b->error));
  if (b->routes.empty() || b->routes[0].oif == 0) {
    return base::Unexpected(MakeErrno(ERROR_NETWORK_UNREACHABLE));
  }
  return b->routes[0].oif;
}

base::Result<MibIfRow2> GetIfEntry2(NET_LUID luid) {
  auto l = LinkByLuid(luid);
  if (!l) return base::Unexpected(l.error());
  MibIfRow2 row;
  row.InterfaceLuid = luid;
  row.InterfaceIndex = l->index;
  row.Alias = l->name;
  row.Description = l->alias;
  row.Type = IfTypeOf(*l);
  row.Mtu = l->mtu;
  row.OperStatus = OperStatusOf(*l);
  row.PhysicalAddress = l->hwaddr;
  return row;
}

base::Result<NET_LUID> ConvertInterfaceIndexToLuid(uint32_t ifindex) {
  auto l = LinkByIndex(ifindex);
  if (!l) return base::Unexpected(l.error());
  return LuidFor(l->index, IfTypeOf(*l));
}

base::Result<MibIpInterfaceRow> GetIpInterfaceEntry(uint32_t family, NET_LUID luid) {
  if (family != AF_INET_WIN && family != AF_INET6_WIN) {
    return base::Unexpected(MakeErrno(ERROR_INVALID_PARAMETER));
  }
  auto l = LinkByLuid(luid);
  if (!l) return base::Unexpected(MakeErrno(ERROR_NOT_FOUND));
  if (family == AF_INET6_WIN && l->ipv6_disabled) {
    return base::Unexpected(MakeErrno(ERROR_NOT_FOUND));
  }
  MibIpInterfaceRow row;
  row.Family = family;
  row.InterfaceLuid = luid;
  row.InterfaceIndex = l->index;
  row.NlMtu = l->mtu;
  row.Connected = OperStatusOf(*l) == IfOperStatusUp;
  return row;
}

// One registration: a netlink socket joined to the kind's groups, a reader thread, and the
// count of callbacks handed to the worker pool and not yet returned.
class MibNotification : public std::enable_shared_from_this<MibNotification> {
 public:
  using Callback = std::variant<UnicastAddressCallback, RouteCallback, IpInterfaceCallback>;

  MibNotification(UniqueFd sock, UniqueFd wake, uint32_t family, Callback cb)
      : sock_(std::move(sock)), wake_(std::move(wake)), family_(family), cb_(std::move(cb)) {}

  void Start(bool initial) {
    if (initial) Deliver(MibNotificationType::MibInitialNotification, Row{});
    auto self = shared_from_this();
    reader_ = std::thread([self] { self->Read(); });
  }

  base::Error Cancel() {
    {
      std::lock_guard lk(mu_);
      if (cancelled_) return MakeErrno(ERROR_INVALID_HANDLE);
      cancelled_ = true;
    }
    uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
    if (reader_.joinable()) {
      if (reader_.get_id() == std::this_thread::get_id()) {
        reader_.detach();
      } else {
        reader_.join();
      }
    }
    std::unique_lock lk(mu_);
    idle_.wait(lk, [&] { return running_ == 0; });
    return {};
  }

 private:
  using Row =
      std::variant<std::monostate, MibUnicastIpAddressRow, MibIpForwardRow2, MibIpInterfaceRow>;

  void Read() {
    std::vector<uint8_t> buf(kRecvBuf);
    for (;;) {
      pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      ssize_t n = recv(sock_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        // ENOBUFS: notifications were lost; tell the listener that something changed.
        if (errno == ENOBUFS) {
          Deliver(MibNotificationType::MibParameterNotification, EmptyRow());
          continue;
        }
        return;
      }
      auto b = nl_detail::Parse(std::span<const uint8_t>(buf.data(), size_t(n)));
      if (!b) continue;  // a malformed notification is dropped
      Dispatch(*b);
    }
  }

  Row EmptyRow() const {
    switch (cb_.index()) {
      case 0:
        return MibUnicastIpAddressRow{};
      case 1:
        return MibIpForwardRow2{};
      default:
        return MibIpInterfaceRow{};
    }
  }

  bool FamilyMatches(uint8_t linux_family) const {
    return family_ == AF_UNSPEC_WIN || LinuxFamily(family_) == linux_family;
  }

  void Dispatch(const Batch& b) {
    using T = MibNotificationType;
    if (cb_.index() == 0) {
      for (const auto& a : b.addrs) {
        if (!FamilyMatches(a.family)) continue;
        MibUnicastIpAddressRow row;
        row.Address = a.addr;
        row.InterfaceIndex = a.index;
        row.OnLinkPrefixLength = a.prefixlen;
        row.InterfaceLuid = LuidFor(a.index, IF_TYPE_OTHER);
        Deliver(a.del ? T::MibDeleteInstance : T::MibAddInstance, row);
      }
    } else if (cb_.index() == 1) {
      std::map<uint32_t, uint32_t> none;
      for (const auto& r : b.routes) {
        if (!FamilyMatches(r.family) || !MainUnicast(r)) continue;
        Deliver(r.del ? T::MibDeleteInstance : T::MibAddInstance, RouteRowOf(r, none));
      }
    } else {
      for (const auto& l : b.links) {
        MibIpInterfaceRow row;
        row.Family = family_ == AF_UNSPEC_WIN ? AF_INET_WIN : family_;
        row.InterfaceIndex = l.index;
        row.InterfaceLuid = LuidFor(l.index, IfTypeOf(l));
        row.NlMtu = l.mtu;
        row.Connected = OperStatusOf(l) == IfOperStatusUp;
        Deliver(l.del ? T::MibDeleteInstance : T::MibParameterNotification, row);
      }
    }
  }

  void Deliver(MibNotificationType t, Row row) {
    {
      std::lock_guard lk(mu_);
      if (cancelled_) return;
      running_++;
    }
    auto self = shared_from_this();
    base::SharedPool().Submit([self, t, row = std::move(row)] {
      bool call;
      {
        std::lock_guard lk(self->mu_);
        call = !self->cancelled_;
      }
      if (call) {
        std::visit(
            [&](const auto& cb) {
              using CB = std::decay_t<decltype(cb)>;
              if constexpr (std::is_same_v<CB, UnicastAddressCallback>) {
                if (auto* r = std::get_if<MibUnicastIpAddressRow>(&row)) cb(t, *r);
                if (std::holds_alternative<std::monostate>(row)) cb(t, {});
              } else if constexpr (std::is_same_v<CB, RouteCallback>) {
                if (auto* r = std::get_if<MibIpForwardRow2>(&row)) cb(t, *r);
                if (std::holds_alternative<std::monostate>(row)) cb(t, {});
              } else {
                if (auto* r = std::get_if<MibIpInterfaceRow>(&row)) cb(t, *r);
                if (std::holds_alternative<std::monostate>(row)) cb(t, {});
              }
            },
            self->cb_);
      }
      std::lock_guard lk(self->mu_);
      if (--self->running_ == 0) self->idle_.notify_all();
    });
  }

  UniqueFd sock_;
  UniqueFd wake_;
  const uint32_t family_;
  const Callback cb_;
  std::thread reader_;
  std::mutex mu_;  // guards cancelled_ and running_
  std::condition_variable idle_;
  bool cancelled_ = false;
  int running_ = 0;
};

namespace {

base::Result<MibNotificationHandle> Register(uint32_t family, uint32_t groups4, uint32_t groups6,
                                             MibNotification::Callback cb, bool initial) {
  if (family != AF_UNSPEC_WIN && family != AF_INET_WIN && family != AF_INET6_WIN) {
    return base::Unexpected(MakeErrno(ERROR_INVALID_PARAMETER));
  }
  uint32_t groups = 0;
  if (family != AF_INET6_WIN) groups |= groups4;
  if (family != AF_INET_WIN) groups |= groups6;
  auto sock = OpenNetlink(groups);
  if (!sock) return base::Unexpected(sock.error());
  int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return base::Unexpected(MakeLinuxErrno(errno));
  auto n =
      std::make_shared<MibNotification>(std::move(*sock), UniqueFd(efd), family, std::move(cb));
  n->Start(initial);
  return n;
}

}  // namespace

base::Result<MibNotificationHandle> NotifyUnicastIpAddressChange(uint32_t family,
                                                                 UnicastAddressCallback cb,
                                                                 bool initial) {
  return Register(family, RTMGRP_IPV4_IFADDR, RTMGRP_IPV6_IFADDR, std::move(cb), initial);
}

base::Result<MibNotificationHandle> NotifyRouteChange2(uint32_t family, RouteCallback cb,
                                                       bool initial) {
  return Register(family, RTMGRP_IPV4_ROUTE, RTMGRP_IPV6_ROUTE, std::move(cb), initial);
}

base::Result<MibNotificationHandle> NotifyIpInterfaceChange(uint32_t family, IpInterfaceCallback cb,
                                                            bool initial) {
  return Register(family, RTMGRP_LINK, RTMGRP_LINK, std::move(cb), initial);
}

base::Error CancelMibChangeNotify2(const MibNotificationHandle& h) {
  if (!h) return MakeErrno(ERROR_INVALID_HANDLE);
  return h->Cancel();
}

}  // namespace winapi
