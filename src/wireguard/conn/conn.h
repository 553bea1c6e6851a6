// The network boundary of the WireGuard device: the Bind it sends and receives through, the opaque
// Endpoint of a peer, and the receive functions a bind hands the device.
//
// Buffer layout: every buffer the device passes to Send begins with `offset` (always 8) bytes of
// headroom that the bind may overwrite with an encapsulation header; the WireGuard message starts
// at offset. A receive function fills one buffer with up to pkts.size() packets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/netip/netip.h"
#include "wireguard/tun/tun.h"

namespace wireguard::conn {

// A peer's address as the bind knows it; the device never looks inside.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Forgets the source address used for sending.
  virtual void ClearSrc() = 0;
  // The peer's address as seen by this endpoint (the handshake rate limiter keys on it).
  virtual base::netip::Addr DstIP() const = 0;
  // A byte form of the destination, fed into the cookie MAC.
  virtual std::vector<uint8_t> DstToBytes() const = 0;
  virtual std::string DstToString() const = 0;
  virtual base::netip::Addr SrcIP() const = 0;
  virtual std::string SrcToString() const = 0;
};

// An endpoint that wants to learn the static key of an initiator, once that initiation has been
// authenticated.
class InitiationAwareEndpoint {
 public:
  virtual ~InitiationAwareEndpoint() = default;
  virtual void InitiationMessagePublicKey(const std::array<uint8_t, 32>& peerPublicKey) = 0;
};

// An endpoint that wants to learn which peer a transport packet authenticated as.
class PeerAwareEndpoint {
 public:
  virtual ~PeerAwareEndpoint() = default;
  virtual void FromPeer(const std::array<uint8_t, 32>& peerPublicKey) = 0;
};

using EndpointPtr = std::shared_ptr<Endpoint>;

// One packet a receive function placed in its buffer.
struct ReceivedPacket {
  std::ptrdiff_t Offset = 0;
  std::ptrdiff_t Size = 0;
  EndpointPtr Endpoint;
  std::span<uint8_t> Bytes(std::span<uint8_t> buf) const {
    return buf.subspan(static_cast<size_t>(Offset), static_cast<size_t>(Size));
  }
};

// A source of packets: fills buf with up to pkts.size() packets and describes each; blocks until
// at least one is there or the bind is closed (then the platform's closed-connection error).
// `name` is the qualified name of the function it stands for ("magicsock.(*connBind).receiveIPv4"),
// which PrettyName shortens for logs.
struct ReceiveFunc {
  std::function<tun::IoResult(std::span<uint8_t> buf, std::span<ReceivedPacket> pkts)> fn;
  std::string name;
  tun::IoResult operator()(std::span<uint8_t> buf, std::span<ReceivedPacket> pkts) const {
    return fn(buf, pkts);
  }
};

// A short name of a receive function for logs: "v4", "v6", or the defining function's name.
std::string PrettyName(const ReceiveFunc& f);

struct OpenResult {
  std::vector<ReceiveFunc> fns;
  uint16_t port = 0;
};

class Bind {
 public:
  virtual ~Bind() = default;
  // How many packets one call of a receive function may return at most.
  virtual int BatchSize() = 0;
  // Closes the sockets; every receive function then fails with the closed-connection error.
  virtual base::Error Close() = 0;
  // Opens the sockets (port 0: any) and returns one receive function per source of packets.
  virtual base::Result<OpenResult> Open(uint16_t port) = 0;
  // Makes an endpoint from a text (the engine passes a peer's public key as 64 hex digits).
  virtual base::Result<EndpointPtr> ParseEndpoint(std::string_view s) = 0;
  // Sends each buffer, from offset on, as one datagram to ep; the headroom before offset is the
  // bind's to overwrite.
  virtual base::Error Send(std::span<const std::span<uint8_t>> bufs, const EndpointPtr& ep,
                           int offset) = 0;
  // Sets a firewall mark on the sockets (never called by the device of this system).
  virtual base::Error SetMark(uint32_t mark) = 0;
};

// The most UDP payload of one segmented send that stays one super-packet on its way, as the
// kernel segments a larger one in software: 64 KiB less the Ethernet, IPv6 and UDP headers (45
// datagrams of a 1420-byte MTU's tunnel packets).
inline constexpr size_t kMaxGSOPayload = 65535 - 14 - 40 - 8;

// Returned by Send when the bind had to switch off UDP segmentation offload; RetryErr, its
// unwrapped cause, is the outcome of sending again without it (null when that worked).
class ErrUDPGSODisabled final : public base::ErrorBase {
 public:
  ErrUDPGSODisabled(std::string onLaddr, base::Error retryErr)
      : onLaddr_(std::move(onLaddr)), RetryErr(std::move(retryErr)) {}
  std::string Message() const override;
  base::Error Unwrap() const override { return RetryErr; }

 private:
  std::string onLaddr_;

 public:
  base::Error RetryErr;
};

}  // namespace wireguard::conn
