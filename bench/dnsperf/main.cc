// The DNS manager's Query served over UDP on loopback against unbound, both driven by dnsperf in
// the same run, the servers pinned to the same two cores and dnsperf to two others:
//  - local answers (mesh names) against unbound answering the same names from local-data:
//    queries per second, and our p99 latency at half unbound's peak rate;
//  - names forwarded to unbound (answered from its memory, as when its cache is hot) against
//    dnsperf straight at unbound, and against a bare relay that opens a socket per query on the
//    same threads (the design's bound).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "bench.h"
#include "health/tracker.h"
#include "net/dns/config.h"
#include "net/dns/manager.h"
#include "net/lkdial/lkdial.h"
#include "net/netmon/netmon.h"
#include "util/eventbus/bus.h"

namespace {

constexpr int kNames = 1000;
// Threads reading the manager's socket: a forwarded query holds its thread for the upstream's
// round trip, so several overlap. More than the shared pool's core threads can serve starves
// the forwarder's own tasks on the pool (it grows by one thread each 20 ms), which only slows
// it down.
constexpr int kWorkers = 16;
constexpr int kSeconds = 5;

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return out;
  char buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// A UDP socket bound to a free loopback port; its port in *port.
int BindLoopbackUDP(int* port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A loopback port free for UDP (and TCP, which unbound also opens).
int FreePort() {
  for (int i = 0; i < 100; i++) {
    int port = 0;
    int u = BindLoopbackUDP(&port);
    if (u < 0) continue;
    int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    bool free = bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(t);
    close(u);
    if (free) return port;
  }
  return 0;
}

// A child process that dies with the benchmark.
pid_t Spawn(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

std::string CPUList(const std::vector<int>& cpus) {
  std::string s;
  for (int c : cpus) s += (s.empty() ? "" : ",") + std::to_string(c);
  return s;
}

// kWorkers threads serving one loopback UDP socket: answer turns the query in buf (n bytes, cap
// bytes of room) into the answer there and returns its length, or -1 for none.
class UDPFront {
 public:
  using AnswerFunc = std::function<ssize_t(uint8_t* buf, size_t n, size_t cap, const sockaddr_in&)>;
  explicit UDPFront(AnswerFunc answer) : answer_(std::move(answer)) {
    fd_ = BindLoopbackUDP(&port_);
    for (int i = 0; i < kWorkers; i++) workers_.emplace_back([this] { Serve(); });
  }
  ~UDPFront() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    for (auto& t : workers_) t.join();
    close(fd_);
  }
  int Port() const { return port_; }

 private:
  void Serve() {
    uint8_t buf[4096];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      ssize_t k = answer_(buf, size_t(n), sizeof buf, from);
      if (k > 0) sendto(fd_, buf, size_t(k), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  AnswerFunc answer_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};

// The Manager's Query.
UDPFront::AnswerFunc ManagerAnswers(std::shared_ptr<net::dns::Manager> m) {
  return [m](uint8_t* buf, size_t n, size_t cap, const sockaddr_in& from) -> ssize_t {
    uint32_t ip = ntohl(from.sin_addr.s_addr);
    auto ap =
        base::netip::AddrPortFrom(base::netip::AddrFrom4({uint8_t(ip >> 24), uint8_t(ip >> 16),
                                                          uint8_t(ip >> 8), uint8_t(ip)}),
                                  ntohs(from.sin_port));
    auto res = m->Query(base::Background(), std::span<const uint8_t>(buf, n), "udp", ap);
    if (!res || res->size() > cap) return -1;
    std::memcpy(buf, res->data(), res->size());
    return ssize_t(res->size());
  };
}

// The design's bound for forwarding, with none of the forwarder's own work: each query gets an
// ephemeral UDP socket, is sent upstream, waits for the answer in poll(2) on its thread, and the
// socket closes, as a forwarded query's attempt does.
UDPFront::AnswerFunc BareRelay(int upstreamPort) {
  sockaddr_in up{};
  up.sin_family = AF_INET;
  up.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  up.sin_port = htons(uint16_t(upstreamPort));
  return [up](uint8_t* buf, size_t n, size_t cap, const sockaddr_in&) -> ssize_t {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return -1;
    ssize_t got = -1;
    if (sendto(s, buf, n, 0, reinterpret_cast<const sockaddr*>(&up), sizeof up) == ssize_t(n)) {
      pollfd p{s, POLLIN, 0};
      if (poll(&p, 1, 2000) == 1) got = recv(s, buf, cap, 0);
    }
    close(s);
    return got;
  };
}

struct PerfResult {
  double qps = 0;
  double p99ms = -1;  // with latencies only
  long lost = 0;
  std::string out;
};

// One dnsperf run pinned to cpus; with maxQPS > 0 at that rate, with each query's latency
// written to latFile (a pipe would slow dnsperf down and show in its latencies).
PerfResult DNSPerf(const std::vector<int>& cpus, int port, const std::string& names, int seconds,
                   double maxQPS = 0, const std::string& latFile = "") {
  std::string cmd = base::Sprintf(
      "timeout %d taskset -c %s dnsperf -s 127.0.0.1 -p %d -d %s -l %d -T 2 -c 4 -q 200 -t 2",
      seconds + 30, CPUList(cpus), port, names, seconds);
  if (maxQPS > 0) cmd += base::Sprintf(" -Q %d -v > %s", int(maxQPS), latFile);
  PerfResult r;
  r.out = Shell(cmd);
  if (maxQPS > 0) {
    std::ifstream f(latFile);
    r.out.assign(std::istreambuf_iterator<char>(f), {});
  }
  // The statistics close the output, after any verbose lines.
  const size_t st = r.out.rfind("Statistics:");
  const std::string stats = st == std::string::npos ? r.out : r.out.substr(st);
  std::smatch m;
  if (std::regex_search(stats, m, std::regex(R"(Queries per second:\s+([0-9.]+))"))) {
    r.qps = std::stod(m[1]);
  }
  if (std::regex_search(stats, m, std::regex(R"(Queries lost:\s+([0-9]+))"))) {
    r.lost = std::stol(m[1]);
  }
  if (maxQPS > 0) {
    // Verbose lines: "> NOERROR name A 0.000123"; a lost query counts as the slowest of all.
    std::vector<double> lat;
    for (size_t at = 0; (at = r.out.find("\n> ", at)) != std::string::npos;) {
      const size_t end = std::min(r.out.find('\n', at + 1), r.out.size());
      const size_t sp = r.out.rfind(' ', end);
      if (sp > at) lat.push_back(std::atof(r.out.c_str() + sp + 1) * 1000);
      at = end;
    }
    if (!lat.empty()) {
      lat.insert(lat.end(), size_t(r.lost), 1e9);
      std::sort(lat.begin(), lat.end());
      r.p99ms = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    }
    if (r.qps > 0) r.out.clear();
  }
  return r;
}

bool Failed(const char* what, const PerfResult& r) {
  if (r.qps > 0) return false;
  std::fprintf(stderr, "dnsperf %s failed:\n%.2000s\n", what, r.out.c_str());
  return true;
}

}  // namespace

int main() {
  if (Shell("command -v dnsperf && command -v unbound && command -v taskset").find("taskset") ==
      std::string::npos) {
    std::fprintf(stderr, "needs dnsperf, unbound and taskset\n");
    return 1;
  }
  // The servers share the last two usable cores, dnsperf the two before them.
  const std::vector<int> usable = bench::UsableCPUs();
  if (usable.size() < 4) {
    std::fprintf(stderr, "needs four usable cores, has %zu\n", usable.size());
    return 1;
  }
  const std::vector<int> serverCPUs(usable.end() - 2, usable.end());
  const std::vector<int> clientCPUs(usable.end() - 4, usable.end() - 2);
  // Every thread of ours (the workers, the shared pool's, the resolver's) inherits the servers'
  // cores; dnsperf and unbound get theirs from taskset.
  cpu_set_t servers;
  CPU_ZERO(&servers);
  for (int c : serverCPUs) CPU_SET(c, &servers);
  sched_setaffinity(0, sizeof servers, &servers);

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("lk-bench-dnsperf-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string meshNames = (dir / "mesh.txt").string(), fwdNames = (dir / "fwd.txt").string();
  const int ubPort = FreePort();
  {
    std::ofstream mesh(meshNames), fwd(fwdNames);
    std::ofstream conf(dir / "unbound.conf");
    conf << base::Sprintf(
        "server:\n  interface: 127.0.0.1@%d\n  port: %d\n  do-daemonize: no\n  use-syslog: no\n"
        "  logfile: \"\"\n  chroot: \"\"\n  username: \"\"\n  directory: \"%s\"\n"
        "  pidfile: \"\"\n  do-ip6: no\n  num-threads: 2\n  so-reuseport: yes\n"
        "  module-config: \"iterator\"\n  access-control: 127.0.0.0/8 allow\n"
        // Nothing beyond its own data: it never asks another server.
        "  local-zone: \".\" refuse\n"
        "  local-zone: \"mesh.example.\" static\n  local-zone: \"fwd.example.\" static\n",
        ubPort, ubPort, dir.string());
    for (int i = 0; i < kNames; i++) {
      const std::string ip = base::Sprintf("100.64.%d.%d", i >> 8, i & 255);
      mesh << "node-" << i << ".mesh.example A\n";
      fwd << "host-" << i << ".fwd.example A\n";
      conf << base::Sprintf("  local-data: \"node-%d.mesh.example. 5 IN A %s\"\n", i, ip);
      conf << base::Sprintf("  local-data: \"host-%d.fwd.example. 300 IN A 192.0.2.%d\"\n", i,
                            i & 255);
    }
  }
  pid_t unbound = Spawn({"taskset", "-c", CPUList(serverCPUs), "unbound", "-d", "-c",
                         (dir / "unbound.conf").string()});

  // Ours: mesh names answered locally, everything else forwarded to unbound.
  auto bus = util::eventbus::New();
  auto dialer = std::make_shared<net::lkdial::Dialer>();
  dialer->SetNetMon(net::netmon::Monitor::NewStatic());
  auto mgr = net::dns::NewManager([](std::string_view, std::span<const types::logger::Arg>) {},
                                  net::dns::NewNoopManager(), health::NewTracker(bus), dialer,
                                  nullptr, nullptr, bus, "");
  net::dns::Config cfg;
  net::dns::HostMap::Builder hosts;
  for (int i = 0; i < kNames; i++) {
    const base::netip::Addr a[] = {base::netip::AddrFrom4({100, 64, uint8_t(i >> 8), uint8_t(i)})};
    hosts.Set(base::Sprintf("node-%d.mesh.example.", i), a);
  }
  cfg.Hosts = hosts.Build();
  cfg.Routes["mesh.example."] = {};
  types::dnstype::Resolver upstream;
  upstream.Addr = base::Sprintf("127.0.0.1:%d", ubPort);
  cfg.DefaultResolvers = {upstream};
  if (base::Error e = mgr->Set(cfg)) {
    std::fprintf(stderr, "Set: %s\n", e.String().c_str());
    return 1;
  }
  auto front = std::make_unique<UDPFront>(ManagerAnswers(mgr));

  auto cleanup = [&] {
    front.reset();
    (void)mgr->Down();
    kill(unbound, SIGTERM);
    waitpid(unbound, nullptr, 0);
    std::filesystem::remove_all(dir);
  };
  bool up = false;
  for (int i = 0; i < 200 && !up; i++) {
    up = Shell(base::Sprintf("dig +short +time=1 +tries=1 -p %d @127.0.0.1 host-1.fwd.example",
                             front->Port())) == "192.0.2.1\n";
    if (!up) usleep(25000);
  }
  if (!up) {
    std::fprintf(stderr, "no answer through the manager from unbound\n");
    cleanup();
    return 1;
  }
  std::printf("servers on cpus %s, dnsperf on cpus %s, %d names, %d s a run\n",
              CPUList(serverCPUs).c_str(), CPUList(clientCPUs).c_str(), kNames, kSeconds);

  // Warm both, then one measured run of each.
  DNSPerf(clientCPUs, ubPort, meshNames, 1);
  DNSPerf(clientCPUs, front->Port(), meshNames, 1);
  DNSPerf(clientCPUs, front->Port(), fwdNames, 1);
  auto ubLocal = DNSPerf(clientCPUs, ubPort, meshNames, kSeconds);
  auto ourLocal = DNSPerf(clientCPUs, front->Port(), meshNames, kSeconds);
  if (Failed("unbound local", ubLocal) || Failed("ours local", ourLocal)) {
    cleanup();
    return 1;
  }
  const double half = ubLocal.qps / 2;
  const std::string latFile = (dir / "latencies.txt").string();
  // Three runs of each, the run of the median p99 kept: a few stalls of the machine, tens of
  // milliseconds in one five-second run, move that run's p99 past the millisecond. A run that
  // failed or gave no latencies is kept instead, so that the checks below still see it.
  auto medianP99 = [&](int port) {
    std::vector<PerfResult> runs;
    for (int i = 0; i < 3; i++)
      runs.push_back(DNSPerf(clientCPUs, port, meshNames, kSeconds, half, latFile));
    auto bad = std::find_if(runs.begin(), runs.end(),
                            [](const PerfResult& r) { return r.qps <= 0 || r.p99ms < 0; });
    if (bad != runs.end()) return *bad;
    std::sort(runs.begin(), runs.end(),
              [](const PerfResult& a, const PerfResult& b) { return a.p99ms < b.p99ms; });
    return runs[1];
  };
  auto ourHalf = medianP99(front->Port());
  auto ubHalf = medianP99(ubPort);
  auto ubFwd = DNSPerf(clientCPUs, ubPort, fwdNames, kSeconds);
  auto ourFwd = DNSPerf(clientCPUs, front->Port(), fwdNames, kSeconds);
  PerfResult relayFwd;
  {
    UDPFront relay(BareRelay(ubPort));
    DNSPerf(clientCPUs, relay.Port(), fwdNames, 1);
    relayFwd = DNSPerf(clientCPUs, relay.Port(), fwdNames, kSeconds);
  }
  cleanup();
  if (Failed("ours at half rate", ourHalf) || Failed("unbound at half rate", ubHalf) ||
      Failed("unbound forwarded", ubFwd) || Failed("ours forwarded", ourFwd) ||
      Failed("bare relay", relayFwd)) {
    return 1;
  }

  bool ok = bench::Report("dns local answers vs unbound local-data", "qps", ourLocal.qps,
                          ubLocal.qps, ourLocal.qps / ubLocal.qps, false, 0.5);
  std::printf("at %.0f qps (half unbound's peak): ours lost %ld, unbound lost %ld\n", half,
              ourHalf.lost, ubHalf.lost);
  // Baseline: the bound itself, so the ratio is the share of a millisecond.
  if (ourHalf.p99ms < 0) std::fprintf(stderr, "no latencies in dnsperf's verbose output\n");
  ok &=
      ourHalf.p99ms >= 0 && bench::Report("dns local answers p99 at half unbound's peak rate", "ms",
                                          ourHalf.p99ms, 1.0, ourHalf.p99ms / 1.0, true, 1.0);
  bench::Reported("dns local answers p99, ours vs unbound at that rate", "ms", ourHalf.p99ms,
                  ubHalf.p99ms);
  std::printf("forwarded: ours lost %ld, unbound lost %ld, bare relay lost %ld\n", ourFwd.lost,
              ubFwd.lost, relayFwd.lost);
  // Forwarding shares the two cores with unbound and holds a thread and a socket per query in
  // flight: the bare relay's share of unbound alone is the design's bound, printed beside ours;
  // the target is ours against that bound.
  bench::Reported("dns forwarded to unbound vs unbound alone", "qps", ourFwd.qps, ubFwd.qps);
  bench::Reported("dns bare relay (the design's bound) vs unbound alone", "qps", relayFwd.qps,
                  ubFwd.qps);
  ok &= bench::Report("dns forwarded to unbound vs the bare relay", "qps", ourFwd.qps, relayFwd.qps,
                      ourFwd.qps / relayFwd.qps, false, 0.4);
  return ok ? 0 : 1;
}
