/*
 * Converts between Range header text and lists of start and length pairs, refusing values that do
 * not fit in 63 bits. ParseRange splits the text at commas and hands each trimmed element to
 * ParseElement, whose result decides whether to stop, keep the range or drop it. FormatRange goes
 * the other way and gives up on the first range it cannot write.
 */
#include "util/httphdr/httphdr.h"

#include <charconv>
#include <limits>

namespace util::httphdr {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

std::string_view TrimLeft(std::string_view s, std::string_view cut) {
  size_t i = s.find_first_not_of(cut);
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::string_view Trim(std::string_view s, std::string_view cut) {
  s = TrimLeft(s, cut);
  size_t j = s.find_last_not_of(cut);
  return j == std::string_view::npos ? std::string_view() : s.substr(0, j + 1);
}

// One or more ASCII digits and nothing else, with a value that fits in 63 bits.
bool ParseNumber(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // from_chars would take a leading minus, which the digit check has ruled out; what is left for
  // ec to report is overflow.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// kUnsatisfiable is kept apart from kBad because parsing goes on after it.
enum class Elem { kBad, kRange, kUnsatisfiable };

Elem ParseElement(std::string_view e, Range* r) {
  size_t dash = e.find('-');
  if (dash == std::string_view::npos) return Elem::kBad;
  int64_t n = 0;
  if (dash == 0) {
    if (!ParseNumber(e.substr(1), &n)) return Elem::kBad;
    // A suffix of zero bytes selects nothing (RFC 9110, 14.1.1); {0, 0} would mean the whole
    // body instead.
    if (n == 0) return Elem::kUnsatisfiable;
    *r = Range{0, -n};
    return Elem::kRange;
  }
  int64_t start = 0;
  if (!ParseNumber(e.substr(0, dash), &start)) return Elem::kBad;
  std::string_view end_text = e.substr(dash + 1);
  if (end_text.empty()) {
    *r = Range{start, 0};
    return Elem::kRange;
  }
  int64_t end = 0;
  if (!ParseNumber(end_text, &end) || end < start) return Elem::kBad;
  // 0-9223372036854775807 would be a length of 2^63.
  if (end - start == kMax) return Elem::kBad;
  *r = Range{start, end - start + 1};
  return Elem::kRange;
}

}  // namespace

ParsedRanges ParseRange(std::string_view hdr) {
  std::vector<Range> ranges;
  hdr = Trim(hdr, " \t");
  size_t eq = hdr.find('=');
  bool has_eq = eq != std::string_view::npos;
  std::string_view unit = has_eq ? hdr.substr(0, eq) : hdr;
  std::string_view rest = has_eq ? hdr.substr(eq + 1) : std::string_view();
  // Empty elements are skipped only here, at the front: "bytes= ,0-1" is accepted, but in "1-2,
  // ,3-4" the blank element has no dash and stops the parse.
  rest = TrimLeft(rest, ", \t");
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view e = Trim(rest.substr(0, comma), " \t");
    Range r;
    switch (ParseElement(e, &r)) {
      case Elem::kBad:
        return {std::move(ranges), false};
      case Elem::kRange:
        ranges.push_back(r);
        break;
      case Elem::kUnsatisfiable:
        break;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // The unit is checked last, so "items=0-1" still returns {0, 2}, with ok false.
  bool ok = unit == "bytes" && has_eq && !ranges.empty();
  return {std::move(ranges), ok};
}

std::optional<std::string> FormatRange(std::span<const Range> ranges) {
  std::string out = "bytes=";
  for (const Range& r : ranges) {
    if (r.Length > 0) {
      // Compares without forming the end, which could overflow: for Start 2 and Length kMax the
      // bound is kMax - (kMax - 1) = 1, so the range is refused.
      if (r.Start < 0 || r.Start > kMax - (r.Length - 1)) return std::nullopt;
      out += std::to_string(r.Start);
      out += '-';
      out += std::to_string(r.Start + (r.Length - 1));
    } else if (r.Length < 0) {
      // The most negative Length has no 63-bit count.
      if (r.Start != 0 || r.Length == std::numeric_limits<int64_t>::min()) {
        return std::nullopt;
      }
      out += '-';
      out += std::to_string(-r.Length);
    } else {
      if (r.Start < 0) return std::nullopt;
      out += std::to_string(r.Start);
      out += '-';
    }
    out += ',';
  }
  // An empty list must leave before pop_back, which would remove the '=' instead of a trailing
  // comma.
  if (ranges.empty()) return std::nullopt;
  out.pop_back();
  return out;
}

}  // namespace util::httphdr
