// The STUN messages (RFC 5389) exchanged with the STUN service of relay nodes: a Binding request
// with SOFTWARE and FINGERPRINT, and the Binding success response that names the public address
// the request came from. Stateless: three operations on caller-owned bytes, nothing kept.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/errors.h"
#include "base/netip/netip.h"

namespace net::stun {

// A 12-byte STUN transaction ID, compared as raw bytes.
struct TxID {
  std::array<uint8_t, 12> b{};

  friend bool operator==(const TxID&, const TxID&) = default;
  friend auto operator<=>(const TxID&, const TxID&) = default;
  // Hexadecimal text of the 12 bytes.
  std::string String() const;
};

// A transaction ID drawn from the cryptographic random source.
TxID NewTxID();

// The size of every request that Request builds.
inline constexpr size_t kRequestSize = 40;
// The default STUN port of relay nodes.
inline constexpr uint16_t kDefaultPort = 3478;

// Failure values of the parsers, compared by identity.
extern const base::Error& ErrNotSTUN;             // "response is not a STUN packet"
extern const base::Error& ErrNotSuccessResponse;  // "STUN packet is not a response"
extern const base::Error& ErrMalformedAttrs;      // "STUN response has malformed attributes"
extern const base::Error& ErrNotBindingRequest;   // "STUN request not a binding request"
extern const base::Error& ErrWrongSoftware;       // "STUN request came from non-Larkspire software"
extern const base::Error& ErrNoFingerprint;       // "STUN request didn't end in fingerprint"
extern const base::Error& ErrWrongFingerprint;    // "STUN request had bogus fingerprint"

// The 40-byte Binding request for tx.
std::array<uint8_t, kRequestSize> Request(const TxID& tx);

// What a Binding success response says.
struct Response {
  TxID tx;                     // the transaction it answers
  base::netip::AddrPort addr;  // the address and port the responder saw the request come from
};

// Reads a Binding success response; an IPv4-mapped address comes back as IPv4.
base::Result<Response> ParseResponse(std::span<const uint8_t> b);

// Checks that b is a Binding request built by Request and returns its transaction ID.
base::Result<TxID> ParseBindingRequest(std::span<const uint8_t> b);

// Whether b passes the header test (20 bytes or more, top two bits zero, the magic cookie): the
// cheap check a receive path makes before handing a datagram to the parsers.
bool Is(std::span<const uint8_t> b);

}  // namespace net::stun

template <>
struct std::hash<net::stun::TxID> {
  size_t operator()(const net::stun::TxID& t) const noexcept;
};
