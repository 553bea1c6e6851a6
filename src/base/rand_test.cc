#include "base/rand.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <thread>
#include <vector>

namespace base {
namespace {

// Pearson's chi-square statistic of observed counts against a uniform expectation.
double ChiSquare(const std::vector<int64_t>& counts) {
  double total = std::accumulate(counts.begin(), counts.end(), 0.0);
  double expected = total / static_cast<double>(counts.size());
  double chi = 0;
  for (int64_t c : counts) chi += (static_cast<double>(c) - expected) * (c - expected) / expected;
  return chi;
}

// A bound no uniform source exceeds in practice (far beyond the 1e-9 quantile for these degrees
// of freedom), while a biased or stuck source overshoots it by orders of magnitude.
double ChiBound(size_t buckets) { return 3.0 * static_cast<double>(buckets) + 40; }

TEST(CryptoRandom, FillsAcrossShortReads) {
  // getrandom returns at most 32 MiB per call, so this size needs the loop to fill the tail.
  std::vector<uint8_t> buf((33 << 20) + 17, 0);
  CryptoRandom(buf);
  auto nonzero = [](auto first, auto last) {
    return std::any_of(first, last, [](uint8_t b) { return b != 0; });
  };
  EXPECT_TRUE(nonzero(buf.begin(), buf.begin() + 64));
  EXPECT_TRUE(nonzero(buf.end() - 64, buf.end()));
  EXPECT_NE(CryptoRandomUint64(), CryptoRandomUint64());
  CryptoRandom({});  // an empty span is fine
}

TEST(Rand, Ranges) {
  for (int n : {1, 2, 3, 7, 1000, 1 << 30, 2147483647}) {
    for (int i = 0; i < 2000; i++) {
      int v = RandIntn(n);
      ASSERT_GE(v, 0);
      ASSERT_LT(v, n);
    }
  }
  for (int64_t n : {int64_t{1}, int64_t{5}, (int64_t{1} << 62) + 1, INT64_MAX}) {
    for (int i = 0; i < 2000; i++) {
      int64_t v = RandInt63n(n);
      ASSERT_GE(v, 0);
      ASSERT_LT(v, n);
    }
  }
  bool odd_low_bit = false;
  for (int i = 0; i < 2000; i++) {
    ASSERT_GE(RandInt63(), 0);
    double f = RandFloat64();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
    // With 53 random bits, f * 2^53 is an integer whose low bit is set half the time.
    double scaled = std::ldexp(f, 53);
    ASSERT_EQ(scaled, std::floor(scaled));
    if (std::fmod(scaled, 2.0) == 1.0) odd_low_bit = true;
  }
  EXPECT_TRUE(odd_low_bit);
}

TEST(Rand, RoughlyUniform) {
  constexpr int kSamples = 200000;
  {
    // With n = 3/4 of 2^63, a reduction by plain modulo would put 5/8 of the values below n/2.
    std::vector<int64_t> halves(2);
    int64_t n = (int64_t{3} << 61);
    for (int i = 0; i < kSamples; i++) halves[RandInt63n(n) < n / 2 ? 0 : 1]++;
    EXPECT_LT(ChiSquare(halves), ChiBound(2));
  }
  struct Case {
    const char* name;
    size_t buckets;
    size_t (*draw)(size_t buckets);
  };
  const Case cases[] = {
      {"RandIntn(10)", 10, [](size_t b) { return static_cast<size_t>(RandIntn(int(b))); }},
      {"RandInt63n(37)", 37, [](size_t b) { return static_cast<size_t>(RandInt63n(int64_t(b))); }},
      {"RandFloat64", 64, [](size_t b) { return static_cast<size_t>(RandFloat64() * b); }},
      {"RandUint32 top bits", 256, [](size_t) { return size_t{RandUint32() >> 24}; }},
      {"RandUint64 low bits", 256, [](size_t) { return size_t{RandUint64() & 0xff}; }},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> counts(c.buckets);
    for (int i = 0; i < kSamples; i++) counts[c.draw(c.buckets)]++;
    EXPECT_LT(ChiSquare(counts), ChiBound(c.buckets)) << c.name;
  }
}

TEST(Rand, ShuffleIsUniformPermutation) {
  // Every one of the 6 orders of 3 elements comes up equally often.
  std::array<int64_t, 6> seen{};
  for (int i = 0; i < 60000; i++) {
    std::array<int, 3> a{0, 1, 2};
    RandShuffle(std::span<int>(a));
    seen[a[0] * 2 + (a[1] > a[2] ? 1 : 0)]++;
  }
  EXPECT_LT(ChiSquare({seen.begin(), seen.end()}), ChiBound(6));

  std::vector<int> v(1000);
  std::iota(v.begin(), v.end(), 0);
  RandShuffle(std::span<int>(v));
  std::vector<int> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < 1000; i++) ASSERT_EQ(sorted[i], i);
  EXPECT_NE(v, sorted);

  RandShuffle(0, [](size_t, size_t) { FAIL() << "swap on empty"; });
}

TEST(Rand, ThreadsAndForkedChildGetTheirOwnStreams) {
  auto draw = [] {
    std::array<uint64_t, 4> out;
    for (auto& x : out) x = RandUint64();
    return out;
  };
  std::array<uint64_t, 4> a, b;
  std::thread t1([&] { a = draw(); });
  std::thread t2([&] { b = draw(); });
  t1.join();
  t2.join();
  EXPECT_NE(a, b);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  RandUint64();  // make sure this thread's state exists before the fork
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uint64_t v = RandUint64();
    _exit(write(fds[1], &v, sizeof v) == sizeof v ? 0 : 1);
  }
  uint64_t mine = RandUint64();
  uint64_t child = 0;
  ASSERT_EQ(read(fds[0], &child, sizeof child), ssize_t(sizeof child));
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_NE(mine, child);
}

TEST(RandDeathTest, NonPositiveBoundIsFatal) {
  EXPECT_DEATH(RandIntn(0), "RandIntn: invalid argument 0");
  EXPECT_DEATH(RandInt63n(-5), "RandInt63n: invalid argument -5");
}

}  // namespace
}  // namespace base
