// Internal: one Poly1305 block on a scalar accumulator in radix 2^64, for the scalar path
// (poly1305.cc) and for the ChaCha20 batches that absorb ciphertext while they run (chacha20.cc).
// Include it only from .cc files.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace base::crypto::internal {

// The key words a block reads: r clamped, and s1 = r1 + r1 / 4 (2^128 = 5/4 mod p, and clamping
// makes r1 divisible by 4).
struct Poly1305Key {
  uint64_t r0, r1, s1;
};

inline Poly1305Key MakePoly1305Key(const uint64_t r[2]) { return {r[0], r[1], r[1] + (r[1] >> 2)}; }

// h = (h + m + hibit * 2^128) * r mod 2^130 - 5 for the 16-byte block m, partly reduced: h2 holds
// the bits from 128 up and stays at most 4. hibit is 1 for a full block and 0 for a padded final
// one.
[[gnu::always_inline]] inline void Poly1305Block(uint64_t& h0, uint64_t& h1, uint64_t& h2,
                                                 const Poly1305Key& k, const uint8_t* m,
                                                 uint64_t hibit) {
  uint64_t m0, m1;
  std::memcpy(&m0, m, 8);
  std::memcpy(&m1, m + 8, 8);
#if defined(__x86_64__)
  // Written out because the compiler keeps the 128-bit sums of the portable form in stack slots,
  // which nearly doubles the time of a block. d0 = h0 r0 + h1 s1 goes to t1:t0, d1 = h0 r1 +
  // h1 r0 + h2 s1 + d0 / 2^64 to t3:t2, d2 = h2 r0 + d1 / 2^64 to h2; the bits of d2 from 2 up
  // come back in times 5 (2^130 = 5).
  uint64_t t0, t1, t2, t3;
  asm("add %[m0], %[h0]\n\t"
      "adc %[m1], %[h1]\n\t"
      "adc %[hibit], %[h2]\n\t"
      "mov %[h0], %%rax\n\t"
      "mulq %[r0]\n\t"
      "mov %%rax, %[t0]\n\t"
      "mov %%rdx, %[t1]\n\t"
      "mov %[h0], %%rax\n\t"
      "mulq %[r1]\n\t"
      "mov %%rax, %[t2]\n\t"
      "mov %%rdx, %[t3]\n\t"
      "mov %[h1], %%rax\n\t"
      "mulq %[s1]\n\t"
      "add %%rax, %[t0]\n\t"
      "adc %%rdx, %[t1]\n\t"
      "mov %[h1], %%rax\n\t"
      "mulq %[r0]\n\t"
      "add %%rax, %[t2]\n\t"
      "adc %%rdx, %[t3]\n\t"
      "mov %[h2], %[h0]\n\t"
      "imul %[s1], %[h0]\n\t"
      "imul %[r0], %[h2]\n\t"
      "add %[h0], %[t2]\n\t"
      "adc $0, %[t3]\n\t"
      "add %[t1], %[t2]\n\t"
      "adc %[t3], %[h2]\n\t"
      "mov %[h2], %[t1]\n\t"
      "and $-4, %[t1]\n\t"
      "mov %[h2], %[t3]\n\t"
      "shr $2, %[t3]\n\t"
      "and $3, %[h2]\n\t"
      "add %[t3], %[t1]\n\t"
      "add %[t1], %[t0]\n\t"
      "adc $0, %[t2]\n\t"
      "adc $0, %[h2]\n\t"
      "mov %[t0], %[h0]\n\t"
      "mov %[t2], %[h1]"
      : [h0] "+r"(h0), [h1] "+r"(h1), [h2] "+r"(h2), [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2),
        [t3] "=&r"(t3)
      : [m0] "rm"(m0), [m1] "rm"(m1), [hibit] "ri"(hibit), [r0] "m"(k.r0), [r1] "m"(k.r1),
        [s1] "m"(k.s1)
      : "rax", "rdx", "cc");
#else
  using u128 = unsigned __int128;
  if constexpr (std::endian::native == std::endian::big) {
    m0 = __builtin_bswap64(m0);
    m1 = __builtin_bswap64(m1);
  }
  u128 t = u128(h0) + m0;
  h0 = uint64_t(t);
  t = (t >> 64) + h1 + m1;
  h1 = uint64_t(t);
  h2 += uint64_t(t >> 64) + hibit;
  u128 d0 = u128(h0) * k.r0 + u128(h1) * k.s1;
  u128 d1 = u128(h0) * k.r1 + u128(h1) * k.r0 + u128(h2) * k.s1;
  uint64_t d2 = h2 * k.r0;
  d1 += uint64_t(d0 >> 64);
  d2 += uint64_t(d1 >> 64);
  uint64_t c = (d2 >> 2) + (d2 & ~uint64_t(3));
  t = u128(uint64_t(d0)) + c;
  h0 = uint64_t(t);
  t = (t >> 64) + uint64_t(d1);
  h1 = uint64_t(t);
  h2 = (d2 & 3) + uint64_t(t >> 64);
#endif
}

}  // namespace base::crypto::internal
