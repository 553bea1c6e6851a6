/*
 * Exercises context trees through the public API, plus an internal child count that shows whether
 * nodes unlink from their parents. Deadline tests mostly run on a fake clock moved by Advance, so
 * their expiry points are exact; the others use real time and bound their waits. Several tests
 * depend on the order of steps, since the first cancellation fixes a context's error and cause for
 * good.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace base {
namespace {

// A failed TryRecv alone does not tell an open, empty channel from a closed one; the closed flag
// does. The nil test comes first, so a context that can never be done yields false.
bool IsClosed(const Chan<std::monostate>& ch) {
  bool closed = false;
  return !ch.IsNil() && !ch.TryRecv(&closed) && closed;
}

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Background();
  EXPECT_EQ(bg.Err(), nullptr);
  EXPECT_TRUE(bg.Done().IsNil());
  EXPECT_EQ(bg.Deadline(), std::nullopt);
  EXPECT_EQ(Cause(bg), nullptr);
  EXPECT_FALSE(bg.WaitFor(5 * Millisecond));
  // Done() is nil here, so case 0 can never be ready and Select falls to Default, index 1.
  EXPECT_EQ(Select(OnDone(bg, [] {}), Default()), 1);
}

TEST(Context, CancelPropagatesDownNotUp) {
  ContextKey<int> key;
  auto [parent, cancel_parent] = WithCancel(Background());
  // The value node in between is not cancellable, so child registers directly with parent's node,
  // its nearest cancellable ancestor.
  auto [child, cancel_child] = WithCancel(WithValue(parent, key, 1));
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_EQ(child.Err(), Canceled);
  EXPECT_EQ(grandchild.Err(), Canceled);
  EXPECT_TRUE(IsClosed(grandchild.Done()));
  EXPECT_EQ(parent.Err(), nullptr);
  EXPECT_EQ(sibling.Err(), nullptr);

  cancel_parent();
  cancel_parent();  // idempotent
  EXPECT_EQ(sibling.Err(), Canceled);
  // A zero wait still reports true, because the closed channel is ready at once.
  EXPECT_TRUE(parent.WaitFor(Duration(0)));
  parent.Wait();
  EXPECT_EQ(parent.Err().String(), "context canceled");

  // A child of a cancelled context is cancelled at once.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_EQ(late.Err(), Canceled);
  EXPECT_TRUE(IsClosed(late.Done()));
}

TEST(Context, CancelWakesSelectAndWaiters) {
  auto [ctx, cancel] = WithCancel(Background());
  Chan<int> never;
  std::atomic<int> woke{0};
  WaitGroup wg;
  for (int i = 0; i < 4; i++) {
    wg.Go([&, ctx = ctx] {
      if (Select(Recv(never), OnDone(ctx, [] {})) == 1) woke++;
    });
    wg.Go([&, ctx = ctx] {
      ctx.Wait();
      woke++;
    });
  }
  // Tasks may start waiting before or after this call; a closed channel stays ready, so latecomers
  // return too. Four rounds of two tasks give 8.
  cancel();
  wg.Wait();
  EXPECT_EQ(woke.load(), 8);
}

TEST(Context, CauseIsInherited) {
  const Error ErrShutdown = NewError("shutting down");
  auto [ctx, cancel] = WithCancelCause(Background());
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_EQ(Cause(ctx), nullptr);
  cancel(ErrShutdown);
  cancel(NewError("later causes are ignored"));
  EXPECT_EQ(ctx.Err(), Canceled);
  EXPECT_EQ(Cause(ctx), ErrShutdown);
  // Cancelling a parent hands down both its error and its cause, so child reports the cause
  // although its own cancel function was never called.
  EXPECT_EQ(Cause(child), ErrShutdown);
  EXPECT_EQ(child.Err(), Canceled);

  auto [plain, cancel_plain] = WithCancelCause(Background());
  cancel_plain(nullptr);
  EXPECT_EQ(Cause(plain), Canceled);
}

TEST(Context, DeadlinesOnTheFakeClock) {
  FakeClock clock;
  Time t0 = clock.Now();
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second, clock);
  EXPECT_EQ(ctx.Deadline(), t0.Add(5 * Second));
  EXPECT_EQ(clock.Armed(), 1u);

  // A later child deadline does not extend the parent's; an earlier one fires first.
  auto [later, cancel_later] = WithTimeout(ctx, 10 * Second, clock);
  // The parent's 5 s comes before 10 s, so WithDeadline falls back to WithCancel: later inherits
  // the deadline but arms no timer. That leaves two armed below, for ctx and sooner.
  EXPECT_EQ(later.Deadline(), t0.Add(5 * Second));
  auto [sooner, cancel_sooner] = WithDeadline(ctx, t0.Add(2 * Second), clock);
  EXPECT_EQ(sooner.Deadline(), t0.Add(2 * Second));
  EXPECT_EQ(clock.Armed(), 2u);

  clock.Advance(2 * Second);
  EXPECT_EQ(sooner.Err(), DeadlineExceeded);
  EXPECT_EQ(Cause(sooner), DeadlineExceeded);
  EXPECT_EQ(ctx.Err(), nullptr);
  EXPECT_EQ(clock.Armed(), 1u);
  // 2 s + 2.999 s = 4.999 s, one millisecond short of ctx's deadline; the next Advance lands
  // exactly on it.
  clock.Advance(2999 * Millisecond);
  EXPECT_EQ(ctx.Err(), nullptr);
  clock.Advance(Millisecond);
  EXPECT_EQ(ctx.Err(), DeadlineExceeded);
  EXPECT_EQ(later.Err(), DeadlineExceeded);
  EXPECT_EQ(ctx.Err().String(), "context deadline exceeded");
  EXPECT_EQ(clock.Armed(), 0u);
}

TEST(Context, CancelStopsTheDeadlineTimer) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), Minute, clock);
  EXPECT_EQ(clock.Armed(), 1u);
  cancel();
  EXPECT_EQ(clock.Armed(), 0u);
  clock.Advance(Hour);
  EXPECT_EQ(ctx.Err(), Canceled);

  // A deadline already past cancels at once, without a timer.
  auto [past, cancel_past] = WithDeadline(Background(), clock.Now().Add(-Second), clock);
  // The remaining time is -1 s, so WithDeadline cancels before it reaches the timer setup.
  EXPECT_EQ(past.Err(), DeadlineExceeded);
  EXPECT_EQ(clock.Armed(), 0u);
}

TEST(Context, DeadlineWakesASelect) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), Second, clock);
  Chan<int> never;
  std::thread adv([&] { clock.Advance(Second); });
  EXPECT_EQ(Select(Recv(never), OnDone(ctx, [] {})), 1);
  adv.join();
  EXPECT_EQ(ctx.Err(), DeadlineExceeded);
}

TEST(Context, RealDeadline) {
  auto [ctx, cancel] = WithTimeout(Background(), 20 * Millisecond);
  EXPECT_FALSE(ctx.WaitFor(Millisecond));
  EXPECT_TRUE(ctx.WaitFor(10 * Second));
  EXPECT_EQ(ctx.Err(), DeadlineExceeded);
}

TEST(Context, Values) {
  static const ContextKey<std::string> kUser{"user"};
  static const ContextKey<std::string> kTrace{"trace"};
  static const ContextKey<int> kCount{"count"};
  Context a = WithValue(Background(), kUser, std::string("alice"));
  auto [b, cancel] = WithCancel(WithValue(a, kCount, 3));
  Context c = WithValue(b, kUser, std::string("bob"));  // shadows

  EXPECT_EQ(Value(a, kUser), "alice");
  // The lookup climbs from b's cancel node, whose key is null and matches nothing, past the kCount
  // node to a.
  EXPECT_EQ(Value(b, kUser), "alice");
  EXPECT_EQ(Value(c, kUser), "bob");
  EXPECT_EQ(Value(c, kCount), 3);
  EXPECT_EQ(Value(a, kCount), std::nullopt);
  EXPECT_EQ(Value(c, kTrace), std::nullopt) << "same type, different key";
  // Value nodes pass cancellation through.
  cancel();
  EXPECT_EQ(c.Err(), Canceled);
}

TEST(Context, ChildrenDoNotLeak) {
  auto [parent, cancel_parent] = WithCancel(Background());
  // Odd rounds unlink through cancel; even rounds unlink in the node's destructor, once the handle
  // and the cancel function holding it are gone.
  for (int i = 0; i < 20000; i++) {
    auto [child, cancel] = WithCancel(parent);
    if (i % 2) cancel();  // the rest are dropped without cancel
  }
  EXPECT_EQ(detail::ContextChildCount(parent), 0u);

  std::vector<CancelFunc> cancels;
  // Only the cancel function is kept, yet it owns the node, so all 100 children stay registered.
  for (int i = 0; i < 100; i++) cancels.push_back(WithCancel(parent).second);
  EXPECT_EQ(detail::ContextChildCount(parent), 100u);
  for (auto& c : cancels) c();
  EXPECT_EQ(detail::ContextChildCount(parent), 0u);

  auto stop = AfterFunc(parent, [] {});
  EXPECT_EQ(detail::ContextChildCount(parent), 1u);
  EXPECT_TRUE(stop());
  EXPECT_EQ(detail::ContextChildCount(parent), 0u);
}

TEST(Context, AfterFunc) {
  auto [ctx, cancel] = WithCancel(Background());
  Chan<int> ran(4);
  auto stop1 = AfterFunc(ctx, [&] { ran.Send(1); });
  auto stop2 = AfterFunc(ctx, [&] { ran.Send(2); });
  EXPECT_TRUE(stop2());
  // The first stop moved the registration out of its pending state, and stop succeeds only from
  // there.
  EXPECT_FALSE(stop2());
  cancel();
  EXPECT_EQ(ran.Recv(), 1);
  EXPECT_FALSE(stop1()) << "already started";
  // On a context that is already done, fn runs at once (on the pool).
  AfterFunc(ctx, [&] { ran.Send(3); });
  EXPECT_EQ(ran.Recv(), 3);
  EXPECT_EQ(ran.Len(), 0u);
  // On a context that can never be done it never runs, and stop succeeds.
  EXPECT_TRUE(AfterFunc(Background(), [&] { ran.Send(4); })());
}

TEST(Context, StressConcurrentCancelAndDeadlines) {
  auto [root, cancel_root] = WithCancel(Background());
  std::atomic<int> done{0};
  WaitGroup wg;
  for (int t = 0; t < 8; t++) {
    wg.Go([&, t] {
      Chan<int> work(1);
      for (int i = 0; i < 300; i++) {
        // Timeouts cycle through 0 to 4 ms; at 0 the context is already done when WithTimeout
        // returns.
        auto [ctx, cancel] = WithTimeout(root, ((i + t) % 5) * Millisecond);
        auto [child, cancel_child] = WithCancel(ctx);
        std::thread canceller;
        if (i % 3 == 0) canceller = std::thread([c = cancel_child] { c(); });
        // If the previous Select took the done case, an item may still fill the one-slot buffer;
        // TrySend then gives up where Send would block this loop.
        if (i % 4 == 0) work.TrySend(i);
        Select(Recv(work), OnDone(child, [] {}));
        if (canceller.joinable()) canceller.join();
        // Select may have taken the work item while child was still live, so this waits for the
        // deadline or the canceller.
        child.WaitFor(10 * Second);
        if (child.Err()) done++;
        cancel();
      }
    });
  }
  wg.Wait();
  EXPECT_GT(done.load(), 0);
  // A deadline that fired marks its context done before that context leaves its parent, so the
  // last removals may still be under way on the timer's thread.
  for (int i = 0; i < 5000 && detail::ContextChildCount(root) != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The polling stops after 5000 tries, so a child that stays linked fails here instead of hanging
  // the test.
  EXPECT_EQ(detail::ContextChildCount(root), 0u);
  // Cancelling root empties its child map whatever is in it, so this must follow the count check.
  cancel_root();
}

}  // namespace
}  // namespace base
