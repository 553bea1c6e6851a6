// Machine keys: the Curve25519 key that identifies the machine to the coordination server, and
// its public half (also the type of the server's own key).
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

namespace types::key {

class MachinePublic;

// The machine's private key. Wiped on destruction; no == (use Equal, constant time) and no hash.
// Text form "privkey:" + 64 hex digits (the same as NodePrivate's), through AppendText and
// MarshalText only; %v and %s print a placeholder.
class MachinePrivate {
 public:
  MachinePrivate() = default;
  bool operator==(const MachinePrivate&) const = delete;

  // Reports whether this is the zero key, in constant time.
  bool IsZero() const;
  // Reports whether the two keys are equal, in constant time.
  bool Equal(const MachinePrivate& other) const;
  // The public half. The zero key gives the zero MachinePublic.
  MachinePublic Public() const;
  // A copy of the 32 bytes, itself wiped on destruction.
  base::crypto::X25519PrivateKey UntypedBytes() const { return k_; }

  void AppendText(std::string& dst) const;
  std::string MarshalText() const;
  // Parses "privkey:" + 64 hex digits; on failure the key is unchanged.
  base::Error UnmarshalText(std::string_view text);

  // Prints "privkey:[redacted]" under every verb.
  void Format(base::FmtState& f, char32_t verb) const;

 private:
  friend MachinePrivate NewMachine();
  base::crypto::X25519PrivateKey k_;
};

// A new random machine private key, clamped for Curve25519.
MachinePrivate NewMachine();

// A machine's public key; plain value. Text form "mkey:" + 64 hex digits.
class MachinePublic {
 public:
  static constexpr size_t kSize = 32;

  MachinePublic() = default;

  bool IsZero() const;
  std::string String() const;
  void AppendText(std::string& dst) const;
  std::string MarshalText() const { return String(); }
  // Parses "mkey:" + 64 hex digits; on failure the key is unchanged.
  base::Error UnmarshalText(std::string_view text);

  // A fresh copy of the 32 bytes.
  std::vector<uint8_t> UntypedBytes() const { return {k_.begin(), k_.end()}; }
  // "[" + the first five characters of the key's standard base64 + "]"; "" for the zero key.
  std::string ShortString() const;

  friend bool operator==(const MachinePublic&, const MachinePublic&) = default;
  friend auto operator<=>(const MachinePublic&, const MachinePublic&) = default;

 private:
  friend MachinePublic MachinePublicFromRaw32(std::span<const uint8_t> raw);
  friend class MachinePrivate;
  friend struct std::hash<MachinePublic>;
  std::array<uint8_t, kSize> k_{};
};

// Parses exactly 64 hex digits with no prefix.
base::Result<MachinePublic> ParseMachinePublicUntyped(std::string_view text);
// The key of exactly 32 raw bytes; any other length stops the process ("input has wrong size").
MachinePublic MachinePublicFromRaw32(std::span<const uint8_t> raw);

namespace internal {
size_t HashKeyBytes(std::span<const uint8_t> b);
}  // namespace internal

}  // namespace types::key

template <>
struct std::hash<types::key::MachinePublic> {
  size_t operator()(const types::key::MachinePublic& k) const {
    return types::key::internal::HashKeyBytes(k.k_);
  }
};
