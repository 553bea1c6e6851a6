// A peer's bounded FIFO of containers whose parts are sealed or opened on the device's workers.
// The worker that completes the oldest container processes it, and every completed one behind
// it, in order: the peer's sequential sender or receiver runs inline, with no thread, task or
// wake-up of its own. A queue of two ordered steps lets the second (the write) of one run go on
// while another worker does the first of the next, each step still one run at a time in order.
#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "wireguard/device/device.h"

namespace wireguard::device {

template <class C>
class SerialQueue {
 public:
  // process handles one container in order; finished runs once after Close, when the queue is
  // drained and no worker still holds one of its parts.
  SerialQueue(size_t cap, std::function<void(C*)> process, std::function<void()> finished)
      : SerialQueue(
            cap, 0,
            [p = std::move(process)](std::span<C* const> run) {
              for (C* c : run) p(c);
            },
            std::move(finished)) {}
  // ---- queue: runs of completed containers ----
  // processRun handles the completed containers at the head in order, as many at once as hold
  // at most maxElems elements together (a larger one comes alone; 0: one at a time), so a
  // sequential task that fell behind catches up in fewer, larger steps.
  SerialQueue(size_t cap, size_t maxElems, std::function<void(std::span<C* const>)> processRun,
              std::function<void()> finished)
      : cap_(std::max<size_t>(cap, 1)),
        maxElems_(maxElems),
        first_(std::move(processRun)),
        finished_(std::move(finished)) {}
  // ---- queue: two ordered steps ----
  // first handles a run as processRun does, leaving what the second step needs in hand-off
  // slot `slot` (0 to slots-1, reused in turn); second then takes the run and its slot, again
  // one run at a time in push order, possibly on another worker while first handles the next
  // run. While a write is in progress the first step takes only a run its bound cuts: a shorter
  // one waits for the writer, so runs stay as large as when one caller did both steps, and the
  // steps overlap where a backlog stands. While every slot awaits or is in its write the first
  // step pauses; the writer takes it up once it has written them.
  SerialQueue(size_t cap, size_t maxElems, size_t slots,
              std::function<void(std::span<C* const>, size_t)> first,
              std::function<void(std::span<C* const>, size_t)> second,
              std::function<void()> finished)
      : cap_(std::max<size_t>(cap, 1)),
        maxElems_(maxElems),
        firstInSlot_(std::move(first)),
        second_(std::move(second)),
        finished_(std::move(finished)),
        slotCount_(std::max<size_t>(slots, 1)) {}
  SerialQueue(const SerialQueue&) = delete;

  // Appends c, whose c->filling counts the parts it was split into, waiting while the queue is
  // full; false once closed. Each part must later be reported with PartDone.
  bool Push(C* c, int parts) { return push(c, parts, true); }
  // As Push, but refuses at once (false) while the queue is full, for a caller that serves
  // other queues too and must not wait on this one.
  bool TryPush(C* c, int parts) { return push(c, parts, false); }
  // Reports one part of c done; the caller that completes the oldest container processes the
  // completed ones in order. The queue may be gone once this returns.
  void PartDone(C* c) {
    c->filling.Done();
    std::unique_lock lock(mu_);
    partsOut_--;
    if (!draining_) drainLocked(lock);
  }

  // Takes the oldest container, complete or not, without waiting; or none.
  C* TryPop() {
    std::unique_lock lock(mu_);
    if (size_ == 0) return nullptr;
    return popLocked();
  }

  // ---- queue: test observation ----
  // The containers queued and the elements they hold, read under the queue's lock.
  std::pair<size_t, size_t> Depth() {
    std::lock_guard lock(mu_);
    size_t elems = 0;
    for (size_t i = 0; i < size_; i++) {
      elems += ring_[ringAt(head_ + i)]->elems.size();
    }
    return {size_, elems};
  }

  // Ends the stream: what is queued is still processed, then finished runs.
  void Close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    bool unblock = fullWaiters_ != 0;
    if (unblock) notFull_.notify_all();
    if (!draining_) drainLocked(lock);
  }

 private:
  bool push(C* c, int parts, bool wait) {
    std::unique_lock lock(mu_);
    // The ring is made on the first push: most lazily made peers only ever handshake.
    if (ring_.empty()) {
      ring_.resize(cap_);
      if (second_) slots_.resize(slotCount_);
    }
    if (!wait && size_ == cap_) return false;
    while (size_ == cap_ && !closed_) {
      fullWaiters_++;
      notFull_.wait(lock);
      fullWaiters_--;
    }
    if (closed_) return false;
    c->serial = this;
    ring_[ringAt(head_ + size_)] = c;
    size_++;
    partsOut_ += size_t(parts);
    return true;
  }

  // Takes whichever step is free and has work, until neither has: the write first, as it frees
  // a slot and leaves the first step to the next worker that completes a container. Then runs
  // finished if it is due. Returns with mu_ released.
  void drainLocked(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      if (!writing_ && written_ != 0) {
        writeLocked(lock);
        continue;
      }
      if (draining_ || size_ == 0 || !ring_[head_]->filling.Ready()) break;
      if (second_ && written_ == slotCount_) break;  // the writer frees a slot, then goes on
      // Beside a write, only a run the bound cuts: a shorter one grows while the write lasts,
      // and the writer takes it up after.
      if (second_ && writing_ && !fullRunReadyLocked()) break;
      firstLocked(lock);
    }
    if (closed_ && size_ == 0 && partsOut_ == 0 && !draining_ && !writing_ && written_ == 0 &&
        !finishedRun_) {
      finishedRun_ = true;
      // The owner may free the queue once finished has run.
      std::function<void()> finished = std::move(finished_);
      lock.unlock();
      finished();
      return;
    }
    lock.unlock();
  }

  // The first step over the completed containers at the head, in runs within the bound; in a
  // queue of two steps, one run, handed to the writer's slots.
  void firstLocked(std::unique_lock<std::mutex>& lock) {
    draining_ = true;
    do {
      const size_t slot = second_ ? slotAt(writeHead_ + written_) : 0;
      std::array<C*, kMaxRun>& run = second_ ? slots_[slot].run : run_;
      const size_t n = runAtHeadLocked();
      for (size_t i = 0; i < n; i++) run[i] = popLocked();
      lock.unlock();
      const std::span<C* const> got(run.data(), n);
      if (second_) {
        firstInSlot_(got, slot);
      } else {
        first_(got);
      }
      lock.lock();
      if (second_) {
        slots_[slot].n = n;
        written_++;  // the slot is the writer's now, and the step is free for the next run
        break;
      }
    } while (size_ != 0 && ring_[head_]->filling.Ready());
    draining_ = false;
  }

  // The second step over every run handed on, in order.
  void writeLocked(std::unique_lock<std::mutex>& lock) {
    writing_ = true;
    while (written_ != 0) {
      const size_t slot = writeHead_;
      lock.unlock();
      second_(std::span<C* const>(slots_[slot].run.data(), slots_[slot].n), slot);
      lock.lock();
      writeHead_ = slotAt(writeHead_ + 1);
      written_--;
    }
    writing_ = false;
  }

  // How many completed containers at the head make the next run: the first, then each
  // further one while the run stays within kMaxRun containers and maxElems_ elements. With
  // full, whether the run reaches its bound, so that it can grow no more.
  size_t runAtHeadLocked(bool* full = nullptr) const {
    size_t n = 0, elems = 0;
    bool cut = false;
    for (; n < size_ && n < kMaxRun; n++) {
      const C* c = ring_[ringAt(head_ + n)];
      if (!c->filling.Ready()) break;
      if (n != 0 && elems + c->elems.size() > maxElems_) {
        cut = true;
        break;
      }
      elems += c->elems.size();
    }
    if (full) *full = cut || n == kMaxRun || elems >= maxElems_;
    return n;
  }
  // Whether the completed containers at the head fill a run to its bound.
  bool fullRunReadyLocked() const {
    bool full = false;
    runAtHeadLocked(&full);
    return full;
  }
  // The ring position i steps on from the start, for i below twice the capacity.
  size_t ringAt(size_t i) const { return i >= cap_ ? i - cap_ : i; }

  size_t slotAt(size_t i) const { return i >= slotCount_ ? i - slotCount_ : i; }

  C* popLocked() {
    C* c = ring_[head_];
    ring_[head_] = nullptr;
    head_ = head_ + 1 == cap_ ? 0 : head_ + 1;
    size_--;
    if (fullWaiters_ != 0) notFull_.notify_one();
    return c;
  }

  static constexpr size_t kMaxRun = 64;  // the most containers handed on at once

  std::mutex mu_;  // guards everything below but the callbacks
  std::condition_variable notFull_;
  const size_t cap_;
  const size_t maxElems_;
  std::vector<C*> ring_;  // cap_ slots once anything was pushed
  size_t head_ = 0, size_ = 0;
  size_t partsOut_ = 0;     // parts pushed and not yet reported done
  size_t fullWaiters_ = 0;  // pushers asleep on a full queue
  bool draining_ = false;   // a caller is processing the head (the first step)
  bool writing_ = false;    // a caller is in the second step
  bool closed_ = false;
  bool finishedRun_ = false;
  std::function<void(std::span<C* const>)> first_;  // a queue of one step
  std::function<void(std::span<C*const>, size_t)> firstInSlot_, second_;
  std::function<void()> finished_;
  std::array<C*, kMaxRun> run_;  // the run in the one step, used by the draining caller
  // The hand-off slots' runs, a ring from writeHead_ whose first written_ await or are in the
  // second step; the next after them is the first step's.
  struct Slot {
    std::array<C*, kMaxRun> run;
    size_t n = 0;
  };
  const size_t slotCount_ = 0;
  std::vector<Slot> slots_;  // slotCount_ of them once anything was pushed
  size_t writeHead_ = 0, written_ = 0;
};

}  // namespace wireguard::device
