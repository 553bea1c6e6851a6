#include "util/goroutines/goroutines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/format.h"

namespace util::goroutines {
namespace {

// Receives from ch, failing the test rather than hanging when nothing comes within 10 s.
template <class T>
T RecvWithin(const base::Chan<T>& ch) {
  T out{};
  base::Timer timeout = base::RealClock().NewTimer(10 * base::Second);
  int i = base::Select(base::Recv(ch, [&](T v, bool) { out = v; }), base::Recv(timeout.C()));
  timeout.Stop();
  EXPECT_EQ(i, 0) << "timed out";
  return out;
}

TEST(Tracker, CallbackStartsAfterEveryTaskEnd) {
  Tracker t;
  base::Chan<int64_t> seen(10);
  t.AddDoneCallback([&] { seen.Send(t.RunningGoroutines()); });

  std::vector<base::Chan<int>> release(3);
  for (auto& r : release) t.Go([r] { r.Recv(); });
  EXPECT_EQ(t.StartedGoroutines(), 3);
  EXPECT_EQ(t.RunningGoroutines(), 3);

  for (int64_t want : {2, 1, 0}) {
    release[2 - want].Close();
    EXPECT_EQ(RecvWithin(seen), want);
  }
  EXPECT_EQ(t.StartedGoroutines(), 3);
  EXPECT_EQ(seen.Len(), 0u);
}

TEST(Tracker, RemovalStopsOnlyThatCallback) {
  Tracker t;
  std::atomic<int> a{0};
  base::Chan<int> b(10);
  auto removeA = t.AddDoneCallback([&] { a++; });
  t.AddDoneCallback([&] { b.Send(1); });

  t.Go([] {});
  RecvWithin(b);
  // a's start was queued before b's, but both run on the pool: wait for it too.
  for (int i = 0; i < 10000 && a.load() == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(a.load(), 1);

  removeA();
  removeA();  // a second call does nothing
  t.Go([] {});
  t.Go([] {});
  RecvWithin(b);
  RecvWithin(b);
  EXPECT_EQ(a.load(), 1);
}

TEST(Tracker, CallbacksMayUseTheTracker) {
  Tracker t;
  base::Chan<int> ended(10), done(10), ready(1);
  t.AddDoneCallback([&] { ended.Send(1); });  // one per task end
  std::function<void()> removeSelf;
  removeSelf = t.AddDoneCallback([&] {
    ready.Recv();  // removeSelf is assigned (ready is closed, so a rerun gets here too)
    removeSelf();
    t.AddDoneCallback([] {});
    done.Send(1);
  });
  ready.Close();
  t.Go([] {});
  RecvWithin(ended);
  RecvWithin(done);
  t.Go([] {});
  RecvWithin(ended);
  t.Go([] {});
  RecvWithin(ended);
  EXPECT_EQ(done.Len(), 0u) << "the removed callback ran again";
}

TEST(Tracker, TasksMayOutliveTheTracker) {
  base::Chan<int> release, finished(1);
  std::function<void()> remove;
  {
    Tracker t;
    remove = t.AddDoneCallback([] {});
    t.Go([=] {
      release.Recv();
      finished.Send(1);
    });
  }
  release.Close();
  RecvWithin(finished);
  remove();  // the tracker is gone: nothing to do
}

TEST(ScrubHex, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"pc=0x1f3 sp=0x1f3 fp=0x0\n", "pc=v1%3_ sp=v1%3_ fp=0x0\n"},
      {"0xdead 0xbeef 0xdead", "v1%5__ v2%7__ v1%5__"},
      {"0x1 0x2", "v1% v2%"},              // replacements are cut to the token's length
      {"0xAB 0xab", "v1%3 v2%3"},          // upper-case digits; distinct texts, distinct tokens
      {"0x1fg 0XAB", "v1%7g 0XAB"},        // the token ends at the first non-digit; 0X is no token
      {"at 0x: end 0x", "at ?_: end ?_"},  // no digits
      {"0x12345678901234567.", "?__________________."},  // more than 64 bits
      {"0xffffffffffffffff", "v1%7______________"},
      {"0x00 0x0", "v1%0 0x0"},
      {"no tokens here", "no tokens here"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    detail::ScrubHex(s);
    EXPECT_EQ(s, c.want) << c.in;
    EXPECT_EQ(s.size(), c.in.size());
  }

  // Token numbers keep counting past one digit.
  std::string many;
  for (int i = 1; i <= 11; i++) many += base::Sprintf("0x%x0000 ", i);
  detail::ScrubHex(many);
  EXPECT_EQ(many.substr(9 * 8), "v10%0__ v11%0__ ");
}

// After scrubbing, "0x" is left only in 0x0 tokens.
void ExpectNoAddresses(const std::string& dump) {
  for (size_t i = dump.find("0x"); i != std::string::npos; i = dump.find("0x", i + 1)) {
    ASSERT_EQ(dump.compare(i, 3, "0x0"), 0) << dump.substr(i, 20);
    ASSERT_FALSE(i + 3 < dump.size() && isxdigit(static_cast<unsigned char>(dump[i + 3])));
  }
}

TEST(ScrubbedGoroutineDump, CurrentAndAllThreads) {
  std::string mine = ScrubbedGoroutineDump(false);
  EXPECT_FALSE(mine.empty());
  ExpectNoAddresses(mine);

  base::Chan<int> release;
  Tracker t;
  t.Go([=] { release.Recv(); });
  std::string all = ScrubbedGoroutineDump(true);
  release.Close();
  EXPECT_NE(all.find("(current)"), std::string::npos);
  EXPECT_NE(all.find("thread "), std::string::npos);
  EXPECT_GT(all.size(), mine.size());
  EXPECT_LE(all.size(), size_t{1} << 20);
  ExpectNoAddresses(all);
}

}  // namespace
}  // namespace util::goroutines
