/*
 * Numbers handles from 1 atomically, leaving 0 to default-constructed ones.
 */
#include "util/set/set.h"

namespace util::set {

Handle NewHandle() {
  static std::atomic<uint64_t> next{0};
  return Handle(next.fetch_add(1, std::memory_order_relaxed) + 1);
}

}  // namespace util::set
