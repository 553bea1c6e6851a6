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
  // 0 outside a section; inside, the grace-period counter seen on entry.
  std::atomic<uint64_t> ctr{0};
  uint32_t nest = 0;  // depth of nested sections; touched only by the owning thread
  std::atomic<bool> in_use{false};
  ReaderRec* next = nullptr;  // the registry list; immutable once published
};

// The grace-period counter; starts at 1 and only grows.
extern std::atomic<uint64_t> g_gp;
// True when readers must fence themselves because membarrier(2) is unavailable.
extern bool g_reader_fence;

// The calling thread's record (registered on first use).
ReaderRec* RegisterReader();
inline thread_local ReaderRec* tls_reader = nullptr;

inline ReaderRec* Reader() {
  ReaderRec* r = tls_reader;
  return r != nullptr ? r : RegisterReader();
}

inline void ReadLock(ReaderRec* r) {
  if (r->nest++ != 0) return;
  r->ctr.store(g_gp.load(std::memory_order_acquire), std::memory_order_relaxed);
  // The marking must be visible before the pointer is read; the writer's membarrier provides
  // that ordering on our behalf, so only the compiler needs holding back here.
  if (g_reader_fence) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  } else {
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
}

inline void ReadUnlock(ReaderRec* r) {
  if (--r->nest == 0) r->ctr.store(0, std::memory_order_release);
}

// Waits until every read section that began before the call has ended. Must not be called
// from inside a read section of the calling thread on the same data (sections of the caller
// itself are not waited for).
void Synchronize();

}  // namespace syncs::detail
