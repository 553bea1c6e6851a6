// The UI thread's work queue under load: 100,000 functions queued with Do from 8 threads and
// run on the UI thread (its message loop over GTK), against a bare queue of the same shape (a
// mutex-guarded list woken through an eventfd and drained by one consumer thread).
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bench.h"
#include "testing/xdisplay.h"
#include "windows/internal/winui/ui.h"

namespace {

constexpr int kThreads = 8;
constexpr int kTotal = 100000;
constexpr int kEach = kTotal / kThreads;

// Starts the producers, each queuing kEach functions through push.
void Produce(const std::function<void(std::function<void()>)>& push, std::atomic<int>& ran,
             std::vector<std::thread>& ts) {
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&push, &ran] {
      for (int i = 0; i < kEach; i++) push([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
    });
  }
}

// Seconds from the first Do until the last function ran on the UI thread.
double RunUI() {
  windows::internal::winui::UI ui;
  std::atomic<int> ran{0};
  std::atomic<bool> ready{false};
  ui.OnReady = [&] { ready = true; };
  double secs = 0;
  std::thread driver([&] {
    while (!ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    std::function<void(std::function<void()>)> push = [&ui](std::function<void()> fn) {
      ui.Do(std::move(fn));
    };
    Produce(push, ran, ts);
    for (auto& t : ts) t.join();
    // Runs after every function queued before it.
    ui.Do([&] {
      secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      ui.Quit();
    });
  });
  ui.Run(false);
  driver.join();
  if (ran.load() != kTotal) std::fprintf(stderr, "ran %d of %d\n", ran.load(), kTotal);
  return secs;
}

// The same load on a mutex + eventfd queue.
double RunBare() {
  std::mutex mu;
  std::vector<std::function<void()>> queue;
  int efd = eventfd(0, EFD_CLOEXEC);
  std::atomic<int> ran{0};
  bool stop = false;  // guarded by mu
  auto push = [&](std::function<void()> fn) {
    {
      std::lock_guard l(mu);
      queue.push_back(std::move(fn));
    }
    uint64_t one = 1;
    (void)!write(efd, &one, 8);
  };
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  std::function<void(std::function<void()>)> p = push;
  Produce(p, ran, ts);
  std::thread closer([&] {
    for (auto& t : ts) t.join();
    push([&] { stop = true; });
  });
  for (bool done = false; !done;) {
    pollfd pfd{efd, POLLIN, 0};
    poll(&pfd, 1, -1);
    uint64_t n;
    (void)!read(efd, &n, 8);
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard l(mu);
      batch.swap(queue);
    }
    for (auto& fn : batch) fn();
    std::lock_guard l(mu);
    done = stop;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  closer.join();
  close(efd);
  return secs;
}

}  // namespace

int main() {
  testing::XDisplay x;
  if (!x.ok()) {
    std::printf("winui Do: skipped: %s\n", x.why().c_str());
    return 0;
  }
  RunUI();  // warm GTK and the display
  RunBare();
  auto r = bench::AlternateRounds(7, RunUI, RunBare);
  bool ok = bench::Report("winui 100,000 Do from 8 threads vs mutex+eventfd queue", "s",
                          r.candidate, r.baseline, r.ratio, true, 1.3);
  return ok ? 0 : 1;
}
