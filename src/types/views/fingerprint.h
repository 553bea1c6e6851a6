// Fingerprint(v): a 64-bit digest of a value's content, walked through its record declarations
// (LK_RECORD) and the standard containers, cheap enough to take once for every node of a large
// map where the map is decoded. Values equal field by field fingerprint alike within one run;
// values that differ almost surely do not (the digest is seeded per process, so a sender cannot
// aim two contents at one digest). Never stored or sent.
//
// ContentFingerprint is the slot a record keeps its digest in: it starts empty, and every copy,
// move or assignment of the record leaves the new record's slot empty, so only the code that
// seals a record just before sharing it read-only fills it, and a changed copy never carries a
// digest of what it was copied from.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/netip/netip.h"
#include "base/reflect.h"
#include "base/time.h"

namespace types::views {

// The fingerprint of v; never 0 (0 stands for "none").
template <class T>
uint64_t Fingerprint(const T& v);

// A record's sealed fingerprint, or none (0). Copies and assignments hold none.
class ContentFingerprint {
 public:
  ContentFingerprint() = default;
  ContentFingerprint(const ContentFingerprint&) noexcept {}
  ContentFingerprint& operator=(const ContentFingerprint&) noexcept {
    v_ = 0;
    return *this;
  }
  // The sealed digest, 0 when none.
  uint64_t value() const { return v_; }
  // Whether both hold a digest and the digests match: the contents are alike.
  bool Matches(const ContentFingerprint& o) const { return v_ != 0 && v_ == o.v_; }
  // Fills the slot with the fingerprint of rec, the record that holds it. Call only when
  // nothing will change rec any more (it is about to be shared read-only).
  template <class T>
  void Seal(const T& rec) {
    v_ = Fingerprint(rec);
  }

 private:
  uint64_t v_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Implementation.

namespace detail {

// The per-process seed, random.
inline uint64_t FingerprintSeed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (uint64_t(rd()) << 32) ^ rd() ^ 0x9e3779b97f4a7c15ull;
  }();
  return seed;
}

// A chain of bijective mixes: two streams that differ in one word never collide, and any other
// difference collides with odds of about 2^-64.
class FingerprintState {
 public:
  explicit FingerprintState(uint64_t seed) : h_(seed) {}
  void Word(uint64_t w) {
    uint64_t x = h_ ^ w;
    x ^= x >> 32;
    x *= 0xd6e8feb86659fd93ull;
    x ^= x >> 32;
    x *= 0xd6e8feb86659fd93ull;
    x ^= x >> 32;
    h_ = x;
  }
  void Bytes(const void* p, size_t n) {
    Word(n);
    const auto* b = static_cast<const unsigned char*>(p);
    for (; n >= 8; n -= 8, b += 8) {
      uint64_t w;
      std::memcpy(&w, b, 8);
      Word(w);
    }
    if (n) {
      uint64_t w = 0;
      std::memcpy(&w, b, n);
      Word(w);
    }
  }
  uint64_t Sum() const { return h_ ? h_ : 1; }

 private:
  uint64_t h_;
};

template <class T>
concept HasValueAccessor = requires(const T& v) {
  v.value();
};
template <class T>
concept IsViewOfRecord = requires(const T& v) {
  { v.Valid() } -> std::convertible_to<bool>;
  *v.get();
  v.AsStruct();
};
template <class T>
struct IsOrderedMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsOrderedMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsUnorderedMap : std::false_type {};
template <class K, class V, class H, class E, class A>
struct IsUnorderedMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
void Walk(FingerprintState& s, const T& v) {
  if constexpr (std::is_same_v<T, ContentFingerprint>) {
    // A record's own digest slot is not part of its content.
  } else if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T> || std::is_enum_v<T>) {
    s.Word(uint64_t(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    // Equal numbers read alike: -0 as +0.
    double d = v == 0 ? 0.0 : double(v);
    uint64_t w;
    std::memcpy(&w, &d, sizeof w);
    s.Word(w);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    s.Bytes(v.data(), v.size());
  } else if constexpr (std::is_same_v<T, base::Time>) {
    // Alike times read alike: the instant, not the monotonic reading.
    s.Word(uint64_t(v.Unix()));
    s.Word(uint64_t(v.Nanosecond()));
  } else if constexpr (std::is_same_v<T, base::netip::Addr>) {
    s.Word(v.IsValid() ? (v.Is4() ? 4 : 6) : 0);
    auto b = v.As16();
    s.Bytes(b.data(), b.size());
    if (v.Is6()) {
      std::string_view z = v.Zone();
      s.Bytes(z.data(), z.size());
    }
  } else if constexpr (std::is_same_v<T, base::netip::Prefix>) {
    Walk(s, v.Addr());
    s.Word(uint64_t(int64_t(v.Bits())));
  } else if constexpr (std::is_same_v<T, base::netip::AddrPort>) {
    Walk(s, v.Addr());
    s.Word(v.Port());
  } else if constexpr (base::reflect::IsRecord<T>) {
    std::apply(
        [&](const auto&... field) {
          (
              [&](const auto& fd) {
                using FD = std::remove_cvref_t<decltype(fd)>;
                if constexpr (base::reflect::IsEmbed<FD>::value) {
                  Walk(s, static_cast<const typename FD::Base&>(v));
                } else {
                  Walk(s, v.*(fd.ptr));
                }
              }(field),
              ...);
        },
        base::reflect::FieldsOf<T>());
  } else if constexpr (base::reflect::IsOptional<T>::value ||
                       base::reflect::IsSharedPtr<T>::value) {
    s.Word(v ? 1 : 0);
    if (v) Walk(s, *v);
  } else if constexpr (IsViewOfRecord<T>) {
    s.Word(v.Valid() ? 1 : 0);
    if (v.Valid()) Walk(s, *v.get());
  } else if constexpr (base::reflect::IsVector<T>::value || base::reflect::IsStdArray<T>::value) {
    s.Word(v.size());
    for (const auto& e : v) Walk(s, e);
  } else if constexpr (IsOrderedMap<T>::value) {
    s.Word(v.size());
    for (const auto& [k, e] : v) {
      Walk(s, k);
      Walk(s, e);
    }
  } else if constexpr (IsUnorderedMap<T>::value) {
    // The fill order is not content: entries combine in any order.
    uint64_t sum = 0;
    for (const auto& [k, e] : v) {
      FingerprintState one(s.Sum());
      Walk(one, k);
      Walk(one, e);
      sum += one.Sum();
    }
    s.Word(v.size());
    s.Word(sum);
  } else if constexpr (requires { v.bytes(); }) {
    std::string_view b = v.bytes();
    s.Bytes(b.data(), b.size());
  } else if constexpr (HasValueAccessor<T>) {
    Walk(s, v.value());
  } else if constexpr (requires {
                         { v.String() } -> std::same_as<const std::string&>;
                       }) {
    Walk(s, v.String());  // a value kept as its text
  } else {
    static_assert(std::is_trivially_copyable_v<T> && std::has_unique_object_representations_v<T>,
                  "Fingerprint: no way to read this type's content");
    s.Bytes(&v, sizeof v);
  }
}

}  // namespace detail

template <class T>
uint64_t Fingerprint(const T& v) {
  detail::FingerprintState s(detail::FingerprintSeed());
  detail::Walk(s, v);
  return s.Sum();
}

}  // namespace types::views
