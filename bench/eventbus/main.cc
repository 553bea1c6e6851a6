// Event bus throughput and publish latency with 1, 4 and 16 subscribing clients. No target is
// set; the 4- and 16-subscriber figures are reported against the 1-subscriber run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench.h"
#include "util/eventbus/eventbus.h"

namespace {

struct Tick {
  int64_t N = 0;
};

struct Result {
  double events_per_sec;
  double p99_ns;
};

Result Run(int subscribers, int events) {
  namespace eb = util::eventbus;
  auto bus = eb::New();
  std::atomic<int64_t> received{0};
  std::vector<std::shared_ptr<eb::SubscriberFunc<Tick>>> subs;
  for (int i = 0; i < subscribers; i++) {
    auto c = bus->Client("sub" + std::to_string(i));
    subs.push_back(eb::SubscribeFunc<Tick>(c, [&](Tick t) {
      bench::DoNotOptimize(t.N);
      received.fetch_add(1, std::memory_order_relaxed);
    }));
  }
  auto pub = eb::Publish<Tick>(bus->Client("pub"));
  std::vector<double> lat;
  lat.reserve(size_t(events));
  using clock = std::chrono::steady_clock;
  auto t0 = clock::now();
  for (int i = 0; i < events; i++) {
    auto p0 = clock::now();
    pub->Publish(Tick{i});
    lat.push_back(std::chrono::duration<double, std::nano>(clock::now() - p0).count());
  }
  const int64_t want = int64_t(events) * subscribers;
  while (received.load(std::memory_order_relaxed) < want) std::this_thread::yield();
  double secs = std::chrono::duration<double>(clock::now() - t0).count();
  bus->Close();
  std::sort(lat.begin(), lat.end());
  return Result{double(events) / secs, lat[size_t(double(lat.size()) * 0.99)]};
}

}  // namespace

int main() {
  constexpr int kEvents = 200000;
  Run(1, 10000);  // warm the pool
  Result base = Run(1, kEvents);
  std::printf("eventbus 1 subscriber: %.0f events/s, p99 publish %.0f ns\n", base.events_per_sec,
              base.p99_ns);
  for (int n : {4, 16}) {
    Result r = Run(n, kEvents);
    std::string name = "eventbus " + std::to_string(n) + " subscribers";
    bench::Report(name + " throughput", "events/s", r.events_per_sec, base.events_per_sec,
                  r.events_per_sec / base.events_per_sec, false, 0);
    bench::Report(name + " p99 publish", "ns", r.p99_ns, base.p99_ns, r.p99_ns / base.p99_ns, false,
                  0);
  }
  return 0;
}
