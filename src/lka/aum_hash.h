// The hash that names one network-lock update.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace lka {

// A 32-byte hash of a network-lock update. Text form: unpadded standard base32 of the bytes.
class AUMHash {
 public:
  static constexpr size_t kSize = 32;

  AUMHash() = default;
  explicit AUMHash(const std::array<uint8_t, kSize>& b) : b_(b) {}

  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Errors: "lka.AUMHash.UnmarshalText: text wrong length: %d, want 32" when the text would not
  // decode to 32 bytes, "lka.AUMHash.UnmarshalText: %w" for a base32 error. On failure the hash
  // is unchanged.
  base::Error UnmarshalText(std::string_view text);

  bool IsZero() const { return b_ == std::array<uint8_t, kSize>{}; }
  const std::array<uint8_t, kSize>& Bytes() const { return b_; }

  friend bool operator==(const AUMHash&, const AUMHash&) = default;
  friend auto operator<=>(const AUMHash&, const AUMHash&) = default;

 private:
  std::array<uint8_t, kSize> b_{};
};

// The hash as messages insert it under "%x" ("%X" when upper): the hexadecimal of its text form.
std::string TextHex(const AUMHash& h, bool upper = false);

}  // namespace lka
