/*
 * Pins down which Range headers are accepted, which ranges come back from rejected ones, and what
 * text is written for a list. Two tables cover parsing and formatting separately, with many rows
 * at the edges of the 63-bit range, and a last test sends one list through both directions.
 */
#include "util/httphdr/httphdr.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>

namespace util::httphdr {

// Stands outside the unnamed namespace, beside Range, so that GoogleTest finds it by
// argument-dependent lookup and prints ranges readably.
void PrintTo(const Range& r, std::ostream* os) { *os << "{" << r.Start << ", " << r.Length << "}"; }

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// Negating this value would overflow, so as a Length it can have no suffix form.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ParseRange, Table) {
  struct Case {
    std::string_view in;
    std::vector<Range> want;
    bool ok;
  };
  const Case cases[] = {
      {"bytes=0-499, 500-", {{0, 500}, {500, 0}}, true},
      {"bytes=-500", {{0, -500}}, true},
      {" \tbytes=7-7\t ", {{7, 1}}, true},
      {"bytes= ,0-1", {{0, 2}}, true},
      {"bytes=,,\t, 3-", {{3, 0}}, true},
      {"bytes=0-0,-1, 9-", {{0, 1}, {0, -1}, {9, 0}}, true},
      {"bytes=0-9223372036854775806", {{0, kMax}}, true},
      {"bytes=1-9223372036854775807", {{1, kMax}}, true},
      {"bytes=-9223372036854775807", {{0, -kMax}}, true},
      // A zero-length suffix selects nothing: it is dropped, and alone it is unsatisfiable.
      {"bytes=-0", {}, false},
      {"bytes=-00", {}, false},
      {"bytes=0-1,-0", {{0, 2}}, true},
      // Malformed elements stop the parse; what came before is returned.
      {"bytes=5-3", {}, false},
      {"bytes=1-2,", {{1, 2}}, false},
      {"bytes=1-2, ,3-4", {{1, 2}}, false},
      {"bytes=+1-2", {}, false},
      {"bytes=1-+2", {}, false},
      {"bytes=a-b", {}, false},
      {"bytes=1 -2", {}, false},
      {"bytes=-", {}, false},
      {"bytes=--1", {}, false},
      {"bytes=1-2-3", {}, false},
      {"bytes=5", {}, false},
      {"bytes=0-9223372036854775807", {}, false},
      {"bytes=9223372036854775808-", {}, false},
      {"bytes=-9223372036854775808", {}, false},
      {"bytes=0-1,x", {{0, 2}}, false},
      // The unit and the equals sign.
      {"items=0-1", {{0, 2}}, false},
      {"Bytes=0-1", {{0, 2}}, false},
      {"bytes =0-1", {{0, 2}}, false},
      {"bytes", {}, false},
      {"bytes=", {}, false},
      {"", {}, false},
  };
  for (const auto& c : cases) {
    auto [got, ok] = ParseRange(c.in);
    // Ranges are compared for rejected headers too, since those read before the parse stopped are
    // part of the result: "bytes=0-1,x" must still give {0, 2}.
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(ok, c.ok) << c.in;
  }
}

TEST(FormatRange, Table) {
  struct Case {
    std::vector<Range> in;
    std::string want;  // checked only when ok
    bool ok;
  };
  const Case cases[] = {
      {{{100, 0}}, "bytes=100-", true},
      {{{0, -5}, {10, 5}}, "bytes=-5,10-14", true},
      {{{0, 1}}, "bytes=0-0", true},
      {{{1, kMax}}, "bytes=1-9223372036854775807", true},
      {{{0, -kMax}}, "bytes=-9223372036854775807", true},
      {{}, "bytes=", false},
      {{{1, -5}}, "", false},
      {{{-1, 0}}, "", false},
      {{{-1, 3}}, "", false},
      {{{0, 2}, {-4, 2}}, "", false},
      {{{2, kMax}}, "", false},  // the end does not fit in 63 bits
      {{{0, kMin}}, "", false},  // neither does the count
  };
  for (const auto& c : cases) {
    auto got = FormatRange(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.want;
    // The has_value check above does not end the test, so got is tested again before it is
    // dereferenced.
    if (c.ok && got) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(FormatRange, ParsesBack) {
  // Mixes the three forms: a suffix, closed ranges and an open end. For example, {123456789, 42}
  // is written as 123456789-123456830, and {1, kMax} ends exactly at kMax.
  const std::vector<Range> in = {{0, -1}, {0, 1}, {5, 0}, {123456789, 42}, {1, kMax}};
  auto text = FormatRange(in);
  // A fatal check, because the next step dereferences text.
  ASSERT_TRUE(text);
  auto [back, ok2] = ParseRange(*text);
  EXPECT_TRUE(ok2);
  EXPECT_EQ(back, in);
}

}  // namespace
}  // namespace util::httphdr
