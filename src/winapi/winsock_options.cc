#include "winapi/winsock_options.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "winapi/errors.h"

namespace winapi {
namespace {

// The Winsock code of a Linux socket error (WSABASEERR + the BSD number where one exists).
base::Error WSAError(int e) {
  switch (e) {
    case EBADF:
    case ENOTSOCK:
      return MakeErrno(10038);  // WSAENOTSOCK
    case EFAULT:
      return MakeErrno(WSAEFAULT);
    case ENOPROTOOPT:
      return MakeErrno(10042);  // WSAENOPROTOOPT
    case ENODEV:
    case ENXIO:
      return MakeErrno(10049);  // WSAEADDRNOTAVAIL
    default:
      return MakeErrno(WSAEINVAL);
  }
}

int IntOpt(int fd, int level, int opt) {
  int v = 0;
  socklen_t l = sizeof v;
  if (getsockopt(fd, level, opt, &v, &l) != 0) return -1;
  return v;
}

}  // namespace

base::Error SetSockOpt(int fd, int level, int option, const void* value, uint32_t len) {
  bool v4 = level == IPPROTO_IP_WIN && option == IP_UNICAST_IF_WIN;
  bool v6 = level == IPPROTO_IPV6_WIN && option == IPV6_UNICAST_IF_WIN;
  if (!v4 && !v6) {
    if (setsockopt(fd, level, option, value, len) != 0) return WSAError(errno);
    return {};
  }
  if (len != 4 || value == nullptr) return MakeErrno(WSAEFAULT);
  uint32_t raw;
  std::memcpy(&raw, value, 4);
  uint32_t index = v4 ? ntohl(raw) : raw;
  int type = IntOpt(fd, SOL_SOCKET, SO_TYPE);
  if (type < 0) return WSAError(errno);
  if (type == SOCK_STREAM) {
    // Linux routes stream sockets without the unicast-interface options; binding to the
    // interface gives the same path. Only the option of the socket's own family applies, so
    // a dual-stack caller setting both does not rebind to the other family's interface.
    int domain = IntOpt(fd, SOL_SOCKET, SO_DOMAIN);
    if ((v4 && domain != AF_INET) || (v6 && domain != AF_INET6)) return {};
    int idx = int(index);
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &idx, sizeof idx) != 0) {
      return WSAError(errno);
    }
    return {};
  }
  // Linux takes both indexes in network byte order (Windows only the IPv4 one).
  uint32_t be = htonl(index);
  int r = v4 ? setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &be, sizeof be)
             : setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, &be, sizeof be);
  if (r != 0) {
    // An IPv4-only socket has no IPv6 level (and the reverse for some kernels); the option of
    // the other family has nothing to pin there.
    int domain = IntOpt(fd, SOL_SOCKET, SO_DOMAIN);
    if (v6 && domain == AF_INET) return {};
    return WSAError(errno);
  }
  return {};
}

base::Error WSAIoctl(int fd, uint32_t code, const void* in, uint32_t in_len, void*, uint32_t,
                     uint32_t* returned) {
  if (returned) *returned = 0;
  if (code != SIO_UDP_NETRESET) return MakeErrno(WSAEINVAL);
  if (in == nullptr || in_len != 4) return MakeErrno(WSAEFAULT);
  if (IntOpt(fd, SOL_SOCKET, SO_TYPE) < 0) return WSAError(errno);
  return {};
}

}  // namespace winapi
