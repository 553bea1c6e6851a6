// Read-only views of data that one component owns and many read: lists, byte sequences, maps
// and single values behind a shared pointer to const. A view is a small value holding one
// reference to the owner's storage; copying a view copies the reference, never the data, and a
// view exposes only reading operations. A reader that needs to change something takes an
// explicit copy (AsSlice, AsMap, Clone) and changes that.
//
//   auto rec = std::make_shared<const Node>(...);
//   Slice<Prefix> addrs(std::shared_ptr<const std::vector<Prefix>>(rec, &*rec->Addresses));
//
// The aliasing form above is how record views hand out their fields: the sub-view keeps the
// whole record alive, costs no allocation and copies no elements.
//
// A view may be absent (IsNil), which is distinct from present but empty. The JSON forms are
// those of the wrapped container (an absent one writes null); decoding into a view that already
// holds data fails with ErrAlreadyInitialized and keeps what it held.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "base/json/json.h"

namespace types::views {

// Returned when decoding into a view that already holds data.
inline const base::Error& ErrAlreadyInitialized = base::Sentinel("already initialized");

namespace detail {

[[noreturn]] inline void OutOfRange(size_t i, size_t n) {
  base::Fatal(base::Sprintf("views: index %d out of range [0, %d)", i, n));
}

// A pointer into storage that owner keeps alive; no allocation.
template <class T, class O>
std::shared_ptr<const T> Alias(const std::shared_ptr<O>& owner, const T* p) {
  return std::shared_ptr<const T>(owner, p);
}

// The zero value of T, for lookups of missing keys.
template <class T>
const T& Zero() {
  static const T zero{};
  return zero;
}

// Decodes raw into a fresh T held by out, unless out already holds one. Null leaves out empty.
template <class T>
base::Error DecodeInto(std::shared_ptr<const T>& out, std::string_view raw) {
  if (out) return ErrAlreadyInitialized;
  std::optional<T> fresh;
  if (base::Error err = base::json::Unmarshal(raw, fresh)) return err;
  if (fresh) out = std::make_shared<const T>(std::move(*fresh));
  return nullptr;
}
template <class T>
base::Error DecodeFrom(std::shared_ptr<const T>& out, base::json::Decoder& dec) {
  if (out) return ErrAlreadyInitialized;
  std::optional<T> fresh;
  if (base::Error err = dec.Decode(fresh)) return err;
  if (fresh) out = std::make_shared<const T>(std::move(*fresh));
  return nullptr;
}
template <class T>
base::Result<std::string> MarshalBytes(const T& v) {
  std::string out;
  base::json::Writer w(&out);
  v.MarshalJSON(w);
  if (w.error()) return base::Unexpected(w.error());
  return out;
}

}  // namespace detail

// Identifies the storage a Slice covers: its first element and its length. Equal keys mean the
// same storage from the same start with the same length; equal contents elsewhere differ.
template <class T>
struct SliceMapKey {
  const T* t = nullptr;
  ptrdiff_t n = 0;
  friend bool operator==(const SliceMapKey&, const SliceMapKey&) = default;
};

// A read-only list of plain values of T.
template <class T>
class Slice {
 public:
  using List = std::vector<T>;
  using const_iterator = typename List::const_iterator;

  // The absent list.
  Slice() = default;
  // Wraps v (null: absent) without copying.
  explicit Slice(std::shared_ptr<const List> v) : v_(std::move(v)), hi_(v_ ? v_->size() : 0) {}

  // Number of elements; 0 when absent.
  size_t Len() const { return hi_ - lo_; }
  // Whether the list is absent (an empty present list is not).
  bool IsNil() const { return v_ == nullptr; }
  // Element i; i must lie in [0, Len()).
  const T& At(size_t i) const {
    if (i >= Len()) detail::OutOfRange(i, Len());
    return (*v_)[lo_ + i];
  }
  const_iterator begin() const { return v_ ? v_->begin() + ptrdiff_t(lo_) : const_iterator(); }
  const_iterator end() const { return v_ ? v_->begin() + ptrdiff_t(hi_) : const_iterator(); }

  // Calls f(index, element) in order until f returns false.
  template <class F>
  void All(F&& f) const {
    for (size_t i = 0; i < Len(); i++) {
      if (!f(i, (*v_)[lo_ + i])) return;
    }
  }
  // A new list with copies of the elements; absent for an absent view.
  std::optional<List> AsSlice() const {
    if (!v_) return std::nullopt;
    return List(begin(), end());
  }
  // dst with every element appended in order.
  List AppendTo(List dst) const {
    dst.insert(dst.end(), begin(), end());
    return dst;
  }
  // Whether some element satisfies pred; stops at the first match.
  template <class P>
  bool ContainsFunc(P&& pred) const {
    return IndexFunc(pred) >= 0;
  }
  // Index of the first element satisfying pred, or -1.
  template <class P>
  ptrdiff_t IndexFunc(P&& pred) const {
    for (size_t i = 0; i < Len(); i++) {
      if (pred((*v_)[lo_ + i])) return ptrdiff_t(i);
    }
    return -1;
  }
  // The first greatest element under less(a, b); T's zero value for an empty view.
  template <class L>
  T MaxFunc(L&& less) const {
    if (Len() == 0) return T{};
    return *std::max_element(begin(), end(), less);
  }
  // The first least element under less(a, b); T's zero value for an empty view.
  template <class L>
  T MinFunc(L&& less) const {
    if (Len() == 0) return T{};
    return *std::min_element(begin(), end(), less);
  }
  // Sub-views [i, j), [i, Len()) and [0, j) over the same storage; bounds must be in range.
  Slice SubSlice(size_t i, size_t j) const {
    if (i > j || j > Len()) detail::OutOfRange(j, Len() + 1);
    Slice s = *this;
    s.lo_ = lo_ + i;
    s.hi_ = lo_ + j;
    return s;
  }
  Slice SliceFrom(size_t i) const { return SubSlice(i, Len()); }
  Slice SliceTo(size_t j) const { return SubSlice(0, j); }
  // The identity of the covered storage.
  SliceMapKey<T> MapKey() const { return {v_ ? v_->data() + lo_ : nullptr, ptrdiff_t(Len())}; }

  // The list's JSON: null when absent, else an array of the elements' JSON forms.
  void MarshalJSON(base::json::Writer& w) const {
    if (!v_) return w.Null();
    w.BeginArray();
    for (const T& e : *this) base::json::detail::Encode(w, e);
    w.EndArray();
  }
  base::Result<std::string> MarshalJSON() const { return detail::MarshalBytes(*this); }
  void MarshalJSONTo(base::json::Writer& w) const { MarshalJSON(w); }
  // Fails with ErrAlreadyInitialized when the view holds a list (even an empty one). Empty
  // input succeeds and leaves the view absent; otherwise the list is decoded into new storage.
  base::Error UnmarshalJSON(std::string_view raw) {
    if (v_) return ErrAlreadyInitialized;
    if (raw.empty()) return nullptr;
    return Adopt(detail::DecodeInto(v_, raw));
  }
  // As UnmarshalJSON, reading the decoder's next value.
  base::Error UnmarshalJSONFrom(base::json::Decoder& dec) {
    return Adopt(detail::DecodeFrom(v_, dec));
  }

 private:
  base::Error Adopt(base::Error err) {
    lo_ = 0;
    hi_ = v_ ? v_->size() : 0;
    return err;
  }

  std::shared_ptr<const List> v_;
  size_t lo_ = 0;
  size_t hi_ = 0;
};

// A Slice owning v.
template <class T>
Slice<T> NewSlice(std::vector<T> v) {
  return Slice<T>(std::make_shared<const std::vector<T>>(std::move(v)));
}
// A Slice owning *v, absent when v is.
template <class T>
Slice<T> NewSlice(std::optional<std::vector<T>> v) {
  if (!v) return Slice<T>();
  return NewSlice(std::move(*v));
}
// A Slice wrapping shared storage.
template <class T>
Slice<T> NewSlice(std::shared_ptr<const std::vector<T>> v) {
  return Slice<T>(std::move(v));
}

// Same length and pairwise equal elements in order; absent equals empty.
template <class T>
bool SliceEqual(const Slice<T>& a, const Slice<T>& b) {
  return a.Len() == b.Len() && std::equal(a.begin(), a.end(), b.begin());
}
// Whether some element of s equals v.
template <class T, class U>
bool SliceContains(const Slice<T>& s, const U& v) {
  return std::find(s.begin(), s.end(), v) != s.end();
}

namespace detail {

// The view V of one list element E: an optional record, a shared pointer to one, or the record.
template <class V, class E, class O>
V ElementView(const std::shared_ptr<O>& owner, const E& e) {
  if constexpr (base::reflect::IsOptional<E>::value) {
    return e ? V(Alias(owner, &*e)) : V();
  } else if constexpr (base::reflect::IsSharedPtr<E>::value) {
    return V(std::shared_ptr<const typename E::element_type>(e));
  } else {
    return V(Alias(owner, &e));
  }
}

}  // namespace detail

// A read-only list of references to records T (elements E: std::optional<T>, a shared pointer
// to T, or T), each read as its view V. An absent element reads as an invalid view.
template <class T, class V, class E = std::optional<T>>
class SliceView {
 public:
  using List = std::vector<E>;

  SliceView() = default;
  explicit SliceView(std::shared_ptr<const List> v) : v_(std::move(v)), hi_(v_ ? v_->size() : 0) {}

  size_t Len() const { return hi_ - lo_; }
  bool IsNil() const { return v_ == nullptr; }
  // The view of element i; i must lie in [0, Len()).
  V At(size_t i) const {
    if (i >= Len()) detail::OutOfRange(i, Len());
    return detail::ElementView<V>(v_, (*v_)[lo_ + i]);
  }
  // Calls f(index, element view) in order until f returns false.
  template <class F>
  void All(F&& f) const {
    for (size_t i = 0; i < Len(); i++) {
      if (!f(i, detail::ElementView<V>(v_, (*v_)[lo_ + i]))) return;
    }
  }
  // A new list of the elements (records held by value are copied); absent for an absent view.
  std::optional<List> AsSlice() const {
    if (!v_) return std::nullopt;
    return List(v_->begin() + ptrdiff_t(lo_), v_->begin() + ptrdiff_t(hi_));
  }
  List AppendTo(List dst) const {
    if (v_) dst.insert(dst.end(), v_->begin() + ptrdiff_t(lo_), v_->begin() + ptrdiff_t(hi_));
    return dst;
  }
  SliceView SubSlice(size_t i, size_t j) const {
    if (i > j || j > Len()) detail::OutOfRange(j, Len() + 1);
    SliceView s = *this;
    s.lo_ = lo_ + i;
    s.hi_ = lo_ + j;
    return s;
  }
  SliceView SliceFrom(size_t i) const { return SubSlice(i, Len()); }
  SliceView SliceTo(size_t j) const { return SubSlice(0, j); }
  SliceMapKey<E> MapKey() const { return {v_ ? v_->data() + lo_ : nullptr, ptrdiff_t(Len())}; }

  void MarshalJSON(base::json::Writer& w) const {
    if (!v_) return w.Null();
    w.BeginArray();
    for (size_t i = lo_; i < hi_; i++) base::json::detail::Encode(w, (*v_)[i]);
    w.EndArray();
  }
  base::Result<std::string> MarshalJSON() const { return detail::MarshalBytes(*this); }
  void MarshalJSONTo(base::json::Writer& w) const { MarshalJSON(w); }
  base::Error UnmarshalJSON(std::string_view raw) {
    if (v_) return ErrAlreadyInitialized;
    if (raw.empty()) return nullptr;
    return Adopt(detail::DecodeInto(v_, raw));
  }
  base::Error UnmarshalJSONFrom(base::json::Decoder& dec) {
    return Adopt(detail::DecodeFrom(v_, dec));
  }

 private:
  base::Error Adopt(base::Error err) {
    lo_ = 0;
    hi_ = v_ ? v_->size() : 0;
    return err;
  }

  std::shared_ptr<const List> v_;
  size_t lo_ = 0;
  size_t hi_ = 0;
};

// A SliceView owning v.
template <class T, class V, class E>
SliceView<T, V, E> NewSliceView(std::vector<E> v) {
  return SliceView<T, V, E>(std::make_shared<const std::vector<E>>(std::move(v)));
}

// A read-only byte sequence of type B (std::vector<uint8_t> or std::string).
template <class B>
class ByteSlice {
 public:
  ByteSlice() = default;
  explicit ByteSlice(std::shared_ptr<const B> b) : b_(std::move(b)) {}

  size_t Len() const { return b_ ? b_->size() : 0; }
  bool IsNil() const { return b_ == nullptr; }
  uint8_t At(size_t i) const {
    if (i >= Len()) detail::OutOfRange(i, Len());
    return uint8_t((*b_)[i]);
  }
  // A new copy of the bytes (empty when absent).
  B AsSlice() const { return b_ ? *b_ : B(); }
  // dst with the bytes appended.
  template <class D>
  D AppendTo(D dst) const {
    if (b_) dst.insert(dst.end(), b_->begin(), b_->end());
    return dst;
  }
  // Same length and bytes; absent equals empty.
  bool Equal(const ByteSlice& o) const {
    return Len() == o.Len() && (Len() == 0 || std::equal(b_->begin(), b_->end(), o.b_->begin()));
  }

 private:
  std::shared_ptr<const B> b_;
};

template <class B>
ByteSlice<B> NewByteSlice(B b) {
  return ByteSlice<B>(std::make_shared<const B>(std::move(b)));
}

// A read-only map from K to plain values V, of container type M.
template <class K, class V, class M = std::map<K, V>>
class Map {
 public:
  Map() = default;
  explicit Map(std::shared_ptr<const M> m) : m_(std::move(m)) {}

  size_t Len() const { return m_ ? m_->size() : 0; }
  bool IsNil() const { return m_ == nullptr; }
  // The value at k, or V's zero value when k is missing.
  template <class Q>
  const V& Get(const Q& k) const {
    const V* v = Find(k);
    return v ? *v : detail::Zero<V>();
  }
  // The value at k, or nullopt when k is absent.
  template <class Q>
  std::optional<V> GetOk(const Q& k) const {
    const V* v = Find(k);
    if (!v) return std::nullopt;
    return *v;
  }
  template <class Q>
  bool Has(const Q& k) const {
    return Find(k) != nullptr;
  }
  template <class Q>
  bool Contains(const Q& k) const {
    return Find(k) != nullptr;
  }
  // Calls f(key, value) for each entry until f returns false.
  template <class F>
  void All(F&& f) const {
    if (!m_) return;
    for (const auto& [k, v] : *m_) {
      if (!f(k, v)) return;
    }
  }
  // A new map with the same entries; absent for an absent view.
  std::optional<M> AsMap() const {
    if (!m_) return std::nullopt;
    return *m_;
  }

  void MarshalJSON(base::json::Writer& w) const {
    if (!m_) return w.Null();
    base::json::detail::Encode(w, *m_);
  }
  base::Result<std::string> MarshalJSON() const { return detail::MarshalBytes(*this); }
  void MarshalJSONTo(base::json::Writer& w) const { MarshalJSON(w); }
  // Fails with ErrAlreadyInitialized when the view holds a map; empty input is an error.
  base::Error UnmarshalJSON(std::string_view raw) { return detail::DecodeInto(m_, raw); }
  base::Error UnmarshalJSONFrom(base::json::Decoder& dec) { return detail::DecodeFrom(m_, dec); }

 private:
  template <class Q>
  const V* Find(const Q& k) const {
    if (!m_) return nullptr;
    auto it = m_->find(k);
    return it == m_->end() ? nullptr : &it->second;
  }

  std::shared_ptr<const M> m_;
};

template <class M>
Map<typename M::key_type, typename M::mapped_type, M> NewMap(M m) {
  return Map<typename M::key_type, typename M::mapped_type, M>(
      std::make_shared<const M>(std::move(m)));
}

// A read-only map from K to lists of V (the container's values are std::vector<V> or
// std::optional<std::vector<V>>); each list reads as a Slice.
template <class K, class V, class M = std::map<K, std::optional<std::vector<V>>>>
class MapSlice {
 public:
  MapSlice() = default;
  explicit MapSlice(std::shared_ptr<const M> m) : m_(std::move(m)) {}

  size_t Len() const { return m_ ? m_->size() : 0; }
  bool IsNil() const { return m_ == nullptr; }
  // The list at k; absent when k is missing or its list is.
  template <class Q>
  Slice<V> Get(const Q& k) const {
    return GetOk(k).value_or(Slice<V>());
  }
  // The list at k, or nullopt when k is absent.
  template <class Q>
  std::optional<Slice<V>> GetOk(const Q& k) const {
    if (!m_) return std::nullopt;
    auto it = m_->find(k);
    if (it == m_->end()) return std::nullopt;
    return Wrap(it->second);
  }
  template <class Q>
  bool Contains(const Q& k) const {
    return m_ && m_->find(k) != m_->end();
  }
  // Calls f(key, Slice) for each entry until f returns false.
  template <class F>
  void All(F&& f) const {
    if (!m_) return;
    for (const auto& [k, l] : *m_) {
      if (!f(k, Wrap(l))) return;
    }
  }
  // A new map whose lists are new copies (an absent list stays absent, an empty one empty);
  // absent for an absent view.
  std::optional<M> AsMap() const {
    if (!m_) return std::nullopt;
    return *m_;
  }

  void MarshalJSON(base::json::Writer& w) const {
    if (!m_) return w.Null();
    base::json::detail::Encode(w, *m_);
  }
  base::Result<std::string> MarshalJSON() const { return detail::MarshalBytes(*this); }
  void MarshalJSONTo(base::json::Writer& w) const { MarshalJSON(w); }
  base::Error UnmarshalJSON(std::string_view raw) { return detail::DecodeInto(m_, raw); }
  base::Error UnmarshalJSONFrom(base::json::Decoder& dec) { return detail::DecodeFrom(m_, dec); }

 private:
  template <class L>
  Slice<V> Wrap(const L& l) const {
    if constexpr (base::reflect::IsOptional<L>::value) {
      return l ? Slice<V>(detail::Alias(m_, &*l)) : Slice<V>();
    } else {
      return Slice<V>(detail::Alias(m_, &l));
    }
  }

  std::shared_ptr<const M> m_;
};

template <class V, class M>
MapSlice<typename M::key_type, V, M> NewMapSlice(M m) {
  return MapSlice<typename M::key_type, V, M>(std::make_shared<const M>(std::move(m)));
}

// A read-only map from K to T whose values read as fn(value): the function receives a shared
// reference to the stored value (to T's zero value for a missing key). No JSON form.
template <class K, class T, class V, class M = std::map<K, T>>
class MapFn {
 public:
  using Wrapper = V (*)(std::shared_ptr<const T>);

  MapFn() = default;
  MapFn(std::shared_ptr<const M> m, Wrapper fn) : m_(std::move(m)), fn_(fn) {}

  size_t Len() const { return m_ ? m_->size() : 0; }
  bool IsNil() const { return m_ == nullptr; }
  template <class Q>
  V Get(const Q& k) const {
    if (std::optional<V> v = GetOk(k)) return std::move(*v);
    return fn_(std::shared_ptr<const T>(std::shared_ptr<const void>(), &detail::Zero<T>()));
  }
  // The wrapped value at k, or nullopt when k is absent.
  template <class Q>
  std::optional<V> GetOk(const Q& k) const {
    if (m_) {
      auto it = m_->find(k);
      if (it != m_->end()) return fn_(detail::Alias(m_, &it->second));
    }
    return std::nullopt;
  }
  template <class Q>
  bool Has(const Q& k) const {
    return m_ && m_->find(k) != m_->end();
  }
  template <class Q>
  bool Contains(const Q& k) const {
    return Has(k);
  }
  // Calls f(key, fn(value)) for each entry until f returns false.
  template <class F>
  void All(F&& f) const {
    if (!m_) return;
    for (const auto& [k, v] : *m_) {
      if (!f(k, fn_(detail::Alias(m_, &v)))) return;
    }
  }

 private:
  std::shared_ptr<const M> m_;
  Wrapper fn_ = nullptr;
};

template <class V, class M>
MapFn<typename M::key_type, typename M::mapped_type, V, M> NewMapFn(
    M m, V (*fn)(std::shared_ptr<const typename M::mapped_type>)) {
  return MapFn<typename M::key_type, typename M::mapped_type, V, M>(
      std::make_shared<const M>(std::move(m)), fn);
}

// A read-only reference to one plain value of T.
template <class T>
class ValuePointer {
 public:
  ValuePointer() = default;
  explicit ValuePointer(std::shared_ptr<const T> p) : p_(std::move(p)) {}

  bool Valid() const { return p_ != nullptr; }
  // The value, or T's zero value when absent.
  T Get() const { return p_ ? *p_ : T{}; }
  // The value, or nullopt when absent.
  std::optional<T> GetOk() const {
    if (!p_) return std::nullopt;
    return *p_;
  }
  T GetOr(T def) const { return p_ ? *p_ : std::move(def); }
  // New storage holding a copy of the value; absent stays absent.
  std::shared_ptr<T> Clone() const { return p_ ? std::make_shared<T>(*p_) : nullptr; }
  // "nil" when absent, else the address of the referenced storage (never the value).
  std::string String() const {
    if (!p_) return "nil";
    return base::Sprintf("0x%x", reinterpret_cast<uintptr_t>(p_.get()));
  }

  void MarshalJSON(base::json::Writer& w) const {
    if (!p_) return w.Null();
    base::json::detail::Encode(w, *p_);
  }
  base::Result<std::string> MarshalJSON() const { return detail::MarshalBytes(*this); }
  void MarshalJSONTo(base::json::Writer& w) const { MarshalJSON(w); }
  // Fails with ErrAlreadyInitialized when the view holds a value; empty input is an error;
  // null leaves it absent.
  base::Error UnmarshalJSON(std::string_view raw) { return detail::DecodeInto(p_, raw); }
  base::Error UnmarshalJSONFrom(base::json::Decoder& dec) { return detail::DecodeFrom(p_, dec); }

 private:
  std::shared_ptr<const T> p_;
};

template <class T>
ValuePointer<T> NewValuePointer(T v) {
  return ValuePointer<T>(std::make_shared<const T>(std::move(v)));
}

}  // namespace types::views

template <class T>
struct std::hash<types::views::SliceMapKey<T>> {
  size_t operator()(const types::views::SliceMapKey<T>& k) const {
    return std::hash<const void*>()(k.t) ^ (std::hash<ptrdiff_t>()(k.n) * 0x9e3779b97f4a7c15ull);
  }
};
