// The receive-function Enter/Exit pair, from 1 thread and from 8 threads at once, each thread
// on its own statistics record (records of one tracker sit side by side, as the magic socket's
// three receive tasks use them). Target: the per-pair cost at 8 threads stays within 2x of the
// single-thread cost, i.e. no false sharing between records.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <ctime>
#include <thread>
#include <vector>

#include "bench.h"
#include "health/tracker.h"
#include "util/eventbus/eventbus.h"

namespace {

double ThreadCPUNanos() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// CPU nanoseconds per Enter/Exit pair, averaged over `threads` threads that each run n pairs on
// their own record at the same time. Thread CPU time counts the stalls that false sharing
// causes but not the time a loaded machine keeps a thread waiting for a processor.
double PerPair(std::vector<health::ReceiveFuncStats*>& recs, int threads, int64_t n) {
  std::barrier start(threads);
  std::vector<double> cpu(static_cast<size_t>(threads));
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; i++) {
    ts.emplace_back([&, i] {
      health::ReceiveFuncStats* r = recs[size_t(i)];
      start.arrive_and_wait();
      double t0 = ThreadCPUNanos();
      for (int64_t k = 0; k < n; k++) {
        r->Enter();
        r->Exit();
      }
      cpu[size_t(i)] = ThreadCPUNanos() - t0;
    });
  }
  for (auto& t : ts) t.join();
  double sum = 0;
  for (double c : cpu) sum += c;
  return sum / double(threads) / double(n);
}

double Median(std::vector<health::ReceiveFuncStats*>& recs, int threads) {
  constexpr int64_t kPairs = 20'000'000;
  std::vector<double> v;
  for (int round = 0; round < 7; round++) v.push_back(PerPair(recs, threads, kPairs));
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  auto bus = util::eventbus::New();
  std::vector<std::shared_ptr<health::Tracker>> trackers;
  std::vector<health::ReceiveFuncStats*> recs;
  for (int i = 0; i < 8; i++) {
    if (i % 3 == 0) trackers.push_back(health::NewTracker(bus));
    recs.push_back(trackers.back()->ReceiveFuncStats(static_cast<health::ReceiveFunc>(i % 3)));
  }
  double one = Median(recs, 1);
  double eight = Median(recs, 8);
  bool ok = bench::Report("health Enter/Exit pair, 8 threads vs 1", "ns/pair", eight, one,
                          eight / one, true, 2.0);
  trackers.clear();
  bus->Close();
  return ok ? 0 : 1;
}
