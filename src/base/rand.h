// Random values: cryptographic bytes from the kernel, and a fast pseudo-random generator for
// jitter, shuffling and sampling (never for keys, nonces or tokens).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace base {

// Fills buf with cryptographically secure random bytes from getrandom(2). A failure of the
// kernel source is Fatal: no caller can continue safely without randomness.
void CryptoRandom(std::span<uint8_t> buf);

// A cryptographically secure random 64-bit value.
uint64_t CryptoRandomUint64();

// The pseudo-random functions below share one process-wide generator whose state is kept per
// thread (seeded from CryptoRandom, reseeded in a forked child), so they are safe to call
// concurrently and take no lock. Not suitable for secrets.

// A uniformly distributed 64-bit value.
uint64_t RandUint64();
// A uniformly distributed 32-bit value.
uint32_t RandUint32();
// A uniformly distributed non-negative value in [0, 2^63).
int64_t RandInt63();
// A uniform value in [0, n), without modulo bias. n <= 0 is Fatal.
int RandIntn(int n);
// A uniform value in [0, n), without modulo bias. n <= 0 is Fatal.
int64_t RandInt63n(int64_t n);
// A uniform value in [0, 1) carrying 53 random bits.
double RandFloat64();

// Shuffles indices [0, n) uniformly (Fisher-Yates), calling swap(i, j) to exchange elements.
template <class Swap>
void RandShuffle(size_t n, Swap&& swap);
// Shuffles the elements of s uniformly.
template <class T>
void RandShuffle(std::span<T> s) {
  RandShuffle(s.size(), [&](size_t i, size_t j) {
    using std::swap;
    swap(s[i], s[j]);
  });
}

namespace rand_detail {
// A uniform value in [0, n) for n > 0.
uint64_t Uint64n(uint64_t n);
}  // namespace rand_detail

template <class Swap>
void RandShuffle(size_t n, Swap&& swap) {
  for (size_t i = n; i > 1; i--) {
    size_t j = rand_detail::Uint64n(i);
    swap(i - 1, j);
  }
}

}  // namespace base
