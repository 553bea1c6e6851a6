// The pinger's median round trip to a peer namespace over a veth, against the same echo exchange
// written bare with the pinger's reader-thread hand-off (its design's bound), and reported
// against the median that `ping -c 200 -i 0.005` measures on the same link and against the
// exchange made through the pinger's own kind of connection, which shows where the gap lies.
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/net/icmp.h"
#include "base/net/net.h"
#include "bench.h"
#include "net/ping/ping.h"
#include "testing/nettest/nettest.h"

namespace {

namespace nt = ::testing::nettest;
constexpr int kCount = 200;
constexpr auto kInterval = std::chrono::milliseconds(5);  // between echoes, as ping -i 0.005
const uint8_t kPayload[56] = {};

// Returns after d, the CPU kept busy meanwhile (see PingerEcho).
void WaitBusily(std::chrono::nanoseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Echoes 5 ms apart through one pinger; microseconds. The first send opens the socket under
// the long context, so all of them share it.
//
// At an interval this short ping never sleeps: it reads its socket without waiting until the
// next echo is due, a CPU busy all along (its user plus system time equals its run time). Both
// ends of its round trip are taken the way the pinger takes them (the clock just before the
// send, the kernel's time of receipt), but on a veth link the whole round trip runs on the
// sending CPU, and one that slept between echoes is slower at it: ping itself, at an interval at
// which it does sleep (-i 0.02), shows several times its -i 0.005 median. So the pinger's loop
// waits for the next echo busily as well.
class PingerEcho {
 public:
  explicit PingerEcho(const char* dst)
      : dst_(dst), p_(net::ping::Pinger::New(base::Background(), {}, base::net::ListenConfig{})) {
    std::tie(ctx_, cancel_) = base::WithTimeout(base::Background(), 120 * base::Second);
  }
  ~PingerEcho() {
    cancel_();
    p_->Close();
  }
  void Echoes(int n, std::vector<double>& us) {
    for (int i = 0; i < n; i++) {
      auto [sctx, scancel] = base::WithTimeout(ctx_, base::Second);
      auto r = p_->Send(sent_++ == 0 ? ctx_ : sctx, dst_, kPayload);
      scancel();
      if (r) us.push_back(double(r->Nanoseconds()) / 1000);
      WaitBusily(kInterval);
    }
  }

 private:
  const char* dst_;
  std::shared_ptr<net::ping::Pinger> p_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  int sent_ = 0;
};

// A reader thread's hand-off of each reply's time of receipt (of type T) to the sending thread,
// which waits for its sequence number on a condition variable.
template <class T>
class ReplyHandOff {
 public:
  void Hand(int seq, T received) {
    std::lock_guard lk(mu_);
    received_ = received;
    seq_ = seq;
    handed_.notify_one();
  }
  // The time of receipt of reply seq, or none after a second without it.
  std::optional<T> Await(int seq) {
    std::unique_lock lk(mu_);
    if (!handed_.wait_for(lk, std::chrono::seconds(1), [&] { return seq_ == seq; })) return {};
    return received_;
  }

 private:
  std::mutex mu_;
  std::condition_variable handed_;
  // Guarded by mu_: the last reply's sequence number and time of receipt.
  int seq_ = -1;
  T received_{};
};

// The design's bound, written bare: the pinger's kind of socket (raw ICMP, the kernel's time of
// receipt), a reader thread blocked in recvmsg that hands each reply's time to the sending
// thread waiting on a condition variable; no pinger, poller or channel. Echoes 5 ms apart, timed
// as the pinger times them; microseconds.
class HandOffEcho {
 public:
  explicit HandOffEcho(const char* dst) : to_(bench::Sockaddr(dst, 0)) {
    fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd_ < 0) return;
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    timeval tv{0, 200000};  // lets the reader see the end
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    reader_ = std::thread([this] { Read(); });
  }
  ~HandOffEcho() {
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  void Echoes(int n, std::vector<double>& us) {
    for (int i = 0; i < n && fd_ >= 0; i++) {
      const uint16_t seq = seq_++;
      const std::vector<uint8_t> msg = net::ping::MarshalEcho(false, 8, kIdent, seq, kPayload);
      timespec t0;
      ::clock_gettime(CLOCK_REALTIME, &t0);
      if (::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
                   sizeof to_) < 0)
        return;
      if (auto replied = handOff_.Await(seq)) {
        us.push_back(double(*replied - (int64_t(t0.tv_sec) * 1000000000 + t0.tv_nsec)) / 1000);
      }
      WaitBusily(kInterval);
    }
  }

 private:
  static constexpr uint16_t kIdent = 0x5a17;

  void Read() {
    uint8_t buf[1500];
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(timespec))];
    while (!stop_.load()) {
      iovec iov{buf, sizeof buf};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = cbuf;
      m.msg_controllen = sizeof cbuf;
      ssize_t n = ::recvmsg(fd_, &m, 0);
      if (n < 28) continue;
      const size_t ihl = size_t(buf[0] & 0x0f) * 4;
      if (size_t(n) < ihl + 8 || buf[ihl] != 0) continue;  // echo replies only
      if (((buf[ihl + 4] << 8) | buf[ihl + 5]) != kIdent) continue;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(cm), sizeof ts);
        handOff_.Hand((buf[ihl + 6] << 8) | buf[ihl + 7],
                      int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec);
      }
    }
  }

  const sockaddr_in to_;
  int fd_ = -1;
  uint16_t seq_ = 0;
  std::atomic<bool> stop_{false};
  ReplyHandOff<int64_t> handOff_;  // ns, realtime
  std::thread reader_;
};

// The bare hand-off's exchange made through the connection the pinger reads: an "ip4:icmp"
// packet connection of base/net (its descriptor waits for readiness in poll, then reads, and
// each operation takes the connection's locks), read with the kernel's time of receipt on a
// reader thread that hands each reply to the waiting sender; no pinger. Microseconds.
class ConnEcho {
 public:
  explicit ConnEcho(const char* dst)
      : to_(base::netip::AddrPortFrom(base::netip::MustParseAddr(dst), 0)) {
    auto pc = base::net::ListenConfig{}.ListenPacket("ip4:icmp", "0.0.0.0:0");
    if (!pc) return;
    pc_ = std::move(*pc);
    reader_ = std::thread([this] { Read(); });
  }
  ~ConnEcho() {
    if (!pc_) return;
    pc_->Close();
    reader_.join();
  }
  void Echoes(int n, std::vector<double>& us) {
    for (int i = 0; i < n && pc_; i++) {
      const uint16_t seq = seq_++;
      const std::vector<uint8_t> msg = net::ping::MarshalEcho(false, 8, kIdent, seq, kPayload);
      const base::Time start = base::Now();
      if (!pc_->WriteTo(msg, to_)) return;
      if (auto replied = handOff_.Await(seq)) {
        us.push_back(double(replied->Sub(start).Nanoseconds()) / 1000);
      }
      WaitBusily(kInterval);
    }
  }

 private:
  static constexpr uint16_t kIdent = 0x5a18;

  void Read() {
    auto* stamped = dynamic_cast<base::net::TimestampedPacketConn*>(pc_.get());
    if (!stamped) return;
    uint8_t buf[1500];
    for (;;) {
      base::Time received;
      auto r = stamped->ReadFromAt(buf, &received);
      if (!r) return;  // closed
      // Whole ICMP messages: echo replies with this exchange's identifier only.
      if (r->first < 8 || buf[0] != 0 || ((buf[4] << 8) | buf[5]) != kIdent) continue;
      handOff_.Hand((buf[6] << 8) | buf[7], received);
    }
  }

  const base::netip::AddrPort to_;
  std::unique_ptr<base::net::PacketConn> pc_;
  uint16_t seq_ = 0;
  ReplyHandOff<base::Time> handOff_;
  std::thread reader_;
};

// kCount echoes through one pinger; microseconds.
double PingerMedian(const nt::Netns& ns, const char* dst) {
  std::vector<double> us;
  ns.RunIn([&] { PingerEcho(dst).Echoes(kCount, us); });
  return Median(us);
}

// The pinger, the bare hand-off and the hand-off through the connection, each with its own
// socket, taking turns every few echoes so that all meet the same machine: where the kernel puts
// a woken reader swings the round trip by half from one second to the next. Each of `rounds`
// rounds gives kCount echoes of each; the medians of the rounds' medians and of their ratios.
struct ThreeWay {
  double pinger = 0, bare = 0, conn = 0;
  double pingerToBare = 0, connToBare = 0, pingerToConn = 0;
};
ThreeWay AgainstHandOff(const nt::Netns& ns, const char* dst, int rounds) {
  constexpr int kTurn = 10;
  std::vector<double> ps, bs, cs, pb, cb, pc;
  ns.RunIn([&] {
    PingerEcho pinger(dst);
    HandOffEcho bare(dst);
    ConnEcho conn(dst);
    for (int r = 0; r < rounds; r++) {
      std::vector<double> p, b, c;
      for (int i = 0; i < kCount; i += kTurn) {
        bare.Echoes(kTurn, b);
        conn.Echoes(kTurn, c);
        pinger.Echoes(kTurn, p);
      }
      if (p.empty() || b.empty() || c.empty()) return;
      ps.push_back(Median(p));
      bs.push_back(Median(b));
      cs.push_back(Median(c));
      pb.push_back(ps.back() / bs.back());
      cb.push_back(cs.back() / bs.back());
      pc.push_back(ps.back() / cs.back());
    }
  });
  if (pb.empty()) return {};
  return {Median(ps), Median(bs), Median(cs), Median(pb), Median(cb), Median(pc)};
}

// ping's own times (the "time=" of each reply); microseconds.
double PingMedian(const nt::Netns& ns, const char* dst) {
  auto [rc, out] = ns.Run(std::string("ping -n -c ") + std::to_string(kCount) + " -i 0.005 " + dst);
  std::vector<double> us;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto at = line.find("time=");
    if (at != std::string::npos) us.push_back(std::atof(line.c_str() + at + 5) * 1000);
  }
  return Median(us);
}

}  // namespace

int main() {
  if (!nt::MissingPrerequisite().empty()) {
    std::printf("pinger round trip: skipped (needs root and ip)\n");
    return 0;
  }
  auto a = nt::Netns::New("bping");
  auto b = nt::Netns::New("bping");
  if (!a || !b) return 1;
  nt::Veth(a.get(), "pa", "10.77.9.1/24", b.get(), "pb", "10.77.9.2/24");
  PingMedian(*a, "10.77.9.2");  // neighbour resolved, caches warm
  auto res = bench::AlternateRounds(
      5, [&] { return PingerMedian(*a, "10.77.9.2"); },
      [&] { return PingMedian(*a, "10.77.9.2"); });
  if (res.baseline <= 0 || res.candidate <= 0) {
    std::printf("pinger round trip: no replies\n");
    return 1;
  }
  bench::Reported("Pinger round trip vs ping to a peer namespace (median)", "us", res.candidate,
                  res.baseline);
  // The pinger reads replies on a thread that hands each to its waiting send, which ping, reading
  // its own socket, does not: the same exchange written bare with that hand-off is its bound.
  auto three = AgainstHandOff(*a, "10.77.9.2", 5);
  if (three.bare <= 0 || three.pinger <= 0 || three.conn <= 0) {
    std::printf("echo exchanges: no replies\n");
    return 1;
  }
  bench::Reported("bare echo with a reader thread's hand-off vs ping to a peer namespace (median)",
                  "us", three.bare, res.baseline);
  // Between the two: the exchange through the pinger's kind of connection. Each sender sleeps
  // from its send until the reply is handed to it, through two wake-ups of sleeping threads
  // (tens of microseconds on a virtual machine, whose idle CPUs halt), and the longer it sleeps
  // the colder the next round trip finds the CPU; each step from the bare exchange to the
  // pinger lengthens that sleep a little, which the target leaves room for.
  std::printf(
      "echo through the connection vs the bare echo with a reader thread's hand-off (median): "
      "candidate %.4g us, baseline %.4g us, ratio %.3f (reported)\n",
      three.conn, three.bare, three.connToBare);
  std::printf(
      "Pinger round trip vs the echo through the connection with a reader thread's hand-off "
      "(median): candidate %.4g us, baseline %.4g us, ratio %.3f (reported)\n",
      three.pinger, three.conn, three.pingerToConn);
  bool ok =
      bench::Report("Pinger round trip vs the bare echo with a reader thread's hand-off (median)",
                    "us", three.pinger, three.bare, three.pingerToBare, true, 1.25);
  return ok ? 0 : 1;
}
