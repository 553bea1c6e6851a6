// Typed keys for values carried in a base::Context, each with a readable name and an optional
// default value.
//
//   inline const auto kMaxSize = util::ctxkey::New<int64_t>("httpbody.maxSize", 1 << 20);
//   ctx = kMaxSize.WithValue(ctx, 4096);
//   int64_t n = kMaxSize.Value(ctx);  // 4096, or 1 << 20 where nothing was set
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "base/typename.h"

namespace util::ctxkey {

// The wrapper a value is stored in: it tells a value set to its zero value apart from an absent
// one, and prints as the value.
template <class T>
struct stringer {
  T v;
  // The value's default text form (%v).
  std::string String() const { return base::Sprintf("%v", v); }
};

// A key for context values of type T. Copies of a key are the same key; two keys made by New are
// different keys even with the same name. The zero Key (default constructed) is one key per T.
// A Key is immutable.
template <class T>
class Key {
 public:
  // The zero key: named after T, no default.
  Key() = default;

  // A child of ctx carrying v under this key.
  base::Context WithValue(const base::Context& ctx, T v) const;
  // The value stored under this key, or nullopt when ctx carries none.
  std::optional<T> ValueOk(const base::Context& ctx) const;
  // The value stored under this key, else the default (or T's zero value).
  T Value(const base::Context& ctx) const;
  // Whether ctx carries a value under this key.
  bool Has(const base::Context& ctx) const { return ValueOk(ctx).has_value(); }
  // The key's name; T's type name for the zero key.
  std::string String() const;

 private:
  template <class U>
  friend Key<U> New(std::string_view name, U def);

  struct Entry;
  using Cell = base::ContextKey<Entry>;

  // The stored form: the value, plus a reference that keeps the key's identity (the cell's
  // address) alive as long as any context holds the value.
  struct Entry {
    std::shared_ptr<const Cell> keep;
    stringer<T> s;
  };

  const Cell& Identity() const;
  static bool IsZeroValue(const T& v);

  std::shared_ptr<const Cell> name_;  // null for the zero key
  std::shared_ptr<const T> defVal_;   // null when the default is T's zero value
};

// A new key named name (T's type name when empty) with default def.
template <class T>
Key<T> New(std::string_view name, T def = T{});

// ---------------------------------------------------------------------------------------------

template <class T>
Key<T> New(std::string_view name, T def) {
  Key<T> k;
  k.name_ = std::make_shared<const typename Key<T>::Cell>(
      name.empty() ? std::string(base::TypeName<T>()) : std::string(name));
  if (!Key<T>::IsZeroValue(def)) k.defVal_ = std::make_shared<const T>(std::move(def));
  return k;
}

template <class T>
const typename Key<T>::Cell& Key<T>::Identity() const {
  if (name_) return *name_;
  static const Cell zero{std::string(base::TypeName<T>())};
  return zero;
}

template <class T>
bool Key<T>::IsZeroValue(const T& v) {
  if constexpr (std::equality_comparable<T> && std::default_initializable<T>) {
    return v == T{};
  } else if constexpr (std::is_constructible_v<bool, const T&>) {
    return !static_cast<bool>(v);  // std::function and other nullable handles
  } else {
    return false;
  }
}

template <class T>
base::Context Key<T>::WithValue(const base::Context& ctx, T v) const {
  return base::WithValue(ctx, Identity(), Entry{name_, stringer<T>{std::move(v)}});
}

template <class T>
std::optional<T> Key<T>::ValueOk(const base::Context& ctx) const {
  if (auto e = base::Value(ctx, Identity())) return std::move(e->s.v);
  return std::nullopt;
}

template <class T>
T Key<T>::Value(const base::Context& ctx) const {
  if (std::optional<T> v = ValueOk(ctx)) return std::move(*v);
  if (defVal_) return *defVal_;
  return T{};
}

template <class T>
std::string Key<T>::String() const {
  return Identity().name();
}

}  // namespace util::ctxkey
