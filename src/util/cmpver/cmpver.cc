#include "util/cmpver/cmpver.h"

#include <cstddef>

namespace util::cmpver {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Cuts the leading run of bytes for which IsDigit(c) == digits off s and returns it.
std::string_view TakeRun(std::string_view& s, bool digits) {
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i]) == digits) i++;
  std::string_view run = s.substr(0, i);
  s.remove_prefix(i);
  return run;
}

int Sign(int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

// Compares two digit runs as unsigned numbers. Leading zeros are dropped, then the longer run is
// the larger number and equal lengths compare as bytes: the same order as reading them as
// integers, without any bound on their length. An empty run is 0.
int CompareNumbers(std::string_view x, std::string_view y) {
  while (!x.empty() && x.front() == '0') x.remove_prefix(1);
  while (!y.empty() && y.front() == '0') y.remove_prefix(1);
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return Sign(x.compare(y));
}

}  // namespace

int Compare(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    if (int c = Sign(TakeRun(a, false).compare(TakeRun(b, false)))) return c;
    if (int c = CompareNumbers(TakeRun(a, true), TakeRun(b, true))) return c;
  }
  return 0;
}

}  // namespace util::cmpver
