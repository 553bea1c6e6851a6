// A second profile on one backend logs in with the test coordination server and runs, with a
// relay connection under its own node key.
#include <gtest/gtest.h>

#include "vav/ipnlocal/road_fixture_test.h"

namespace ipnlocal::roadtest {
namespace {

// The second login's relay map must reach the new node key's session although the first
// profile's map stream, of the same machine, may still be open when it is pushed.
TEST(Road, SecondProfileLogsInWithTheServerAndRuns) {
  Mesh mesh;
  ASSERT_TRUE(mesh.Start());
  RoadNode n;
  ASSERT_EQ(n.BuildWithRealClient("road-second"), nullptr);
  ASSERT_NO_FATAL_FAILURE(UpAndRun(mesh.coord, mesh.relay, mesh.key, n, "first"));
  ASSERT_TRUE(WaitLong([&] { return mesh.relay.Clients() == 1; })) << n.logs.All();

  ASSERT_EQ(n.b->NewProfile(), nullptr);
  ASSERT_NO_FATAL_FAILURE(UpAndRun(mesh.coord, mesh.relay, mesh.key, n, "second"));
  // The relay holds the new node key's connection, and only it.
  EXPECT_TRUE(WaitLong([&] { return mesh.relay.Clients() == 1 && mesh.relay.Logins() >= 2; }))
      << n.logs.All();
}

}  // namespace
}  // namespace ipnlocal::roadtest
