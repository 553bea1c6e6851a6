// The challenge key that the coordination server sends in its early message.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace types::key {

// A challenge public key; plain value. Text form "chalpub:" + 64 hex digits.
class ChallengePublic {
 public:
  static constexpr size_t kSize = 32;

  ChallengePublic() = default;

  bool IsZero() const;
  std::string String() const;
  void AppendText(std::string& dst) const;
  std::string MarshalText() const { return String(); }
  // Parses "chalpub:" + 64 hex digits; on failure the key is unchanged.
  base::Error UnmarshalText(std::string_view text);

  friend bool operator==(const ChallengePublic&, const ChallengePublic&) = default;
  friend auto operator<=>(const ChallengePublic&, const ChallengePublic&) = default;

 private:
  friend struct std::hash<ChallengePublic>;
  std::array<uint8_t, kSize> k_{};
};

namespace internal {
size_t HashKeyBytes(std::span<const uint8_t> b);
}  // namespace internal

}  // namespace types::key

template <>
struct std::hash<types::key::ChallengePublic> {
  size_t operator()(const types::key::ChallengePublic& k) const {
    return types::key::internal::HashKeyBytes(k.k_);
  }
};
