#include "base/defer.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// Returns early from inside the guarded scope when stop is set.
std::string Guarded(bool stop, std::string& log) {
  Defer first([&] { log += "1"; });
  {
    Defer inner([&] { log += "i"; });
    if (stop) return log;
  }
  Defer second([&] { log += "2"; });
  log += "b";
  return log;
}

TEST(Defer, RunsInReverseOrderOnEveryPathOut) {
  std::string log;
  EXPECT_EQ(Guarded(false, log), "ib");  // the return value is taken before the guards run
  EXPECT_EQ(log, "ib21");
  log.clear();
  EXPECT_EQ(Guarded(true, log), "");
  EXPECT_EQ(log, "i1");
}

}  // namespace
}  // namespace base
