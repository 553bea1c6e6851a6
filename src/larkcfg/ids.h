// Identifiers of the coordination records: numeric IDs (JSON numbers, decimal text as map keys)
// and stable text IDs.
#pragma once

#include <charconv>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/format.h"
#include "base/json/json.h"

namespace larkcfg {

namespace internal {

// A signed 64-bit identifier: a JSON number on the wire; String gives Tag's prefix and the
// number for logs; MarshalText (decimal) is its form as a JSON map key.
template <class Tag>
class IntID {
 public:
  constexpr IntID() = default;
  constexpr explicit IntID(int64_t v) : v_(v) {}
  constexpr int64_t value() const { return v_; }

  bool IsZero() const { return v_ == 0; }
  std::string String() const { return std::string(Tag::kPrefix) + std::to_string(v_); }

  void MarshalJSON(base::json::Writer& w) const { w.Int(v_); }
  base::Error UnmarshalJSON(std::string_view raw) {
    if (raw == "null") return nullptr;  // null leaves the value as it was
    int64_t v = 0;
    // A plain integer, the usual form, is read directly; the rest gets the decoder's checks.
    std::string_view digits = raw.starts_with('-') ? raw.substr(1) : raw;
    auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    bool plain = !digits.empty() && (digits[0] != '0' || digits.size() == 1) &&
                 r.ec == std::errc() && r.ptr == raw.data() + raw.size();
    if (!plain) {
      if (base::Error err = base::json::Unmarshal(raw, v)) return err;
    }
    v_ = v;
    return nullptr;
  }
  std::string MarshalText() const { return std::to_string(v_); }
  // Decimal text (a JSON map key); the value is unchanged on failure.
  base::Error UnmarshalText(std::string_view text) {
    int64_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
      return base::Errorf("invalid ID text %q", text);
    }
    v_ = v;
    return nullptr;
  }

  friend constexpr bool operator==(IntID, IntID) = default;
  friend constexpr auto operator<=>(IntID, IntID) = default;

 private:
  int64_t v_ = 0;
};

// A text identifier: a JSON string; String is the text itself.
template <class Tag>
class TextID {
 public:
  TextID() = default;
  explicit TextID(std::string v) : v_(std::move(v)) {}
  const std::string& value() const { return v_; }

  bool IsZero() const { return v_.empty(); }
  const std::string& String() const { return v_; }
  std::string MarshalText() const { return v_; }
  base::Error UnmarshalText(std::string_view text) {
    v_.assign(text);
    return nullptr;
  }

  friend bool operator==(const TextID&, const TextID&) = default;
  friend auto operator<=>(const TextID&, const TextID&) = default;

 private:
  std::string v_;
};

struct NodeIDTag {
  static constexpr std::string_view kPrefix = "nodeid:";
};
struct UserIDTag {
  static constexpr std::string_view kPrefix = "userid:";
};
struct StableNodeIDTag {};

}  // namespace internal

// The node number the coordination server assigns; "nodeid:%d".
using NodeID = internal::IntID<internal::NodeIDTag>;
// A user number; "userid:%d".
using UserID = internal::IntID<internal::UserIDTag>;
// A node's stable text identifier, surviving re-registration.
using StableNodeID = internal::TextID<internal::StableNodeIDTag>;

}  // namespace larkcfg

template <class Tag>
struct std::hash<larkcfg::internal::IntID<Tag>> {
  size_t operator()(larkcfg::internal::IntID<Tag> id) const {
    return std::hash<int64_t>()(id.value());
  }
};
template <class Tag>
struct std::hash<larkcfg::internal::TextID<Tag>> {
  size_t operator()(const larkcfg::internal::TextID<Tag>& id) const {
    return std::hash<std::string>()(id.value());
  }
};
