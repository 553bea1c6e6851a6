// The intercepted-port predicate and the cell that publishes it to the packet path.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ipnlocal {

// A set of TCP ports picked for its size: up to three ports are packed into one 64-bit word and
// compared all at once; four and more live in a bit set with one bit per port, a single load per
// lookup whatever the count.
class portSet {
 public:
  using Bits = std::array<uint64_t, 65536 / 64>;

  // The word of a packed set: bit 0 set, and three 20-bit lanes from bit 4 on, each a port or,
  // when unused, 2^16.
  static constexpr uint64_t kPacked = 1;
  static constexpr uint64_t kLanes = uint64_t(1) << 4 | uint64_t(1) << 24 | uint64_t(1) << 44;
  static constexpr uint64_t kEmpty = kPacked | kLanes << 16;

  // The set of ports; ports is sorted and de-duplicated in place.
  explicit portSet(std::vector<uint16_t>& ports);
  // Whether port is in the set.
  [[gnu::always_inline]] bool Has(uint16_t port) const {
    return bits_ ? ((*bits_)[port >> 6] >> (port & 63) & 1) != 0 : PackedHas(packed_, port);
  }
  // The bit set, or null for a packed set, whose word Word() is.
  const Bits* BitSet() const { return bits_.get(); }
  uint64_t Word() const { return packed_; }

  // Whether the packed word w holds port: the lanes equal to port become zero after the XOR (an
  // unused lane keeps its 2^16), and the borrow test finds a zero lane exactly, since no lane
  // reaches its top bit.
  [[gnu::always_inline]] static bool PackedHas(uint64_t w, uint16_t port) {
    const uint64_t x = w ^ (uint64_t(port) * kLanes);
    return ((x - kLanes) & ~x & (kLanes << 19)) != 0;
  }

 private:
  uint64_t packed_ = kEmpty;
  std::unique_ptr<Bits> bits_;  // set when there are more than three ports
};

// Holds the current port set for lookups from any thread, which take no lock and write nothing.
// A packed set lives in the cell's word itself, so that its lookup is one load. A larger one is
// copied into one of two bit sets the cell owns, the one the current word does not name, and the
// word then names it by an even generation number (bit 0 clear): a lookup reads its bit and checks
// that the word still names the same generation, and otherwise looks again, since a bit set may be
// rewritten two replacements after the lookup read the word. Not copyable.
class portPredCell {
 public:
  portPredCell() = default;
  portPredCell(const portPredCell&) = delete;
  portPredCell& operator=(const portPredCell&) = delete;

  // Whether the current set holds port; false before the first Store.
  [[gnu::always_inline]] bool Has(uint16_t port) const {
    const uint64_t w = w_.load(std::memory_order_acquire);
    if (w & portSet::kPacked) [[likely]] {
      return portSet::PackedHas(w, port);
    }
    return BitSetHas(w, port);
  }
  // Replaces the set whole.
  void Store(const portSet& s) {
    std::lock_guard lk(mu_);
    const portSet::Bits* from = s.BitSet();
    if (from == nullptr) {
      w_.store(s.Word(), std::memory_order_release);
      return;
    }
    if (!bits_) bits_ = std::make_unique<std::atomic<uint64_t>[]>(2 * kWords);
    gen_++;
    std::atomic<uint64_t>* to = bits_.get() + (gen_ & 1) * kWords;
    // A lookup whose load reads one of these stores then reads the word as it is now or later,
    // never the generation it started from.
    for (size_t i = 0; i < kWords; i++) to[i].store((*from)[i], std::memory_order_release);
    w_.store(gen_ << 1, std::memory_order_release);
  }

 private:
  static constexpr size_t kWords = 65536 / 64;

  bool BitSetHas(uint64_t w, uint16_t port) const {
    for (;;) {
      const uint64_t bits =
          bits_[(w >> 1 & 1) * kWords + (port >> 6)].load(std::memory_order_acquire);
      const uint64_t now = w_.load(std::memory_order_acquire);
      if (now == w) [[likely]] {
        return (bits >> (port & 63) & 1) != 0;
      }
      w = now;
      if (w & portSet::kPacked) return portSet::PackedHas(w, port);
    }
  }

  std::atomic<uint64_t> w_{portSet::kEmpty};
  std::unique_ptr<std::atomic<uint64_t>[]> bits_;  // two bit sets, made by the first large set
  uint64_t gen_ = 0;                               // the last large set's generation
  std::mutex mu_;                                  // serialises Store
};

}  // namespace ipnlocal
