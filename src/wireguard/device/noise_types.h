// Keys, wire layouts and protocol constants of the WireGuard device.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/crypto/types.h"
#include "base/crypto/x25519.h"
#include "base/endian.h"
#include "base/netip/netip.h"
#include "base/time.h"

namespace wireguard::device {

inline constexpr size_t NoisePublicKeySize = 32;

// A peer's static public key, as the device and the engine name peers.
using NoisePublicKey = std::array<uint8_t, NoisePublicKeySize>;
// A Curve25519 private key (static or ephemeral); wiped on destruction.
using NoisePrivateKey = base::crypto::X25519PrivateKey;
// The optional preshared key; all zero stands for none and is mixed in like any value.
using NoisePresharedKey = base::crypto::SecretBytes<32, struct NoisePresharedKeyTag>;

struct NoisePublicKeyHash {
  size_t operator()(const NoisePublicKey& k) const noexcept {
    size_t h;
    std::memcpy(&h, k.data(), sizeof h);  // keys are uniformly random
    return h;
  }
};

// Whether all bytes of k are zero, in constant time.
inline bool IsZero(std::span<const uint8_t> k) {
  uint8_t acc = 0;
  for (uint8_t c : k) acc |= c;
  return acc == 0;
}

// The public key of a private key.
NoisePublicKey PublicKeyOf(const NoisePrivateKey& k);
// A fresh clamped private key from the system's secure random source.
NoisePrivateKey NewPrivateKey();

// Message types, the first 32-bit little-endian word of every message.
inline constexpr uint32_t MessageInitiationType = 1;
inline constexpr uint32_t MessageResponseType = 2;
inline constexpr uint32_t MessageCookieReplyType = 3;
inline constexpr uint32_t MessageTransportType = 4;

inline constexpr size_t MessageInitiationSize = 148;
inline constexpr size_t MessageResponseSize = 92;
inline constexpr size_t MessageCookieReplySize = 64;
inline constexpr size_t MessageTransportHeaderSize = 16;
inline constexpr size_t MessageTransportSize = MessageTransportHeaderSize + 16;  // keepalive
inline constexpr size_t MessageKeepaliveSize = MessageTransportSize;
inline constexpr size_t MessageTransportOffsetReceiver = 4;
inline constexpr size_t MessageTransportOffsetCounter = 8;
inline constexpr size_t MessageTransportOffsetContent = 16;

inline constexpr size_t PaddingMultiple = 16;
inline constexpr size_t PolyTagSize = 16;
// The largest TUN packet accepted for sending.
inline constexpr size_t MaxContentSize = 1976;
// Headroom in front of every message handed to the bind, for an encapsulation header.
inline constexpr int MessageHeadroom = 8;
// Largest priority message sent first on a new session.
inline constexpr size_t MaxPriorityMessageSize = 512;
// Room a TUN reader leaves before and after each packet (header + headroom, padding + tag).
inline constexpr size_t MinReadHeadroom = MessageTransportHeaderSize + MessageHeadroom;
inline constexpr size_t MinReadTailroom = PaddingMultiple - 1 + PolyTagSize;

// Protocol constants.
inline constexpr uint64_t RekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t RejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);
inline constexpr base::Duration RekeyAfterTime = 120 * base::Second;
inline constexpr base::Duration RekeyAttemptTime = 90 * base::Second;
inline constexpr base::Duration RekeyTimeout = 5 * base::Second;
inline constexpr uint32_t MaxTimerHandshakes = 18;
inline constexpr base::Duration RekeyTimeoutJitterMaxMs = 334 * base::Millisecond;
inline constexpr base::Duration RejectAfterTime = 180 * base::Second;
inline constexpr base::Duration KeepaliveTimeout = 10 * base::Second;
inline constexpr base::Duration CookieRefreshTime = 120 * base::Second;
inline constexpr base::Duration HandshakeInitationRate = 20 * base::Millisecond;
inline constexpr size_t MaxPeers = 1 << 16;

// Handshake initiation, 148 bytes.
struct MessageInitiation {
  uint32_t Type = 0;
  uint32_t Sender = 0;
  std::array<uint8_t, 32> Ephemeral{};
  std::array<uint8_t, 32 + 16> Static{};
  std::array<uint8_t, 12 + 16> Timestamp{};
  std::array<uint8_t, 16> MAC1{};
  std::array<uint8_t, 16> MAC2{};

  void Marshal(std::span<uint8_t, MessageInitiationSize> out) const;
  static MessageInitiation Unmarshal(std::span<const uint8_t, MessageInitiationSize> in);
};

// Handshake response, 92 bytes.
struct MessageResponse {
  uint32_t Type = 0;
  uint32_t Sender = 0;
  uint32_t Receiver = 0;
  std::array<uint8_t, 32> Ephemeral{};
  std::array<uint8_t, 16> Empty{};
  std::array<uint8_t, 16> MAC1{};
  std::array<uint8_t, 16> MAC2{};

  void Marshal(std::span<uint8_t, MessageResponseSize> out) const;
  static MessageResponse Unmarshal(std::span<const uint8_t, MessageResponseSize> in);
};

// Cookie reply, 64 bytes.
struct MessageCookieReply {
  uint32_t Type = 0;
  uint32_t Receiver = 0;
  std::array<uint8_t, 24> Nonce{};
  std::array<uint8_t, 16 + 16> Cookie{};

  void Marshal(std::span<uint8_t, MessageCookieReplySize> out) const;
  static MessageCookieReply Unmarshal(std::span<const uint8_t, MessageCookieReplySize> in);
};

// The IPv4 address at p (4 bytes) and the IPv6 address at p (16 bytes) of a packet header.
inline base::netip::Addr AddrFromIPv4Bytes(const uint8_t* p) {
  return base::netip::AddrFrom4({p[0], p[1], p[2], p[3]});
}
inline base::netip::Addr AddrFromIPv6Bytes(const uint8_t* p) {
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), p, 16);
  return base::netip::AddrFrom16(b);
}

}  // namespace wireguard::device
