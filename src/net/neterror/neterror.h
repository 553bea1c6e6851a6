// Classification of socket errors for the magic socket's receive path and closed-pipe
// detection.
#pragma once

#include <string>

#include "base/errors.h"

namespace net::neterror {

// A send retried after turning off UDP segmentation offload on a local address.
class ErrUDPGSODisabled final : public base::ErrorBase {
 public:
  ErrUDPGSODisabled(std::string onLaddr, base::Error retryErr)
      : OnLaddr(std::move(onLaddr)), RetryErr(std::move(retryErr)) {}
  // "disabled UDP GSO on %s, NIC(s) may not support checksum offload"
  std::string Message() const override;
  base::Error Unwrap() const override { return RetryErr; }

  std::string OnLaddr;
  base::Error RetryErr;
};

// The error is, or wraps, WSAEMSGSIZE (10040): a datagram larger than the buffer.
bool PacketWasTruncated(const base::Error& err);
// The error is, or wraps, WSAEHOSTUNREACH (10065) or WSAENETUNREACH (10051): an ICMP
// unreachable report that surfaced on a UDP read.
bool IsUDPReadFeedback(const base::Error& err);
// Always false on this platform.
bool IsUDPReadUnknown(const base::Error& err);
// The error is, or wraps, ERROR_NO_DATA (232), EPIPE, ENOTCONN, "file already closed" or the
// I/O layer's closed-pipe error.
bool IsClosedPipeError(const base::Error& err);

// The "file already closed" error.
extern const base::Error& ErrFileClosed;

}  // namespace net::neterror
