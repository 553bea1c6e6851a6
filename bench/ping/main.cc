// The pinger's median round trip to a peer namespace over a veth, against the median that
// `ping -c 200 -i 0.005` measures on the same link, measured back to back in each round.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench.h"
#include "net/ping/ping.h"
#include "testing/nettest/nettest.h"

namespace {

namespace nt = ::testing::nettest;
constexpr int kCount = 200;

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// kCount echoes 5 ms apart through one pinger; microseconds. The first send opens the socket
// under the long context, so all of them share it.
//
// At an interval this short ping never sleeps: it reads its socket without waiting until the
// next echo is due, a CPU busy all along (its user plus system time equals its run time). Both
// ends of its round trip are taken the way the pinger takes them (the clock just before the
// send, the kernel's time of receipt), but on a veth link the whole round trip runs on the
// sending CPU, and one that slept between echoes is slower at it: ping itself, at an interval at
// which it does sleep (-i 0.02), shows several times its -i 0.005 median. So the pinger's loop
// waits for the next echo busily as well.
double PingerMedian(const nt::Netns& ns, const char* dst) {
  std::vector<double> us;
  ns.RunIn([&] {
    auto p = net::ping::Pinger::New(base::Background(), {}, base::net::ListenConfig{});
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60 * base::Second);
    static const uint8_t kPayload[56] = {};
    for (int i = 0; i < kCount; i++) {
      auto [sctx, scancel] = base::WithTimeout(ctx, base::Second);
      auto r = p->Send(i == 0 ? ctx : sctx, dst, kPayload);
      scancel();
      if (r) us.push_back(double(r->Nanoseconds()) / 1000);
      const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
      while (std::chrono::steady_clock::now() < next) {
      }
    }
    cancel();
    p->Close();
  });
  return Median(us);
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
  bool ok = bench::Report("Pinger round trip vs ping to a peer namespace (median)", "us",
                          res.candidate, res.baseline, res.ratio, true, 1.15);
  return ok ? 0 : 1;
}
