#include "testing/dnsserve/dnsserve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/format.h"

namespace testing::dnsserve {

namespace {
socklen_t toSockaddr(const base::netip::AddrPort& ap, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (ap.Addr().Is4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(ap.Port());
    auto b = ap.Addr().As4();
    std::memcpy(&s->sin_addr, b.data(), 4);
    return sizeof *s;
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(ap.Port());
  auto b = ap.Addr().As16();
  std::memcpy(&s->sin6_addr, b.data(), 16);
  return sizeof *s;
}

base::netip::AddrPort fromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &s->sin_addr, 4);
    return base::netip::AddrPortFrom(base::netip::AddrFrom4(b), ntohs(s->sin_port));
  }
  const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), &s->sin6_addr, 16);
  return base::netip::AddrPortFrom(base::netip::AddrFrom16(b), ntohs(s->sin6_port));
}
}  // namespace

base::Result<std::unique_ptr<UDPServer>> UDPServer::Listen(const base::netip::AddrPort& addr,
                                                          QueryFunc fn) {
  sockaddr_storage ss;
  socklen_t len = toSockaddr(addr, ss);
  int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Unexpected(base::Errorf("socket: %s", std::strerror(errno)));
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    auto err = base::Errorf("bind %v: %s", addr, std::strerror(errno));
    close(fd);
    return base::Unexpected(err);
  }
  return std::unique_ptr<UDPServer>(new UDPServer(fd, std::move(fn)));
}

UDPServer::UDPServer(int fd, QueryFunc fn) : fd_(fd), fn_(std::move(fn)) {
  thread_ = std::thread([this] { serve(); });
}

UDPServer::~UDPServer() {
  stop_ = true;
  thread_.join();
  close(fd_);
}

void UDPServer::serve() {
  std::array<uint8_t, 65535> buf;
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    sockaddr_storage from;
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) continue;
    auto res = fn_(base::Background(), std::span<const uint8_t>(buf.data(), size_t(n)), "udp",
                   fromSockaddr(from));
    if (!res) continue;
    sendto(fd_, res->data(), res->size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
}

}  // namespace testing::dnsserve
