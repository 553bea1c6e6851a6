// Hash: a 32-byte structural digest of a value, found by walking its structure as the record
// declarations (LK_RECORD) and the standard containers describe it. Values of one type holding
// the same data hash alike within one run, whatever their addresses and map fill orders. The
// digest is seeded once per process with the time of first use: it differs between runs and is
// never stored or sent.
//
// The stream, all integers least significant byte first:
//   Hash(p): seed (8), type identity (8), then 0 for a null p, else 1 and the value.
//   base::Time        Unix seconds (8, floor), nanoseconds (4), zone offset (4, always 0 here)
//   netip::Addr       invalid: 0 (8); IPv4: 4 (8) and 4 bytes; IPv6: 16 + zone length (8),
//                     16 bytes, the zone
//   SelfHasher        whatever its Hash(Hasher&) writes
//   raw memory        the bytes as they lie: bools, integers, enums, floats, fixed arrays of
//                     those, records of those without padding (in declaration order), and
//                     other trivially-copyable types without padding bits
//   std::array        each element
//   std::variant      0 when it holds std::monostate, else 1, the alternative's type
//                     identity (8) and its value (a polymorphic value)
//   maps              1, count (8), XOR of the per-entry SHA-256 digests of (key, value)
//   pointers          T*, shared_ptr, unique_ptr: 0 when null, else 1 and the pointee
//   std::optional     of a vector or map: 0 when unset, else the container (a nullable list or
//                     map); of anything else: 0 when unset, else 1 and the value
//   std::vector       1, length (8), then the elements (one byte range if raw memory)
//   strings           length (8), the bytes
//   records           each declared field in order (padding never written)
//   functions, channels, untyped pointers: nothing
// In recursive types, a pointer, map or list element already on the current path writes 2 and its
// depth (8) instead, so self-referring values hash in finite time.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/netip/netip.h"
#include "base/reflect.h"
#include "base/time.h"
#include "base/typename.h"
#include "util/hashx/hashx.h"

namespace util::deephash {

// A SHA-256 digest of a value's structure.
class Sum {
 public:
  Sum() = default;
  explicit Sum(const std::array<uint8_t, 32>& b) : sum_(b) {}
  // 64 lower-case hex digits.
  std::string String() const;
  const std::array<uint8_t, 32>& bytes() const { return sum_; }
  // XORs o into this digest, byte by byte (how map entries combine).
  void Xor(const Sum& o) {
    for (size_t i = 0; i < sum_.size(); i++) sum_[i] ^= o.sum_[i];
  }
  bool operator==(const Sum&) const = default;

 private:
  std::array<uint8_t, 32> sum_{};
};

// The stream a SelfHasher writes into.
class Hasher {
 public:
  explicit Hasher(hashx::Block512* h) : h_(h) {}
  void HashBytes(std::span<const uint8_t> b) { h_->HashBytes(b); }
  void HashString(std::string_view s) { h_->HashString(s); }
  void HashSum(const Sum& s) { h_->HashBytes(s.bytes()); }
  void HashUint8(uint8_t n) { h_->HashUint8(n); }
  void HashUint16(uint16_t n) { h_->HashUint16(n); }
  void HashUint32(uint32_t n) { h_->HashUint32(n); }
  void HashUint64(uint64_t n) { h_->HashUint64(n); }

 private:
  hashx::Block512* h_;
};

// A type that supplies its own encoding.
template <class T>
concept SelfHasher = requires(const T& v, Hasher& h) {
  v.Hash(h);
};

// The digest of *v (v may be null).
template <class T>
Sum Hash(const T* v);

// ---------------------------------------------------------------------------------------------
// Implementation.

namespace detail {

// The values on the current path that a cycle could reach again, with their depths.
using VisitStack = std::unordered_map<const void*, uint64_t>;

struct Walker {
  hashx::Block512 h;
  VisitStack own;
  VisitStack* visit = &own;  // shared with the inner walkers of maps
};

Walker* GetWalker();
void PutWalker(Walker* w);
Walker* GetMapWalker();
void PutMapWalker(Walker* w);
uint64_t Seed();

template <class T>
inline constexpr char kTypeTag = 0;
// A number unique to T within this process.
template <class T>
uint64_t TypeID() {
  return reinterpret_cast<uint64_t>(&kTypeTag<std::remove_cv_t<T>>);
}

template <class T>
struct IsVariant : std::false_type {};
template <class... A>
struct IsVariant<std::variant<A...>> : std::true_type {};
template <class T>
struct IsUniquePtr : std::false_type {};
template <class T, class D>
struct IsUniquePtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsFunction : std::false_type {};
template <class F>
struct IsFunction<std::function<F>> : std::true_type {};
template <class T>
struct IsChan : std::false_type {};
template <class T>
struct IsChan<base::Chan<T>> : std::true_type {};
template <class T>
struct IsComplex : std::false_type {};
template <class T>
struct IsComplex<std::complex<T>> : std::true_type {};

template <class T>
constexpr bool IsSpecialized() {
  return std::is_same_v<T, base::Time> || std::is_same_v<T, base::netip::Addr> || SelfHasher<T>;
}
template <class T>
constexpr bool IsString() {
  return std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;
}
template <class T>
constexpr bool IsPointer() {
  return std::is_pointer_v<T> || base::reflect::IsSharedPtr<T>::value || IsUniquePtr<T>::value;
}
template <class T>
constexpr bool IsNothing() {
  return IsFunction<T>::value || IsChan<T>::value || std::is_same_v<T, void*> ||
         std::is_same_v<T, const void*> || std::is_function_v<T>;
}
template <class T>
constexpr bool IsStdArray() {
  return base::reflect::IsStdArray<T>::value || std::is_array_v<T>;
}
template <class T>
struct ArrayElem {
  using type = std::remove_all_extents_t<T>;
};
template <class E, size_t N>
struct ArrayElem<std::array<E, N>> {
  using type = E;
};
template <class T>
constexpr bool IsNullableContainer() {
  if constexpr (base::reflect::IsOptional<T>::value) {
    using U = typename T::value_type;
    return base::reflect::IsVector<U>::value || base::reflect::IsMap<U>::value;
  } else {
    return false;
  }
}

// Raw memory known at compile time; records are decided at run time (RecordIsRaw).
template <class T>
constexpr bool IsStaticRaw() {
  if constexpr (IsSpecialized<T>()) {
    return false;
  } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_enum_v<T> ||
                       IsComplex<T>::value || (std::is_empty_v<T> && !IsNothing<T>())) {
    return true;  // empty types are raw memory of size zero: they write nothing
  } else if constexpr (IsStdArray<T>()) {
    return IsStaticRaw<typename ArrayElem<T>::type>();
  } else if constexpr (base::reflect::IsRecord<T> || IsString<T>() || IsPointer<T>() ||
                       IsNothing<T>() || IsVariant<T>::value) {
    return false;
  } else {
    return std::is_trivially_copyable_v<T> && std::has_unique_object_representations_v<T>;
  }
}

template <class T>
bool IsRaw();

// Whether record T is all raw-memory fields, in declaration order, with no padding.
template <class T>
bool RecordIsRaw() {
  static const bool raw = [] {
    if constexpr (!std::is_trivially_copyable_v<T>) {
      return false;
    } else {
      alignas(T) unsigned char buf[sizeof(T)];
      const T* p = reinterpret_cast<const T*>(buf);
      bool all = true;
      size_t next = 0;
      base::reflect::ForEachField(*p, [&](const auto&, const auto& m) {
        using M = std::remove_cvref_t<decltype(m)>;
        size_t off = size_t(reinterpret_cast<const unsigned char*>(&m) - buf);
        if (!IsRaw<M>() || off != next) all = false;
        next = off + sizeof(M);
      });
      return all && next == sizeof(T);
    }
  }();
  return raw;
}

template <class T>
bool IsRaw() {
  if constexpr (IsStaticRaw<T>()) {
    return !std::is_empty_v<T>;
  } else if constexpr (base::reflect::IsRecord<T>) {
    return RecordIsRaw<T>();
  } else {
    return false;
  }
}

// The structure graph behind the recursion test.
struct TypeNode {
  enum Leaf { kFollow, kNotRecursive, kRecursive } leaf = kFollow;
  std::vector<const TypeNode* (*)()> children;
};
bool WalkRecursive(const TypeNode* n, std::vector<const TypeNode*>& path);

template <class T>
const TypeNode* Node();

template <class T>
void AddFieldNodes(TypeNode& n) {
  std::apply(
      [&](const auto&... fd) {
        (
            [&](const auto& f) {
              using FD = std::remove_cvref_t<decltype(f)>;
              if constexpr (base::reflect::IsEmbed<FD>::value) {
                n.children.push_back(&Node<typename FD::Base>);
              } else {
                n.children.push_back(&Node<std::remove_cv_t<typename FD::Member>>);
              }
            }(fd),
            ...);
      },
      base::reflect::FieldsOf<T>());
}

template <class T>
const TypeNode* Node() {
  static const TypeNode node = [] {
    TypeNode n;
    if constexpr (IsSpecialized<T>() || IsStaticRaw<T>() || IsString<T>() || IsNothing<T>()) {
      n.leaf = TypeNode::kNotRecursive;
    } else if constexpr (IsVariant<T>::value) {
      n.leaf = TypeNode::kRecursive;
    } else if constexpr (IsStdArray<T>()) {
      n.children.push_back(&Node<typename ArrayElem<T>::type>);
    } else if constexpr (base::reflect::IsMap<T>::value) {
      n.children.push_back(&Node<std::remove_cv_t<typename T::key_type>>);
      n.children.push_back(&Node<typename T::mapped_type>);
    } else if constexpr (std::is_pointer_v<T>) {
      n.children.push_back(&Node<std::remove_cv_t<std::remove_pointer_t<T>>>);
    } else if constexpr (IsPointer<T>()) {
      n.children.push_back(&Node<std::remove_cv_t<typename T::element_type>>);
    } else if constexpr (base::reflect::IsOptional<T>::value || base::reflect::IsVector<T>::value) {
      n.children.push_back(&Node<std::remove_cv_t<typename T::value_type>>);
    } else if constexpr (base::reflect::IsRecord<T>) {
      AddFieldNodes<T>(n);
    }
    return n;
  }();
  return &node;
}

template <class T>
bool IsRecursive() {
  static const bool rec = [] {
    std::vector<const TypeNode*> path;
    return WalkRecursive(Node<T>(), path);
  }();
  return rec;
}

template <class T>
void Encode(Walker& w, const T& v);

inline void WriteRaw(Walker& w, const void* p, size_t n) {
  w.h.HashBytes({static_cast<const uint8_t*>(p), n});
}

// The cycle rule: writes 2 and the depth if addr is on the path; otherwise runs body with addr
// on the path.
template <class F>
void Visit(Walker& w, const void* addr, F&& body) {
  auto [it, fresh] = w.visit->try_emplace(addr, w.visit->size());
  if (!fresh) {
    w.h.HashUint8(2);
    w.h.HashUint64(it->second);
    return;
  }
  struct Pop {
    VisitStack* s;
    const void* a;
    ~Pop() { s->erase(a); }
  } pop{w.visit, addr};
  body();
}

template <class M>
void EncodeMap(Walker& w, const M& m) {
  auto body = [&] {
    w.h.HashUint8(1);
    w.h.HashUint64(m.size());
    Walker* mw = GetMapWalker();
    struct Put {
      Walker* w;
      ~Put() { PutMapWalker(w); }
    } put{mw};
    mw->visit = w.visit;
    Sum sum;
    for (const auto& [k, v] : m) {
      mw->h.Reset();
      Encode(*mw, k);
      Encode(*mw, v);
      sum.Xor(Sum(mw->h.Sum256()));
    }
    w.h.HashBytes(sum.bytes());
  };
  if (IsRecursive<M>()) {
    Visit(w, &m, body);
  } else {
    body();
  }
}

template <class V>
void EncodeVector(Walker& w, const V& v) {
  using E = typename V::value_type;
  w.h.HashUint8(1);
  w.h.HashUint64(v.size());
  if constexpr (std::is_same_v<V, std::vector<bool>>) {
    for (bool b : v) w.h.HashUint8(b ? 1 : 0);
  } else {
    if (IsRaw<E>()) {
      WriteRaw(w, v.data(), v.size() * sizeof(E));
    } else if (IsRecursive<V>()) {
      for (const E& e : v) {
        auto [it, fresh] = w.visit->try_emplace(&e, w.visit->size());
        if (!fresh) {
          w.h.HashUint8(2);
          w.h.HashUint64(it->second);
          continue;
        }
        w.h.HashUint8(1);
        struct Pop {
          VisitStack* s;
          const void* a;
          ~Pop() { s->erase(a); }
        } pop{w.visit, &e};
        Encode(w, e);
      }
    } else {
      for (const E& e : v) Encode(w, e);
    }
  }
}

template <class T>
void EncodeRecord(Walker& w, const T& v) {
  // Runs of adjacent raw-memory fields go out as one range; padding is skipped.
  const unsigned char* run = nullptr;
  size_t run_len = 0;
  auto flush = [&] {
    if (run_len > 0) WriteRaw(w, run, run_len);
    run_len = 0;
  };
  base::reflect::ForEachField(v, [&](const auto&, const auto& m) {
    using M = std::remove_cvref_t<decltype(m)>;
    if (IsRaw<M>()) {
      auto* p = reinterpret_cast<const unsigned char*>(&m);
      if (run_len > 0 && run + run_len == p) {
        run_len += sizeof(M);
      } else {
        flush();
        run = p;
        run_len = sizeof(M);
      }
    } else {
      flush();
      Encode(w, m);
    }
  });
  flush();
}

template <class T>
void Encode(Walker& w, const T& v) {
  if constexpr (std::is_same_v<T, base::Time>) {
    w.h.HashUint64(uint64_t(v.Unix()));
    w.h.HashUint32(uint32_t(v.Nanosecond()));
    w.h.HashUint32(0);  // base::Time is always UTC: zone offset 0
  } else if constexpr (std::is_same_v<T, base::netip::Addr>) {
    if (!v.IsValid()) {
      w.h.HashUint64(0);
    } else if (v.Is4()) {
      w.h.HashUint64(4);
      auto b = v.As4();
      WriteRaw(w, b.data(), b.size());
    } else {
      std::string_view zone = v.Zone();
      w.h.HashUint64(16 + zone.size());
      auto b = v.As16();
      WriteRaw(w, b.data(), b.size());
      w.h.HashString(zone);
    }
  } else if constexpr (SelfHasher<T>) {
    Hasher h(&w.h);
    v.Hash(h);
  } else if constexpr (IsStaticRaw<T>()) {
    if constexpr (!std::is_empty_v<T>) WriteRaw(w, &v, sizeof(T));
  } else if constexpr (IsStdArray<T>()) {
    for (const auto& e : v) Encode(w, e);
  } else if constexpr (IsVariant<T>::value) {
    if (v.valueless_by_exception() || std::holds_alternative<std::monostate>(v)) {
      w.h.HashUint8(0);
      return;
    }
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          w.h.HashUint8(1);
          w.h.HashUint64(TypeID<A>());
          Encode(w, alt);
        },
        v);
  } else if constexpr (base::reflect::IsMap<T>::value) {
    EncodeMap(w, v);
  } else if constexpr (IsPointer<T>()) {
    if (v == nullptr) {
      w.h.HashUint8(0);
      return;
    }
    auto body = [&] {
      w.h.HashUint8(1);
      Encode(w, *v);
    };
    if (IsRecursive<T>()) {
      Visit(w, &*v, body);
    } else {
      body();
    }
  } else if constexpr (IsNullableContainer<T>()) {
    if (!v) {
      w.h.HashUint8(0);
    } else {
      Encode(w, *v);
    }
  } else if constexpr (base::reflect::IsOptional<T>::value) {
    if (!v) {
      w.h.HashUint8(0);
    } else {
      w.h.HashUint8(1);
      Encode(w, *v);
    }
  } else if constexpr (base::reflect::IsVector<T>::value) {
    EncodeVector(w, v);
  } else if constexpr (IsString<T>()) {
    w.h.HashUint64(v.size());
    w.h.HashString(v);
  } else if constexpr (base::reflect::IsRecord<T>) {
    if (IsRaw<T>()) {
      WriteRaw(w, &v, sizeof(T));
    } else {
      EncodeRecord(w, v);
    }
  } else if constexpr (IsNothing<T>()) {
    // Functions, channels and untyped pointers contribute nothing.
  } else {
    static_assert(IsNothing<T>(), "deephash: unhandled kind");
  }
}

}  // namespace detail

template <class T>
Sum Hash(const T* v) {
  detail::Walker* w = detail::GetWalker();
  struct Put {
    detail::Walker* w;
    ~Put() { detail::PutWalker(w); }
  } put{w};
  w->h.Reset();
  w->h.HashUint64(detail::Seed());
  w->h.HashUint64(detail::TypeID<T>());
  if (v == nullptr) {
    w->h.HashUint8(0);
  } else {
    w->h.HashUint8(1);
    detail::Encode(*w, *v);
  }
  return Sum(w->h.Sum256());
}

}  // namespace util::deephash
