// The sliding-window filter that every session applies to received transport counters: 8192
// bits in 128 blocks, of which 127 blocks (8128 counters behind the greatest seen) are live.
#pragma once

#include <array>
#include <cstdint>

namespace wireguard::replay {

class Filter {
 public:
  // Forgets every counter seen.
  void Reset();
  // Whether counter is new (and then records it): below limit, inside the window and not seen
  // before. Not safe for concurrent use.
  bool ValidateCounter(uint64_t counter, uint64_t limit);

 private:
  static constexpr uint64_t kBlockBits = 64;
  static constexpr uint64_t kRingBlocks = 128;
  static constexpr uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;

  uint64_t last_ = 0;
  std::array<uint64_t, kRingBlocks> ring_{};
};

}  // namespace wireguard::replay
