// Deep copies driven by the type: a copy that shares no mutable state with its source.
//
// Records, optionals, lists and maps are values, so their copy already owns new storage; the
// only shared state a copy can carry is a std::shared_ptr to a mutable T, which DeepCopy
// replaces by a pointer to a copy of its own. Pointers to const (views and published records)
// stay shared: nothing changes what they point to. Raw pointers in a declared record field are
// refused at compile time, so a new field cannot slip shared state into a copy.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "base/reflect.h"

namespace types::views {

namespace detail {

template <class T>
struct NeedsDeep;

template <class T>
constexpr bool RecordNeedsDeep() {
  bool any = false;
  std::apply(
      [&](const auto&... f) {
        (
            [&](const auto& fd) {
              using FD = std::remove_cvref_t<decltype(fd)>;
              if constexpr (base::reflect::IsEmbed<FD>::value) {
                any = any || RecordNeedsDeep<typename FD::Base>();
              } else {
                using M = typename FD::Member;
                static_assert(!std::is_pointer_v<M>,
                              "DeepCopy: a raw pointer field cannot be copied deeply");
                any = any || NeedsDeep<M>::value;
              }
            }(f),
            ...);
      },
      base::reflect::FieldsOf<T>());
  return any;
}

// Whether a copy of T could share mutable state with its source.
template <class T>
struct NeedsDeep : std::false_type {};
template <class T>
struct NeedsDeep<std::shared_ptr<T>> : std::bool_constant<!std::is_const_v<T>> {};
template <class T>
struct NeedsDeep<std::optional<T>> : NeedsDeep<T> {};
template <class T, class A>
struct NeedsDeep<std::vector<T, A>> : NeedsDeep<T> {};
template <class K, class V, class C, class A>
struct NeedsDeep<std::map<K, V, C, A>> : NeedsDeep<V> {};
template <class T>
requires base::reflect::IsRecord<T>
struct NeedsDeep<T> : std::bool_constant<RecordNeedsDeep<T>()> {
};

}  // namespace detail

// A copy of v that shares no mutable state with it.
template <class T>
T DeepCopy(const T& v) {
  if constexpr (!detail::NeedsDeep<T>::value) {
    return v;
  } else if constexpr (base::reflect::IsSharedPtr<T>::value) {
    using E = typename T::element_type;
    return v ? std::make_shared<E>(DeepCopy<E>(*v)) : nullptr;
  } else if constexpr (base::reflect::IsOptional<T>::value) {
    if (!v) return std::nullopt;
    return T(DeepCopy(*v));
  } else if constexpr (base::reflect::IsVector<T>::value) {
    T out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(DeepCopy(e));
    return out;
  } else if constexpr (base::reflect::IsMap<T>::value) {
    T out;
    for (const auto& [k, e] : v) out.emplace(k, DeepCopy(e));
    return out;
  } else {
    static_assert(base::reflect::IsRecord<T>);
    T out = v;
    base::reflect::ForEachFieldMut(out, [](const auto&, auto& m) {
      using M = std::remove_cvref_t<decltype(m)>;
      if constexpr (detail::NeedsDeep<M>::value) m = DeepCopy(m);
    });
    return out;
  }
}

}  // namespace types::views
