// A second profile on one backend logs in with the test coordination server and runs, with a
// relay connection under its own node key.
#include <gtest/gtest.h>

#include "vav/ipnlocal/road_fixture_test.h"

namespace ipnlocal::roadtest {
namespace {

// Disabled: fails about half the runs. The second login's first map carries no relay map, so
// the magic socket drops its map and the reconnect made for the new node key finds none; the
// relay map pushed afterwards never reaches the new node and the backend stays in Starting.
// The test server queues pushes by machine key, which both profiles' nodes share, so the first
// profile's ending map poll can take the push before the new poll starts.
TEST(Road, DISABLED_SecondProfileLogsInWithTheServerAndRuns) {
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
