// Named pipes as stream connections with deadlines, over the stand-in's Unix-socket pipes.
//
// Every pipe connection is a Win32File: operations count themselves in flight in one atomic word
// that also holds the closing flag, so none starts once Close has begun and Close waits for the
// running ones; a closed handle is never used. Deadlines are timers of
// one process-wide poller thread; when one fires, the poller cancels the operations waiting on
// it (they fail with ErrIOTimeout) and later ones fail at once until a new deadline is set.
// Close cancels everything pending (ErrFileAlreadyClosed) and returns once it has drained. No
// thread waits per pending read, write or connect beyond the caller's own.
//
// Message-mode pipes are SOCK_SEQPACKET sockets at the pipe's socket file: a zero-length
// message ends the stream, and a message longer than the reader's buffer is read in parts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/net/conn.h"
#include "winapi/pipe.h"

namespace winio {

// An operation on a closed handle, or one cut off by closing.
inline const base::Error& ErrFileAlreadyClosed = base::Sentinel("file has already been closed");
// A deadline passed: "i/o timeout", a timeout for base::net::IsTimeout.
inline const base::Error& ErrIOTimeout = base::net::ErrDeadlineExceeded;
// Accept on a closed listener: the closed-connection error.
inline const base::Error& ErrListenerClosed = base::net::ErrClosed;
// A write after CloseWrite of a message-mode connection.
inline const base::Error& ErrPipeWriteClosed = base::Sentinel("pipe has been closed for write");

// SDDL text that does not convert: "convert <sddl>: <system error>".
class SddlConversionError : public base::ErrorBase {
 public:
  SddlConversionError(std::string sddl, base::Error err)
      : Sddl(std::move(sddl)), Err(std::move(err)) {}
  std::string Message() const override { return "convert " + Sddl + ": " + Err.String(); }
  base::Error Unwrap() const override { return Err; }
  std::string Sddl;
  base::Error Err;
};

// The options of a listener.
struct PipeConfig {
  // SDDL text; empty gives the system's default pipe DACL.
  std::string SecurityDescriptor{};
  // Create message-mode pipes.
  bool MessageMode = false;
  // The inbound and outbound quotas in bytes.
  int32_t InputBufferSize = 0;
  int32_t OutputBufferSize = 0;
};

// A pipe connection (either end). Addresses are {"pipe", path}.
class PipeConn : public base::net::Conn {
 public:
  // The system handle: the stand-in's pipe end, for its client identity and security; null
  // once closed.
  virtual const winapi::PipeConn* Fd() const = 0;
  // FlushFileBuffers; the stand-in's sockets hold nothing back.
  virtual base::Error Flush() = 0;
  // Whether the pipe is in message mode (then CloseWrite sends the zero-length message).
  virtual bool MessageMode() const = 0;
};

// Creates the pipe and listens on it. config null means the defaults. Accept returns PipeConns.
base::Result<std::unique_ptr<base::net::Listener>> ListenPipe(std::string_view path,
                                                              const PipeConfig* config = nullptr);

// Opens the client end: retries a busy pipe every 10 ms until ctx ends; other failures are
// "open <path>: <error>". access and imp_level are the requested access and impersonation level
// (only identification is offered by the stand-in; the server learns the client's token from its
// credentials whatever the level).
base::Result<std::unique_ptr<PipeConn>> DialPipeAccessImpLevel(const base::Context& ctx,
                                                               std::string_view path,
                                                               uint32_t access, uint32_t imp_level);

// The self-relative security descriptor of SDDL text, or an SddlConversionError.
base::Result<std::vector<uint8_t>> SddlToSecurityDescriptor(std::string_view sddl);

}  // namespace winio
