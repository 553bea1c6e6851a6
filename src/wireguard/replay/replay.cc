/*
 * Marks accepted counters in a ring of 64-bit words, zeroing words as the greatest counter moves
 * forward.
 */
#include "wireguard/replay/replay.h"

#include <algorithm>

namespace wireguard::replay {

void Filter::Reset() {
  last_ = 0;
  // One word is enough: with last_ at 0, ValidateCounter zeroes each other word before it first
  // reads it.
  ring_[0] = 0;
}

bool Filter::ValidateCounter(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t block = counter / kBlockBits;
  if (counter > last_) {
    uint64_t current = last_ / kBlockBits;
    uint64_t diff = std::min(block - current, kRingBlocks);
    for (uint64_t i = current + 1; i <= current + diff; i++) ring_[i % kRingBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  uint64_t bit = uint64_t{1} << (counter % kBlockBits);
  uint64_t& w = ring_[block % kRingBlocks];
  bool fresh = (w & bit) == 0;
  w |= bit;
  return fresh;
}

}  // namespace wireguard::replay
