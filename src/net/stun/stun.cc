/*
 * Builds and parses STUN Binding messages as flat big-endian bytes. Both parsers start with
 * HeaderOK, which guarantees the 20 header bytes that the later fixed-offset reads need, then
 * check the message type and walk the attributes through ForeachAttr. The visitors collect what
 * they find in locals, and the verdict falls after the walk. Request writes at fixed offsets, and
 * ParseBindingRequest recognises its output by the same SOFTWARE text and a recomputed
 * fingerprint.
 */
#include "net/stun/stun.h"

#include <cstring>
#include <string_view>

#include "base/endian.h"
#include "base/rand.h"

namespace net::stun {

namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;
// The code of XOR-MAPPED-ADDRESS before RFC 5389 gave it the comprehension-required value.
constexpr uint16_t kAttrXorMappedAddressAlt = 0x8020;
constexpr uint16_t kAttrSoftware = 0x8022;
constexpr uint16_t kAttrFingerprint = 0x8028;
constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr uint32_t kFingerprintXor = 0x5354554E;
constexpr size_t kHeaderLen = 20;
constexpr std::string_view kSoftware = "zaredoro";

// CRC-32 with the IEEE 802.3 polynomial (reflected 0xEDB88320), as FINGERPRINT uses it.
struct CRCTable {
  // Entry i holds the result of eight shift steps on byte i. kCRC is constexpr, so the table is
  // built at compile time.
  uint32_t t[256];
  constexpr CRCTable() : t() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
  }
};
constexpr CRCTable kCRC;

// Starts from all ones and inverts at the end; empty input gives 0.
uint32_t CRC32(std::span<const uint8_t> b) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t x : b) c = kCRC.t[(c ^ x) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint32_t Fingerprint(std::span<const uint8_t> b) { return CRC32(b) ^ kFingerprintXor; }

// The size test must come first, because the other two read up to byte 7.
bool HeaderOK(std::span<const uint8_t> b) {
  return b.size() >= kHeaderLen && (b[0] & 0xC0) == 0 && base::Be32(b.data() + 4) == kMagicCookie;
}

// Needs a b that passed HeaderOK: the ID is bytes 8 to 19.
TxID TxOf(std::span<const uint8_t> b) {
  TxID tx;
  std::memcpy(tx.b.data(), b.data() + 8, tx.b.size());
  return tx;
}

// Walks the attributes of a, calling visit(type, value) for each; stops at the first error.
template <class F>
base::Error ForeachAttr(std::span<const uint8_t> a, F&& visit) {
  while (!a.empty()) {
    if (a.size() < 4) return ErrMalformedAttrs;
    uint16_t type = base::Be16(a.data());
    size_t len = base::Be16(a.data() + 2);
    // Values are padded to a multiple of 4: a length of 5 takes up 8 bytes, but visit sees just
    // the 5.
    size_t padded = (len + 3) & ~size_t(3);
    // At least 4 bytes are left here, so the subtraction cannot wrap.
    if (padded > a.size() - 4) return ErrMalformedAttrs;
    if (base::Error e = visit(type, a.subspan(4, len))) return e;
    a = a.subspan(4 + padded);
  }
  return {};
}

// Decodes an address attribute value; key, when given, is the 16-byte XOR key (cookie and
// transaction ID).
base::Result<base::netip::AddrPort> DecodeAddr(std::span<const uint8_t> v, const uint8_t* key) {
  if (v.size() < 4) return base::Unexpected(ErrMalformedAttrs);
  uint8_t family = v[1];
  uint16_t port = base::Be16(v.data() + 2);
  size_t n;
  if (family == 1) {
    n = 4;
  } else if (family == 2) {
    n = 16;
  } else {
    return base::Unexpected(ErrMalformedAttrs);
  }
  // Checked again because the size needed depends on the family: 8 bytes for IPv4, 20 for IPv6.
  if (v.size() < 4 + n) return base::Unexpected(ErrMalformedAttrs);
  uint8_t ip[16];
  std::memcpy(ip, v.data() + 4, n);
  if (key) {
    // The port is XORed with the cookie's upper half: 0x2C84 ^ 0x2112 = 0x0D96, which is 3478.
    port ^= uint16_t(kMagicCookie >> 16);
    // IPv4 uses key bytes 0-3, the cookie; IPv6 runs on through the transaction ID.
    for (size_t i = 0; i < n; i++) ip[i] ^= key[i];
  }
  base::netip::Addr a;
  if (n == 4) {
    a = base::netip::AddrFrom4({ip[0], ip[1], ip[2], ip[3]});
  } else {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), ip, 16);
    a = base::netip::AddrFrom16(b).Unmap();
  }
  return base::netip::AddrPortFrom(a, port);
}

}  // namespace

const base::Error& ErrNotSTUN = base::Sentinel("response is not a STUN packet");
const base::Error& ErrNotSuccessResponse = base::Sentinel("STUN packet is not a response");
const base::Error& ErrMalformedAttrs = base::Sentinel("STUN response has malformed attributes");
const base::Error& ErrNotBindingRequest = base::Sentinel("STUN request not a binding request");
const base::Error& ErrWrongSoftware =
    base::Sentinel("STUN request came from non-Larkspire software");
const base::Error& ErrNoFingerprint = base::Sentinel("STUN request didn't end in fingerprint");
const base::Error& ErrWrongFingerprint = base::Sentinel("STUN request had bogus fingerprint");

std::string TxID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(24);
  for (uint8_t x : b) {
    // High half first, so 0x0a becomes "0a" and the text always has 24 characters.
    s.push_back(kHex[x >> 4]);
    s.push_back(kHex[x & 15]);
  }
  return s;
}

TxID NewTxID() {
  TxID tx;
  base::CryptoRandom(tx.b);
  return tx;
}

bool Is(std::span<const uint8_t> b) { return HeaderOK(b); }

std::array<uint8_t, kRequestSize> Request(const TxID& tx) {
  std::array<uint8_t, kRequestSize> b{};
  base::PutBe16(&b[0], kBindingRequest);
  // Counts what follows the header: 12 bytes of SOFTWARE and 8 of FINGERPRINT.
  base::PutBe16(&b[2], uint16_t(kRequestSize - kHeaderLen));
  base::PutBe32(&b[4], kMagicCookie);
  std::memcpy(&b[8], tx.b.data(), tx.b.size());
  base::PutBe16(&b[20], kAttrSoftware);
  base::PutBe16(&b[22], uint16_t(kSoftware.size()));
  // The 8 characters end exactly at offset 32 and need no padding; text of another length would
  // move the offsets below and kRequestSize.
  std::memcpy(&b[24], kSoftware.data(), kSoftware.size());
  base::PutBe16(&b[32], kAttrFingerprint);
  base::PutBe16(&b[34], 4);
  // Must be written last: it covers bytes 0-31, including the length field, which already counts
  // this attribute.
  base::PutBe32(&b[36], Fingerprint(std::span(b).first(32)));
  return b;
}

base::Result<Response> ParseResponse(std::span<const uint8_t> b) {
  if (!HeaderOK(b)) return base::Unexpected(ErrNotSTUN);
  Response r;
  r.tx = TxOf(b);
  if (base::Be16(b.data()) != kBindingSuccess) return base::Unexpected(ErrNotSuccessResponse);
  size_t len = base::Be16(b.data() + 2);
  // HeaderOK rules out a wrap here. A shorter length is accepted, and the bytes beyond it are not
  // walked.
  if (len > b.size() - kHeaderLen) return base::Unexpected(ErrMalformedAttrs);
  uint8_t key[16];
  std::memcpy(key, b.data() + 4, 16);
  base::netip::AddrPort xorAddr, plainAddr;
  base::Error err =
      ForeachAttr(b.subspan(kHeaderLen, len), [&](uint16_t type, std::span<const uint8_t> v) {
        // Other attributes are passed over, whatever their content.
        if (type != kAttrXorMappedAddress && type != kAttrXorMappedAddressAlt &&
            type != kAttrMappedAddress) {
          return base::Error();
        }
        bool isXor = type != kAttrMappedAddress;
        auto a = DecodeAddr(v, isXor ? key : nullptr);
        // A bad address ends the walk, even if a valid one follows or came before.
        if (!a) return a.error();
        (isXor ? xorAddr : plainAddr) = *a;
        return base::Error();
      });
  if (err) return base::Unexpected(err);
  // Chosen after the walk, so the XOR form wins in either order; with neither present the response
  // counts as malformed.
  if (xorAddr.IsValid()) {
    r.addr = xorAddr;
  } else if (plainAddr.IsValid()) {
    r.addr = plainAddr;
  } else {
    return base::Unexpected(ErrMalformedAttrs);
  }
  return r;
}

base::Result<TxID> ParseBindingRequest(std::span<const uint8_t> b) {
  if (!HeaderOK(b)) return base::Unexpected(ErrNotSTUN);
  if (base::Be16(b.data()) != kBindingRequest) return base::Unexpected(ErrNotBindingRequest);
  TxID tx = TxOf(b);
  bool software = false;
  uint16_t lastType = 0;
  // Stays empty when no FINGERPRINT has a 4-byte value, which keeps that case apart from a
  // checksum of 0.
  std::optional<uint32_t> fingerprint;
  base::Error err =
      ForeachAttr(b.subspan(kHeaderLen), [&](uint16_t type, std::span<const uint8_t> v) {
        // Recorded for unknown types too, so that anything after FINGERPRINT is noticed.
        lastType = type;
        if (type == kAttrSoftware && v.size() == kSoftware.size() &&
            std::memcmp(v.data(), kSoftware.data(), v.size()) == 0) {
          software = true;
        }
        if (type == kAttrFingerprint && v.size() == 4) fingerprint = base::Be32(v.data());
        return base::Error();
      });
  if (err) return base::Unexpected(err);
  // Software is judged before the fingerprint, so a request from another client gets
  // ErrWrongSoftware even if its fingerprint is good.
  if (!software) return base::Unexpected(ErrWrongSoftware);
  if (lastType != kAttrFingerprint) return base::Unexpected(ErrNoFingerprint);
  // The last attribute is FINGERPRINT, so b holds at least its 8 bytes after the header.
  if (!fingerprint || *fingerprint != Fingerprint(b.first(b.size() - 8))) {
    return base::Unexpected(ErrWrongFingerprint);
  }
  return tx;
}

}  // namespace net::stun

// Mixes the first 8 ID bytes by multiplication, XORs in the last 4, then folds high bits into the
// low ones. memcpy avoids unaligned reads; the result depends on the machine's byte order.
size_t std::hash<net::stun::TxID>::operator()(const net::stun::TxID& t) const noexcept {
  uint64_t a, c;
  uint32_t d;
  std::memcpy(&a, t.b.data(), 8);
  std::memcpy(&d, t.b.data() + 8, 4);
  c = a * 0x9E3779B97F4A7C15ull ^ d;
  return size_t(c ^ (c >> 29));
}
