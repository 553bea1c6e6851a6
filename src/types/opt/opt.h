// Values that may be absent: Bool, a three-state boolean, and Value<T>, an optional payload with
// a presence flag. Both have a JSON form in which absence is `null`.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/errors.h"
#include "base/format.h"
#include "base/json/json.h"
#include "base/typename.h"

namespace types::opt {

// A three-state boolean held as its text: "true", "false", or unset ("" or "unset", the latter
// produced by reading JSON null). Any other text is invalid: Get treats it as unset and
// MarshalJSON refuses it. Equality is plain text equality, so "" and "unset" differ; compare
// Normalized() forms where both must count as unset.
class Bool {
 public:
  // The unset Bool ("").
  Bool() = default;
  // A Bool holding the given text as is.
  explicit Bool(std::string text) : v_(std::move(text)) {}

  // Stores "true" or "false".
  void Set(bool b) { v_ = b ? "true" : "false"; }
  // Stores the empty text (unset).
  void Clear() { v_.clear(); }
  // true for "true", false for "false", nullopt for every other text (unset or invalid).
  std::optional<bool> Get() const;
  // Whether the Bool is set and equal to b; an unset Bool equals neither true nor false.
  bool EqualBool(bool b) const;
  // The empty text when the stored text is "unset", otherwise the stored text.
  Bool Normalized() const;

  // The stored text.
  const std::string& String() const { return v_; }
  // Text form: the stored text.
  std::string MarshalText() const { return v_; }
  // Reads "true", "false", "unset" or ""; other texts fail with "invalid opt.Bool value %q" and
  // leave the Bool unchanged.
  base::Error UnmarshalText(std::string_view text);

  // `true`, `false`, or `null` for both unset forms; other texts fail with
  // "invalid opt.Bool value %q".
  base::Result<std::string> MarshalJSON() const;
  // Reads exactly `true`, `false` or `null` (stored as "unset"); anything else fails with
  // "invalid opt.Bool value %q" quoting the input, and leaves the Bool unchanged.
  base::Error UnmarshalJSON(std::string_view data);

  friend bool operator==(const Bool&, const Bool&) = default;

 private:
  std::string v_;
};

// A set Bool holding b.
inline Bool NewBool(bool b) { return Bool(b ? "true" : "false"); }

namespace detail {
// Whether T is a payload of variable type, whose unset form prints "<nil>" as its type name.
template <class T>
struct IsVariableType : std::false_type {};
template <class... A>
struct IsVariableType<std::variant<A...>> : std::true_type {};

template <class T>
concept HasEqual = requires(const T& a, const T& b) {
  { a.Equal(b) } -> std::convertible_to<bool>;
};
}  // namespace detail

// An optional T with a presence flag. While unset it holds T's zero value.
template <class T>
class Value {
 public:
  // The unset Value.
  Value() = default;

  // Stores v and marks the Value set.
  void Set(T v) {
    value_ = std::move(v);
    set_ = true;
  }
  // Stores T's zero value and marks the Value unset.
  void Clear() {
    value_ = T{};
    set_ = false;
  }
  bool IsSet() const { return set_; }
  // The value (T's zero value when unset).
  const T& Get() const { return value_; }
  // The value when set, else nullopt.
  std::optional<T> GetOk() const {
    if (!set_) return std::nullopt;
    return value_;
  }
  // The value when set, else def.
  T GetOr(T def) const { return set_ ? value_ : std::move(def); }

  // Both unset, or both set with equal payloads: by T's Equal member when it has one, else by ==
  // (a variant compares its alternative first); a T with neither is never equal.
  bool Equal(const Value& o) const {
    if (set_ != o.set_) return false;
    if (!set_) return true;
    if constexpr (detail::HasEqual<T>) {
      return value_.Equal(o.value_);
    } else if constexpr (std::equality_comparable<T>) {
      return value_ == o.value_;
    } else {
      return false;
    }
  }

  // When set, the payload's %v form; when unset, "(empty[<type name of T>])", with "<nil>" as
  // the name for a payload of variable type.
  std::string String() const {
    if (set_) return base::Sprintf("%v", value_);
    if constexpr (detail::IsVariableType<T>::value) {
      return "(empty[<nil>])";
    } else {
      return base::Sprintf("(empty[%s])", base::TypeName<T>());
    }
  }

  // JSON: `null` when unset, else the payload in its standard JSON form (its own marshaller
  // where it has one). MarshalJSONTo is the streaming form; the others write through it.
  void MarshalJSONTo(base::json::Writer& w) const {
    if (!set_) return w.Null();
    base::json::detail::Encode(w, value_);
  }
  void MarshalJSON(base::json::Writer& w) const { MarshalJSONTo(w); }
  base::Result<std::string> MarshalJSON() const {
    std::string out;
    base::json::Writer w(&out);
    MarshalJSONTo(w);
    if (w.error()) return base::Unexpected(w.error());
    return out;
  }
  // `null` clears the Value; anything else marks it set and decodes the payload with the
  // standard JSON reader. On a payload error the Value stays marked set with whatever was
  // decoded. UnmarshalJSONFrom reads the decoder's next value.
  base::Error UnmarshalJSON(std::string_view data) {
    if (data == "null") {
      Clear();
      return nullptr;
    }
    set_ = true;
    return base::json::Unmarshal(data, value_);
  }
  base::Error UnmarshalJSONFrom(base::json::Decoder& dec) {
    base::json::RawMessage raw;
    if (base::Error err = dec.Decode(raw)) return err;
    return UnmarshalJSON(raw.bytes());
  }

 private:
  T value_{};
  bool set_ = false;
};

// A set Value holding v.
template <class T>
Value<T> ValueOf(T v) {
  Value<T> out;
  out.Set(std::move(v));
  return out;
}

}  // namespace types::opt
