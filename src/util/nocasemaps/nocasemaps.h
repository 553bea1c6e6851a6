// Case-insensitive lookups in maps whose keys are stored lower-case.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

namespace util::nocasemaps {

namespace detail {
// Whether key has an ASCII upper-case letter or a byte of 0x80 or above.
bool NeedsLowering(std::string_view key);
// Lowers ASCII A-Z and each UTF-8 character to its lower-case form (invalid bytes as U+FFFD)
// into buf when it fits, else into spill; returns the lowered text.
std::string_view Lower(std::string_view key, char (&buf)[32], std::string& spill);
}  // namespace detail

// Looks key up case-insensitively in m, whose keys are lower-case; null when absent.
template <class M>
auto GetOk(const M& m, std::string_view key) -> const typename M::mapped_type* {
  auto find = [&](std::string_view k) -> const typename M::mapped_type* {
    auto it = m.find(typename M::key_type(k));
    return it == m.end() ? nullptr : &it->second;
  };
  if (!detail::NeedsLowering(key)) return find(key);
  char buf[32];
  std::string spill;
  return find(detail::Lower(key, buf, spill));
}

}  // namespace util::nocasemaps
