// One VAV-bus notification to 64 watchers against 64 bare channel pushes of the same shared
// record, measured in the same run. Both sides have one reader thread per queue; a full queue
// makes the sender wait in both (the watchers ask not to be disconnected), so neither side can
// drop work. The send to all watchers must cost at most twice the bare pushes.
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "bench.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/notify.h"

namespace {

constexpr int kWatchers = 64;

vav::Notify Sample() {
  vav::Notify n;
  n.Version = "1.0.0-bench";
  n.State = vav::State::Running;
  return n;
}

// ns per notification delivered to every queue by kWatchers bare channel sends.
double Baseline() {
  std::vector<base::Chan<std::shared_ptr<const vav::Notify>>> chans;
  for (int i = 0; i < kWatchers; i++) chans.emplace_back(128);
  std::vector<std::thread> readers;
  for (auto& ch : chans) {
    readers.emplace_back([ch] {
      while (auto n = ch.Recv()) bench::DoNotOptimize(n->get());
    });
  }
  const auto msg = std::make_shared<const vav::Notify>(Sample());
  double ns = bench::NsPerOp([&](int64_t iters) {
    for (int64_t i = 0; i < iters; i++) {
      for (auto& ch : chans) ch.Send(msg);
    }
  });
  for (auto& ch : chans) ch.Close();
  for (auto& t : readers) t.join();
  return ns;
}

// ns per SendNotify to kWatchers watchers.
double Candidate() {
  ipnlocal::LocalBackend b({});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<int> added{0};
  std::vector<std::thread> watchers;
  for (int i = 0; i < kWatchers; i++) {
    watchers.emplace_back([&, ctx = ctx] {
      b.WatchNotifications(
          ctx, vav::NotifyInProcessNoDisconnect, [&] { added.fetch_add(1); },
          [](const vav::Notify& n) {
            bench::DoNotOptimize(&n);
            return true;
          });
    });
  }
  while (added.load() < kWatchers) std::this_thread::yield();
  const vav::Notify msg = Sample();
  double ns = bench::NsPerOp([&](int64_t iters) {
    for (int64_t i = 0; i < iters; i++) b.SendNotify(msg);
  });
  cancel();
  for (auto& t : watchers) t.join();
  return ns;
}

}  // namespace

int main() {
  Baseline();  // warm up
  double base = Baseline();
  double cand = Candidate();
  std::printf("%d bare channel pushes: %.0f ns\n", kWatchers, base);
  std::printf("one Notify to %d watchers: %.0f ns\n", kWatchers, cand);
  return bench::Report("Notify to 64 watchers vs 64 chan pushes", "ns", cand, base, cand / base,
                       true, 2)
             ? 0
             : 1;
}
