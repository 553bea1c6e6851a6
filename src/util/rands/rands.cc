#include "util/rands/rands.h"

#include <array>
#include <span>
#include <vector>

#include "base/encoding.h"
#include "base/errors.h"
#include "base/rand.h"

namespace util::rands {
namespace {

using u128 = unsigned __int128;

// The 128-bit PCG generator with the DXSM output function.
class PCG {
 public:
  PCG(uint64_t hi, uint64_t lo) : state_((u128(hi) << 64) | lo) {}

  uint64_t Uint64() {
    static constexpr u128 kMul = (u128(0x2360ed051fc65da4) << 64) | 0x4385df649fccf645;
    static constexpr u128 kInc = (u128(0x5851f42d4c957f2d) << 64) | 0x14057b7ef767814f;
    state_ = state_ * kMul + kInc;  // modulo 2^128 by unsigned wrap-around
    uint64_t hi = uint64_t(state_ >> 64);
    const uint64_t lo = uint64_t(state_);
    hi ^= hi >> 32;
    hi *= 0xda942042e4dd58b5;
    hi ^= hi >> 48;
    hi *= (lo | 1);
    return hi;
  }

 private:
  u128 state_;
};

}  // namespace

int64_t IntN(uint64_t seed, int64_t n) {
  if (n <= 0) base::Fatal("rands.IntN: invalid argument to IntN");
  const uint64_t un = uint64_t(n);
  PCG r(seed, seed);
  if ((un & (un - 1)) == 0) return int64_t(r.Uint64() & (un - 1));
  // Lemire's bounded draw: the high half of output * n, rejecting the few outputs whose low half
  // falls below 2^64 mod n, so every result is equally likely.
  const uint64_t thresh = (0 - un) % un;
  u128 m = u128(r.Uint64()) * un;
  while (uint64_t(m) < thresh) m = u128(r.Uint64()) * un;
  return int64_t(m >> 64);
}

std::string HexString(size_t n) {
  const size_t nbytes = (n + 1) / 2;
  std::array<uint8_t, 32> small;
  std::vector<uint8_t> big;
  std::span<uint8_t> buf;
  if (nbytes <= small.size()) {
    buf = std::span(small).first(nbytes);
  } else {
    big.resize(nbytes);
    buf = big;
  }
  base::CryptoRandom(buf);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i++) {
    const uint8_t b = buf[i / 2];
    out[i] = base::kHexDigits[i % 2 == 0 ? b >> 4 : b & 0xf];
  }
  return out;
}

}  // namespace util::rands
