// A daemon killed with SIGKILL at random moments of its working life (a preference change, its
// login to the coordination server at start, a map update streaming in), and started again each
// time: its state file parses, it keeps its node and machine keys and its preferences, and it
// rejoins the mesh. LK_E2E_KILL_ROUNDS sets the number of rounds (60 by default, which CI runs;
// 200 is the full count).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "base/format.h"
#include "faults_util.h"
#include "mesh_fixture.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;

int Rounds() {
  const char* v = std::getenv("LK_E2E_KILL_ROUNDS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 60;
}

// What a round kills the daemon in the middle of.
enum class Moment { kPrefs, kLogin, kMapUpdate };
const char* const kMomentName[] = {"preference change", "login", "map update"};

TEST(KillRounds, KeysPreferencesAndMeshSurviveKillsAtRandomMoments) {
  LK_MESH_REQUIRE("curl", "jq", "ping");
  Mesh m({.Tag = "fltk", .Net = "10.76.2"});
  auto nodes = UpRestartablePair(m);
  ASSERT_EQ(nodes.size(), 2u);
  Node &a = *nodes[0], &b = *nodes[1];
  const std::string ipB = b.MeshIP();
  ASSERT_FALSE(ipB.empty()) << b.Log();
  ASSERT_TRUE(a.Ping(ipB, 30 * base::Second)) << a.Log();
  const std::string nodeKey = StoredNodeKey(a);
  ASSERT_TRUE(nodeKey.starts_with("nodekey:")) << nodeKey;
  const std::string machines = m.Admin("http://coord/nodes | jq -c '[.[].Node.Machine] | sort'");
  // The preferences no round edits, which every restart must bring back as they were.
  const std::string kFixed = "{ControlURL, WantRunning, ForceDaemon, LoggedOut}";
  const std::string fixed = Get(a, "prefs", kFixed + " | tostring");
  ASSERT_NE(fixed.find("\"WantRunning\":true"), std::string::npos) << fixed;

  std::mt19937 rng(static_cast<uint32_t>(::getpid()));
  const int rounds = Rounds();
  std::string hostname = Get(a, "prefs", ".Hostname");
  int killsAt[3] = {0, 0, 0};
  const auto t0 = std::chrono::steady_clock::now();
  for (int round = 1; round <= rounds; round++) {
    const auto moment = Moment(round % 3);
    SCOPED_TRACE(base::Sprintf("round %d, during a %s", round, kMomentName[int(moment)]));
    const std::string acked = m.Dir() + "/acked";
    std::filesystem::remove(acked);
    std::unique_ptr<nt::Proc> load;
    switch (moment) {
      case Moment::kPrefs:
        // Edits in the background, each acknowledged one recorded in order.
        load = nt::StartHere(base::Sprintf(
            "for n in $(seq 1 200); do h=k%d-$n; "
            "curl -sf --max-time 5 --unix-socket '%s' -X PATCH "
            "-d '{\"HostnameSet\":true,\"Hostname\":\"'$h'\"}' "
            "http://larkspire-localapi/localapi/v0/prefs >/dev/null && echo $h >>%s || exit 0; "
            "done",
            round, a.Pipe(), acked));
        break;
      case Moment::kLogin:
        // A fresh start registers with the coordination server and polls its first map.
        a.Kill();
        ASSERT_TRUE(a.Start());
        break;
      case Moment::kMapUpdate:
        // The coordination server streams filter changes and peer updates.
        load = nt::StartHere(base::Sprintf(
            "for n in $(seq 1 100); do curl -sf --max-time 5 --unix-socket %s/admin.sock -X POST "
            "--data-binary '[{\"SrcIPs\":[\"*\"],\"DstPorts\":[{\"IP\":\"*\",\"Ports\":"
            "{\"First\":0,\"Last\":'$((65535 - n %% 2))'}}]}]' http://coord/packetfilter "
            ">/dev/null || exit 0; done",
            m.Dir()));
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    a.Kill();
    if (load) load->Stop();
    killsAt[int(moment)]++;

    EXPECT_EQ(Sh("jq -e . " + a.StateFile() + " >/dev/null && echo ok"), "ok");
    // The edit that may have been in flight: the one after the last acknowledged.
    std::string inFlight;
    if (moment == Moment::kPrefs) {
      const std::string last = Sh("tail -n 1 " + acked + " 2>/dev/null");
      if (!last.empty()) hostname = last;
      const int n = last.empty() ? 0 : std::stoi(last.substr(last.find('-') + 1));
      inFlight = base::Sprintf("k%d-%d", round, n + 1);
    }
    ASSERT_TRUE(a.Start());
    EXPECT_EQ(StoredNodeKey(a), nodeKey) << a.Log();
    EXPECT_EQ(Get(a, "prefs", kFixed + " | tostring"), fixed);
    const std::string host = Get(a, "prefs", ".Hostname");
    EXPECT_TRUE(host == hostname || host == inFlight) << host << " after " << hostname;
    hostname = host;
    // It rejoins as the same machine: the server still knows exactly the two nodes.
    EXPECT_TRUE(SeesPeer(a, b.Name(), 20 * base::Second)) << a.Log();
    if (round % 5 == 0) {
      EXPECT_EQ(m.Admin("http://coord/nodes | jq -c '[.[].Node.Machine] | sort'"), machines);
      EXPECT_TRUE(a.Ping(ipB)) << "B does not answer\n" << a.Log();
      EXPECT_TRUE(
          nt::Eventually([&] { return a.Status(".BackendState") == "Running"; }, 10 * base::Second))
          << a.Log();
    }
  }
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0)
          .count();
  std::printf(
      "%d kill rounds in %llds: %d during preference changes, %d during logins, %d during "
      "map updates\n",
      rounds, static_cast<long long>(s), killsAt[0], killsAt[1], killsAt[2]);
}

}  // namespace
}  // namespace e2e
