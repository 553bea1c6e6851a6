// Transparent huge pages for large arrays. The kernel backs memory with huge pages only where a
// mapping asks for them (madvise), so a large table probed at random takes a TLB miss on most
// probes unless its block is mapped apart, aligned, and advised before it is first touched.
#pragma once

#include <cstddef>
#include <cstdint>

namespace base {

inline constexpr size_t kHugePageSize = size_t(2) << 20;

// The huge pages wholly inside [p, p + n): their first byte and the end of the last, equal when
// none fits.
struct HugePageRange {
  uintptr_t begin = 0, end = 0;
};
HugePageRange HugePagesWithin(uintptr_t p, size_t n);

// A block of n bytes (n at least one huge page) in a mapping of its own, aligned to a huge page
// and advised for huge pages, its pages untouched; throws std::bad_alloc when none can be had.
void* MapHugePages(size_t n);
// Gives back a block of MapHugePages(n).
void UnmapHugePages(void* p, size_t n);

// An allocator whose blocks of a huge page or more come from MapHugePages; smaller blocks are
// plain operator new ones, so that small containers cost nothing more.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}
  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    return static_cast<T*>(bytes >= kHugePageSize ? MapHugePages(bytes) : ::operator new(bytes));
  }
  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    bytes >= kHugePageSize ? UnmapHugePages(p, bytes) : ::operator delete(p);
  }
  template <class U>
  friend bool operator==(const HugePageAllocator&, const HugePageAllocator<U>&) {
    return true;
  }
};

}  // namespace base
