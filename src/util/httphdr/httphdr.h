// The value of the HTTP Range header: reading and writing lists of byte ranges.
//
//   auto [ranges, ok] = util::httphdr::ParseRange("bytes=0-499, 500-");
//   // ranges == {{0, 500}, {500, 0}}, ok == true
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util::httphdr {

// One byte range. Length positive: the bytes Start .. Start+Length-1. Length zero: from Start to
// the end. Length negative: the last -Length bytes, with Start 0.
struct Range {
  int64_t Start = 0;
  int64_t Length = 0;

  friend bool operator==(const Range&, const Range&) = default;
};

// What ParseRange read: the ranges parsed before it stopped, and whether the header was valid.
struct ParsedRanges {
  std::vector<Range> ranges;
  bool ok = false;
};

// Parses a Range header value such as "bytes=0-99,-500". ok is true when the unit is exactly
// "bytes" and every element is a satisfiable range; a malformed element stops the parse (the
// ranges before it are returned, with ok false). A suffix range of zero bytes ("-0") cannot be
// satisfied and is dropped, so a header holding only such ranges gives ok false.
ParsedRanges ParseRange(std::string_view hdr);

// Writes ranges as a Range header value ("bytes=-5,10-14"); nullopt for an empty list and for a
// range that breaks the rules of Range (or whose end does not fit in 63 bits).
std::optional<std::string> FormatRange(std::span<const Range> ranges);

}  // namespace util::httphdr
