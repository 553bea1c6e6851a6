#include "syncs/rcu.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace syncs::detail {

GlobalState g_state;

namespace {

std::atomic<ReaderRec*> g_readers{nullptr};  // the registry, a push-only list
std::mutex g_gp_mu;                          // serialises grace periods

long Membarrier(int cmd) { return syscall(__NR_membarrier, cmd, 0, 0); }

// Registers for expedited barriers once, before the first reader registers; falls back to
// reader-side fences when the kernel (or a seccomp filter) refuses.
bool Asym() {
  static const bool ok = [] {
    bool r = Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
    g_state.reader_fence = !r;
    return r;
  }();
  return ok;
}

void HeavyBarrier() {
  if (Asym()) {
    Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED);
  } else {
    // A locked read-modify-write: a full barrier for this thread (readers fence themselves).
    static std::atomic<uint64_t> dummy{0};
    dummy.fetch_add(1, std::memory_order_seq_cst);
  }
}

// Hands the record back when its thread exits.
struct Releaser {
  ReaderRec* rec = nullptr;
  ~Releaser() {
    if (rec == nullptr) return;
    tls_reader = nullptr;
    rec->in_use.store(false, std::memory_order_release);
  }
};
thread_local Releaser tls_releaser;

}  // namespace

ReaderRec* RegisterReader() {
  Asym();
  ReaderRec* rec = nullptr;
  for (ReaderRec* r = g_readers.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    bool free = false;
    if (r->in_use.compare_exchange_strong(free, true, std::memory_order_acq_rel)) {
      rec = r;
      break;
    }
  }
  if (rec == nullptr) {
    rec = new ReaderRec;  // lives for the process
    rec->in_use.store(true, std::memory_order_relaxed);
    ReaderRec* head = g_readers.load(std::memory_order_relaxed);
    do {
      rec->next = head;
    } while (!g_readers.compare_exchange_weak(head, rec, std::memory_order_release,
                                              std::memory_order_relaxed));
  }
  tls_reader = rec;
  tls_releaser.rec = rec;
  return rec;
}

void Synchronize() {
  std::lock_guard lk(g_gp_mu);
  // Orders the caller's pointer swap before every reader's later marking, and every earlier
  // marking before the scan below.
  HeavyBarrier();
  uint64_t now = g_state.gp.fetch_add(1, std::memory_order_seq_cst) + 1;
  ReaderRec* self = tls_reader;
  for (ReaderRec* r = g_readers.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    if (r == self) continue;
    for (int spins = 0;; spins++) {
      uint64_t c = r->ctr.load(std::memory_order_acquire);
      if (c == 0 || c >= now) break;  // outside, or entered after the swap
      if (spins < 64) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
  }
}

}  // namespace syncs::detail
