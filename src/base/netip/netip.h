// IP address value types: Addr (IPv4, IPv6, IPv6 with zone), AddrPort and Prefix.
//
// All three are small values that copy without allocation: an Addr is its 128-bit value plus a
// 32-bit handle naming its family and, for a zoned IPv6 address, its interned zone. Comparison,
// hashing and Prefix::Contains never allocate, so they are safe on the packet path.
//
// Text forms follow the conventional notation: dotted decimal for IPv4, RFC 5952 for IPv6
// ("2001:db8::1", "::ffff:1.2.3.4", "fe80::1%eth0"), "[::1]:80" and "10.0.0.0/8". Parsing is
// strict: no leading zeros in IPv4 octets or prefix lengths, at most four hex digits per group.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace base::netip {

class AddrPort;
class Prefix;

// An IP address. The default value is the invalid address (not IPv4, not IPv6).
class Addr {
 public:
  constexpr Addr() = default;

  // Reports whether this is a real address (IPv4 or IPv6), not the zero value.
  bool IsValid() const { return z_ != kZoneInvalid; }
  // Reports whether this is an IPv4 address (an IPv4-mapped IPv6 address is not).
  bool Is4() const { return z_ == kZone4; }
  // Reports whether this is an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
  bool Is4In6() const;
  // Reports whether this is an IPv6 address, including IPv4-mapped ones.
  bool Is6() const { return z_ >= kZone6; }

  // Address classes. IPv4-mapped addresses are classified as IPv6 addresses.
  bool IsLoopback() const;                 // 127.0.0.0/8, ::1
  bool IsPrivate() const;                  // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLinkLocalUnicast() const;         // 169.254/16, fe80::/10
  bool IsLinkLocalMulticast() const;       // 224.0.0.0/24, ffx2::/16
  bool IsInterfaceLocalMulticast() const;  // ffx1::/16
  bool IsMulticast() const;                // 224.0.0.0/4, ff00::/8
  bool IsUnspecified() const;              // 0.0.0.0, :: (without a zone)
  // Reports whether this is a global unicast address. Private IPv4 and unique local IPv6
  // addresses count as global unicast; the limited broadcast address does not.
  bool IsGlobalUnicast() const;

  // The IPv4 address inside an IPv4-mapped IPv6 address (dropping any zone); others unchanged.
  Addr Unmap() const;
  // The four bytes of an IPv4 or IPv4-mapped address. Calls base::Fatal on any other address.
  std::array<uint8_t, 4> As4() const;
  // The 16-byte form; IPv4 addresses come out IPv4-mapped, the zero Addr as all zeros.
  std::array<uint8_t, 16> As16() const;
  // The 4- or 16-byte form of the address, empty for the zero Addr.
  std::vector<uint8_t> AsSlice() const;
  // 32 for IPv4, 128 for IPv6, 0 for the zero Addr.
  int BitLen() const;

  // The IPv6 zone ("" when none, and always for IPv4). The view stays valid for the process.
  std::string_view Zone() const;
  // Reports whether this is an IPv6 address with a zone; cheaper than asking Zone().
  bool HasZone() const { return z_ >= kZoneFirst; }

  // The address as a big-endian 128-bit number, high and low halves; IPv4 addresses are held
  // IPv4-mapped (::ffff:a.b.c.d) and the zero Addr is all zeros. For range checks done as
  // integer compares.
  uint64_t High64() const { return hi_; }
  uint64_t Low64() const { return lo_; }
  // The same address with the given zone; "" removes it. IPv4 addresses are returned unchanged.
  Addr WithZone(std::string_view zone) const;

  // The next and previous addresses, keeping the zone; the zero Addr past either end.
  Addr Next() const;
  Addr Prev() const;

  // The prefix of the given length containing this address, its host bits cleared and its zone
  // dropped. The zero Addr yields the zero Prefix.
  Result<netip::Prefix> Prefix(int bits) const;

  // Total order: the zero Addr, then IPv4, then IPv6; within a family by value, then by zone.
  // Returns -1, 0 or +1.
  int Compare(const Addr& other) const;
  friend bool operator==(const Addr&, const Addr&) = default;
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
    return a.Compare(b) <=> 0;
  }

  // The text form; "invalid IP" for the zero Addr.
  std::string String() const;
  // Like String, but IPv6 with all eight groups as four hex digits and no "::" compression.
  std::string StringExpanded() const;
  // Appends the text form to dst (nothing for the zero Addr), without temporary strings.
  void AppendTo(std::string& dst) const;
  // The text form for serialisation: "" for the zero Addr.
  std::string MarshalText() const;
  // Parses the text form; "" gives the zero Addr. On failure *this becomes the zero Addr.
  Error UnmarshalText(std::string_view text);

 private:
  friend class netip::Prefix;
  friend struct std::hash<Addr>;
  friend struct std::hash<netip::AddrPort>;
  friend struct std::hash<netip::Prefix>;
  friend Addr AddrFrom4(std::array<uint8_t, 4> b);
  friend Addr AddrFrom16(std::array<uint8_t, 16> b);

  // Values of z_: the family, or for zoned IPv6 the zone's table index plus kZoneFirst.
  static constexpr uint32_t kZoneInvalid = 0;
  static constexpr uint32_t kZone4 = 1;
  static constexpr uint32_t kZone6 = 2;  // IPv6 without zone
  static constexpr uint32_t kZoneFirst = 3;

  constexpr Addr(uint64_t hi, uint64_t lo, uint32_t z) : hi_(hi), lo_(lo), z_(z) {}

  // The address as a big-endian 128-bit number; IPv4 is stored IPv4-mapped (::ffff:a.b.c.d).
  // The zero Addr is all zeros, so defaulted equality is value equality. Zones are interned, so
  // equal zones have equal handles.
  uint64_t hi_ = 0;
  uint64_t lo_ = 0;
  uint32_t z_ = kZoneInvalid;
};

// The IPv4 address with the given bytes.
Addr AddrFrom4(std::array<uint8_t, 4> b);
// The IPv6 address with the given bytes (IPv4-mapped bytes stay an IPv6 address).
Addr AddrFrom16(std::array<uint8_t, 16> b);
// An IPv4 address from 4 bytes or an IPv6 address from 16; nullopt for any other length.
std::optional<Addr> AddrFromSlice(std::span<const uint8_t> b);

Addr IPv4Unspecified();        // 0.0.0.0
Addr IPv6Unspecified();        // ::
Addr IPv6LinkLocalAllNodes();  // ff02::1
Addr IPv6Loopback();           // ::1

// Parses an IPv4 address ("192.0.2.1"), an IPv6 address ("2001:db8::1", "::ffff:192.0.2.1")
// or an IPv6 address with zone ("fe80::1%eth0"). The error quotes the input:
//   ParseAddr("1.2.3"): IPv4 address too short
Result<Addr> ParseAddr(std::string_view s);
// ParseAddr for constants in code: calls base::Fatal when s does not parse.
Addr MustParseAddr(std::string_view s);

// An IP address and a port.
class AddrPort {
 public:
  constexpr AddrPort() = default;

  // The address, by reference: hot paths read its fields in place rather than copy it.
  const netip::Addr& Addr() const { return addr_; }
  uint16_t Port() const { return port_; }
  // Reports whether the address is valid (the port may be anything, including 0).
  bool IsValid() const { return addr_.IsValid(); }

  // Orders by address, then port. Returns -1, 0 or +1.
  int Compare(const AddrPort& other) const;
  friend bool operator==(const AddrPort&, const AddrPort&) = default;
  friend std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b) {
    return a.Compare(b) <=> 0;
  }

  // "1.2.3.4:80" or "[::1]:80"; "invalid AddrPort" when the address is invalid.
  std::string String() const;
  // Appends the text form to dst (nothing when the address is invalid).
  void AppendTo(std::string& dst) const;
  // The text form for serialisation: "" when the address is invalid.
  std::string MarshalText() const;
  // Parses the text form; "" gives the zero AddrPort. On failure *this becomes the zero value.
  Error UnmarshalText(std::string_view text);

 private:
  friend AddrPort AddrPortFrom(netip::Addr addr, uint16_t port);
  friend struct std::hash<AddrPort>;
  netip::Addr addr_;
  uint16_t port_ = 0;
};

// The AddrPort of addr and port.
AddrPort AddrPortFrom(Addr addr, uint16_t port);
// Parses "1.2.3.4:80", "[::1]:80" or "[fe80::1%eth0]:80". IPv6 addresses need the brackets,
// IPv4 addresses must not have them.
Result<AddrPort> ParseAddrPort(std::string_view s);

// An IP prefix (CIDR block): an address and a prefix length. The address keeps its host bits
// (see Masked); it never has a zone.
class Prefix {
 public:
  constexpr Prefix() = default;

  // The address as given, host bits included.
  netip::Addr Addr() const { return addr_; }
  // The prefix length; -1 when the prefix is invalid.
  int Bits() const { return bits_; }
  // Reports whether the address is valid and the length fits its family.
  bool IsValid() const { return bits_ >= 0; }

  // The prefix with the host bits of its address cleared; the zero Prefix if invalid.
  Prefix Masked() const;
  // Reports whether addr lies in the prefix. Zoned addresses and addresses of the other
  // family (IPv4 vs IPv6, including IPv4-mapped) are never contained. Does not allocate.
  bool Contains(const netip::Addr& addr) const;
  // Reports whether the two prefixes share any address.
  bool Overlaps(const Prefix& other) const;
  // Reports whether the prefix holds exactly one address (/32 for IPv4, /128 for IPv6).
  bool IsSingleIP() const;

  // Orders by address (as Addr::Compare), then by length. Returns -1, 0 or +1.
  int Compare(const Prefix& other) const;
  friend bool operator==(const Prefix&, const Prefix&) = default;
  friend std::strong_ordering operator<=>(const Prefix& a, const Prefix& b) {
    return a.Compare(b) <=> 0;
  }

  // "10.0.0.0/8"; "invalid Prefix" when invalid.
  std::string String() const;
  // Appends the text form to dst: nothing for the zero Prefix, "invalid Prefix" for another
  // invalid one.
  void AppendTo(std::string& dst) const;
  // The text form for serialisation: "" for the zero Prefix.
  std::string MarshalText() const;
  // Parses the text form; "" gives the zero Prefix. On failure *this becomes the zero Prefix.
  Error UnmarshalText(std::string_view text);

 private:
  friend Prefix PrefixFrom(netip::Addr addr, int bits);
  friend struct std::hash<Prefix>;

  netip::Addr addr_;  // never zoned
  int16_t bits_ = -1;
};

// The prefix of addr (its zone dropped) and length bits. The result is invalid (Bits() == -1)
// when addr is invalid or bits is outside 0..addr.BitLen().
Prefix PrefixFrom(Addr addr, int bits);
// Parses "10.0.0.0/8" or "2001:db8::/32". Zones are refused; the length is decimal without
// sign or leading zeros.
Result<Prefix> ParsePrefix(std::string_view s);

// ---------------------------------------------------------------------------------------------
// Inline definitions of the hot-path operations.

inline Addr AddrFrom4(std::array<uint8_t, 4> b) {
  // Composed in 32 bits, which the compiler turns into one byte swap.
  const uint32_t v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  return Addr(0, 0xffff00000000ULL | v, Addr::kZone4);
}

inline std::array<uint8_t, 16> Addr::As16() const {
  // Big-endian halves; flow keys are built from this on the packet path.
  const uint64_t h = __builtin_bswap64(hi_), l = __builtin_bswap64(lo_);
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), &h, 8);
  std::memcpy(b.data() + 8, &l, 8);
  return b;
}

inline AddrPort AddrPortFrom(Addr addr, uint16_t port) {
  AddrPort p;
  p.addr_ = addr;
  p.port_ = port;
  return p;
}

inline bool Addr::IsLinkLocalUnicast() const {
  if (Is4()) return (uint32_t(lo_) >> 16) == 0xa9fe;
  return Is6() && (hi_ >> 48 & 0xffc0) == 0xfe80;
}

inline bool Addr::IsMulticast() const {
  if (Is4()) return (uint32_t(lo_) >> 28) == 0xe;
  return Is6() && (hi_ >> 56) == 0xff;
}

inline bool Addr::Is4In6() const { return Is6() && hi_ == 0 && (lo_ >> 32) == 0xffff; }

// The IPv4-mapped form keeps the IPv4 value in its low word already: only the family changes.
inline Addr Addr::Unmap() const { return Is4In6() ? Addr(0, lo_, kZone4) : *this; }

inline int Addr::BitLen() const { return z_ == kZoneInvalid ? 0 : z_ == kZone4 ? 32 : 128; }

inline bool Prefix::IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }

inline bool Prefix::Contains(const netip::Addr& addr) const {
  // A prefix's address is never zoned, so equal handles mean the same family and no zone in addr.
  if (bits_ < 0 || addr.z_ != addr_.z_) return false;
  // IPv4 is stored IPv4-mapped: its prefix bits start at bit 96.
  const unsigned n = unsigned(bits_) + (addr_.z_ == netip::Addr::kZone4 ? 96 : 0);
  const uint64_t dhi = addr.hi_ ^ addr_.hi_;
  const uint64_t dlo = addr.lo_ ^ addr_.lo_;
  if (n <= 64) return n == 0 || (dhi >> (64 - n)) == 0;
  return dhi == 0 && (dlo >> (128 - n)) == 0;
}

// The hash of an address's halves and a tag (family and zone, plus a port or prefix length).
// Each word is multiplied by its own odd constant, so every output bit depends on all the word's
// lower bits; the fold then carries the high bits down, as tables take slots from the low bits
// and may take shards from the top ones. Inline: tables keyed by addresses hash on every probe.
inline size_t HashAddrWords(uint64_t hi, uint64_t lo, uint64_t tag) {
  uint64_t h =
      lo * 0xbf58476d1ce4e5b9ULL ^ hi * 0x94d049bb133111ebULL ^ tag * 0xd6e8feb86659fd93ULL;
  return size_t(h ^ h >> 32);
}

}  // namespace base::netip

template <>
struct std::hash<base::netip::Addr> {
  size_t operator()(const base::netip::Addr& a) const noexcept {
    return base::netip::HashAddrWords(a.hi_, a.lo_, a.z_);
  }
};
template <>
struct std::hash<base::netip::AddrPort> {
  size_t operator()(const base::netip::AddrPort& p) const noexcept {
    const base::netip::Addr& a = p.addr_;
    return base::netip::HashAddrWords(a.hi_, a.lo_, a.z_ | uint64_t(p.port_) << 32);
  }
};
template <>
struct std::hash<base::netip::Prefix> {
  size_t operator()(const base::netip::Prefix& p) const noexcept {
    const base::netip::Addr& a = p.addr_;
    return base::netip::HashAddrWords(a.hi_, a.lo_, a.z_ | uint64_t(uint16_t(p.bits_)) << 32);
  }
};
