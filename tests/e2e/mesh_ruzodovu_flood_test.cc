// One peer floods another's file routes with slow bodies, idle connections and oversized
// headers; a third peer's sends are still taken at once, and the target's threads stay bounded.
#include <gtest/gtest.h>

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

// argv: host, port, idle connections, oversized requests. Sends the oversized headers and reports
// the statuses, opens the idle connections (a partial header, then nothing; those beyond the
// client's share are closed by the server), then holds them until stdin closes or 40 s pass.
constexpr const char* kFlood = R"PY(
import socket, sys, time, select
host, port, idle, big = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
codes = {}
for i in range(big):
    try:
        s = socket.create_connection((host, port), timeout=5)
        s.sendall(b"PUT /v0/put/big HTTP/1.1\r\nHost: peer\r\nX-Big: " + b"a" * 65536 + b"\r\n\r\n")
        line = s.recv(64).split(b"\r\n")[0]
        codes[line] = codes.get(line, 0) + 1
        s.close()
    except OSError as e:
        codes[str(e)] = codes.get(str(e), 0) + 1
print("big %r" % codes, flush=True)
held = []
for i in range(idle):
    try:
        s = socket.create_connection((host, port), timeout=5)
        s.send(b"PUT /v0/put/idle HTTP/1.1\r\nHost: peer\r\n")
        held.append(s)
    except OSError:
        pass
print("idle %d" % len(held), flush=True)
end = time.time() + 40
while time.time() < end:
    r, _, _ = select.select([sys.stdin], [], [], 0.5)
    if r and not sys.stdin.read(1):
        break
)PY";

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
  auto urlFrom = [&](Node& n) {
    std::string url;
    EXPECT_TRUE(nt::Eventually(
        [&] {
          url =
              n.Status(base::Sprintf("[.Peer[] | select(.LarkspireIPs[0] == \"%s\")][0]"
                                     ".PeerAPIURL[0] // empty",
                                     tip));
          return url.starts_with("http://" + tip + ":");
        },
        30 * base::Second))
        << url;
    return url;
  };
  const std::string fromFlooder = urlFrom(flooder), fromInnocent = urlFrom(innocentNode);
  ASSERT_FALSE(fromFlooder.empty());
  ASSERT_FALSE(fromInnocent.empty());
  innocentNode.Run("head -c 65536 /dev/urandom > " + innocentNode.Root() + "/small.bin");
  int sent = 0;
  auto innocent = [&] {
    auto [rc, out] = innocentNode.Run(base::Sprintf(
        "curl -s -m 3 -o /dev/null -w '%%{http_code}' -T %s/small.bin %s/v0/put/small%d.bin",
        innocentNode.Root(), fromInnocent, sent++));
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
  std::ofstream(script) << kFlood;
  const std::string port = fromFlooder.substr(fromFlooder.rfind(':') + 1);
  auto flood =
      flooder.Ns().Start(base::Sprintf("/usr/bin/python3 %s %s %s 60 20", script, tip, port));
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
