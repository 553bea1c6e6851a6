#include "base/net/icmp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/endian.h"
#include "base/errno.h"
#include "base/format.h"
#include "base/net/netfd.h"

namespace base::net {

namespace {

constexpr uint8_t kEchoReply4 = 0;
constexpr uint8_t kEchoRequest4 = 8;
constexpr uint8_t kEchoRequest6 = 128;
constexpr uint8_t kEchoReply6 = 129;

// Presents a datagram socket of an ICMP protocol the way a raw socket without IP header would.
class ICMPConn final : public PacketConn, public SysConn, public TimestampedPacketConn {
 public:
  ICMPConn(std::shared_ptr<NetFD> fd, std::unique_ptr<PacketConn> c, bool v6, bool raw)
      : fd_(std::move(fd)), c_(std::move(c)), v6_(v6), raw_(raw) {}

  Result<std::pair<size_t, netip::AddrPort>> ReadFrom(std::span<uint8_t> p) override {
    auto r = c_->ReadFrom(p);
    if (!r) return r;
    return std::make_pair(Strip(p, r->first), netip::AddrPortFrom(r->second.Addr(), 0));
  }

  Result<std::pair<size_t, netip::AddrPort>> ReadFromAt(std::span<uint8_t> p,
                                                        Time* received) override {
    sockaddr_storage ss;
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(timespec))];
    msghdr m{};
    iovec iov{p.data(), p.size()};
    auto r = fd_->Run(NetFD::kRead, [&](int fd) {
      m = {};
      m.msg_name = &ss;
      m.msg_namelen = sizeof ss;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = cbuf;
      m.msg_controllen = sizeof cbuf;
      return ::recvmsg(fd, &m, 0);
    });
    if (!r) {
      return Unexpected(MakeError<OpError>("read", c_->LocalAddr().Network, c_->LocalAddr(),
                                           std::nullopt, r.error()));
    }
    Time now = Now();
    *received = now;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm)) {
      if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(cm), sizeof ts);
      // The kernel's stamp is wall-clock time; kept only when it lies shortly before now, so
      // that a clock step cannot make a round trip negative or huge.
      int64_t ago = now.UnixNano() - (int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec);
      if (ago >= 0 && ago < 1000000000) *received = now.Add(Duration(-ago));
    }
    size_t n = std::min(size_t(*r), p.size());
    netip::AddrPort src = FromSockaddr(reinterpret_cast<sockaddr*>(&ss), m.msg_namelen);
    return std::make_pair(Strip(p, n), netip::AddrPortFrom(src.Addr().Unmap(), 0));
  }

  Result<size_t> WriteTo(std::span<const uint8_t> p, netip::AddrPort dst) override {
    if (!raw_ && p.size() >= 8 && p[0] == (v6_ ? kEchoRequest6 : kEchoRequest4)) {
      ident_.store(uint32_t(Be16(&p[4])) | 0x10000, std::memory_order_relaxed);
    }
    return c_->WriteTo(p, netip::AddrPortFrom(dst.Addr(), 0));
  }

  Error Close() override { return c_->Close(); }
  Addr LocalAddr() const override { return c_->LocalAddr(); }
  Error SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  Error Control(const std::function<void(int)>& f) override {
    return dynamic_cast<SysConn&>(*c_).Control(f);
  }

 private:
  // The kernel of an ICMP datagram socket writes its own identifier into every echo request
  // and delivers only the replies that carry it; show those with the identifier the caller
  // wrote, as a raw socket would.
  void RestoreIdent(std::span<uint8_t> m) {
    uint32_t id = ident_.load(std::memory_order_relaxed);
    if (!(id & 0x10000) || m.size() < 8 || m[0] != (v6_ ? kEchoReply6 : kEchoReply4)) return;
    PutBe16(&m[4], uint16_t(id));
    if (!v6_) {
      PutBe16(&m[2], 0);
      PutBe16(&m[2], InternetChecksum(m));
    }
  }

  // The message in p[0:n] as a raw socket without IP header shows it; returns its length.
  size_t Strip(std::span<uint8_t> p, size_t n) {
    if (raw_ && !v6_) {
      // A raw IPv4 socket delivers the IP header too.
      size_t ihl = n > 0 ? size_t(p[0] & 0x0f) * 4 : 0;
      if (ihl < 20 || ihl > n) ihl = n;
      std::memmove(p.data(), p.data() + ihl, n - ihl);
      n -= ihl;
    }
    if (!raw_) RestoreIdent(p.first(n));
    return n;
  }

  std::shared_ptr<NetFD> fd_;  // the socket under c_, for reads with the receive time
  std::unique_ptr<PacketConn> c_;
  bool v6_;
  bool raw_;
  std::atomic<uint32_t> ident_{0};  // bit 16 set once an echo request was written
};

}  // namespace

uint16_t InternetChecksum(std::span<const uint8_t> b) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += uint32_t(b[i] << 8 | b[i + 1]);
  if (b.size() % 2) sum += uint32_t(b.back() << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

bool IsICMPNetwork(std::string_view n) {
  return n == "ip4:icmp" || n == "ip4:1" || n == "ip6:ipv6-icmp" || n == "ip6:icmp" ||
         n == "ip6:58";
}

Result<std::unique_ptr<PacketConn>> ListenICMP(std::string_view network, std::string_view address,
                                               const ControlFunc& control) {
  auto fail = [&](Error e) -> Result<std::unique_ptr<PacketConn>> {
    Addr a{std::string(network), {}, std::string(address)};
    return Unexpected(MakeError<OpError>("listen", std::string(network), std::nullopt, a, e));
  };
  if (!IsICMPNetwork(network)) return fail(Errorf("unknown network %s", network));
  const bool v6 = network.starts_with("ip6:");
  netip::Addr local = v6 ? netip::MustParseAddr("::") : netip::MustParseAddr("0.0.0.0");
  uint16_t port = 0;
  if (!address.empty()) {
    auto a = netip::ParseAddr(address);
    if (!a) {
      auto ap = netip::ParseAddrPort(address);
      if (!ap) return fail(a.error());
      a = ap->Addr();
      port = ap->Port();
    }
    if (a->Is4() == v6) return fail(Errorf("address %s: wrong address family", address));
    local = *a;
  }
  const int family = v6 ? AF_INET6 : AF_INET;
  const int proto = v6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP);
  bool raw = true;
  int fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, proto);
  if (fd < 0 && (errno == EPERM || errno == EACCES)) {
    raw = false;
    fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, proto);
  }
  if (fd < 0) return fail(SyscallErr("socket", errno));
  if (control) {
    if (Error e = control(network, address, fd)) {
      ::close(fd);
      return fail(e);
    }
  }
  // An ICMP datagram socket's port is the identifier its kernel writes into every echo
  // request. Taken by another socket, the kernel picks one, which RestoreIdent hides.
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(netip::AddrPortFrom(local, raw ? 0 : port), &ss);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  if (rc != 0 && errno == EADDRINUSE && !raw && port != 0) {
    len = ToSockaddr(netip::AddrPortFrom(local, 0), &ss);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  }
  if (rc != 0) {
    Error e = SyscallErr("bind", errno);
    ::close(fd);
    return fail(e);
  }
  // The kernel stamps each datagram with its time of receipt (read by ReadFromAt).
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  auto nfd = NetFD::New(fd);
  if (!nfd) return fail(nfd.error());
  std::shared_ptr<NetFD> shared = *nfd;
  return std::unique_ptr<PacketConn>(
      new ICMPConn(shared, NewDatagramConn(std::move(*nfd), std::string(network), v6), v6, raw));
}

}  // namespace base::net
