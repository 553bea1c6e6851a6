// Latency through two full ostreld daemons between two network namespaces, against the bare
// bridge that joins the same namespaces, measured back to back in one run: a TCP connection with
// TCP_NODELAY carries 1-byte requests, each answered by 1 byte, and every exchange's round trip
// is timed.
//  - back to back, 20,000 exchanges (target p50 <= 1.6 x and p99 <= 2.5 x the bare link's);
//  - one exchange every 20 ms, 300 exchanges: an idle pipeline each time (target p50 <= 2 x);
//  - through the test VARU server (every UDP packet dropped) against a plain TCP relay (socat)
//    on the same hub, back to back (target p50 <= 1.5 x);
//  - the daemons' CPU while one ping a second crosses the tunnel (reported, no target).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "bench.h"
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

sockaddr_in Sockaddr(const std::string& ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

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
      sockaddr_in sa = Sockaddr(ip, port);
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

// Connects from ns to ip:port and times `count` exchanges, `gap` apart (after a short warm-up
// that is not counted).
Percentiles Exchanges(const nt::Netns& ns, const std::string& ip, int port, int count,
                      Clock::duration gap) {
  Percentiles r;
  ns.RunIn([&] {
    int s = -1;
    const auto until = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa = Sockaddr(ip, port);
      if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
      close(s);
      s = -1;
      if (Clock::now() >= until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    NoDelay(s);
    timeval tv{kWaitMs / 1000, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<double> us;
    us.reserve(size_t(count));
    char b = 'x';
    const int warm = std::min(count / 10, 50);
    for (int i = 0; i < warm + count; i++) {
      if (gap.count() != 0) std::this_thread::sleep_for(gap);
      const auto t0 = Clock::now();
      if (write(s, &b, 1) != 1 || read(s, &b, 1) != 1) break;
      const double d = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      if (i >= warm) us.push_back(d);
    }
    close(s);
    if (us.size() != size_t(count)) return;
    std::sort(us.begin(), us.end());
    r.p50 = us[us.size() / 2];
    r.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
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

// The CPU seconds a process has used (user and system).
double CPUSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < s.size()) {
    size_t sp = s.find(' ', at);
    if (sp == std::string::npos) sp = s.size();
    fields.push_back(s.substr(at, sp - at));
    at = sp + 1;
  }
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / double(sysconf(_SC_CLK_TCK));
}

bool Line(const std::string& name, double cand, double base, double ratio, double target) {
  return bench::Report(name, "us", cand, base, ratio, true, target);
}

}  // namespace

int main() {
  if (!nt::MissingPrerequisite().empty() ||
      !e2e::MissingTools({"nft", "jq", "curl", "socat", "ping"}).empty()) {
    std::printf("tunnel latency: skipped (needs root, nft, jq, curl, socat and ping)\n");
    return 0;
  }
  bool ok = true;
  {
    e2e::Mesh m({.Tag = "sclt", .Net = "10.79.2", .Relay = true});
    if (!bench::BuildMeshPair(m, false)) {
      std::printf("tunnel latency: set-up of the direct pair failed\n%s\n", m.Logs().c_str());
      return 1;
    }
    const e2e::Node &a = m[0], &b = m[1];
    const std::string meshB = m[1].Status(".Self.LarkspireIPs[0]");
    auto via = [&](const std::string& ip, int count, Clock::duration gap) {
      return [&, ip, count, gap] { return Measure(b.Ns(), ip, 5301, a.Ns(), ip, 5301, count, gap); };
    };
    Compared busy = Compare(kRounds, via(meshB, kBusyExchanges, {}),
                            via(b.LinkIP(), kBusyExchanges, {}));
    if (busy.failed) {
      std::printf("tunnel latency: back-to-back exchanges failed\n");
      ok = false;
    } else {
      const std::string name =
          "TCP 1-byte request/response through two daemons vs the bare link, back to back";
      ok &= Line(name + ", p50", busy.cand.p50, busy.base.p50, busy.r50, 1.6);
      ok &= Line(name + ", p99", busy.cand.p99, busy.base.p99, busy.r99, 2.5);
    }
    Compared idle =
        Compare(1, via(meshB, kIdleExchanges, kIdleGap), via(b.LinkIP(), kIdleExchanges, kIdleGap));
    if (idle.failed) {
      std::printf("tunnel latency: idle exchanges failed\n");
      ok = false;
    } else {
      const std::string name =
          "TCP 1-byte request/response through two daemons vs the bare link, one per 20 ms";
      ok &= Line(name + ", p50", idle.cand.p50, idle.base.p50, idle.r50, 2.0);
      bench::Reported(name + ", p99", "us", idle.cand.p99, idle.base.p99);
    }
    // The daemons' CPU at one packet a second (an echo request and its reply).
    const double cpu0 = CPUSeconds(a.Pid()) + CPUSeconds(b.Pid());
    const auto t0 = Clock::now();
    a.Run("ping -q -i 1 -c 10 -W 2 " + meshB);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = CPUSeconds(a.Pid()) + CPUSeconds(b.Pid()) - cpu0;
    std::printf("daemons' CPU at one ping a second through the tunnel: %.2f ms per second "
                "(both daemons, %.0f s)\n",
                1000 * cpu / secs, secs);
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
      auto socat = m.Hub().Start(base::Sprintf(
          "exec socat TCP-LISTEN:%d,bind=%s,reuseaddr,nodelay TCP:%s:5302,nodelay", kRelayPort,
          m.HubIP(), b.LinkIP()));
      nt::Eventually(
          [&] {
            return m.Hub().Run(base::Sprintf("ss -ltn | grep -q '%s:%d '", m.HubIP(), kRelayPort))
                       .first == 0;
          },
          5 * base::Second);
      Percentiles p = Measure(b.Ns(), b.LinkIP(), 5302, a.Ns(), m.HubIP(), kRelayPort,
                              kBusyExchanges, {});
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
      ok &= Line(name + ", p50", r.cand.p50, r.base.p50, r.r50, 1.5);
      bench::Reported(name + ", p99", "us", r.cand.p99, r.base.p99);
    }
  }
  return ok ? 0 : 1;
}
