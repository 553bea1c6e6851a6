// Client-metric Add from one thread and from eight: per-operation cost at eight threads must stay
// within twice the one-thread cost, for one shared metric and for eight neighbouring metrics
// (whose slots sit side by side in a block).
#include <time.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "bench.h"
#include "util/clientmetric/clientmetric.h"

namespace cm = util::clientmetric;

double ThreadCPUns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// ns of processor time per Add on each thread when `threads` threads each add n times to
// metric pick(t), all at once. Processor time rather than wall time, so that a machine busy with
// other work does not count as contention; cache-line transfers stall the thread and do count.
double PerOp(int threads, const std::function<cm::Metric*(int)>& pick) {
  constexpr int64_t kN = 20'000'000;
  std::vector<double> rounds;
  for (int round = 0; round < 7; round++) {
    std::atomic<int> ready{0};
    std::vector<double> cpu(size_t(threads), 0);
    {
      std::vector<std::jthread> ts;
      for (int t = 0; t < threads; t++) {
        ts.emplace_back([&, t] {
          cm::Metric* m = pick(t);
          ready.fetch_add(1);
          while (ready.load() < threads) {
          }
          double t0 = ThreadCPUns();
          for (int64_t i = 0; i < kN; i++) m->Add(1);
          cpu[size_t(t)] = ThreadCPUns() - t0;
        });
      }
    }
    double sum = 0;
    for (double c : cpu) sum += c;
    rounds.push_back(sum / threads / double(kN));
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

int main() {
  cm::Metric* shared = cm::NewCounter("bench_shared");
  std::vector<cm::Metric*> near;
  for (int i = 0; i < 8; i++) near.push_back(cm::NewCounter("bench_near_" + std::to_string(i)));
  double one = PerOp(1, [&](int) { return shared; });
  double eight_shared = PerOp(8, [&](int) { return shared; });
  double eight_near = PerOp(8, [&](int t) { return near[size_t(t)]; });
  bool ok = bench::Report("clientmetric Add, 8 threads on one metric vs 1 thread", "ns/op",
                          eight_shared, one, eight_shared / one, true, 2.0);
  ok &= bench::Report("clientmetric Add, 8 threads on neighbouring metrics vs 1 thread", "ns/op",
                      eight_near, one, eight_near / one, true, 2.0);
  bench::DoNotOptimize(shared->Value());
  return ok ? 0 : 1;
}
