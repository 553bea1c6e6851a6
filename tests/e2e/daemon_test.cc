// Two real ostreld processes, each in a network namespace of its own with its own stand-in root,
// state directory and TUN, and the test coordination server on a bridge between them. Both log
// in with an auth key through the LocalAPI on their pipes (curl --unix-socket), and a ping from
// A's namespace reaches B's mesh address through the tunnel: on the wire only WireGuard passes.
// Then A is killed with SIGKILL at random moments while preference edits run, and restarted:
// its state file stays whole and holds the last edit acknowledged or the one in flight.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "base/format.h"
#include "faults_util.h"
#include "mesh_fixture.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;

TEST(DaemonMesh, TwoDaemonsPingThroughTheTunnelAndSurviveKills) {
  LK_MESH_REQUIRE("curl", "jq", "ping", "tshark");
  Mesh m({.Tag = "fltd", .Net = "10.76.1"});
  auto nodes = UpRestartablePair(m);
  ASSERT_EQ(nodes.size(), 2u);
  Node &a = *nodes[0], &b = *nodes[1];
  const std::string ipB = b.MeshIP();
  ASSERT_FALSE(ipB.empty()) << b.Log();

  auto cap = nt::Capture::Start(a.Ns(), "eth0", "udp");
  ASSERT_TRUE(cap);
  // The first echo waits for the WireGuard handshake, which retries every 5 s.
  a.Ping(ipB, 30 * base::Second);
  auto [rc, out] = a.Run("ping -c 3 -i 0.2 -W 3 " + ipB);
  EXPECT_EQ(rc, 0) << out << "\n" << m.Logs();
  const std::string pcap = cap->Stop();
  const std::string wg =
      Sh("tshark -r " + pcap + " -d udp.port==41641,wg -Y wg 2>/dev/null | wc -l");
  const std::string icmp = Sh("tshark -r " + pcap + " -Y icmp 2>/dev/null | wc -l");
  EXPECT_GT(std::stoi(wg), 0) << "no WireGuard on A's link";
  EXPECT_EQ(icmp, "0") << "ICMP in the clear on A's link";

  // kill -9 at random moments while preference edits run; the store is never torn and holds
  // the last acknowledged edit or the one in flight.
  const std::string nodeKey = StoredNodeKey(a);
  ASSERT_TRUE(nodeKey.starts_with("nodekey:")) << nodeKey;
  std::mt19937 rng(static_cast<uint32_t>(::getpid()));
  constexpr int kRounds = 100;
  // Where a round's time goes: the kill, the start until the LocalAPI answers, the rest.
  using Clock = std::chrono::steady_clock;
  Clock::duration inKill{}, inBoot{}, inCheck{}, inPing{};
  for (int round = 1; round <= kRounds; round++) {
    SCOPED_TRACE(base::Sprintf("round %d", round));
    // Edits run in the background, each acknowledged one recorded in order.
    const std::string acked = m.Dir() + "/acked";
    std::filesystem::remove(acked);
    auto editor = nt::StartHere(base::Sprintf(
        "for n in $(seq 1 200); do h=r%d-$n; "
        "curl -sf --max-time 5 --unix-socket '%s' -X PATCH "
        "-d '{\"HostnameSet\":true,\"Hostname\":\"'$h'\"}' "
        "http://larkspire-localapi/localapi/v0/prefs >/dev/null && echo $h >>%s || exit 0; done",
        round, a.Pipe(), acked));
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
    auto t = Clock::now();
    a.Kill();
    editor->Stop();
    const std::string last = Sh("tail -n 1 " + acked + " 2>/dev/null");
    inKill += Clock::now() - t;

    // The state file parses, and its profile holds the last acknowledged edit or the next.
    EXPECT_EQ(Sh("jq -e . " + a.StateFile() + " >/dev/null && echo ok"), "ok");
    t = Clock::now();
    ASSERT_TRUE(a.Start());
    inBoot += Clock::now() - t;
    t = Clock::now();
    // The stored profile brings its node key back once the backend has read it.
    EXPECT_EQ(StoredNodeKey(a), nodeKey) << a.Log();
    const std::string host = Get(a, "prefs", ".Hostname");
    if (!last.empty()) {
      const int n = std::stoi(last.substr(last.find('-') + 1));
      const std::string next = base::Sprintf("r%d-%d", round, n + 1);
      EXPECT_TRUE(host == last || host == next) << host << " after " << last;
    }
    inCheck += Clock::now() - t;
    if (round % 10 == 0) {
      t = Clock::now();
      EXPECT_TRUE(a.Ping(ipB)) << "B does not answer\n" << a.Log();
      inPing += Clock::now() - t;
    }
  }
  auto ms = [](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf(
      "%d kill rounds: %lld ms killing, %lld ms starting, %lld ms checking, %lld ms pinging\n",
      kRounds, ms(inKill), ms(inBoot), ms(inCheck), ms(inPing));
}

}  // namespace
}  // namespace e2e
