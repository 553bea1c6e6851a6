// Text forms shared by the small numbered enums of the records (MachineStatus, SignatureType).
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace larkcfg::detail {

// The number n of a "<prefix>n)" text (prefix includes the opening parenthesis), or nullopt.
inline std::optional<int> UnknownNumber(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix) || !text.ends_with(")")) return std::nullopt;
  std::string_view num = text.substr(prefix.size(), text.size() - prefix.size() - 1);
  int v = 0;
  auto r = std::from_chars(num.data(), num.data() + num.size(), v);
  if (r.ec != std::errc() || r.ptr != num.data() + num.size()) return std::nullopt;
  return v;
}

}  // namespace larkcfg::detail
