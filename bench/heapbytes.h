// Counts the heap bytes (and allocations) requested through operator new between StartHeapCount
// and StopHeapCount. Include from exactly one file of a benchmark program: it replaces the global
// operator new and delete.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

// GCC sees the free() of new'd memory as a mismatch; here new is malloc.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace bench {
inline std::atomic<size_t> gHeapBytes{0};
inline std::atomic<bool> gHeapCounting{false};
inline std::atomic<size_t> gHeapAllocs{0};

// Starts counting from zero.
inline void StartHeapCount() {
  gHeapBytes.store(0, std::memory_order_relaxed);
  gHeapAllocs.store(0, std::memory_order_relaxed);
  gHeapCounting.store(true, std::memory_order_relaxed);
}
// Stops counting; the bytes requested since StartHeapCount.
inline size_t StopHeapCount() {
  gHeapCounting.store(false, std::memory_order_relaxed);
  return gHeapBytes.load(std::memory_order_relaxed);
}
// The allocations counted by the last StartHeapCount ... StopHeapCount.
inline size_t HeapAllocs() { return gHeapAllocs.load(std::memory_order_relaxed); }
}  // namespace bench

void* operator new(size_t n) {
  if (bench::gHeapCounting.load(std::memory_order_relaxed)) {
    bench::gHeapBytes.fetch_add(n, std::memory_order_relaxed);
    bench::gHeapAllocs.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
