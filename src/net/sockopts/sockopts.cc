#include "net/sockopts/sockopts.h"

#include "base/format.h"
#include "base/net/net.h"
#include "winapi/winsock_options.h"

namespace net::sockopts {

namespace {

base::net::SysConn* udpSysConn(base::net::PacketConn& pconn) {
  if (!pconn.LocalAddr().Network.starts_with("udp")) return nullptr;
  return dynamic_cast<base::net::SysConn*>(&pconn);
}

}  // namespace

base::Error SetBufferSize(base::net::PacketConn& pconn, BufferDirection direction, int size) {
  base::net::SysConn* sc = udpSysConn(pconn);
  if (!sc) return {};
  if (direction == WriteDirection) return base::net::SetWriteBuffer(*sc, size);
  return base::net::SetReadBuffer(*sc, size);
}

base::Error SetICMPErrImmunity(base::net::PacketConn& pconn) {
  base::net::SysConn* sc = udpSysConn(pconn);
  if (!sc) return {};
  base::Error ioctlErr;
  base::Error err = sc->Control([&](int fd) {
    uint32_t off = 0;  // FALSE: no reset errors from ICMP reports
    uint32_t ret = 0;
    ioctlErr = winapi::WSAIoctl(fd, winapi::SIO_UDP_NETRESET, &off, 4, nullptr, 0, &ret);
  });
  if (err) return base::Errorf("SetICMPErrImmunity: could not get raw conn: %w", err);
  if (ioctlErr) {
    return base::Errorf("SetICMPErrImmunity: could not set SIO_UDP_NETRESET: %v", ioctlErr);
  }
  return {};
}

}  // namespace net::sockopts
