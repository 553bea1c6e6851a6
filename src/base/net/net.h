// TCP, UDP and Unix-socket transports: dialing, listening and socket options.
//
// Networks: "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6", "unix" (stream), "unixpacket" is not
// offered; ListenPacket also opens ICMP sockets ("ip4:icmp", "ip6:icmp": whole ICMP messages
// without IP headers, raw where permitted, else ICMP datagram sockets). Addresses: "host:port" ("127.0.0.1:80", "[::1]:80", "localhost:80", ":0") for the IP
// networks, a path for "unix" (a leading "@" names an abstract socket).
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/net/conn.h"

namespace base::net {

// Called with the raw socket before bind/connect, to set options (SO_MARK, SO_BINDTODEVICE...).
using ControlFunc = std::function<Error(std::string_view network, std::string_view address, int fd)>;

// Options for dialing.
struct Dialer {
  Duration Timeout;            // zero: none beyond the context's
  std::optional<Addr> LocalAddr;  // bind before connecting
  Duration KeepAlive;          // TCP keep-alive period; zero: 15s; negative: off
  ControlFunc Control;

  Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view network,
                                     std::string_view address) const;
};

// Dials with the default Dialer, honouring ctx's deadline and cancellation.
Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view network,
                                   std::string_view address);

// Options for listening.
struct ListenConfig {
  ControlFunc Control;
  int Backlog = 4096;

  Result<std::unique_ptr<Listener>> Listen(std::string_view network,
                                           std::string_view address) const;
  Result<std::unique_ptr<PacketConn>> ListenPacket(std::string_view network,
                                                   std::string_view address) const;
};

// Listens with SO_REUSEADDR on a TCP or Unix address. A Unix socket's path is removed at Close.
Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view address);
// Opens a UDP socket bound to address.
Result<std::unique_ptr<PacketConn>> ListenPacket(std::string_view network,
                                                 std::string_view address);

// Connections over a socket opened elsewhere (the userspace stack's), which they take over and
// make non-blocking: a connected stream socket, or a datagram socket.
Result<std::unique_ptr<Conn>> NewStreamConnFromFD(int fd, std::string_view network);
Result<std::unique_ptr<PacketConn>> NewPacketConnFromFD(int fd, std::string_view network);

// Splits "host:port" ("[::1]:80" included). Errors as "address x: missing port in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Joins host and port, bracketing hosts that contain ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Access to a transport's socket, for options.
class SysConn {
 public:
  virtual ~SysConn() = default;
  // Calls f with the raw descriptor while the socket is open.
  virtual Error Control(const std::function<void(int fd)>& f) = 0;
};

// Socket options on a Conn or PacketConn made here (others return an error).
Error SetReadBuffer(SysConn& c, int bytes);
Error SetWriteBuffer(SysConn& c, int bytes);
Error SetKeepAlive(SysConn& c, bool on, Duration period);
Error SetNoDelay(SysConn& c, bool on);
// Binds the socket to an interface by name (SO_BINDTODEVICE) or index (SO_BINDTOIFINDEX).
Error BindToDevice(SysConn& c, std::string_view ifname);
Error BindToInterfaceIndex(SysConn& c, int ifindex);
// Sets the packet mark (SO_MARK), used to keep the daemon's own traffic out of its routes.
Error SetMark(SysConn& c, uint32_t mark);

// One datagram of a batch.
struct Message {
  std::span<uint8_t> Buf;  // data to send, or room to receive into
  size_t N = 0;            // bytes received
  netip::AddrPort Addr;    // destination to send to, or the sender received from
  // With GRO, one received buffer may hold several datagrams of Segment bytes each (the last one
  // shorter); 0 when it holds one.
  size_t Segment = 0;
  // The datagram was larger than Buf and was cut (MSG_TRUNC).
  bool Truncated = false;
};

// Batch I/O on a UDP PacketConn made here (recvmmsg/sendmmsg).
class BatchConn {
 public:
  virtual ~BatchConn() = default;
  // Receives up to msgs.size() datagrams (at most 128 per call); blocks until one arrives.
  virtual Result<size_t> ReadBatch(std::span<Message> msgs) = 0;
  // Sends the datagrams in order; returns how many were sent.
  virtual Result<size_t> WriteBatch(std::span<Message> msgs) = 0;
  // Turns on UDP generic receive offload where the kernel offers it.
  virtual bool EnableGRO() = 0;
  // Sends buf as datagrams of segment bytes each in one call (UDP GSO), where offered.
  virtual Result<size_t> WriteGSO(std::span<const uint8_t> buf, size_t segment,
                                  netip::AddrPort dst) = 0;
  // The same with the bytes gathered from parts in order (at most kMaxGSOParts), uncopied.
  virtual Result<size_t> WriteGSOParts(std::span<const std::span<const uint8_t>> parts,
                                       size_t segment, netip::AddrPort dst) = 0;
  static constexpr size_t kMaxGSOParts = 128;
  virtual bool GSOSupported() = 0;
  // Read polling after traffic (see NetFD::SetReadPoll); a connection without it ignores this.
  virtual void SetReadPoll(Duration) {}
};

// Conversion between AddrPort and the socket address forms.
socklen_t ToSockaddr(const netip::AddrPort& ap, sockaddr_storage* ss);
netip::AddrPort FromSockaddr(const sockaddr* sa, socklen_t len);

}  // namespace base::net
