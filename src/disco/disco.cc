/*
 * Turns disco messages into bytes and back, and wraps those bytes in sealed packets. On the way
 * out, a message's AppendMarshal writes the type and version through Begin, then its fields, at
 * the end of the caller's buffer; AppendSealed then puts the magic and the sender's key before the
 * encrypted box. On the way in, OpenAndParse takes the sender's key from the clear header, derives
 * the shared key, opens the box and hands the plaintext to Parse, which chooses the layout by the
 * type byte. Writers and readers must agree on field order, offsets and length constants, so
 * change them together.
 */
#include "disco/disco.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "base/endian.h"
#include "base/format.h"

namespace disco {
namespace {

using Bytes = std::vector<uint8_t>;
using Span = std::span<const uint8_t>;

// Writes the high byte first: port 41641 is 0xA2A9 and becomes A2 A9. The wider writers split
// their value into halves and end up here, so the whole message format is big-endian.
void Put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, uint16_t(v >> 16));
  Put16(b, uint16_t(v));
}
void Put64(Bytes& b, uint64_t v) {
  Put32(b, uint32_t(v >> 32));
  Put32(b, uint32_t(v));
}
using base::Be16;
using base::Be32;
using base::Be64;

// Starts a message: makes room for all of it at once and writes type and version.
void Begin(Bytes& b, MessageType t, size_t bodyLen) {
  b.reserve(b.size() + kMessageHeaderLen + bodyLen);
  b.push_back(uint8_t(t));
  b.push_back(kV0);
}

// One address element: IPv4 in its IPv4-mapped form, no zone, then the port.
void PutAddrPort(Bytes& b, const AddrPort& ap) {
  const auto a16 = ap.Addr().As16();
  b.insert(b.end(), a16.begin(), a16.end());
  Put16(b, ap.Port());
}
// Reads kEpLength bytes without a check, so callers must have tested the length. Unmapping lets an
// IPv4 address compare equal to the one written; an address that was already IPv4-mapped also
// comes back as plain IPv4.
AddrPort GetAddrPort(const uint8_t* p) {
  std::array<uint8_t, 16> a16;
  std::memcpy(a16.data(), p, 16);
  base::netip::Addr a = base::netip::AddrFrom16(a16);
  if (a.Is4In6()) a = a.Unmap();
  return base::netip::AddrPortFrom(a, Be16(p + 16));
}

// The three bind messages differ in the type byte alone. The body is 4 + 4 + 32 + 32 = 72 bytes,
// the length given to Begin.
void PutBindCommon(Bytes& b, MessageType t, const BindUDPRelayEndpointCommon& c) {
  Begin(b, t, kBindUDPRelayEndpointCommonLen);
  Put32(b, c.VNI);
  Put32(b, c.Generation);
  c.RemoteKey.AppendTo(b);
  b.insert(b.end(), c.Challenge.begin(), c.Challenge.end());
}

// Three addresses make 124 + 3 * 18 = 178 bytes.
size_t BlockLen(const UDPRelayEndpoint& e) {
  return kUDPRelayEndpointFixedLen + kEpLength * e.AddrPorts.size();
}

bool AllZero(Span s) {
  return std::all_of(s.begin(), s.end(), [](uint8_t c) { return c == 0; });
}

// Fills the shared base part of whichever bind message T is. The version byte isn't passed in, so
// bind messages of any version are read alike.
template <class T>
base::Result<Message> Bind(Span body) {
  T m;
  if (base::Error err = decode(body, static_cast<BindUDPRelayEndpointCommon&>(m))) {
    return base::Unexpected(err);
  }
  return Message(std::move(m));
}

}  // namespace

void Ping::AppendMarshal(Bytes& b) const {
  // An absent key is left out entirely instead of being written as zeros, which Parse would count
  // as padding.
  const bool withKey = !NodeKey.IsZero();
  // Negative padding is cut to 0 before the conversion, which would otherwise turn it into a huge
  // size.
  const size_t pad = Padding > 0 ? size_t(Padding) : 0;
  Begin(b, MessageType::kPing, TxID.size() + (withKey ? kKeyLen : 0) + pad);
  b.insert(b.end(), TxID.begin(), TxID.end());
  if (withKey) NodeKey.AppendTo(b);
  b.resize(b.size() + pad, 0);
}

void Pong::AppendMarshal(Bytes& b) const {
  Begin(b, MessageType::kPong, TxID.size() + kEpLength);
  b.insert(b.end(), TxID.begin(), TxID.end());
  PutAddrPort(b, Src);
}

void CallMeMaybe::AppendMarshal(Bytes& b) const {
  Begin(b, MessageType::kCallMeMaybe, kEpLength * MyNumber.size());
  for (const AddrPort& ap : MyNumber) PutAddrPort(b, ap);
}

void BindUDPRelayEndpoint::AppendMarshal(Bytes& b) const {
  PutBindCommon(b, MessageType::kBindUDPRelayEndpoint, *this);
}
void BindUDPRelayEndpointChallenge::AppendMarshal(Bytes& b) const {
  PutBindCommon(b, MessageType::kBindUDPRelayEndpointChallenge, *this);
}
void BindUDPRelayEndpointAnswer::AppendMarshal(Bytes& b) const {
  PutBindCommon(b, MessageType::kBindUDPRelayEndpointAnswer, *this);
}

void CallMeMaybeVia::AppendMarshal(Bytes& b) const {
  Begin(b, MessageType::kCallMeMaybeVia, BlockLen(*this));
  encode(*this, b);
}

void AllocateUDPRelayEndpointRequest::AppendMarshal(Bytes& b) const {
  Begin(b, MessageType::kAllocateUDPRelayEndpointRequest, 2 * kKeyLen + 4);
  ClientDisco[0].AppendTo(b);
  ClientDisco[1].AppendTo(b);
  Put32(b, Generation);
}

void AllocateUDPRelayEndpointResponse::AppendMarshal(Bytes& b) const {
  Begin(b, MessageType::kAllocateUDPRelayEndpointResponse, 4 + BlockLen(*this));
  Put32(b, Generation);
  encode(*this, b);
}

void AppendMarshal(const Message& m, Bytes& b) {
  std::visit([&b](const auto& msg) { msg.AppendMarshal(b); }, m);
}

// Writes the bare block, without type or version, so that two messages can embed it. The keys
// start at 0, 32 and 64, the numbers at 96, 104, 108 and 116, and the addresses at 124: the
// offsets that decode reads.
void encode(const UDPRelayEndpoint& e, Bytes& b) {
  b.reserve(b.size() + BlockLen(e));
  e.ServerDisco.AppendTo(b);
  e.ClientDisco[0].AppendTo(b);
  e.ClientDisco[1].AppendTo(b);
  Put64(b, e.LamportID);
  Put32(b, e.VNI);
  // Lifetimes travel as the two's complement of signed nanoseconds, so a negative one survives the
  // round trip.
  Put64(b, uint64_t(e.BindLifetime.Nanoseconds()));
  Put64(b, uint64_t(e.SteadyStateLifetime.Nanoseconds()));
  for (const AddrPort& ap : e.AddrPorts) PutAddrPort(b, ap);
}

base::Error decode(Span b, UDPRelayEndpoint& e) {
  // The first test also keeps the subtraction in the second from wrapping. The smallest block is
  // 142 bytes, one address; 143 leaves a stray byte and is refused, and 160 holds two addresses.
  // On an error e is unchanged.
  if (b.size() < kUDPRelayEndpointFixedLen + kEpLength ||
      (b.size() - kUDPRelayEndpointFixedLen) % kEpLength != 0) {
    return ErrShortMessage;
  }
  const uint8_t* p = b.data();
  e.ServerDisco = types::key::DiscoPublicFromRaw32(b.subspan(0, kKeyLen));
  e.ClientDisco[0] = types::key::DiscoPublicFromRaw32(b.subspan(32, kKeyLen));
  e.ClientDisco[1] = types::key::DiscoPublicFromRaw32(b.subspan(64, kKeyLen));
  e.LamportID = Be64(p + 96);
  e.VNI = Be32(p + 104);
  e.BindLifetime = base::Duration(int64_t(Be64(p + 108)));
  e.SteadyStateLifetime = base::Duration(int64_t(Be64(p + 116)));
  // The caller may pass a used record, whose old addresses must not remain.
  e.AddrPorts.clear();
  e.AddrPorts.reserve((b.size() - kUDPRelayEndpointFixedLen) / kEpLength);
  for (size_t off = kUDPRelayEndpointFixedLen; off < b.size(); off += kEpLength) {
    e.AddrPorts.push_back(GetAddrPort(p + off));
  }
  return nullptr;
}

// Leaves c unchanged on an error. The challenge starts at 40, after two 4-byte numbers and the
// 32-byte key, and ends at 72.
base::Error decode(Span b, BindUDPRelayEndpointCommon& c) {
  if (b.size() < kBindUDPRelayEndpointCommonLen) return ErrShortMessage;
  c.VNI = Be32(b.data());
  c.Generation = Be32(b.data() + 4);
  c.RemoteKey = types::key::DiscoPublicFromRaw32(b.subspan(8, kKeyLen));
  std::memcpy(c.Challenge.data(), b.data() + 40, c.Challenge.size());
  return nullptr;
}

// Reads the type before judging the body, so each message applies its own length rule. A non-zero
// version is ignored for ping, pong and the bind messages; for the others it gives an empty
// message instead of an error. A type without a case falls out of the switch to the final error.
base::Result<Message> Parse(Span p) {
  if (p.size() < kMessageHeaderLen) return base::Unexpected(ErrShortMessage);
  const uint8_t type = p[0];
  const uint8_t version = p[1];
  const Span body = p.subspan(kMessageHeaderLen);
  switch (MessageType(type)) {
    case MessageType::kPing: {
      Ping m;
      if (body.size() < m.TxID.size()) return base::Unexpected(ErrShortMessage);
      std::memcpy(m.TxID.data(), body.data(), m.TxID.size());
      // Counts everything after the TxID as padding first; the key's 32 bytes are taken off again
      // if one is found. A 44-byte body thus gives padding 0 with a key and 32 without.
      m.Padding = int(body.size() - m.TxID.size());
      const Span rest = body.subspan(m.TxID.size());
      // A tail shorter than a key is padding whatever its bytes are, and 32 leading zeros mean
      // that no key was sent.
      if (rest.size() >= kKeyLen && !AllZero(rest.first(kKeyLen))) {
        m.NodeKey = types::key::NodePublicFromRaw32(rest.first(kKeyLen));
        m.Padding -= int(kKeyLen);
      }
      return m;
    }
    case MessageType::kPong: {
      Pong m;
      // Bytes beyond the 30 needed are ignored.
      if (body.size() < m.TxID.size() + kEpLength) return base::Unexpected(ErrShortMessage);
      std::memcpy(m.TxID.data(), body.data(), m.TxID.size());
      m.Src = GetAddrPort(body.data() + m.TxID.size());
      return m;
    }
    case MessageType::kCallMeMaybe: {
      CallMeMaybe m;
      // A newer version or a broken element structure reads as no candidates.
      if (version != kV0 || body.empty() || body.size() % kEpLength != 0) return m;
      m.MyNumber.reserve(body.size() / kEpLength);
      for (size_t off = 0; off < body.size(); off += kEpLength) {
        m.MyNumber.push_back(GetAddrPort(body.data() + off));
      }
      return m;
    }
    case MessageType::kBindUDPRelayEndpoint:
      return Bind<BindUDPRelayEndpoint>(body);
    case MessageType::kBindUDPRelayEndpointChallenge:
      return Bind<BindUDPRelayEndpointChallenge>(body);
    case MessageType::kBindUDPRelayEndpointAnswer:
      return Bind<BindUDPRelayEndpointAnswer>(body);
    case MessageType::kCallMeMaybeVia: {
      CallMeMaybeVia m;
      // Returns before looking at the body, so even a 3-byte body of a newer version is accepted.
      // The result has no addresses, and its marshalled form would be refused by decode.
      if (version != kV0) return m;
      if (base::Error err = decode(body, static_cast<UDPRelayEndpoint&>(m))) {
        return base::Unexpected(err);
      }
      return m;
    }
    case MessageType::kAllocateUDPRelayEndpointRequest: {
      AllocateUDPRelayEndpointRequest m;
      if (version != kV0) return m;
      // Needs 68 bytes and ignores more. The two keys are taken as they come, zero keys included.
      if (body.size() < 2 * kKeyLen + 4) return base::Unexpected(ErrShortMessage);
      m.ClientDisco[0] = types::key::DiscoPublicFromRaw32(body.subspan(0, kKeyLen));
      m.ClientDisco[1] = types::key::DiscoPublicFromRaw32(body.subspan(kKeyLen, kKeyLen));
      m.Generation = Be32(body.data() + 2 * kKeyLen);
      return m;
    }
    case MessageType::kAllocateUDPRelayEndpointResponse: {
      AllocateUDPRelayEndpointResponse m;
      if (version != kV0) return m;
      // The generation precedes the relay block, so the shortest accepted body is 4 + 142 = 146
      // bytes.
      if (body.size() < 4) return base::Unexpected(ErrShortMessage);
      m.Generation = Be32(body.data());
      if (base::Error err = decode(body.subspan(4), static_cast<UDPRelayEndpoint&>(m))) {
        return base::Unexpected(err);
      }
      return m;
    }
  }
  return base::Unexpected(base::Errorf("unknown message type 0x%02x", int(type)));
}

std::string MessageSummary(const Message& m) {
  return std::visit(
      [](const auto& msg) -> std::string {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, Ping>) {
          // Six of the twelve TxID bytes are enough to match a ping with its pong in a log.
          return base::Sprintf("ping tx=%x padding=%v", Span(msg.TxID).first(6), msg.Padding);
        } else if constexpr (std::is_same_v<T, Pong>) {
          return base::Sprintf("pong tx=%x", Span(msg.TxID).first(6));
        } else if constexpr (std::is_same_v<T, CallMeMaybe>) {
          return "call-me-maybe";
        } else if constexpr (std::is_same_v<T, BindUDPRelayEndpoint>) {
          return "bind-udp-relay-endpoint";
        } else if constexpr (std::is_same_v<T, BindUDPRelayEndpointChallenge>) {
          return "bind-udp-relay-endpoint-challenge";
        } else if constexpr (std::is_same_v<T, BindUDPRelayEndpointAnswer>) {
          return "bind-udp-relay-endpoint-answer";
        } else if constexpr (std::is_same_v<T, CallMeMaybeVia>) {
          return "call-me-maybe-via";
        } else if constexpr (std::is_same_v<T, AllocateUDPRelayEndpointRequest>) {
          return "allocate-udp-relay-endpoint-request";
        } else {
          // A message type added to the variant without a branch above stops the build here
          // instead of being logged under this name.
          static_assert(std::is_same_v<T, AllocateUDPRelayEndpointResponse>);
          return "allocate-udp-relay-endpoint-response";
        }
      },
      m);
}

base::netip::Addr VARUMagicIPAddr() { return base::netip::AddrFrom4({127, 3, 3, 40}); }

// The flag byte and the key take a fixed 33 bytes, so the port is at offset 33, the address length
// at 35 and the address at 37. An IPv4 source gives 43 bytes before the payload.
std::vector<uint8_t> ToPCAPFrame(AddrPort src, const NodePublic& varuNodeKey, Span payload) {
  Bytes b;
  b.reserve(128);
  const base::netip::Addr a = src.Addr();
  b.push_back(a == VARUMagicIPAddr() ? 1 : 0);
  // A missing key still takes its 32 bytes, which keeps the later offsets fixed.
  if (varuNodeKey.IsZero()) {
    b.resize(b.size() + kKeyLen, 0);
  } else {
    varuNodeKey.AppendTo(b);
  }
  auto putLe16 = [&b](size_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
  };
  putLe16(src.Port());
  const Bytes addr = a.AsSlice();
  const std::string_view zone = a.Zone();
  // The zone's text follows the address bytes and is counted in the same length: fe80::1%eth0
  // gives 16 + 4 = 20.
  putLe16(addr.size() + zone.size());
  b.insert(b.end(), addr.begin(), addr.end());
  b.insert(b.end(), zone.begin(), zone.end());
  putLe16(payload.size());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

bool LooksLikeSealed(Span pkt) {
  return pkt.size() >= kHeaderLen && std::equal(kMagic.begin(), kMagic.end(), pkt.begin());
}

// The packet must hold at least kHeaderLen bytes, since subspan doesn't check. The key is only a
// claim until the box opens under it.
DiscoPublic SealedSender(Span pkt) {
  return types::key::DiscoPublicFromRaw32(pkt.subspan(kMagic.size(), kKeyLen));
}

// Seals before touching dst, which is why a failure leaves it unchanged. The box already has its
// nonce in front and its authenticator, so only magic and sender key are added.
base::Error AppendSealed(Bytes& dst, const DiscoPublic& sender, const DiscoShared& shared,
                         Span plaintext) {
  auto box = shared.Seal(plaintext);
  if (!box) return box.error();
  dst.reserve(dst.size() + kHeaderLen + box->size());
  dst.insert(dst.end(), kMagic.begin(), kMagic.end());
  sender.AppendTo(dst);
  dst.insert(dst.end(), box->begin(), box->end());
  return nullptr;
}

base::Error AppendSealedMessage(Bytes& dst, const DiscoPublic& sender, const DiscoShared& shared,
                                const Message& m) {
  Bytes plain;
  AppendMarshal(m, plain);
  return AppendSealed(dst, sender, shared, plain);
}

base::Result<Bytes> OpenSealed(Span pkt, const DiscoShared& shared) {
  if (pkt.size() < kMinSealedLen || !LooksLikeSealed(pkt)) return base::Unexpected(ErrNotSealed);
  return shared.Open(pkt.subspan(kHeaderLen));
}

base::Result<Opened> OpenAndParse(Span pkt, const DiscoPrivate& self) {
  // This check must come before SealedSender, which reads the key without testing the length. The
  // limit is 38 + 24 + 16 = 78 bytes.
  if (pkt.size() < kMinSealedLen || !LooksLikeSealed(pkt)) return base::Unexpected(ErrNotSealed);
  Opened out;
  out.Sender = SealedSender(pkt);
  // A zero or low-order sender key from the wire is refused here, as an error.
  auto shared = self.Shared(out.Sender);
  if (!shared) return base::Unexpected(shared.error());
  auto plain = OpenSealed(pkt, *shared);
  if (!plain) return base::Unexpected(plain.error());
  auto msg = Parse(*plain);
  if (!msg) return base::Unexpected(msg.error());
  out.Msg = std::move(*msg);
  return out;
}

}  // namespace disco
