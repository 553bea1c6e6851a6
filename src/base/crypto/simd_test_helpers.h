// Test helpers: run a check once per ChaCha20/Poly1305 code path this CPU supports, on random
// inputs.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <vector>

#include "base/crypto/chacha20.h"

namespace base::crypto::testing {

// n random bytes (libsodium must be initialised).
inline std::vector<uint8_t> Random(size_t n) {
  std::vector<uint8_t> b(n);
  if (n > 0) randombytes_buf(b.data(), n);
  return b;
}

// The levels up to the best one this CPU has.
inline std::vector<internal::Simd> SimdLevels() {
  std::vector<internal::Simd> out;
  for (int l = 0; l <= int(internal::BestSimd()); l++) out.push_back(internal::Simd(l));
  return out;
}

inline const char* SimdName(internal::Simd l) {
  static const char* names[] = {"scalar", "ssse3", "avx2", "avx512"};
  return names[int(l)];
}

// Forces a level for its lifetime, then restores the best one.
class ScopedSimd {
 public:
  explicit ScopedSimd(internal::Simd l) { internal::SetSimdForTesting(l); }
  ~ScopedSimd() { internal::SetSimdForTesting(internal::BestSimd()); }
};

}  // namespace base::crypto::testing
