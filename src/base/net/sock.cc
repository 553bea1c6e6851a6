// Socket transports over NetFD.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errno.h"
#include "base/format.h"
#include "base/net/icmp.h"
#include "base/net/lookup.h"
#include "base/net/net.h"
#include "base/net/netfd.h"
#include "base/net/writable.h"

#ifndef UDP_SEGMENT
// System headers may lack these option numbers, so the fallback only lets the code build. Whether
// the running kernel knows an option shows up at run time, when GSOSupported or EnableGRO asks it.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace base::net {

namespace {

// The default argument reads errno at the call, so this must come before any other call that may
// change errno. A caller that has to clean up first saves the value and passes it as e.
Error Errno(const char* what, int e = errno) { return SyscallErr(what, e); }

}  // namespace

// Fills ss for a socket call and returns the length of the concrete structure, which the caller
// must pass along with it. The family left in ss.ss_family also tells Dial and the listeners which
// kind of socket to create.
socklen_t ToSockaddr(const netip::AddrPort& ap, sockaddr_storage* ss) {
  std::memset(ss, 0, sizeof *ss);
  netip::Addr a = ap.Addr();
  if (a.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ap.Port());
    auto b = a.As4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(ap.Port());
  auto b = a.As16();
  std::memcpy(&sin6->sin6_addr, b.data(), 16);
  // A zone is first taken as an interface name and then as a decimal index. If no interface is
  // called "7", the zone "7" gives scope id 7, while "7x" stops the parse before the end and
  // leaves the scope id at 0.
  if (!a.Zone().empty()) {
    std::string zone(a.Zone());
    unsigned idx = if_nametoindex(zone.c_str());
    if (idx == 0) {
      char* end = nullptr;
      unsigned long v = std::strtoul(zone.c_str(), &end, 10);
      if (end && *end == '\0') idx = unsigned(v);
    }
    sin6->sin6_scope_id = idx;
  }
  return sizeof(sockaddr_in6);
}

// The inverse of ToSockaddr. Another family, or a len too short for its family's structure, gives
// a default AddrPort instead of an error.
netip::AddrPort FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    return netip::AddrPortFrom(netip::AddrFrom4(b), ntohs(sin->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    netip::Addr a = netip::AddrFrom16(b);
    if (sin6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE];
      // An index that no longer has a name, for instance because the interface is gone, becomes a
      // decimal zone. ToSockaddr can parse that form back, so the address still works as a
      // destination.
      if (if_indextoname(sin6->sin6_scope_id, name)) {
        a = a.WithZone(name);
      } else {
        a = a.WithZone(std::to_string(sin6->sin6_scope_id));
      }
    }
    return netip::AddrPortFrom(a, ntohs(sin6->sin6_port));
  }
  return {};
}

namespace {

// Cuts the family suffix off, so "tcp", "tcp4" and "tcp6" all give "tcp". A "unix" network becomes
// "uni", which is why callers compare the result only with IP protocol names.
std::string_view BaseNetwork(std::string_view n) { return n.substr(0, 3); }

// The local or peer address of fd as an Addr of the given network.
Addr SockName(int fd, std::string_view network, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  Addr a;
  a.Network = std::string(network);
  // A failed query, such as asking for the peer of an unconnected socket, is not an error here:
  // the result then carries only the network name.
  if (r != 0) return a;
  if (ss.ss_family == AF_UNIX) {
    auto* sun = reinterpret_cast<sockaddr_un*>(&ss);
    // The kernel's length is the only bound on the name. An abstract name starts with a NUL and
    // has no terminator, so all n bytes count and the NUL is shown as '@'. A path may include its
    // terminator, which strnlen drops. An unnamed socket has n == 0 and gets an empty Name.
    size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    if (n > 0 && sun->sun_path[0] == '\0') {
      a.Name = "@" + std::string(sun->sun_path + 1, n - 1);
    } else {
      a.Name = std::string(sun->sun_path, strnlen(sun->sun_path, n));
    }
    return a;
  }
  a.IP = FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  return a;
}

// Builds the address for a filesystem path, or for an abstract name when path starts with '@'.
// Path must be non-empty and shorter than sun_path, which leaves room for the terminating NUL.
Result<socklen_t> UnixSockaddr(std::string_view path, sockaddr_storage* ss) {
  std::memset(ss, 0, sizeof *ss);
  auto* sun = reinterpret_cast<sockaddr_un*>(ss);
  sun->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sun->sun_path) {
    return Unexpected(Errorf("invalid unix socket path %q", path));
  }
  std::memcpy(sun->sun_path, path.data(), path.size());
  if (path[0] == '@') sun->sun_path[0] = '\0';
  // The length counts the terminator for a path but not for an abstract name, where a trailing NUL
  // would become part of the name. With sun_path at offset 2, "/a" gives 2 + 2 + 1 = 5 and "@a"
  // gives 2 + 2 = 4.
  return socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '@' ? 0 : 1));
}

// A stream connection over a socket.
class StreamConn final : public Conn, public SysConn, public NonBlockingWriter {
 public:
  StreamConn(std::shared_ptr<NetFD> fd, std::string network)
      : fd_(std::move(fd)), network_(std::move(network)) {
    // Both addresses are read once while the descriptor is open. LocalAddr, RemoteAddr and the
    // errors built by Wrap keep working from these copies after Close.
    local_ = SockName(fd_->Sysfd(), network_, false);
    remote_ = SockName(fd_->Sysfd(), network_, true);
  }
  ~StreamConn() override { fd_->Close(); }
  void SetReadPoll(Duration d) override { fd_->SetReadPoll(d); }
  bool NotifyReadable(std::function<void()> fn) override {
    return !fd_->NotifyReady(NetFD::kRead, std::move(fn));
  }
  bool NotifyWritable(std::function<void()> fn) override {
    return !fd_->NotifyReady(NetFD::kWrite, std::move(fn));
  }

  // Makes one send attempt and reports how much went out. A full socket buffer is turned into a
  // result of 0, so Run sees a success and the caller gets zero bytes with no error. MSG_DONTWAIT
  // keeps the send from blocking whatever mode the descriptor is in.
  io::IoResult TryWrite(std::span<const uint8_t> p) override {
    if (p.empty()) return {};
    auto r = fd_->Run(NetFD::kWrite, [&](int fd) -> ssize_t {
      ssize_t n = ::send(fd, p.data(), p.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : n;
    });
    if (!r) return {0, Wrap("write", r.error())};
    return {size_t(*r), nullptr};
  }

  io::IoResult Read(std::span<uint8_t> p) override {
    // A zero-length read returns 0, which the code below would report as end of stream, so an
    // empty buffer has to return early.
    if (p.empty()) return {};
    auto r = fd_->Run(
        NetFD::kRead, [&](int fd) { return ::read(fd, p.data(), p.size()); }, p.size());
    if (!r) return {0, Wrap("read", r.error())};
    if (*r == 0) return {0, io::ErrEOF};
    return {size_t(*r), nullptr};
  }

  // Sends until all of p is out, since one send may take only part of it. On failure the count
  // says how many bytes were accepted before the error. MSG_NOSIGNAL makes a closed peer show up
  // as an EPIPE error rather than a SIGPIPE signal.
  io::IoResult Write(std::span<const uint8_t> p) override {
    size_t done = 0;
    while (done < p.size()) {
      auto r = fd_->Run(NetFD::kWrite, [&](int fd) {
        return ::send(fd, p.data() + done, p.size() - done, MSG_NOSIGNAL);
      });
      if (!r) return {done, Wrap("write", r.error())};
      done += size_t(*r);
    }
    return {done, nullptr};
  }

  Error Close() override {
    Error e = fd_->Close();
    if (e) return Wrap("close", e);
    return nullptr;
  }

  // On the write side's queue: a read blocked on another thread must not hold up the half-close.
  Error CloseWrite() override {
    // A shutdown failure is kept here while the callback returns 0, so errors from Run itself and
    // from the system call stay apart.
    Error err;
    auto r = fd_->Run(NetFD::kWrite, [&](int fd) -> ssize_t {
      if (::shutdown(fd, SHUT_WR) != 0) err = Errno("shutdown");
      return 0;
    });
    if (!r) return Wrap("close", r.error());
    return err;
  }

  Error SetReadDeadline(Time t) override { return fd_->SetDeadline(NetFD::kRead, t); }
  Error SetWriteDeadline(Time t) override { return fd_->SetDeadline(NetFD::kWrite, t); }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }

  // The callback returns nothing and its return to Run is a fixed 0, so the error given back
  // covers only Run. Whatever f finds out must be captured by f itself, as SetOpt does with its
  // err.
  Error Control(const std::function<void(int)>& f) override {
    auto r = fd_->Run(NetFD::kRead, [&](int fd) -> ssize_t {
      f(fd);
      return 0;
    });
    return r ? Error() : r.error();
  }

 private:
  Error Wrap(const char* op, const Error& e) const {
    return MakeError<OpError>(op, network_, local_, remote_, e);
  }

  std::shared_ptr<NetFD> fd_;
  std::string network_;
  Addr local_, remote_;
};

// Accepts stream connections for both TCP and unix sockets. A non-empty unlink_path names the
// socket file this listener owns; Listen leaves it empty for TCP and for abstract unix names,
// which have no file to remove.
class StreamListener final : public Listener {
 public:
  StreamListener(std::shared_ptr<NetFD> fd, std::string network, std::string unlink_path)
      : fd_(std::move(fd)), network_(std::move(network)), unlink_path_(std::move(unlink_path)) {
    local_ = SockName(fd_->Sysfd(), network_, false);
  }
  ~StreamListener() override { Close(); }

  Result<std::unique_ptr<Conn>> Accept() override {
    auto r = fd_->Run(NetFD::kRead, [](int fd) -> ssize_t {
      // An accepted socket does not inherit the listener's non-blocking mode on Linux, so both
      // flags are requested here. Setting them in the same call also leaves no moment in which a
      // fork and exec could leak the descriptor.
      return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    });
    if (!r)
      return Unexpected(MakeError<OpError>("accept", network_, std::nullopt, local_, r.error()));
    int cfd = int(*r);
    if (BaseNetwork(network_) == "tcp") {
      int one = 1;
      // Turns off the coalescing of small writes, matching what Dial does for outgoing
      // connections. The result is ignored because the connection works without it.
      setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    auto nfd = NetFD::New(cfd);
    if (!nfd) return Unexpected(nfd.error());
    return std::unique_ptr<Conn>(new StreamConn(std::move(*nfd), network_));
  }

  Error Close() override {
    Error e = fd_->Close();
    // The file goes only after a Close that reported no error. The destructor also calls Close, so
    // a listener that is merely dropped cleans up its path too.
    if (!e && !unlink_path_.empty()) ::unlink(unlink_path_.c_str());
    return e;
  }

  Addr LocalAddr() const override { return local_; }

 private:
  std::shared_ptr<NetFD> fd_;
  std::string network_;
  std::string unlink_path_;
  Addr local_;
};

// Datagram socket with single, batched and segmented I/O. Callers deal in plain IPv4 or IPv6
// addresses whatever the socket's family: Sockaddr maps IPv4 destinations when v6_ is set, and
// Unmapped undoes the mapping on received ones. v6_ must therefore match the family the socket was
// created with.
class UDPConn final : public PacketConn, public SysConn, public BatchConn {
 public:
  UDPConn(std::shared_ptr<NetFD> fd, std::string network, bool v6)
      : fd_(std::move(fd)), network_(std::move(network)), v6_(v6) {
    local_ = SockName(fd_->Sysfd(), network_, false);
  }
  ~UDPConn() override { fd_->Close(); }

  Result<std::pair<size_t, netip::AddrPort>> ReadFrom(std::span<uint8_t> p) override {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    auto r = fd_->Run(NetFD::kRead, [&](int fd) {
      // recvfrom overwrites len with the size of the address it stored, so the full capacity is
      // set again on each run of the callback.
      len = sizeof ss;
      return ::recvfrom(fd, p.data(), p.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&ss), &len);
    });
    if (!r)
      return Unexpected(MakeError<OpError>("read", network_, local_, std::nullopt, r.error()));
    // MSG_TRUNC makes recvfrom return the datagram's real length even when p is shorter. A
    // 1500-byte datagram read into 1200 bytes returns 1500, and the minimum brings it back to the
    // 1200 bytes p really holds; the rest is lost.
    size_t n = std::min(size_t(*r), p.size());
    return std::make_pair(n, Unmapped(FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len)));
  }

  Result<size_t> WriteTo(std::span<const uint8_t> p, netip::AddrPort dst) override {
    sockaddr_storage ss;
    socklen_t len = Sockaddr(dst, &ss);
    auto r = fd_->Run(NetFD::kWrite, [&](int fd) {
      return ::sendto(fd, p.data(), p.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
    });
    if (!r) {
      Addr a{network_, dst, ""};
      return Unexpected(MakeError<OpError>("write", network_, local_, a, r.error()));
    }
    return size_t(*r);
  }

  Error Close() override { return fd_->Close(); }
  Addr LocalAddr() const override { return local_; }
  Error SetReadDeadline(Time t) override { return fd_->SetDeadline(NetFD::kRead, t); }
  void SetReadPoll(Duration d) override { fd_->SetReadPoll(d); }
  Error SetWriteDeadline(Time t) override { return fd_->SetDeadline(NetFD::kWrite, t); }

  Error Control(const std::function<void(int)>& f) override {
    auto r = fd_->Run(NetFD::kRead, [&](int fd) -> ssize_t {
      f(fd);
      return 0;
    });
    return r ? Error() : r.error();
  }

  // Receives at most 128 datagrams per call, however many messages are passed, and returns how
  // many entries were filled. Entries past that count are left untouched. The arrays live on the
  // stack, so kMax also bounds the stack use.
  Result<size_t> ReadBatch(std::span<Message> msgs) override {
    constexpr size_t kMax = 128;
    size_t n = std::min(msgs.size(), kMax);
    if (n == 0) return size_t(0);
    mmsghdr hdrs[kMax];
    iovec iovs[kMax];
    sockaddr_storage addrs[kMax];
    alignas(cmsghdr) char ctrl[kMax][CMSG_SPACE(sizeof(int))];
    std::memset(hdrs, 0, sizeof(mmsghdr) * n);
    for (size_t i = 0; i < n; i++) {
      iovs[i] = {msgs[i].Buf.data(), msgs[i].Buf.size()};
      hdrs[i].msg_hdr.msg_iov = &iovs[i];
      hdrs[i].msg_hdr.msg_iovlen = 1;
      hdrs[i].msg_hdr.msg_name = &addrs[i];
      hdrs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      hdrs[i].msg_hdr.msg_control = ctrl[i];
      hdrs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
    }
    auto r = fd_->Run(NetFD::kRead, [&](int fd) {
      // MSG_WAITFORONE makes the kernel stop waiting once the first datagram is in, so the call
      // returns what is queued instead of holding out for a full batch.
      return ssize_t(::recvmmsg(fd, hdrs, unsigned(n), MSG_WAITFORONE, nullptr));
    });
    if (!r)
      return Unexpected(MakeError<OpError>("read", network_, local_, std::nullopt, r.error()));
    size_t got = size_t(*r);
    for (size_t i = 0; i < got; i++) {
      msgs[i].N = hdrs[i].msg_len;
      msgs[i].Addr = Unmapped(
          FromSockaddr(reinterpret_cast<sockaddr*>(&addrs[i]), hdrs[i].msg_hdr.msg_namelen));
      msgs[i].Segment = 0;
      msgs[i].Truncated = (hdrs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&hdrs[i].msg_hdr); c != nullptr;
           c = CMSG_NXTHDR(&hdrs[i].msg_hdr, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int seg;
          std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
          // With GRO the kernel may join datagrams of one sender into one buffer and report their
          // size. N = 3000 with seg = 1200 means 1200, 1200 and 600 bytes, so Segment becomes
          // 1200. When seg is not below N there is a single datagram and Segment stays 0.
          if (seg > 0 && size_t(seg) < msgs[i].N) msgs[i].Segment = size_t(seg);
        }
      }
    }
    return got;
  }

  // Sends in groups of up to 128, so 300 messages go as 128, 128 and 44 if the kernel takes each
  // group whole. sendmmsg may accept fewer, and the next round then continues at the first unsent
  // message.
  Result<size_t> WriteBatch(std::span<Message> msgs) override {
    constexpr size_t kMax = 128;
    size_t sent = 0;
    while (sent < msgs.size()) {
      size_t n = std::min(msgs.size() - sent, kMax);
      mmsghdr hdrs[kMax];
      iovec iovs[kMax];
      sockaddr_storage addrs[kMax];
      std::memset(hdrs, 0, sizeof(mmsghdr) * n);
      for (size_t i = 0; i < n; i++) {
        Message& m = msgs[sent + i];
        iovs[i] = {m.Buf.data(), m.Buf.size()};
        hdrs[i].msg_hdr.msg_iov = &iovs[i];
        hdrs[i].msg_hdr.msg_iovlen = 1;
        hdrs[i].msg_hdr.msg_name = &addrs[i];
        hdrs[i].msg_hdr.msg_namelen = Sockaddr(m.Addr, &addrs[i]);
      }
      auto r = fd_->Run(NetFD::kWrite, [&](int fd) {
        return ssize_t(::sendmmsg(fd, hdrs, unsigned(n), MSG_NOSIGNAL));
      });
      if (!r) {
        // Messages already sent must be counted, so an error after partial success returns the
        // count alone. The caller has to compare it with msgs.size() and call again with the rest,
        // which reports the error if it persists.
        if (sent > 0) return sent;
        return Unexpected(MakeError<OpError>("write", network_, local_, std::nullopt, r.error()));
      }
      sent += size_t(*r);
    }
    return sent;
  }

  bool EnableGRO() override {
    int one = 1;
    bool ok = false;
    // ok stays false both when setsockopt refuses the option and when Control cannot run the
    // callback, so the error Control returns adds nothing.
    Control([&](int fd) { ok = setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0; });
    return ok;
  }

  // Probes by reading the option: a kernel that does not know UDP_SEGMENT fails the getsockopt.
  // Nothing on the socket is changed.
  bool GSOSupported() override {
    int v = 0;
    socklen_t len = sizeof v;
    bool ok = false;
    Control([&](int fd) { ok = getsockopt(fd, SOL_UDP, UDP_SEGMENT, &v, &len) == 0; });
    return ok;
  }

  Result<size_t> WriteGSO(std::span<const uint8_t> buf, size_t segment,
                          netip::AddrPort dst) override {
    const std::span<const uint8_t> one[1] = {buf};
    return WriteGSOParts(one, segment, dst);
  }

  // Sends the parts as one gathered buffer that the kernel cuts into datagrams of segment bytes,
  // the last one possibly shorter. Cuts ignore part boundaries: parts of 1000 and 1400 bytes with
  // segment 1200 make two full datagrams, the first spanning both parts.
  Result<size_t> WriteGSOParts(std::span<const std::span<const uint8_t>> parts, size_t segment,
                               netip::AddrPort dst) override {
    // The iovec array below has exactly kMaxGSOParts entries, so more parts are refused before it
    // is filled, with the same kind of error a failing sendmsg would give.
    if (parts.size() > kMaxGSOParts) {
      return Unexpected(MakeError<OpError>("write", network_, local_, std::nullopt,
                                           SyscallErr("sendmsg", EINVAL)));
    }
    sockaddr_storage ss;
    socklen_t len = Sockaddr(dst, &ss);
    iovec iov[kMaxGSOParts];
    for (size_t i = 0; i < parts.size(); i++) {
      iov[i] = {const_cast<uint8_t*>(parts[i].data()), parts[i].size()};
    }
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr mh{};
    mh.msg_name = &ss;
    mh.msg_namelen = len;
    mh.msg_iov = iov;
    mh.msg_iovlen = parts.size();
    mh.msg_control = ctrl;
    mh.msg_controllen = sizeof ctrl;
    cmsghdr* c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    // The control message carries a 16-bit value, so segment must be no more than 65535.
    uint16_t seg = uint16_t(segment);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    auto r = fd_->Run(NetFD::kWrite, [&](int fd) { return ::sendmsg(fd, &mh, MSG_NOSIGNAL); });
    if (!r)
      return Unexpected(MakeError<OpError>("write", network_, local_, std::nullopt, r.error()));
    return size_t(*r);
  }

 private:
  // IPv4 destinations on an IPv6 socket travel as IPv4-mapped addresses.
  socklen_t Sockaddr(netip::AddrPort dst, sockaddr_storage* ss) const {
    if (v6_ && dst.Addr().Is4()) {
      auto b4 = dst.Addr().As4();
      std::array<uint8_t, 16> b{};
      // An IPv4-mapped address is ten zero bytes, two 0xff bytes and then the four IPv4 bytes,
      // which is why the copy starts at index 12.
      b[10] = b[11] = 0xff;
      std::memcpy(&b[12], b4.data(), 4);
      return ToSockaddr(netip::AddrPortFrom(netip::AddrFrom16(b), dst.Port()), ss);
    }
    return ToSockaddr(dst, ss);
  }
  static netip::AddrPort Unmapped(netip::AddrPort ap) {
    if (ap.Addr().Is4In6()) return netip::AddrPortFrom(ap.Addr().Unmap(), ap.Port());
    return ap;
  }

  std::shared_ptr<NetFD> fd_;
  std::string network_;
  bool v6_;
  Addr local_;
};

}  // namespace

Result<std::unique_ptr<Conn>> NewStreamConnFromFD(int fd, std::string_view network) {
  auto nfd = NetFD::New(fd);
  if (!nfd) return Unexpected(nfd.error());
  return std::unique_ptr<Conn>(new StreamConn(std::move(*nfd), std::string(network)));
}

Result<std::unique_ptr<PacketConn>> NewPacketConnFromFD(int fd, std::string_view network) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // The family is asked of the socket itself, since a plain "udp" network does not tell it. If the
  // query fails the socket is treated as IPv4 and destinations are passed on unmapped.
  bool v6 =
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET6;
  auto nfd = NetFD::New(fd);
  if (!nfd) return Unexpected(nfd.error());
  return std::unique_ptr<PacketConn>(new UDPConn(std::move(*nfd), std::string(network), v6));
}

// Nothing is queried here: the caller must pass v6 as true exactly when fd is an IPv6 socket,
// because UDPConn chooses its destination address format by it.
std::unique_ptr<PacketConn> NewDatagramConn(std::shared_ptr<NetFD> fd, std::string network,
                                            bool v6) {
  return std::unique_ptr<PacketConn>(new UDPConn(std::move(fd), std::move(network), v6));
}

namespace {

// Resolves an IP network address to socket addresses, in the order to try.
Result<std::vector<netip::AddrPort>> ResolveIP(const Context& ctx, std::string_view network,
                                               std::string_view address, bool passive) {
  auto hp = SplitHostPort(address);
  if (!hp) return Unexpected(hp.error());
  auto& [host, portstr] = *hp;
  auto port = LookupPort(BaseNetwork(network), portstr);
  if (!port) return Unexpected(port.error());
  // Only a four-character network has a family digit: "tcp4" gives '4', while "tcp" gives 0 and
  // accepts both families.
  char fam = network.size() == 4 ? network[3] : 0;
  std::vector<netip::AddrPort> out;
  auto want = [&](const netip::Addr& a) {
    if (fam == '4') return a.Is4() || a.Is4In6();
    if (fam == '6') return a.Is6() && !a.Is4In6();
    return true;
  };
  if (host.empty()) {
    // Without a host, a listener gets the wildcard and a dialer gets loopback. Plain "tcp" or
    // "udp" listens on the IPv6 wildcard, which also takes IPv4 traffic because the listen
    // functions switch IPV6_V6ONLY off for it.
    if (passive) {
      out.push_back(netip::AddrPortFrom(
          fam == '4' ? netip::IPv4Unspecified() : netip::IPv6Unspecified(), *port));
    } else {
      out.push_back(netip::AddrPortFrom(
          fam == '6' ? netip::IPv6Loopback() : netip::AddrFrom4({127, 0, 0, 1}), *port));
    }
    return out;
  }
  if (auto a = netip::ParseAddr(host)) {
    if (!want(*a)) {
      return Unexpected(Errorf("address %s: no suitable address", address));
    }
    // A mapped literal is reduced to plain IPv4 so that an IPv4 socket is made for it. For a
    // network ending in '6' the check above has already turned such a literal down.
    out.push_back(netip::AddrPortFrom(a->Is4In6() ? a->Unmap() : *a, *port));
    return out;
  }
  auto ips = LookupIP(ctx, fam == '4' ? "ip4" : fam == '6' ? "ip6" : "ip", host);
  if (!ips) return Unexpected(ips.error());
  for (const auto& a : *ips) {
    if (want(a)) out.push_back(netip::AddrPortFrom(a, *port));
  }
  // A successful result is never empty; the listen functions rely on this when they take front()
  // without a check.
  if (out.empty()) return Unexpected(Errorf("address %s: no suitable address", address));
  return out;
}

Result<int> NewSocket(int family, int type) {
  // ConnectFD depends on the non-blocking mode: connect then returns at once with EINPROGRESS, and
  // the wait can honour the context and the deadline.
  int fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Unexpected(Errno("socket"));
  return fd;
}

// Connects fd (non-blocking) to sa, waiting for completion under ctx and deadline.
Result<std::shared_ptr<NetFD>> ConnectFD(const Context& ctx, int fd, const sockaddr* sa,
                                         socklen_t len, Time deadline) {
  int r;
  do {
    r = ::connect(fd, sa, len);
  } while (r != 0 && errno == EINTR);
  // errno is saved at once because the close on the failure path may overwrite it.
  int err = r == 0 ? 0 : errno;
  if (r != 0 && err != EINPROGRESS && err != EAGAIN) {
    ::close(fd);
    return Unexpected(Errno("connect", err));
  }
  auto nfd = NetFD::New(fd);
  if (!nfd) return Unexpected(nfd.error());
  if (r == 0) return nfd;
  (*nfd)->SetDeadline(NetFD::kWrite, deadline);
  // The wake may still be running when stop() reports it could not stop it: it holds the
  // descriptor through a weak reference, so returning (and freeing it) cannot race the wake.
  auto stop = AfterFunc(ctx, [w = std::weak_ptr<NetFD>(*nfd)] {
    if (auto p = w.lock()) p->Wake();
  });
  for (;;) {
    // Cancellation is checked ahead of the wait's outcome. The callback registered above only
    // wakes the waiter, and the check after WaitReady comes back here, so a cancelled dial reports
    // the context's error rather than whatever the wake made WaitReady return.
    if (ctx.Err()) {
      stop();
      (*nfd)->Close();
      return Unexpected(ctx.Err());
    }
    Error we = (*nfd)->WaitReady(NetFD::kWrite);
    if (ctx.Err()) continue;
    if (we) {
      stop();
      (*nfd)->Close();
      return Unexpected(we);
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    // Writability only says the attempt has ended, not how; SO_ERROR holds the outcome. Reading it
    // also clears it in the kernel, so the value has to be kept in soerr.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr == EINPROGRESS || soerr == EALREADY || soerr == EINTR) continue;
    // Woken without a result yet (a spurious wake): the connection is still being made.
    sockaddr_storage peer;
    socklen_t pl = sizeof peer;
    if (soerr == 0 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 &&
        errno == ENOTCONN) {
      continue;
    }
    stop();
    if (soerr != 0) {
      (*nfd)->Close();
      return Unexpected(Errno("connect", soerr));
    }
    (*nfd)->SetDeadline(NetFD::kWrite, Time());
    return nfd;
  }
}

Error ApplyKeepAlive(int fd, Duration period) {
  // A negative period leaves the socket as it is and zero selects 15 seconds. Other values are cut
  // to whole seconds but to no less than 1, since the options do not take 0: 2.5 s becomes 2 and
  // 300 ms becomes 1.
  if (period < Duration(0)) return nullptr;
  if (period == Duration(0)) period = 15 * Second;
  int one = 1;
  int secs = int(std::max<int64_t>(1, period.Nanoseconds() / Second.Nanoseconds()));
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return Errno("setsockopt keepalive");
  }
  return nullptr;
}

}  // namespace

// Splits at the last colon. An IPv6 host needs brackets: "[::1]:80" gives "::1" and "80", while
// "::1:80" is refused because the part before the last colon still contains colons. An empty host
// or port is accepted here and left to the caller, so ":80" gives "" and "80".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) { return Unexpected(Errorf("address %s: %s", hp, why)); };
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host, port = hp.substr(colon + 1);
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // The closing bracket must stand directly before the last colon. "[::1]:80:90" has a colon
    // there but not the last one, so it has too many colons; "[::1]x:80" has other text after the
    // bracket.
    if (end + 1 != colon)
      return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hp.substr(1, end - 1);
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos ||
      port.find('[') != std::string_view::npos || port.find(']') != std::string_view::npos) {
    return fail("unexpected bracket in address");
  }
  return std::make_pair(std::string(host), std::string(port));
}

// The inverse of SplitHostPort: a host containing a colon is bracketed, so it must be passed
// without brackets of its own.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

Result<std::unique_ptr<Conn>> Dialer::Dial(const Context& ctx, std::string_view network,
                                           std::string_view address) const {
  Time deadline;
  if (Timeout > Duration(0)) deadline = Now().Add(Timeout);
  // The earlier of Timeout and the context's deadline applies, and it covers the whole dial:
  // addresses tried later get only the time that earlier ones left.
  if (auto d = ctx.Deadline(); d && (deadline.IsZero() || d->Before(deadline))) deadline = *d;
  auto fail = [&](Error e) -> Result<std::unique_ptr<Conn>> {
    Addr a{std::string(network), {}, std::string(address)};
    if (auto ap = netip::ParseAddrPort(address)) a = Addr{std::string(network), *ap, ""};
    return Unexpected(MakeError<OpError>("dial", std::string(network), LocalAddr, a, e));
  };
  if (network == "unix") {
    sockaddr_storage ss;
    auto len = UnixSockaddr(address, &ss);
    if (!len) return fail(len.error());
    auto fd = NewSocket(AF_UNIX, SOCK_STREAM);
    if (!fd) return fail(fd.error());
    if (Control) {
      if (Error e = Control(network, address, *fd)) {
        ::close(*fd);
        return fail(e);
      }
    }
    auto nfd = ConnectFD(ctx, *fd, reinterpret_cast<sockaddr*>(&ss), *len, deadline);
    if (!nfd) return fail(nfd.error());
    return std::unique_ptr<Conn>(new StreamConn(std::move(*nfd), "unix"));
  }
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return fail(Errorf("unknown network %s", network));
  }
  auto addrs = ResolveIP(ctx, network, address, false);
  if (!addrs) return fail(addrs.error());
  Error last;
  for (const auto& ap : *addrs) {
    if (Error e = ctx.Err()) return fail(e);
    sockaddr_storage ss;
    socklen_t len = ToSockaddr(ap, &ss);
    auto fd = NewSocket(ss.ss_family, SOCK_STREAM);
    if (!fd) return fail(fd.error());
    if (Control) {
      // The hook runs before bind and connect, so options that must precede them take effect. An
      // error from it ends the whole dial instead of moving on to the next address.
      if (Error e = Control(network, ap.String(), *fd)) {
        ::close(*fd);
        return fail(e);
      }
    }
    if (LocalAddr && LocalAddr->IP.IsValid()) {
      sockaddr_storage ls;
      socklen_t ll = ToSockaddr(LocalAddr->IP, &ls);
      // A LocalAddr of the other family makes bind fail, which skips this remote address rather
      // than ending the dial. That way a fixed local IPv4 address picks out the IPv4 results of a
      // name.
      if (::bind(*fd, reinterpret_cast<sockaddr*>(&ls), ll) != 0) {
        last = Errno("bind");
        ::close(*fd);
        continue;
      }
    }
    int one = 1;
    setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ApplyKeepAlive(*fd, KeepAlive);
    auto nfd = ConnectFD(ctx, *fd, reinterpret_cast<sockaddr*>(&ss), len, deadline);
    if (nfd) return std::unique_ptr<Conn>(new StreamConn(std::move(*nfd), std::string(network)));
    last = nfd.error();
    // A refused or unreachable address leads on to the next one, but once the dial is cancelled or
    // out of time further attempts are pointless. If every address fails, only the last error is
    // reported.
    if (Is(last, Canceled) || Is(last, DeadlineExceeded) || IsTimeout(last)) break;
  }
  return fail(last);
}

Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view network,
                                   std::string_view address) {
  return Dialer{}.Dial(ctx, network, address);
}

Result<std::unique_ptr<Listener>> ListenConfig::Listen(std::string_view network,
                                                       std::string_view address) const {
  auto fail = [&](Error e) -> Result<std::unique_ptr<Listener>> {
    Addr a{std::string(network), {}, std::string(address)};
    return Unexpected(MakeError<OpError>("listen", std::string(network), std::nullopt, a, e));
  };
  sockaddr_storage ss;
  socklen_t len;
  int family;
  std::string unlink_path;
  if (network == "unix") {
    auto l = UnixSockaddr(address, &ss);
    if (!l) return fail(l.error());
    len = *l;
    family = AF_UNIX;
    // Only a real path leaves a file behind. Abstract names vanish with the socket, so their
    // unlink_path stays empty.
    if (address[0] != '@') unlink_path = std::string(address);
  } else if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    auto addrs = ResolveIP(Background(), network, address, true);
    if (!addrs) return fail(addrs.error());
    // A listener binds a single address, so a name that resolves to several uses just the first
    // one.
    len = ToSockaddr(addrs->front(), &ss);
    family = ss.ss_family;
  } else {
    return fail(Errorf("unknown network %s", network));
  }
  auto fd = NewSocket(family, SOCK_STREAM);
  if (!fd) return fail(fd.error());
  int one = 1;
  // Lets a restarted server bind its port while old connections still sit in TIME_WAIT.
  if (family != AF_UNIX) setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) {
    // Set explicitly both ways because the system default is configurable. Plain "tcp" needs 0 for
    // its IPv6 wildcard to accept IPv4 clients too.
    int v6only = network == "tcp6" ? 1 : 0;
    setsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  // Called after the options above, so the hook can override them, and before bind, while options
  // that influence binding still count.
  if (Control) {
    if (Error e = Control(network, address, *fd)) {
      ::close(*fd);
      return fail(e);
    }
  }
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(*fd, Backlog) != 0) {
    Error e = Errno("bind");
    ::close(*fd);
    return fail(e);
  }
  auto nfd = NetFD::New(*fd);
  if (!nfd) return fail(nfd.error());
  return std::unique_ptr<Listener>(
      new StreamListener(std::move(*nfd), std::string(network), std::move(unlink_path)));
}

Result<std::unique_ptr<PacketConn>> ListenConfig::ListenPacket(std::string_view network,
                                                               std::string_view address) const {
  auto fail = [&](Error e) -> Result<std::unique_ptr<PacketConn>> {
    Addr a{std::string(network), {}, std::string(address)};
    return Unexpected(MakeError<OpError>("listen", std::string(network), std::nullopt, a, e));
  };
  // ICMP networks are handed over before the check for UDP names, which would otherwise reject
  // them as unknown.
  if (IsICMPNetwork(network)) return ListenICMP(network, address, Control);
  if (network != "udp" && network != "udp4" && network != "udp6") {
    return fail(Errorf("unknown network %s", network));
  }
  auto addrs = ResolveIP(Background(), network, address, true);
  if (!addrs) return fail(addrs.error());
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(addrs->front(), &ss);
  auto fd = NewSocket(ss.ss_family, SOCK_DGRAM);
  if (!fd) return fail(fd.error());
  if (ss.ss_family == AF_INET6) {
    int v6only = network == "udp6" ? 1 : 0;
    setsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (Control) {
    if (Error e = Control(network, address, *fd)) {
      ::close(*fd);
      return fail(e);
    }
  }
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    Error e = Errno("bind");
    ::close(*fd);
    return fail(e);
  }
  // Goes by the address actually bound, not the network name: plain "udp" may end up on either
  // family, and UDPConn needs the real one to map IPv4 destinations.
  bool v6 = ss.ss_family == AF_INET6;
  auto nfd = NetFD::New(*fd);
  if (!nfd) return fail(nfd.error());
  return std::unique_ptr<PacketConn>(new UDPConn(std::move(*nfd), std::string(network), v6));
}

Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view address) {
  return ListenConfig{}.Listen(network, address);
}

Result<std::unique_ptr<PacketConn>> ListenPacket(std::string_view network,
                                                 std::string_view address) {
  return ListenConfig{}.ListenPacket(network, address);
}

namespace {
// Two failures are possible and both are reported: Control may be unable to run the callback,
// which returns e, or setsockopt itself may fail, which is carried out through err.
Error SetOpt(SysConn& c, int level, int name, const void* v, socklen_t len, const char* what) {
  Error err;
  if (Error e = c.Control([&](int fd) {
        if (setsockopt(fd, level, name, v, len) != 0) err = Errno(what);
      })) {
    return e;
  }
  return err;
}
}  // namespace

Error SetReadBuffer(SysConn& c, int bytes) {
  return SetOpt(c, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes, "setsockopt SO_RCVBUF");
}
Error SetWriteBuffer(SysConn& c, int bytes) {
  return SetOpt(c, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes, "setsockopt SO_SNDBUF");
}
// Turning keep-alive off takes two steps: ApplyKeepAlive does nothing for the negative period, and
// the option is then cleared separately below. When turning it on, a period of zero means 15
// seconds.
Error SetKeepAlive(SysConn& c, bool on, Duration period) {
  Error err;
  if (Error e = c.Control([&](int fd) { err = ApplyKeepAlive(fd, on ? period : Duration(-1)); })) {
    return e;
  }
  if (!on) {
    int zero = 0;
    return SetOpt(c, SOL_SOCKET, SO_KEEPALIVE, &zero, sizeof zero, "setsockopt SO_KEEPALIVE");
  }
  return err;
}
Error SetNoDelay(SysConn& c, bool on) {
  int v = on ? 1 : 0;
  return SetOpt(c, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v, "setsockopt TCP_NODELAY");
}
Error BindToDevice(SysConn& c, std::string_view ifname) {
  // A string_view need not end in a NUL, so the name is copied. An empty name removes an existing
  // binding on Linux.
  std::string n(ifname);
  return SetOpt(c, SOL_SOCKET, SO_BINDTODEVICE, n.c_str(), socklen_t(n.size()),
                "setsockopt SO_BINDTODEVICE");
}
Error BindToInterfaceIndex(SysConn& c, int ifindex) {
  return SetOpt(c, SOL_SOCKET, SO_BINDTOIFINDEX, &ifindex, sizeof ifindex,
                "setsockopt SO_BINDTOIFINDEX");
}
// Routing rules and packet filters can match on this mark. Linux demands an administrative network
// capability for it, so an unprivileged process gets an error back.
Error SetMark(SysConn& c, uint32_t mark) {
  return SetOpt(c, SOL_SOCKET, SO_MARK, &mark, sizeof mark, "setsockopt SO_MARK");
}

}  // namespace base::net
