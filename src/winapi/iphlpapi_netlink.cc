/*
 * Answers Windows IP Helper calls on Linux by exchanging rtnetlink messages with the kernel. Reads
 * dump links, addresses or routes through Request, which sends over a per-thread socket and has
 * Parse decode the replies into a Batch that is then mapped to Windows rows. Writes build an
 * NlBody and go through Change, which waits for the acknowledgement. Values Linux cannot hold
 * (interface metrics, IPv4 MTUs, self next hops, zero IPv6 priorities) sit in process-wide maps
 * keyed by network namespace and guarded by two mutexes. Change notifications use a socket and
 * reader thread of their own and run callbacks on the shared worker pool.
 */
#include "winapi/iphlpapi_netlink.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/ipv6.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "base/format.h"
#include "base/workerpool.h"
#include "winapi/errors.h"
#include "winapi/netlink_internal.h"
#include "winapi/unique_fd.h"

namespace winapi {

// Packs the interface type into bits 48 to 63 and the low 24 bits of the index into bits 24 to 47.
// Type 6 with index 3 gives 0x0006000003000000. LinkByLuid takes the value apart again, so both
// must change together.
NET_LUID LuidFor(uint32_t ifindex, uint32_t iftype) {
  return NET_LUID{(uint64_t(iftype & 0xFFFF) << 48) | (uint64_t(ifindex & 0xFFFFFF) << 24)};
}

namespace nl_detail {
namespace {

// Attribute walk over [p, end): calls fn(type, payload) for every well-formed attribute.
// A length that overruns the buffer or is shorter than the header ends the walk with false.
template <class F>
bool ForEachAttr(std::span<const uint8_t> buf, F&& fn) {
  // off never passes buf.size(), which keeps the unsigned subtraction in the loop condition from
  // wrapping. Fewer bytes than one header at the end are ignored and still count as a good walk.
  size_t off = 0;
  while (buf.size() - off >= sizeof(nlattr)) {
    nlattr a;
    std::memcpy(&a, buf.data() + off, sizeof a);
    // Both bounds are checked before subspan is formed: a length below the header would make the
    // payload size wrap, and one beyond the rest would read past the buffer.
    if (a.nla_len < sizeof(nlattr) || a.nla_len > buf.size() - off) return false;
    // The mask takes off the nested and byte-order flag bits, so callers can compare the type with
    // the plain attribute constants.
    fn(uint16_t(a.nla_type & NLA_TYPE_MASK), buf.subspan(off + NLA_HDRLEN, a.nla_len - NLA_HDRLEN));
    size_t step = NLA_ALIGN(a.nla_len);
    // The last attribute may come without its padding. With 9 bytes left and nla_len 9 the aligned
    // step is 12, so the walk ends here instead of moving off beyond the end.
    if (step >= buf.size() - off) break;
    off += step;
  }
  return true;
}

// Copies a T out of a payload that need not be aligned for it. A longer payload is accepted and
// its tail ignored; a shorter one leaves *out untouched, and the attribute handlers lean on that
// to keep a field's default.
template <class T>
bool Read(std::span<const uint8_t> p, T* out) {
  if (p.size() < sizeof(T)) return false;
  std::memcpy(out, p.data(), sizeof(T));
  return true;
}

// Kernel strings usually carry a terminating NUL, which is cut off with whatever follows it; a
// payload without one is taken whole.
std::string Text(std::span<const uint8_t> p) {
  std::string s(reinterpret_cast<const char*>(p.data()), p.size());
  if (auto z = s.find('\0'); z != std::string::npos) s.resize(z);
  return s;
}

// Gives the invalid Addr when the length does not match the family or the family is neither IPv4
// nor IPv6. Callers test IsValid() to tell an absent or unusable attribute from a real address.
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

// Decodes one link message and appends it to out.links. Attributes the kernel leaves out keep the
// defaults of LinkMsg. A broken top-level walk fails the message and appends nothing, whereas the
// result of a nested walk is not looked at, so a damaged nest keeps what was read before the
// damage.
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
          case IFLA_PROP_LIST:
            ForEachAttr(v, [&](uint16_t it, std::span<const uint8_t> iv) {
              if (it == IFLA_ALT_IFNAME) m.altnames.push_back(Text(iv));
            });
            break;
          case IFLA_LINKINFO:
            ForEachAttr(v, [&](uint16_t it, std::span<const uint8_t> iv) {
              if (it == IFLA_INFO_KIND) m.kind = Text(iv);
            });
            break;
          case IFLA_AF_SPEC:
            // IFLA_AF_SPEC nests one attribute per address family, its type being the family
            // number, and the IPv6 one nests its own attributes in turn.
            ForEachAttr(v, [&](uint16_t af, std::span<const uint8_t> av) {
              if (af != AF_INET6) return;
              ForEachAttr(av, [&](uint16_t it, std::span<const uint8_t> iv) {
                if (it != IFLA_INET6_CONF) return;
                // IFLA_INET6_CONF is an array of 32-bit values indexed by the DEVCONF_ constants,
                // so the entry's byte offset is its index times 4. An array that ends before the
                // entry leaves ipv6_disabled as it was.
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

// Decodes one address message and appends it to out.addrs. An address of a family other than IPv4
// and IPv6 is skipped without an error, so that it does not spoil the rest of a dump.
base::Error ParseAddr(std::span<const uint8_t> p, bool del, Batch& out) {
  ifaddrmsg ifa;
  if (!Read(p, &ifa)) return Malformed("address");
  AddrMsg m;
  m.del = del;
  m.index = ifa.ifa_index;
  m.family = ifa.ifa_family;
  m.prefixlen = ifa.ifa_prefixlen;
  m.flags = ifa.ifa_flags;
  base::netip::Addr address, local;
  bool ok = ForEachAttr(p.subspan(std::min(p.size(), size_t(NLMSG_ALIGN(sizeof ifa)))),
                        [&](uint16_t t, std::span<const uint8_t> v) {
                          if (t == IFA_ADDRESS) address = IP(ifa.ifa_family, v);
                          if (t == IFA_LOCAL) local = IP(ifa.ifa_family, v);
                          // The header has room for only the low 8 flag bits, already stored
                          // above; when IFA_FLAGS is present its full 32 bits replace them.
                          if (t == IFA_FLAGS) Read(v, &m.flags);
                          if (t == IFA_CACHEINFO) {
                            ifa_cacheinfo ci;
                            if (Read(v, &ci)) {
                              m.preferred = ci.ifa_prefered;
                              m.valid = ci.ifa_valid;
                            }
                          }
                        });
  if (!ok) return Malformed("address");
  // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer's on point-to-point links.
  m.addr = local.IsValid() ? local : address;
  if (!m.addr.IsValid()) return {};  // a family we do not read
  out.addrs.push_back(m);
  return {};
}

// Decodes one route message and appends it to out.routes. It keeps the raw table, type and
// protocol and filters by family only; MainUnicast does the choosing later.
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
  m.scope = rt.rtm_scope;
  m.flags = rt.rtm_flags;
  bool ok = ForEachAttr(p.subspan(std::min(p.size(), size_t(NLMSG_ALIGN(sizeof rt)))),
                        [&](uint16_t t, std::span<const uint8_t> v) {
                          switch (t) {
                            case RTA_DST:
                              m.dst = IP(rt.rtm_family, v);
                              break;
                            case RTA_GATEWAY:
                              m.gateway = IP(rt.rtm_family, v);
                              break;
                            case RTA_PREFSRC:
                              m.prefsrc = IP(rt.rtm_family, v);
                              break;
                            case RTA_METRICS:
                              // RTA_METRICS is a nest whose attribute types are the RTAX_
                              // constants. A route without RTAX_MTU keeps the default of m.mtu,
                              // and the rewriting of routes takes 0 there as no MTU of its own.
                              ForEachAttr(v, [&](uint16_t mt, std::span<const uint8_t> mv) {
                                if (mt == RTAX_MTU) Read(mv, &m.mtu);
                              });
                              break;
                            case RTA_OIF:
                              Read(v, &m.oif);
                              break;
                            case RTA_PRIORITY:
                              Read(v, &m.priority);
                              break;
                            // rtm_table has 8 bits, so a table number above 255 is carried in this
                            // attribute alone. Both are kept, and MainUnicast prefers this one.
                            case RTA_TABLE:
                              Read(v, &m.table_attr);
                              break;
                          }
                        });
  if (!ok) return Malformed("route");
  if (rt.rtm_family != AF_INET && rt.rtm_family != AF_INET6) return {};
  if (!m.dst.IsValid()) m.dst = Unspecified(rt.rtm_family);
  // A length such as 33 for an IPv4 destination is refused here, so code that later builds a
  // prefix from dst and dst_len need not check again.
  if (m.dst_len > m.dst.BitLen()) return Malformed("route");
  out.routes.push_back(m);
  return {};
}

}  // namespace

// Decodes one receive buffer, which may hold several messages. If one of them is malformed the
// whole batch is given up, including the messages decoded before it. done tells RequestOn that the
// answer is complete; error carries a positive errno and is a kernel answer, not a failure to
// parse.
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
            // The payload begins with a signed errno. 0 is the acknowledgement of a change and
            // ends the exchange without an error; -17 (EEXIST) becomes 17; 5 or -5000 is outside
            // the errno range and becomes EINVAL.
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
        // Reports a failed message back to the walk at once, because err holds a single result and
        // the next message would overwrite it.
        return !err;
      });
  if (walk) return base::Unexpected(walk);
  if (err) return base::Unexpected(err);
  return out;
}

}  // namespace nl_detail

namespace {

using nl_detail::Batch;

// The calling thread's network namespace (inode number and cookie) for the length of one call:
// a thread cannot change namespaces within a call, so its requests and rows share one lookup.
struct CallNetns {
  // The number of CookieScope objects alive on this thread. Lookups are stored below only while it
  // is above 0; in the other two fields 0 means not looked up yet.
  int depth = 0;
  uint64_t ino = 0;
  uint64_t cookie = 0;
};
thread_local CallNetns callNetns;
// Scopes nest, because public calls use each other: GetIpForwardEntry2 calls GetIpForwardTable2,
// and SetUnicastIpAddressEntry calls GetUnicastIpAddressEntry. The inner call shares the lookups
// of the outer one. When the outermost scope ends the values are forgotten, so a thread that moves
// to another namespace between calls is looked up afresh.
class CookieScope {
 public:
  CookieScope() { callNetns.depth++; }
  ~CookieScope() {
    if (--callNetns.depth == 0) callNetns = CallNetns{};
  }
  CookieScope(const CookieScope&) = delete;
  CookieScope& operator=(const CookieScope&) = delete;
};

// One recv takes one netlink datagram, and whatever does not fit into the buffer is lost, so this
// must hold the largest datagram the kernel builds for a dump.
constexpr size_t kRecvBuf = 64 * 1024;
// A dump larger than this many receive buffers is refused rather than read forever.
constexpr int kMaxDumpReads = 4096;

// The two systems agree on 2 for IPv4 but not on IPv6, which is 23 on Windows and 10 on Linux.
// Everything else becomes AF_UNSPEC, which in a dump request asks for both families; the public
// calls reject unknown values beforehand.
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

// Opens an rtnetlink socket in the calling thread's network namespace. groups is a bit mask of
// RTMGRP_ values joined by the bind; request sockets pass 0 so that no notifications mix with
// their answers.
base::Result<UniqueFd> OpenNetlink(uint32_t groups) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return base::Unexpected(MakeLinuxErrno(errno));
  UniqueFd f(fd);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = groups;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // errno is read into the result before f is destroyed, since closing the descriptor could
    // change it.
    return base::Unexpected(MakeLinuxErrno(errno));
  }
  return f;
}

// Returns 0 when the namespace cannot be looked up. RequestFd takes that as unknown and does not
// reuse a socket on the strength of it. The result is stored only inside a CookieScope.
uint64_t NetnsIno() {
  if (callNetns.depth > 0 && callNetns.ino != 0) return callNetns.ino;
  struct stat st {};
  if (stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  if (callNetns.depth > 0) callNetns.ino = uint64_t(st.st_ino);
  return uint64_t(st.st_ino);
}

// The calling thread's request socket, kept for its network namespace: the socket holds that
// namespace alive, so no other namespace can have its inode number while it is kept. A request
// that does not read its answer to the end drops it.
struct RequestSocket {
  uint64_t netns = 0;
  UniqueFd fd;
};
thread_local RequestSocket requestSocket;

base::Result<int> RequestFd() {
  uint64_t ino = NetnsIno();
  // The test for 0 is needed on its own: an empty requestSocket also has netns 0, so two unknown
  // namespaces would compare equal.
  if (ino == 0 || ino != requestSocket.netns || !requestSocket.fd.valid()) {
    auto fd = OpenNetlink(0);
    if (!fd) return base::Unexpected(fd.error());
    requestSocket.fd = std::move(*fd);
    requestSocket.netns = ino;
  }
  // The descriptor stays owned by requestSocket. It is good until this thread's next RequestFd or
  // DropRequestFd and must not be closed by the caller.
  return requestSocket.fd.get();
}
void DropRequestFd() {
  requestSocket.fd = UniqueFd();
  requestSocket.netns = 0;
}

// Sends one request and reads the answer (a dump until NLMSG_DONE, else one reply or error).
base::Result<Batch> RequestOn(int fd, uint16_t type, uint16_t flags, std::span<const uint8_t> body);
base::Result<Batch> Request(uint16_t type, uint16_t flags, std::span<const uint8_t> body) {
  auto fd = RequestFd();
  if (!fd) return base::Unexpected(fd.error());
  auto b = RequestOn(*fd, type, flags, body);
  // A failed exchange may leave part of its answer unread in the socket. Every request carries
  // sequence number 1 and the replies are not matched against it, so the next request would take
  // the leftovers for its own answer. An error sent by the kernel is a complete answer: b then has
  // a value and the socket is kept.
  if (!b) DropRequestFd();
  return b;
}

base::Result<Batch> RequestOn(int fd, uint16_t type, uint16_t flags,
                              std::span<const uint8_t> body) {
  std::vector<uint8_t> msg(NLMSG_HDRLEN + NLMSG_ALIGN(body.size()));
  nlmsghdr h{};
  // nlmsg_len counts the header and the body without trailing padding, and sendto below sends that
  // many bytes.
  h.nlmsg_len = uint32_t(NLMSG_HDRLEN + body.size());
  h.nlmsg_type = type;
  h.nlmsg_flags = uint16_t(NLM_F_REQUEST | flags);
  h.nlmsg_seq = 1;
  std::memcpy(msg.data(), &h, sizeof h);
  std::memcpy(msg.data() + NLMSG_HDRLEN, body.data(), body.size());
  // The address keeps nl_pid 0, which is the kernel's.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, msg.data(), h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return base::Unexpected(MakeLinuxErrno(errno));
  }
  Batch all;
  // The thread's receive buffer, kept between requests: each is decoded before the next read.
  thread_local std::vector<uint8_t> buf(kRecvBuf);
  // At most 4096 reads of 64 KiB are made, 256 MiB in all; a read interrupted by a signal uses up
  // one of them. Each buffer's rows are moved into all, and the loop ends on the end marker, on a
  // kernel error, or after the first datagram of a request that is not a dump.
  for (int i = 0; i < kMaxDumpReads; i++) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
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

// Views the object's bytes without copying them, so v must outlive the span. The callers here pass
// locals that last until the bytes have been copied into a message.
template <class T>
std::span<const uint8_t> Bytes(const T& v) {
  return {reinterpret_cast<const uint8_t*>(&v), sizeof v};
}

// A zeroed ifinfomsg asks for every link of the thread's network namespace. Two kinds of failure
// are told apart: an exchange that broke down, and one that ended with an errno from the kernel.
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

// The result goes into the type bits of the link's LUID, so changing this mapping changes the LUID
// of every link concerned and makes values callers have kept fail in LinkByLuid. ARPHRD_NONE is
// what TUN devices report.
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

// Fills everything but UnicastAddresses, which GetAdaptersAddresses adds from its address dump.
// Linux has one name per link, so it serves as both adapter and friendly name. An Ipv6IfIndex of 0
// marks a link on which IPv6 is disabled.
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

// Dumps all links and searches them, so each lookup costs a full dump. The match is moved out of
// the local vector, which is discarded on return.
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
  // Rebuilding the LUID checks the type bits as well. If index 3 was an Ethernet link and now
  // belongs to a TUN device, the old LUID no longer matches and the call fails instead of acting
  // on the wrong link.
  if (LuidFor(l->index, IfTypeOf(*l)) != luid) {
    return base::Unexpected(MakeErrno(ERROR_FILE_NOT_FOUND));
  }
  return l;
}

// The next hop a caller gave an on-link route that points at the link's own address (defined
// with the writes below).
std::optional<base::netip::Addr> SelfHop(uint32_t index, const base::netip::Prefix& dst);
// The priority of a route as it was asked for (defined with the writes below).
uint32_t PriorityOf(const nl_detail::RouteMsg& r);
// The interface metric kept for (link, family) and whether it is automatic (defined below).
std::optional<std::pair<uint32_t, bool>> StoredMetric(uint32_t index, uint32_t family);

uint32_t WinFamily(uint8_t linux_family) {
  return linux_family == AF_INET ? AF_INET_WIN : AF_INET6_WIN;
}
// A link whose metric was never set counts as 0, so its route priorities equal their route
// metrics.
uint32_t InterfaceMetric(uint32_t index, uint8_t linux_family) {
  auto m = StoredMetric(index, WinFamily(linux_family));
  return m ? m->first : 0;
}
// The route metric of a priority: what is left after the interface metric.
uint32_t RouteMetric(uint32_t priority, uint32_t ifmetric) {
  // Priority 100 under interface metric 5 gives 95. Priority 3 under the same metric cannot have
  // been made by adding it; it is returned as 3, which also keeps the unsigned subtraction from
  // wrapping.
  return priority >= ifmetric ? priority - ifmetric : priority;
}

// The row of a route message; ifmetric is the interface metric of its link and family.
MibIpForwardRow2 RouteRowOf(const nl_detail::RouteMsg& r, const std::map<uint32_t, uint32_t>& types,
                            uint32_t ifmetric) {
  // A link missing from types is given IF_TYPE_OTHER in its LUID, so the row is still produced.
  // InterfaceIndex comes straight from the route and does not depend on types.
  MibIpForwardRow2 row;
  row.InterfaceIndex = r.oif;
  auto it = types.find(r.oif);
  uint32_t t = it == types.end() ? IF_TYPE_OTHER : it->second;
  row.InterfaceLuid = LuidFor(r.oif, t);
  row.DestinationPrefix = base::netip::PrefixFrom(r.dst, r.dst_len);
  row.NextHop = r.gateway.IsValid() ? r.gateway : nl_detail::Unspecified(r.family);
  // A route without a gateway is on-link and shows the unspecified address, unless
  // CreateIpForwardEntry2 noted that the caller had asked for the link's own address as next hop.
  if (!r.gateway.IsValid()) {
    if (auto hop = SelfHop(r.oif, row.DestinationPrefix)) row.NextHop = *hop;
  }
  row.Metric = RouteMetric(PriorityOf(r), ifmetric);
  row.Protocol = r.protocol;
  row.Loopback = t == IF_TYPE_SOFTWARE_LOOPBACK;
  // The kernel's own priority goes along unchanged, so that DeleteIpForwardEntry2 can name exactly
  // this route even where Metric plus the interface metric does not add up to it.
  row.ReadPriority = r.priority;
  return row;
}

// Leaves out the local and broadcast routes the kernel keeps for its own addresses, as well as
// policy tables. The 32-bit attribute counts before the 8-bit header field when it is present.
bool MainUnicast(const nl_detail::RouteMsg& r) {
  uint32_t table = r.table_attr ? r.table_attr : r.table;
  return table == RT_TABLE_MAIN && r.type == RTN_UNICAST;
}

// Maps link index to Windows interface type with one dump for a whole table. A failed dump gives
// an empty map, on which RouteRowOf falls back to IF_TYPE_OTHER instead of losing the routes.
std::map<uint32_t, uint32_t> LinkTypes() {
  std::map<uint32_t, uint32_t> types;
  if (auto links = DumpLinks()) {
    for (const auto& l : *links) types[l.index] = IfTypeOf(l);
  }
  return types;
}

}  // namespace

// Joins a link dump and an address dump by interface index. The family narrows the addresses only:
// a link without an address of that family is still returned, with an empty list.
base::Result<std::vector<IpAdapterAddresses>> GetAdaptersAddresses(uint32_t family, uint32_t) {
  CookieScope scope;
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
    // The two dumps are not one snapshot. An address whose link appeared after the link dump has
    // no adapter to go to and is left out.
    if (it == out.end()) continue;
    it->UnicastAddresses.push_back({a.addr, a.prefixlen});
  }
  return out;
}

base::Result<std::vector<MibIpForwardRow2>> GetIpForwardTable2(uint32_t family) {
  CookieScope scope;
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
  out.reserve(b->routes.size());
  // The interface metric of the link last seen: a table's routes come mostly in runs of one link.
  uint32_t oif = 0, ifmetric = 0;
  uint8_t fam = AF_UNSPEC;
  for (const auto& r : b->routes) {
    if (!MainUnicast(r)) continue;
    // fam starts as AF_UNSPEC, which no decoded route has, so the first route always fetches its
    // metric, even one whose oif is 0. The family is part of the test because the two families of
    // a link have separate metrics.
    if (r.oif != oif || r.family != fam) {
      oif = r.oif;
      fam = r.family;
      ifmetric = InterfaceMetric(oif, fam);
    }
    out.push_back(RouteRowOf(r, types, ifmetric));
  }
  return out;
}

// Asks the kernel for its routing decision instead of reading the table, so policy rules and other
// tables count as well.
base::Result<uint32_t> GetBestInterfaceEx(const base::netip::Addr& dst) {
  if (!dst.IsValid()) return base::Unexpected(MakeErrno(ERROR_INVALID_PARAMETER));
  base::netip::Addr a = dst.Unmap();
  // Lays the request out as it goes on the wire: 12 bytes of rtmsg, 4 of attribute header, then
  // the address, with no padding between them. Reordering the members would break the message.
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
  // 20 bytes for IPv4 and 32 for IPv6. The unused end of addr is not sent.
  size_t len = NLMSG_ALIGN(sizeof(rtmsg)) + NLA_HDRLEN + alen;
  auto b =
      Request(RTM_GETROUTE, 0, std::span<const uint8_t>(reinterpret_cast<uint8_t*>(&req), len));
  if (!b) return base::Unexpected(b.error());
  if (b->error == ENETUNREACH || b->error == EHOSTUNREACH) {
    return base::Unexpected(MakeErrno(ERROR_NETWORK_UNREACHABLE));
  }
  if (b->error) return base::Unexpected(MakeLinuxErrno(b->error));
  // An answer that names no output link gives the caller nothing to use and is reported as
  // unreachable too.
  if (b->routes.empty() || b->routes[0].oif == 0) {
    return base::Unexpected(MakeErrno(ERROR_NETWORK_UNREACHABLE));
  }
  return b->routes[0].oif;
}

base::Result<MibIfRow2> GetIfEntry2(NET_LUID luid) {
  CookieScope scope;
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
  CookieScope scope;
  auto l = LinkByIndex(ifindex);
  if (!l) return base::Unexpected(l.error());
  return LuidFor(l->index, IfTypeOf(*l));
}

namespace {
// Defined with the writes below.
std::optional<uint32_t> ReadSysctlIpv6(const std::string& link, const char* name);
// The IPv4 MTU of a link: the one its routes hold when it is below the link's own.
uint32_t Mtu4Of(const nl_detail::LinkMsg& l);
}  // namespace

// Puts the row together from three places: the link dump, the link's IPv6 sysctls and the values
// SetIpInterfaceEntry stored. Any failed link lookup is reported as ERROR_NOT_FOUND, and so is the
// IPv6 row of a link with IPv6 disabled.
base::Result<MibIpInterfaceRow> GetIpInterfaceEntry(uint32_t family, NET_LUID luid) {
  CookieScope scope;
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
  row.NlMtu = Mtu4Of(*l);
  row.Connected = OperStatusOf(*l) == IfOperStatusUp;
  if (family == AF_INET6_WIN) {
    // IPv6 has an MTU of its own per link, which replaces the IPv4 value set above; the link's MTU
    // stands in when the sysctl cannot be read.
    row.NlMtu = ReadSysctlIpv6(l->name, "mtu").value_or(l->mtu);
    // accept_ra can also be 2 (accept even when forwarding), so any value but 0 counts as enabled.
    row.RouterDiscoveryBehavior = ReadSysctlIpv6(l->name, "accept_ra").value_or(0) ? 1 : 0;
    row.DadTransmits = ReadSysctlIpv6(l->name, "dad_transmits").value_or(0);
  }
  // When no metric was ever stored, the row keeps the defaults of its type.
  if (auto m = StoredMetric(l->index, family)) {
    row.Metric = m->first;
    row.UseAutomaticMetric = m->second;
  }
  return row;
}

// ---------------------------------------------------------------------------------------------
// Writes: addresses, routes, interface entries, interface GUIDs.

namespace {

// A request body: the fixed header, then attributes.
class NlBody {
 public:
  template <class T>
  explicit NlBody(const T& hdr) {
    buf_.resize(NLMSG_ALIGN(sizeof hdr));
    std::memcpy(buf_.data(), &hdr, sizeof hdr);
  }
  // nla_len leaves out the padding while the buffer grows by the padded size: a 5-byte value has
  // nla_len 9 and takes 12 bytes, the last 3 zeroed by resize. The length field has 16 bits, so a
  // value may have at most 65531 bytes.
  void Attr(uint16_t type, std::span<const uint8_t> v) {
    nlattr a{};
    a.nla_type = type;
    a.nla_len = uint16_t(NLA_HDRLEN + v.size());
    size_t at = buf_.size();
    buf_.resize(at + NLA_ALIGN(a.nla_len));
    // Positions are kept as offsets because resize may move the buffer; a pointer taken before it
    // would dangle.
    std::memcpy(buf_.data() + at, &a, sizeof a);
    if (!v.empty()) std::memcpy(buf_.data() + at + NLA_HDRLEN, v.data(), v.size());
  }
  void U32(uint16_t type, uint32_t v) { Attr(type, Bytes(v)); }
  void Addr(uint16_t type, const base::netip::Addr& a) {
    auto b = a.AsSlice();
    Attr(type, b);
  }
  // Opens a nested attribute; Close(at) fixes its length.
  size_t Open(uint16_t type) {
    // The returned offset is that of the nest's own header. Attributes added until Close belong to
    // the nest, so every Open needs its Close before the body is sent.
    size_t at = buf_.size();
    Attr(uint16_t(type | NLA_F_NESTED), {});
    return at;
  }
  void Close(size_t at) {
    // nla_len is the first field of nlattr, so writing two bytes at the offset sets it. A nest
    // holding one 32-bit value ends up with 4 + 8 = 12.
    uint16_t len = uint16_t(buf_.size() - at);
    std::memcpy(buf_.data() + at, &len, sizeof len);
  }
  std::span<const uint8_t> Span() const { return buf_; }

 private:
  std::vector<uint8_t> buf_;
};

// The Windows code of a failed change: already there, not there, or the errno's own.
base::Error ChangeError(int e) {
  switch (e) {
    case EEXIST:
      return MakeErrno(ERROR_OBJECT_ALREADY_EXISTS);
    // The kernel answers ESRCH when the route to delete does not exist, EADDRNOTAVAIL for an
    // absent address and ENODEV for an absent link; callers see one code for all of them.
    case ESRCH:
    case ENOENT:
    case ENODEV:
    case EADDRNOTAVAIL:
      return MakeErrno(ERROR_NOT_FOUND);
    default:
      return MakeLinuxErrno(e);
  }
}

// Sends one change and waits for its acknowledgement.
base::Error Change(uint16_t type, uint16_t flags, const NlBody& body) {
  // Without NLM_F_ACK the kernel stays silent after a successful change, and the recv in RequestOn
  // would wait for a reply that never comes.
  auto b = Request(type, uint16_t(flags | NLM_F_ACK), body.Span());
  if (!b) return b.error();
  if (b->error) return ChangeError(b->error);
  return nullptr;
}

uint8_t FamilyOf(const base::netip::Addr& a) { return a.Is4() ? AF_INET : AF_INET6; }

// The link of a LUID, ERROR_NOT_FOUND when there is none.
base::Result<nl_detail::LinkMsg> LinkForChange(NET_LUID luid) {
  auto l = LinkByLuid(luid);
  if (!l) return base::Unexpected(MakeErrno(ERROR_NOT_FOUND));
  return l;
}

// Linux has no interface metric; SetIpInterfaceEntry's values are kept per (network namespace,
// link, family) for the life of the process.
struct MetricKey {
  uint64_t netns;
  uint32_t index;
  uint32_t family;
  auto operator<=>(const MetricKey&) const = default;
};
struct MetricValue {
  uint32_t metric = 0;
  bool automatic = true;
};
// Also guards Mtu4s(). Mtu4Of, HeldMtu4 and StoredMetric lock it themselves, so calling one of
// them while holding it would deadlock. It is never held together with hops_mu, so the two have no
// order to keep.
std::mutex metrics_mu;  // guards Metrics()
std::map<MetricKey, MetricValue>& Metrics() {
  // The map is allocated once and never destroyed, so worker and reader threads still running at
  // process exit find it intact. The other maps here are made the same way.
  static auto* m = new std::map<MetricKey, MetricValue>;
  return *m;
}
// The calling thread's network namespace by its cookie, which (unlike its inode number) no later
// namespace reuses.
uint64_t ReadNetnsCookie() {
  // The cookie is read from the request socket, not from the thread. That is the same namespace,
  // because RequestFd replaces a socket that belongs to another one. The result is 0 when there is
  // no socket or the option is not supported.
  auto fd = RequestFd();
  uint64_t cookie = 0;
  socklen_t len = sizeof cookie;
  if (!fd || getsockopt(*fd, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len) != 0) return 0;
  return cookie;
}
uint64_t NetnsCookie() {
  if (callNetns.depth > 0 && callNetns.cookie != 0) return callNetns.cookie;
  uint64_t c = ReadNetnsCookie();
  if (callNetns.depth > 0) callNetns.cookie = c;
  return c;
}
MetricKey MetricKeyOf(uint32_t index, uint32_t family) { return {NetnsCookie(), index, family}; }

// net.ipv6.conf.<link>.<name> of the calling thread's network namespace.
std::string Ipv6ConfPath(const std::string& link, const char* name) {
  return "/proc/sys/net/ipv6/conf/" + link + "/" + name;
}
std::optional<uint32_t> ReadSysctl(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  // The zeroed buffer is read with one byte held back, so the text is terminated for strtoul,
  // which stops at the file's trailing newline.
  char buf[32] = {};
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return uint32_t(std::strtoul(buf, nullptr, 10));
}
base::Error WriteSysctl(const std::string& path, uint32_t v) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return MakeLinuxErrno(errno);
  std::string text = std::to_string(v);
  // The whole number goes out in one write, since a sysctl file takes each write as a complete
  // value.
  if (::write(fd.get(), text.data(), text.size()) != ssize_t(text.size())) {
    return MakeLinuxErrno(errno);
  }
  return nullptr;
}

std::optional<uint32_t> ReadSysctlIpv6(const std::string& link, const char* name) {
  return ReadSysctl(Ipv6ConfPath(link, name));
}

std::optional<std::pair<uint32_t, bool>> StoredMetric(uint32_t index, uint32_t family) {
  std::lock_guard<std::mutex> lock(metrics_mu);
  auto it = Metrics().find(MetricKeyOf(index, family));
  if (it == Metrics().end()) return std::nullopt;
  return std::pair{it->second.metric, it->second.automatic};
}

// The IPv4 MTUs written, or held below a larger IPv6 one, per (network namespace, link); guarded
// by metrics_mu.
std::map<MetricKey, uint32_t>& Mtu4s() {
  static auto* m = new std::map<MetricKey, uint32_t>;
  return *m;
}

// A held value counts only while it is below the link's MTU. Held 1280 on a link of 1420 gives
// 1280; once the link is lowered to 1200 the answer is 1200. HeldMtu4 returns the stored value
// without this comparison.
uint32_t Mtu4Of(const nl_detail::LinkMsg& l) {
  std::lock_guard<std::mutex> lock(metrics_mu);
  auto it = Mtu4s().find(MetricKeyOf(l.index, AF_INET_WIN));
  return it != Mtu4s().end() && it->second < l.mtu ? it->second : l.mtu;
}
// The mtu the link's IPv4 routes hold: 0 before an IPv4 MTU was written or held.
uint32_t HeldMtu4(uint32_t index) {
  std::lock_guard<std::mutex> lock(metrics_mu);
  auto it = Mtu4s().find(MetricKeyOf(index, AF_INET_WIN));
  return it == Mtu4s().end() ? 0 : it->second;
}

// Linux refuses a gateway that is one of the host's own addresses, which Windows takes as "out
// of this interface": such a route is made on-link, and the caller's next hop is kept here (per
// network namespace, link and destination) so that reading the table gives it back.
struct HopKey {
  uint64_t netns;
  uint32_t index;
  base::netip::Prefix dst;
  auto operator<=>(const HopKey&) const = default;
};
std::mutex hops_mu;  // guards Hops()
std::map<HopKey, base::netip::Addr>& Hops() {
  static auto* m = new std::map<HopKey, base::netip::Addr>;
  return *m;
}
HopKey HopKeyOf(uint32_t index, const base::netip::Prefix& dst) {
  return {MetricKeyOf(index, 0).netns, index, dst.Masked()};
}

std::optional<base::netip::Addr> SelfHop(uint32_t index, const base::netip::Prefix& dst) {
  std::lock_guard<std::mutex> lock(hops_mu);
  auto it = Hops().find(HopKeyOf(index, dst));
  if (it == Hops().end()) return std::nullopt;
  return it->second;
}

// Linux stores an IPv6 route asked for with priority 0 under the priority 1024
// (IP6_RT_PRIO_USER). The routes the stand-in made so are noted (per network namespace, link and
// destination; guarded by hops_mu), so that reading the table gives 0 back and the next
// configuration does not remake them.
constexpr uint32_t kPrioUser6 = 1024;
std::set<HopKey>& ZeroPrio6() {
  static auto* s = new std::set<HopKey>;
  return *s;
}
void NoteZeroPrio6(uint32_t index, const base::netip::Prefix& dst, bool zero) {
  auto key = HopKeyOf(index, dst);
  std::lock_guard<std::mutex> lock(hops_mu);
  if (zero) {
    ZeroPrio6().insert(key);
  } else {
    ZeroPrio6().erase(key);
  }
}
// The priority the kernel is given for one that was asked for.
uint32_t KernelPriority(uint8_t family, uint32_t priority) {
  // Sending 1024 outright for IPv6 priority 0 names the number the kernel would store anyway, so
  // creating, deleting and reading all refer to the same route.
  return family == AF_INET6 && priority == 0 ? kPrioUser6 : priority;
}

// Whether a is an address of the link index.
bool OwnAddress(uint32_t index, const base::netip::Addr& a) {
  // If the addresses cannot be read the answer is no, and CreateIpForwardEntry2 then returns the
  // kernel's original error. Zones are dropped on both sides because the index already ties the
  // address to its link.
  auto addrs = DumpAddrs(FamilyOf(a));
  if (!addrs) return false;
  for (const auto& x : *addrs) {
    if (x.index == index && x.addr.WithZone("") == a.WithZone("")) return true;
  }
  return false;
}

// The message for adding, replacing and deleting an address alike. The zone is removed because the
// link is given by ifa_index.
NlBody AddrBody(const MibUnicastIpAddressRow& row, uint32_t index) {
  base::netip::Addr a = row.Address.WithZone("");
  ifaddrmsg ifa{};
  ifa.ifa_family = FamilyOf(a);
  ifa.ifa_prefixlen = row.OnLinkPrefixLength;
  ifa.ifa_index = index;
  // IPv6 link-local addresses are valid on their link only and get link scope; all others are
  // universal.
  ifa.ifa_scope = a.Is6() && a.IsLinkLocalUnicast() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  // Skips duplicate address detection, so an IPv6 address is usable at once instead of staying
  // tentative for a while. The flag also goes into IFA_FLAGS, which takes the place of the
  // header's 8 bits when present.
  ifa.ifa_flags = IFA_F_NODAD;
  NlBody body(ifa);
  // Local and peer address are the same, which tells the kernel that there is no separate peer.
  body.Addr(IFA_LOCAL, a);
  body.Addr(IFA_ADDRESS, a);
  body.U32(IFA_FLAGS, IFA_F_NODAD);
  ifa_cacheinfo ci{};
  ci.ifa_valid = row.ValidLifetime;
  // A preferred lifetime of 0 makes the address deprecated: it still receives, but the kernel
  // avoids it as a source for new connections. GetUnicastIpAddressEntry reads SkipAsSource back
  // from the same state.
  ci.ifa_prefered = row.SkipAsSource ? 0 : row.ValidLifetime;
  body.Attr(IFA_CACHEINFO, Bytes(ci));
  return body;
}

// A route change of row on link index with the given priority; mtu (0 for none) only for adds.
NlBody RouteBody(const MibIpForwardRow2& row, uint32_t index, bool add, uint32_t priority,
                 uint32_t mtu) {
  const base::netip::Prefix& p = row.DestinationPrefix;
  base::netip::Addr dst = p.Addr().WithZone("");
  // An invalid or unspecified next hop means on-link: no gateway is sent and the route gets link
  // scope.
  bool gateway = row.NextHop.IsValid() && !row.NextHop.IsUnspecified();
  rtmsg rt{};
  rt.rtm_family = FamilyOf(dst);
  rt.rtm_dst_len = uint8_t(p.Bits());
  rt.rtm_table = RT_TABLE_MAIN;
  // A delete leaves protocol and type at 0 and uses RT_SCOPE_NOWHERE, which the kernel takes as
  // matching any. The route is then found by destination, gateway, link and priority.
  if (add) {
    rt.rtm_protocol = RTPROT_STATIC;
    rt.rtm_scope = gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    rt.rtm_type = RTN_UNICAST;
    // The next hop is inside the mesh, behind the interface itself: no neighbour to resolve.
    if (gateway) rt.rtm_flags = RTNH_F_ONLINK;
  } else {
    rt.rtm_scope = RT_SCOPE_NOWHERE;
  }
  NlBody body(rt);
  body.Addr(RTA_DST, dst);
  if (gateway) body.Addr(RTA_GATEWAY, row.NextHop.WithZone(""));
  body.U32(RTA_OIF, index);
  body.U32(RTA_PRIORITY, KernelPriority(rt.rtm_family, priority));
  if (add && mtu != 0) {
    size_t m = body.Open(RTA_METRICS);
    body.U32(RTAX_MTU, mtu);
    body.Close(m);
  }
  return body;
}

// Gives the link's main-table routes of family the priority of newMetric over their route
// metric (their priority less oldMetric) and, for IPv4, the mtu mtu4 (0: none). A route that
// changes is deleted and made anew, so no other route of the same key is touched.
base::Error RewriteRoutes(uint32_t index, uint8_t family, uint32_t oldMetric, uint32_t newMetric,
                          uint32_t mtu4) {
  rtmsg q{};
  q.rtm_family = family;
  // The whole table is read before the first change, so the loop does not walk a list that its own
  // deletes and adds are altering.
  auto b = Request(RTM_GETROUTE, NLM_F_DUMP, Bytes(q));
  if (!b) return b.error();
  if (b->error) return MakeLinuxErrno(b->error);
  for (const auto& r : b->routes) {
    if (r.oif != index || !MainUnicast(r)) continue;
    uint32_t was = PriorityOf(r);
    // With oldMetric 5 and newMetric 10, a route of priority 35 has route metric 30 and moves to
    // 40. One of priority 3 lies below the old metric, so RouteMetric returns 3 and it moves to
    // 13.
    uint32_t prio = RouteMetric(was, oldMetric) + newMetric;
    // IPv6 routes keep the MTU they have, since the IPv6 value lives in the link's sysctl; only
    // IPv4 routes carry the interface's MTU.
    uint32_t mtu = family == AF_INET ? mtu4 : r.mtu;
    if (prio == was && mtu == r.mtu) continue;
    // Builds both messages from the route as it was read. The delete names the kernel's raw
    // priority, not the asked-for one, so that it hits exactly this route; the add carries the new
    // priority along with the old scope, source address and protocol.
    auto body = [&](bool add) {
      rtmsg rt{};
      rt.rtm_family = family;
      rt.rtm_dst_len = r.dst_len;
      rt.rtm_table = RT_TABLE_MAIN;
      rt.rtm_protocol = r.protocol;
      rt.rtm_scope = add ? r.scope : uint8_t(RT_SCOPE_NOWHERE);
      rt.rtm_type = RTN_UNICAST;
      // Of the flags only RTNH_F_ONLINK is a setting that must be given again, or the kernel may
      // refuse the gateway; the rest reports the state of the next hop.
      if (add) rt.rtm_flags = r.flags & RTNH_F_ONLINK;
      NlBody nb(rt);
      nb.Addr(RTA_DST, r.dst);
      if (r.gateway.IsValid()) nb.Addr(RTA_GATEWAY, r.gateway);
      if (add && r.prefsrc.IsValid()) nb.Addr(RTA_PREFSRC, r.prefsrc);
      nb.U32(RTA_OIF, index);
      nb.U32(RTA_PRIORITY, add ? KernelPriority(family, prio) : r.priority);
      if (add && mtu != 0) {
        size_t m = nb.Open(RTA_METRICS);
        nb.U32(RTAX_MTU, mtu);
        nb.Close(m);
      }
      return nb;
    };
    if (auto err = Change(RTM_DELROUTE, 0, body(false))) return err;
    if (auto err = Change(RTM_NEWROUTE, NLM_F_CREATE, body(true))) return err;
    // The zero note has to follow the route. Going from 0 to 5 removes it, while going from 5 to 0
    // adds it, as the kernel then stores 1024 and the table must still read 0.
    if (family == AF_INET6 && (was == 0) != (prio == 0)) {
      NoteZeroPrio6(index, base::netip::PrefixFrom(r.dst, r.dst_len), prio == 0);
    }
  }
  return nullptr;
}

// The inverse of KernelPriority. An IPv6 route at 1024 reads as 0 only if its destination was
// noted; one created explicitly with 1024 and not noted stays 1024.
uint32_t PriorityOf(const nl_detail::RouteMsg& r) {
  if (r.family != AF_INET6 || r.priority != kPrioUser6) return r.priority;
  auto key = HopKeyOf(r.oif, base::netip::PrefixFrom(r.dst, r.dst_len));
  std::lock_guard<std::mutex> lock(hops_mu);
  return ZeroPrio6().contains(key) ? 0 : r.priority;
}

}  // namespace

// Applies the MTU first, then the IPv6 sysctls, then stores the metric, and last brings the
// existing routes into line. It returns at the first failure, and the steps done before it stay in
// effect.
base::Error SetIpInterfaceEntry(const MibIpInterfaceRow& row) {
  CookieScope scope;
  if (row.Family != AF_INET_WIN && row.Family != AF_INET6_WIN) {
    return MakeErrno(ERROR_INVALID_PARAMETER);
  }
  auto l = LinkForChange(row.InterfaceLuid);
  if (!l) return l.error();
  if (row.Family == AF_INET6_WIN && l->ipv6_disabled) return MakeErrno(ERROR_NOT_FOUND);
  bool v4 = row.Family == AF_INET_WIN;
  std::string mtu6Path = Ipv6ConfPath(l->name, "mtu");

  // The MTUs: the link carries the larger; a smaller IPv4 one is held by the IPv4 routes.
  uint32_t heldBefore = HeldMtu4(l->index);
  uint32_t mtu4 = Mtu4Of(*l);
  std::optional<uint32_t> mtu6;
  // With IPv6 disabled mtu6 stays empty, so that family neither raises the link's MTU nor has its
  // sysctl written.
  if (!l->ipv6_disabled) mtu6 = ReadSysctl(mtu6Path);
  // An NlMtu of 0 leaves both families' MTUs alone. Otherwise the row's family takes the new value
  // and the other keeps its present one.
  if (row.NlMtu != 0) {
    if (v4) {
      mtu4 = row.NlMtu;
    } else {
      mtu6 = row.NlMtu;
    }
    // IPv4 1280 with IPv6 1420 gives a link MTU of 1420, and the IPv4 routes hold 1280. The other
    // way round the link is 1420 as well, and 1280 is written to the IPv6 sysctl.
    uint32_t linkMtu = std::max(mtu4, mtu6.value_or(0));
    if (linkMtu != l->mtu) {
      ifinfomsg ifi{};
      ifi.ifi_index = int(l->index);
      NlBody body(ifi);
      body.U32(IFLA_MTU, linkMtu);
      if (auto err = Change(RTM_NEWLINK, 0, body)) return err;
    }
    // A change of the link's MTU resets the IPv6 one to it.
    if (mtu6 && ReadSysctl(mtu6Path) != *mtu6) {
      if (auto err = WriteSysctl(mtu6Path, *mtu6)) return err;
    }
    // Once held, the IPv4 MTU stays on the routes even while it equals the link's, so that
    // writes of the two families in turn do not remake every route.
    std::lock_guard<std::mutex> lock(metrics_mu);
    auto key = MetricKeyOf(l->index, AF_INET_WIN);
    if (v4 || mtu4 < linkMtu || Mtu4s().contains(key)) Mtu4s()[key] = mtu4;
  }
  if (!v4) {
    if (auto err = WriteSysctl(Ipv6ConfPath(l->name, "accept_ra"),
                               row.RouterDiscoveryBehavior == 0 ? 0 : 1)) {
      return err;
    }
    if (auto err = WriteSysctl(Ipv6ConfPath(l->name, "dad_transmits"), row.DadTransmits)) {
      return err;
    }
  }
  // Must come before the new value is stored, because RewriteRoutes needs the old metric to work
  // out each route's own part.
  uint32_t oldMetric = InterfaceMetric(l->index, v4 ? AF_INET : AF_INET6);
  {
    // The block releases the lock before the route work below, where HeldMtu4 and InterfaceMetric
    // take it again.
    std::lock_guard<std::mutex> lock(metrics_mu);
    Metrics()[MetricKeyOf(l->index, row.Family)] = {row.Metric, row.UseAutomaticMetric};
  }
  // The family's routes follow the interface metric, and the IPv4 ones the IPv4 MTU; routes
  // added since took both when they were made.
  if (!v4 && oldMetric != row.Metric) {
    if (auto err = RewriteRoutes(l->index, AF_INET6, oldMetric, row.Metric, 0)) return err;
  }
  uint32_t held = HeldMtu4(l->index);
  // Setting the IPv6 row can change the held IPv4 MTU too. With both at 1420, raising IPv6 to 1500
  // raises the link and makes the IPv4 routes hold 1420. The IPv4 metric has not changed then, so
  // m4 and n4 are equal and only the MTU differs.
  if ((v4 && oldMetric != row.Metric) || held != heldBefore) {
    uint32_t m4 = v4 ? oldMetric : InterfaceMetric(l->index, AF_INET);
    uint32_t n4 = v4 ? row.Metric : m4;
    if (auto err = RewriteRoutes(l->index, AF_INET, m4, n4, held)) return err;
  }
  return nullptr;
}

void InitializeUnicastIpAddressEntry(MibUnicastIpAddressRow* row) {
  *row = MibUnicastIpAddressRow{};
}

base::Error CreateUnicastIpAddressEntry(const MibUnicastIpAddressRow& row) {
  CookieScope scope;
  if (!row.Address.IsValid() || row.OnLinkPrefixLength > row.Address.BitLen()) {
    return MakeErrno(ERROR_INVALID_PARAMETER);
  }
  auto l = LinkForChange(row.InterfaceLuid);
  if (!l) return l.error();
  // NLM_F_EXCL makes the kernel refuse an address the link already has, which ChangeError turns
  // into ERROR_OBJECT_ALREADY_EXISTS.
  return Change(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, AddrBody(row, l->index));
}

base::Error DeleteUnicastIpAddressEntry(const MibUnicastIpAddressRow& row) {
  CookieScope scope;
  if (!row.Address.IsValid()) return MakeErrno(ERROR_INVALID_PARAMETER);
  auto l = LinkForChange(row.InterfaceLuid);
  if (!l) return l.error();
  // The kernel compares the prefix length as well, so OnLinkPrefixLength must be the one the
  // address was added with.
  return Change(RTM_DELADDR, 0, AddrBody(row, l->index));
}

// Address and InterfaceLuid of the row are the key; the remaining fields are filled from the first
// matching address. On failure the row is left unchanged.
base::Error GetUnicastIpAddressEntry(MibUnicastIpAddressRow* row) {
  CookieScope scope;
  if (!row->Address.IsValid()) return MakeErrno(ERROR_INVALID_PARAMETER);
  auto l = LinkForChange(row->InterfaceLuid);
  if (!l) return l.error();
  base::netip::Addr want = row->Address.WithZone("");
  auto addrs = DumpAddrs(FamilyOf(want));
  if (!addrs) return addrs.error();
  for (const auto& a : *addrs) {
    if (a.index != l->index || a.addr.WithZone("") != want) continue;
    row->InterfaceIndex = a.index;
    row->OnLinkPrefixLength = a.prefixlen;
    row->SkipAsSource = (a.flags & IFA_F_DEPRECATED) != 0 || a.preferred == 0;
    row->ValidLifetime = a.valid;
    return nullptr;
  }
  return MakeErrno(ERROR_NOT_FOUND);
}

base::Error SetUnicastIpAddressEntry(const MibUnicastIpAddressRow& row) {
  CookieScope scope;
  auto l = LinkForChange(row.InterfaceLuid);
  if (!l) return l.error();
  MibUnicastIpAddressRow cur = row;
  // Checks that the address is valid and present, so an absent one ends in ERROR_NOT_FOUND instead
  // of being created by the change below.
  if (auto err = GetUnicastIpAddressEntry(&cur)) return err;
  MibUnicastIpAddressRow next = row;
  // The prefix length stays as it is in the kernel; the lifetime and SkipAsSource are what the
  // caller can change here.
  next.OnLinkPrefixLength = cur.OnLinkPrefixLength;
  return Change(RTM_NEWADDR, NLM_F_REPLACE, AddrBody(next, l->index));
}

void InitializeIpForwardEntry(MibIpForwardRow2* row) { *row = MibIpForwardRow2{}; }

base::Error CreateIpForwardEntry2(const MibIpForwardRow2& row) {
  CookieScope scope;
  if (!row.DestinationPrefix.IsValid()) return MakeErrno(ERROR_INVALID_PARAMETER);
  // The LUID's link index; the kernel refuses one it does not have (ERROR_NOT_FOUND).
  uint32_t index = uint32_t((row.InterfaceLuid.Value >> 24) & 0xFFFFFF);
  if (index == 0) return MakeErrno(ERROR_NOT_FOUND);
  // r is the copy whose next hop may be dropped below; row keeps the caller's hop for the note at
  // the end.
  MibIpForwardRow2 r = row;
  uint8_t family = FamilyOf(r.DestinationPrefix.Addr());
  // Linux has a single number per route, so the interface metric is added in: route metric 10 on a
  // link with metric 5 becomes priority 15. RouteMetric takes it off again on reading.
  uint32_t priority = r.Metric + InterfaceMetric(index, family);
  uint32_t mtu = family == AF_INET ? HeldMtu4(index) : 0;
  // No NLM_F_EXCL: a route of the same key on another link is no reason to fail.
  base::Error err = Change(RTM_NEWROUTE, NLM_F_CREATE, RouteBody(r, index, true, priority, mtu));
  bool self = false;
  // The address dump is made only after the kernel has refused the gateway, so ordinary routes do
  // not pay for it. If the hop is not the link's own address, the first error is returned.
  if (err && r.NextHop.IsValid() && !r.NextHop.IsUnspecified() && OwnAddress(index, r.NextHop)) {
    self = true;
    // With an invalid next hop RouteBody leaves the gateway out and makes the route on-link.
    r.NextHop = base::netip::Addr();
    err = Change(RTM_NEWROUTE, NLM_F_CREATE, RouteBody(r, index, true, priority, mtu));
  }
  if (err) return err;
  if (family == AF_INET6 && priority == 0) NoteZeroPrio6(index, r.DestinationPrefix, true);
  if (self) {
    std::lock_guard<std::mutex> lock(hops_mu);
    Hops()[HopKeyOf(index, r.DestinationPrefix)] = row.NextHop.WithZone("");
  }
  return nullptr;
}

base::Error DeleteIpForwardEntry2(const MibIpForwardRow2& row) {
  CookieScope scope;
  if (!row.DestinationPrefix.IsValid()) return MakeErrno(ERROR_INVALID_PARAMETER);
  uint32_t index = uint32_t((row.InterfaceLuid.Value >> 24) & 0xFFFFFF);
  MibIpForwardRow2 r = row;
  auto self = SelfHop(index, r.DestinationPrefix);
  // Such a route stands in the kernel without a gateway, so the delete must leave it out too or it
  // would match nothing.
  if (self && r.NextHop.WithZone("") == *self) r.NextHop = base::netip::Addr();
  uint8_t family = FamilyOf(r.DestinationPrefix.Addr());
  // A row read from the table goes by the priority it was read with: one below the interface
  // metric (a route not made here) reads as that priority, which the sum would miss.
  uint32_t priority = r.ReadPriority
                          ? *r.ReadPriority
                          : KernelPriority(family, r.Metric + InterfaceMetric(index, family));
  if (auto err = Change(RTM_DELROUTE, 0, RouteBody(r, index, false, priority, 0))) return err;
  // The route at 1024 is gone, so its note goes as well; otherwise a later route explicitly given
  // 1024 for this destination would read as 0.
  if (family == AF_INET6 && priority == kPrioUser6)
    NoteZeroPrio6(index, r.DestinationPrefix, false);
  if (self) {
    std::lock_guard<std::mutex> lock(hops_mu);
    Hops().erase(HopKeyOf(index, r.DestinationPrefix));
  }
  return nullptr;
}

// Looks for the row by link, destination and next hop, and overwrites it with the first match. The
// metric is not part of the key, so of several routes that differ only in priority the one listed
// first is returned.
base::Error GetIpForwardEntry2(MibIpForwardRow2* row) {
  CookieScope scope;
  if (!row->DestinationPrefix.IsValid()) return MakeErrno(ERROR_INVALID_PARAMETER);
  uint32_t family = row->DestinationPrefix.Addr().Is4() ? AF_INET_WIN : AF_INET6_WIN;
  auto table = GetIpForwardTable2(family);
  if (!table) return table.error();
  // An invalid next hop stands for on-link, which the table shows as the unspecified address of
  // the destination's family.
  base::netip::Addr hop = row->NextHop.IsValid()
                              ? row->NextHop.WithZone("")
                              : nl_detail::Unspecified(FamilyOf(row->DestinationPrefix.Addr()));
  for (const auto& r : *table) {
    if (r.InterfaceLuid == row->InterfaceLuid &&
        r.DestinationPrefix == row->DestinationPrefix.Masked() && r.NextHop == hop) {
      *row = r;
      return nullptr;
    }
  }
  return MakeErrno(ERROR_NOT_FOUND);
}

// The GUID is stored as an alternative name of the link, as SetInterfaceGuid writes it. The first
// alternative name that parses as a GUID is the answer; others are passed over.
base::Result<GUID> ConvertInterfaceLuidToGuid(NET_LUID luid) {
  CookieScope scope;
  auto l = LinkByLuid(luid);
  if (!l) return base::Unexpected(MakeErrno(ERROR_NOT_FOUND));
  for (const auto& name : l->altnames) {
    if (auto g = GUID::Parse(name)) return *g;
  }
  return base::Unexpected(MakeErrno(ERROR_NOT_FOUND));
}

base::Result<NET_LUID> ConvertInterfaceGuidToLuid(const GUID& guid) {
  CookieScope scope;
  auto links = DumpLinks();
  if (!links) return base::Unexpected(links.error());
  for (const auto& l : *links) {
    for (const auto& name : l.altnames) {
      if (GUID::Parse(name) == guid) return LuidFor(l.index, IfTypeOf(l));
    }
  }
  return base::Unexpected(MakeErrno(ERROR_NOT_FOUND));
}

// An alternative name is used because the text of a GUID is longer than the 15 characters an
// ordinary interface name may have. NLM_F_APPEND adds it to the link's list and leaves the names
// already there.
base::Error SetInterfaceGuid(uint32_t ifindex, const GUID& guid) {
  ifinfomsg ifi{};
  ifi.ifi_index = int(ifindex);
  NlBody body(ifi);
  size_t list = body.Open(IFLA_PROP_LIST);
  std::string name = guid.String();
  body.Attr(IFLA_ALT_IFNAME, std::span<const uint8_t>(
                                 reinterpret_cast<const uint8_t*>(name.c_str()), name.size() + 1));
  body.Close(list);
  return Change(RTM_NEWLINKPROP, NLM_F_CREATE | NLM_F_APPEND, body);
}

// One registration: a netlink socket joined to the kind's groups, a reader thread, and the
// count of callbacks handed to the worker pool and not yet returned.
class MibNotification : public std::enable_shared_from_this<MibNotification> {
 public:
  using Callback = std::variant<UnicastAddressCallback, RouteCallback, IpInterfaceCallback>;

  // Must run on the registering thread: the namespace descriptor and inode number taken here
  // decide where the callbacks run later.
  MibNotification(UniqueFd sock, UniqueFd wake, uint32_t family, Callback cb)
      : sock_(std::move(sock)),
        wake_(std::move(wake)),
        netns_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)),
        netnsIno_(NetnsIno()),
        family_(family),
        cb_(std::move(cb)) {}

  // Kept apart from the constructor because shared_from_this needs a shared_ptr to exist already.
  // The initial notification is submitted before the reader starts, so it is queued ahead of any
  // change.
  void Start(bool initial) {
    if (initial) Deliver(MibNotificationType::MibInitialNotification, Row{});
    // The thread's own reference keeps the object alive while it reads. Dropping the handle
    // therefore does not end a registration; Cancel does.
    auto self = shared_from_this();
    reader_ = std::thread([self] { self->Read(); });
  }

  // Once this returns no callback is running and none will start. It must not be called from
  // within one of this registration's callbacks, as it would wait for that very callback to
  // finish. A second call gets ERROR_INVALID_HANDLE.
  base::Error Cancel() {
    {
      std::lock_guard lk(mu_);
      if (cancelled_) return MakeErrno(ERROR_INVALID_HANDLE);
      cancelled_ = true;
    }
    // An eventfd takes writes of exactly 8 bytes. The write makes wake_ readable, which ends the
    // reader's endless poll.
    uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
    if (reader_.joinable()) {
      // A thread cannot join itself, so the reader is detached if it is the one cancelling.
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

  // Unlike the function of the same name outside the class, this one looks up the namespace on
  // every call, since InNetns asks about whichever pool thread it happens to run on.
  static uint64_t NetnsIno() {
    struct stat st {};
    stat("/proc/thread-self/ns/net", &st);
    return uint64_t(st.st_ino);
  }

  // Runs fn in the registering thread's network namespace, where the IP Helper calls of a
  // callback must look; a worker of the pool may stand in another one (tests), and is put back.
  void InNetns(const std::function<void()>& fn) const {
    if (!netns_.valid() || NetnsIno() == netnsIno_) return fn();
    // The way back is opened before the switch. If it cannot be had, the callback is not run, as
    // the pool thread would be left in the wrong namespace for its next task.
    UniqueFd back(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!back.valid() || setns(netns_.get(), CLONE_NEWNET) != 0) return;
    fn();
    (void)setns(back.get(), CLONE_NEWNET);
  }

  void Read() {
    std::vector<uint8_t> buf(kRecvBuf);
    for (;;) {
      pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake-up is tested before the socket, so a cancel is not put off by a steady stream of
      // notifications.
      if (fds[1].revents) return;
      // Non-blocking, so that a wake-up without a message to read leads back to poll, where a
      // cancel is noticed, and not into a recv that cannot be interrupted by wake_.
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

  // The cases follow the order of the alternatives in Callback, with interface rows as the
  // default; reordering that variant would hand out rows of the wrong type.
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
    // The reader was started by the registering thread and so stands in the same network
    // namespace, which makes the metric lookups below find that namespace's values. The scope lets
    // all rows of a batch share one lookup.
    CookieScope scope;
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
      // The empty map makes RouteRowOf use IF_TYPE_OTHER, which spares a link dump for each batch.
      std::map<uint32_t, uint32_t> none;
      for (const auto& r : b.routes) {
        if (!FamilyMatches(r.family) || !MainUnicast(r)) continue;
        Deliver(r.del ? T::MibDeleteInstance : T::MibAddInstance,
                RouteRowOf(r, none, InterfaceMetric(r.oif, r.family)));
      }
    } else {
      for (const auto& l : b.links) {
        MibIpInterfaceRow row;
        // Link messages belong to no address family, so nothing is filtered here; a registration
        // for both families gets one row, marked IPv4.
        row.Family = family_ == AF_UNSPEC_WIN ? AF_INET_WIN : family_;
        row.InterfaceIndex = l.index;
        row.InterfaceLuid = LuidFor(l.index, IfTypeOf(l));
        row.NlMtu = l.mtu;
        row.Connected = OperStatusOf(l) == IfOperStatusUp;
        // The kernel sends the same message type for a new link and for a changed one, so both are
        // reported as a parameter change.
        Deliver(l.del ? T::MibDeleteInstance : T::MibParameterNotification, row);
      }
    }
  }

  void Deliver(MibNotificationType t, Row row) {
    {
      std::lock_guard lk(mu_);
      if (cancelled_) return;
      // Counted before the task is submitted, under the lock that also guards cancelled_. Cancel
      // therefore either stops this delivery above or waits for it.
      running_++;
    }
    auto self = shared_from_this();
    base::SharedPool().Submit([self, t, row = std::move(row)] {
      bool call;
      {
        std::lock_guard lk(self->mu_);
        // Looked at again because Cancel may have come while the task was queued. The lock is
        // released before the callback runs, so the reader can go on queueing meanwhile.
        call = !self->cancelled_;
      }
      if (call) {
        self->InNetns([&] {
          std::visit(
              [&](const auto& cb) {
                using CB = std::decay_t<decltype(cb)>;
                if constexpr (std::is_same_v<CB, UnicastAddressCallback>) {
                  if (auto* r = std::get_if<MibUnicastIpAddressRow>(&row)) cb(t, *r);
                  // The initial notification carries no row of its own; the callback receives a
                  // default one.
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
        });
      }
      std::lock_guard lk(self->mu_);
      // Reached whether or not the callback was run, so skipped tasks are counted off too. Without
      // that Cancel would wait forever.
      if (--self->running_ == 0) self->idle_.notify_all();
    });
  }

  UniqueFd sock_;
  UniqueFd wake_;
  const UniqueFd netns_;  // the registering thread's network namespace
  const uint64_t netnsIno_;
  const uint32_t family_;
  const Callback cb_;
  // Set by Start and joined or detached by Cancel; a std::thread destroyed while joinable ends the
  // process.
  std::thread reader_;
  std::mutex mu_;  // guards cancelled_ and running_
  std::condition_variable idle_;
  bool cancelled_ = false;
  int running_ = 0;
};

namespace {

// Joins the groups of the wanted families, both of them for AF_UNSPEC_WIN. The socket is
// subscribed before the reader starts, so changes in between wait in its buffer and are not
// missed.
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

// Link changes have one group for both families, so it is passed twice and joined whatever the
// family is.
base::Result<MibNotificationHandle> NotifyIpInterfaceChange(uint32_t family, IpInterfaceCallback cb,
                                                            bool initial) {
  return Register(family, RTMGRP_LINK, RTMGRP_LINK, std::move(cb), initial);
}

base::Error CancelMibChangeNotify2(const MibNotificationHandle& h) {
  if (!h) return MakeErrno(ERROR_INVALID_HANDLE);
  return h->Cancel();
}

}  // namespace winapi
