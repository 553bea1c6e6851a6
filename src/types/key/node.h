// Node keys: the node's Curve25519 private key (its WireGuard static key) and its public half,
// which identifies a peer.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/x25519.h"
#include "base/errors.h"
#include "base/format.h"
#include "types/key/errors.h"

namespace types::key {

class NodePublic;

// Sealing with a zero key, on either side.
inline const base::Error& ErrSealZeroKeys = base::Sentinel("can't seal with zero keys");
// Opening with a zero key, on either side.
inline const base::Error& ErrOpenZeroKeys = base::Sentinel("can't open with zero keys");

// The node's private key. The bytes are wiped on destruction; there is no == (compare with
// Equal, in constant time) and no hash, so it cannot be a map key. Text form "privkey:" + 64
// hex digits, reached only through AppendText and MarshalText; %v and %s print a placeholder.
class NodePrivate {
 public:
  // The zero key: no key.
  NodePrivate() = default;
  bool operator==(const NodePrivate&) const = delete;

  // Reports whether this is the zero key, in constant time.
  bool IsZero() const;
  // Reports whether the two keys are equal, in constant time.
  bool Equal(const NodePrivate& other) const;

  // The public half (X25519 of the base point). The zero key gives the zero NodePublic.
  NodePublic Public() const;
  // The raw key, for the WireGuard device.
  base::crypto::X25519PrivateKey UntypedBytes() const { return k_; }

  // Appends "privkey:" and the hex digits to dst.
  void AppendText(std::string& dst) const;
  std::string MarshalText() const;
  // Parses "privkey:" + 64 hex digits; on failure the key is unchanged.
  base::Error UnmarshalText(std::string_view text);

  // Seals cleartext to peer: a fresh 24-byte nonce followed by the NaCl box of cleartext, 40
  // bytes longer than cleartext. ErrSealZeroKeys when either key is zero.
  base::Result<std::vector<uint8_t>> SealTo(const NodePublic& peer,
                                            std::span<const uint8_t> cleartext) const;
  // Opens a message sealed by peer with SealTo. ErrOpenFailed for input shorter than a nonce or
  // a box that fails authentication; ErrOpenZeroKeys when either key is zero.
  base::Result<std::vector<uint8_t>> OpenFrom(const NodePublic& peer,
                                              std::span<const uint8_t> sealed) const;

  // Prints "privkey:[redacted]" under every verb.
  void Format(base::FmtState& f, char32_t verb) const;

 private:
  friend NodePrivate NewNode();
  base::crypto::X25519PrivateKey k_;
};

// A new random node private key, clamped for Curve25519.
NodePrivate NewNode();

// A node's public key. Plain value: comparable, ordered, hashable. Text form "nodekey:" + 64
// hex digits; the zero key is written in full.
class NodePublic {
 public:
  static constexpr size_t kSize = 32;

  // The zero key: no key.
  NodePublic() = default;

  bool IsZero() const;

  std::string String() const;
  void AppendText(std::string& dst) const;
  std::string MarshalText() const { return String(); }
  // Parses "nodekey:" + 64 hex digits; on failure the key is unchanged.
  base::Error UnmarshalText(std::string_view text);

  // The 64 hex digits without prefix.
  std::string UntypedHexString() const;
  // Appends the 32 raw bytes to dst.
  void AppendTo(std::vector<uint8_t>& dst) const;

  // "np" followed by the 32 key bytes.
  std::vector<uint8_t> MarshalBinary() const;
  // Reads the form of MarshalBinary. Errors: "missing/incorrect type prefix np", "incorrect len
  // for NodePublic (%d != 34)". On failure the key is unchanged.
  base::Error UnmarshalBinary(std::span<const uint8_t> data);

  // Lexicographic byte order: -1, 0 or +1.
  int Compare(const NodePublic& other) const;
  bool Less(const NodePublic& other) const { return Compare(other) < 0; }

  // "[" + the first five characters of the key's standard base64 + "]"; "" for the zero key.
  std::string ShortString() const;
  // "peer(" + base64 characters 0-3 + "…" + base64 characters 39-42 + ")".
  std::string WireGuardGoString() const;

  friend bool operator==(const NodePublic&, const NodePublic&) = default;
  friend auto operator<=>(const NodePublic&, const NodePublic&) = default;

 private:
  friend NodePublic NodePublicFromRaw32(std::span<const uint8_t> raw);
  friend NodePublic NodePublicWithBadOldPrefix(const NodePublic& k);
  friend class NodePrivate;
  friend struct std::hash<NodePublic>;
  std::array<uint8_t, kSize> k_{};
};

// Parses exactly 64 hex digits with no prefix.
base::Result<NodePublic> ParseNodePublicUntyped(std::string_view text);
// The key of exactly 32 raw bytes; any other length stops the process ("input has wrong size"),
// so callers check the length first.
NodePublic NodePublicFromRaw32(std::span<const uint8_t> raw);
// A copy of k whose first six bytes are 6D A7 74 D5 D7 74, so that its base64 begins
// "bad01dd0": the key given to expired peers.
NodePublic NodePublicWithBadOldPrefix(const NodePublic& k);

namespace internal {
size_t HashKeyBytes(std::span<const uint8_t> b);
}  // namespace internal

}  // namespace types::key

template <>
struct std::hash<types::key::NodePublic> {
  size_t operator()(const types::key::NodePublic& k) const {
    return types::key::internal::HashKeyBytes(k.k_);
  }
};
