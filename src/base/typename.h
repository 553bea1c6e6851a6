// The printed name of a type, for %T and diagnostics: built-in kinds use short names (int64,
// string, bool); our own types print their qualified C++ name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace base {

namespace typename_detail {
template <class T>
constexpr std::string_view RawName() {
  std::string_view s = __PRETTY_FUNCTION__;
  // "constexpr std::string_view base::typename_detail::RawName() [with T = X; ...]"
  size_t start = s.find("T = ");
  if (start == std::string_view::npos) return "?";
  start += 4;
  size_t end = s.find_first_of(";]", start);
  return s.substr(start, end - start);
}
}  // namespace typename_detail

template <class T>
constexpr std::string_view TypeName() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool>) return "bool";
  else if constexpr (std::is_same_v<U, char>) return "uint8";
  else if constexpr (std::is_same_v<U, int8_t>) return "int8";
  else if constexpr (std::is_same_v<U, uint8_t>) return "uint8";
  else if constexpr (std::is_same_v<U, int16_t>) return "int16";
  else if constexpr (std::is_same_v<U, uint16_t>) return "uint16";
  else if constexpr (std::is_same_v<U, int32_t>) return "int32";
  else if constexpr (std::is_same_v<U, char32_t>) return "int32";
  else if constexpr (std::is_same_v<U, uint32_t>) return "uint32";
  else if constexpr (std::is_same_v<U, long> || std::is_same_v<U, long long>) return "int64";
  else if constexpr (std::is_same_v<U, unsigned long> || std::is_same_v<U, unsigned long long>)
    return "uint64";
  else if constexpr (std::is_same_v<U, float>) return "float32";
  else if constexpr (std::is_same_v<U, double>) return "float64";
  else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                     std::is_same_v<U, const char*> || std::is_same_v<U, char*>)
    return "string";
  else if constexpr (std::is_array_v<U> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>)
    return "string";
  else return typename_detail::RawName<U>();
}

}  // namespace base
