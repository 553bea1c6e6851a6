#include "syncs/syncs.h"
#include "syncs/rcu_value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"

namespace syncs {
namespace {

TEST(AtomicValueTest, EmptyVersusStoredNull) {
  AtomicValue<base::Error> v;
  EXPECT_FALSE(v.Load());
  EXPECT_EQ(v.LoadOk(), std::nullopt);
  v.Store(base::Error());
  auto err = v.LoadOk();
  ASSERT_TRUE(err);
  EXPECT_FALSE(*err);
  base::Error e = base::NewError("boom");
  v.Store(e);
  EXPECT_TRUE(base::Is(v.Load(), e));
}

// Both storage forms (one atomic word, and a box) behave alike.
template <class T>
class AtomicValueForms : public ::testing::Test {};
struct Key32 {
  uint64_t w[4];
  bool operator==(const Key32&) const = default;
};
using Forms = ::testing::Types<int64_t, std::string, Key32>;
TYPED_TEST_SUITE(AtomicValueForms, Forms);

template <class T>
T Val(int i) {
  if constexpr (std::is_same_v<T, std::string>) {
    return "v" + std::to_string(i);
  } else if constexpr (std::is_same_v<T, Key32>) {
    return Key32{{uint64_t(i), 0, 0, uint64_t(i)}};
  } else {
    return T(i);
  }
}

TYPED_TEST(AtomicValueForms, SwapAndCompareAndSwap) {
  using T = TypeParam;
  AtomicValue<T> v;
  EXPECT_EQ(v.Load(), T{});
  EXPECT_EQ(v.LoadOk(), std::nullopt);
  // The zero value as "old" matches a cell never written...
  EXPECT_TRUE(v.CompareAndSwap(T{}, Val<T>(1)));
  EXPECT_EQ(v.LoadOk(), Val<T>(1));
  // ...and fails once another value is stored.
  EXPECT_FALSE(v.CompareAndSwap(T{}, Val<T>(2)));
  EXPECT_FALSE(v.CompareAndSwap(Val<T>(3), Val<T>(2)));
  EXPECT_TRUE(v.CompareAndSwap(Val<T>(1), Val<T>(2)));
  EXPECT_EQ(v.Swap(Val<T>(4)), Val<T>(2));
  EXPECT_EQ(v.Load(), Val<T>(4));

  AtomicValue<T> fresh;
  EXPECT_EQ(fresh.Swap(Val<T>(5)), T{});
  EXPECT_TRUE(fresh.LoadOk());
}

// Readers racing stores always see a whole value that some store wrote; run under TSan and ASan
// this also checks that retired boxes are freed only after their last reader.
TYPED_TEST(AtomicValueForms, ConcurrentLoadsSeeWholeValues) {
  using T = TypeParam;
  AtomicValue<T> v;
  v.Store(Val<T>(0));
  constexpr int kStores = 2000;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int i = 0; i < 4; i++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        T x = v.Load();
        bool found = false;
        // Values are Val(0..kStores); Key32 also checks its two halves agree.
        if constexpr (std::is_same_v<T, Key32>) {
          found = x.w[0] == x.w[3] && x.w[1] == 0 && x.w[2] == 0;
        } else if constexpr (std::is_same_v<T, std::string>) {
          found = x.size() >= 2 && x[0] == 'v' && std::stoi(x.substr(1)) <= kStores;
        } else {
          found = x >= 0 && x <= kStores;
        }
        if (!found) bad++;
      }
    });
  }
  for (int i = 1; i <= kStores; i++) {
    if (i % 3 == 0) {
      v.Swap(Val<T>(i));
    } else {
      v.Store(Val<T>(i));
    }
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(v.Load(), Val<T>(kStores));
}

// Shared pointers as the daemon holds its snapshots: compare-and-swap matches the pointer, not
// the pointee, and read-modify-write loops from several threads lose no update.
TEST(AtomicValueTest, SharedPointerSnapshots) {
  AtomicValue<std::shared_ptr<const int64_t>> v;
  auto one = std::make_shared<const int64_t>(1);
  v.Store(one);
  EXPECT_FALSE(v.CompareAndSwap(std::make_shared<const int64_t>(1), nullptr));
  std::shared_ptr<const int64_t> held = v.Load();
  EXPECT_TRUE(v.CompareAndSwap(one, std::make_shared<const int64_t>(0)));
  one.reset();
  EXPECT_EQ(*held, 1);  // a loaded snapshot outlives the store that replaced it

  constexpr int kThreads = 4, kAdds = 500;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < kAdds; i++) {
        for (;;) {
          std::shared_ptr<const int64_t> old = v.Load();
          if (v.CompareAndSwap(old, std::make_shared<const int64_t>(*old + 1))) break;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(*v.Load(), kThreads * kAdds);
}

// Readers see whole values only, while a writer replaces them and frees the old ones (the
// sanitizers report a read of a freed value).
TEST(RCUValueTest, ReadersSeeWholeValuesWhileReplaced) {
  RCUValue<std::vector<int>> v;
  EXPECT_TRUE(v.Read([](const std::vector<int>& x) { return x.empty(); }));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        v.Read([&](const std::vector<int>& x) {
          for (int e : x) {
            if (e != static_cast<int>(x.size())) torn++;
          }
        });
      }
    });
  }
  for (int n = 1; n <= 200; n++) v.Store(std::vector<int>(n, n));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(v.Read([](const std::vector<int>& x) { return x.size(); }), 200u);
}

TEST(AtomicValueTest, CallbacksAndNestedLoads) {
  // A value whose copy loads another AtomicValue (a nested read section).
  AtomicValue<int64_t> inner;
  inner.Store(7);
  AtomicValue<std::function<int64_t()>> fn;
  EXPECT_FALSE(fn.Load());
  fn.Store([&] { return inner.Load(); });
  EXPECT_EQ(fn.Load()(), 7);
  AtomicValue<std::vector<std::string>> outer;
  outer.Store({"a"});
  std::thread t([&] {
    for (int i = 0; i < 100; i++) outer.Store({"a", std::to_string(i)});
  });
  for (int i = 0; i < 1000; i++) EXPECT_EQ(outer.Load().at(0), "a");
  t.join();
}

TEST(MapTest, LoadOrInitRunsInitialiserOnce) {
  Map<std::string, int> m;
  std::atomic<int> calls{0};
  std::vector<Map<std::string, int>::Loaded> got(2);
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; i++) {
    ts.emplace_back([&, i] {
      while (!go.load()) {
      }
      got[i] = m.LoadOrInit("k", [&] {
        calls++;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return 42;
      });
    });
  }
  go = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(got[0].value, 42);
  EXPECT_EQ(got[1].value, 42);
  EXPECT_NE(got[0].loaded, got[1].loaded);
}

TEST(MapTest, Operations) {
  Map<int, std::string> m;
  EXPECT_EQ(m.Len(), 0u);
  EXPECT_EQ(m.Load(1), std::nullopt);
  m.Delete(1);  // on a map never written
  EXPECT_EQ(m.Swap(1, "one"), "");
  EXPECT_EQ(m.Load(1), "one");
  EXPECT_EQ(m.Swap(1, "uno"), "one");
  m.Store(2, "two");
  m.Store(3, "three");
  EXPECT_EQ(m.Len(), 3u);
  bool seen = false;
  m.LoadFunc(2, [&](const std::string& v, bool ok) { seen = ok && v == "two"; });
  EXPECT_TRUE(seen);
  m.LoadFunc(9, [&](const std::string& v, bool ok) { seen = ok || !v.empty(); });
  EXPECT_FALSE(seen);
  int visited = 0;
  m.All([&](int, const std::string&) { return ++visited < 2; });
  EXPECT_EQ(visited, 2);  // stopped early
  int keysum = 0;
  m.Keys([&](int k) {
    keysum += k;
    return true;
  });
  EXPECT_EQ(keysum, 6);
  m.Delete(2);
  EXPECT_EQ(m.Len(), 2u);
}

TEST(MutexValueTest, SwapReturnsPrevious) {
  MutexValue<std::string> v;
  EXPECT_EQ(v.Load(), "");
  v.Store("a");
  EXPECT_EQ(v.Swap("b"), "a");
  EXPECT_EQ(v.Load(), "b");
}

bool Ready(const base::Chan<std::monostate>& c) {
  bool ready = false;
  base::Select(base::Recv(c, [&] { ready = true; }), base::Default());
  return ready;
}

TEST(WaitGroupChanTest, ReadyOnceCountReachesZero) {
  auto wg = NewWaitGroupChan();
  EXPECT_FALSE(Ready(wg->DoneChan()));
  wg->Add(2);
  std::thread t([&] {
    wg->Decr();
    wg->Decr();
  });
  wg->Wait();
  t.join();
  EXPECT_TRUE(Ready(wg->DoneChan()));
  wg->Wait();  // returns at once for later callers
  // Going through zero again does not close twice.
  wg->Add(1);
  wg->Decr();
  EXPECT_TRUE(Ready(wg->DoneChan()));

  WaitGroupChan zero;
  zero.Add(0);
  EXPECT_TRUE(Ready(zero.DoneChan()));
}

TEST(SemaphoreTest, TwentySlots) {
  Semaphore s = NewSemaphore(20);
  for (int i = 0; i < 20; i++) EXPECT_TRUE(s.TryAcquire());
  EXPECT_FALSE(s.TryAcquire());
  EXPECT_FALSE(s.TryAcquire());
  s.Release();
  EXPECT_TRUE(s.TryAcquire());
  EXPECT_FALSE(s.TryAcquire());
}

TEST(ShardedIntTest, SumsAcrossThreads) {
  ShardedInt n;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&] {
      for (int j = 0; j < 1000; j++) n.Add(1);
    });
  }
  for (auto& t : ts) t.join();
  n.Add(-8);
  EXPECT_EQ(n.Value(), 7992);
}

TEST(ClosedChanTest, NeverBlocks) {
  EXPECT_TRUE(Ready(ClosedChan()));
  EXPECT_TRUE(Ready(ClosedChan()));
}

TEST(AssertLockedTest, HeldPasses) {
  base::Mutex mu;
  mu.Lock();
  AssertLocked(mu);                               // held by this thread
  std::thread([&] { AssertLocked(mu); }).join();  // held by another thread
  mu.Unlock();
}

TEST(AssertLockedDeathTest, UnlockedStopsProcess) {
  base::Mutex mu;
  EXPECT_DEATH(AssertLocked(mu), "mutex is not locked");
  // The mutex was left unlocked.
  EXPECT_TRUE(mu.TryLock());
  mu.Unlock();
}

}  // namespace
}  // namespace syncs
