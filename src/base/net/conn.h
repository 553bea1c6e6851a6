// Stream and packet connections as interfaces that every transport implements: TCP, UDP and
// Unix sockets here; the userspace network stack, the local pipe, the encrypted coordination
// channel and TLS elsewhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/io/io.h"
#include "base/netip/netip.h"
#include "base/time.h"

namespace base::net {

// A Read or Write was cut off by its deadline: "i/o timeout". Test with IsTimeout.
inline const Error& ErrDeadlineExceeded = Sentinel("i/o timeout");
// The connection or listener was closed locally: "use of closed network connection".
inline const Error& ErrClosed = Sentinel("use of closed network connection");
// CloseWrite of a transport without half-close: "close write: not supported by this transport".
inline const Error& ErrCloseWriteUnsupported =
    Sentinel("close write: not supported by this transport");

// Whether err (or anything it wraps) is a timeout.
bool IsTimeout(const Error& err);

// An endpoint address: an IP address and port for the IP networks, a path (or name) otherwise.
struct Addr {
  std::string Network;  // "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6", "unix", "pipe", ...
  netip::AddrPort IP;   // valid for the IP networks
  std::string Name;     // the path or name for the others

  // "1.2.3.4:80", "[::1]:80", or the name.
  std::string String() const;
  bool IsIP() const { return IP.IsValid(); }
};

// A failed operation on a connection, as "read tcp 127.0.0.1:5000->127.0.0.1:80: i/o timeout".
class OpError : public ErrorBase {
 public:
  OpError(std::string op, std::string net, std::optional<Addr> source, std::optional<Addr> addr,
          Error err);
  std::string Message() const override;
  Error Unwrap() const override { return err_; }
  bool Timeout() const { return IsTimeout(err_); }

  const std::string& Op() const { return op_; }

 private:
  std::string op_, net_;
  std::optional<Addr> source_, addr_;
  Error err_;
};

// A bidirectional byte stream.
//
// Read and Write may be called concurrently with each other and with Close and the deadline
// setters. A deadline in the past makes blocked and future calls fail with a timeout error; the
// zero Time means no deadline. Close unblocks every blocked call.
class Conn : public io::ReadWriteCloser {
 public:
  ~Conn() override = default;
  // Shuts down the writing side where the transport has half-close; others return an error.
  virtual Error CloseWrite();
  virtual Error SetDeadline(Time t);
  virtual Error SetReadDeadline(Time t) = 0;
  virtual Error SetWriteDeadline(Time t) = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  // Read polling after traffic (see NetFD::SetReadPoll); a connection without it ignores this.
  virtual void SetReadPoll(Duration) {}
  // Arranges for fn to run once, with no thread waiting meanwhile, when a Read may make progress
  // without blocking: bytes or the end of the stream arrived, the read deadline passed, or the
  // connection was closed. fn runs on a polling thread and must not block. Returns false (fn
  // dropped) when this transport cannot wait so, or is closed: the caller reads on a thread.
  virtual bool NotifyReadable(std::function<void()> fn);
};

// Accepts stream connections.
class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks until a connection arrives or the listener is closed (ErrClosed).
  virtual Result<std::unique_ptr<Conn>> Accept() = 0;
  // Closes the listener; a blocked Accept returns ErrClosed.
  virtual Error Close() = 0;
  virtual Addr LocalAddr() const = 0;
};

// Reads and writes datagrams.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // Reads one datagram into p; returns its length and sender. A datagram larger than p is cut.
  virtual Result<std::pair<size_t, netip::AddrPort>> ReadFrom(std::span<uint8_t> p) = 0;
  // Sends p as one datagram to dst.
  virtual Result<size_t> WriteTo(std::span<const uint8_t> p, netip::AddrPort dst) = 0;
  virtual Error Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Error SetDeadline(Time t);
  virtual Error SetReadDeadline(Time t) = 0;
  virtual Error SetWriteDeadline(Time t) = 0;
};

}  // namespace base::net
