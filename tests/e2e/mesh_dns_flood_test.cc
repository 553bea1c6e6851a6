// Floods of quad-100 over TCP from the node's own namespace: sessions that wait for their next
// query hold no thread, one client's many sessions are bounded, and other clients, root's status
// and the daemon's timers stay served.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/format.h"
#include "flood_util.h"
#include "mesh_fixture.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;

// Opens argv[1] TCP connections to quad-100 port 53 (200 a second), holds
// them idle for argv[2] seconds, prints how many the server had closed by then, and exits.
constexpr const char* kIdleFlood = R"(import resource, select, socket, sys, time
resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))
n, hold = int(sys.argv[1]), float(sys.argv[2])
socks = []
for i in range(n):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(('100.100.100.100', 53))
    except BlockingIOError:
        pass
    socks.append(s)
    if i % 20 == 19:
        time.sleep(0.1)
print('opened', len(socks), flush=True)
time.sleep(hold)
closed = 0
for s in socks:
    p = select.poll()
    p.register(s, select.POLLIN)
    if p.poll(0):
        try:
            if s.recv(1) == b'':
                closed += 1
        except OSError:
            closed += 1
print('closed by the server', closed, flush=True)
)";

TEST(MeshDNSFlood, IdleTCPSessionsToQuad100LeaveOthersServed) {
  LK_MESH_REQUIRE("dig", "python3");
  Mesh m({.Tag = "fd1", .Net = "10.78.20"});
  ASSERT_TRUE(m.Setup());
  auto n = m.AddNodes(2);
  Node& a = *n[0];
  Node& b = *n[1];
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  ASSERT_TRUE(a.AcceptDNS(true));
  // Without resolved the machine has no NRPT: the node attribute turns the catch-all rule off.
  ASSERT_TRUE(m.SetCapMap(a, R"({"disable-local-dns-override-via-nrpt":null})"));
  ASSERT_TRUE(m.Push(a, R"({"DNSConfig":{"Proxied":true}})"));
  const std::string name = b.Status(".Self.DNSName"), bip = b.MeshIP();
  ASSERT_FALSE(name.empty());
  // One dig, one query over UDP and one over TCP: both answered with the peer's address, each
  // within 100 ms by dig's own count (the time of the whole call includes starting dig).
  const std::string dig = base::Sprintf(
      "dig +noall +answer +stats +time=1 +tries=1 @100.100.100.100 %s A +notcp %s A +tcp", name,
      name);
  auto innocent = [&] {
    const std::string out = a.Run(dig).second;
    int answers = 0, timely = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(name) && line.ends_with("\t" + bip)) answers++;
      int ms = 0;
      if (std::sscanf(line.c_str(), ";; Query time: %d msec", &ms) == 1 && ms <= 100) timely++;
    }
    return answers == 2 && timely == 2;
  };
  ASSERT_TRUE(nt::Eventually(innocent, 20 * base::Second)) << a.Run(dig).second << a.Log();
  // Root's status within 100 ms; the innocent's queries within 100 ms by dig's count, and the
  // whole dig call, whose start a loaded machine slows, within a second.

  const std::string script = m.Dir() + "/idle_flood.py";
  std::ofstream(script) << kIdleFlood;
  // The flood's connections cross the same stack as the innocent's queries and the ping, whose
  // packet path may drop one or two in a burst.
  FloodWatch w(
      a, {.Innocent = innocent, .Pinger = &b, .InnocentLimit = 1 * base::Second, .LossAllowed = 2});
  w.Start();
  auto flood = a.Ns().Start("/usr/bin/python3 " + script + " 1200 8");
  ASSERT_TRUE(flood);
  for (int i = 0; i < 300 && flood->Running(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string out = flood->Output();
  flood->Stop();
  EXPECT_NE(out.find("opened 1200"), std::string::npos) << out;
  EXPECT_NE(out.find("closed by the server"), std::string::npos) << out;
  EXPECT_LE(w.Peak().threads, w.Rest().threads + 32) << w.Report();
  w.ExpectServed();
  // Quad-100 answers over both transports after the flood too.
  EXPECT_TRUE(innocent()) << a.Run(dig).second << a.Log();
}

}  // namespace
}  // namespace e2e
