// One peer floods another's file routes with slow bodies, idle connections and oversized
// headers; a third peer's sends are still taken at once, and the target's threads stay bounded.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "base/format.h"
#include "flood_util.h"
#include "mesh_fixture.h"
#include "testing/nettest/nettest.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;

TEST(MeshRuzodovuFlood, SlowIdleAndOversizedLeaveOthersServed) {
  LK_MESH_REQUIRE("curl", "jq", "python3");
  Mesh m({.Tag = "fc", .Net = "10.95.2"});
  ASSERT_TRUE(m.Setup());
  auto nodes = m.AddNodes(3);
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  Node& flooder = *nodes[0];
  Node& target = *nodes[1];
  Node& innocentNode = *nodes[2];
  for (Node* n : nodes)
    ASSERT_TRUE(m.SetCapMap(*n, R"({"https://larkspire.com/cap/file-sharing":null})"));
  const std::string tip = target.MeshIP();
  const std::string fromFlooder = PeerAPIURLOf(flooder, tip),
                    fromInnocent = PeerAPIURLOf(innocentNode, tip);
  ASSERT_FALSE(fromFlooder.empty());
  ASSERT_FALSE(fromInnocent.empty());
  innocentNode.Run("head -c 65536 /dev/urandom > " + innocentNode.Root() + "/small.bin");
  int sent = 0;
  auto innocent = [&] {
    auto [rc, out] = innocentNode.Run(base::Sprintf(
        "curl -s -m 3 -o /dev/null -w '%%{http_code}' -T %s/small.bin %s/v0/put/small%d.bin",
        innocentNode.Root(), fromInnocent, sent++));
    if (out != "200")
      std::fprintf(stderr, "innocent send %d: rc %d, code %s\n", sent - 1, rc, out.c_str());
    return out == "200";
  };
  ASSERT_TRUE(nt::Eventually(innocent, 20 * base::Second)) << target.Log();

  FloodWatch w(target, {.Innocent = innocent, .InnocentLimit = 3 * base::Second});
  w.Start();
  // Slow bodies: each sends 1 MiB at 2 KiB/s, ended by curl's own limit.
  flooder.Run("head -c 1048576 /dev/urandom > " + flooder.Root() + "/slow.bin");
  for (int i = 0; i < 40; i++)
    flooder.Run(
        base::Sprintf("curl -s -m 25 --limit-rate 2k -o /dev/null -T %s/slow.bin "
                      "%s/v0/put/slow%d.bin >/dev/null 2>&1 & echo $! >> %s/slow.pids",
                      flooder.Root(), fromFlooder, i, flooder.Root()));
  const std::string script = flooder.Root() + "/flood.py";
  std::ofstream(script) << kHeaderFlood;
  const std::string port = fromFlooder.substr(fromFlooder.rfind(':') + 1);
  auto flood = flooder.Ns().Start(
      base::Sprintf("/usr/bin/python3 %s %s %s 60 20 'PUT /v0/put/flood'", script, tip, port));
  ASSERT_TRUE(flood);
  for (int i = 0; i < 200 && flood->Output().find("idle ") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Let the slow and idle connections sit while the innocent keeps sending.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  const std::string out = flood->Output();
  EXPECT_NE(out.find("431"), std::string::npos) << out;
  // One client holds at most its share of the peer API's connections, each at most one thread.
  EXPECT_LE(w.Peak().threads, w.Rest().threads + 80) << w.Report();
  w.EndFlood();
  flood->Stop();
  flooder.Run("kill $(cat " + flooder.Root() + "/slow.pids) 2>/dev/null || true");
  w.ExpectServed();
  EXPECT_TRUE(innocent());
}

}  // namespace
}  // namespace e2e
