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
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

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
    if (opt == "omitempty") {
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

template <class T>
constexpr auto FieldsOf() {
  return LkDescribe(static_cast<const T*>(nullptr));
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
