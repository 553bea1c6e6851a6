/*
 * Exercises name checks, sharded counting, the sorted list, callbacks and aggregates against the
 * one real registry. Nothing is ever unpublished, so metrics pile up across the tests in a
 * process, and each test needs names of its own.
 */
#include "util/clientmetric/clientmetric.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace util::clientmetric {
namespace {

TEST(ClientMetric, NamesAreChecked) {
  EXPECT_DEATH(NewCounter("abc-def"), "illegal metric name \"abc-def\" \\(index 3\\)");
  EXPECT_DEATH(NewCounter(""), "illegal metric name \"\" \\(index -1\\)");
  NewCounter("cm_test_dup");
  EXPECT_DEATH(NewGauge("cm_test_dup"), "duplicate metric cm_test_dup");
  // Outside input gets an error value instead.
  EXPECT_EQ(ValidateName("ok_Name_9"), nullptr);
  auto bad = GetOrNew("from client", Type::Counter);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().String(), "illegal metric name \"from client\" (index 4)");
  auto a = GetOrNew("cm_test_client", Type::Gauge);
  auto b = GetOrNew("cm_test_client", Type::Counter);
  ASSERT_TRUE(a && b);
  // The second request asks for another type, yet gets the same metric, still a gauge.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)->Type(), Type::Gauge);
}

TEST(ClientMetric, ValuesAndSortedList) {
  Metric* bx = NewCounter("cm_b_x");
  Metric* ax = NewGauge("cm_a_x");
  // Taken after both publications; the list holds pointers, so the later changes in value do not
  // affect it.
  auto before = Metrics();
  bx->Add(40);
  bx->Add(2);
  ax->Set(-5);
  ax->Add(1);
  EXPECT_EQ(bx->Value(), 42);
  EXPECT_EQ(ax->Value(), -4);
  auto it_a = std::find(before->begin(), before->end(), ax);
  auto it_b = std::find(before->begin(), before->end(), bx);
  ASSERT_NE(it_a, before->end());
  EXPECT_LT(it_a, it_b);
  size_t n = before->size();
  NewCounter("cm_c_later");
  EXPECT_EQ(before->size(), n);  // a handed-out list never changes
  EXPECT_EQ(Metrics()->size(), n + 1);
  EXPECT_TRUE(HasPublished("cm_c_later"));
  EXPECT_FALSE(HasPublished("cm_never"));
}

TEST(ClientMetric, SetOverridesEveryShard) {
  Metric* m = NewGauge("cm_sharded_set");
  std::vector<std::jthread> ts;
  for (int t = 0; t < 8; t++) ts.emplace_back([m] { m->Add(10); });
  // Destroying a jthread joins it, so all eight adds are finished before the value is read.
  ts.clear();
  EXPECT_EQ(m->Value(), 80);
  m->Set(3);
  EXPECT_EQ(m->Value(), 3);
}

TEST(ClientMetric, ConcurrentAddsAllCount) {
  Metric* m = NewCounter("cm_concurrent");
  std::vector<std::jthread> ts;
  for (int t = 0; t < 16; t++) {
    ts.emplace_back([m] {
      for (int i = 0; i < 10000; i++) m->Add(1);
    });
  }
  ts.clear();
  EXPECT_EQ(m->Value(), 160000);
}

TEST(ClientMetric, SlotsNeverMove) {
  std::vector<Metric*> ms;
  // 300 is more than one block's 256 slots, so a new block must begin partway through while
  // earlier metrics keep counting in the old one.
  for (int i = 0; i < 300; i++) {
    ms.push_back(NewCounter("cm_slot_" + std::to_string(i)));
    ms.back()->Add(i);
  }
  for (int i = 0; i < 300; i++) EXPECT_EQ(ms[size_t(i)]->Value(), i);
}

TEST(ClientMetric, CallbackMetrics) {
  static int64_t x = 7;  // the metric outlives the test
  Metric* f = NewCounterFunc("cm_func", [] { return x; });
  // Changed after publication to show that the callback runs on each read: 9 is expected, not 7.
  x = 9;
  EXPECT_EQ(f->Value(), 9);
  EXPECT_DEATH(f->Add(1), "Add\\(\\) called on metric with value function");
  EXPECT_DEATH(f->Set(1), "Set\\(\\) called on metric with value function");
  std::string out;
  WritePrometheusExpositionFormat(out);
  EXPECT_THAT(out, testing::HasSubstr("# TYPE cm_func counter\ncm_func 9\n"));
  // The registry outlives each test, so the gauge published by ValuesAndSortedList is still listed
  // here.
  EXPECT_THAT(out, testing::HasSubstr("# TYPE cm_a_x gauge\n"));
}

TEST(AggregateCounter, SumsMembersOnce) {
  AggregateCounter* a = NewAggregateCounter("cm_agg");
  static metrics::Int x, y;  // the aggregate outlives the test
  x.Set(100);                // zeroed on registration
  a->Register(&x);
  a->Register(&y);
  x.Add(3);
  y.Add(4);
  // Registering x again must neither zero its 3 nor count it twice; the sum would otherwise be 4
  // or 10 instead of 7.
  a->Register(&x);
  EXPECT_EQ(a->Value(), 7);
  std::string out;
  WritePrometheusExpositionFormat(out);
  EXPECT_THAT(out, testing::HasSubstr("cm_agg 7\n"));
  a->UnregisterAll();
  EXPECT_EQ(a->Value(), 0);
  // Dropping a member leaves its own count alone.
  EXPECT_EQ(x.Value(), 3);
}

}  // namespace
}  // namespace util::clientmetric
