// Listeners that other hosts reach, against floods from one client while an innocent client and
// root's status over the pipe stay served: the peer API refuses one huge header with 431 and
// bounds one peer's slow connections (header deadline, connections per peer), giving everything
// back once the peer closes them.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "flood_util.h"
#include "mesh_fixture.h"
#include "testing/nettest/nettest.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The port of n's peer API on its first mesh address, from its log.
int PeerAPIPort(Node& n) {
  const std::string prefix = "peerapi: serving on http://" + n.MeshIP() + ":";
  int port = 0;
  EXPECT_TRUE(testing::nettest::Eventually(
      [&] {
        const std::string log = n.Log(100000);
        auto at = log.find(prefix);
        if (at == std::string::npos) return false;
        port = std::atoi(log.c_str() + at + prefix.size());
        return port > 0;
      },
      20 * base::Second))
      << n.Log();
  return port;
}

sockaddr_in SockAddr(const std::string& ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

// One HTTP/1.1 request on a new connection from the calling namespace, read to its end within
// a second: whether the answer began with want.
bool OneRequest(const std::string& ip, int port, const std::string& want) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa = SockAddr(ip, port);
  const std::string req = "GET / HTTP/1.1\r\nHost: peer\r\nConnection: close\r\n\r\n";
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size());
  std::string got;
  char buf[4096];
  for (ssize_t k; ok && (k = read(fd, buf, sizeof buf)) != 0;) {
    if (k < 0) ok = false;
    if (k > 0) got.append(buf, size_t(k));
  }
  close(fd);
  return ok && got.starts_with(want);
}

// Connections from the calling namespace that each send a request header a line a second and
// never finish it, until the flood's time is up; then all close at once.
struct SlowFlood {
  int conns = 3000;
  base::Duration length = 8 * base::Second;
  // When to count the connections the server still holds open.
  base::Duration countAt = 5 * base::Second;

  int heldAtCount = -1;  // connections open at countAt that got a line out
  int opened = 0;        // connections that got their first line out

  void Run(const std::string& ip, int port) {
    rlimit rl{8192, 8192};
    setrlimit(RLIMIT_NOFILE, &rl);
    const sockaddr_in sa = SockAddr(ip, port);
    std::vector<pollfd> fds;
    std::vector<int> lines;  // lines sent on each
    const auto start = Clock::now();
    const auto end = start + std::chrono::nanoseconds(length.Nanoseconds());
    const auto countTime = start + std::chrono::nanoseconds(countAt.Nanoseconds());
    auto nextDrip = start;
    while (Clock::now() < end) {
      // Up to 500 new connections every 100 ms until all are open.
      for (int i = 0; i < 500 && int(fds.size()) < conns; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        (void)connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        fds.push_back({fd, POLLIN | POLLRDHUP, 0});
        lines.push_back(0);
      }
      if (Clock::now() >= nextDrip) {
        nextDrip += std::chrono::seconds(1);
        for (size_t i = 0; i < fds.size(); i++) {
          if (fds[i].fd < 0) continue;
          const std::string line = lines[i] == 0 ? "GET / HTTP/1.1\r\nHost: peer\r\n"
                                                 : base::Sprintf("X-Line-%d: 1\r\n", lines[i]);
          ssize_t k = send(fds[i].fd, line.data(), line.size(), MSG_NOSIGNAL);
          if (k > 0 && lines[i]++ == 0) opened++;
          if (k < 0 && errno != EAGAIN && errno != ENOTCONN) {
            close(fds[i].fd);
            fds[i].fd = -1;
          }
        }
      }
      // The server ends a connection: it goes.
      (void)poll(fds.data(), fds.size(), 100);
      for (auto& p : fds) {
        if (p.fd < 0 || !(p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) continue;
        char b[256];
        if (read(p.fd, b, sizeof b) <= 0) {
          close(p.fd);
          p.fd = -1;
        }
      }
      if (heldAtCount < 0 && Clock::now() >= countTime) {
        heldAtCount = 0;
        for (size_t i = 0; i < fds.size(); i++) heldAtCount += fds[i].fd >= 0 && lines[i] > 0;
      }
    }
    for (auto& p : fds) {
      if (p.fd >= 0) close(p.fd);
    }
  }
};

TEST(MeshListeners, PeerAPIRefusesAHugeHeaderAndBoundsOnePeersSlowConnections) {
  LK_MESH_REQUIRE("curl");
  Mesh m({.Tag = "fl1", .Net = "10.78.30"});
  ASSERT_TRUE(m.Setup());
  auto nodes = m.AddNodes(3);
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  Node& flooder = *nodes[0];
  Node& target = *nodes[1];
  Node& innocent = *nodes[2];
  const std::string ip = target.MeshIP();
  const int port = PeerAPIPort(target);
  ASSERT_GT(port, 0);

  // One header field of 64 KiB: 431, and the node goes on serving.
  {
    const std::string h = m.Dir() + "/big-header";
    std::ofstream(h) << "X-Big: " << std::string(64 << 10, 'a') << "\n";
    auto [rc, out] = flooder.Run(base::Sprintf(
        "curl -sS -m 10 -o /dev/null -w '%%{http_code}' -H @%s http://%s:%d/", h, ip, port));
    EXPECT_EQ(out, "431") << "rc=" << rc << "\n" << target.Log();
    ASSERT_TRUE(target.Running()) << target.Log();
  }

  auto innocentGet = [&] {
    bool ok = false;
    innocent.Ns().RunIn([&] { ok = OneRequest(ip, port, "HTTP/1.1 200 "); });
    return ok;
  };
  ASSERT_TRUE(innocentGet()) << target.Log();

  FloodWatch w(target, {.Innocent = innocentGet, .Pinger = &innocent});
  w.Start();
  SlowFlood flood;
  std::thread t([&] { flooder.Ns().RunIn([&] { flood.Run(ip, port); }); });
  t.join();
  // One peer holds at most its bound; each held connection costs about one thread.
  EXPECT_GT(flood.opened, 1000) << w.Report();
  EXPECT_GE(flood.heldAtCount, 1) << w.Report();
  EXPECT_LE(flood.heldAtCount, 64) << w.Report();
  EXPECT_LE(w.Peak().threads, w.Rest().threads + 64 + 32) << w.Report();
  // The flood closed its connections before the header deadline: all goes back at once.
  w.ExpectServed();
  EXPECT_NE(target.Log(100000).find("holds 64 connections; refusing more until some close"),
            std::string::npos);
}

}  // namespace
}  // namespace e2e
