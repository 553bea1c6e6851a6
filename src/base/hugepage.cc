#include "base/hugepage.h"

#include <sys/mman.h>

#include <new>

namespace base {

namespace {

constexpr uintptr_t kMask = kHugePageSize - 1;

size_t RoundUp(size_t n) { return (n + kMask) & ~kMask; }

}  // namespace

HugePageRange HugePagesWithin(uintptr_t p, size_t n) {
  if (n < kHugePageSize || p > UINTPTR_MAX - n) return {};
  const uintptr_t begin = (p + kMask) & ~kMask, end = (p + n) & ~kMask;
  return begin < end ? HugePageRange{begin, end} : HugePageRange{};
}

void* MapHugePages(size_t n) {
  if (n > SIZE_MAX - 2 * kHugePageSize) throw std::bad_alloc();
  const size_t len = RoundUp(n), span = len + kHugePageSize;
  // Mapped one huge page longer, then trimmed to the aligned part.
  void* m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t at = reinterpret_cast<uintptr_t>(m);
  const HugePageRange r = HugePagesWithin(at, span);
  if (r.begin > at) munmap(m, r.begin - at);
  if (at + span > r.begin + len)
    munmap(reinterpret_cast<void*>(r.begin + len), at + span - r.begin - len);
  // Advice only: where the kernel has no huge page free the block keeps small ones.
  madvise(reinterpret_cast<void*>(r.begin), len, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(r.begin);
}

void UnmapHugePages(void* p, size_t n) { munmap(p, RoundUp(n)); }

}  // namespace base
