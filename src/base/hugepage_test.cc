#include "base/hugepage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace base {
namespace {

constexpr uintptr_t H = kHugePageSize;

TEST(HugePage, PagesWithinABlock) {
  struct Case {
    uintptr_t p;
    size_t n;
    uintptr_t begin, end;  // equal: no whole huge page inside
  } cases[] = {
      {0, 0, 0, 0},
      {4 * H, H - 1, 0, 0},      // shorter than a page
      {4 * H, H, 4 * H, 5 * H},  // exactly one aligned page
      {4 * H + 1, H, 0, 0},      // one page long, not aligned
      {4 * H + 1, 2 * H, 5 * H, 6 * H},
      {4 * H - 4096, 3 * H, 4 * H, 6 * H},
      {4 * H - 4096, 2 * H, 4 * H, 5 * H},
      {4 * H + 4096, 2 * H - 8192, 0, 0},  // crosses a boundary, holds no whole page
      {4 * H + 4096, 3 * H - 8192, 5 * H, 6 * H},
      {UINTPTR_MAX - H, 2 * H, 0, 0},  // would wrap
  };
  for (const Case& c : cases) {
    const HugePageRange r = HugePagesWithin(c.p, c.n);
    if (c.begin == c.end) {
      EXPECT_EQ(r.begin, r.end) << c.p << "+" << c.n;
    } else {
      EXPECT_EQ(r.begin, c.begin) << c.p << "+" << c.n;
      EXPECT_EQ(r.end, c.end) << c.p << "+" << c.n;
    }
  }
}

// The VmFlags line of the mapping that holds p, from /proc/self/smaps.
std::string FlagsOfMappingAt(const void* p) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  std::ifstream in("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    uintptr_t lo, hi;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2) inside = lo <= at && at < hi;
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return "";
}

TEST(HugePage, MappedBlocksAreAlignedAdvisedAndZero) {
  for (size_t n : {H, H + 1, 3 * H - 7}) {
    auto* p = static_cast<unsigned char*>(MapHugePages(n));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % H, 0u) << n;
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[n - 1], 0);
    std::memset(p, 0xab, n);
    EXPECT_NE(FlagsOfMappingAt(p).find(" hg"), std::string::npos) << n;
    UnmapHugePages(p, n);
  }
}

TEST(HugePage, AllocatorMapsOnlyLargeBlocks) {
  std::vector<uint64_t, HugePageAllocator<uint64_t>> small(1000, 7), large(H / 8, 7);
  EXPECT_EQ(FlagsOfMappingAt(small.data()).find(" hg"), std::string::npos);
  EXPECT_NE(FlagsOfMappingAt(large.data()).find(" hg"), std::string::npos);
  large.resize(H / 2);  // regrown into another mapping, the old one given back
  EXPECT_EQ(large[H / 8 - 1], 7u);
  EXPECT_NE(FlagsOfMappingAt(large.data()).find(" hg"), std::string::npos);
}

}  // namespace
}  // namespace base
