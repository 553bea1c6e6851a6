/*
 * Exercises channels and Select with real threads: handoff without a buffer, ordering through a
 * buffer, closing, nil channels, fairness and fatal misuse. Select returns the position of the
 * case that ran, counting from 0 with Default included, and most Select tests check that index
 * together with what the handler recorded. Results that a helper thread writes to plain variables
 * are read only after joining it. Sleeps merely make a blocked state likely; no expected result
 * depends on their length.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Chan, UnbufferedIsARendezvous) {
  Chan<int> ch;
  EXPECT_EQ(ch.Cap(), 0u);
  EXPECT_FALSE(ch.TrySend(1)) << "no receiver waiting";
  EXPECT_FALSE(ch.TryRecv()) << "no sender waiting";

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ch.Send(7);
    sent = true;
  });
  // If the sender has not even started by now, the checks below still hold, so a slow machine
  // cannot cause a false failure.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent) << "Send returned without a receiver";
  EXPECT_EQ(ch.Len(), 0u);
  EXPECT_EQ(ch.Recv(), 7);
  sender.join();
  EXPECT_TRUE(sent);

  // TrySend succeeds once a receiver is blocked.
  std::optional<int> got;
  // The receiver may not be waiting yet when TrySend first runs, hence the retry loop.
  std::thread receiver([&] { got = ch.Recv(); });
  while (!ch.TrySend(9)) std::this_thread::yield();
  receiver.join();
  EXPECT_EQ(got, 9);
}

TEST(Chan, BufferedKeepsOrderAndDrainsAfterClose) {
  Chan<int> ch(3);
  for (int i = 1; i <= 3; i++) EXPECT_TRUE(ch.TrySend(i));
  EXPECT_FALSE(ch.TrySend(4)) << "full";
  EXPECT_EQ(ch.Len(), 3u);
  EXPECT_EQ(ch.Cap(), 3u);
  EXPECT_EQ(ch.Recv(), 1);
  ch.Send(4);  // room for one
  ch.Close();
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  // Starts as true so that the check below proves TryRecv wrote false while a buffered value was
  // still left.
  bool closed = true;
  EXPECT_EQ(ch.TryRecv(&closed), 4);
  EXPECT_FALSE(closed);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.TryRecv(&closed), std::nullopt);
  EXPECT_TRUE(closed);
}

TEST(Chan, BlockedSenderCompletesWhenBufferFrees) {
  Chan<int> ch(1);
  ch.Send(1);
  // This Send may run before or after the first Recv; 1 is already buffered, so the order is the
  // same either way.
  std::thread t([&] { ch.Send(2); });
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  t.join();
}

TEST(Chan, MoveOnlyValues) {
  Chan<std::unique_ptr<int>> ch(1);
  ch.Send(std::make_unique<int>(5));
  auto v = ch.Recv();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 5);
  std::thread t([&] { ch.Send(std::make_unique<int>(6)); });
  int got = 0;
  Select(Recv(ch, [&](std::optional<std::unique_ptr<int>> p) { got = **p; }));
  t.join();
  EXPECT_EQ(got, 6);
}

TEST(Chan, CopiesShareTheChannel) {
  Chan<int> a(1);
  Chan<int> b = a;
  EXPECT_TRUE(a == b);
  b.Send(3);
  EXPECT_EQ(a.Recv(), 3);
  // Equality means the same channel, not equal capacity and contents.
  EXPECT_FALSE(a == Chan<int>(1));
}

TEST(Chan, CloseWakesEveryReceiverAndSelect) {
  Chan<int> ch;
  Chan<int> other;
  std::atomic<int> plain{0}, selected{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; i++) {
    ts.emplace_back([&] {
      // Only a closed channel gives an empty optional; a received 0 would still test true.
      if (!ch.Recv()) plain++;
    });
    ts.emplace_back([&] {
      int idx = Select(Recv(other), Recv(ch, [&](int v, bool ok) {
                         if (!ok && v == 0) selected++;
                       }));
      EXPECT_EQ(idx, 1);
    });
  }
  std::this_thread::sleep_for(20ms);  // let them block (the result is the same if some don't)
  ch.Close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(plain.load(), 6);
  EXPECT_EQ(selected.load(), 6);
  // Nothing stayed registered on `other`.
  EXPECT_FALSE(other.TrySend(1));
}

TEST(Select, DefaultWhenNothingIsReady) {
  Chan<int> a, b(1);
  int ran = -1;
  // With no other thread, this Select's own Send and Recv on the unbuffered channel must not
  // satisfy each other, so Default at position 1 runs.
  EXPECT_EQ(Select(Recv(a), Default([&] { ran = 1; }), Send(a, 1)), 1);
  EXPECT_EQ(ran, 1);
  // A nil channel is never ready.
  EXPECT_EQ(Select(Recv(Chan<int>::Nil()), Send(Chan<int>::Nil(), 1), Default()), 2);
  // A ready case beats the default.
  b.Send(4);
  int got = 0;
  EXPECT_EQ(Select(Default(), Recv(b, [&](int v, bool) { got = v; })), 1);
  EXPECT_EQ(got, 4);
  bool sent = false;
  EXPECT_EQ(Select(Send(b, 5, [&] { sent = true; }), Default()), 0);
  EXPECT_TRUE(sent);
  EXPECT_EQ(b.Recv(), 5);
}

TEST(Select, BlocksUntilOneCaseAndLeavesTheOthersAlone) {
  Chan<int> a, b, c;
  std::thread t([&] { b.Send(2); });
  int got = 0;
  int idx = Select(Recv(a), Recv(b, [&](int v, bool) { got = v; }), Recv(c));
  t.join();
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(got, 2);
  // The Select's registrations on a and c are gone: nobody receives there now.
  EXPECT_FALSE(a.TrySend(1));
  EXPECT_FALSE(c.TrySend(1));
}

TEST(Select, SendCaseHandsOffToABlockedReceiver) {
  Chan<int> out;
  Chan<int> never;
  std::optional<int> got;
  std::thread t([&] { got = out.Recv(); });
  bool sent = false;
  EXPECT_EQ(Select(Recv(never), Send(out, 11, [&] { sent = true; })), 1);
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(got, 11);
}

TEST(Select, TwoSelectsPairUpOnOneChannel) {
  // Each side offers both to send and to receive on the same unbuffered channel; they must pair,
  // one sending and one receiving, and never match a Select with itself.
  for (int round = 0; round < 200; round++) {
    Chan<int> ch;
    std::atomic<int> sends{0}, recvs{0};
    auto side = [&](int id) {
      int r = Select(Send(ch, id, [&] { sends++; }), Recv(ch, [&](int v, bool) {
                       // Each side sends its own id, so receiving that id would mean the Select
                       // paired with itself.
                       EXPECT_NE(v, id);
                       recvs++;
                     }));
      EXPECT_TRUE(r == 0 || r == 1);
    };
    std::thread t1(side, 1), t2(side, 2);
    t1.join();
    t2.join();
    EXPECT_EQ(sends.load(), 1);
    EXPECT_EQ(recvs.load(), 1);
  }
}

TEST(Select, ChoosesUniformlyAmongReadyCases) {
  constexpr int kRounds = 30000;
  Chan<int> chans[3] = {Chan<int>(1), Chan<int>(1), Chan<int>(1)};
  int counts[3] = {0, 0, 0};
  for (int i = 0; i < kRounds; i++) {
    for (auto& c : chans) {
      // Only the channel drained in the previous round is empty, so this refill makes all three
      // ready again before each Select.
      if (c.Len() == 0) c.Send(0);
    }
    counts[Select(Recv(chans[0]), Recv(chans[1]), Recv(chans[2]))]++;
  }
  for (int n : counts) {
    // The expected count is 10000 and the bounds are 9000 and 11000. A uniform choice has a
    // standard deviation of about 82, so a chance failure is practically impossible.
    EXPECT_GT(n, kRounds / 3 * 0.9);
    EXPECT_LT(n, kRounds / 3 * 1.1);
  }
}

TEST(ChanDeathTest, MisuseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Chan<int> ch(1);
        ch.Close();
        ch.Send(1);
      },
      "send on closed channel");
  EXPECT_DEATH(
      {
        Chan<int> ch;
        ch.Close();
        ch.Close();
      },
      "close of closed channel");
  EXPECT_DEATH(Chan<int>::Nil().Close(), "close of nil channel");
  // A sender blocked when the channel is closed fails too.
  EXPECT_DEATH(
      {
        Chan<int> ch;
        std::thread t([&] {
          // Lets Send block first. Should Close win the race, Send still dies with the same
          // message, as in the first case.
          std::this_thread::sleep_for(20ms);
          ch.Close();
        });
        ch.Send(1);
        t.join();
      },
      "send on closed channel");
}

TEST(Chan, StressManyProducersAndSelectingConsumers) {
  constexpr int kProducers = 6, kPerProducer = 3000;
  Chan<int> unbuffered, buffered(16);
  Chan<int> stop;
  std::atomic<int64_t> sum{0};
  std::atomic<int> count{0};
  WaitGroup producers, consumers;
  for (int p = 0; p < kProducers; p++) {
    producers.Go([&, p] {
      // Odd producers use the unbuffered channel and even ones the buffered, three each.
      for (int i = 1; i <= kPerProducer; i++) (p % 2 ? unbuffered : buffered).Send(i);
    });
  }
  for (int c = 0; c < 4; c++) {
    consumers.Go([&] {
      for (bool done = false; !done;) {
        Select(Recv(unbuffered,
                    [&](int v, bool) {
                      sum += v;
                      count++;
                    }),
               Recv(buffered,
                    [&](int v, bool) {
                      sum += v;
                      count++;
                    }),
               Recv(stop, [&](int, bool) { done = true; }));
      }
    });
  }
  producers.Wait();
  // Everything sent has been taken (unbuffered) or sits in the buffer; stop only after the
  // buffer is drained.
  while (buffered.Len() > 0) std::this_thread::yield();
  // One Close ends all four consumers, whereas a sent value would reach just one. A handler may
  // still be adding its value here, so the totals are read only after consumers.Wait.
  stop.Close();
  consumers.Wait();
  EXPECT_EQ(count.load(), kProducers * kPerProducer);
  // Each producer sends 1 to 3000, which sums to 4501500, so six give 27009000. A lost or repeated
  // value would change the count or the sum.
  EXPECT_EQ(sum.load(), int64_t(kProducers) * kPerProducer * (kPerProducer + 1) / 2);
}

}  // namespace
}  // namespace base
