// The deadlock watchdog wired into the backend, on a fake clock. The guarded entry point is the
// set-up of a VAV-bus watch, whose policy read runs under the backend lock: a policy client
// that blocks there keeps mu held with a guarded call in flight.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "vav/ipnlocal/local_backend.h"

namespace ipnlocal {
namespace {

using namespace std::chrono_literals;

const base::Time kStart = base::Time::Unix(1700000000, 0);

// Blocks every policy snapshot read until released.
struct BlockingPolicy final : util::syspolicy::policyclient::NoPolicyClient {
  std::pair<util::syspolicy::setting::SnapshotPtr, base::Error> GetPolicySnapshot(
      const std::string& uid) override {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
    return NoPolicyClient::GetPolicySnapshot(uid);
  }
  void WaitEntered() {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return entered; });
  }
  void Release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  std::mutex mu;  // guards the flags
  std::condition_variable cv;
  bool entered = false, released = false;
};

// A backend and a watch stuck in its set-up, holding mu.
struct StuckWatch {
  base::FakeClock clock{kStart};
  std::shared_ptr<BlockingPolicy> pol = std::make_shared<BlockingPolicy>();
  LocalBackend b{{.Clock = &clock, .PolicyClient = pol}};
  base::Context ctx;
  base::CancelFunc cancel;
  std::promise<void> added;
  std::thread watcher;

  StuckWatch() { std::tie(ctx, cancel) = base::WithCancel(base::Background()); }
  // Starts the watch and returns once it is stuck under mu.
  void Start() {
    watcher = std::thread([this] {
      b.WatchNotificationsAs(
          ctx, nullptr, vav::NotifySysPolicyChanges, [this] { added.set_value(); },
          [](const vav::Notify&) { return true; });
    });
    pol->WaitEntered();
  }
  ~StuckWatch() {
    pol->Release();
    cancel();
    if (watcher.joinable()) watcher.join();
  }
};

TEST(BackendWatchdog, ShortGuardedCallsNeverArmAProbeThatOutlivesThem) {
  StuckWatch w;
  const size_t idle = w.clock.Armed();
  w.Start();
  {
    EXPECT_EQ(w.clock.Armed(), idle + 1);  // the probe timer, armed by the watch set-up
    w.clock.Advance(4 * base::Second + 900 * base::Millisecond);
    w.pol->Release();
    ASSERT_EQ(w.added.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(w.clock.Armed(), idle);            // the last done call stopped it
    w.clock.Advance(time_t(60) * base::Second);  // nothing due: a probe would block on nothing
  }
}

// The done call of the watch set-up runs after mu is released, so a probe waiting for mu
// finishes and the set-up completes. With the done call under mu, the probe (holding the timer
// lock) and the done call (waiting for it) would wait on each other for good.
TEST(BackendWatchdogDeathTest, ProbeDuringGuardedCallCompletes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        StuckWatch w;
        w.Start();
        std::thread advancer([&] { w.clock.Advance(5 * base::Second); });  // the probe blocks
        std::this_thread::sleep_for(100ms);  // lets the probe reach mu
        w.pol->Release();
        bool ok = w.added.get_future().wait_for(10s) == std::future_status::ready;
        if (ok) {
          advancer.join();
          std::fprintf(stderr, "probe and set-up done\n");
        }
        std::_Exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "probe and set-up done");
}

// mu held for 35 s while a guarded call is in flight: 5 s to the probe, then 30 s until the
// watchdog ends the process with every thread's stack.
TEST(BackendWatchdogDeathTest, BackendLockHeldEndsProcessWithStacks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        StuckWatch w;
        w.Start();
        std::thread advancer([&] { w.clock.Advance(5 * base::Second); });
        std::this_thread::sleep_for(100ms);
        w.clock.Advance(29 * base::Second);
        std::fprintf(stderr, "alive at 34s\n");
        w.clock.Advance(base::Second);
        std::fprintf(stderr, "survived the deadline\n");
        std::_Exit(0);
      },
      "alive at 34s\n(.|\n)*ipnlocal watchdog goroutine stacks:\n(.|\n)*ipnlocal: watchdog "
      "timeout");
}

}  // namespace
}  // namespace ipnlocal
