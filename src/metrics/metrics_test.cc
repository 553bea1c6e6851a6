/*
 * Checks the exact text that float formatting, label records, metric maps and histograms produce,
 * and that counting holds up under concurrent threads. The small label records at the top are map
 * keys or direct input to LabelString. Map tests add values, render them with WritePrometheus and
 * compare the whole output, so series order, escaping and line ends count too.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>

#include "metrics/runtime.h"

namespace metrics {
namespace {

struct DropLabels {
  std::string Reason;
  LK_RECORD(DropLabels, LK_FIELD(Reason));
};
// The tag keys replace the field names in the output; without them transportIn would be
// lower-cased to transportin.
struct ForwardedLabel {
  std::string transportIn;
  std::string transportOut;
  LK_RECORD(ForwardedLabel, LK_FIELD(transportIn, "transport_in"),
            LK_FIELD(transportOut, "transport_out"));
};
// AppendLabelField converts the enum to its uint8_t base and prints that with std::to_string, so
// kA gives the digit 3 and not a control character.
enum class Kind : uint8_t { kA = 3 };
struct MixedLabel {
  bool Up;
  int8_t Small;
  uint64_t Big;
  Kind K;
  LK_RECORD(MixedLabel, LK_FIELD(Up), LK_FIELD(Small), LK_FIELD(Big), LK_FIELD(K));
};
struct PathLabel {
  std::string Path;
  LK_RECORD(PathLabel, LK_FIELD(Path));
};
struct NoFields {
  LK_RECORD(NoFields);
};

TEST(FloatString, Table) {
  // The rows around the notation switch matter most: 100000 has exponent 5 and stays plain while
  // 1000000 has 6 and becomes 1e+06; likewise 0.0001 (-4) against 0.00001 (-5).
  struct {
    double v;
    const char* want;
  } cases[] = {
      {3, "3"},
      {1000000, "1e+06"},
      {0.00001, "1e-05"},
      {0.5, "0.5"},
      {100000, "100000"},
      {0.0001, "0.0001"},
      {123456.5, "123456.5"},
      {1.5e300, "1.5e+300"},
      {-2.25, "-2.25"},
      {1.0 / 0.0, "+Inf"},
      {-1.0 / 0.0, "-Inf"},
      {0.1 + 0.2, "0.30000000000000004"},
      {2.56e-7, "2.56e-07"},
      {0, "0"},
  };
  for (auto& c : cases) EXPECT_EQ(FloatString(c.v), c.want) << c.v;
  EXPECT_EQ(FloatString(std::nan("")), "NaN");
}

TEST(LabelString, Records) {
  EXPECT_EQ(LabelString(DropLabels{"acl"}), "{reason=\"acl\"}");
  EXPECT_EQ(LabelString(ForwardedLabel{"udp4", "udp6"}),
            "{transport_in=\"udp4\",transport_out=\"udp6\"}");
  EXPECT_EQ(LabelString(MixedLabel{true, -3, 18446744073709551615ull, Kind::kA}),
            "{up=\"true\",small=\"-3\",big=\"18446744073709551615\",k=\"3\"}");
  EXPECT_EQ(LabelString(NoFields{}), "{}");
}

TEST(LabelString, EscapesAsExpositionText) {
  // Only backslash, quote and line feed are escaped; other bytes pass as UTF-8, and invalid
  // UTF-8 becomes U+FFFD, so the text is valid for strict parsers.
  EXPECT_EQ(LabelString(DropLabels{"a\"b\\c\nd\te\x01ü"}), "{reason=\"a\\\"b\\\\c\\nd\te\x01ü\"}");
  EXPECT_EQ(LabelString(DropLabels{"x\xffy"}), "{reason=\"x\xEF\xBF\xBDy\"}");
}

TEST(MultiLabelMap, AddSetOrderAndText) {
  MultiLabelMap<PathLabel> m("counter", "Packets by path\nsecond \\ line");
  std::string out;
  m.WritePrometheus(out, "pkts");
  EXPECT_EQ(out, "# TYPE pkts counter\n# HELP pkts Packets by path\\nsecond \\\\ line\n");

  m.Add({"varu"}, 5);
  m.Add({"direct_ipv4"}, 2);
  m.Add({"varu"}, 1);
  auto f = std::make_shared<Float>();
  f->Set(1000000);
  m.Set({"direct_ipv6"}, f);
  m.Add({"direct_ipv6"}, 7);  // a float is left as it is
  auto repl = std::make_shared<Int>();
  repl->Set(9);
  // Swaps the Int holding 2 for the one holding 9. Below, series come in label-text order, not
  // insertion order, and varu is 5 + 1 = 6.
  m.Set({"direct_ipv4"}, repl);
  out.clear();
  m.WritePrometheus(out, "pkts");
  EXPECT_EQ(out,
            "# TYPE pkts counter\n# HELP pkts Packets by path\\nsecond \\\\ line\n"
            "pkts{path=\"direct_ipv4\"} 9\npkts{path=\"direct_ipv6\"} 1e+06\n"
            "pkts{path=\"varu\"} 6\n");
  EXPECT_EQ(m.Get({"nope"}), nullptr);
  EXPECT_EQ(m.String(), "\"MultiLabelMap\"");

  MultiLabelMap<PathLabel> bare;
  bare.Add({"a"}, 1);
  out.clear();
  bare.WritePrometheus(out, "x");
  EXPECT_EQ(out, "x{path=\"a\"} 1\n");
}

TEST(MultiLabelMap, KeysThatRenderAlikeShareOneSeries) {
  MultiLabelMap<DropLabels> m("counter", "");
  m.Add({"\xfe"}, 1);
  // This key is not in m_, but AddKeyLocked finds the label text already made by the first key
  // and, as the keys differ, returns that Int; hence 1 + 2 = 3.
  m.Add({"\xff"}, 2);
  std::string out;
  m.WritePrometheus(out, "d");
  EXPECT_EQ(out, "# TYPE d counter\nd{reason=\"\xEF\xBF\xBD\"} 3\n");
}

TEST(MultiLabelMap, ConcurrentAddsCreateOneVariable) {
  MultiLabelMap<DropLabels> m("counter", "");
  std::vector<std::jthread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; i++) m.Add({std::to_string(i % 10)}, 1);
    });
  }
  // Destroying the jthreads joins them, so each Add has finished before the sums are read.
  ts.clear();
  int64_t sum = 0;
  for (int i = 0; i < 10; i++) {
    auto v = m.Get({std::to_string(i)});
    ASSERT_NE(v, nullptr);
    sum += static_cast<Int&>(*v).Value();
  }
  EXPECT_EQ(sum, 8000);
}

TEST(LabelMapAndMap, JSONText) {
  LabelMap lm("why");
  lm.Add("b", 2);
  lm.Add("a", 1);
  lm.Add("a", 4);
  EXPECT_EQ(lm.String(), "{\"a\": 5, \"b\": 2}");
  lm.Set("f", std::make_shared<Float>());
  EXPECT_FALSE(lm.Add("f", 1));
}

TEST(Histogram, CumulativeExposition) {
  Histogram h({0.5, 1, 1000000});
  // Bounds are inclusive: 0.1 and 0.5 fall in the first bucket, 0.7 in the second, 2.0 in the
  // third, 5e6 only in +Inf; accumulated, the lines read 2, 3, 4, 5.
  for (double v : {0.1, 0.5, 0.7, 2.0, 5e6}) h.Observe(v);
  std::string out;
  h.PromExport(out, "lat");
  EXPECT_EQ(out,
            "# TYPE lat histogram\n"
            "lat_bucket{le=\"0.5\"} 2\nlat_bucket{le=\"1\"} 3\nlat_bucket{le=\"1e+06\"} 4\n"
            "lat_bucket{le=\"+Inf\"} 5\nlat_sum 5.0000033e+06\nlat_count 5\n");
}

}  // namespace
}  // namespace metrics

namespace metrics {
namespace {
TEST(Runtime, ThreadsCountsLiveThreads) {
  int64_t before = RuntimeThreads();
  std::atomic<bool> stop{false};
  // Declared after stop, so the threads are joined while stop still exists.
  std::vector<std::jthread> ts;
  for (int i = 0; i < 3; i++) {
    ts.emplace_back([&] {
      while (!stop) std::this_thread::yield();
    });
  }
  // An ASSERT here would return before stop is set, and the joins would then wait for ever.
  EXPECT_EQ(RuntimeThreads(), before + 3);
  stop = true;
}
}  // namespace
}  // namespace metrics
