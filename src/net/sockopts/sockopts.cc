/*
 * Applies socket options to UDP connections only: each entry point first asks udpSysConn for a
 * handle on the raw descriptor and returns without error or effect when there is none.
 * TrySetUDPSocketOptions builds on the other two: it tries the forced buffer options first, falls
 * back to SetBufferSize, and turns errors into log lines so that its caller carries on.
 */
#include "net/sockopts/sockopts.h"

#include <sys/socket.h>

#include "base/format.h"
#include "base/net/net.h"
#include "winapi/winsock_options.h"

namespace net::sockopts {

namespace {

// Null means the connection is to be left alone: its network name does not begin with "udp"
// ("udp4" and "udp6" pass), or it gives no access to its descriptor.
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
  // Two failures are kept apart: err when the callback could not be run, ioctlErr when it ran and
  // the option call failed.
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

void TrySetUDPSocketOptions(base::net::PacketConn& pconn, const types::logger::Logf& logf) {
  base::net::SysConn* sc = udpSysConn(pconn);
  if (!sc) return;
  struct Dir {
    BufferDirection name;
    int force;
  };
  for (const Dir& d : {Dir{ReadDirection, SO_RCVBUFFORCE}, Dir{WriteDirection, SO_SNDBUFFORCE}}) {
    // A privileged daemon may go past the system's cap; otherwise the capped size is taken.
    bool forced = false;
    // If the callback does not run, forced stays false and the ordinary request below is made and
    // its failure logged.
    sc->Control([&](int fd) {
      int v = kSocketBufferSize;
      forced = setsockopt(fd, SOL_SOCKET, d.force, &v, sizeof v) == 0;
    });
    if (forced) continue;
    if (base::Error e = SetBufferSize(pconn, d.name, kSocketBufferSize)) {
      logf("failed to set UDP %v buffer size to %d: %v", d.name, kSocketBufferSize, e);
    }
  }
  if (base::Error e = SetICMPErrImmunity(pconn)) logf("failed to set ICMP error immunity: %v", e);
}

}  // namespace net::sockopts
