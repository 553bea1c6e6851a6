/*
 * Checks the exact Prometheus text of a filled registry, has promtool read that text, and checks
 * that the dropped-packet maps are created once under concurrent first use. The first test fills
 * one registry step by step, and its expected text depends on every registration before it.
 */
#include "util/usermetric/usermetric.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <thread>

namespace util::usermetric {
namespace {

struct TypeLabel {
  // The field Type comes out as the label name type in lower case, as the expected text shows.
  std::string Type;
  LK_RECORD(TypeLabel, LK_FIELD(Type));
};

TEST(Registry, TextInNameOrder) {
  Registry reg;
  // Registered first but expected fourth, which shows that the output follows names and not
  // insertion order.
  Gauge* home = reg.NewGauge("larkspired_home_varu_region_id",
                             "VARU region ID of this node's home relay server");
  home->Set(2);
  // With empty help the expected text has a type line and a value line but no help line.
  reg.NewGauge("larkspired_approved_routes", "")->Set(3);
  auto* health = NewMultiLabelMapWithRegistry<TypeLabel>(
      reg, "larkspired_health_messages", "gauge", "Number of health messages broken down by type.");
  health->Add({"warning"}, 2);
  // A later registration under a name replaces the earlier one.
  reg.NewGauge("larkspired_advertised_routes", "old")->Set(9);
  // The new gauge starts at 0, so the expected value is 0 and not the 9 set on the one it
  // replaces.
  reg.NewGauge("larkspired_advertised_routes",
               "Number of advertised network routes (e.g. by a "
               "subnet router)");
  // Only the outbound map is asked for, yet the inbound one is created with it and prints its type
  // and help lines without a sample.
  reg.DroppedPacketsOutbound()->Add({"acl"}, 1);
  std::string out;
  reg.AppendPrometheus(out);
  EXPECT_EQ(out,
            "# TYPE larkspired_advertised_routes gauge\n"
            "# HELP larkspired_advertised_routes Number of advertised network routes (e.g. by a "
            "subnet router)\n"
            "larkspired_advertised_routes 0\n"
            "# TYPE larkspired_approved_routes gauge\nlarkspired_approved_routes 3\n"
            "# TYPE larkspired_health_messages gauge\n"
            "# HELP larkspired_health_messages Number of health messages broken down by type.\n"
            "larkspired_health_messages{type=\"warning\"} 2\n"
            "# TYPE larkspired_home_varu_region_id gauge\n"
            "# HELP larkspired_home_varu_region_id VARU region ID of this node's home relay "
            "server\n"
            "larkspired_home_varu_region_id 2\n"
            "# TYPE larkspired_inbound_dropped_packets_total counter\n"
            "# HELP larkspired_inbound_dropped_packets_total Counts the number of dropped packets "
            "received by the node from other peers\n"
            "# TYPE larkspired_outbound_dropped_packets_total counter\n"
            "# HELP larkspired_outbound_dropped_packets_total Counts the number of packets "
            "dropped while being sent to other peers\n"
            "larkspired_outbound_dropped_packets_total{reason=\"acl\"} 1\n");
  // promtool reads the type-first text: exit 3 means lint findings only (a gauge without help).
  std::string file = testing::TempDir() + "/usermetrics.txt";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // promtool opens it.
  std::ofstream(file) << out;
  FILE* p = popen(("timeout 60 promtool check metrics < " + file + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string lint;
  char buf[4096];
  // Reads to end of file before pclose, so promtool cannot block on a full pipe.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) lint.append(buf, n);
  int rc = pclose(p);
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_TRUE(WEXITSTATUS(rc) == 0 || WEXITSTATUS(rc) == 3) << lint;
  EXPECT_EQ(lint.find("error"), std::string::npos) << lint;
  // The 34 characters are the 28 of the name, 4 for the colon, space, 0 and newline, and 2 from
  // the next line.
  EXPECT_EQ(reg.String().substr(0, 34), "larkspired_advertised_routes: 0\nla");
  EXPECT_NE(reg.String().find("larkspired_health_messages: \"MultiLabelMap\"\n"),
            std::string::npos);
  SetGauge(nullptr, 1);  // a component without a registry
}

TEST(Registry, DroppedCountersMadeOnce) {
  Registry reg;
  metrics::MultiLabelMap<DropLabels>*a = nullptr, *b = nullptr;
  std::jthread t1([&] { a = reg.DroppedPacketsInbound(); });
  std::jthread t2([&] { b = reg.DroppedPacketsOutbound(); });
  // Both joins must come before a and b are read, since the threads write them without a lock.
  t1.join();
  t2.join();
  EXPECT_EQ(a, reg.DroppedPacketsInbound());
  EXPECT_EQ(b, reg.DroppedPacketsOutbound());
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace util::usermetric
