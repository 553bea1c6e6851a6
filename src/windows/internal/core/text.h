// Text helpers of the tray model's files.
#pragma once

#include <string>
#include <string_view>

namespace windows::internal::core::text {

// s without leading and trailing ASCII white space.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// s without trailing "/" characters.
inline std::string TrimSlashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

}  // namespace windows::internal::core::text
