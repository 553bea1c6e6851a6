#include "panel/bwconfig/doclinks.h"

#include <algorithm>

namespace panel::bwconfig::doclinks {
namespace {

bool segmentChar(char c) { return LabelChar(c) || c == '.'; }

// Whether a documentation domain followed by a word boundary starts at q.
bool domainAt(std::string_view s, size_t q, std::span<const std::string_view> domains) {
  for (std::string_view d : domains) {
    if (!d.empty() && s.substr(q).starts_with(d)) {
      const size_t e = q + d.size();
      if (WordChar(d.back()) != (e < s.size() && WordChar(s[e]))) return true;
    }
  }
  return false;
}

}  // namespace

std::string ReplaceLinks(std::string_view s, std::string_view docs,
                         std::span<const std::string_view> domains) {
  std::string out;
  size_t copied = 0;
  size_t p = 0;
  const size_t n = s.size();
  while (p < n) {
    if (!segmentChar(s[p])) {
      p++;
      continue;
    }
    const size_t a = p;
    size_t b = a;
    while (b < n && segmentChar(s[b])) b++;
    // The earliest start of a match in [a, b): for a domain at q, the labels before it reach
    // back to just after the last empty label (a dot at the segment's start or after a dot).
    size_t best = std::string_view::npos;
    size_t afterEmpty = a;
    for (size_t q = a; q < b && best != a; q++) {
      if (domainAt(s, q, domains)) {
        const size_t start = (q > a && s[q - 1] == '.') ? afterEmpty : q;
        best = std::min(best, start);
      }
      if (s[q] == '.' && (q == a || s[q - 1] == '.')) afterEmpty = q + 1;
    }
    if (best == std::string_view::npos) {
      p = b;
      continue;
    }
    size_t start = best;
    if (start == a) {
      if (a >= copied + 8 && s.substr(a - 8, 8) == "https://") {
        start = a - 8;
      } else if (a >= copied + 7 && s.substr(a - 7, 7) == "http://") {
        start = a - 7;
      }
    }
    size_t end = b;
    while (end < n && TailChar(s[end])) end++;
    out.append(s.substr(copied, start - copied));
    out.append(docs);
    copied = end;
    p = end;
  }
  if (copied == 0) return std::string(s);
  out.append(s.substr(copied));
  return out;
}

}  // namespace panel::bwconfig::doclinks
