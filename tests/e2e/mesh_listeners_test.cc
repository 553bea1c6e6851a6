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

#include <cerrno>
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

// A kept connection of another client: each Ask sends one request on it and reads the whole
// answer within a second. Made in the calling namespace; used from any thread.
class KeptClient {
 public:
  KeptClient(const std::string& ip, int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa = SockAddr(ip, port);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~KeptClient() {
    if (fd_ >= 0) close(fd_);
  }
  // Whether the answer's status line began with want.
  bool Ask(const std::string& want) {
    const std::string req = "GET / HTTP/1.1\r\nHost: peer\r\n\r\n";
    if (fd_ < 0 || send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
      return false;
    }
    std::string got;
    char buf[4096];
    for (;;) {
      const size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        const size_t cl = got.find("Content-Length: ");
        if (cl != std::string::npos && cl < end &&
            got.size() >= end + 4 + size_t(std::atoi(got.c_str() + cl + 16))) {
          break;
        }
        if (got.find("\r\n0\r\n\r\n", end) != std::string::npos) break;
      }
      ssize_t k = read(fd_, buf, sizeof buf);
      if (k <= 0) return false;
      got.append(buf, size_t(k));
    }
    return got.starts_with(want);
  }

 private:
  int fd_ = -1;
};

// Connections from the calling namespace that each send a request header a line a second and
// never finish it, until the flood's time is up; then all close at once.
struct SlowFlood {
  int conns = 3000;
  base::Duration length = 12 * base::Second;
  // When to count the connections the server still holds open.
  base::Duration countAt = 5 * base::Second;

  int heldAtCount = -1;  // connections open at countAt that got a line out
  int started = 0;       // connections begun
  int refused = 0;       // connections the server ended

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
      // 30 new connections every 100 ms or so until all are open.
      for (int i = 0; i < 30 && int(fds.size()) < conns; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        (void)connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        fds.push_back({fd, POLLIN | POLLRDHUP, 0});
        lines.push_back(0);
        started++;
      }
      if (Clock::now() >= nextDrip) {
        nextDrip += std::chrono::seconds(1);
        for (size_t i = 0; i < fds.size(); i++) {
          if (fds[i].fd < 0) continue;
          const std::string line = lines[i] == 0 ? "GET / HTTP/1.1\r\nHost: peer\r\n"
                                                 : base::Sprintf("X-Line-%d: 1\r\n", lines[i]);
          ssize_t k = send(fds[i].fd, line.data(), line.size(), MSG_NOSIGNAL);
          if (k > 0) lines[i]++;
          if (k < 0 && errno != EAGAIN && errno != ENOTCONN) {
            close(fds[i].fd);
            fds[i].fd = -1;
            refused++;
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
          refused++;
        }
      }
      if (heldAtCount < 0 && Clock::now() >= countTime) {
        heldAtCount = 0;
        // Open on our side and not ended by the server: no end of stream or reset waits.
        for (size_t i = 0; i < fds.size(); i++) {
          if (fds[i].fd < 0 || lines[i] == 0) continue;
          char c;
          ssize_t r = recv(fds[i].fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
          heldAtCount += r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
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

  // The innocent peer's requests on its kept connection; its new connections during the
  // flood wait on the tunnel's packet path, not on the peer API.
  ASSERT_TRUE(testing::nettest::Eventually(
      [&] {
        bool ok = false;
        innocent.Ns().RunIn([&] { ok = OneRequest(ip, port, "HTTP/1.1 200 "); });
        return ok;
      },
      10 * base::Second))
      << target.Log();
  std::unique_ptr<KeptClient> kept;
  innocent.Ns().RunIn([&] { kept = std::make_unique<KeptClient>(ip, port); });
  auto innocentGet = [&] { return kept->Ask("HTTP/1.1 200 "); };
  ASSERT_TRUE(innocentGet()) << target.Log();

  // The innocent peer's packets share the target's tunnel receive path with the flood's, which
  // delays them by up to a few hundred milliseconds under a loaded sanitizer build; the peer
  // API itself answers at once. A full queue of the flooder's drops the flooder's packets, not
  // the innocent peer's; but the kernel's receive buffer of the target's one UDP socket is shared
  // by all peers, and when the flood fills it the kernel drops whatever comes next: one echo of
  // the innocent peer's may be lost there.
  FloodWatch w(target, {.Innocent = innocentGet,
                        .Pinger = &innocent,
                        .InnocentLimit = 1 * base::Second,
                        .LossAllowed = 1});
  w.Start();
  SlowFlood flood;
  std::thread t([&] { flooder.Ns().RunIn([&] { flood.Run(ip, port); }); });
  t.join();
  // One peer holds at most its bound; each held connection costs about one thread, and the
  // daemon's pools grow a little under the flood.
  EXPECT_EQ(flood.started, flood.conns) << w.Report();
  EXPECT_GE(flood.refused, flood.conns - 64) << w.Report();
  EXPECT_GE(flood.heldAtCount, 1) << w.Report();
  // Refusals of the last moments may still have their ends crossing the tunnel (whose receive
  // path drops some under the flood) when the flood counts.
  EXPECT_LE(flood.heldAtCount, 64 + 32) << w.Report();
  EXPECT_LE(w.Peak().threads, w.Rest().threads + 2 * 64 + 32) << w.Report();
  // The header deadline ended the first held connections; the flood closed the rest itself.
  // The watch's sampling, which asks on the kept connection, ends before the connection does.
  w.EndFlood();
  kept.reset();
  w.ExpectServed();
  EXPECT_NE(target.Log(100000).find("holds 64 connections; refusing more until some close"),
            std::string::npos);
}

}  // namespace
}  // namespace e2e
