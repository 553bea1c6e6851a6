// Counts heap allocations of the whole program and of each thread, so a test or benchmark can
// show that the packet path allocates nothing. Include from exactly one file of a binary: it
// replaces the global operator new and delete.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

// GCC sees free() meet operator new once these are inlined into library code; the pair is
// consistent.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace net::packet::testing {
inline std::atomic<long> gAllocs{0};
inline thread_local long tAllocs = 0;
// The number of allocations so far.
inline long Allocations() { return gAllocs.load(std::memory_order_relaxed); }
// The number of allocations the calling thread made so far: other threads of the program (a
// previous test's lingering ones) do not count.
inline long ThreadAllocations() { return tAllocs; }
}  // namespace net::packet::testing

void* operator new(size_t n) {
  net::packet::testing::gAllocs.fetch_add(1, std::memory_order_relaxed);
  net::packet::testing::tAllocs++;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
// The library's temporary buffers (std::stable_sort's) come from the no-throw form and go back
// through the plain delete: both must be this file's.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  net::packet::testing::gAllocs.fetch_add(1, std::memory_order_relaxed);
  net::packet::testing::tAllocs++;
  return std::malloc(n ? n : 1);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
