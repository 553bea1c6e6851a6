// IP protocol numbers with a display name, a short text form for configuration text and a
// JSON form (always the bare number).
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json/json.h"

namespace types::ipproto {

// The IP protocol number of a packet or a filter rule.
class Proto {
 public:
  constexpr Proto() = default;
  constexpr Proto(uint8_t n) : n_(n) {}  // NOLINT: a protocol is its number
  constexpr operator uint8_t() const { return n_; }

  // The display name ("TCP", "ICMPv4", ...), or "IPProto-%d" for unnamed numbers.
  std::string String() const;
  // The short text: the lower-case name where the number has one, else the decimal number.
  std::string MarshalText() const;
  // Reads a decimal number 0-255 or one of the protocol names (any case); empty text is 0.
  // An unknown name fails with a visible error "proto name %q not known; use protocol number
  // 0-255" and leaves the number unchanged.
  base::Error UnmarshalText(std::string_view text);

  // Always the bare number.
  void MarshalJSON(base::json::Writer& w) const { w.Uint(n_); }
  // A number or a string; a string's quotes are dropped without escape processing and the
  // rest read as UnmarshalText reads it.
  base::Error UnmarshalJSON(std::string_view raw);

  friend constexpr bool operator==(Proto, Proto) = default;
  friend constexpr auto operator<=>(Proto, Proto) = default;

 private:
  uint8_t n_ = 0;
};

inline constexpr Proto Unknown = 0x00;
inline constexpr Proto Fragment = 0xFF;
inline constexpr Proto ICMPv4 = 0x01;
inline constexpr Proto IGMP = 0x02;
inline constexpr Proto ICMPv6 = 0x3a;
inline constexpr Proto TCP = 0x06;
inline constexpr Proto UDP = 0x11;
inline constexpr Proto DCCP = 0x21;
inline constexpr Proto GRE = 0x2f;
inline constexpr Proto SCTP = 0x84;
// The system's in-band message protocol between peers.
inline constexpr Proto LKMP = 0x63;

}  // namespace types::ipproto
