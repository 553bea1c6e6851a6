// One peer floods a netstack-only node with what any peer can send, while a third node is the
// innocent peer: SYNs whose handshakes never complete, and UDP datagrams each to a new port. The
// node's threads stay within 64 of rest, root's status and the innocent peer's connects are
// answered within 100 ms, its pings all come back, no timer runs late, and threads come back to
// rest within 10 s.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/format.h"
#include "flood_util.h"
#include "mesh_fixture.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;

// A TCP service on 127.0.0.1:argv[1] that answers each connection "ok" and closes it.
constexpr const char* kOK = R"(import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', int(sys.argv[1])))
s.listen(4096)
while True:
    c, a = s.accept()
    try:
        c.sendall(b'ok')
    except OSError:
        pass
    c.close()
)";

// Opens argv[3] connections to argv[1]:argv[2], 300 a second, without waiting for them (their
// SYN-ACKs are dropped), holds them argv[4] seconds more, then exits.
constexpr const char* kSynFlood = R"(import socket, sys, time
held = []
for i in range(int(sys.argv[3])):
    s = socket.socket()
    s.setblocking(False)
    try:
        s.connect((sys.argv[1], int(sys.argv[2])))
    except BlockingIOError:
        pass
    except OSError:
        s.close()
        continue
    held.append(s)
    if i % 30 == 29:
        time.sleep(0.1)
time.sleep(float(sys.argv[4]))
)";

// Sends one datagram to each of argv[3] ports of argv[1] from argv[2] on.
constexpr const char* kUDPFlood = R"(import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for i in range(int(sys.argv[3])):
    s.sendto(b'x', (sys.argv[1], int(sys.argv[2]) + i))
    if i % 100 == 99:
        time.sleep(0.05)
)";

std::string Script(const Mesh& m, const std::string& name, const std::string& text) {
  const std::string path = m.Dir() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// One connect of the innocent peer to ip:8081 from its namespace: true when it read "ok"
// within a second.
bool InnocentConnect(const Node& n, const std::string& ip) {
  return InnocentExchange(n, ip, 8081, "", "ok");
}

// The mesh of three: A floods, B is the netstack-only target serving kOK on its loopback (port
// 8080 for the flood, 8081 for the innocent peer, so that the flood's connections do not queue
// the innocent's at the service itself), C is the innocent peer.
struct FloodMesh {
  Mesh m;
  Node *a = nullptr, *b = nullptr, *c = nullptr;
  std::string bip;
  std::unique_ptr<nt::Proc> web, innocentWeb;

  FloodMesh(const std::string& tag, const std::string& net) : m({.Tag = tag, .Net = net}) {}
  bool Up() {
    if (!m.Setup()) return false;
    auto n = m.AddNodes(3);
    a = n[0], b = n[1], c = n[2];
    if (!m.UpWith(*b, "--tun=userspace-networking")) return false;
    if (!m.UpAll()) return false;
    bip = b->MeshIP();
    const std::string ok = Script(m, "ok.py", kOK);
    web = b->Ns().Start("exec python3 " + ok + " 8080");
    innocentWeb = b->Ns().Start("exec python3 " + ok + " 8081");
    return web && innocentWeb &&
           nt::Eventually([&] { return InnocentConnect(*c, bip); }, 20 * base::Second);
  }
};

// The flood's 512 admitted attempts each hold a dial to B's 8080 service: a dial of the innocent
// peer to 8081 must not share a local port with one of them.
TEST(MeshNetstackFlood, HeldSynsFromOnePeerLeaveOthersServed) {
  LK_MESH_REQUIRE("python3", "nft", "ping", "curl");
  FloodMesh f("fn1", "10.78.10");
  ASSERT_TRUE(f.Up()) << f.m.Logs();
  // A's kernel never sees B's SYN-ACKs: each of its connects stays a held SYN at B.
  f.a->Nft("add rule inet @T in ip saddr " + f.bip + " tcp flags & (syn|ack) == syn|ack drop");
  FloodWatch w(*f.b, {.Innocent = [&] { return InnocentConnect(*f.c, f.bip); }, .Pinger = f.c});
  w.Start();
  // 5,000 attempts over 17 s, held 5 s more by A; B ends those it took at their 30 s handshake
  // deadline.
  auto flood = f.a->Ns().Start("exec timeout 60 python3 " + Script(f.m, "syn.py", kSynFlood) + " " +
                               f.bip + " 8080 5000 5");
  ASSERT_TRUE(flood);
  std::this_thread::sleep_for(std::chrono::seconds(40));
  flood->Stop();
  w.ExpectServed();
  EXPECT_LE(w.Peak().threads, w.Rest().threads + 64) << w.Report();
  f.a->NftClear();
}

TEST(MeshNetstackFlood, UDPFlowsToNewPortsFromOnePeerLeaveOthersServed) {
  LK_MESH_REQUIRE("python3", "ping", "curl");
  FloodMesh f("fn2", "10.78.11");
  ASSERT_TRUE(f.Up()) << f.m.Logs();
  FloodWatch w(*f.b, {.Innocent = [&] { return InnocentConnect(*f.c, f.bip); }, .Pinger = f.c});
  w.Start();
  auto flood = f.a->Ns().Start("exec timeout 60 python3 " + Script(f.m, "udp.py", kUDPFlood) + " " +
                               f.bip + " 20000 5000");
  ASSERT_TRUE(flood);
  std::this_thread::sleep_for(std::chrono::seconds(8));
  flood->Stop();
  // The relays B took (at most 500 of one peer) live until their two-minute idle timeout, with
  // two descriptors each and no thread.
  w.ExpectServed(/*fdSlack=*/2 * 500 + 8);
  EXPECT_LE(w.Peak().threads, w.Rest().threads + 64) << w.Report();
}

}  // namespace
}  // namespace e2e
