// Log stream identifiers: the private ID that only the logging node holds and the public ID
// derived from it (its SHA-256 digest). Both are plain comparable values; all zero means none.
// Text form: 64 lower-case hex digits, no prefix; in JSON a string of that text.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace types::logid {

class PublicID;

// The secret half of a log stream identifier.
class PrivateID {
 public:
  PrivateID() = default;

  std::string String() const;
  std::string MarshalText() const { return String(); }
  void AppendText(std::string& dst) const;
  // Parses 64 hex digits (either case). Errors: "logid.PrivateID: invalid hex length: %d",
  // "logid.PrivateID: invalid hex character: %c". On failure the ID is unchanged.
  base::Error UnmarshalText(std::string_view text);

  bool IsZero() const;
  int Compare(const PrivateID& other) const;
  bool Less(const PrivateID& other) const { return Compare(other) < 0; }

  // The SHA-256 digest of the 32 bytes.
  PublicID Public() const;

  friend bool operator==(const PrivateID&, const PrivateID&) = default;
  friend auto operator<=>(const PrivateID&, const PrivateID&) = default;

 private:
  friend struct std::hash<PrivateID>;
  std::array<uint8_t, 32> b_{};
};

// The shareable half of a log stream identifier.
class PublicID {
 public:
  PublicID() = default;

  std::string String() const;
  std::string MarshalText() const { return String(); }
  void AppendText(std::string& dst) const;
  // Parses as ParsePublicID does; on failure the ID is unchanged.
  base::Error UnmarshalText(std::string_view text);

  bool IsZero() const;
  int Compare(const PublicID& other) const;
  bool Less(const PublicID& other) const { return Compare(other) < 0; }

  friend bool operator==(const PublicID&, const PublicID&) = default;
  friend auto operator<=>(const PublicID&, const PublicID&) = default;

 private:
  friend class PrivateID;
  friend struct std::hash<PublicID>;
  std::array<uint8_t, 32> b_{};
};

// Parses 64 hex digits. Errors: "logid.ParsePublicID: invalid hex length: %d",
// "logid.ParsePublicID: invalid hex character: %c".
base::Result<PublicID> ParsePublicID(std::string_view text);

namespace internal {
size_t Hash(const std::array<uint8_t, 32>& b);
}  // namespace internal

}  // namespace types::logid

template <>
struct std::hash<types::logid::PrivateID> {
  size_t operator()(const types::logid::PrivateID& id) const {
    return types::logid::internal::Hash(id.b_);
  }
};
template <>
struct std::hash<types::logid::PublicID> {
  size_t operator()(const types::logid::PublicID& id) const {
    return types::logid::internal::Hash(id.b_);
  }
};
