// Generic containers: Set (an unordered set with a list and JSON form), HandleSet (values
// registered under opaque handles, for callbacks) and Slice (a small insertion-ordered set).
// None of them locks: the owner guards them.
#pragma once

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/json/json.h"

namespace util::set {

namespace detail {
// A named type over an integer or a string (an ID, a DNS name, a service name) shows the value
// it wraps through value(); its kind is that value's.
template <class T>
concept NamedKind = requires(const T& v) {
  {v.value()};
}
&&(std::is_arithmetic_v<std::remove_cvref_t<decltype(std::declval<const T&>().value())>> ||
   std::is_convertible_v<decltype(std::declval<const T&>().value()), std::string_view>);

// The comparison that orders a list of T by T's kind: signed integers (and enums over them) as
// int64, unsigned as uint64, floats as double, strings (and types that read as a string_view)
// byte by byte; a named type (NamedKind) by the value it wraps. Other kinds have none
// (std::nullopt): their lists keep hash order.
template <class T>
auto GenOrderedSwapper() {
  using L = std::function<bool(const T&, const T&)>;
  if constexpr (NamedKind<T>) {
    using V = std::remove_cvref_t<decltype(std::declval<const T&>().value())>;
    auto less = *GenOrderedSwapper<V>();
    return std::optional<L>([less](const T& a, const T& b) { return less(a.value(), b.value()); });
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    return std::optional<L>([](const T& a, const T& b) { return std::less<U>()(U(a), U(b)); });
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if constexpr (std::is_signed_v<T>) {
      return std::optional<L>([](const T& a, const T& b) { return int64_t(a) < int64_t(b); });
    } else {
      return std::optional<L>([](const T& a, const T& b) { return uint64_t(a) < uint64_t(b); });
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::optional<L>([](const T& a, const T& b) { return double(a) < double(b); });
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    // string_view compares as unsigned bytes, a proper prefix first.
    return std::optional<L>(
        [](const T& a, const T& b) { return std::string_view(a) < std::string_view(b); });
  } else {
    return std::optional<L>();
  }
}
}  // namespace detail

// An unordered set of T. A default-constructed set is null (never made): it reads as empty, but
// Add needs a made set (Make, Of, SetOf, Clone of a made set and UnmarshalJSON make one).
template <class T, class Hash = std::hash<T>>
class Set {
 public:
  Set() = default;

  // A made set of the given values (duplicates collapse).
  template <class... A>
  static Set Of(A&&... vs) {
    Set s;
    s.Make();
    (s.Add(T(std::forward<A>(vs))), ...);
    return s;
  }
  // A made set of the list's members.
  static Set SetOf(const std::vector<T>& list) {
    Set s;
    s.Make();
    s.AddSlice(list);
    return s;
  }

  // Makes a null set an empty made set; a made set is left alone.
  void Make() {
    if (!m_) m_.emplace();
  }
  bool IsNull() const { return !m_; }
  // Inserts v. Adding to a null set is a programming error (Fatal).
  void Add(T v) {
    if (!m_) base::Fatal("set: Add to a nil Set");
    m_->insert(std::move(v));
  }
  void AddSlice(const std::vector<T>& list) {
    for (const T& v : list) Add(v);
  }
  void Delete(const T& v) {
    if (m_) m_->erase(v);
  }
  bool Contains(const T& v) const { return m_ && m_->contains(v); }
  size_t Len() const { return m_ ? m_->size() : 0; }
  // Same members; a null set equals an empty one.
  bool Equal(const Set& o) const {
    if (Len() != o.Len()) return false;
    if (m_) {
      for (const T& v : *m_) {
        if (!o.Contains(v)) return false;
      }
    }
    return true;
  }
  bool operator==(const Set& o) const { return Equal(o); }
  // Null for a null set, else a made copy.
  Set Clone() const { return *this; }
  // The members: ascending for ordered kinds (see detail::GenOrderedSwapper), else hash order.
  // Never null.
  std::vector<T> Slice() const {
    std::vector<T> out;
    out.reserve(Len());
    if (m_) out.assign(m_->begin(), m_->end());
    if (auto less = detail::GenOrderedSwapper<T>()) std::sort(out.begin(), out.end(), *less);
    return out;
  }
  // A predicate bound to this set (which must outlive it).
  std::function<bool(const T&)> ContainsFunc() const {
    return [this](const T& v) { return Contains(v); };
  }

  // The JSON array of Slice(); a null or empty set writes [].
  void MarshalJSON(base::json::Writer& w) const {
    w.BeginArray();
    for (const T& v : Slice()) base::json::detail::Encode(w, v);
    w.EndArray();
  }
  // Replaces the set by the members of a JSON array (null reads as an empty list). On error the
  // set is unchanged.
  base::Error UnmarshalJSON(std::string_view raw) {
    std::vector<T> list;
    if (base::Error err = base::json::Unmarshal(raw, list)) return err;
    *this = SetOf(list);
    return {};
  }

  // Iteration in hash order.
  auto begin() const { return m_ ? m_->begin() : Empty().begin(); }
  auto end() const { return m_ ? m_->end() : Empty().end(); }

 private:
  static const std::unordered_set<T, Hash>& Empty() {
    static const std::unordered_set<T, Hash> empty;
    return empty;
  }
  std::optional<std::unordered_set<T, Hash>> m_;
};

// An opaque registration token; equal only to copies of itself. Never reused.
class Handle {
 public:
  Handle() = default;
  bool operator==(const Handle&) const = default;
  size_t HashValue() const { return std::hash<uint64_t>()(v_); }

 private:
  friend Handle NewHandle();
  explicit Handle(uint64_t v) : v_(v) {}
  uint64_t v_ = 0;
};

// A new unique Handle.
Handle NewHandle();

struct HandleHash {
  size_t operator()(const Handle& h) const { return h.HashValue(); }
};

// Values (usually callbacks) registered under handles. Owners iterate it directly (in no order)
// to call every value.
template <class V>
class HandleSet {
 public:
  using Map = std::unordered_map<Handle, V, HandleHash>;
  // Stores v under a new handle and returns the handle.
  Handle Add(V v) {
    Handle h = NewHandle();
    m_.emplace(h, std::move(v));
    return h;
  }
  // Removes h's entry; unknown handles are ignored.
  void Delete(const Handle& h) { m_.erase(h); }
  size_t Len() const { return m_.size(); }
  auto begin() const { return m_.begin(); }
  auto end() const { return m_.end(); }
  auto begin() { return m_.begin(); }
  auto end() { return m_.end(); }

 private:
  Map m_;
};

// A small insertion-ordered set: a plain list up to 8 members, with a hash index beyond.
template <class T, class Hash = std::hash<T>>
class Slice {
 public:
  static constexpr size_t kMaxLinear = 8;

  // Appends each value that is not yet a member, in argument order.
  template <class... A>
  void Add(A&&... vs) {
    (AddOne(T(std::forward<A>(vs))), ...);
  }
  void AddSlice(const std::vector<T>& vs) {
    for (const T& v : vs) AddOne(v);
  }
  bool Contains(const T& v) const {
    if (set_) return set_->contains(v);
    return std::find(slice_.begin(), slice_.end(), v) != slice_.end();
  }
  // Removes v, keeping the other members' order.
  void Remove(const T& v) {
    auto it = std::find(slice_.begin(), slice_.end(), v);
    if (it == slice_.end()) return;
    slice_.erase(it);
    if (set_) set_->erase(v);
  }
  size_t Len() const { return slice_.size(); }
  // The members in insertion order.
  const std::vector<T>& Members() const { return slice_; }
  bool HasIndex() const { return set_.has_value(); }

 private:
  void AddOne(T v) {
    if (Contains(v)) return;
    slice_.push_back(v);
    if (set_) {
      set_->emplace(std::move(v), true);
    } else if (slice_.size() > kMaxLinear) {
      set_.emplace(slice_.size());
      for (const T& m : slice_) set_->emplace(m, true);
    }
  }

  std::vector<T> slice_;                                  // members in insertion order
  std::optional<std::unordered_map<T, bool, Hash>> set_;  // index, made past kMaxLinear
};

}  // namespace util::set
