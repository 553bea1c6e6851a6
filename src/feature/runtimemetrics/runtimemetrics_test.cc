#include "feature/runtimemetrics/runtimemetrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "feature/feature.h"
#include "feature/hooks.h"
#include "util/clientmetric/clientmetric.h"

namespace feature::runtimemetrics {
namespace {

int64_t Gauge(std::string_view name) {
  for (auto* m : *util::clientmetric::Metrics()) {
    if (m->Name() == name) return m->Value();
  }
  return -1;
}

TEST(RuntimeMetrics, PollsAtOnceAndStopsOnDisable) {
  static std::atomic<int> reads{0};
  SetReaderForTest(
      [](std::span<metrics::RuntimeSample> s) {
        reads++;
        s[0].Value = uint64_t(100 + reads.load());
        s[1].Value = 2.5;  // not an unsigned integer: the gauge keeps its value
      },
      3600 * base::Second);
  SetEnabled(false);  // nothing runs: nothing happens
  SetEnabled(true);
  SetEnabled(true);  // one poller only
  for (int i = 0; i < 200 && reads.load() == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  SetEnabled(false);  // returns after the task ended
  int after = reads.load();
  EXPECT_EQ(after, 1);  // the first sample came at once, not after the interval
  EXPECT_EQ(Gauge("runtimemetrics_memory_heap_objects_bytes"), 101);
  EXPECT_EQ(Gauge("runtimemetrics_memory_total_bytes"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(reads.load(), after);
  EXPECT_EQ(Gauge("runtimemetrics_memory_heap_objects_bytes"), 101);  // kept when off
}

// The backend reaches the feature only through the hook, so registering must install it.
TEST(RuntimeMetrics, RegisteredAndSwitchedThroughTheHook) {
  EXPECT_TRUE(feature::IsRegistered("runtimemetrics"));
  auto hook = feature::HookSetRuntimeMetricsEnabled.GetOk();
  ASSERT_TRUE(hook);
  static std::atomic<int> reads{0};
  SetReaderForTest([](std::span<metrics::RuntimeSample>) { reads++; }, 3600 * base::Second);
  (*hook)(true);
  for (int i = 0; i < 200 && reads.load() == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (*hook)(false);
  EXPECT_EQ(reads.load(), 1);
}

}  // namespace
}  // namespace feature::runtimemetrics
