/*
 * Checks that the uploader reports a full line and an empty span as written, shuts down without
 * error and has a zero private id.
 */
#include "loglark/loglark.h"

#include <gtest/gtest.h>

#include <string>

namespace loglark {
namespace {

TEST(Logger, DiscardsOutput) {
  Logger l;
  std::string line = "magicsock: started\n";
  auto r = l.Write(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
  EXPECT_EQ(r.n, line.size());
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(l.Write({}).n, 0u);
  l.Logf("x %d", 1);
  EXPECT_EQ(l.Shutdown(base::Background()), nullptr);
  EXPECT_TRUE(l.PrivateID().IsZero());
}

}  // namespace
}  // namespace loglark
