/*
 * Carries WireGuard datagrams over one IPv4 UDP socket. Open binds the socket and returns a
 * receive function tied to that descriptor, which splits coalesced messages back into datagrams.
 * Send gathers runs of equal-sized datagrams into segmented messages and drops to sendPlain for
 * single datagrams or once offload is off. Opening and closing hold the mutex, while sends and
 * receives just load the atomic fd_, so they can run during a Close. A receive learns of a Close
 * by finding that fd_ no longer equals its own descriptor.
 */
#include "testing/wgbind/wgbind.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/net/conn.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace testing::wgbind {
namespace {

// Also the size of the iovec array in Send, so the loop that fills it must stop here.
constexpr size_t kMaxSegments = 64;  // the most pieces of one segmented send

sockaddr_in ToSockaddr(const base::netip::AddrPort& ap) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ap.Port());
  auto b = ap.Addr().Unmap().As4();
  std::memcpy(&sa.sin_addr, b.data(), 4);
  return sa;
}

base::netip::AddrPort FromSockaddr(const sockaddr_in& sa) {
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), &sa.sin_addr, 4);
  return base::netip::AddrPortFrom(base::netip::AddrFrom4(b), ntohs(sa.sin_port));
}

// Takes the error number as an argument, so a caller can save errno before a cleanup call such as
// close overwrites it.
base::Error Errno(const char* op, int e) { return base::Errorf("%s: %s", op, std::strerror(e)); }

}  // namespace

std::vector<uint8_t> UDPEndpoint::DstToBytes() const {
  auto b = ap_.Addr().Unmap().As4();
  return {b[0], b[1], b[2], b[3], uint8_t(ap_.Port() >> 8), uint8_t(ap_.Port())};
}

UDPBind::~UDPBind() { Close(); }

base::Error UDPBind::Close() {
  std::lock_guard lock(mu_);
  // fd_ becomes -1 before the shutdown, so a receive woken by it already sees the change and
  // returns ErrClosed. A second Close gets -1 here and does nothing.
  int fd = fd_.exchange(-1);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);  // wakes a receive blocked in recvmmsg
    ::close(fd);
  }
  return nullptr;
}

base::Result<wireguard::conn::OpenResult> UDPBind::Open(uint16_t port) {
  std::lock_guard lock(mu_);
  if (fd_.load() >= 0) return base::Unexpected(base::NewError("bind already open"));
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Unexpected(Errno("socket", errno));
  int one = 1, size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one);  // best effort
  // The zeroed address is the IPv4 wildcard. With port 0 the kernel picks a port, which
  // getsockname below writes back into sa.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return base::Unexpected(Errno("bind", e));
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  fd_.store(fd);
  laddr_ = FromSockaddr(sa).String();
  wireguard::conn::OpenResult r;
  r.port = ntohs(sa.sin_port);
  port_.store(r.port);
  // The function captures this, so the bind must outlive it. It is mutable because last is kept
  // from one call to the next and receive replaces it.
  r.fns.push_back(wireguard::conn::ReceiveFunc{
      [this, fd, last = std::shared_ptr<UDPEndpoint>()](
          std::span<uint8_t> buf, std::span<wireguard::conn::ReceivedPacket> pkts) mutable {
        return receive(fd, buf, pkts, last);
      },
      "wgbind.(*UDPBind).receiveIPv4"});
  return r;
}

wireguard::tun::IoResult UDPBind::receive(int fd, std::span<uint8_t> buf,
                                          std::span<wireguard::conn::ReceivedPacket> pkts,
                                          std::shared_ptr<UDPEndpoint>& last) {
  // One message at a time with the whole buffer: a coalesced message (up to 64 KiB) is split
  // at its segment size into as many slots as it holds. Nothing here allocates but a new
  // sender's endpoint.
  const size_t n = 1, want = n;
  mmsghdr msgs[n];
  iovec iovs[n];
  sockaddr_in addrs[n];
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> ctrl[n];
  for (size_t i = 0; i < want; i++) {
    iovs[i] = {buf.data(), buf.size()};
    msgs[i].msg_hdr = {};
    msgs[i].msg_hdr.msg_name = &addrs[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = ctrl[i].data();
    msgs[i].msg_hdr.msg_controllen = ctrl[i].size();
  }
  int got;
  for (;;) {
    got = ::recvmmsg(fd, msgs, unsigned(want), MSG_WAITFORONE, nullptr);
    if (got >= 0 || errno != EINTR) break;
  }
  if (got < 0) {
    if (fd_.load() != fd || errno == EBADF) return {0, base::net::ErrClosed};
    return {0, Errno("recvmmsg", errno)};
  }
  // Checked after a successful read too, because the shutdown in Close can end the call with an
  // empty message instead of an error.
  if (fd_.load() != fd) return {0, base::net::ErrClosed};
  size_t out = 0;
  for (int i = 0; i < got && out < pkts.size(); i++) {
    size_t total = msgs[size_t(i)].msg_len;
    if (total == 0) continue;  // shutdown wakes us with empty reads
    // Without a UDP_GRO control message the whole message is one datagram. With one, a total of
    // 4900 and a segment size of 1200 give pieces at 0, 1200, 2400, 3600 and 4800, the last 100
    // bytes long.
    size_t seg = total;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[size_t(i)].msg_hdr); c != nullptr;
         c = CMSG_NXTHDR(&msgs[size_t(i)].msg_hdr, c)) {
      if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
        int s;
        std::memcpy(&s, CMSG_DATA(c), sizeof s);
        if (s > 0) seg = size_t(s);
      }
    }
    // Datagrams mostly come from the sender of the last one: its endpoint serves again.
    base::netip::AddrPort from = FromSockaddr(addrs[size_t(i)]);
    // A new sender gets a new object; the old one is not changed, since packets handed out earlier
    // may still share it.
    if (last == nullptr || last->AddrPort() != from) last = std::make_shared<UDPEndpoint>(from);
    const std::shared_ptr<UDPEndpoint>& ep = last;
    uint8_t* base = static_cast<uint8_t*>(iovs[size_t(i)].iov_base);
    for (size_t off = 0; off < total && out < pkts.size(); off += seg) {
      pkts[out++] = {base - buf.data() + ptrdiff_t(off), ptrdiff_t(std::min(seg, total - off)), ep};
    }
  }
  // Only empty messages came: either the bind was closed, or there is nothing to report yet and
  // the read starts again.
  if (out == 0) {
    if (fd_.load() != fd) return {0, base::net::ErrClosed};
    return receive(fd, buf, pkts, last);
  }
  return {int(out), nullptr};
}

base::Result<wireguard::conn::EndpointPtr> UDPBind::ParseEndpoint(std::string_view s) {
  base::netip::AddrPort ap;
  if (base::Error err = ap.UnmarshalText(s)) return base::Unexpected(err);
  return wireguard::conn::EndpointPtr(std::make_shared<UDPEndpoint>(ap));
}

// The first offset bytes of each buffer are skipped, so each must hold at least that many or the
// unsigned length wraps around. 120 buffers go out as 64 and then 56.
base::Error UDPBind::sendPlain(std::span<const std::span<uint8_t>> bufs, const UDPEndpoint& ep,
                               int offset) {
  int fd = fd_.load();
  if (fd < 0) return base::net::ErrClosed;
  sockaddr_in sa = ToSockaddr(ep.AddrPort());
  // In chunks on the stack: a send allocates nothing.
  constexpr size_t kChunk = 64;
  mmsghdr msgs[kChunk];
  iovec iovs[kChunk];
  while (!bufs.empty()) {
    size_t k = std::min(kChunk, bufs.size());
    for (size_t i = 0; i < k; i++) {
      iovs[i] = {bufs[i].data() + offset, bufs[i].size() - size_t(offset)};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &sa;
      msgs[i].msg_hdr.msg_namelen = sizeof sa;
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    size_t done = 0;
    while (done < k) {
      // sendmmsg may take fewer messages than asked, so the next call resumes after those already
      // sent.
      int n = ::sendmmsg(fd, msgs + done, unsigned(k - done), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errno("sendmmsg", errno);
      }
      done += size_t(n);
    }
    bufs = bufs.subspan(k);
  }
  return nullptr;
}

base::Error UDPBind::Send(std::span<const std::span<uint8_t>> bufs,
                          const wireguard::conn::EndpointPtr& ep, int offset) {
  auto* u = dynamic_cast<UDPEndpoint*>(ep.get());
  if (u == nullptr) return base::NewError("wgbind: not a UDP endpoint");
  if (!gso_.load() || bufs.size() < 2) return sendPlain(bufs, *u, offset);
  int fd = fd_.load();
  if (fd < 0) return base::net::ErrClosed;
  sockaddr_in sa = ToSockaddr(u->AddrPort());
  // Runs of equal-sized datagrams (the last of a run may be shorter) go out as one segmented
  // message, its pieces gathered straight from the buffers.
  size_t i = 0;
  iovec iov[kMaxSegments];
  while (i < bufs.size()) {
    size_t seg = bufs[i].size() - size_t(offset);
    // Collects the run [i, j). With 119 datagrams of 1200 bytes and a last one of 100, the payload
    // limit ends the first two runs at 54 pieces (64800 bytes), and the third takes 11 and the
    // short one.
    size_t j = i, n = 0, total = 0;
    // A segmented message carries at most 64 KiB of UDP payload.
    while (j < bufs.size() && n < kMaxSegments) {
      size_t len = bufs[j].size() - size_t(offset);
      if (len > seg || total + len > wireguard::conn::kMaxGSOPayload) break;
      iov[n++] = {bufs[j].data() + offset, len};
      total += len;
      j++;
      // The kernel cuts at every seg bytes, so a shorter piece can only be the last; anything
      // added after it would be cut in the wrong place.
      if (len < seg) break;
    }
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr mh{};
    mh.msg_name = &sa;
    mh.msg_namelen = sizeof sa;
    mh.msg_iov = iov;
    mh.msg_iovlen = n;
    if (n > 1) {
      mh.msg_control = ctrl;
      mh.msg_controllen = sizeof ctrl;
      cmsghdr* c = CMSG_FIRSTHDR(&mh);
      c->cmsg_level = IPPROTO_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t s = uint16_t(seg);
      std::memcpy(CMSG_DATA(c), &s, sizeof s);
    }
    ssize_t r;
    // The exchange clears the flag, so one segmented message fails; EIO sends it down the fallback
    // below.
    if (n > 1 && failGSO_.exchange(false)) {
      r = -1;
      errno = EIO;
    } else {
      do {
        r = ::sendmsg(fd, &mh, 0);
      } while (r < 0 && errno == EINTR);
    }
    if (r < 0) {
      int e = errno;
      if (n > 1 && (e == EIO || e == EINVAL || e == ENOPROTOOPT)) {
        // The kernel or NIC cannot segment: send the rest one by one from now on.
        gso_.store(false);
        // Runs before i have already gone out, so the resend starts at i and repeats none of them.
        // The caller gets ErrUDPGSODisabled even when the resend worked; the error inside it tells
        // whether datagrams failed.
        base::Error retry = sendPlain(bufs.subspan(i), *u, offset);
        return base::MakeError<wireguard::conn::ErrUDPGSODisabled>(laddr_, retry);
      }
      return Errno("sendmsg", e);
    }
    i = j;
  }
  return nullptr;
}

}  // namespace testing::wgbind
