// AtomicValue loads from 8 threads at once, against plain atomic pointer loads of the same
// value (the cost of the load with no reclamation protection), and against
// std::atomic<std::shared_ptr>, which libstdc++ 12 guards with a lock.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench.h"
#include "syncs/syncs.h"

namespace {

constexpr int kThreads = 8;
using Key = std::array<uint8_t, 32>;  // a public key, as the packet path loads it

// Nanoseconds per load per thread, with kThreads threads each running `iters` loads at once.
template <class F>
double Parallel(int64_t iters, F load) {
  std::atomic<int> ready{0};
  std::vector<std::thread> ts;
  std::vector<double> ns(kThreads);
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      ready++;
      while (ready.load() < kThreads) {
      }
      auto t0 = std::chrono::steady_clock::now();
      for (int64_t i = 0; i < iters; i++) load();
      ns[t] =
          std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    });
  }
  for (auto& t : ts) t.join();
  std::sort(ns.begin(), ns.end());
  return ns[kThreads / 2] / double(iters);
}

// Measures candidate and baseline back to back in each round, so that noise from other load on
// the machine hits both alike; returns the medians and the median of the per-round ratios.
template <class C, class B>
void Compare(C cand, B base, double* cand_ns, double* base_ns, double* ratio) {
  constexpr int64_t kIters = 20'000'000;
  const bench::Alternated m = bench::AlternateRounds(
      11, [&] { return Parallel(kIters, cand); }, [&] { return Parallel(kIters, base); });
  *cand_ns = m.candidate;
  *base_ns = m.baseline;
  *ratio = m.ratio;
}

}  // namespace

int main() {
  Key k{};
  k[0] = 1;

  syncs::AtomicValue<Key> av;
  av.Store(k);
  auto cand = [&] {
    Key v = av.Load();
    bench::DoNotOptimize(v);
  };
  Key* boxed = new Key(k);
  std::atomic<Key*> plain{boxed};
  auto base = [&] {
    Key v = *plain.load(std::memory_order_acquire);
    bench::DoNotOptimize(v);
  };
  double c, b, r;
  Compare(cand, base, &c, &b, &r);
  bool ok = bench::Report("atomicvalue load, 8 threads", "ns", c, b, r, true, 3);

  // A writer storing now and then must not slow readers down.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    Key w = k;
    while (!stop.load()) {
      w[1]++;
      av.Store(w);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  Compare(cand, base, &c, &b, &r);
  stop = true;
  writer.join();
  ok &= bench::Report("atomicvalue load, 8 threads, a store every 100us", "ns", c, b, r, true, 3);

  std::atomic<std::shared_ptr<const Key>> sp{std::make_shared<const Key>(k)};
  double locked = Parallel(200'000, [&] {
    Key v = *sp.load();
    bench::DoNotOptimize(v);
  });
  std::printf("for comparison, std::atomic<std::shared_ptr> load, 8 threads: %.4g ns\n", locked);
  delete boxed;
  return ok ? 0 : 1;
}
