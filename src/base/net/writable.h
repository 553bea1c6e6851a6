// Writes that never wait, for a connection over a socket: a writer to a peer slow to read holds
// no thread, waiting for room on the shared poller instead.
//
//   auto* w = dynamic_cast<net::NonBlockingWriter*>(&conn);
//   auto r = w ? w->TryWrite(p) : conn.Write(p);  // a short write: w->NotifyWritable(resume)
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/errors.h"
#include "base/io/io.h"

namespace base::net {

// TryWrite of a wrapper whose connection cannot write without waiting.
inline const Error& ErrTryWriteUnsupported = Sentinel("try write: not supported by this transport");

class NonBlockingWriter {
 public:
  virtual ~NonBlockingWriter() = default;
  // Writes what the connection takes now, never waiting: the bytes written (0 when there is no
  // room), or an error (the write deadline passed, the connection closed or failed).
  virtual io::IoResult TryWrite(std::span<const uint8_t> p) = 0;
  // Calls fn once, with no thread waiting, when a write may make progress: room came, the write
  // deadline passed, or the connection was closed. fn runs on a polling thread and must not
  // block. False (fn dropped) when the connection cannot wait so, or is closed.
  virtual bool NotifyWritable(std::function<void()> fn) = 0;
};

}  // namespace base::net
