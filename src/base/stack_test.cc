#include "base/stack.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace base {

// Outside the anonymous namespace and never inlined, so that its name shows in the dump.
__attribute__((noinline)) void StackTestParkedThread(std::mutex& mu, std::condition_variable& cv,
                                                     const bool& release,
                                                     std::atomic<int>& parked) {
  std::unique_lock lock(mu);
  parked++;
  cv.wait(lock, [&] { return release; });
  asm volatile("" ::: "memory");  // keeps the wait from being a tail call
}

namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) n++;
  return n;
}

// The parked function's own frame; unoptimised builds also show it inside the names of the
// frames it calls.
constexpr const char* kParkedFrame = "# base::StackTestParkedThread(";

// Threads named "lk-park-<i>" parked in StackTestParkedThread until the fixture ends.
class ParkedThreads {
 public:
  explicit ParkedThreads(int n, bool block_signals = false) {
    for (int i = 0; i < n; i++) {
      threads_.emplace_back([this, i, block_signals] {
        pthread_setname_np(pthread_self(), ("lk-park-" + std::to_string(i)).c_str());
        if (block_signals) {
          sigset_t all;
          sigfillset(&all);
          pthread_sigmask(SIG_BLOCK, &all, nullptr);
        }
        StackTestParkedThread(mu_, cv_, release_, parked_);
      });
    }
    while (parked_.load() < n) std::this_thread::yield();
  }
  ~ParkedThreads() {
    {
      std::lock_guard lock(mu_);
      release_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool release_ = false;
  std::atomic<int> parked_{0};
  std::vector<std::thread> threads_;
};

TEST(Stack, CurrentStackShowsCallerAndTruncates) {
  std::string full = CurrentStack();
  EXPECT_NE(full.find("CurrentStackShowsCallerAndTruncates"), std::string::npos) << full;

  for (size_t max : {size_t{0}, size_t{3}, size_t{40}, size_t{200}, full.size() - 1}) {
    std::string cut = CurrentStack(max);
    EXPECT_LE(cut.size(), max);
    if (max >= 4) {
      EXPECT_TRUE(cut.ends_with("...\n")) << cut;
      // Everything before the marker is whole lines of the full dump.
      std::string kept = cut.substr(0, cut.size() - 4);
      EXPECT_TRUE(kept.empty() || kept.back() == '\n');
    }
  }
  EXPECT_EQ(CurrentStack(1 << 20).find("..."), std::string::npos);
}

TEST(Stack, AllStacksShowsEveryNamedThreadInItsFunction) {
  ParkedThreads parked(3);
  std::string dump = AllStacks();
  for (int i = 0; i < 3; i++) {
    EXPECT_NE(dump.find("[lk-park-" + std::to_string(i) + "]:\n"), std::string::npos) << dump;
  }
  EXPECT_GE(Count(dump, kParkedFrame), 3u) << dump;
  EXPECT_EQ(Count(dump, "(current):"), 1u) << dump;
  EXPECT_NE(dump.find("AllStacksShowsEveryNamedThreadInItsFunction"), std::string::npos);
  // The signal handler's frames are cut off: every parked thread's stack starts in the wait.
  EXPECT_EQ(dump.find("OnDumpSignal"), std::string::npos) << dump;
}

TEST(Stack, ThreadBlockingTheSignalIsListedAsSilent) {
  ParkedThreads silent(1, /*block_signals=*/true);
  ParkedThreads loud(1);  // answers after the silent one has timed out
  std::string dump = AllStacks();
  EXPECT_EQ(Count(dump, "[lk-park-0]: no answer within 100ms"), 1u) << dump;
  EXPECT_EQ(Count(dump, "[lk-park-0]:\n"), 1u) << dump;
  EXPECT_EQ(Count(dump, kParkedFrame), 1u) << dump;
  // Dumps stay consistent when taken again, and from several threads at once.
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < 3; i++) {
    ts.emplace_back([&] {
      if (Count(AllStacks(), kParkedFrame) == 1) good++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 3);
}

}  // namespace
}  // namespace base
