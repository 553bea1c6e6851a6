// Read sections and grace periods behind AtomicValue (internal).
//
// A reader marks itself active in a cache line of its own, with no atomic read-modify-write and
// no fence; a writer that retires a box waits for a grace period: it issues one process-wide
// memory barrier (membarrier(2), which orders every other thread's marking before the writer's
// scan), then waits until every reader that was active before the swap has left its section.
// Readers on the packet path thus never write a shared line and never wait.
#pragma once

#include <atomic>
#include <cstdint>

namespace syncs::detail {

// One thread's read-section state; never freed, reused by later threads.
struct alignas(64) ReaderRec {
  // 0 outside a section; inside, the grace-period counter seen on entry. Written only by the
  // owning thread.
  std::atomic<uint64_t> ctr{0};
  std::atomic<bool> in_use{false};
  ReaderRec* next = nullptr;  // the registry list; immutable once published
};

// Read by every reader, written once per grace period: a cache line of its own.
struct alignas(64) GlobalState {
  std::atomic<uint64_t> gp{1};  // the grace-period counter; only grows
  bool reader_fence = false;    // readers fence themselves: membarrier(2) is unavailable
};
extern GlobalState g_state;

// The calling thread's record (registered on first use).
ReaderRec* RegisterReader();
inline constinit thread_local ReaderRec* tls_reader = nullptr;

inline ReaderRec* Reader() {
  ReaderRec* r = tls_reader;
  return r != nullptr ? r : RegisterReader();
}

// Enters a read section; returns whether this is the outermost one (to pass to ReadUnlock).
inline bool ReadLock(ReaderRec* r) {
  if (r->ctr.load(std::memory_order_relaxed) != 0) return false;  // nested
  uint64_t gp = g_state.gp.load(std::memory_order_acquire);
  if (g_state.reader_fence) {
    // Without membarrier(2) the marking itself must be a full barrier.
    r->ctr.exchange(gp, std::memory_order_seq_cst);
  } else {
    // The marking must be visible before the pointer is read; the writer's membarrier provides
    // that ordering on our behalf, so only the compiler needs holding back here.
    r->ctr.store(gp, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  return true;
}

inline void ReadUnlock(ReaderRec* r, bool outer) {
  if (outer) r->ctr.store(0, std::memory_order_release);
}

// Waits until every read section that began before the call has ended. Must not be called
// from inside a read section of the calling thread on the same data (sections of the caller
// itself are not waited for).
void Synchronize();

}  // namespace syncs::detail
