// One peer floods another's peer API with HTTP/2 rapid reset (stream after stream opened and
// cancelled at once, over several connections, reconnecting whenever one is closed); a third
// peer's requests and root's status are still answered within 100 ms, the target's threads stay
// within its per-peer bound, and its threads and descriptors come back to rest afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/http/h2_streams_testutil.h"
#include "flood_util.h"
#include "mesh_fixture.h"
#include "testing/nettest/nettest.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;

TEST(MeshPeerAPIFlood, RapidResetLeavesOthersServed) {
  LK_MESH_REQUIRE("curl", "jq", "python3");
  if (std::system("/usr/bin/python3 -c 'import h2' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-h2 is missing";
  Mesh m({.Tag = "fr", .Net = "10.95.7"});
  ASSERT_TRUE(m.Setup());
  auto nodes = m.AddNodes(3);
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  Node& flooder = *nodes[0];
  Node& target = *nodes[1];
  Node& innocentNode = *nodes[2];
  const std::string tip = target.MeshIP();
  const std::string fromFlooder = PeerAPIURLOf(flooder, tip),
                    fromInnocent = PeerAPIURLOf(innocentNode, tip);
  ASSERT_FALSE(fromFlooder.empty());
  ASSERT_FALSE(fromInnocent.empty());
  const std::string port = fromFlooder.substr(fromFlooder.rfind(':') + 1);
  const std::string innocentPort = fromInnocent.substr(fromInnocent.rfind(':') + 1);
  // The innocent peer's request: the peer API's greeting page, from its own namespace.
  auto innocent = [&] {
    return InnocentExchange(innocentNode, tip, std::atoi(innocentPort.c_str()),
                            "GET / HTTP/1.1\r\nHost: peer\r\nConnection: close\r\n\r\n",
                            "HTTP/1.1 200");
  };
  ASSERT_TRUE(nt::Eventually(innocent, 20 * base::Second)) << target.Log();

  FloodWatch w(target, {.Innocent = innocent});
  w.Start();
  const std::string script = m.Dir() + "/reset.py";
  std::ofstream(script) << base::http::testutil::kH2RapidResetScript;
  // Four clients at once for 8 s, each opening connection after connection of up to 20,000
  // streams.
  auto flood = flooder.Ns().Start(base::Sprintf(
      "exec timeout 30 sh -c 'for k in 1 2 3 4; do /usr/bin/python3 %s %s %s 20000 8 / 100000 & "
      "done; wait'",
      script, tip, port));
  ASSERT_TRUE(flood);
  for (int i = 0; i < 150 && flood->Running(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  flood->Stop();
  const std::string out = flood->Output();
  // The connections were closed for their resets (the last of each client may end with the
  // time before it spent its budget).
  int calm = 0;
  for (size_t p = out.find("goaway=11"); p != std::string::npos; p = out.find("goaway=11", p + 1))
    calm++;
  EXPECT_GE(calm, 8) << out.substr(0, 2000);
  // One peer's handlers stay within its connection bound.
  EXPECT_LE(w.Peak().threads, w.Rest().threads + 64) << w.Report();
  w.ExpectServed();
  EXPECT_TRUE(innocent());
}

}  // namespace
}  // namespace e2e
