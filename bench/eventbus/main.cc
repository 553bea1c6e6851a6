// Event bus throughput and publish latency. The baseline is a plain unbuffered base::Chan
// hand-off of the same values between two threads, measured in the same run: one subscriber
// must reach at least half its throughput, and the publish p99 with sixteen subscribing clients
// must stay within three times the p99 with one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "bench.h"
#include "util/eventbus/eventbus.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct Tick {
  int64_t N = 0;
};

struct Result {
  double events_per_sec;
  double p99_ns;
};

double P99(std::vector<double>& lat) {
  std::sort(lat.begin(), lat.end());
  return lat[size_t(double(lat.size()) * 0.99)];
}

// The baseline: one thread sends `events` values on an unbuffered channel, another takes them.
Result RunChan(int events) {
  base::Chan<Tick> ch;
  std::thread reader([&] {
    for (int i = 0; i < events; i++) bench::DoNotOptimize(ch.Recv()->N);
  });
  std::vector<double> lat;
  lat.reserve(size_t(events));
  auto t0 = clock_type::now();
  for (int i = 0; i < events; i++) {
    auto p0 = clock_type::now();
    ch.Send(Tick{i});
    lat.push_back(std::chrono::duration<double, std::nano>(clock_type::now() - p0).count());
  }
  reader.join();
  double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
  return Result{double(events) / secs, P99(lat)};
}

// Publishes `events` values to `subscribers` clients, each with a callback subscription.
Result RunBus(int subscribers, int events) {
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
  auto t0 = clock_type::now();
  for (int i = 0; i < events; i++) {
    auto p0 = clock_type::now();
    pub->Publish(Tick{i});
    lat.push_back(std::chrono::duration<double, std::nano>(clock_type::now() - p0).count());
  }
  const int64_t want = int64_t(events) * subscribers;
  while (received.load(std::memory_order_relaxed) < want) std::this_thread::yield();
  double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
  bus->Close();
  return Result{double(events) / secs, P99(lat)};
}

// The median of `rounds` runs by throughput, with the median p99.
template <class F>
Result Median(int rounds, F run) {
  std::vector<double> tput, p99;
  for (int i = 0; i < rounds; i++) {
    Result r = run();
    tput.push_back(r.events_per_sec);
    p99.push_back(r.p99_ns);
  }
  std::sort(tput.begin(), tput.end());
  std::sort(p99.begin(), p99.end());
  return Result{tput[tput.size() / 2], p99[p99.size() / 2]};
}

}  // namespace

int main() {
  constexpr int kEvents = 50000;
  constexpr int kRounds = 5;
  RunBus(1, 10000);  // warm the pool
  RunChan(10000);
  Result chan = Median(kRounds, [] { return RunChan(kEvents); });
  Result one = Median(kRounds, [] { return RunBus(1, kEvents); });
  std::printf("chan hand-off: %.0f events/s, p99 send %.0f ns\n", chan.events_per_sec, chan.p99_ns);
  std::printf("eventbus 1 subscriber: %.0f events/s, p99 publish %.0f ns\n", one.events_per_sec,
              one.p99_ns);
  bool ok = bench::Report("eventbus 1 subscriber throughput vs chan hand-off", "events/s",
                          one.events_per_sec, chan.events_per_sec,
                          one.events_per_sec / chan.events_per_sec, false, 0.5);
  Result four = Median(kRounds, [] { return RunBus(4, kEvents); });
  std::printf("eventbus 4 subscribers: %.0f events/s, p99 publish %.0f ns\n", four.events_per_sec,
              four.p99_ns);
  // Sixteen subscribers and one take turns, so that each pair of p99s meets the same machine:
  // a p99 of tens of microseconds is mostly where the scheduler puts sixteen busy threads.
  auto p99Of = [](int subscribers) { return RunBus(subscribers, kEvents).p99_ns; };
  auto r = bench::AlternateRounds(
      kRounds, [&] { return p99Of(16); }, [&] { return p99Of(1); });
  ok &= bench::Report("eventbus 16 subscribers p99 publish vs 1 subscriber", "ns", r.candidate,
                      r.baseline, r.ratio, true, 3);
  return ok ? 0 : 1;
}
