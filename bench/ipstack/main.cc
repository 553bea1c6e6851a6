// The userspace stack (the kernel's stack in a namespace behind a TUN, with our code moving the
// packets and holding each SYN until it is completed) against a plain kernel path over a veth
// pair: one TCP stream's throughput and the rate of short connections (connect, one byte each
// way, close). Needs root: it makes its own namespaces and removes them at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ipstack/ipstack.h"
#include "bench.h"
#include "heapbytes.h"

namespace {

using Clock = std::chrono::steady_clock;
// Keep this above 2: RunClient counts allocations between seconds 1 and 2 of the stream and stores
// the result on the first pass after second 2.
constexpr double kStreamSeconds = 3;
// The connections are split evenly over the client threads, 10000 / 4 = 2500 each. The division
// must leave no remainder, or RunClient's total can't reach kConnections.
constexpr int kConnections = 10000, kConnThreads = 4;

// The process id in the namespace names keeps two runs at the same time apart.
std::string g_tag = std::to_string(getpid());

bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// A named namespace for the run, deleted with the object.
struct Netns {
  std::string name;
  explicit Netns(const std::string& n) : name("ipstb-" + n + "-" + g_tag) {
    Sh("ip netns add " + name + " && ip -n " + name + " link set lo up");
  }
  ~Netns() { Sh("ip netns del " + name + " 2>/dev/null"); }
  // Runs fn on a thread inside the namespace and waits for it.
  void Run(const std::function<void()>& fn) const {
    // setns moves the calling thread alone, so a short-lived thread makes the switch and the
    // caller stays in its own namespace. Descriptors opened by fn belong to the namespace and stay
    // usable afterwards; the TUN and the listeners below rely on that.
    std::thread([&] {
      int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) < 0) {
        std::perror("setns");
        std::exit(2);
      }
      close(fd);
      fn();
    }).join();
  }
};

// Returns a connected blocking socket that the caller closes, or -1. On Linux the send timeout
// bounds connect as well, so a lost handshake costs at most 5 s.
int Dial(const char* ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What a server does with one accepted connection: port 5201 sinks a stream and reports its
// bytes and duration; any other port answers one byte.
std::atomic<uint64_t> g_pumped{0};  // packets our code moved, both ways
std::atomic<uint64_t> g_sunk{0};
// Zero means the stream isn't finished. Serve stores it after g_sunk, so whoever sees it non-zero
// also sees the matching byte count.
std::atomic<int64_t> g_sinkNs{0};
// Takes over fd and closes it. The socket must be blocking: on a non-blocking one an empty receive
// buffer would look like the end of the stream.
void Serve(int fd, uint16_t port) {
  char buf[1 << 16];
  if (port == 5201) {
    uint64_t total = 0;
    Clock::time_point t0;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      // The clock starts at the first data, so connection set-up is left out of the rate.
      if (total == 0) t0 = Clock::now();
      total += uint64_t(n);
    }
    g_sunk = total;
    g_sinkNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
  } else if (read(fd, buf, 1) == 1) {
    (void)!write(fd, buf, 1);
    (void)!read(fd, buf, 1);  // the client's close
  }
  close(fd);
}

// Client side of both measurements, run inside the client's namespace.
struct Result {
  double gbits = 0, connsPerSec = 0;
  size_t allocs = 0;     // heap allocations in the middle of the stream
  uint64_t packets = 0;  // packets moved meanwhile
};
// Runs the stream first and the short connections after it, so neither disturbs the other's
// figure. A server thread in this process must already be serving ports 5201 and 7 at ip, since
// the stream's result comes back through g_sunk and g_sinkNs.
Result RunClient(const Netns& ns, const char* ip) {
  Result r;
  ns.Run([&] {
    // Both paths share these globals. Without the reset the second run would take the first one's
    // non-zero duration for its own and skip the wait below.
    g_sunk = 0;
    g_sinkNs = 0;
    int fd = Dial(ip, 5201);
    if (fd < 0) {
      std::perror("dial stream");
      return;
    }
    // Allocated before the counted second, because the count covers this thread too.
    std::vector<char> buf(1 << 17, 'x');
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(kStreamSeconds);
    bool counting = false, counted = false;
    uint64_t p0 = 0;
    while (Clock::now() < end) {
      // The steady middle second: every allocation in the process is counted.
      auto t = Clock::now() - start;
      if (!counting && !counted && t > std::chrono::seconds(1)) {
        counting = true;
        p0 = g_pumped;
        bench::StartHeapCount();
      } else if (counting && t > std::chrono::seconds(2)) {
        bench::StopHeapCount();
        r.allocs = bench::HeapAllocs();
        r.packets = g_pumped - p0;
        counting = false, counted = true;
      }
      if (write(fd, buf.data(), buf.size()) <= 0) break;
    }
    if (counting) bench::StopHeapCount();
    // The server's read loop ends at this end-of-stream. It stores its figures before it closes,
    // so the read below normally returns once they are set.
    shutdown(fd, SHUT_WR);
    char c;
    (void)!read(fd, &c, 1);  // the server's close
    close(fd);
  });
  // Waits up to 200 x 10 ms = 2 s for the server's figures, for the case where the read above
  // timed out.
  for (int i = 0; i < 200 && g_sinkNs == 0; i++) usleep(10000);
  // Bits per nanosecond equal Gbit/s: 3.75e9 bytes in 3e9 ns give 3e10 / 3e9 = 10.
  if (g_sinkNs > 0) r.gbits = double(g_sunk) * 8 / double(g_sinkNs);

  std::atomic<int> ok{0};
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < kConnThreads; t++)
    ts.emplace_back([&] {
      ns.Run([&] {
        for (int i = 0; i < kConnections / kConnThreads; i++) {
          int fd = Dial(ip, 7);
          // A failed connection is not retried; it lowers the rate and shows up in the count
          // printed below.
          if (fd < 0) continue;
          char c = 'x';
          if (write(fd, &c, 1) == 1 && read(fd, &c, 1) == 1) ok++;
          close(fd);
        }
      });
    });
  for (auto& t : ts) t.join();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  r.connsPerSec = ok / s;
  if (ok != kConnections)
    std::fprintf(stderr, "ipstack bench: %d of %d connections made\n", ok.load(), kConnections);
  return r;
}

// Moves packets between the client's TUN and the stack.
struct Pump {
  base::ipstack::Stack& s;
  // Borrowed and non-blocking; the creator closes it after the Pump is gone.
  int ctun;
  std::atomic<bool> stop{false};
  std::thread in, out;
  // The threads start in the body, when the references and the stop flag they use are already
  // initialised.
  Pump(base::ipstack::Stack& st, int fd) : s(st), ctun(fd) {
    in = std::thread([this] {
      // With segmentation offload on, one read can bring a TCP packet of up to 64 KiB, far above
      // the 1280-byte MTU.
      std::vector<uint8_t> buf(65536 + 64);
      while (!stop) {
        base::ipstack::VnetHdr h;
        // The offload header lands in h and the packet starts at buf[0], so it is passed on
        // without a copy to strip the header.
        iovec iov[2] = {{&h, sizeof h}, {buf.data(), buf.size()}};
        ssize_t n = readv(ctun, iov, 2);
        // The cast keeps the comparison signed; otherwise the -1 of an empty queue would count as
        // a huge length.
        if (n > ssize_t(sizeof h)) {
          (void)s.WriteInbound({buf.data(), size_t(n) - sizeof h}, &h);
          g_pumped.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        pollfd p{ctun, POLLIN, 0};
        // Waits at most 50 ms so that stop is noticed on an idle link.
        poll(&p, 1, 50);
      }
    });
    out = std::thread([this] {
      std::vector<uint8_t> buf(65536 + 64);
      while (!stop) {
        base::ipstack::VnetHdr h;
        auto n = s.ReadOutbound(buf, &h, 50 * base::Millisecond);
        if (n && *n) {
          iovec iov[2] = {{&h, sizeof h}, {buf.data(), *n}};
          (void)!writev(ctun, iov, 2);
          g_pumped.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  // Joins both threads before the stack and the descriptor they use can go away.
  ~Pump() {
    stop = true;
    in.join();
    out.join();
  }
};

// Packets go from the client's kernel through ctun0 and the Pump into the stack. The stack hands
// each new connection to the callback, which queues it for the server threads to complete and
// serve.
Result ThroughStack() {
  Netns cli("cli");
  int ctun = -1;
  cli.Run([&] {
    // Opened inside the namespace so that ctun0 appears there. O_NONBLOCK lets the Pump's reader
    // fall back to poll and check its stop flag.
    ctun = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "ctun0");
    // IFF_VNET_HDR puts the offload header that the Pump reads and writes before each packet;
    // IFF_NO_PI leaves out the other prefix, which would shift it.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    if (ioctl(ctun, TUNSETIFF, &ifr) < 0 ||
        ioctl(ctun, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0) {
      std::perror("client tun");
      std::exit(2);
    }
  });
  Sh("ip -n " + cli.name + " link set ctun0 mtu 1280 up && ip -n " + cli.name +
     " addr add 10.9.0.2/24 dev ctun0 && ip -n " + cli.name + " route add 10.77.0.0/16 dev ctun0");

  std::mutex mu;
  std::condition_variable cv;
  std::deque<base::ipstack::Attempt> q;
  // The callback just queues the attempt, since completing one can take up to 5 s; mu guards q
  // between it and the servers.
  auto st = base::ipstack::Stack::New({}, [&](base::ipstack::Attempt a) {
    std::lock_guard lock(mu);
    q.push_back(std::move(a));
    cv.notify_one();
  });
  if (!st) {
    std::fprintf(stderr, "ipstack: %s\n", st.error().String().c_str());
    std::exit(2);
  }
  Result r;
  {
    Pump pump(**st, ctun);
    std::atomic<bool> stop{false};
    // The forwarder's side: each attempt completed at once and served on this thread.
    std::vector<std::thread> servers;
    // One thread for each short-connection client and one for the stream. Any of them can take any
    // attempt, as the port is read from the attempt itself.
    for (int i = 0; i < kConnThreads + 1; i++)
      servers.emplace_back([&] {
        for (;;) {
          std::unique_lock lock(mu);
          // stop is set without holding mu, so a notification can be missed; the timeout bounds
          // the delay to 50 ms.
          cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return stop || !q.empty(); });
          if (stop) return;
          if (q.empty()) continue;
          auto a = std::move(q.front());
          q.pop_front();
          // Unlocked before completing and serving, or a single stream would hold up the callback
          // and the other servers.
          lock.unlock();
          uint16_t port = a.Dst().Port();
          auto fd = a.Complete(5 * base::Second);
          if (fd) Serve(*fd, port);
        }
      });
    r = RunClient(cli, "10.77.0.1");
    stop = true;
    cv.notify_all();
    for (auto& t : servers) t.join();
    auto held = (*st)->Held();
    std::printf("ipstack: held %llu attempts, %llu completed, %llu repeated SYNs dropped\n",
                (unsigned long long)held.held, (unsigned long long)held.completed,
                (unsigned long long)held.repeated);
  }
  // The Pump was joined at the end of the block above, so nothing uses the stack or ctun any more.
  st->reset();
  close(ctun);
  return r;
}

Result ThroughVeth() {
  Netns a("a"), b("b");
  Sh("ip link add vb0-" + g_tag + " netns " + a.name + " type veth peer name vb1 netns " + b.name);
  Sh("ip -n " + a.name + " link set vb0-" + g_tag + " name vb0");
  // The MTU matches ctun0's 1280, so both paths carry the same packet size.
  Sh("ip -n " + a.name + " addr add 10.10.0.1/24 dev vb0 && ip -n " + a.name +
     " link set vb0 up mtu 1280 && ip -n " + b.name + " addr add 10.10.0.2/24 dev vb1 && ip -n " +
     b.name + " link set vb1 up mtu 1280");
  int lis[2] = {-1, -1};
  // The listeners are made inside b and stay bound to it, so the server threads can accept from
  // outside the namespace.
  b.Run([&] {
    uint16_t ports[2] = {5201, 7};
    for (int i = 0; i < 2; i++) {
      lis[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      int one = 1;
      setsockopt(lis[i], SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(ports[i]);
      if (bind(lis[i], reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ||
          listen(lis[i], 4096) < 0) {
        std::perror("listen");
        std::exit(2);
      }
    }
  });
  std::atomic<bool> stop{false};
  std::vector<std::thread> servers;
  for (int i = 0; i < kConnThreads + 1; i++)
    servers.emplace_back([&, i] {
      // Thread 0 takes the stream port and the other four share the listener on port 7.
      int l = lis[i == 0 ? 0 : 1];
      uint16_t port = i == 0 ? 5201 : 7;
      while (!stop) {
        pollfd p{l, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // Several threads can wake for one connection; those that lose the race get an error from
        // the non-blocking accept and poll again.
        if (fd < 0) continue;
        // Clears O_NONBLOCK, because Serve needs blocking reads.
        fcntl(fd, F_SETFL, 0);
        Serve(fd, port);
      }
    });
  Result r = RunClient(a, "10.10.0.2");
  stop = true;
  for (auto& t : servers) t.join();
  close(lis[0]);
  close(lis[1]);
  return r;
}

}  // namespace

// Exits with 0 when the targets are met or the run is skipped, 1 when one is missed, and 2 when a
// set-up step gives up.
int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (geteuid() != 0) {
    std::printf("ipstack bench: skipped, needs root (makes network namespaces)\n");
    return 0;
  }
  Result stack = ThroughStack();
  Result veth = ThroughVeth();
  bool ok = bench::Report("one TCP stream through the stack vs a veth pair", "Gbit/s", stack.gbits,
                          veth.gbits, veth.gbits > 0 ? stack.gbits / veth.gbits : 0, false, 0.6);
  // &= evaluates its right side even when ok is already false, so both results are printed.
  ok &= bench::Report("short TCP connections through the stack vs a veth pair", "conn/s",
                      stack.connsPerSec, veth.connsPerSec,
                      veth.connsPerSec > 0 ? stack.connsPerSec / veth.connsPerSec : 0, false, 0.3);
  std::printf(
      "ipstack: %zu heap allocations in the process while our code moved %llu packets "
      "of the stream (steady second)\n",
      stack.allocs, (unsigned long long)stack.packets);
  // A single allocation anywhere in the process during the counted second fails the run.
  ok &= stack.allocs == 0;
  return ok ? 0 : 1;
}
