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
    lock.unlock();
    return make_();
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
  const uint32_t max_;
  std::function<T*()> make_;
  std::mutex mu_;  // guards free_, count_
  std::condition_variable cond_;
  std::vector<T*> free_;
  uint32_t count_ = 0;
};

// An allocator whose new bytes are left uninitialised: a packet buffer is written before it is
// read, and the pages of a large one that no read reaches are never touched.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
};

// A reference-counted packet buffer; it returns to its pool when the last holder lets go.
struct packetBuf {
  std::vector<uint8_t, UninitAllocator<uint8_t>> slab;
  std::atomic<int32_t> refCount{0};
  WaitPool<packetBuf>* home = nullptr;

  void incRef() { refCount.fetch_add(1, std::memory_order_relaxed); }
  // n references at once, for the packets of one read.
  void addRefs(int32_t n) { refCount.fetch_add(n, std::memory_order_relaxed); }
  void decRef() {
    int32_t n = refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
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
  conn::ReceivedPacket packetMeta;
  uint64_t counter = 0;
  std::shared_ptr<Keypair> keypair;
};

struct QueueOutboundElementsContainer {
  Filling filling;
  std::vector<QueueOutboundElement*> elems;
  // The one keypair that seals every element: one reference per batch, not per packet.
  std::shared_ptr<Keypair> keypair;
  // The peer's queue that sends it in order, told of each finished part.
  SerialQueue<QueueOutboundElementsContainer>* serial = nullptr;
};

struct QueueInboundElementsContainer {
  Filling filling;
  std::vector<QueueInboundElement*> elems;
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
inline constexpr size_t kMaxParts = 16, kMinPartElems = 24;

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

  size_t bufSize;
  WaitPool<QueueInboundElementsContainer> inboundElementsContainer;
  WaitPool<QueueOutboundElementsContainer> outboundElementsContainer;
  WaitPool<QueueInboundElement> inboundElements;
  WaitPool<QueueOutboundElement> outboundElements;
  WaitPool<packetBuf> packetBufs;
  std::unique_ptr<WaitPool<packetBuf>> ownSmall;
  WaitPool<packetBuf>* smallPacketBufs;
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

// A bounded FIFO from the device's producers to its workers. It wakes a sleeping worker only
// for work that no worker already woken will take, outside its lock, and a worker that leaves
// work behind wakes the next: workers that are awake take what arrives without sleeping, and
// a burst enqueued at once costs the producer one lock and at most one wake-up.
template <class T>
class WorkQueue {
 public:
  // At most this many workers poll for work at once, each for at most kSpinTime.
  static constexpr size_t kMaxSpinners = 2;
  static constexpr std::chrono::microseconds kSpinTime{50};

  explicit WorkQueue(size_t cap) : ring_(std::max<size_t>(cap, 1)) {}
  WorkQueue(const WorkQueue&) = delete;

  // Changes the capacity; only before the queue is first used.
  void SetCapacity(size_t cap) {
    std::lock_guard lock(mu_);
    if (size_ != 0) base::Fatal("WorkQueue.SetCapacity on a queue in use");
    ring_ = std::vector<T>(std::max<size_t>(cap, 1));
    head_ = 0;
  }

  // Appends v, waiting while the queue is full. Fatal once closed.
  void Send(T v) {
    std::unique_lock lock(mu_);
    while (size_ == ring_.size() && !closed_) {
      fullWaiters_++;
      notFull_.wait(lock);
      fullWaiters_--;
    }
    if (closed_) base::Fatal("send on closed work queue");
    pushLocked(std::move(v));
    bool wake = wakeNeededLocked();
    lock.unlock();
    if (wake) ready_.Post(1);
  }

  // Appends every one of vs in order, waiting for room as needed. Fatal once closed.
  void SendMany(std::span<T> vs) {
    if (vs.empty()) return;
    std::unique_lock lock(mu_);
    for (;;) {
      while (size_ == ring_.size() && !closed_) {
        fullWaiters_++;
        notFull_.wait(lock);
        fullWaiters_--;
      }
      if (closed_) base::Fatal("send on closed work queue");
      size_t n = std::min(vs.size(), ring_.size() - size_);
      for (size_t i = 0; i < n; i++) pushLocked(std::move(vs[i]));
      vs = vs.subspan(n);
      bool wake = wakeNeededLocked();
      lock.unlock();
      if (wake) ready_.Post(1);
      if (vs.empty()) return;
      lock.lock();
    }
  }

  // Appends v unless the queue is full; reports whether it did. Fatal once closed.
  bool TrySend(T v) { return TrySendMany(std::span<T>(&v, 1)) == 1; }

  // Appends the longest prefix of vs that fits, in order, and returns its length. Fatal once
  // closed.
  size_t TrySendMany(std::span<T> vs) {
    if (vs.empty()) return 0;
    std::unique_lock lock(mu_);
    if (closed_) base::Fatal("send on closed work queue");
    size_t n = std::min(vs.size(), ring_.size() - size_);
    for (size_t i = 0; i < n; i++) pushLocked(std::move(vs[i]));
    bool wake = n != 0 && wakeNeededLocked();
    lock.unlock();
    if (wake) ready_.Post(1);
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
  size_t RecvMany(Worker& w, std::span<T> out) { return recvMany(out, &w); }

  // Takes up to out.size() of the oldest items, waiting while the queue is empty, but no more
  // than an even share with the workers asleep; 0 once closed and drained.
  size_t RecvMany(std::span<T> out) { return recvMany(out, nullptr); }

  // Ends the stream: receivers drain what is queued, then see it closed. Fatal twice.
  void Close() {
    ptrdiff_t sleeping;
    {
      std::lock_guard lock(mu_);
      if (closed_) base::Fatal("close of closed work queue");
      closed_ = true;
      sleeping = ptrdiff_t(idle_ - wakesInFlight_);
      wakesInFlight_ = idle_;
    }
    if (sleeping > 0) ready_.Post(sleeping);
    notFull_.notify_all();
  }

  // The number of queued items, without locking.
  size_t Len() const { return len_.load(std::memory_order_relaxed); }

 private:
  void pushLocked(T v) {
    size_t tail = head_ + size_;
    if (tail >= ring_.size()) tail -= ring_.size();
    ring_[tail] = std::move(v);
    size_++;
    len_.store(size_, std::memory_order_relaxed);
  }

  size_t recvMany(std::span<T> out, Worker* w) {
    std::unique_lock lock(mu_);
    if (w != nullptr && w->busy) {
      w->busy = false;
      busy_--;
    }
    bool spun = false;
    while (size_ == 0 && !closed_) {
      if (!spun && spinners_ < kMaxSpinners) {
        // A worker just done with its work polls a while first: work that arrives meanwhile
        // costs its producer no wake-up and this worker no sleep.
        spun = true;
        spinners_++;
        lock.unlock();
        spinForWork();
        lock.lock();
        spinners_--;
        continue;
      }
      idle_++;
      lock.unlock();
      ready_.Wait();
      lock.lock();
      idle_--;
      wakesInFlight_--;  // each wait takes exactly one post
    }
    if (size_ == 0) return 0;
    if (w != nullptr) {
      w->busy = true;
      busy_++;
    }
    size_t n = std::min({out.size(), size_, std::max<size_t>(1, size_ / (idle_ + 1))});
    for (size_t i = 0; i < n; i++) {
      out[i] = std::move(ring_[head_]);
      ring_[head_] = T{};
      head_ = head_ + 1 == ring_.size() ? 0 : head_ + 1;
    }
    size_ -= n;
    len_.store(size_, std::memory_order_relaxed);
    bool wake = size_ != 0 && wakeNeededLocked();
    bool unblock = fullWaiters_ != 0;
    lock.unlock();
    if (wake) ready_.Post(1);
    if (unblock) notFull_.notify_all();
    return n;
  }

  // Polls len_ until work is queued or kSpinTime passes.
  void spinForWork() {
    auto until = std::chrono::steady_clock::now() + kSpinTime;
    for (int i = 0;; i++) {
      if (len_.load(std::memory_order_relaxed) != 0) return;
      __builtin_ia32_pause();
      if (i % 16 == 15 && std::chrono::steady_clock::now() >= until) return;
    }
  }

  // Whether to wake a sleeping worker: only when one sleeps, no worker is polling, and the
  // queued work outnumbers the wake-ups already on their way and the busy workers that will
  // come back for it.
  bool wakeNeededLocked() {
    if (spinners_ != 0) return false;
    if (idle_ <= wakesInFlight_ || size_ <= wakesInFlight_ + busy_) return false;
    wakesInFlight_++;
    return true;
  }

  std::mutex mu_;  // guards everything below but len_ and ready_
  // Sleeping workers wait on a semaphore: unlike a condition variable's signal, its post
  // never blocks the producer, and it wakes one worker, not all.
  WakeSemaphore ready_;
  std::condition_variable notFull_;
  std::vector<T> ring_;
  size_t head_ = 0, size_ = 0;
  size_t idle_ = 0;           // workers asleep in RecvMany
  size_t wakesInFlight_ = 0;  // posts of ready_ that no worker has taken yet
  size_t fullWaiters_ = 0;    // senders asleep on a full queue
  size_t spinners_ = 0;       // workers polling for work before they sleep
  size_t busy_ = 0;           // Workers working on what they took
  bool closed_ = false;
  std::atomic<size_t> len_{0};  // size_, for lock-free readers
};

// A bounded multi-writer queue that closes when its last writer reference is released; the
// device holds one reference from creation to Close. Q is the queue (a WorkQueue by default).
template <class T, class Q = WorkQueue<T>>
class DeviceQueue {
 public:
  explicit DeviceQueue(size_t cap) : c(cap) {}
  void AddWriters(int n) { writers_.fetch_add(n, std::memory_order_relaxed); }
  void ReleaseWriter() {
    if (writers_.fetch_sub(1, std::memory_order_acq_rel) == 1) c.Close();
  }
  Q c;

 private:
  std::atomic<int> writers_{1};
};

}  // namespace wireguard::device
