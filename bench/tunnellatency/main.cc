// Latency through two full ostreld daemons between two network namespaces, against the bare
// bridge that joins the same namespaces, measured back to back in one run: a TCP connection with
// TCP_NODELAY carries 1-byte requests, each answered by 1 byte, and every exchange's round trip
// is timed.
//  - back to back, 20,000 exchanges (p99 target <= 2.5 x the bare link's);
//  - one exchange every 20 ms, 300 exchanges: an idle pipeline each time;
//  - through the test VARU server (every UDP packet dropped) against a plain TCP relay (socat)
//    on the same hub, back to back;
//  - the daemons' CPU while one ping a second crosses the tunnel (reported, no target).
// No tunnel through user space beats the least such forwarder (floor.h), measured in the same
// run against the same bare link: each p50 line sets the daemons' ratio to the bare link (or to
// socat) against the floor's ratio to it, the bound the design holds, with a target on the
// quotient.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "bench.h"
#include "floor.h"
#include "mesh_fixture.h"
#include "meshpair.h"

namespace {

namespace nt = ::testing::nettest;
using Clock = std::chrono::steady_clock;

constexpr int kBusyExchanges = 20000;
constexpr int kIdleExchanges = 300;
constexpr auto kIdleGap = std::chrono::milliseconds(20);
constexpr int kRounds = 3;
// Every socket wait of a measurement is bounded by this.
constexpr int kWaitMs = 5000;

struct Percentiles {
  double p50 = 0, p99 = 0;  // microseconds; 0 when the measurement failed
};

bool WaitFd(int fd, short events) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, kWaitMs) == 1 && (p.revents & events) != 0;
}

void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A one-connection echo server for 1-byte messages, listening on ip:port inside ns; it ends
// when its client closes, a wait runs out, or after `limit`.
class EchoServer {
 public:
  EchoServer(const nt::Netns& ns, const std::string& ip, int port) {
    std::promise<bool> listening;
    auto ready = listening.get_future();
    thread_ = std::thread([&ns, ip, port, &listening] {
      if (setns(ns.Fd(), CLONE_NEWNET) != 0) {
        listening.set_value(false);
        return;
      }
      int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sa = bench::Sockaddr(ip, port);
      bool ok = bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(l, 4) == 0;
      listening.set_value(ok);
      if (!ok || !WaitFd(l, POLLIN)) {
        close(l);
        return;
      }
      int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      close(l);
      if (c < 0) return;
      NoDelay(c);
      const auto until = Clock::now() + std::chrono::minutes(5);
      char b;
      // Blocking reads: the server's own wake-up is the same for both paths measured.
      timeval tv{kWaitMs / 1000, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      while (Clock::now() < until && read(c, &b, 1) == 1 && write(c, &b, 1) == 1) {
      }
      close(c);
    });
    ok_ = ready.get();
  }
  ~EchoServer() { thread_.join(); }
  bool Ok() const { return ok_; }

 private:
  std::thread thread_;
  bool ok_ = false;
};

// A TCP connection with TCP_NODELAY from the calling thread to ip:port, retried for 10 s while
// the server comes up; -1 when it cannot be made.
int Connect(const std::string& ip, int port) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = bench::Sockaddr(ip, port);
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      NoDelay(s);
      timeval tv{kWaitMs / 1000, 0};
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      return s;
    }
    close(s);
    if (Clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// One timed exchange on s: microseconds, or a negative value when it failed.
double Exchange(int s) {
  char b = 'x';
  const auto t0 = Clock::now();
  if (write(s, &b, 1) != 1 || read(s, &b, 1) != 1) return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

Percentiles Of(std::vector<double> us, int count) {
  Percentiles r;
  if (us.size() != size_t(count)) return r;
  std::sort(us.begin(), us.end());
  r.p50 = us[us.size() / 2];
  r.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return r;
}

// Connects from ns to ip:port and times `count` exchanges, `gap` apart (after a short warm-up
// that is not counted).
Percentiles Exchanges(const nt::Netns& ns, const std::string& ip, int port, int count,
                      Clock::duration gap) {
  Percentiles r;
  ns.RunIn([&] {
    int s = Connect(ip, port);
    if (s < 0) return;
    std::vector<double> us;
    us.reserve(size_t(count));
    const int warm = std::min(count / 10, 50);
    for (int i = 0; i < warm + count; i++) {
      if (gap.count() != 0) std::this_thread::sleep_for(gap);
      const double d = Exchange(s);
      if (d < 0) break;
      if (i >= warm) us.push_back(d);
    }
    close(s);
    r = Of(std::move(us), count);
  });
  return r;
}

// One measurement: a fresh echo server in serverNs on serverIP:port, the client in clientNs
// dialing dialIP:dialPort (the server itself, or a relay in front of it).
Percentiles Measure(const nt::Netns& serverNs, const std::string& serverIP, int port,
                    const nt::Netns& clientNs, const std::string& dialIP, int dialPort, int count,
                    Clock::duration gap) {
  EchoServer srv(serverNs, serverIP, port);
  if (!srv.Ok()) return {};
  return Exchanges(clientNs, dialIP, dialPort, count, gap);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Rounds of baseline then candidate; the per-round ratios' medians.
struct Compared {
  Percentiles cand, base;
  double r50 = 0, r99 = 0;
  bool failed = false;
};
Compared Compare(int rounds, const std::function<Percentiles()>& candidate,
                 const std::function<Percentiles()>& baseline) {
  std::vector<double> c50, c99, b50, b99, r50, r99;
  Compared out;
  for (int i = 0; i < rounds; i++) {
    Percentiles b = baseline(), c = candidate();
    if (b.p50 == 0 || c.p50 == 0) {
      out.failed = true;
      return out;
    }
    c50.push_back(c.p50), c99.push_back(c.p99), b50.push_back(b.p50), b99.push_back(b.p99);
    r50.push_back(c.p50 / b.p50), r99.push_back(c.p99 / b.p99);
  }
  out.cand = {Median(c50), Median(c99)};
  out.base = {Median(b50), Median(b99)};
  out.r50 = Median(r50);
  out.r99 = Median(r99);
  return out;
}

// Idle exchanges on the candidate and the baseline interleaved in one stretch of time, each
// path carrying one exchange every `gap` and the other's half a gap later, so both meet the same
// load from elsewhere: echo servers in serverNs on candIP:port and baseIP:port+1, the client in
// clientNs.
Compared Interleaved(const nt::Netns& serverNs, const nt::Netns& clientNs,
                     const std::string& candIP, const std::string& baseIP, int port, int count,
                     Clock::duration gap) {
  Compared out;
  EchoServer candSrv(serverNs, candIP, port), baseSrv(serverNs, baseIP, port + 1);
  out.failed = true;
  if (!candSrv.Ok() || !baseSrv.Ok()) return out;
  clientNs.RunIn([&] {
    int c = Connect(candIP, port), b = Connect(baseIP, port + 1);
    std::vector<double> cu, bu;
    const int warm = std::min(count / 10, 50);
    for (int i = 0; c >= 0 && b >= 0 && i < warm + count; i++) {
      std::this_thread::sleep_for(gap / 2);
      const double db = Exchange(b);
      std::this_thread::sleep_for(gap / 2);
      const double dc = Exchange(c);
      if (db < 0 || dc < 0) break;
      if (i >= warm) bu.push_back(db), cu.push_back(dc);
    }
    if (c >= 0) close(c);
    if (b >= 0) close(b);
    out.cand = Of(std::move(cu), count);
    out.base = Of(std::move(bu), count);
  });
  if (out.cand.p50 == 0 || out.base.p50 == 0) return out;
  out.failed = false;
  out.r50 = out.cand.p50 / out.base.p50;
  out.r99 = out.cand.p99 / out.base.p99;
  return out;
}

// The CPU seconds a process's threads have run, from the scheduler's nanosecond accounting
// (the tick counts of /proc/<pid>/stat are too coarse for a daemon at rest).
double CPUSeconds(int pid) {
  namespace fs = std::filesystem;
  double total = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "schedstat");
    double ns = 0;
    if (f >> ns) total += ns / 1e9;
  }
  return total;
}

bool Line(const std::string& name, double cand, double base, double ratio, double target) {
  return bench::Report(name, "us", cand, base, ratio, true, target);
}

// The daemons' p50 ratio against the floor's, both to the same baseline in this run.
bool BoundLine(const std::string& name, double ratio, double floorRatio, double target) {
  return bench::Report(name + ", against the least user-space forwarder's ratio", "x", ratio,
                       floorRatio, ratio / floorRatio, true, target);
}

// Targets on the daemons' p50 ratio over the floor's: what the tunnel (encryption, hand-offs
// between threads, and over the relay its TLS stream) adds to the least forwarder. Measured on
// a loaded AVX2 AMD machine: back to back 1.65-1.86, one per 20 ms 1.93-2.40, relayed
// 2.87-3.17; the targets leave about a fifth more for a slower CPU, and a rise of half over
// the worst figure seen fails each.
constexpr double kBusyTarget = 2.2, kIdleTarget = 3.0, kRelayedTarget = 3.8;

}  // namespace

int main() {
  if (!nt::MissingPrerequisite().empty() ||
      !e2e::MissingTools({"nft", "jq", "curl", "socat", "ping"}).empty()) {
    std::printf("tunnel latency: skipped (needs root, nft, jq, curl, socat and ping)\n");
    return 0;
  }
  bool ok = true;
  double floorBusy = 0;  // the floor's back-to-back p50 ratio to the bare link
  {
    e2e::Mesh m({.Tag = "sclt", .Net = "10.79.2", .Relay = true});
    if (!bench::BuildMeshPair(m, false)) {
      std::printf("tunnel latency: set-up of the direct pair failed\n%s\n", m.Logs().c_str());
      return 1;
    }
    const e2e::Node &a = m[0], &b = m[1];
    const std::string meshB = m[1].Status(".Self.LarkspireIPs[0]");
    auto via = [&](const std::string& ip, int count, Clock::duration gap) {
      return
          [&, ip, count, gap] { return Measure(b.Ns(), ip, 5301, a.Ns(), ip, 5301, count, gap); };
    };
    // The floor first: the same exchanges through the least user-space forwarder, between the
    // same namespaces, against the same bare link.
    Compared fbusy, fidle;
    {
      constexpr auto kFloorSpin = std::chrono::microseconds(1000);
      bench::FloorTunnel fa(a.Ns(), "lkfloor0", "10.201.0.1/24", a.LinkIP(), b.LinkIP(), 7771,
                            kFloorSpin);
      bench::FloorTunnel fb(b.Ns(), "lkfloor0", "10.201.0.2/24", b.LinkIP(), a.LinkIP(), 7771,
                            kFloorSpin);
      const std::string floorB = "10.201.0.2";
      fbusy = fa.Ok() && fb.Ok() ? Compare(kRounds, via(floorB, kBusyExchanges, {}),
                                           via(b.LinkIP(), kBusyExchanges, {}))
                                 : Compared{.cand = {}, .base = {}, .failed = true};
      fidle = fbusy.failed
                  ? fbusy
                  : Interleaved(b.Ns(), a.Ns(), floorB, b.LinkIP(), 5310, kIdleExchanges, kIdleGap);
    }
    if (fbusy.failed || fidle.failed) {
      std::printf("tunnel latency: the floor forwarder's exchanges failed\n");
      return 1;
    }
    {
      const std::string name =
          "TCP 1-byte request/response through the least user-space forwarder (one thread a "
          "side, no encryption, polling 1 ms after traffic) vs the bare link";
      bench::Reported(name + ", back to back, p50", "us", fbusy.cand.p50, fbusy.base.p50);
      bench::Reported(name + ", back to back, p99", "us", fbusy.cand.p99, fbusy.base.p99);
      bench::Reported(name + ", one per 20 ms, p50", "us", fidle.cand.p50, fidle.base.p50);
    }
    floorBusy = fbusy.r50;
    Compared busy =
        Compare(kRounds, via(meshB, kBusyExchanges, {}), via(b.LinkIP(), kBusyExchanges, {}));
    if (busy.failed) {
      std::printf("tunnel latency: back-to-back exchanges failed\n");
      ok = false;
    } else {
      const std::string name =
          "TCP 1-byte request/response through two daemons vs the bare link, back to back";
      bench::Reported(name + ", p50", "us", busy.cand.p50, busy.base.p50);
      ok &= BoundLine(name + ", p50", busy.r50, fbusy.r50, kBusyTarget);
      ok &= Line(name + ", p99", busy.cand.p99, busy.base.p99, busy.r99, 2.5);
    }
    Compared idle = Interleaved(b.Ns(), a.Ns(), meshB, b.LinkIP(), 5310, kIdleExchanges, kIdleGap);
    if (idle.failed) {
      std::printf("tunnel latency: idle exchanges failed\n");
      ok = false;
    } else {
      const std::string name =
          "TCP 1-byte request/response through two daemons vs the bare link, one per 20 ms";
      bench::Reported(name + ", p50", "us", idle.cand.p50, idle.base.p50);
      ok &= BoundLine(name + ", p50", idle.r50, fidle.r50, kIdleTarget);
      bench::Reported(name + ", p99", "us", idle.cand.p99, idle.base.p99);
    }
    // The daemons' CPU at rest and while one ping a second (an echo request and its reply)
    // crosses the tunnel, over the same stretch of time each.
    auto cpuOver = [&](const std::function<void()>& during) {
      const double cpu0 = CPUSeconds(a.Pid()) + CPUSeconds(b.Pid());
      const auto t0 = Clock::now();
      during();
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      return 1000 * (CPUSeconds(a.Pid()) + CPUSeconds(b.Pid()) - cpu0) / secs;
    };
    const double rest = cpuOver([] { std::this_thread::sleep_for(std::chrono::seconds(15)); });
    const double pinged = cpuOver([&] { a.Run("ping -q -i 1 -c 15 -W 2 " + meshB); });
    std::printf(
        "daemons' CPU at one ping a second through the tunnel: %.2f ms per second, at "
        "rest %.2f ms per second (both daemons, 15 s each)\n",
        pinged, rest);
    std::fflush(stdout);
  }
  {
    e2e::Mesh m({.Tag = "sclr", .Net = "10.79.3", .Relay = false});
    if (!bench::BuildMeshPair(m, true)) {
      std::printf("tunnel latency: set-up of the relayed pair failed\n%s\n", m.Logs().c_str());
      return 1;
    }
    const e2e::Node &a = m[0], &b = m[1];
    const std::string meshB = m[1].Status(".Self.LarkspireIPs[0]");
    // A plain TCP relay on the hub, one connection per run, in front of the same server.
    constexpr int kRelayPort = 5400;
    auto relayed = [&] {
      auto socat = m.Hub().Start(
          base::Sprintf("exec socat TCP-LISTEN:%d,bind=%s,reuseaddr,nodelay TCP:%s:5302,nodelay",
                        kRelayPort, m.HubIP(), b.LinkIP()));
      nt::Eventually(
          [&] {
            return m.Hub()
                       .Run(base::Sprintf("ss -ltn | grep -q '%s:%d '", m.HubIP(), kRelayPort))
                       .first == 0;
          },
          5 * base::Second);
      Percentiles p =
          Measure(b.Ns(), b.LinkIP(), 5302, a.Ns(), m.HubIP(), kRelayPort, kBusyExchanges, {});
      if (socat) socat->Stop();
      return p;
    };
    Compared r = Compare(
        kRounds,
        [&] { return Measure(b.Ns(), meshB, 5301, a.Ns(), meshB, 5301, kBusyExchanges, {}); },
        relayed);
    if (r.failed) {
      std::printf("tunnel latency: relayed exchanges failed\n");
      ok = false;
    } else {
      const std::string name =
          "TCP 1-byte request/response through two daemons over the VARU server vs socat on the "
          "hub, back to back";
      bench::Reported(name + ", p50", "us", r.cand.p50, r.base.p50);
      // socat's hop is the relay's; what the daemons add to it is the two tunnel ends.
      ok &= BoundLine(name + ", p50", r.r50, floorBusy, kRelayedTarget);
      bench::Reported(name + ", p99", "us", r.cand.p99, r.base.p99);
    }
  }
  return ok ? 0 : 1;
}
