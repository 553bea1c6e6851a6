// Reusable packet buffers, queue elements and containers, and the device-wide work queues that
// close when their last writer leaves. The data path allocates nothing once the pools are warm.
#pragma once

#include <semaphore.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/chan.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/sync.h"
#include "base/time.h"
#include "wireguard/conn/conn.h"

namespace wireguard::device {

class Peer;
struct Keypair;
template <class C>
class SerialQueue;

// A free list of T with a bound on objects handed out (0: unbounded).
template <class T>
class WaitPool {
 public:
  WaitPool(uint32_t max, std::function<T*()> make) : max_(max), make_(std::move(make)) {}
  WaitPool(const WaitPool&) = delete;
  ~WaitPool() {
    for (T* t : free_) delete t;
  }
  T* Get() {
    std::unique_lock lock(mu_);
    if (max_ != 0) {
      cond_.wait(lock, [&] { return count_ < max_; });
      count_++;
    }
    if (!free_.empty()) {
      T* t = free_.back();
      free_.pop_back();
      return t;
    }
    madeLocked(1);
    lock.unlock();
    return make_();
  }
  // Makes objects until n exist, so that n can be out at once without another allocation.
  void Reserve(size_t n) {
    std::lock_guard lock(mu_);
    while (made_ < n) {
      madeLocked(1);
      free_.push_back(make_());
    }
  }
  void Put(T* t) { PutMany(std::span<T*>(&t, 1)); }
  // Fills out with objects, taking the lock once when the pool is unbounded.
  void GetMany(std::span<T*> out) {
    if (max_ != 0) {
      for (T*& t : out) t = Get();
      return;
    }
    std::unique_lock lock(mu_);
    size_t i = 0;
    for (; i < out.size() && !free_.empty(); i++) {
      out[i] = free_.back();
      free_.pop_back();
    }
    madeLocked(out.size() - i);
    lock.unlock();
    for (; i < out.size(); i++) out[i] = make_();
  }
  void PutMany(std::span<T* const> ts) {
    std::lock_guard lock(mu_);
    free_.insert(free_.end(), ts.begin(), ts.end());
    if (max_ != 0) {
      count_ -= uint32_t(ts.size());
      for (size_t i = 0; i < ts.size(); i++) cond_.notify_one();
    }
  }

 private:
  // Counts n new objects, growing the free list's room with them: returning objects to a warm
  // pool never allocates.
  void madeLocked(size_t n) {
    made_ += n;
    if (free_.capacity() < made_) free_.reserve(std::max(made_, 2 * free_.capacity()));
  }

  const uint32_t max_;
  std::function<T*()> make_;
  std::mutex mu_;  // guards free_, count_, made_
  std::condition_variable cond_;
  std::vector<T*> free_;
  uint32_t count_ = 0;
  size_t made_ = 0;  // objects this pool has made
};

// Bytes left uninitialised when allocated: a packet buffer is written before it is read, and
// the pages of a large one that no read reaches are never touched. Allocating visits no byte,
// also where the compiler keeps per-element loops (unoptimised and instrumented builds, in which
// a vector of the pools' 128 KiB buffers took a loop step per byte).
class uninitBytes {
 public:
  // Replaces the buffer with n new bytes.
  void Allocate(size_t n) {
    p_ = std::make_unique_for_overwrite<uint8_t[]>(n);
    n_ = n;
  }
  uint8_t* data() { return p_.get(); }
  const uint8_t* data() const { return p_.get(); }
  size_t size() const { return n_; }
  uint8_t* begin() { return p_.get(); }
  uint8_t* end() { return p_.get() + n_; }
  const uint8_t* begin() const { return p_.get(); }
  const uint8_t* end() const { return p_.get() + n_; }

 private:
  std::unique_ptr<uint8_t[]> p_;
  size_t n_ = 0;
};

// A reference-counted packet buffer; it returns to its pool when the last holder lets go.
struct packetBuf {
  uninitBytes slab;
  std::atomic<int32_t> refCount{0};
  WaitPool<packetBuf>* home = nullptr;

  void incRef() { refCount.fetch_add(1, std::memory_order_relaxed); }
  // n references at once, for the packets of one read.
  void addRefs(int32_t n) { refCount.fetch_add(n, std::memory_order_relaxed); }
  void decRef() { decRefs(1); }
  // Lets go of n references at once, for packets of one read released together.
  void decRefs(int32_t k) {
    int32_t n = refCount.fetch_sub(k, std::memory_order_acq_rel) - k;
    if (n == 0) {
      home->Put(this);
    } else if (n < 0) {
      base::Fatal(base::Sprintf("packetBuf.decRef below zero (%d)", n));
    }
  }
};

// The number of a container's parts still with the workers; the sequential task waits for 0.
class Filling {
 public:
  void Add(int parts) { v_.store(parts, std::memory_order_relaxed); }
  // Whether every part is done; the workers' writes are visible once it is.
  bool Ready() const { return v_.load(std::memory_order_acquire) == 0; }
  void Done() {
    if (v_.fetch_sub(1, std::memory_order_acq_rel) == 1) v_.notify_all();
  }
  void Wait() {
    for (int v; (v = v_.load(std::memory_order_acquire)) != 0;)
      v_.wait(v, std::memory_order_acquire);
  }

 private:
  std::atomic<int> v_{0};
};

struct QueueOutboundElement {
  packetBuf* buffer = nullptr;
  std::span<uint8_t> packet;
  ptrdiff_t plaintextOffset = 0;
  uint64_t nonce = 0;
  Keypair* keypair = nullptr;  // held alive by the container's reference
  Peer* peer = nullptr;
};

struct QueueInboundElement {
  packetBuf* buffer = nullptr;
  std::span<uint8_t> packet;
  bool decrypted = false;  // whether packet holds a plaintext
  // Whether the plaintext is a TCP segment whose checksums verify, found by the worker that
  // opened it while the bytes were in its cache, so the in-order writer need not sum them.
  bool verified = false;
  // Offset and size in the buffer; the endpoint only when it is not the container's.
  conn::ReceivedPacket packetMeta;
  uint64_t counter = 0;
  Keypair* keypair = nullptr;  // held alive by its container
  // The endpoint it came from (its own, else its container's).
  const conn::EndpointPtr& endpoint(const conn::EndpointPtr& shared) const {
    return packetMeta.Endpoint ? packetMeta.Endpoint : shared;
  }
};

struct QueueOutboundElementsContainer {
  Filling filling;
  // Whether it counts against the bound on containers being sealed and sent (Pools).
  bool inFlight = false;
  std::vector<QueueOutboundElement*> elems;
  // The one keypair that seals every element: one reference per batch, not per packet.
  std::shared_ptr<Keypair> keypair;
  // The peer's queue that sends it in order, told of each finished part.
  SerialQueue<QueueOutboundElementsContainer>* serial = nullptr;
};

struct QueueInboundElementsContainer {
  Filling filling;
  std::vector<QueueInboundElement*> elems;
  // The references its elements' raw pointers stand on, taken once per container rather than
  // once per packet (a shared count every worker would write): the endpoint most of them came
  // from and each keypair that opens one (a peer has at most three).
  conn::EndpointPtr endpoint;
  std::array<std::shared_ptr<Keypair>, 3> keypairs;
  // The container's reference to kp, taken on first use; false when it holds three others.
  bool HoldKeypair(const std::shared_ptr<Keypair>& kp) {
    for (auto& k : keypairs) {
      if (k == kp) return true;
      if (!k) {
        k = kp;
        return true;
      }
    }
    return false;
  }
  // The peer's queue that writes it to the TUN device in order, told of each finished part.
  SerialQueue<QueueInboundElementsContainer>* serial = nullptr;
};

// A run of a container's elements for one worker: a large batch is sealed or opened by several
// workers at once while its sequential task still sees it whole and in order.
template <class C>
struct WorkPart {
  C* c = nullptr;
  uint32_t begin = 0, end = 0;
};
using OutboundWork = WorkPart<QueueOutboundElementsContainer>;
using InboundWork = WorkPart<QueueInboundElementsContainer>;

// At most this many parts to a container, of at least kMinPartElems elements each: smaller
// parts measured no faster, as each costs a hand-off.
inline constexpr size_t kMaxParts = 16, kMinPartElems = 32;

// Splits c into parts, marks them in c->filling, and returns how many it wrote to out.
template <class C>
size_t SplitWork(C* c, std::array<WorkPart<C>, kMaxParts>& out) {
  size_t n = c->elems.size();
  size_t per = std::max(kMinPartElems, (n + kMaxParts - 1) / kMaxParts);
  size_t parts = 0;
  for (size_t b = 0; b < n || parts == 0; b += per) {
    out[parts++] = {c, uint32_t(b), uint32_t(std::min(n, b + per))};
  }
  c->filling.Add(int(parts));
  return parts;
}

// A handshake message with its own copy of the bytes (at most the 148 of an initiation): the
// receive buffer it arrived in is free again at once, however long the message waits.
struct QueueHandshakeElement {
  static constexpr size_t kMaxSize = 148;
  uint32_t msgType = 0;
  uint32_t size = 0;
  conn::ReceivedPacket packetMeta;
  std::array<uint8_t, kMaxSize> bytes;

  // The message's bytes.
  std::span<uint8_t> packet() { return {bytes.data(), size}; }
  std::span<const uint8_t> packet() const { return {bytes.data(), size}; }
};

// Stops the process unless scratch is empty with room for n views (a sequential task's list).
inline void CheckScratch(const char* fn, const std::vector<std::span<uint8_t>>& scratch, size_t n) {
  if (!scratch.empty() || scratch.capacity() == 0) {
    base::Fatal(base::Sprintf("%s: scratch must be empty with non-zero cap; got len=%d cap=%d", fn,
                              scratch.size(), scratch.capacity()));
  }
  if (scratch.capacity() < n) {
    base::Fatal(base::Sprintf("%s: scratch cap %d < elems %d", fn, scratch.capacity(), n));
  }
}

// The device's six pools.
struct Pools {
  Pools(int batchSize, uint32_t max);
  packetBuf* GetPacketBuf();
  packetBuf* GetSmallPacketBuf();
  QueueOutboundElement* GetOutboundElement();
  QueueInboundElement* GetInboundElement();
  QueueOutboundElementsContainer* GetOutboundContainer();
  QueueInboundElementsContainer* GetInboundContainer();
  void GetOutboundElements(std::span<QueueOutboundElement*> out);
  void GetInboundElements(std::span<QueueInboundElement*> out);
  void PutOutboundElement(QueueOutboundElement* e);
  void PutInboundElement(QueueInboundElement* e);
  void PutOutboundContainer(QueueOutboundElementsContainer* c);
  void PutInboundContainer(QueueInboundElementsContainer* c);
  // Releases every element of c and c itself.
  void ReleaseOutbound(QueueOutboundElementsContainer* c);
  void ReleaseInbound(QueueInboundElementsContainer* c);
  bool smallIsDistinct() const { return smallPacketBufs != &packetBufs; }

  // Counts c among the containers being sealed and sent until it returns to the pool.
  void CountInFlight(QueueOutboundElementsContainer* c) {
    c->inFlight = true;
    outboundInFlight_.fetch_add(1, std::memory_order_seq_cst);
  }
  // Waits while limit or more containers are being sealed and sent: a TUN reader runs no
  // further ahead of the workers, so what the pools grow into is bounded however long the
  // workers are held up. Staged containers do not count. Readers waiting at once share one
  // limit (the device's bound).
  void WaitInFlightBelow(uint32_t limit);
  // Makes what `containers` in-flight containers of `batch` packets each hold, so a device
  // that keeps within the bound never allocates on its data path.
  void Reserve(size_t containers, size_t batch);
  // Containers counted by CountInFlight now (a test observation).
  uint32_t OutboundInFlight() const { return outboundInFlight_.load(std::memory_order_relaxed); }

  size_t bufSize;
  WaitPool<QueueInboundElementsContainer> inboundElementsContainer;
  WaitPool<QueueOutboundElementsContainer> outboundElementsContainer;
  WaitPool<QueueInboundElement> inboundElements;
  WaitPool<QueueOutboundElement> outboundElements;
  WaitPool<packetBuf> packetBufs;
  std::unique_ptr<WaitPool<packetBuf>> ownSmall;
  WaitPool<packetBuf>* smallPacketBufs;

 private:
  std::atomic<uint32_t> outboundInFlight_{0};  // containers counted by CountInFlight
  std::atomic<uint32_t> inFlightWaiters_{0};   // readers in WaitInFlightBelow
  std::atomic<uint32_t> inFlightLimit_{0};     // the limit they wait to get below
};

// A counting semaphore on which each post wakes at most one waiter and never blocks.
class WakeSemaphore {
 public:
  WakeSemaphore() { sem_init(&s_, 0, 0); }
  ~WakeSemaphore() { sem_destroy(&s_); }
  WakeSemaphore(const WakeSemaphore&) = delete;
  void Post(ptrdiff_t n) {
    for (; n > 0; n--) sem_post(&s_);
  }
  void Wait() {
    while (sem_wait(&s_) != 0) {
    }
  }

 private:
  sem_t s_;
};

// A bounded multi-producer, multi-consumer FIFO from the device's producers to its workers: a
// ring of cells, each with a sequence number that says whose turn it is, so producers and
// workers never wait behind each other's lock. It wakes a sleeping worker only for work that no
// worker already awake will take, and a worker that leaves work behind wakes the next: workers
// that are awake take what arrives without sleeping, and a burst queued at once costs the
// producer at most one wake-up. Idle workers poll a while before they sleep.
template <class T>
class WorkQueue {
 public:
  // At most this many workers poll for work at once, by default each for kSpinTime.
  static constexpr size_t kMaxSpinners = 2;
  static constexpr std::chrono::microseconds kSpinTime{50};

  explicit WorkQueue(size_t cap) { allocate(cap); }
  WorkQueue(const WorkQueue&) = delete;

  // For a queue whose work most often comes in exchanges (a request, then its answer's packet
  // a round trip later): while pushes come within `window` of each other, a worker that runs
  // dry polls on until `window` after the last push rather than for its own poll alone, so
  // the next packet of an exchange finds it awake and costs no wake-up. A lone push now and
  // then (an idle link) opens no such polling. Zero (the default) turns it off; only before
  // the queue is first used.
  void SetTrafficPoll(std::chrono::nanoseconds window) {
    traffic_.SetWindow(window.count());
    trafficPoll_ = window.count() > 0;
  }

  // Changes the capacity; only before the queue is first used.
  void SetCapacity(size_t cap) {
    if (tail_.load() != 0 || head_.load() != 0)
      base::Fatal("WorkQueue.SetCapacity on a queue in use");
    allocate(cap);
  }

  // Appends v, waiting while the queue is full. Fatal once closed.
  void Send(T v) { SendMany(std::span<T>(&v, 1)); }

  // Appends every one of vs in order, waiting for room as needed. Fatal once closed.
  void SendMany(std::span<T> vs) {
    for (;;) {
      vs = vs.subspan(TrySendMany(vs));
      if (vs.empty()) return;
      waitForRoom();
    }
  }

  // Appends v unless the queue is full; reports whether it did. Fatal once closed.
  bool TrySend(T v) { return TrySendMany(std::span<T>(&v, 1)) == 1; }

  // Appends the longest prefix of vs that fits, in order, and returns its length. Fatal once
  // closed.
  size_t TrySendMany(std::span<T> vs) {
    if (closed_.load(std::memory_order_relaxed)) base::Fatal("send on closed work queue");
    size_t n = 0;
    for (size_t got = 1; n < vs.size() && got != 0; n += got) got = tryPushMany(vs.subspan(n));
    if (n != 0) {
      if (trafficPoll_) traffic_.Note(base::MonoNanos());
      maybeWake();
    }
    return n;
  }

  // The oldest item, waiting while the queue is empty; none once closed and drained.
  std::optional<T> Recv() {
    T v{};
    if (RecvMany(std::span<T>(&v, 1)) == 0) return std::nullopt;
    return v;
  }

  // A worker's standing with the queue: while it works on what it took, producers count on it
  // to come back for more rather than wake a sleeping worker.
  struct Worker {
    bool busy = false;
  };

  // Recv for a worker that keeps calling with the same w until the queue closes.
  std::optional<T> Recv(Worker& w) {
    T v{};
    if (RecvMany(w, std::span<T>(&v, 1)) == 0) return std::nullopt;
    return v;
  }

  // RecvMany for a worker that keeps calling with the same w until the queue closes.
  size_t RecvMany(Worker& w, std::span<T> out, std::chrono::nanoseconds poll = kSpinTime) {
    if (w.busy) {
      w.busy = false;
      busy_.fetch_sub(1, std::memory_order_seq_cst);
    }
    size_t n = recvMany(out, poll);
    if (n != 0) {
      w.busy = true;
      busy_.fetch_add(1, std::memory_order_seq_cst);
    }
    if (n != 0 && Len() != 0) maybeWake();
    return n;
  }

  // Takes up to out.size() of the oldest items, but no more than an even share with the
  // workers asleep. While the queue is empty it polls it for up to `poll` (unless enough
  // workers poll already), then sleeps; 0 once closed and drained.
  size_t RecvMany(std::span<T> out, std::chrono::nanoseconds poll = kSpinTime) {
    size_t n = recvMany(out, poll);
    if (n != 0 && Len() != 0) maybeWake();
    return n;
  }

  // ---- hs: batches of cheap items ----
  // RecvMany for items that cost less than a worker's wake-up (the handshake workers under a
  // flood): takes up to out.size() of the oldest items rather than a share with the workers
  // asleep, and wakes another worker only while more than a batch is queued for each worker
  // already awake or woken.
  // The caller counts as busy on what it took until it calls again or Leave: producers using
  // TrySendBatch count on it to come back for the next batch.
  size_t RecvBatch(Worker& w, std::span<T> out, std::chrono::nanoseconds poll) {
    Leave(w);
    size_t n = recvMany(out, poll, out.size());
    if (n != 0) {
      w.busy = true;
      busy_.fetch_add(1, std::memory_order_seq_cst);
      maybeWakeFor(out.size());
    }
    return n;
  }
  // Stops counting w as busy, before it takes work some other way.
  void Leave(Worker& w) {
    if (w.busy) {
      w.busy = false;
      busy_.fetch_sub(1, std::memory_order_seq_cst);
    }
  }
  // TrySendMany for items taken in batches of `per`: wakes a sleeping worker only while more
  // than a batch is queued for each worker awake, woken or busy, so that a producer's stream of
  // batches does not wake a worker for each.
  size_t TrySendBatch(std::span<T> vs, size_t per) {
    if (closed_.load(std::memory_order_relaxed)) base::Fatal("send on closed work queue");
    size_t n = 0;
    for (size_t got = 1; n < vs.size() && got != 0; n += got) got = tryPushMany(vs.subspan(n));
    if (n != 0) maybeWakeFor(per);
    return n;
  }
  // ---- end hs ----

  // Ends the stream: receivers drain what is queued, then see it closed; senders waiting for
  // room fail. Fatal twice.
  void Close() {
    if (closed_.exchange(true, std::memory_order_seq_cst))
      base::Fatal("close of closed work queue");
    int sleeping = sleepers_.exchange(0, std::memory_order_seq_cst);
    if (sleeping > 0) {
      inFlight_.fetch_add(size_t(sleeping), std::memory_order_seq_cst);
      ready_.Post(sleeping);
    }
    popEpoch_.fetch_add(1, std::memory_order_seq_cst);
    popEpoch_.notify_all();
  }

  // Workers asleep or about to sleep (a moment's view, for tests).
  int Sleepers() const { return sleepers_.load(std::memory_order_seq_cst); }

  // The number of queued items (a moment's view).
  size_t Len() const {
    size_t tail = tail_.load(std::memory_order_seq_cst);
    size_t head = head_.load(std::memory_order_seq_cst);
    return tail > head ? tail - head : 0;
  }

 private:
  struct alignas(64) Cell {
    std::atomic<size_t> seq{0};
    T value{};
  };

  void allocate(size_t cap) {
    n_ = std::max<size_t>(cap, 1);
    pow2_ = (n_ & (n_ - 1)) == 0;
    cells_ = std::make_unique<Cell[]>(n_);
    for (size_t i = 0; i < n_; i++) cells_[i].seq.store(i, std::memory_order_relaxed);
    tail_.store(0);
    head_.store(0);
  }

  Cell& cell(size_t pos) { return cells_[pow2_ ? pos & (n_ - 1) : pos % n_]; }

  // Appends the longest prefix of vs whose cells are free, claiming them with one update of
  // tail_: a batch costs the producer one write of the line every worker reads.
  size_t tryPushMany(std::span<T> vs) {
    size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      size_t k = 0;
      for (; k < vs.size(); k++) {
        if (cell(pos + k).seq.load(std::memory_order_acquire) != pos + k) break;
      }
      if (k == 0) {
        auto dif = intptr_t(cell(pos).seq.load(std::memory_order_acquire)) - intptr_t(pos);
        if (dif < 0) return 0;  // full
        if (dif > 0) {
          pos = tail_.load(std::memory_order_relaxed);
          continue;
        }
        // Freed just now: look again.
      } else if (tail_.compare_exchange_weak(pos, pos + k, std::memory_order_seq_cst,
                                             std::memory_order_relaxed)) {
        // Sequentially consistent, like the counters the wake-ups read: a worker about to
        // sleep either sees this push or is seen by the wake-up check after it.
        for (size_t i = 0; i < k; i++) {
          Cell& c = cell(pos + i);
          c.value = std::move(vs[i]);
          c.seq.store(pos + i + 1, std::memory_order_release);
        }
        return k;
      }
    }
  }

  // Takes the longest run of out.size() or fewer oldest items that are ready, claiming them
  // with one update of head_.
  size_t tryPopMany(std::span<T> out) {
    size_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      size_t k = 0;
      for (; k < out.size(); k++) {
        if (cell(pos + k).seq.load(std::memory_order_acquire) != pos + k + 1) break;
      }
      if (k == 0) {
        auto dif = intptr_t(cell(pos).seq.load(std::memory_order_acquire)) - intptr_t(pos + 1);
        if (dif < 0) return 0;  // empty, or a push still finishing
        if (dif > 0) {
          pos = head_.load(std::memory_order_relaxed);
          continue;
        }
      } else if (head_.compare_exchange_weak(pos, pos + k, std::memory_order_seq_cst,
                                             std::memory_order_relaxed)) {
        // Sequentially consistent: a sender about to wait for room either sees this pop or is
        // seen by the check of fullWaiters_ after it.
        for (size_t i = 0; i < k; i++) {
          Cell& c = cell(pos + i);
          out[i] = std::move(c.value);
          c.seq.store(pos + i + n_, std::memory_order_release);
        }
        return k;
      }
    }
  }

  // Takes at least minShare items when as many are queued.
  size_t recvMany(std::span<T> out, std::chrono::nanoseconds poll, size_t minShare = 1) {
    bool polled = poll.count() <= 0;
    for (;;) {
      size_t share = std::max<size_t>(
          minShare, Len() / (size_t(std::max(0, sleepers_.load(std::memory_order_relaxed))) + 1));
      size_t want = std::min(out.size(), share), n = 0;
      for (size_t got = 1; n < want && got != 0; n += got)
        got = tryPopMany(out.subspan(n, want - n));
      if (n != 0) {
        if (fullWaiters_.load(std::memory_order_seq_cst) != 0) {
          popEpoch_.fetch_add(1, std::memory_order_seq_cst);
          popEpoch_.notify_all();
        }
        return n;
      }
      if (closed_.load(std::memory_order_acquire) && Len() == 0) return 0;
      if (Len() != 0) {
        Pause();  // a push still finishing
        continue;
      }
      if (!polled) {
        // A worker just done with its work polls a while first: work that arrives meanwhile
        // costs its producer no wake-up and this worker no sleep.
        polled = true;
        // Only the first to poll goes on after traffic: one core a queue for a run of exchanges.
        const size_t ahead = spinners_.fetch_add(1, std::memory_order_seq_cst);
        if (ahead < kMaxSpinners) pollFor(poll, ahead == 0 && trafficPoll_);
        spinners_.fetch_sub(1, std::memory_order_seq_cst);
        continue;
      }
      sleep();
    }
  }

  static void Pause() {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }

  // Polls until work is queued, the queue closes, or `poll` has passed and (with afterTraffic)
  // no polling after traffic goes on.
  void pollFor(std::chrono::nanoseconds poll, bool afterTraffic) {
    const int64_t until = base::MonoNanos() + poll.count();
    for (int i = 0;; i++) {
      if (Len() != 0 || closed_.load(std::memory_order_relaxed)) return;
      Pause();
      if (i % 16 == 15) {
        const int64_t now = base::MonoNanos();
        if (now >= until && !(afterTraffic && traffic_.Polling(now))) return;
      }
    }
  }

  // Wakes a sleeping worker unless a polling worker, one already woken or a busy worker that
  // will come back takes the queued work.
  void maybeWake() {
    if (spinners_.load(std::memory_order_seq_cst) != 0) return;
    maybeWakeFor(1);
  }

  // Wakes a sleeping worker while more than `per` items are queued for each worker awake
  // (polling, woken or busy).
  void maybeWakeFor(size_t per) {
    int s = sleepers_.load(std::memory_order_seq_cst);
    while (s > 0) {
      size_t awake = inFlight_.load(std::memory_order_seq_cst) +
                     spinners_.load(std::memory_order_seq_cst) +
                     busy_.load(std::memory_order_seq_cst);
      if (Len() <= awake * per) return;
      if (sleepers_.compare_exchange_weak(s, s - 1, std::memory_order_seq_cst)) {
        inFlight_.fetch_add(1, std::memory_order_seq_cst);
        ready_.Post(1);
        return;
      }
    }
  }

  // Sleeps until woken, unless work or the close arrived after the caller last looked. Every
  // place taken in sleepers_ is given back either by this worker or by exactly one post.
  void sleep() {
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (Len() != 0 || closed_.load(std::memory_order_seq_cst)) {
      int s = sleepers_.load(std::memory_order_relaxed);
      while (s > 0) {
        if (sleepers_.compare_exchange_weak(s, s - 1, std::memory_order_seq_cst)) return;
      }
      // A producer claimed the place already: its post is this worker's to take.
    }
    ready_.Wait();
    inFlight_.fetch_sub(1, std::memory_order_seq_cst);
  }

  // Waits until a worker takes something out (or the queue closes), unless there is room now.
  void waitForRoom() {
    uint32_t epoch = popEpoch_.load(std::memory_order_seq_cst);
    fullWaiters_.fetch_add(1, std::memory_order_seq_cst);
    if (Len() >= n_ && !closed_.load(std::memory_order_seq_cst)) {
      popEpoch_.wait(epoch, std::memory_order_seq_cst);
    } else {
      Pause();  // room, or a pop still finishing
    }
    fullWaiters_.fetch_sub(1, std::memory_order_seq_cst);
  }

  std::unique_ptr<Cell[]> cells_;
  size_t n_ = 1;                             // capacity
  bool pow2_ = true;                         // whether n_ is a power of two (a mask finds the cell)
  alignas(64) std::atomic<size_t> tail_{0};  // next position to push
  alignas(64) std::atomic<size_t> head_{0};  // next position to pop
  // What decides the wake-ups, written by workers and read by producers.
  alignas(64) std::atomic<int> sleepers_{0};  // workers asleep or about to sleep, not yet woken
  std::atomic<size_t> inFlight_{0};           // workers woken that have not yet looked again
  std::atomic<size_t> spinners_{0};           // workers polling for work before they sleep
  std::atomic<size_t> busy_{0};               // Workers working on what they took
  std::atomic<bool> closed_{false};
  alignas(64) std::atomic<uint32_t> popEpoch_{0};  // bumped by pops a full sender waits for
  std::atomic<size_t> fullWaiters_{0};             // senders waiting for room
  // Polling after traffic (base::MonoNanos), written by producers and read by polling workers.
  alignas(64) base::TrafficPoll traffic_;
  bool trafficPoll_ = false;  // whether traffic_ has a window
  // Sleeping workers wait on a semaphore: a post never blocks the producer and wakes one
  // worker, not all.
  WakeSemaphore ready_;
};

// A bounded multi-writer queue that closes when its last writer reference is released; the
// device holds one reference from creation to Close.
template <class T>
class DeviceQueue {
 public:
  explicit DeviceQueue(size_t cap) : c(cap) {}
  void AddWriters(int n) { writers_.fetch_add(n, std::memory_order_relaxed); }
  void ReleaseWriter() {
    if (writers_.fetch_sub(1, std::memory_order_acq_rel) == 1) c.Close();
  }
  WorkQueue<T> c;

 private:
  std::atomic<int> writers_{1};
};

}  // namespace wireguard::device
