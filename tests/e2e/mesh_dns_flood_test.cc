// Floods of quad-100 over TCP from the node's own namespace: sessions that wait for their next
// query hold no thread, one client's many sessions are bounded, a local user's burst of connects
// is refused past the bound without stalling the tunnel, and other clients, root's status and
// the daemon's timers stay served.
#include <gtest/gtest.h>

#include <algorithm>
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

// Opens argv[1] TCP connections to quad-100 port 53, argv[2] a second (0: as fast as the kernel
// sends their SYNs, so that hundreds of handshakes are under way at once), holds them idle for
// argv[3] seconds, prints how many the server had refused or closed by then, holds them argv[4]
// seconds more, and exits.
constexpr const char* kIdleFlood = R"(import resource, select, socket, sys, time
resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))
n, rate, hold, keep = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
socks = []
for i in range(n):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(('100.100.100.100', 53))
    except BlockingIOError:
        pass
    except OSError:
        s.close()
        continue
    socks.append(s)
    if rate and i % (rate // 10) == rate // 10 - 1:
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
time.sleep(keep)
)";

// Two nodes, A taking quad-100's answers and B its peer, and the innocent client's check: one
// dig of B's name over UDP and one over TCP, both answered with B's address, each within 100 ms
// by dig's own count (the time of the whole call includes starting dig).
struct DNSFloodMesh {
  Mesh m;
  Node *a = nullptr, *b = nullptr;
  std::string name, bip;

  // The dig of both transports against quad-100's IPv4 or IPv6 address.
  std::string Dig(bool v6 = false) const {
    return base::Sprintf("dig +noall +answer +stats +time=1 +tries=1 @%s %s A +notcp %s A +tcp",
                         v6 ? "fd7a:115c:a1e0::53" : "100.100.100.100", name, name);
  }

  DNSFloodMesh(const std::string& tag, const std::string& net) : m({.Tag = tag, .Net = net}) {}
  bool Up() {
    if (!m.Setup()) return false;
    auto n = m.AddNodes(2);
    a = n[0], b = n[1];
    if (!m.UpAll() || !a->AcceptDNS(true)) return false;
    // Without resolved the machine has no NRPT: the node attribute turns the catch-all rule off.
    if (!m.SetCapMap(*a, R"({"disable-local-dns-override-via-nrpt":null})") ||
        !m.Push(*a, R"({"DNSConfig":{"Proxied":true}})"))
      return false;
    name = b->Status(".Self.DNSName"), bip = b->MeshIP();
    return !name.empty() && nt::Eventually([&] { return Innocent(); }, 20 * base::Second);
  }
  bool Innocent(bool v6 = false) const {
    const std::string out = a->Run(Dig(v6)).second;
    int answers = 0, timely = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(name) && line.ends_with("\t" + bip)) answers++;
      int ms = 0;
      if (std::sscanf(line.c_str(), ";; Query time: %d msec", &ms) == 1 && ms <= 100) timely++;
    }
    return answers == 2 && timely == 2;
  }
  // Root's status within 100 ms; the innocent's queries within 100 ms by dig's count, and the
  // whole dig call, whose start a loaded machine slows, within a second. The flood's connections
  // cross the same stack as the innocent's queries and the ping, whose packet path may drop one
  // or two in a burst.
  FloodWatch::Options Watch(bool v6 = false) {
    return {.Innocent = [this, v6] { return Innocent(v6); },
            .Pinger = b,
            .InnocentLimit = 1 * base::Second,
            .LossAllowed = 2};
  }
};

TEST(MeshDNSFlood, IdleTCPSessionsToQuad100LeaveOthersServed) {
  LK_MESH_REQUIRE("dig", "python3");
  DNSFloodMesh f("fd1", "10.78.20");
  ASSERT_TRUE(f.Up()) << f.m.Logs() << f.a->Run(f.Dig()).second;
  Node& a = *f.a;

  const std::string script = f.m.Dir() + "/idle_flood.py";
  std::ofstream(script) << kIdleFlood;
  FloodWatch w(a, f.Watch());
  w.Start();
  auto flood = a.Ns().Start("/usr/bin/python3 " + script + " 1200 200 8 0");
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
  EXPECT_TRUE(f.Innocent()) << a.Run(f.Dig()).second << a.Log();
}

// A local user's burst of connects to quad-100 passes the stack's bound of handshakes in flight
// per client, which refuses the rest with resets from the thread that reads the tunnel: no
// refusal may wait for that thread. DNS over both transports, the mesh ping both ways, root's
// status and the innocent client stay answered, and threads and descriptors come back. The
// stack tells clients apart by address alone, and every local user's connects to quad-100's
// IPv4 address come from the node's IPv4 address: the innocent client that the watch times uses
// the IPv6 addresses, a client of its own to the bound.
TEST(MeshDNSFlood, BurstOfConnectsFromALocalUserLeavesTheNodeServed) {
  LK_MESH_REQUIRE("dig", "python3", "setpriv", "useradd", "userdel");
  DNSFloodMesh f("fd2", "10.78.21");
  ASSERT_TRUE(f.Up()) << f.m.Logs() << f.a->Run(f.Dig()).second;
  Node& a = *f.a;
  Node& b = *f.b;
  ASSERT_EQ(Sh("chmod 0711 " + f.m.Dir() + " && echo ok"), "ok");
  FloodAccount user("lkdnsb");
  ASSERT_FALSE(user.Name().empty());
  const std::string script = f.m.Dir() + "/burst_flood.py";
  std::ofstream(script) << kIdleFlood;
  const std::string aip = a.MeshIP();
  ASSERT_TRUE(f.Innocent(/*v6=*/true)) << a.Run(f.Dig(true)).second;

  for (int n : {1200, 5000}) {
    SCOPED_TRACE(base::Sprintf("%d connections", n));
    FloodWatch::Options o = f.Watch(/*v6=*/true);
    // Every local packet crosses the tunnel's one reader, which carries the burst's SYNs, their
    // refusals and the SYNs retransmitted where a refusal found its way full: a sample or two
    // per thousand connections may come late while they pass.
    o.LossAllowed = std::max(2, n / 1000);
    FloodWatch w(a, o);
    w.Start();
    auto flood =
        a.Ns().Start(base::Sprintf("exec setpriv --reuid=%s --regid=%s --clear-groups timeout 60 "
                                   "/usr/bin/python3 %s %d 0 3 30",
                                   user.Name(), user.Name(), script, n));
    ASSERT_TRUE(flood);
    for (int i = 0; i < 200 && flood->Output().find("closed by") == std::string::npos; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // With the connections held: both transports (within a few tries: the innocent's connect
    // shares the client address, and with it the bound, with the burst), and the ping both ways.
    EXPECT_TRUE(nt::Eventually([&] { return f.Innocent(); }, 5 * base::Second))
        << a.Run(f.Dig()).second;
    EXPECT_EQ(a.Run("ping -n -q -c 3 -i 0.2 -W 1 " + f.bip).first, 0) << "A to B";
    EXPECT_EQ(b.Run("ping -n -q -c 3 -i 0.2 -W 1 " + aip).first, 0) << "B to A";
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string out = flood->Output();
    flood->Stop();
    EXPECT_NE(out.find(base::Sprintf("opened %d", n)), std::string::npos) << out;
    EXPECT_NE(out.find("closed by the server"), std::string::npos) << out;
    EXPECT_LE(w.Peak().threads, w.Rest().threads + 32) << w.Report();
    w.ExpectServed();
    EXPECT_TRUE(f.Innocent()) << a.Run(f.Dig()).second << a.Log();
  }
}

}  // namespace
}  // namespace e2e
