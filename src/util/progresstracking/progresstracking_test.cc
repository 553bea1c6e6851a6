/*
 * Feeds short strings through the reader and checks which reads report and with what totals. The
 * intervals are chosen at the extremes, an hour and zero, and once at 20 ms with a real sleep.
 */
#include "util/progresstracking/progresstracking.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace util::progresstracking {
namespace {

struct Report {
  int64_t total;
  base::Error err;
};

// Reads a 10-byte source until the first error. The read that returns the error is counted in
// reads too.
std::vector<Report> ReadAllReports(base::Duration interval, size_t bufSize, size_t* reads) {
  base::io::StringReader src(std::string(10, 'x'));
  std::vector<Report> got;
  auto r = NewReader(src, interval, [&](int64_t total, base::Error err) {
    got.push_back({total, err});
  });
  std::vector<uint8_t> buf(bufSize);
  *reads = 0;
  for (;;) {
    auto res = r->Read(buf);
    ++*reads;
    if (res.err) break;
  }
  return got;
}

TEST(Reader, LongIntervalReportsFirstReadAndEnd) {
  size_t reads = 0;
  auto got = ReadAllReports(base::Hour, 3, &reads);
  EXPECT_EQ(reads, 5u);  // 3 + 3 + 3 + 1, then EOF
  ASSERT_EQ(got.size(), 2u);
  // Reads two to four fall within the hour and stay quiet, so the total jumps from 3 to 10 at the
  // end.
  EXPECT_EQ(got[0].total, 3);
  EXPECT_FALSE(got[0].err);
  EXPECT_EQ(got[1].total, 10);
  EXPECT_EQ(got[1].err, base::io::ErrEOF);
}

TEST(Reader, ZeroIntervalReportsEveryRead) {
  size_t reads = 0;
  auto got = ReadAllReports(base::Duration(), 4, &reads);
  ASSERT_EQ(got.size(), reads);
  std::vector<int64_t> totals;
  for (const auto& g : got) totals.push_back(g.total);
  // The reads give 4, 4 and 2 bytes; the end of the stream adds none, so 10 appears twice.
  EXPECT_EQ(totals, (std::vector<int64_t>{4, 8, 10, 10}));
  EXPECT_EQ(got.back().err, base::io::ErrEOF);
}

TEST(Reader, ReportsAfterTheIntervalPasses) {
  base::io::StringReader src(std::string(3, 'x'));
  std::vector<int64_t> totals;
  auto r = NewReader(src, 20 * base::Millisecond,
                     [&](int64_t total, base::Error) { totals.push_back(total); });
  uint8_t b[1];
  r->Read(b);  // reports: the first read
  r->Read(b);  // within the interval: quiet
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  r->Read(b);  // reports
  // The quiet second read is missing from the reports but not from the count, hence 3 after 1.
  EXPECT_EQ(totals, (std::vector<int64_t>{1, 3}));
}

}  // namespace
}  // namespace util::progresstracking
