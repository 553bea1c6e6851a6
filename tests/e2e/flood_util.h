// What a flood test watches beside its flood: while one client floods a daemon, root's status
// over the pipe and an innocent client keep being answered, the daemon's timers run on time, the
// mesh ping goes on, and once the flood ends the daemon's threads and descriptors come back to
// what they were at rest.
//
//   e2e::FloodWatch w(target, {.Innocent = [&] { return probe(); }, .Pinger = &other});
//   w.Start();                 // rest usage, then sampling every 200 ms
//   ... flood, bounded in count and time ...
//   EXPECT_LE(w.Peak().threads, w.Rest().threads + 64);
//   w.EndFlood();              // stops sampling and the ping
//   ... close the flood's sockets ...
//   w.ExpectServed();          // latency, ping, log and the return to rest
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "mesh_fixture.h"

namespace e2e {

// A process's threads and open descriptors, from /proc.
struct ProcUsage {
  int threads = 0;
  int fds = 0;
};

inline ProcUsage Usage(int pid) {
  ProcUsage u;
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(st, line);) {
    if (line.rfind("Threads:", 0) == 0) u.threads = std::atoi(line.c_str() + 8);
  }
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') u.fds++;
    }
    closedir(d);
  }
  return u;
}

// One GET of the LocalAPI route path over n's pipe, as the calling user (root in the tests),
// read to its end: the time it took, or a negative duration when it failed or passed limit.
inline base::Duration TimedPipeGet(const Node& n, const std::string& path = "status",
                                   base::Duration limit = 2 * base::Second) {
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return base::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count());
  };
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Duration(-1);
  timeval tv{limit.Nanoseconds() / 1'000'000'000, long(limit.Nanoseconds() % 1'000'000'000 / 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string pipe = n.Pipe();
  std::strncpy(sa.sun_path, pipe.c_str(), sizeof sa.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  const std::string req = "GET /localapi/v0/" + path +
                          " HTTP/1.1\r\nHost: larkspire-localapi\r\nConnection: close\r\n\r\n";
  ok = ok && send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size());
  std::string got;
  char buf[8192];
  while (ok) {
    ssize_t k = read(fd, buf, sizeof buf);
    if (k <= 0) {
      ok = k == 0;
      break;
    }
    got.append(buf, size_t(k));
    if (elapsed() > limit) ok = false;
  }
  close(fd);
  if (!ok || got.rfind("HTTP/1.1 200", 0) != 0 || elapsed() > limit) return base::Duration(-1);
  return elapsed();
}

// One TCP exchange of an innocent client from n's namespace with ip:port: sends req (nothing
// when empty), then reads until want.size() bytes came, the peer closed or a second passed;
// true when what came begins with want.
inline bool InnocentExchange(const Node& n, const std::string& ip, int port, const std::string& req,
                             const std::string& want) {
  bool ok = false;
  n.Ns().RunIn([&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    bool sent = req.empty();
    std::string got;
    for (int i = 0; i < 100 && got.size() < want.size(); i++) {
      pollfd p{fd, short(sent ? POLLIN : POLLOUT), 0};
      if (poll(&p, 1, 10) <= 0) continue;
      if (!sent) {
        sent = send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size());
        if (!sent) break;
        continue;
      }
      char buf[64];
      ssize_t r = read(fd, buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, size_t(r));
    }
    ok = got.starts_with(want);
    close(fd);
  });
  return ok;
}

// The peer API URL ("http://ip:port") that from's status shows for the peer whose first mesh
// address is ip, once it shows one (within 30 s; "" and a failure otherwise).
inline std::string PeerAPIURLOf(const Node& from, const std::string& ip) {
  std::string url;
  EXPECT_TRUE(::testing::nettest::Eventually(
      [&] {
        url = from.Status(base::Sprintf(
            "[.Peer[] | select(.LarkspireIPs[0] == \"%s\")][0].PeerAPIURL[0] // empty", ip));
        return url.starts_with("http://" + ip + ":");
      },
      30 * base::Second))
      << url;
  return url;
}

// A local account for one test, named by a prefix that a later run sweeps (a killed run
// cannot remove its own), removed when the test ends however it ends.
class FloodAccount {
 public:
  explicit FloodAccount(const std::string& prefix) {
    Sh("getent passwd | cut -d: -f1 | grep '^" + prefix + "' | xargs -r -n1 userdel 2>/dev/null");
    name_ = base::Sprintf("%s%d", prefix, int(::getpid()));
    int rc = 0;
    std::string out = Sh("useradd -r -M -s /usr/sbin/nologin " + name_ + " 2>&1", &rc);
    if (rc != 0) {
      ADD_FAILURE() << "useradd " << name_ << ": " << out;
      name_.clear();
    }
  }
  ~FloodAccount() {
    if (!name_.empty()) Sh("userdel " + name_ + " 2>/dev/null");
  }
  FloodAccount(const FloodAccount&) = delete;
  FloodAccount& operator=(const FloodAccount&) = delete;
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

// A python3 flood of one peer's HTTP listener, argv: host, port, idle connections, oversized
// requests, and the request line's start ("PUT /v0/put/x"). Sends the oversized headers and
// reports the statuses ("big {...}"), opens the idle connections (a partial header, then
// nothing; those beyond the client's share are closed by the server; "idle N"), then holds them
// until stdin closes or 40 s pass.
constexpr const char* kHeaderFlood = R"PY(
import socket, sys, time, select
host, port, idle, big = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
req = sys.argv[5].encode() + b" HTTP/1.1\r\nHost: peer\r\n"
codes = {}
for i in range(big):
    try:
        s = socket.create_connection((host, port), timeout=5)
        s.sendall(req + b"X-Big: " + b"a" * 65536 + b"\r\n\r\n")
        line = s.recv(64).split(b"\r\n")[0]
        codes[line] = codes.get(line, 0) + 1
        s.close()
    except OSError as e:
        codes[str(e)] = codes.get(str(e), 0) + 1
print("big %r" % codes, flush=True)
held = []
for i in range(idle):
    try:
        s = socket.create_connection((host, port), timeout=5)
        s.send(req)
        held.append(s)
    except OSError:
        pass
print("idle %d" % len(held), flush=True)
end = time.time() + 40
while time.time() < end:
    r, _, _ = select.select([sys.stdin], [], [], 0.5)
    if r and not sys.stdin.read(1):
        break
)PY";

// A python3 flood of one peer's HTTP route with slow, oversized and idle requests in turn,
// argv: host, port, connections, seconds to hold them, the request line's start ("POST /v0/x"),
// the Content-Type ("" for none), the start of a body announced as 100,000,000 bytes, and the
// byte the oversized ones trickle every half second. Prints "held N".
constexpr const char* kSlowRequestFlood = R"PY(
import socket, sys, time
host, port, n, hold = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
head = sys.argv[5].encode() + b" HTTP/1.1\r\nHost: x\r\n"
ctype, body, trickle = sys.argv[6].encode(), sys.argv[7].encode(), sys.argv[8].encode()
conns = []
for i in range(n):
    try:
        s = socket.create_connection((host, port), timeout=2)
    except OSError:
        continue
    kind = i % 3
    try:
        if kind == 0:
            s.sendall(head)  # headers never end
        elif kind == 1:
            s.sendall(head + (b"Content-Type: " + ctype + b"\r\n" if ctype else b"") +
                      b"Content-Length: 100000000\r\n\r\n" + body)
        # kind 2: idle, not a byte
    except OSError:
        pass
    conns.append(s)
end = time.time() + hold
while time.time() < end:
    for s in conns[1::3]:
        try:
            s.send(trickle)
        except OSError:
            pass
    time.sleep(0.5)
print("held", len(conns))
)PY";

// Samples a daemon while a flood runs and checks afterwards that it stayed served.
class FloodWatch {
 public:
  struct Options {
    // A request of another client than the flood's: true when it was answered correctly. Timed
    // at every sample; none when empty.
    std::function<bool()> Innocent;
    // A node that pings the target's first mesh address all through the flood; none when null.
    Node* Pinger = nullptr;
    base::Duration Interval = 200 * base::Millisecond;
    // What each of root's status requests and each innocent request may take.
    base::Duration Limit = 100 * base::Millisecond;
    // What each innocent request may take, where it differs from Limit (0: Limit).
    base::Duration InnocentLimit;
    // Innocent requests and pings that may go unanswered: a flood that bursts through the
    // tunnel can drop a few packets on the receive path that every peer shares.
    int LossAllowed = 0;
  };

  FloodWatch(Node& target, Options o) : n_(target), o_(std::move(o)) {}
  ~FloodWatch() { EndFlood(); }
  FloodWatch(const FloodWatch&) = delete;
  FloodWatch& operator=(const FloodWatch&) = delete;

  // Records the resting usage (after a short settle) and starts sampling and the ping.
  void Start() {
    pid_ = n_.Pid();
    jumpsAtStart_ = TimeJumps();
    // A pool thread that just finished work lingers a moment: rest is the lowest of a few reads.
    rest_ = Usage(pid_);
    for (int i = 0; i < 5; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ProcUsage u = Usage(pid_);
      rest_.threads = std::min(rest_.threads, u.threads);
      rest_.fds = std::min(rest_.fds, u.fds);
    }
    peak_ = rest_;
    stop_ = false;
    if (o_.Pinger) {
      pingIP_ = n_.MeshIP();
      pinger_ = std::thread([this] { pingLoop(); });
    }
    sampler_ = std::thread([this] { sampleLoop(); });
  }

  // Stops sampling and the ping (idempotent).
  void EndFlood() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
    if (pinger_.joinable()) pinger_.join();
  }

  ProcUsage Rest() const { return rest_; }
  ProcUsage Peak() const {
    std::lock_guard lock(mu_);
    return peak_;
  }

  // Waits until the daemon's threads and descriptors are back within slack of rest.
  bool BackToRest(base::Duration limit = 10 * base::Second, int threadSlack = 4, int fdSlack = 4) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::nanoseconds(limit.Nanoseconds());
    for (;;) {
      last_ = Usage(pid_);
      if (last_.threads <= rest_.threads + threadSlack && last_.fds <= rest_.fds + fdSlack) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // "time jump detected" lines in the daemon's log so far: a timer that ran late.
  int TimeJumps() const {
    auto [rc, out] = n_.Ns().Run("grep -c 'time jump detected' " + n_.LogPath() + " || true");
    (void)rc;
    return std::atoi(out.c_str());
  }

  // A summary for failure messages.
  std::string Report() const {
    std::lock_guard lock(mu_);
    return base::Sprintf(
        "rest %d threads %d fds, peak %d threads %d fds, last %d threads %d fds; status: %d "
        "samples, %d failed, worst %v; innocent: %d samples, %d failed, worst %v; ping %d of %d",
        rest_.threads, rest_.fds, peak_.threads, peak_.fds, last_.threads, last_.fds,
        int(status_.size()), statusFailed_, worst(status_), int(innocent_.size()), innocentFailed_,
        worst(innocent_), pingReceived_, pingSent_);
  }

  // Ends the flood's watch and checks: every status request and every innocent one (but
  // LossAllowed) answered within the limit, the ping without loss (but LossAllowed), no late timer,
  // and threads and descriptors back at rest within 10 s (descriptors within fdSlack: what the
  // flood may leave held by design).
  void ExpectServed(int fdSlack = 4) {
    EndFlood();
    bool back = BackToRest(10 * base::Second, 4, fdSlack);
    std::string report = Report();
    std::lock_guard lock(mu_);
    EXPECT_GT(status_.size(), 0u) << report;
    EXPECT_EQ(statusFailed_, 0) << report;
    expectTimely(status_, o_.Limit, "status", report);
    if (o_.Innocent) {
      EXPECT_LE(innocentFailed_, o_.LossAllowed) << report;
      expectTimely(innocent_, o_.InnocentLimit > base::Duration(0) ? o_.InnocentLimit : o_.Limit,
                   "innocent", report);
    }
    if (o_.Pinger) {
      EXPECT_GT(pingSent_, 0) << report;
      EXPECT_GE(pingReceived_ + o_.LossAllowed, pingSent_) << report;
    }
    EXPECT_EQ(TimeJumps(), jumpsAtStart_) << "a timer ran late during the flood\n" << n_.Log();
    EXPECT_TRUE(back) << "threads or descriptors still held 10 s after the flood: " << report;
  }

 private:
  static base::Duration worst(const std::vector<base::Duration>& v) {
    base::Duration w;
    for (auto d : v) w = std::max(w, d);
    return w;
  }

  // Requests answered within limit: all but one (or one in twenty, of more than forty), and those
  // within five times it. A loaded machine (the test suites run side by side) may leave a
  // request's thread unscheduled for a moment; a flood that holds the daemon's threads delays
  // them all.
  static void expectTimely(const std::vector<base::Duration>& v, base::Duration limit,
                           const char* what, const std::string& report) {
    size_t late = 0;
    for (auto d : v) late += d > limit ? 1 : 0;
    EXPECT_LE(late, std::max<size_t>(1, v.size() / 20))
        << what << " requests over " << limit.String() << ": " << report;
    EXPECT_LE(worst(v), 5 * limit) << what << ": " << report;
  }

  static base::Duration timed(const std::function<bool()>& fn, bool& ok) {
    const auto start = std::chrono::steady_clock::now();
    ok = fn();
    return base::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count());
  }

  void sampleLoop() {
    while (!stop_) {
      base::Duration s = TimedPipeGet(n_);
      bool innocentOK = true;
      base::Duration in;
      if (o_.Innocent) in = timed(o_.Innocent, innocentOK);
      ProcUsage u = Usage(pid_);
      {
        std::lock_guard lock(mu_);
        if (s < base::Duration(0)) {
          statusFailed_++;
        } else {
          status_.push_back(s);
        }
        if (o_.Innocent) {
          if (innocentOK) {
            innocent_.push_back(in);
          } else {
            innocentFailed_++;
          }
        }
        peak_.threads = std::max(peak_.threads, u.threads);
        peak_.fds = std::max(peak_.fds, u.fds);
      }
      std::this_thread::sleep_for(std::chrono::nanoseconds(o_.Interval.Nanoseconds()));
    }
  }

  // One echo every 200 ms, each allowed a second, until the flood ends.
  void pingLoop() {
    while (!stop_) {
      auto [rc, out] = o_.Pinger->Run("ping -n -q -c 1 -W 1 " + pingIP_);
      (void)out;
      {
        std::lock_guard lock(mu_);
        pingSent_++;
        if (rc == 0) pingReceived_++;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  Node& n_;
  Options o_;
  int pid_ = -1;
  int jumpsAtStart_ = 0;
  ProcUsage rest_, last_;
  std::atomic<bool> stop_{true};
  std::thread sampler_, pinger_;
  std::string pingIP_;
  mutable std::mutex mu_;  // guards what the threads record
  ProcUsage peak_;
  std::vector<base::Duration> status_, innocent_;
  int statusFailed_ = 0, innocentFailed_ = 0;
  int pingSent_ = 0, pingReceived_ = 0;
};

}  // namespace e2e
