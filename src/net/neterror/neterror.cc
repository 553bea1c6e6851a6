#include "net/neterror/neterror.h"

#include <cerrno>

#include "base/errno.h"
#include "base/format.h"
#include "base/io/io.h"
#include "winapi/errors.h"

namespace net::neterror {

namespace {

// Whether err's chain carries the Winsock code, or the Linux errno of the same meaning (the
// sockets of this platform report the latter).
bool Has(const base::Error& err, uint32_t wsa, int linux_errno) {
  if (!err) return false;
  if (auto c = winapi::ErrnoOf(err); c && *c == wsa) return true;
  return base::ErrnoOf(err) == linux_errno;
}

}  // namespace

const base::Error& ErrFileClosed = base::Sentinel("file already closed");

std::string ErrUDPGSODisabled::Message() const {
  return base::Sprintf("disabled UDP GSO on %s, NIC(s) may not support checksum offload", OnLaddr);
}

bool PacketWasTruncated(const base::Error& err) { return Has(err, 10040, EMSGSIZE); }

bool IsUDPReadFeedback(const base::Error& err) {
  return Has(err, 10065, EHOSTUNREACH) || Has(err, 10051, ENETUNREACH);
}

bool IsUDPReadUnknown(const base::Error&) { return false; }

bool IsClosedPipeError(const base::Error& err) {
  if (!err) return false;
  if (auto c = winapi::ErrnoOf(err); c && *c == winapi::ERROR_NO_DATA) return true;
  int e = base::ErrnoOf(err);
  if (e == EPIPE || e == ENOTCONN) return true;
  return base::Is(err, ErrFileClosed) || base::Is(err, base::io::ErrClosedPipe);
}

}  // namespace net::neterror
