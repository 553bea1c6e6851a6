// The printed name of a type, for %T and diagnostics. Built-in kinds use Go's short names (int,
// int64, uint8, string, bool, float64); pointers, vectors, arrays and maps read as *T, []T, [N]T
// and map[K]V; other types print their qualified C++ name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace base {

// Declared ahead because the two sides are recursive: NameOf calls TypeName for element types, and
// TypeName calls Composite, which is built from NameOf.
template <class T>
constexpr std::string_view TypeName();

namespace typename_detail {

template <class T>
constexpr std::string_view RawName() {
  // The compiler's text for this function lives in static storage, so the returned view stays
  // valid.
  std::string_view s = __PRETTY_FUNCTION__;
  // "constexpr std::string_view base::typename_detail::RawName() [with T = X; ...]"
  size_t start = s.find("T = ");
  if (start == std::string_view::npos) return "?";
  // Skips the four characters of "T = ". The name then runs to the ';' before the next item or to
  // the closing ']': "[with T = ns::Foo; ...]" gives "ns::Foo".
  start += 4;
  size_t end = s.find_first_of(";]", start);
  return s.substr(start, end - start);
}

// Static storage for a name, so that composed names can be returned as string_views.
template <class T>
struct NameOf {
  // Join takes its parts by reference as template arguments, which needs an object with static
  // storage such as this one.
  static constexpr std::string_view value = TypeName<T>();
};

template <size_t N>
struct Decimal {
  static constexpr auto make() {
    // 24 characters are enough for the 20 digits of the largest 64-bit size_t.
    std::array<char, 24> a{};
    size_t n = 0;
    size_t v = N;
    // Testing after the first digit lets N = 0 produce "0". Digits come out lowest first: 120 is
    // stored as "021", and the swap loop turns it round.
    do {
      a[n++] = char('0' + v % 10);
      v /= 10;
    } while (v != 0);
    for (size_t i = 0; i < n / 2; i++) std::swap(a[i], a[n - 1 - i]);
    return std::pair{a, n};
  }
  static constexpr auto data = make();
  // The view covers only the n digits written, not the zeros that fill the rest of the array. data
  // must stay declared above it.
  static constexpr std::string_view value{data.first.data(), data.second};
};

// Named variables, because a string literal cannot be bound to Join's reference parameters.
inline constexpr std::string_view kStar = "*";
inline constexpr std::string_view kSlice = "[]";
inline constexpr std::string_view kOpen = "[";
inline constexpr std::string_view kClose = "]";
inline constexpr std::string_view kMap = "map[";

// The concatenation of Parts, with static storage.
template <const std::string_view&... Parts>
struct Join {
  static constexpr size_t size = (Parts.size() + ... + 0);
  static constexpr auto make() {
    // The extra element keeps the array from having length zero when all parts are empty; value
    // leaves it out.
    std::array<char, size + 1> a{};
    size_t n = 0;
    ((std::copy(Parts.begin(), Parts.end(), a.begin() + n), n += Parts.size()), ...);
    return a;
  }
  static constexpr auto data = make();
  static constexpr std::string_view value{data.data(), size};
};

template <class T>
struct Composite {
  // The fallback for types without a specialization below; it sends TypeName on to RawName.
  static constexpr bool known = false;
};
template <class T>
struct Composite<T*> {
  static constexpr bool known = true;
  // Nesting works through NameOf: int** gives "**int". TypeName strips const at each level, so
  // const int* reads "*int".
  static constexpr std::string_view value = Join<kStar, NameOf<T>::value>::value;
};
// Smart pointers print like raw ones, so std::shared_ptr<int> is "*int"; for unique_ptr the
// deleter is left out too.
template <class T>
struct Composite<std::shared_ptr<T>> : Composite<T*> {};
template <class T, class D>
struct Composite<std::unique_ptr<T, D>> : Composite<T*> {};
template <class T, class A>
struct Composite<std::vector<T, A>> {
  static constexpr bool known = true;
  static constexpr std::string_view value = Join<kSlice, NameOf<T>::value>::value;
};
// Only spans of dynamic extent match; one with a fixed extent gets its C++ name. The vector type
// is merely named, not instantiated, so std::span<const int> works and gives "[]int".
template <class T>
struct Composite<std::span<T>> : Composite<std::vector<T>> {};
template <class T, size_t N>
struct Composite<std::array<T, N>> {
  static constexpr bool known = true;
  // std::array<int, 3> gives "[3]int".
  static constexpr std::string_view value =
      Join<kOpen, Decimal<N>::value, kClose, NameOf<T>::value>::value;
};
template <class K, class V, class C, class A>
struct Composite<std::map<K, V, C, A>> {
  static constexpr bool known = true;
  // std::map<std::string, int> gives "map[string]int"; comparator and allocator do not show.
  static constexpr std::string_view value =
      Join<kMap, NameOf<K>::value, kClose, NameOf<V>::value>::value;
};
template <class K, class V, class H, class E, class A>
struct Composite<std::unordered_map<K, V, H, E, A>> : Composite<std::map<K, V>> {};

}  // namespace typename_detail

// The order of the tests matters: const char* and char* have to be caught as "string" before
// Composite, which would print them as "*uint8". Character arrays count as strings too, while
// types matched by no test fall through to RawName. Only top-level const and volatile are removed,
// not references.
template <class T>
constexpr std::string_view TypeName() {
  using U = std::remove_cv_t<T>;
  // Distinct C++ types can share a name here: char and unsigned char are both "uint8", long and
  // long long both "int64", so the result cannot serve as a unique key for a type.
  if constexpr (std::is_same_v<U, bool>)
    return "bool";
  else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, unsigned char>)
    return "uint8";
  else if constexpr (std::is_same_v<U, signed char>)
    return "int8";
  else if constexpr (std::is_same_v<U, short>)
    return "int16";
  else if constexpr (std::is_same_v<U, unsigned short> || std::is_same_v<U, char16_t>)
    return "uint16";
  else if constexpr (std::is_same_v<U, int>)
    return "int";
  else if constexpr (std::is_same_v<U, unsigned>)
    return "uint";
  else if constexpr (std::is_same_v<U, char32_t>)
    return "int32";
  else if constexpr (std::is_same_v<U, long> || std::is_same_v<U, long long>)
    return "int64";
  else if constexpr (std::is_same_v<U, unsigned long> || std::is_same_v<U, unsigned long long>)
    return "uint64";
  else if constexpr (std::is_same_v<U, float>)
    return "float32";
  else if constexpr (std::is_same_v<U, double> || std::is_same_v<U, long double>)
    return "float64";
  else if constexpr (std::is_same_v<U, std::nullptr_t>)
    return "<nil>";
  else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                     std::is_same_v<U, const char*> || std::is_same_v<U, char*>)
    return "string";
  else if constexpr (std::is_array_v<U> &&
                     std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>)
    return "string";
  else if constexpr (typename_detail::Composite<U>::known)
    return typename_detail::Composite<U>::value;
  else
    return typename_detail::RawName<U>();
}

}  // namespace base
