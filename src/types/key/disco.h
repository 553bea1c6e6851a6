// Discovery keys: the Curve25519 keys of the peer discovery protocol, the shared key of two of
// them and the symmetric sealing built on it, and the ordered pair of two public keys.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/box.h"
#include "base/crypto/x25519.h"
#include "base/errors.h"
#include "base/format.h"
#include "types/key/errors.h"

namespace types::key {

class DiscoPublic;
class DiscoShared;
namespace internal {
struct TestAccess;  // tests reach raw bytes through it
}  // namespace internal

// Key agreement with a zero key, on either side.
inline const base::Error& ErrSharedZeroKeys =
    base::Sentinel("can't compute shared secret with zero keys");
// Sealing or opening with a zero shared key.
inline const base::Error& ErrSealZeroKey = base::Sentinel("can't seal with zero key");
inline const base::Error& ErrOpenZeroKey = base::Sentinel("can't open with zero key");

// The private key of the discovery protocol. Wiped on destruction; no == (use Equal) and no
// hash; no text form; prints a placeholder.
class DiscoPrivate {
 public:
  DiscoPrivate() = default;
  bool operator==(const DiscoPrivate&) const = delete;

  // Reports whether this is the zero key, in constant time.
  bool IsZero() const;
  // Reports whether the two keys are equal, in constant time.
  bool Equal(const DiscoPrivate& other) const;
  // The public half. The zero key gives the zero DiscoPublic.
  DiscoPublic Public() const;
  // The NaCl box shared key of this key and peer. ErrSharedZeroKeys when either key is zero;
  // a low-order peer key is refused too.
  base::Result<DiscoShared> Shared(const DiscoPublic& peer) const;

  // Prints "[redacted]" under every verb.
  void Format(base::FmtState& f, char32_t verb) const;

 private:
  friend DiscoPrivate NewDisco();
  friend struct internal::TestAccess;
  base::crypto::X25519PrivateKey k_;
};

// A new random discovery private key, clamped for Curve25519.
DiscoPrivate NewDisco();

// A discovery public key; plain value. Text form "discokey:" + 64 hex digits.
class DiscoPublic {
 public:
  static constexpr size_t kSize = 32;

  DiscoPublic() = default;

  bool IsZero() const;
  std::string String() const;
  void AppendText(std::string& dst) const;
  std::string MarshalText() const { return String(); }
  // Parses "discokey:" + 64 hex digits; on failure the key is unchanged.
  base::Error UnmarshalText(std::string_view text);

  // Appends the 32 raw bytes to dst.
  void AppendTo(std::vector<uint8_t>& dst) const;
  // "d:" + the first 8 bytes as 16 hex digits; "" for the zero key.
  std::string ShortString() const;
  // Lexicographic byte order: -1, 0 or +1.
  int Compare(const DiscoPublic& other) const;

  friend bool operator==(const DiscoPublic&, const DiscoPublic&) = default;
  friend auto operator<=>(const DiscoPublic&, const DiscoPublic&) = default;

 private:
  friend DiscoPublic DiscoPublicFromRaw32(std::span<const uint8_t> raw);
  friend class DiscoPrivate;
  friend struct std::hash<DiscoPublic>;
  std::array<uint8_t, kSize> k_{};
};

// The key of exactly 32 raw bytes; any other length stops the process ("input has wrong size").
DiscoPublic DiscoPublicFromRaw32(std::span<const uint8_t> raw);

// The shared key of two discovery keys (Curve25519 point through HSalsa20, as NaCl's box
// precomputes it). Wiped on destruction; no == (use Equal); no text form.
class DiscoShared {
 public:
  DiscoShared() = default;
  bool operator==(const DiscoShared&) const = delete;

  // Reports whether this is the zero key, in constant time.
  bool IsZero() const;
  // Reports whether the two keys are equal, in constant time.
  bool Equal(const DiscoShared& other) const;

  // A fresh 24-byte nonce followed by the NaCl secretbox of cleartext under this key, 40 bytes
  // longer than cleartext. ErrSealZeroKey for the zero key.
  base::Result<std::vector<uint8_t>> Seal(std::span<const uint8_t> cleartext) const;
  // Opens the form of Seal. ErrOpenFailed for input shorter than a nonce or failing
  // authentication; ErrOpenZeroKey for the zero key.
  base::Result<std::vector<uint8_t>> Open(std::span<const uint8_t> sealed) const;

  // Prints "[redacted]" under every verb.
  void Format(base::FmtState& f, char32_t verb) const;

 private:
  friend class DiscoPrivate;
  base::crypto::SymmetricKey k_;
};

// Two discovery public keys in byte order: names a pair whatever order it was given in.
class SortedPairOfDiscoPublic {
 public:
  SortedPairOfDiscoPublic() = default;

  bool Equal(const SortedPairOfDiscoPublic& other) const { return *this == other; }
  // The two ShortString forms joined by " <=> ".
  std::string String() const;

  friend bool operator==(const SortedPairOfDiscoPublic&, const SortedPairOfDiscoPublic&) = default;

 private:
  friend SortedPairOfDiscoPublic NewSortedPairOfDiscoPublic(const DiscoPublic& a,
                                                            const DiscoPublic& b);
  friend struct std::hash<SortedPairOfDiscoPublic>;
  std::array<DiscoPublic, 2> k_{};
};

// The pair (a, b) when a sorts before b, else (b, a).
SortedPairOfDiscoPublic NewSortedPairOfDiscoPublic(const DiscoPublic& a, const DiscoPublic& b);

namespace internal {
size_t HashKeyBytes(std::span<const uint8_t> b);
}  // namespace internal

}  // namespace types::key

template <>
struct std::hash<types::key::DiscoPublic> {
  size_t operator()(const types::key::DiscoPublic& k) const {
    return types::key::internal::HashKeyBytes(k.k_);
  }
};

template <>
struct std::hash<types::key::SortedPairOfDiscoPublic> {
  size_t operator()(const types::key::SortedPairOfDiscoPublic& p) const {
    std::hash<types::key::DiscoPublic> h;
    return h(p.k_[0]) * 31 + h(p.k_[1]);
  }
};
