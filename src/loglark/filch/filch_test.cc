/*
 * Checks that repeated one-megabyte writes are reported as fully written and that closing twice
 * gives no error.
 */
#include "loglark/filch/filch.h"

#include <gtest/gtest.h>

#include <vector>

namespace loglark::filch {
namespace {

TEST(Filch, DiscardsOutput) {
  Filch f;
  std::vector<uint8_t> big(1 << 20, 'x');
  for (int i = 0; i < 3; ++i) {
    auto r = f.Write(big);
    EXPECT_EQ(r.n, big.size());
    EXPECT_EQ(r.err, nullptr);
  }
  EXPECT_EQ(f.Close(), nullptr);
  EXPECT_EQ(f.Close(), nullptr);
}

}  // namespace
}  // namespace loglark::filch
