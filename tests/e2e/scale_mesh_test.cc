// Twenty daemons on one bridge with one coordination server: the newcomer reaches every map,
// every node reaches a random sample of ten others through the tunnel, and each daemon's memory
// and idle CPU are reported (bench/meshscale runs the same with fifty).
#include <gtest/gtest.h>

#include "mesh_fixture.h"
#include "scale_run.h"

namespace e2e {
namespace {

TEST(MeshScale, TwentyNodesReachTheirSamples) {
  LK_MESH_REQUIRE("curl", "jq", "ping");
  const ScaleResult r = RunScale({.Nodes = 20, .Tag = "scl", .Net = "10.77.0"});
  PrintScale(r);
  ASSERT_TRUE(r.Up) << r.Logs;
  EXPECT_GE(r.FanOutSeconds, 0) << "the last node never reached every map\n" << r.Logs;
  EXPECT_EQ(r.Pings, 20 * 10);
  EXPECT_TRUE(r.Unreached.empty()) << r.Logs;
  ASSERT_EQ(r.Usage.size(), 20u);
  for (const auto& u : r.Usage) {
    // A daemon that died since would read as no memory at all.
    EXPECT_GT(u.RssMiB, 0) << u.Name << " is gone";
  }
}

}  // namespace
}  // namespace e2e
