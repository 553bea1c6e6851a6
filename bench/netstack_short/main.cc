// Short TCP connections (connect, one byte each way, close) from a node in TUN mode to a
// netstack-only node, whose stack holds each SYN, dials the server on that node's loopback and
// only then completes the handshake, against the same to a node in TUN mode, whose kernel takes
// the connection. 20,000 connections per run from 8 clients at once; three daemons in one mesh,
// the two measured back to back in each round (target >= 0.3 of the TUN-mode rate). Reported
// beside it: the same against the TUN-mode node relaying each connection to its loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "bench.h"
#include "mesh_fixture.h"

namespace {

namespace nt = ::testing::nettest;

constexpr int kConns = 20000;
constexpr int kClients = 8;
constexpr int kPort = 7070;
constexpr int kRelayPort = 7071;

// Bounds every connect, read and write of fd.
void Timeouts(int fd) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A listening socket made in ns on ip:port; -1 when it fails.
int Listen(const nt::Netns& ns, const std::string& ip, int port) {
  int ln = -1;
  ns.RunIn([&] {
    ln = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ln, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = bench::Sockaddr(ip, port);
    if (bind(ln, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(ln, 4096) != 0) {
      std::perror("bench: listen");
      close(ln);
      ln = -1;
    }
  });
  return ln;
}

// Serves each connection accepted on ln with serve (its reads and writes bounded), then closes
// it; returns when the listener is shut down.
void AcceptEach(int ln, const std::function<void(int)>& serve) {
  for (;;) {
    int c = accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    Timeouts(c);
    serve(c);
    close(c);
  }
}

// A server in a namespace on ip:kPort: each connection gets its byte back, then the server
// closes. It ends when the listener is shut down.
class OneByteServer {
 public:
  OneByteServer(const nt::Netns& ns, const std::string& ip) {
    ln_ = Listen(ns, ip, kPort);
    for (int i = 0; ln_ >= 0 && i < kClients; i++) {
      threads_.emplace_back([this] {
        AcceptEach(ln_, [](int c) {
          char b;
          if (read(c, &b, 1) == 1) (void)!write(c, &b, 1);
        });
      });
    }
  }
  ~OneByteServer() {
    if (ln_ >= 0) shutdown(ln_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    if (ln_ >= 0) close(ln_);
  }
  bool Ok() const { return ln_ >= 0; }

 private:
  int ln_ = -1;
  std::vector<std::thread> threads_;
};

// The least relay of that exchange, in a namespace on ip:kRelayPort: each connection it accepts
// gets a connection of its own to the server on the namespace's loopback, the byte carried there
// and back, then both close. The TUN-mode node's kernel with this hop to its loopback is the
// road a netstack-only node takes.
class OneByteRelay {
 public:
  OneByteRelay(const nt::Netns& ns, const std::string& ip) {
    ln_ = Listen(ns, ip, kRelayPort);
    for (int i = 0; ln_ >= 0 && i < kClients; i++) {
      // Started in the namespace, so that its connections to the loopback are made there.
      ns.RunIn([&] { threads_.emplace_back([this] { Serve(); }); });
    }
  }
  ~OneByteRelay() {
    if (ln_ >= 0) shutdown(ln_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    if (ln_ >= 0) close(ln_);
  }
  bool Ok() const { return ln_ >= 0; }

 private:
  void Serve() {
    const sockaddr_in back = bench::Sockaddr("127.0.0.1", kPort);
    AcceptEach(ln_, [&](int c) {
      int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s < 0) return;
      Timeouts(s);
      int one = 1;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char b;
      if (connect(s, reinterpret_cast<const sockaddr*>(&back), sizeof back) == 0 &&
          read(c, &b, 1) == 1 && write(s, &b, 1) == 1 && read(s, &b, 1) == 1) {
        (void)!write(c, &b, 1);
      }
      close(s);
    });
  }
  int ln_ = -1;
  std::vector<std::thread> threads_;
};

// One connection: connect, a byte out, the byte back, close. Whether all of it worked.
bool OneConn(const sockaddr_in& to) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  Timeouts(fd);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char b = 'x', got = 0;
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
                  write(fd, &b, 1) == 1 && read(fd, &got, 1) == 1 && got == b;
  close(fd);
  return ok;
}

// Connections per second of kConns connections from kClients threads in client's namespace to
// ip:port; 0 when more than one in a thousand failed.
double Rate(const e2e::Node& client, const std::string& ip, int port = kPort) {
  const sockaddr_in to = bench::Sockaddr(ip, port);
  std::atomic<int> next{0}, failed{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; i++) {
    threads.emplace_back([&] {
      if (setns(client.Ns().Fd(), CLONE_NEWNET) != 0) {
        failed += kConns;
        return;
      }
      while (next.fetch_add(1) < kConns && std::chrono::steady_clock::now() < deadline) {
        if (!OneConn(to)) failed++;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const int done = std::min(next.load(), kConns);
  if (done < kConns || failed.load() * 1000 > kConns) {
    std::fprintf(stderr, "connections to %s: %d of %d made, %d failed\n", ip.c_str(), done, kConns,
                 failed.load());
    return 0;
  }
  return kConns / secs;
}

}  // namespace

int main() {
  if (!nt::MissingPrerequisite().empty() || !e2e::MissingTools({"jq", "curl"}).empty()) {
    std::printf("netstack_short: skipped (needs root, jq and curl)\n");
    return 0;
  }
  e2e::Mesh m({.Tag = "bnss", .Net = "10.79.5"});
  if (!m.Setup()) return 1;
  auto n = m.AddNodes(3);
  e2e::Node &a = *n[0], &tun = *n[1], &only = *n[2];
  if (!m.UpWith(only, "--tun=userspace-networking") || !m.UpAll() ||
      !a.Ping(tun.MeshIP(), 40 * base::Second) || !a.Ping(only.MeshIP(), 40 * base::Second)) {
    std::printf("netstack_short: set-up failed\n%s\n", m.Logs().c_str());
    return 1;
  }
  // Up to six rounds of 20,000 connections to one server, and the relay's to its loopback: room
  // for the connecting side's ports in TIME_WAIT.
  a.Ns().MustRun("sysctl -qw net.ipv4.ip_local_port_range='1024 65535' net.ipv4.tcp_tw_reuse=1");
  tun.Ns().MustRun("sysctl -qw net.ipv4.ip_local_port_range='1024 65535' net.ipv4.tcp_tw_reuse=1");
  const std::string tunIP = tun.MeshIP(), onlyIP = only.MeshIP();
  OneByteServer onlySrv(only.Ns(), "127.0.0.1"), tunSrv(tun.Ns(), tunIP),
      tunLoopSrv(tun.Ns(), "127.0.0.1");
  OneByteRelay relay(tun.Ns(), tunIP);
  if (!onlySrv.Ok() || !tunSrv.Ok() || !tunLoopSrv.Ok() || !relay.Ok()) return 1;
  auto r = bench::AlternateRounds(
      3, [&] { return Rate(a, onlyIP); }, [&] { return Rate(a, tunIP); });
  auto rr = bench::AlternateRounds(
      3, [&] { return Rate(a, onlyIP); }, [&] { return Rate(a, tunIP, kRelayPort); });
  const std::string name =
      "20000 short TCP connections to a netstack-only node's loopback vs a TUN-mode node";
  const std::string relayed =
      "20000 short TCP connections to a netstack-only node's loopback vs a TUN-mode node's "
      "loopback through the least relay";
  if (r.candidate == 0 || r.baseline == 0 || rr.candidate == 0 || rr.baseline == 0) {
    std::printf("%s: connections failed\n", name.c_str());
    return 1;
  }
  bool ok = bench::Report(name, "conn/s", r.candidate, r.baseline, r.ratio, false, 0.3);
  // What the road costs: the TUN-mode node with the hop to its loopback that the stack also makes.
  bench::Reported(relayed, "conn/s", rr.candidate, rr.baseline);
  return ok ? 0 : 1;
}
