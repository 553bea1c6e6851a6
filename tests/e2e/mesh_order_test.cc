// A numbered UDP stream through two daemons, both ways: each round one datagram into an idle
// tunnel, then a burst as fast as the sender's socket takes it. The receiver sees every datagram
// at most once and in order; datagrams may be lost only before or after the tunnel (a full TUN
// queue or socket buffer, which the kernel counts), and the counts are reported. Once alone,
// once while the sender also floods a third daemon with iperf3.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "mesh_fixture.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;

constexpr int kStreamPort = 9711;
constexpr int kRounds = 5;
constexpr uint32_t kBurst = 2000;
constexpr size_t kDatagram = 200;

// A UDP socket made inside ns: bound to bindIP:port, or connected to connectIP:port.
int SocketIn(const nt::Netns& ns, const std::string& bindIP, const std::string& connectIP,
             int port) {
  int fd = -1;
  ns.RunIn([&] {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    int big = 8 << 20;
    // Room for whole bursts, so the receiving socket is not where datagrams go missing.
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    const std::string& ip = bindIP.empty() ? connectIP : bindIP;
    if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1 ||
        (bindIP.empty() ? ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa)
                        : ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa)) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  return fd;
}

// The receiving end: a thread that records the sequence numbers that arrive.
class Receiver {
 public:
  explicit Receiver(int fd)
      : fd_(fd), thread_([this] {
          std::vector<uint8_t> buf(2048);
          // Bounded: 120 s at most, whatever the sender does.
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
          while (!stop_.load() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 4) continue;
            uint32_t seq;
            std::memcpy(&seq, buf.data(), 4);
            std::lock_guard lock(mu_);
            seqs_.push_back(seq);
          }
        }) {}
  ~Receiver() {
    stop_.store(true);
    thread_.join();
    ::close(fd_);
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return seqs_.size();
  }
  uint32_t Last() {
    std::lock_guard lock(mu_);
    return seqs_.empty() ? ~uint32_t{0} : seqs_.back();
  }
  std::vector<uint32_t> Seqs() {
    std::lock_guard lock(mu_);
    return seqs_;
  }
  // Waits until nothing more arrived for quiet, at most limit.
  void WaitQuiet(std::chrono::milliseconds quiet, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t last = Count();
    auto changed = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      size_t now = Count();
      if (now != last) {
        last = now;
        changed = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - changed > quiet) {
        return;
      }
    }
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards seqs_
  std::vector<uint32_t> seqs_;
  std::thread thread_;
};

// Datagrams the kernel dropped in ns so far: on its links (the TUN device's queue among them)
// and at its UDP sockets' buffers, the daemon's included.
int64_t KernelDrops(const nt::Netns& ns) {
  auto [rc, out] = ns.Run(
      "l=$(ip -s -j link show | jq '[.[].stats64 | .tx.dropped + .rx.dropped] | add'); "
      "u=$(nstat -asz UdpRcvbufErrors UdpSndbufErrors | awk '/^Udp/ {s += $2} END {print s + "
      "0}'); echo $((l + u))");
  EXPECT_EQ(rc, 0) << out;
  return rc == 0 ? std::stoll(out) : 0;
}

struct StreamResult {
  uint32_t sent = 0;
  size_t arrived = 0, behind = 0, sendErrors = 0;
  uint32_t idleLost = 0;  // idle datagrams that never came
};

// Runs the rounds from `from` to `to`'s mesh address; what arrived, and how.
StreamResult RunStream(const Node& from, const Node& to, const std::string& toIP) {
  StreamResult r;
  int rx = SocketIn(to.Ns(), toIP, "", kStreamPort);
  int tx = SocketIn(from.Ns(), "", toIP, kStreamPort);
  EXPECT_GE(rx, 0) << "receiving socket";
  EXPECT_GE(tx, 0) << "sending socket";
  if (rx < 0 || tx < 0) {
    if (rx >= 0) ::close(rx);
    if (tx >= 0) ::close(tx);
    return r;
  }
  {
    Receiver recv(rx);
    std::vector<uint8_t> d(kDatagram, 0x5A);
    auto send = [&](uint32_t seq) {
      std::memcpy(d.data(), &seq, 4);
      if (::send(tx, d.data(), d.size(), 0) != ssize_t(d.size())) r.sendErrors++;
    };
    for (int round = 0; round < kRounds; round++) {
      // The idle datagram: the tunnel has carried nothing for a while.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const uint32_t idle = r.sent++;
      send(idle);
      if (!nt::Eventually([&] { return recv.Last() == idle; }, 3 * base::Second)) r.idleLost++;
      for (uint32_t i = 0; i < kBurst; i++) send(r.sent++);
      recv.WaitQuiet(std::chrono::milliseconds(500), std::chrono::seconds(15));
    }
    std::vector<uint32_t> got = recv.Seqs();
    r.arrived = got.size();
    for (size_t i = 1; i < got.size(); i++) r.behind += got[i] <= got[i - 1];
  }
  ::close(tx);
  return r;
}

TEST(MeshOrder, NumberedUDPStreamKeepsItsOrderThroughTwoDaemons) {
  LK_MESH_REQUIRE("curl", "jq", "ping", "iperf3");
  Mesh m({.Tag = "mord", .Net = "10.76.9"});
  ASSERT_TRUE(m.Setup());
  auto n = m.AddNodes(3);
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  const std::string ip[3] = {n[0]->MeshIP(), n[1]->MeshIP(), n[2]->MeshIP()};
  // Every pair on its direct path first: a path that moves from the relay to the bridge while a
  // burst is in flight reorders it on the way, which is not the tunnel's doing.
  auto curAddr = [&](int a, int b) {
    return n[a]->Status(base::Sprintf(
        "[.Peer[] | select(.HostName == \"%s\") | .CurAddr] | first // empty", n[b]->Name()));
  };
  for (auto [a, b] : {std::pair{0, 1}, {1, 0}, {0, 2}, {2, 0}, {1, 2}, {2, 1}}) {
    EXPECT_TRUE(nt::Eventually(
        [&] {
          (void)n[a]->Run("ping -c 1 -W 1 " + ip[b]);
          return curAddr(a, b) == n[b]->LinkIP() + ":41641";
        },
        30 * base::Second))
        << n[a]->Name() << " has no direct path to " << n[b]->Name() << "\n"
        << m.Logs();
  }

  for (bool load : {false, true}) {
    for (auto [s, t] : {std::pair{0, 1}, {1, 0}}) {
      const std::string what = base::Sprintf("%s -> %s%s", n[s]->Name(), n[t]->Name(),
                                             load ? " beside a flood to n2" : "");
      SCOPED_TRACE(what);
      std::unique_ptr<nt::Proc> srv, flood;
      if (load) {
        // The sender floods the third daemon for longer than the stream lasts; ended with it. A
        // flood whose start failed (its server not yet listening) is started again, three times
        // at most.
        for (int attempt = 0; attempt < 3 && !(flood && flood->Running()); attempt++) {
          if (flood) flood->Stop();
          if (srv) srv->Stop();
          srv = n[2]->Ns().Start(base::Sprintf("exec iperf3 -s -1 -B %s", ip[2]));
          ASSERT_TRUE(nt::Eventually(
              [&] {
                return n[2]->Run(base::Sprintf("ss -lnt | grep -q '%s:5201 '", ip[2])).first == 0;
              },
              5 * base::Second));
          flood = n[s]->Ns().Start(
              base::Sprintf("exec timeout 60 iperf3 -c %s -u -b 30M -l 1200 -t 40", ip[2]));
          std::this_thread::sleep_for(std::chrono::seconds(1));
        }
      }
      // Where the kernels dropped datagrams during the stream: the sender's namespace, the
      // receiver's and the hub's.
      auto drops = [&] {
        return std::array<int64_t, 3>{KernelDrops(n[s]->Ns()), KernelDrops(n[t]->Ns()),
                                      KernelDrops(m.Hub())};
      };
      const auto dropsBefore = drops();
      StreamResult r = RunStream(*n[s], *n[t], ip[t]);
      auto dropped = drops();
      for (size_t i = 0; i < dropped.size(); i++) dropped[i] -= dropsBefore[i];
      const int64_t outside = dropped[0] + dropped[1] + dropped[2];
      bool flooding = flood && flood->Running();
      if (flood) flood->Stop();
      if (srv) srv->Stop();
      std::printf(
          "[ order    ] %s: %zu of %u arrived, %zu behind, %u idle lost, %zu send errors; "
          "dropped by the kernels: %lld at the sender, %lld at the receiver, %lld at the hub\n",
          what.c_str(), r.arrived, r.sent, r.behind, r.idleLost, r.sendErrors,
          (long long)dropped[0], (long long)dropped[1], (long long)dropped[2]);
      RecordProperty(base::Sprintf("arrived_%s%d%d", load ? "load_" : "", s, t), int(r.arrived));
      EXPECT_EQ(r.behind, 0u) << "datagrams repeated or out of order";
      EXPECT_LE(r.arrived, size_t(r.sent));
      if (!load) {
        // The idle datagrams meet empty queues everywhere: each one comes. A burst outruns the
        // TUN device's queue, whose drops the kernel counts: every datagram missing is one of
        // them, none is lost inside the tunnel. (Beside the flood the counts mix with its own.)
        EXPECT_EQ(r.idleLost, 0u) << m.Logs();
        EXPECT_GE(int64_t(r.arrived) + outside, int64_t(r.sent)) << "lost in the tunnel";
      } else {
        EXPECT_TRUE(flooding) << "the flood ended before the stream: " << flood->Output();
      }
    }
  }
}

}  // namespace
}  // namespace e2e
