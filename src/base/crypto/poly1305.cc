#include "base/crypto/poly1305.h"

#include <cstring>

#include "base/crypto/chacha20.h"
#include "base/crypto/types.h"

#if defined(__x86_64__)
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 flags the deliberately undefined pass-through operands inside its own intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif
#endif

namespace base::crypto::internal {
namespace {

using u128 = unsigned __int128;

uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

void Store64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

// h = (h + m) * r mod 2^130 - 5 for each 16-byte block, in radix 2^64: h2 holds the bits from
// 128 up. hibit is 1 for a full block (the 2^128 bit) and 0 for a padded final block.
void ScalarBlocks(uint64_t h[3], const uint64_t r[2], const uint8_t* m, size_t n, uint64_t hibit) {
  const uint64_t r0 = r[0], r1 = r[1];
  const uint64_t s1 = r1 + (r1 >> 2);  // 2^128 = 5/4 mod p, and clamping makes r1 divisible by 4
  uint64_t h0 = h[0], h1 = h[1], h2 = h[2];
  for (size_t i = 0; i < n; i++, m += 16) {
    u128 t = u128(h0) + Load64(m);
    h0 = uint64_t(t);
    t = (t >> 64) + h1 + Load64(m + 8);
    h1 = uint64_t(t);
    h2 += uint64_t(t >> 64) + hibit;

    u128 d0 = u128(h0) * r0 + u128(h1) * s1;
    u128 d1 = u128(h0) * r1 + u128(h1) * r0 + u128(h2) * s1;
    uint64_t d2 = h2 * r0;
    d1 += uint64_t(d0 >> 64);
    d2 += uint64_t(d1 >> 64);
    h0 = uint64_t(d0);
    h1 = uint64_t(d1);
    // Fold the bits from 130 up back in, times 5.
    uint64_t c = (d2 >> 2) + (d2 & ~uint64_t(3));
    h2 = d2 & 3;
    t = u128(h0) + c;
    h0 = uint64_t(t);
    t = (t >> 64) + h1;
    h1 = uint64_t(t);
    h2 += uint64_t(t >> 64);
  }
  h[0] = h0;
  h[1] = h1;
  h[2] = h2;
}

#if defined(__x86_64__)

constexpr uint64_t kMask44 = (uint64_t(1) << 44) - 1;
constexpr uint64_t kMask42 = (uint64_t(1) << 42) - 1;

// A value mod 2^130 - 5 in radix 2^44 (limbs of 44, 44 and 42 bits, loosely reduced).
struct Limbs44 {
  uint64_t v[3];
};

Limbs44 To44(const uint64_t h[3]) {
  return {{h[0] & kMask44, (h[0] >> 44 | h[1] << 20) & kMask44, h[1] >> 24 | h[2] << 40}};
}

// a * b mod 2^130 - 5 in radix 2^44; 2^132 = 20 mod p folds the high products down.
Limbs44 Mul44(const Limbs44& a, const Limbs44& b) {
  const uint64_t s1 = b.v[1] * 20, s2 = b.v[2] * 20;
  u128 d0 = u128(a.v[0]) * b.v[0] + u128(a.v[1]) * s2 + u128(a.v[2]) * s1;
  u128 d1 = u128(a.v[0]) * b.v[1] + u128(a.v[1]) * b.v[0] + u128(a.v[2]) * s2;
  u128 d2 = u128(a.v[0]) * b.v[2] + u128(a.v[1]) * b.v[1] + u128(a.v[2]) * b.v[0];
  Limbs44 out;
  out.v[0] = uint64_t(d0) & kMask44;
  d1 += d0 >> 44;
  out.v[1] = uint64_t(d1) & kMask44;
  d2 += d1 >> 44;
  out.v[2] = uint64_t(d2) & kMask42;
  out.v[0] += uint64_t(d2 >> 42) * 5;
  out.v[1] += out.v[0] >> 44;
  out.v[0] &= kMask44;
  return out;
}

// The IFMA path: eight lanes each take every eighth block, multiplying by r^8 per step and by
// r^8..r^1 on the last, so that the lanes' sum is the Horner result. groups counts 128 bytes.
__attribute__((target("avx512f,avx512ifma"))) void IfmaBlocks(uint64_t h[3],
                                                              const uint64_t r[2],
                                                              const uint8_t* m, size_t groups) {
  Limbs44 p[9];
  const uint64_t r64[3] = {r[0], r[1], 0};
  p[1] = To44(r64);
  p[2] = Mul44(p[1], p[1]);
  p[3] = Mul44(p[2], p[1]);
  p[4] = Mul44(p[2], p[2]);
  p[5] = Mul44(p[4], p[1]);
  p[6] = Mul44(p[4], p[2]);
  p[7] = Mul44(p[4], p[3]);
  p[8] = Mul44(p[4], p[4]);
  // Lane i holds limb l of r^(8 - i), times k.
#define LK_LANES(l, k)                                                                          \
  _mm512_setr_epi64(int64_t(p[8].v[l] * k), int64_t(p[7].v[l] * k), int64_t(p[6].v[l] * k),   \
                    int64_t(p[5].v[l] * k), int64_t(p[4].v[l] * k), int64_t(p[3].v[l] * k),   \
                    int64_t(p[2].v[l] * k), int64_t(p[1].v[l] * k))
  const __m512i R0 = _mm512_set1_epi64(int64_t(p[8].v[0]));
  const __m512i R1 = _mm512_set1_epi64(int64_t(p[8].v[1]));
  const __m512i R2 = _mm512_set1_epi64(int64_t(p[8].v[2]));
  const __m512i S1 = _mm512_set1_epi64(int64_t(p[8].v[1] * 20));
  const __m512i S2 = _mm512_set1_epi64(int64_t(p[8].v[2] * 20));
  const __m512i F0 = LK_LANES(0, 1), F1 = LK_LANES(1, 1), F2 = LK_LANES(2, 1);
  const __m512i G1 = LK_LANES(1, 20), G2 = LK_LANES(2, 20);
#undef LK_LANES
  Wipe(p, sizeof p);

  const __m512i m44 = _mm512_set1_epi64(int64_t(kMask44));
  const __m512i m42 = _mm512_set1_epi64(int64_t(kMask42));
  const __m512i hibit = _mm512_set1_epi64(int64_t(1) << 40);
  const __m512i even = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
  const __m512i odd = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
  const __m512i zero = _mm512_setzero_si512();
  Limbs44 h44 = To44(h);
  __m512i a0 = _mm512_setr_epi64(int64_t(h44.v[0]), 0, 0, 0, 0, 0, 0, 0);
  __m512i a1 = _mm512_setr_epi64(int64_t(h44.v[1]), 0, 0, 0, 0, 0, 0, 0);
  __m512i a2 = _mm512_setr_epi64(int64_t(h44.v[2]), 0, 0, 0, 0, 0, 0, 0);

  // a = a * (r0, r1, r2) with s1 = 20 r1, s2 = 20 r2; the high halves of the 104-bit products
  // sit 8 bits above the next limb, and those of the top limb 10 bits above 2^130 (times 5).
#define LK_MUL(r0, r1, r2, s1, s2)                                                               \
  do {                                                                                           \
    __m512i d0l = _mm512_madd52lo_epu64(zero, a0, r0);                                           \
    __m512i d0h = _mm512_madd52hi_epu64(zero, a0, r0);                                           \
    __m512i d1l = _mm512_madd52lo_epu64(zero, a0, r1);                                           \
    __m512i d1h = _mm512_madd52hi_epu64(zero, a0, r1);                                           \
    __m512i d2l = _mm512_madd52lo_epu64(zero, a0, r2);                                           \
    __m512i d2h = _mm512_madd52hi_epu64(zero, a0, r2);                                           \
    d0l = _mm512_madd52lo_epu64(d0l, a1, s2);                                                    \
    d0h = _mm512_madd52hi_epu64(d0h, a1, s2);                                                    \
    d1l = _mm512_madd52lo_epu64(d1l, a1, r0);                                                    \
    d1h = _mm512_madd52hi_epu64(d1h, a1, r0);                                                    \
    d2l = _mm512_madd52lo_epu64(d2l, a1, r1);                                                    \
    d2h = _mm512_madd52hi_epu64(d2h, a1, r1);                                                    \
    d0l = _mm512_madd52lo_epu64(d0l, a2, s1);                                                    \
    d0h = _mm512_madd52hi_epu64(d0h, a2, s1);                                                    \
    d1l = _mm512_madd52lo_epu64(d1l, a2, s2);                                                    \
    d1h = _mm512_madd52hi_epu64(d1h, a2, s2);                                                    \
    d2l = _mm512_madd52lo_epu64(d2l, a2, r0);                                                    \
    d2h = _mm512_madd52hi_epu64(d2h, a2, r0);                                                    \
    a0 = _mm512_add_epi64(                                                                       \
        d0l, _mm512_slli_epi64(_mm512_add_epi64(d2h, _mm512_slli_epi64(d2h, 2)), 10));           \
    a1 = _mm512_add_epi64(d1l, _mm512_slli_epi64(d0h, 8));                                       \
    a2 = _mm512_add_epi64(d2l, _mm512_slli_epi64(d1h, 8));                                       \
    a1 = _mm512_add_epi64(a1, _mm512_srli_epi64(a0, 44));                                        \
    a0 = _mm512_and_si512(a0, m44);                                                              \
    a2 = _mm512_add_epi64(a2, _mm512_srli_epi64(a1, 44));                                        \
    a1 = _mm512_and_si512(a1, m44);                                                              \
    __m512i c = _mm512_srli_epi64(a2, 42);                                                       \
    a2 = _mm512_and_si512(a2, m42);                                                              \
    a0 = _mm512_add_epi64(a0, _mm512_add_epi64(c, _mm512_slli_epi64(c, 2)));                     \
    a1 = _mm512_add_epi64(a1, _mm512_srli_epi64(a0, 44));                                        \
    a0 = _mm512_and_si512(a0, m44);                                                              \
  } while (0)

  for (size_t g = 0; g < groups; g++, m += 128) {
    __m512i x = _mm512_loadu_si512(m);
    __m512i y = _mm512_loadu_si512(m + 64);
    __m512i lo = _mm512_permutex2var_epi64(x, even, y);
    __m512i hi = _mm512_permutex2var_epi64(x, odd, y);
    a0 = _mm512_add_epi64(a0, _mm512_and_si512(lo, m44));
    a1 = _mm512_add_epi64(
        a1, _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 44), _mm512_slli_epi64(hi, 20)),
                             m44));
    a2 = _mm512_add_epi64(a2, _mm512_or_si512(_mm512_srli_epi64(hi, 24), hibit));
    if (g + 1 < groups) {
      LK_MUL(R0, R1, R2, S1, S2);
    } else {
      LK_MUL(F0, F1, F2, G1, G2);
    }
  }
#undef LK_MUL

  uint64_t l0 = uint64_t(_mm512_reduce_add_epi64(a0));
  uint64_t l1 = uint64_t(_mm512_reduce_add_epi64(a1));
  uint64_t l2 = uint64_t(_mm512_reduce_add_epi64(a2));
  l1 += l0 >> 44;
  l0 &= kMask44;
  l2 += l1 >> 44;
  l1 &= kMask44;
  l0 += (l2 >> 42) * 5;
  l2 &= kMask42;
  u128 t = u128(l0) + (u128(l1) << 44);
  h[0] = uint64_t(t);
  t = (t >> 64) + (u128(l2) << 24);
  h[1] = uint64_t(t);
  h[2] = uint64_t(t >> 64);
}

bool HasIfma() {
  static const bool ok = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512ifma");
  return ok;
}

// Below this many blocks the scalar path wins: the vector path first computes r^2..r^8.
constexpr size_t kIfmaMinBlocks = 32;

#endif  // __x86_64__

}  // namespace

Poly1305::Poly1305(const uint8_t key[32]) {
  r_[0] = Load64(key) & 0x0ffffffc0fffffff;
  r_[1] = Load64(key + 8) & 0x0ffffffc0ffffffc;
  pad_[0] = Load64(key + 16);
  pad_[1] = Load64(key + 24);
}

Poly1305::~Poly1305() {
  Wipe(h_, sizeof h_);
  Wipe(r_, sizeof r_);
  Wipe(pad_, sizeof pad_);
}

void Poly1305::Blocks(const uint8_t* m, size_t n) {
#if defined(__x86_64__)
  if (n >= kIfmaMinBlocks && ActiveSimd() >= Simd::kAvx512 && HasIfma()) {
    size_t groups = n / 8;
    IfmaBlocks(h_, r_, m, groups);
    m += groups * 128;
    n -= groups * 8;
  }
#endif
  ScalarBlocks(h_, r_, m, n, 1);
}

void Poly1305::UpdatePadded(const uint8_t* m, size_t len) {
  Blocks(m, len / 16);
  if (size_t rem = len % 16) {
    uint8_t b[16] = {};
    std::memcpy(b, m + len - rem, rem);
    ScalarBlocks(h_, r_, b, 1, 1);
  }
}

void Poly1305::UpdateLast(const uint8_t* m, size_t len) {
  uint8_t b[16] = {};
  std::memcpy(b, m, len);
  if (len == 16) {
    ScalarBlocks(h_, r_, b, 1, 1);
    return;
  }
  b[len] = 1;
  ScalarBlocks(h_, r_, b, 1, 0);
}

void Poly1305::Finish(uint8_t tag[16]) {
  uint64_t h0 = h_[0], h1 = h_[1], h2 = h_[2];
  // Reduce below 2^130 + 5 ...
  u128 t = u128(h0) + (h2 >> 2) * 5;
  h2 &= 3;
  h0 = uint64_t(t);
  t = (t >> 64) + h1;
  h1 = uint64_t(t);
  h2 += uint64_t(t >> 64);
  // ... then take h - p where h >= p, without a branch.
  t = u128(h0) + 5;
  uint64_t g0 = uint64_t(t);
  t = (t >> 64) + h1;
  uint64_t g1 = uint64_t(t);
  uint64_t g2 = h2 + uint64_t(t >> 64);
  uint64_t mask = 0 - (g2 >> 2);
  h0 = (h0 & ~mask) | (g0 & mask);
  h1 = (h1 & ~mask) | (g1 & mask);
  t = u128(h0) + pad_[0];
  Store64(tag, uint64_t(t));
  Store64(tag + 8, uint64_t((t >> 64) + h1 + pad_[1]));
}

void Poly1305Mac(const uint8_t key[32], const uint8_t* m, size_t len, uint8_t tag[16]) {
  Poly1305 p(key);
  size_t full = len / 16 * 16;
  p.UpdatePadded(m, full);
  if (len > full) p.UpdateLast(m + full, len - full);
  p.Finish(tag);
}

}  // namespace base::crypto::internal
