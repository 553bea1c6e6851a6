// Field declarations for records. One declaration per record drives JSON encoding and decoding,
// equality, deep hashing and %+v printing.
//
//   struct Node {
//     NodeID ID;
//     std::string Name;
//     key::NodePublic Key;
//     std::vector<std::string> Tags;
//     LK_RECORD(Node, LK_FIELD(ID), LK_FIELD(Name), LK_FIELD(Key, "key,omitzero"),
//               LK_FIELD(Tags, ",omitempty"));
//   };
//
// The optional tag reads like a Go struct tag's json part: "key" renames the JSON key, "-"
// keeps the field out of JSON, and the options omitempty, omitzero and string follow commas.
// LK_EMBED(Base) inlines the fields of a base record as if they were declared here.
//
// Equal(a, b) compares two values deeply through the declarations; IsZero(v) tells whether a
// value is its type's zero value (the test behind the omitzero option).
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace base::reflect {

enum FieldOpt : uint32_t {
  kOmitEmpty = 1u << 0,  // leave out false, 0, "", null, empty list or map
  kOmitZero = 1u << 1,   // leave out the type's zero value
  kAsString = 1u << 2,   // a number or boolean travels as a JSON string
  kSkip = 1u << 3,       // never encoded or decoded
};

struct Tag {
  std::string_view key;  // empty: use the field's name
  uint32_t opts = 0;
};

constexpr Tag ParseTag(std::string_view tag) {
  Tag t;
  size_t comma = tag.find(',');
  std::string_view key = tag.substr(0, comma);
  if (key == "-" && comma == std::string_view::npos) {
    t.opts |= kSkip;
    return t;
  }
  t.key = key;
  while (comma != std::string_view::npos) {
    tag = tag.substr(comma + 1);
    comma = tag.find(',');
    std::string_view opt = tag.substr(0, comma);
    if (opt.empty()) {
      // "-," names a field "-"; a stray comma adds nothing.
    } else if (opt == "omitempty") {
      t.opts |= kOmitEmpty;
    } else if (opt == "omitzero") {
      t.opts |= kOmitZero;
    } else if (opt == "string") {
      t.opts |= kAsString;
    } else {
      // An unknown option is a mistake in the declaration; refuse it at compile time.
      throw "unknown field tag option";
    }
  }
  return t;
}

// One declared field of record C with member type M.
template <class C, class M>
struct Field {
  using Class = C;
  using Member = M;
  std::string_view name;  // the member's name
  std::string_view key;   // the JSON key
  M C::*ptr;
  uint32_t opts;

  constexpr bool Has(FieldOpt o) const { return (opts & o) != 0; }
  const M& Get(const C& c) const { return c.*ptr; }
  M& Get(C& c) const { return c.*ptr; }
};

// An embedded record whose fields are inlined into the enclosing one.
template <class C, class B>
struct Embed {
  using Class = C;
  using Base = B;
};

template <class C, class M>
constexpr Field<C, M> MakeField(std::string_view name, M C::*ptr, std::string_view tag = "") {
  Tag t = ParseTag(tag);
  return Field<C, M>{name, t.key.empty() ? name : t.key, ptr, t.opts};
}

template <class... F>
constexpr auto Fields(F... f) {
  return std::make_tuple(f...);
}

// True for types with an LK_RECORD declaration.
template <class T>
concept IsRecord = requires { LkDescribe(static_cast<const T*>(nullptr)); };

// The declared fields of T, computed once at compile time (tags parsed then, not per call).
template <class T>
inline constexpr auto kFieldsOf = LkDescribe(static_cast<const T*>(nullptr));

template <class T>
constexpr auto FieldsOf() {
  return kFieldsOf<T>;
}

template <class T>
struct IsEmbed : std::false_type {};
template <class C, class B>
struct IsEmbed<Embed<C, B>> : std::true_type {};

// Calls f(field, value) for each declared field of v, embedded records' fields included, in
// declaration order.
template <class T, class F>
void ForEachField(const T& v, F&& f) {
  std::apply(
      [&](const auto&... field) {
        (
            [&](const auto& fd) {
              using FD = std::remove_cvref_t<decltype(fd)>;
              if constexpr (IsEmbed<FD>::value) {
                ForEachField(static_cast<const typename FD::Base&>(v), f);
              } else {
                f(fd, v.*(fd.ptr));
              }
            }(field),
            ...);
      },
      FieldsOf<T>());
}

// As ForEachField, with mutable access to the values.
template <class T, class F>
void ForEachFieldMut(T& v, F&& f) {
  std::apply(
      [&](const auto&... field) {
        (
            [&](const auto& fd) {
              using FD = std::remove_cvref_t<decltype(fd)>;
              if constexpr (IsEmbed<FD>::value) {
                ForEachFieldMut(static_cast<typename FD::Base&>(v), f);
              } else {
                f(fd, v.*(fd.ptr));
              }
            }(field),
            ...);
      },
      FieldsOf<T>());
}

// Kinds of standard containers, shared by the reflection users.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStdArray : std::false_type {};
template <class T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
concept HasIsZero = requires(const T& v) {
  { v.IsZero() } -> std::convertible_to<bool>;
};

// Deep equality: records compare their declared fields (unless they define ==), optionals and
// shared pointers compare what they hold, containers compare element by element.
template <class T>
bool Equal(const T& a, const T& b);

// The zero-value test: a type's own IsZero() decides when it has one; otherwise numbers are 0
// (+0.0 for floats), strings and vectors and maps are empty, optionals and pointers are unset,
// and records and std::arrays are zero when every declared field or element is.
template <class T>
bool IsZero(const T& v);

template <class T>
bool Equal(const T& a, const T& b) {
  if constexpr (IsRecord<T> && !std::equality_comparable<T>) {
    bool eq = true;
    std::apply(
        [&](const auto&... field) {
          (
              [&](const auto& fd) {
                using FD = std::remove_cvref_t<decltype(fd)>;
                if (!eq) return;
                if constexpr (IsEmbed<FD>::value) {
                  using B = typename FD::Base;
                  eq = Equal(static_cast<const B&>(a), static_cast<const B&>(b));
                } else {
                  eq = Equal(a.*(fd.ptr), b.*(fd.ptr));
                }
              }(field),
              ...);
        },
        FieldsOf<T>());
    return eq;
  } else if constexpr (IsOptional<T>::value) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || Equal(*a, *b);
  } else if constexpr (IsSharedPtr<T>::value) {
    if (!a || !b) return !a && !b;
    return a == b || Equal(*a, *b);
  } else if constexpr (IsVector<T>::value || IsStdArray<T>::value) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
      if (!Equal(a[i], b[i])) return false;
    }
    return true;
  } else if constexpr (IsMap<T>::value) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a) {
      auto it = b.find(k);
      if (it == b.end() || !Equal(v, it->second)) return false;
    }
    return true;
  } else {
    static_assert(std::equality_comparable<T>, "Equal: type has neither == nor LK_RECORD");
    return a == b;
  }
}

template <class T>
bool IsZero(const T& v) {
  if constexpr (HasIsZero<T>) {
    return v.IsZero();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_floating_point_v<T>) {
    return v == 0 && !std::signbit(v);
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (IsRecord<T>) {
    bool zero = true;
    std::apply(
        [&](const auto&... field) {
          (
              [&](const auto& fd) {
                using FD = std::remove_cvref_t<decltype(fd)>;
                if (!zero) return;
                if constexpr (IsEmbed<FD>::value) {
                  zero = IsZero(static_cast<const typename FD::Base&>(v));
                } else {
                  zero = IsZero(v.*(fd.ptr));
                }
              }(field),
              ...);
        },
        FieldsOf<T>());
    return zero;
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    return !v;
  } else if constexpr (IsStdArray<T>::value) {
    for (const auto& e : v) {
      if (!IsZero(e)) return false;
    }
    return true;
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    static_assert(std::is_default_constructible_v<T> && std::equality_comparable<T>,
                  "IsZero: give the type IsZero(), ==, or LK_RECORD");
    return v == T{};
  }
}

}  // namespace base::reflect

// Declares the fields of a record; place it inside the record's body.
#define LK_RECORD(Type, ...)                                          \
  friend constexpr auto LkDescribe(const Type*) {                     \
    using Self [[maybe_unused]] = Type;                               \
    return ::base::reflect::Fields(__VA_ARGS__);                      \
  }                                                                   \
  static_assert(true)

// One field of LK_RECORD, with an optional tag ("key,omitempty").
#define LK_FIELD(member, ...) \
  ::base::reflect::MakeField(#member, &Self::member __VA_OPT__(, ) __VA_ARGS__)

// Inlines the fields of the base record Base.
#define LK_EMBED(Base) ::base::reflect::Embed<Self, Base>()
