// Small text helpers shared by the files of this module.
#pragma once

#include <string_view>

namespace net::dns {

// s without leading and trailing ASCII white space (blank, \t, \n, \v, \f, \r).
inline std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace net::dns
