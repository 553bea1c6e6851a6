// Timer churn on the real timer service: 100,000 armed timers, each operation a Reset or Stop
// of a random one. Reports the median cost per operation against a 2 µs target, and checks that
// the process's thread count does not move while it runs (timers must not cost threads).
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "bench.h"
#include "testing/threads.h"

namespace {

using ::testing::ThreadCount;

}  // namespace

int main() {
  constexpr int kTimers = 100000;
  constexpr double kTargetNs = 2000;
  base::Clock& clock = base::RealClock();
  std::mt19937_64 rng(1);
  // Deadlines between one and two minutes out: armed for the whole run, never firing.
  auto deadline = [&] { return base::Minute + base::Duration(int64_t(rng() % 60'000'000'000)); };

  std::vector<base::Timer> timers;
  timers.reserve(kTimers);
  for (int i = 0; i < kTimers; i++) {
    // Half channel timers, half AfterFunc timers (the kind contexts use).
    if (i % 2) {
      timers.push_back(clock.NewTimer(deadline()));
    } else {
      timers.push_back(clock.AfterFunc(deadline(), [] {}));
    }
  }
  // Pre-draw the random picks so the loop measures the timer service.
  std::vector<uint32_t> picks(1 << 20);
  for (auto& p : picks) p = uint32_t(rng() % kTimers);
  std::vector<base::Duration> delays(1 << 12);
  for (auto& d : delays) d = deadline();

  int threads_before = ThreadCount();
  int threads_max = threads_before;
  size_t k = 0;
  double ns = bench::NsPerOp([&](int64_t n) {
    for (int64_t i = 0; i < n; i++, k++) {
      base::Timer& t = timers[picks[k & (picks.size() - 1)]];
      // Three of four operations re-arm, one stops; a stopped timer is re-armed by a later
      // Reset, so nearly all timers stay armed.
      if (k % 4 == 3) {
        bench::DoNotOptimize(t.Stop());
      } else {
        bench::DoNotOptimize(t.Reset(delays[k & (delays.size() - 1)]));
      }
    }
    threads_max = std::max(threads_max, ThreadCount());
  });
  int threads_after = ThreadCount();
  for (auto& t : timers) t.Stop();

  std::printf("timers: %d armed, %d threads before, %d max during, %d after\n", kTimers,
              threads_before, threads_max, threads_after);
  bool ok = bench::Report("timers reset/stop (100k armed)", "ns/op", ns, kTargetNs, ns / kTargetNs,
                          true, 1.0);
  ok &= bench::Report("timers thread count", "threads", double(threads_max), double(threads_before),
                      double(threads_max) / double(threads_before), true, 1.0);
  return ok ? 0 : 1;
}
