#include "base/heaptrim.h"

#include <gtest/gtest.h>

#include <vector>

namespace base::heaptrim {
namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;

// Bytes in use at successive checks, and at which checks a trim is due: only a fall by the
// minimum and to half of the highest count since the last trim, once per burst.
TEST(HeapTrim, DueOnceAfterEachBurst) {
  struct Case {
    const char* name;
    std::vector<uint64_t> inUse;  // MiB at each check
    std::vector<bool> due;
  };
  const Case cases[] = {
      {"at rest", {40, 41, 40, 42}, {false, false, false, false}},
      {"a burst and its end",
       {40, 400, 600, 60, 60, 58},
       {false, false, false, true, false, false}},
      {"fallen by half but less than the minimum", {40, 20, 10}, {false, false, false}},
      {"fallen by the minimum but not to half", {300, 200, 160}, {false, false, false}},
      {"down in steps", {40, 500, 300, 240, 200}, {false, false, false, true, false}},
      {"a second burst after the first", {40, 500, 50, 400, 45}, {false, false, true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trigger t(32 * MiB);
    std::vector<bool> got;
    for (uint64_t m : c.inUse) got.push_back(t.Observe(m * MiB));
    EXPECT_EQ(got, c.due);
  }
}

}  // namespace
}  // namespace base::heaptrim
