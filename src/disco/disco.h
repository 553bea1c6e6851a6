// The disco messages that peers and peer-relay servers exchange to find, check and keep paths,
// their plaintext byte forms, and the sealed packet that carries one between two disco keys.
//
// The codec is pure: AppendMarshal turns a record into bytes and Parse turns opened bytes back
// into a record. The sealed-packet helpers below wrap a plaintext message for one receiver.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "base/netip/netip.h"
#include "base/time.h"
#include "types/key/disco.h"
#include "types/key/node.h"

namespace disco {

using base::netip::AddrPort;
using types::key::DiscoPrivate;
using types::key::DiscoPublic;
using types::key::DiscoShared;
using types::key::NodePublic;

// ---- Plaintext messages ----

// The type byte of each message.
enum class MessageType : uint8_t {
  kPing = 0x01,
  kPong = 0x02,
  kCallMeMaybe = 0x03,
  kBindUDPRelayEndpoint = 0x04,
  kBindUDPRelayEndpointChallenge = 0x05,
  kBindUDPRelayEndpointAnswer = 0x06,
  kCallMeMaybeVia = 0x07,
  kAllocateUDPRelayEndpointRequest = 0x08,
  kAllocateUDPRelayEndpointResponse = 0x09,
};

// The version byte every writer puts.
inline constexpr uint8_t kV0 = 0;
// Size of the type and version bytes in front of every body.
inline constexpr size_t kMessageHeaderLen = 2;
// One IP address and port on the wire: 16 address bytes (IPv4 mapped) and a big-endian port.
inline constexpr size_t kEpLength = 18;
// The fixed part of a relay endpoint block, before its address elements.
inline constexpr size_t kUDPRelayEndpointFixedLen = 124;
// The body of the three bind messages.
inline constexpr size_t kBindUDPRelayEndpointCommonLen = 72;

// A 12-byte transaction identifier.
using TxID = std::array<uint8_t, 12>;
// The 32-byte challenge of the bind handshake.
using Challenge = std::array<uint8_t, 32>;

// Asks the receiver to answer with a Pong. Padding zero bytes follow the other fields, so the
// sender can probe a path's MTU.
struct Ping {
  disco::TxID TxID{};
  NodePublic NodeKey;  // the sender's node key; the zero key means absent
  int Padding = 0;     // negative counts as 0

  // Appends the whole message (type, version 0, body) to b.
  void AppendMarshal(std::vector<uint8_t>& b) const;
  friend bool operator==(const Ping&, const Ping&) = default;
};

// Answers a Ping, telling its sender where the ping came from.
struct Pong {
  disco::TxID TxID{};
  AddrPort Src;  // source of the answered ping

  void AppendMarshal(std::vector<uint8_t>& b) const;
  friend bool operator==(const Pong&, const Pong&) = default;
};

// Asks the receiver to ping the sender's candidate endpoints.
struct CallMeMaybe {
  std::vector<AddrPort> MyNumber;

  void AppendMarshal(std::vector<uint8_t>& b) const;
  friend bool operator==(const CallMeMaybe&, const CallMeMaybe&) = default;
};

// The body shared by the three bind-handshake messages.
struct BindUDPRelayEndpointCommon {
  uint32_t VNI = 0;  // 24 significant bits
  uint32_t Generation = 0;
  DiscoPublic RemoteKey;  // the other client of the relay endpoint
  disco::Challenge Challenge{};

  friend bool operator==(const BindUDPRelayEndpointCommon&,
                         const BindUDPRelayEndpointCommon&) = default;
};

// A client's request to the relay server to bind to an endpoint.
struct BindUDPRelayEndpoint : BindUDPRelayEndpointCommon {
  void AppendMarshal(std::vector<uint8_t>& b) const;
  friend bool operator==(const BindUDPRelayEndpoint&, const BindUDPRelayEndpoint&) = default;
};

// The relay server's challenge to a binding client.
struct BindUDPRelayEndpointChallenge : BindUDPRelayEndpointCommon {
  void AppendMarshal(std::vector<uint8_t>& b) const;
  friend bool operator==(const BindUDPRelayEndpointChallenge&,
                         const BindUDPRelayEndpointChallenge&) = default;
};

// The client's answer to the challenge, which completes its bind.
struct BindUDPRelayEndpointAnswer : BindUDPRelayEndpointCommon {
  void AppendMarshal(std::vector<uint8_t>& b) const;
  friend bool operator==(const BindUDPRelayEndpointAnswer&,
                         const BindUDPRelayEndpointAnswer&) = default;
};

// A relay endpoint allocated by a peer-relay server for two clients. Not itself a message.
struct UDPRelayEndpoint {
  DiscoPublic ServerDisco;
  std::array<DiscoPublic, 2> ClientDisco;
  uint64_t LamportID = 0;  // the server's allocation stamp
  uint32_t VNI = 0;
  base::Duration BindLifetime;
  base::Duration SteadyStateLifetime;
  std::vector<AddrPort> AddrPorts;  // where the server receives for this endpoint

  friend bool operator==(const UDPRelayEndpoint&, const UDPRelayEndpoint&) = default;
};

// Tells a peer, over VARU, of a relay endpoint through which to reach the sender.
struct CallMeMaybeVia : UDPRelayEndpoint {
  void AppendMarshal(std::vector<uint8_t>& b) const;
  friend bool operator==(const CallMeMaybeVia&, const CallMeMaybeVia&) = default;
};

// Asks a relay server for an endpoint serving the two clients.
struct AllocateUDPRelayEndpointRequest {
  std::array<DiscoPublic, 2> ClientDisco;
  uint32_t Generation = 0;  // chosen by the requester

  void AppendMarshal(std::vector<uint8_t>& b) const;
  friend bool operator==(const AllocateUDPRelayEndpointRequest&,
                         const AllocateUDPRelayEndpointRequest&) = default;
};

// The relay server's answer to an allocation request.
struct AllocateUDPRelayEndpointResponse : UDPRelayEndpoint {
  uint32_t Generation = 0;  // copied from the request answered

  void AppendMarshal(std::vector<uint8_t>& b) const;
  friend bool operator==(const AllocateUDPRelayEndpointResponse&,
                         const AllocateUDPRelayEndpointResponse&) = default;
};

// One disco message.
using Message =
    std::variant<Ping, Pong, CallMeMaybe, BindUDPRelayEndpoint, BindUDPRelayEndpointChallenge,
                 BindUDPRelayEndpointAnswer, CallMeMaybeVia, AllocateUDPRelayEndpointRequest,
                 AllocateUDPRelayEndpointResponse>;

// Appends the whole plaintext message to b; never fails.
void AppendMarshal(const Message& m, std::vector<uint8_t>& b);

// A body or block too short or of the wrong element structure.
inline const base::Error& ErrShortMessage = base::Sentinel("short message");

// Parses one opened plaintext message. Errors: ErrShortMessage, or "unknown message type 0x%02x".
// Copies everything it keeps out of p.
base::Result<Message> Parse(std::span<const uint8_t> p);

// A short text for log lines, such as "ping tx=0102030405 padding=0".
std::string MessageSummary(const Message& m);

// Writes the relay endpoint block of e at the end of b.
void encode(const UDPRelayEndpoint& e, std::vector<uint8_t>& b);
// Reads a relay endpoint block: at least one address element and whole elements only.
base::Error decode(std::span<const uint8_t> b, UDPRelayEndpoint& e);
// Reads the 72-byte bind body (longer input: the rest is ignored).
base::Error decode(std::span<const uint8_t> b, BindUDPRelayEndpointCommon& c);

// The source address of packets that arrived over VARU; its port carries the region number.
base::netip::Addr VARUMagicIPAddr();

// The pseudo-frame under which a received, opened message goes to the packet-capture hook:
// flags, VARU node key, source port, address length and bytes, payload length, payload.
// Integers are little-endian.
std::vector<uint8_t> ToPCAPFrame(AddrPort src, const NodePublic& varuNodeKey,
                                 std::span<const uint8_t> payload);

// ---- Sealed packets ----

// The magic at the start of every sealed packet: "LK" then U+1F4AC in UTF-8.
inline constexpr std::array<uint8_t, 6> kMagic = {'L', 'K', 0xF0, 0x9F, 0x92, 0xAC};
inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kNonceLen = 24;
// Magic and sender key: the least that is recognised as disco.
inline constexpr size_t kHeaderLen = kMagic.size() + kKeyLen;
// Header, nonce and the box's authenticator: the least that can be opened.
inline constexpr size_t kMinSealedLen = kHeaderLen + kNonceLen + 16;

// An input too short to open, or without the magic.
inline const base::Error& ErrNotSealed = base::Sentinel("disco: not a sealed packet");

// Reports whether pkt starts with the magic and holds a sender key.
bool LooksLikeSealed(std::span<const uint8_t> pkt);
// The sender's disco key of a packet that LooksLikeSealed (any key, the zero key included).
DiscoPublic SealedSender(std::span<const uint8_t> pkt);

// Appends the sealed packet of plaintext from sender, under their shared key, to dst.
// Errors when the shared key is zero; dst is then unchanged.
base::Error AppendSealed(std::vector<uint8_t>& dst, const DiscoPublic& sender,
                         const DiscoShared& shared, std::span<const uint8_t> plaintext);
// AppendSealed of m's plaintext.
base::Error AppendSealedMessage(std::vector<uint8_t>& dst, const DiscoPublic& sender,
                                const DiscoShared& shared, const Message& m);

// Opens a sealed packet under the shared key of its sender and the receiver, giving the
// plaintext. ErrNotSealed for input too short or without the magic; the key's open error for a
// forgery.
base::Result<std::vector<uint8_t>> OpenSealed(std::span<const uint8_t> pkt,
                                              const DiscoShared& shared);

// A message opened by its receiver, with the key that sent it.
struct Opened {
  DiscoPublic Sender;
  Message Msg;
};

// Opens a sealed packet addressed to self and parses it. A zero or low-order sender key, a
// forgery or a malformed message is an error.
base::Result<Opened> OpenAndParse(std::span<const uint8_t> pkt, const DiscoPrivate& self);

}  // namespace disco
