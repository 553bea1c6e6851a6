// Preloaded into a daemon to make its OS listeners on mesh addresses unbindable: bind() of a
// stream socket to an address in 100.64.0.0/10 or fd7a:115c:a1e0::/48 fails with EADDRINUSE.
// Every other bind (datagram sockets, the stack's transparent listeners on the any address,
// loopback) goes through.
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace {

bool meshAddr(const sockaddr* a, socklen_t len) {
  if (a->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    const auto* b = reinterpret_cast<const uint8_t*>(
        &reinterpret_cast<const sockaddr_in*>(a)->sin_addr);
    return b[0] == 100 && (b[1] & 0xc0) == 64;
  }
  if (a->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    static constexpr uint8_t kPrefix[6] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, kPrefix, 6) == 0;
  }
  return false;
}

}  // namespace

extern "C" int bind(int fd, const sockaddr* addr, socklen_t len) {
  using Fn = int (*)(int, const sockaddr*, socklen_t);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "bind"));
  int type = 0;
  socklen_t tl = sizeof type;
  if (addr && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) == 0 && type == SOCK_STREAM &&
      meshAddr(addr, len)) {
    errno = EADDRINUSE;
    return -1;
  }
  return real(fd, addr, len);
}
