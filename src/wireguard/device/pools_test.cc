#include "wireguard/device/pools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "wireguard/device/queue_test.h"
#include "wireguard/device/serial_queue.h"

namespace wireguard::device {
namespace {

// Producers push bursts and single items into a small queue while workers take shares of up to
// four: every item arrives exactly once, each producer's items in order, and Close ends every
// worker once the queue is drained, also the ones asleep.
enum class Workers {
  kPolling,      // each polls before it sleeps (the data workers)
  kHalfSleep,    // half of them sleep at once, as handshake workers not under load do
  kTrackedSlow,  // counted busy while they work (producers wake no sleeper for them), now and
                 // then long over an item
  kBatch         // whole batches, waking another only for a further batch; half of them sleep
                 // at once (the handshake workers under a flood)
};

void EveryItemOnceInOrderThenClosed(Workers kind, size_t cap) {
  WorkQueue<uint64_t> q(cap);
  std::array<WorkQueue<uint64_t>::Worker, 6> selves;
  testing::CheckEveryItemOnceInOrder(
      [&](int, uint64_t next, std::span<uint64_t> burst) -> size_t {
        if (next % 3 != 0) {
          // Batch workers get batches from producers that wake one only for a further batch.
          size_t sent = kind == Workers::kBatch ? q.TrySendBatch(burst, 4) : q.TrySendMany(burst);
          if (sent == 0) std::this_thread::yield();
          return sent;
        }
        if (next % 2 == 0) {
          q.SendMany(burst);
          return burst.size();
        }
        q.Send(burst[0]);
        return 1;
      },
      [&](int w, std::span<uint64_t> out) {
        switch (kind) {
          case Workers::kPolling:
            return q.RecvMany(out);
          case Workers::kHalfSleep:
            return q.RecvMany(out.first(size_t(1 + w % 4)), w % 2 == 0
                                                                ? WorkQueue<uint64_t>::kSpinTime
                                                                : std::chrono::microseconds(0));
          case Workers::kBatch:
            return q.RecvBatch(
                selves[size_t(w)], out,
                w % 2 == 0 ? WorkQueue<uint64_t>::kSpinTime : std::chrono::microseconds(0));
          case Workers::kTrackedSlow:
            break;
        }
        size_t n = q.RecvMany(selves[size_t(w)], out);
        if (n > 0 && (out[0] & 1023) == 0)
          std::this_thread::sleep_for(std::chrono::microseconds(300));
        return n;
      },
      [&] { q.Close(); });
  EXPECT_EQ(q.Len(), 0u);
}

TEST(WorkQueue, EveryItemOnceInOrderThenClosed) {
  struct Case {
    Workers kind;
    size_t cap;  // a power of two (a mask finds the cell) or not (a remainder does)
  };
  for (Case c :
       {Case{Workers::kPolling, 16}, Case{Workers::kPolling, 5}, Case{Workers::kHalfSleep, 16},
        Case{Workers::kTrackedSlow, 16}, Case{Workers::kBatch, 16}, Case{Workers::kBatch, 5}}) {
    SCOPED_TRACE(::testing::Message() << "workers " << int(c.kind) << " capacity " << c.cap);
    EveryItemOnceInOrderThenClosed(c.kind, c.cap);
  }
}

// The capacity is what was asked (also when not a power of two): TrySendMany takes the prefix
// that fits; RecvMany leaves the sleeping workers their share and returns 0 only once closed
// and drained.
TEST(WorkQueue, BoundsAndClose) {
  for (size_t cap : {size_t(4), size_t(3)}) {
    SCOPED_TRACE(cap);
    WorkQueue<int> q(cap);
    std::array<int, 6> vs = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(q.TrySendMany(vs), cap);
    EXPECT_FALSE(q.TrySend(7));
    EXPECT_EQ(q.Len(), cap);
    std::array<int, 8> out{};
    EXPECT_EQ(q.RecvMany(out), cap);  // no worker asleep: all of it
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[cap - 1], int(cap));
    for (int round = 0; round < 3; round++) {  // the ring wraps
      EXPECT_EQ(q.TrySendMany(std::span(vs).first(cap)), cap);
      EXPECT_EQ(q.RecvMany(out), cap);
      EXPECT_EQ(out[cap - 1], int(cap));
    }
    EXPECT_TRUE(q.TrySend(8));
    q.Close();
    EXPECT_EQ(q.Recv(), 8);
    EXPECT_EQ(q.Recv(), std::nullopt);
    EXPECT_EQ(q.RecvMany(out), 0u);
  }
}

// A sender blocked on a full queue goes on once a worker takes an item out.
TEST(WorkQueue, FullSenderWaitsForRoom) {
  WorkQueue<int> q(2);
  q.Send(1);
  q.Send(2);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    std::array<int, 3> more = {3, 4, 5};
    q.SendMany(more);
    sent = true;
  });
  std::array<int, 1> out{};
  std::vector<int> got;
  while (got.size() < 5) {
    ASSERT_EQ(q.RecvMany(out), 1u);
    got.push_back(out[0]);
  }
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
  q.Close();
}

// With a traffic window, pushes that come close together keep the worker that took them polling
// for the window after the last one, so the next push of an exchange finds it awake; a lone push
// opens no such while (the worker sleeps after its own short poll), nor does a queue without a
// window.
TEST(WorkQueue, PollsOnAfterCloseTrafficOnly) {
  using namespace std::chrono_literals;
  constexpr auto kWindow = 400ms, kLook = 100ms;
  struct Case {
    const char* name;
    std::chrono::nanoseconds window;
    int pushes;  // back to back
    bool polls;  // whether the worker still polls kLook after them
  };
  for (const Case& c : {Case{"close pushes", kWindow, 2, true},
                        Case{"a lone push", kWindow, 1, false}, Case{"no window", 0ns, 2, false}}) {
    SCOPED_TRACE(c.name);
    WorkQueue<int> q(8);
    q.SetTrafficPoll(c.window);
    std::atomic<int> got{0};
    std::thread worker([&] {
      WorkQueue<int>::Worker self;
      while (q.Recv(self)) got++;
    });
    auto waitFor = [](auto done) {
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      return done();
    };
    EXPECT_TRUE(waitFor([&] { return q.Sleepers() == 1; }));  // asleep before the traffic
    const auto sent = std::chrono::steady_clock::now();
    for (int i = 0; i < c.pushes; i++) q.Send(i);
    EXPECT_TRUE(waitFor([&] { return got.load() == c.pushes; }));
    std::this_thread::sleep_until(sent + kLook);
    EXPECT_EQ(q.Sleepers(), c.polls ? 0 : 1);
    if (c.polls) {
      EXPECT_TRUE(waitFor([&] { return q.Sleepers() == 1; }));  // asleep after the window
    }
    q.Close();
    worker.join();
  }
}

// A reader at the in-flight bound waits until a counted container goes back to the pool and
// brings the count below its limit, also when readers overshot the bound; a container returned
// without being counted does not release it.
TEST(Pools, ReaderWaitsForInFlightContainers) {
  struct Case {
    int counted;  // containers in flight when the reader comes
    uint32_t limit;
  };
  for (Case tc : {Case{2, 2}, Case{4, 2}, Case{3, 1}}) {
    SCOPED_TRACE(::testing::Message() << tc.counted << " in flight, limit " << tc.limit);
    Pools pools(32, 0);
    std::vector<QueueOutboundElementsContainer*> cs(size_t(tc.counted) + 1);
    for (auto*& c : cs) c = pools.GetOutboundContainer();
    for (int i = 0; i < tc.counted; i++) pools.CountInFlight(cs[size_t(i)]);
    pools.WaitInFlightBelow(uint32_t(tc.counted) + 1);  // below: no wait
    std::atomic<bool> through{false};
    std::thread reader([&] {
      pools.WaitInFlightBelow(tc.limit);
      through = true;
      through.notify_all();
    });
    pools.PutOutboundContainer(cs.back());  // never counted
    // Down to the limit: still waiting.
    for (int i = 0; i < tc.counted - int(tc.limit); i++) pools.ReleaseOutbound(cs[size_t(i)]);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(through);
    pools.ReleaseOutbound(cs[size_t(tc.counted) - tc.limit]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!through && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!through) {
      ADD_FAILURE() << "reader still waiting below its limit";
      std::abort();  // its thread would outlive the pools
    }
    reader.join();
    for (int i = tc.counted - int(tc.limit) + 1; i < tc.counted; i++)
      pools.ReleaseOutbound(cs[size_t(i)]);
    pools.WaitInFlightBelow(1);
  }
}

// Releasing a container lets go of each buffer once per element that held it, however its
// elements' buffers interleave: a buffer goes back to its pool with its last holder, not before.
TEST(Pools, ReleaseLetsGoOfEachBufferOncePerElement) {
  Pools pools(32, 0);
  packetBuf* a = pools.GetPacketBuf();
  packetBuf* b = pools.GetPacketBuf();
  QueueOutboundElementsContainer* c = pools.GetOutboundContainer();
  for (packetBuf* buf : {a, a, b, a, b, b}) {
    QueueOutboundElement* e = pools.GetOutboundElement();
    e->buffer = buf;
    buf->incRef();
    c->elems.push_back(e);
  }
  c->elems.push_back(pools.GetOutboundElement());  // one without a buffer
  pools.ReleaseOutbound(c);
  // Only the first holders' references are left.
  EXPECT_EQ(a->refCount.load(), 1);
  EXPECT_EQ(b->refCount.load(), 1);
  a->decRef();
  b->decRef();
  // Both are back: the pool hands them out again before it makes another.
  packetBuf* x = pools.GetPacketBuf();
  packetBuf* y = pools.GetPacketBuf();
  EXPECT_TRUE((x == a && y == b) || (x == b && y == a));
  x->decRef();
  y->decRef();
}

// A container's parts cover its elements once, in order, in runs of at least kMinPartElems (but the
// last) and no more than sixteen runs; the sequential task's wait ends with the last part.
TEST(SplitWork, PartsCoverTheContainer) {
  for (size_t n : {size_t(0), size_t(1), size_t(8), size_t(9), size_t(45), size_t(128), size_t(129),
                   size_t(1000)}) {
    SCOPED_TRACE(n);
    QueueOutboundElementsContainer c;
    c.elems.resize(n);
    std::array<OutboundWork, kMaxParts> parts;
    size_t k = SplitWork(&c, parts);
    ASSERT_GE(k, 1u);
    ASSERT_LE(k, kMaxParts);
    uint32_t at = 0;
    for (size_t i = 0; i < k; i++) {
      EXPECT_EQ(parts[i].c, &c);
      EXPECT_EQ(parts[i].begin, at);
      if (i + 1 < k) {
        EXPECT_GE(parts[i].end - parts[i].begin, kMinPartElems);
      }
      at = parts[i].end;
    }
    EXPECT_EQ(at, n);
    std::vector<std::thread> workers;
    for (size_t i = 0; i < k; i++) workers.emplace_back([&] { c.filling.Done(); });
    c.filling.Wait();
    for (auto& t : workers) t.join();
  }
}

void checkInOrderOnce(size_t maxElems, size_t slots);

// Containers split into parts that workers finish in any order: each is processed once, in
// push order, only once all its parts are done, by whichever worker completed the head; Close
// with parts still out runs finished once, after the last container, never before. Handed on
// one at a time, or in runs of completed containers within an element bound; in one step, or
// in two whose second (on the run the first left in a hand-off slot) may overlap the first of
// the next run but never another second.
TEST(SerialQueue, InOrderOnceByTheCompleterThenFinished) {
  struct Case {
    size_t maxElems, slots;  // slots 0: one step
  };
  for (Case c : {Case{0, 0}, Case{5 * kMinPartElems, 0}, Case{5 * kMinPartElems, 2}, Case{0, 3},
                 Case{5 * kMinPartElems, 1}}) {
    SCOPED_TRACE(::testing::Message() << "maxElems " << c.maxElems << " slots " << c.slots);
    checkInOrderOnce(c.maxElems, c.slots);
  }
}

void checkInOrderOnce(size_t maxElems, size_t slots) {
  constexpr int kContainers = 3000, kWorkers = 4;
  std::vector<QueueOutboundElementsContainer> cs(kContainers);
  std::vector<int> order, written;
  std::atomic<int> finished{0}, inFirst{0}, inSecond{0};
  // What each hand-off slot holds between the steps: the first step's record of its run.
  std::vector<std::vector<int>> held(std::max<size_t>(slots, 1));
  const auto first = [&](std::span<QueueOutboundElementsContainer* const> run) {
    EXPECT_EQ(inFirst.fetch_add(1), 0);
    ASSERT_FALSE(run.empty());
    size_t elems = 0;
    for (auto* c : run) {
      EXPECT_TRUE(c->filling.Ready());
      elems += c->elems.size();
      order.push_back(int(c - cs.data()));  // one caller at a time: no lock
    }
    if (run.size() > 1) {
      EXPECT_LE(elems, maxElems);
    }
    EXPECT_EQ(finished.load(), 0);
    inFirst.fetch_sub(1);
  };
  std::unique_ptr<SerialQueue<QueueOutboundElementsContainer>> q;
  if (slots == 0) {
    q = std::make_unique<SerialQueue<QueueOutboundElementsContainer>>(
        8, maxElems, first, [&] { finished.fetch_add(1); });
  } else {
    q = std::make_unique<SerialQueue<QueueOutboundElementsContainer>>(
        8, maxElems, slots,
        [&](std::span<QueueOutboundElementsContainer* const> run, size_t slot) {
          first(run);
          ASSERT_LT(slot, slots);
          EXPECT_TRUE(held[slot].empty()) << "slot " << slot << " reused before its write";
          for (auto* c : run) held[slot].push_back(int(c - cs.data()));
        },
        [&](std::span<QueueOutboundElementsContainer* const> run, size_t slot) {
          EXPECT_EQ(inSecond.fetch_add(1), 0);
          ASSERT_LT(slot, slots);
          std::vector<int> ids;
          for (auto* c : run) ids.push_back(int(c - cs.data()));
          EXPECT_EQ(ids, held[slot]);
          written.insert(written.end(), ids.begin(), ids.end());  // one writer at a time
          held[slot].clear();
          if (ids[0] % 7 == 0) std::this_thread::yield();  // let the first step run ahead
          EXPECT_EQ(finished.load(), 0);
          inSecond.fetch_sub(1);
        },
        [&] { finished.fetch_add(1); });
  }
  WorkQueue<OutboundWork> work(64);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; w++) {
    workers.emplace_back([&, w] {
      std::minstd_rand rng{uint32_t(w + 1)};
      WorkQueue<OutboundWork>::Worker self;
      while (auto part = work.Recv(self)) {
        if (rng() % 4 == 0) std::this_thread::yield();  // finish out of order
        part->c->serial->PartDone(part->c);
      }
    });
  }
  for (int i = 0; i < kContainers; i++) {
    QueueOutboundElementsContainer& c = cs[size_t(i)];
    c.elems.resize(size_t(i % 5) * kMinPartElems);  // one to four parts (0 elements: one)
    std::array<OutboundWork, kMaxParts> parts;
    size_t n = SplitWork(&c, parts);
    ASSERT_TRUE(q->Push(&c, int(n)));
    work.SendMany(std::span(parts).first(n));
  }
  q->Close();
  work.Close();
  for (auto& t : workers) t.join();
  EXPECT_EQ(finished.load(), 1);
  ASSERT_EQ(order.size(), size_t(kContainers));
  for (int i = 0; i < kContainers; i++) ASSERT_EQ(order[size_t(i)], i);
  if (slots != 0) {
    EXPECT_EQ(written, order);
  }
  QueueOutboundElementsContainer late;
  EXPECT_FALSE(q->Push(&late, 1));
}

// While a run's second step is held up, a worker that completes a full run (one the element
// bound cuts) does its first step and leaves its write to the writer; a shorter run waits to
// grow, and once every slot waits the first step pauses, until the writer, done, goes on with
// both steps.
TEST(SerialQueue, FirstStepRunsAheadOfAHeldWriteWithFullRunsWithinTheSlots) {
  using Runs = std::vector<std::vector<int>>;
  std::vector<QueueInboundElementsContainer> cs(6);
  std::mutex mu;
  Runs checked, written;
  std::atomic<bool> release{false}, writing{false};
  const auto ids = [&](std::span<QueueInboundElementsContainer* const> run) {
    std::vector<int> r;
    for (auto* c : run) r.push_back(int(c - cs.data()));
    return r;
  };
  SerialQueue<QueueInboundElementsContainer> q(
      8, 2, 2,
      [&](std::span<QueueInboundElementsContainer* const> run, size_t) {
        std::lock_guard l(mu);
        checked.push_back(ids(run));
      },
      [&](std::span<QueueInboundElementsContainer* const> run, size_t) {
        writing.store(true);
        for (int i = 0; i < 5000 && !release.load(); i++) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::lock_guard l(mu);
        written.push_back(ids(run));
      },
      [] {});
  for (auto& c : cs) {
    c.elems.resize(1);
    c.filling.Add(1);
    ASSERT_TRUE(q.Push(&c, 1));
  }
  std::thread writer([&] { q.PartDone(&cs[0]); });  // checks 0, then holds in its write
  for (int i = 0; i < 5000 && !writing.load(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(writing.load());
  q.PartDone(&cs[1]);  // one element of two: waits
  {
    std::lock_guard l(mu);
    EXPECT_EQ(checked, (Runs{{0}}));
  }
  q.PartDone(&cs[2]);  // a full run: checked here, left in the second slot
  q.PartDone(&cs[3]);
  q.PartDone(&cs[4]);  // full, but both slots wait: not checked yet
  {
    std::lock_guard l(mu);
    EXPECT_EQ(checked, (Runs{{0}, {1, 2}}));
    EXPECT_TRUE(written.empty());
  }
  release.store(true);
  writer.join();  // wrote 0 and 1-2, then checked and wrote 3-4
  EXPECT_EQ(checked, (Runs{{0}, {1, 2}, {3, 4}}));
  EXPECT_EQ(written, checked);
  q.PartDone(&cs[5]);  // no write in progress: a short run goes at once
  EXPECT_EQ(written, (Runs{{0}, {1, 2}, {3, 4}, {5}}));
  q.Close();
}

// The completed containers behind a late head go on together once it completes, as many as
// the element bound holds; the rest in the next run.
TEST(SerialQueue, CompletedContainersGoOnInRunsWithinTheBound) {
  std::vector<QueueInboundElementsContainer> cs(5);
  std::vector<std::vector<int>> runs;
  SerialQueue<QueueInboundElementsContainer> q(
      8, 3,
      [&](std::span<QueueInboundElementsContainer* const> run) {
        auto& r = runs.emplace_back();
        for (auto* c : run) r.push_back(int(c - cs.data()));
      },
      [] {});
  for (auto& c : cs) {
    c.elems.resize(1);
    c.filling.Add(1);
    ASSERT_TRUE(q.Push(&c, 1));
  }
  for (size_t i = cs.size(); i-- > 1;) q.PartDone(&cs[i]);
  EXPECT_TRUE(runs.empty());  // all wait for the head
  q.PartDone(&cs[0]);
  EXPECT_EQ(runs, (std::vector<std::vector<int>>{{0, 1, 2}, {3, 4}}));
  q.Close();
}

}  // namespace
}  // namespace wireguard::device
