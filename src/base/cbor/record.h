// Records encoded and decoded from their declarations. A record lists its fields once, in
// ascending key order:
//
//   struct Sig {
//     std::vector<uint8_t> KeyID;
//     std::optional<uint64_t> Votes;
//     LK_CBOR(Sig, "pkg.Sig", LK_CBOR_FIELD(1, KeyID, kAlways),
//             LK_CBOR_NAMED(6, Votes, kOmitAbsent, "pkg.Votes"));
//   };
//
// Field types: unsigned integers and enums over them, byte strings (std::vector<uint8_t>),
// text, maps of text to text, lists, std::optional and std::shared_ptr of any of these (null when
// absent), nested records, and types with CborPut/CborGet found by argument-dependent lookup.
// Encode writes the canonical form; Decode takes any key order and integer width, ignores keys
// the record lacks, leaves a field absent for null, and keeps the Reader's limits.
#pragma once

#include <concepts>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/cbor/cbor.h"
#include "base/format.h"

namespace base::cbor {

enum Presence : uint8_t {
  kAlways,      // always written; null when absent
  kOmitEmpty,   // left out when absent, zero, or an empty string, list or map
  kOmitAbsent,  // left out only when absent
};

template <class C, class M>
struct Field {
  uint64_t key;
  M C::*ptr;
  Presence presence;
  std::string_view name;  // names the field in overflow errors
};

template <class C, class M>
constexpr Field<C, M> MakeField(uint64_t key, M C::*ptr, Presence p, std::string_view name) {
  return Field<C, M>{key, ptr, p, name};
}

template <class T>
concept IsRecord = requires {
  T::CborFields();
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
concept HasHooks = requires(const T& v, T& m, std::vector<uint8_t>& out, Reader& r) {
  CborPut(out, v);
  { CborGet(r, m) } -> std::same_as<Error>;
};

template <class T>
void Put(std::vector<uint8_t>& out, const T& v);

// Whether a field of this value is written under presence p.
template <class T>
bool Present(const T& v, Presence p) {
  if (p == kAlways) return true;
  if constexpr (IsOptional<T>::value || IsShared<T>::value) {
    if (!v) return false;
    if (p == kOmitAbsent) return true;
    return Present(*v, p);
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return p == kOmitAbsent || v != T{};
  } else if constexpr (IsVector<T>::value || std::is_same_v<T, std::string> ||
                       std::is_same_v<T, std::map<std::string, std::string>>) {
    return p == kOmitAbsent || !v.empty();
  } else {
    return true;
  }
}

template <class T>
void PutRecord(std::vector<uint8_t>& out, const T& v) {
  constexpr auto fields = T::CborFields();
  uint64_t n = 0;
  std::apply([&](const auto&... f) { ((n += Present(v.*(f.ptr), f.presence)), ...); }, fields);
  PutHead(out, kMap, n);
  std::apply(
      [&](const auto&... f) {
        ((Present(v.*(f.ptr), f.presence) ? (PutHead(out, kUint, f.key), Put(out, v.*(f.ptr)))
                                          : void()),
         ...);
      },
      fields);
}

template <class T>
void Put(std::vector<uint8_t>& out, const T& v) {
  if constexpr (HasHooks<T>) {
    CborPut(out, v);
  } else if constexpr (IsRecord<T>) {
    PutRecord(out, v);
  } else if constexpr (IsOptional<T>::value || IsShared<T>::value) {
    if (v) {
      Put(out, *v);
    } else {
      out.push_back(kNull);
    }
  } else if constexpr (std::is_enum_v<T>) {
    PutHead(out, kUint, uint64_t(v));
  } else if constexpr (std::is_unsigned_v<T>) {
    PutHead(out, kUint, v);
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    PutBytes(out, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    PutText(out, v);
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    PutTextMap(out, v);
  } else if constexpr (IsVector<T>::value) {
    PutHead(out, kArray, v.size());
    for (const auto& e : v) Put(out, e);
  } else {
    static_assert(sizeof(T) == 0, "no CBOR form for this type");
  }
}

// The canonical bytes of a record.
template <class T>
std::vector<uint8_t> Encode(const T& v) {
  std::vector<uint8_t> out;
  PutRecord(out, v);
  return out;
}

template <class T>
Error Get(Reader& r, int depth, T& v, std::string_view name);

template <class T>
Error GetRecord(Reader& r, int depth, T& v) {
  constexpr auto fields = T::CborFields();
  return r.Record(depth, T::kCborName, [&](uint64_t key) -> Error {
    Error err;
    bool found = false;
    std::apply(
        [&](const auto&... f) {
          ((!found && f.key == key ? (found = true, err = Get(r, depth + 1, v.*(f.ptr), f.name))
                                   : Error()),
           ...);
        },
        fields);
    return found ? err : r.Skip(depth + 1);
  });
}

template <class T>
Error Get(Reader& r, int depth, T& v, std::string_view name) {
  if constexpr (HasHooks<T>) {
    return CborGet(r, v);
  } else if constexpr (IsRecord<T>) {
    return GetRecord(r, depth, v);
  } else if constexpr (IsOptional<T>::value) {
    return Get(r, depth, v.emplace(), name);
  } else if constexpr (IsShared<T>::value) {
    auto p = std::make_shared<typename T::element_type>();
    if (Error err = Get(r, depth, *p, name)) return err;
    v = std::move(p);
    return nullptr;
  } else if constexpr (std::is_enum_v<T> || std::is_unsigned_v<T>) {
    using U =
        std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;
    uint64_t n;
    if (Error err = r.Expect(kUint, n, name)) return err;
    if (n > std::numeric_limits<U>::max()) return Errorf("cbor: %d overflows %s", n, name);
    v = T(U(n));
    return nullptr;
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    uint64_t n;
    if (Error err = r.Expect(kBytes, n, "a byte string")) return err;
    return r.Bytes(n, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    uint64_t n;
    if (Error err = r.Expect(kText, n, "a text string")) return err;
    return r.Text(n, v);
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    return r.TextMap(depth, v);
  } else if constexpr (IsVector<T>::value) {
    if (depth > kMaxDepth) return NewError("cbor: exceeded max nesting level");
    uint64_t n;
    if (Error err = r.Expect(kArray, n, "a list")) return err;
    v.assign(size_t(n), typename T::value_type{});
    for (auto& e : v) {
      if (r.TakeNull()) continue;
      if (Error err = Get(r, depth + 1, e, name)) return err;
    }
    return nullptr;
  } else {
    static_assert(sizeof(T) == 0, "no CBOR form for this type");
  }
}

// Fills v (previously empty) from data, which must hold exactly one record.
template <class T>
Error Decode(std::span<const uint8_t> data, T& v) {
  Reader r{data};
  if (Error err = GetRecord(r, 1, v)) return err;
  if (r.off != data.size()) return NewError("cbor: extraneous data");
  return nullptr;
}

}  // namespace base::cbor

// Declares the record's CBOR fields; name is its name in decoding errors.
#define LK_CBOR(Type, name, ...)                      \
  static constexpr std::string_view kCborName = name; \
  static constexpr auto CborFields() {                \
    using LkCborSelf = Type;                          \
    return std::make_tuple(__VA_ARGS__);              \
  }
#define LK_CBOR_FIELD(key, member, presence) \
  ::base::cbor::MakeField(key, &LkCborSelf::member, ::base::cbor::presence, #member)
// A field whose overflow errors name it otherwise.
#define LK_CBOR_NAMED(key, member, presence, name) \
  ::base::cbor::MakeField(key, &LkCborSelf::member, ::base::cbor::presence, name)
