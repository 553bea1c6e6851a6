#include "base/crypto/poly1305.h"

#include <bit>
#include <cstring>

#include "base/crypto/chacha20.h"
#include "base/crypto/intrinsics.h"
#include "base/crypto/poly1305_block.h"
#include "base/crypto/types.h"

namespace base::crypto::internal {
namespace {

using u128 = unsigned __int128;

uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

void Store64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// Absorbs n 16-byte blocks (hibit as in Poly1305Block).
LK_CLEAR_REGS void ScalarBlocks(uint64_t h[3], const uint64_t r[2], const uint8_t* m, size_t n,
                                uint64_t hibit) {
  const Poly1305Key k = MakePoly1305Key(r);
  uint64_t h0 = h[0], h1 = h[1], h2 = h[2];
  for (size_t i = 0; i < n; i++, m += 16) Poly1305Block(h0, h1, h2, k, m, hibit);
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

// The IFMA path over groups of eight blocks (128 bytes): eight lanes each take every eighth
// block, multiplying by r^8 per group (r^16 when two groups go in one step) and by r^8..r^1 on
// the last, so that the lanes' sum is the Horner result. Values are in radix 2^44, loosely
// reduced; 2^132 = 20 mod p folds the high products down.
__attribute__((target("avx512f,avx512ifma"))) LK_CLEAR_REGS void IfmaBlocks(uint64_t h[3],
                                                                            const uint64_t r[2],
                                                                            const uint8_t* m,
                                                                            size_t groups) {
  const __m512i m44 = _mm512_set1_epi64(int64_t(kMask44));
  const __m512i m42 = _mm512_set1_epi64(int64_t(kMask42));
  const __m512i hibit = _mm512_set1_epi64(int64_t(1) << 40);
  const __m512i even = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
  const __m512i odd = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i one = _mm512_set1_epi64(1);
  __m512i d0l, d0h, d1l, d1h, d2l, d2h;

#define LK_TIMES20(x) _mm512_add_epi64(_mm512_slli_epi64(x, 4), _mm512_slli_epi64(x, 2))
  // Adds the 104-bit products x * y, split at bit 52, to the partial sums d.
#define LK_PRODUCTS(x0, x1, x2, y0, y1, y2, s1, s2) \
  d0l = _mm512_madd52lo_epu64(d0l, x0, y0);         \
  d0h = _mm512_madd52hi_epu64(d0h, x0, y0);         \
  d1l = _mm512_madd52lo_epu64(d1l, x0, y1);         \
  d1h = _mm512_madd52hi_epu64(d1h, x0, y1);         \
  d2l = _mm512_madd52lo_epu64(d2l, x0, y2);         \
  d2h = _mm512_madd52hi_epu64(d2h, x0, y2);         \
  d0l = _mm512_madd52lo_epu64(d0l, x1, s2);         \
  d0h = _mm512_madd52hi_epu64(d0h, x1, s2);         \
  d1l = _mm512_madd52lo_epu64(d1l, x1, y0);         \
  d1h = _mm512_madd52hi_epu64(d1h, x1, y0);         \
  d2l = _mm512_madd52lo_epu64(d2l, x1, y1);         \
  d2h = _mm512_madd52hi_epu64(d2h, x1, y1);         \
  d0l = _mm512_madd52lo_epu64(d0l, x2, s1);         \
  d0h = _mm512_madd52hi_epu64(d0h, x2, s1);         \
  d1l = _mm512_madd52lo_epu64(d1l, x2, s2);         \
  d1h = _mm512_madd52hi_epu64(d1h, x2, s2);         \
  d2l = _mm512_madd52lo_epu64(d2l, x2, y0);         \
  d2h = _mm512_madd52hi_epu64(d2h, x2, y0);
  // Folds the partial sums into o: high halves sit 8 bits above the next limb, those of the top
  // limb 10 bits above 2^130 (so times 5 into the bottom one). One carry step per limb, all in
  // parallel, keeps every limb below 2^45.
#define LK_REDUCE(o0, o1, o2)                                                          \
  {                                                                                    \
    __m512i t0 = _mm512_add_epi64(                                                     \
        d0l, _mm512_slli_epi64(_mm512_add_epi64(d2h, _mm512_slli_epi64(d2h, 2)), 10)); \
    __m512i t1 = _mm512_add_epi64(d1l, _mm512_slli_epi64(d0h, 8));                     \
    __m512i t2 = _mm512_add_epi64(d2l, _mm512_slli_epi64(d1h, 8));                     \
    __m512i c0 = _mm512_srli_epi64(t0, 44), c1 = _mm512_srli_epi64(t1, 44);            \
    __m512i c2 = _mm512_srli_epi64(t2, 42);                                            \
    o0 = _mm512_add_epi64(_mm512_and_si512(t0, m44),                                   \
                          _mm512_add_epi64(c2, _mm512_slli_epi64(c2, 2)));             \
    o1 = _mm512_add_epi64(_mm512_and_si512(t1, m44), c0);                              \
    o2 = _mm512_add_epi64(_mm512_and_si512(t2, m42), c1);                              \
  }
#define LK_CLEAR() d0l = d0h = d1l = d1h = d2l = d2h = zero
  // x = x * y.
#define LK_MUL(x0, x1, x2, y0, y1, y2)                \
  {                                                   \
    __m512i s1 = LK_TIMES20(y1), s2 = LK_TIMES20(y2); \
    LK_CLEAR();                                       \
    LK_PRODUCTS(x0, x1, x2, y0, y1, y2, s1, s2)       \
    LK_REDUCE(x0, x1, x2)                             \
  }
#define LK_BCAST(x) _mm512_broadcastq_epi64(_mm512_castsi512_si128(x))
  // Adds the eight blocks at p, one per lane.
#define LK_ADD_BLOCKS(p, x0, x1, x2)                                                          \
  {                                                                                           \
    __m512i u = _mm512_loadu_si512(p), v = _mm512_loadu_si512((p) + 64);                      \
    __m512i lo = _mm512_permutex2var_epi64(u, even, v);                                       \
    __m512i hi = _mm512_permutex2var_epi64(u, odd, v);                                        \
    x0 = _mm512_add_epi64(x0, _mm512_and_si512(lo, m44));                                     \
    x1 = _mm512_add_epi64(                                                                    \
        x1, _mm512_and_si512(                                                                 \
                _mm512_or_si512(_mm512_srli_epi64(lo, 44), _mm512_slli_epi64(hi, 20)), m44)); \
    x2 = _mm512_add_epi64(x2, _mm512_or_si512(_mm512_srli_epi64(hi, 24), hibit));             \
  }

  // The powers: lanes (r^2, r) x 4, then (r^4, r^3, r^2, r) x 2, then r^8..r^1.
  const uint64_t r64[3] = {r[0], r[1], 0};
  Limbs44 r44 = To44(r64);
  __m512i f0 = _mm512_set1_epi64(int64_t(r44.v[0]));
  __m512i f1 = _mm512_set1_epi64(int64_t(r44.v[1]));
  __m512i f2 = _mm512_set1_epi64(int64_t(r44.v[2]));
  Wipe(&r44, sizeof r44);
  for (__mmask8 ones : {__mmask8(0xaa), __mmask8(0xcc), __mmask8(0xf0)}) {
    __m512i y0 = _mm512_mask_blend_epi64(ones, LK_BCAST(f0), one);
    __m512i y1 = _mm512_mask_blend_epi64(ones, LK_BCAST(f1), zero);
    __m512i y2 = _mm512_mask_blend_epi64(ones, LK_BCAST(f2), zero);
    LK_MUL(f0, f1, f2, y0, y1, y2)
  }
  const __m512i g1 = LK_TIMES20(f1), g2 = LK_TIMES20(f2);
  const __m512i p0 = LK_BCAST(f0), p1 = LK_BCAST(f1), p2 = LK_BCAST(f2);  // r^8
  const __m512i ps1 = LK_TIMES20(p1), ps2 = LK_TIMES20(p2);
  __m512i q0 = p0, q1 = p1, q2 = p2;
  LK_MUL(q0, q1, q2, p0, p1, p2)  // r^16
  const __m512i qs1 = LK_TIMES20(q1), qs2 = LK_TIMES20(q2);

  Limbs44 h44 = To44(h);
  __m512i a0 = _mm512_setr_epi64(int64_t(h44.v[0]), 0, 0, 0, 0, 0, 0, 0);
  __m512i a1 = _mm512_setr_epi64(int64_t(h44.v[1]), 0, 0, 0, 0, 0, 0, 0);
  __m512i a2 = _mm512_setr_epi64(int64_t(h44.v[2]), 0, 0, 0, 0, 0, 0, 0);
  // Two groups a step: a = (a + m0) r^16 + m1 r^8, with m1's products off the critical path.
  for (; groups >= 3; groups -= 2, m += 256) {
    __m512i b0 = zero, b1 = zero, b2 = zero;
    LK_ADD_BLOCKS(m + 128, b0, b1, b2)
    LK_CLEAR();
    LK_PRODUCTS(b0, b1, b2, p0, p1, p2, ps1, ps2)
    LK_ADD_BLOCKS(m, a0, a1, a2)
    LK_PRODUCTS(a0, a1, a2, q0, q1, q2, qs1, qs2)
    LK_REDUCE(a0, a1, a2)
  }
  for (; groups > 0; groups--, m += 128) {
    LK_ADD_BLOCKS(m, a0, a1, a2)
    LK_CLEAR();
    if (groups > 1) {
      LK_PRODUCTS(a0, a1, a2, p0, p1, p2, ps1, ps2)
    } else {
      LK_PRODUCTS(a0, a1, a2, f0, f1, f2, g1, g2)
    }
    LK_REDUCE(a0, a1, a2)
  }
#undef LK_TIMES20
#undef LK_PRODUCTS
#undef LK_REDUCE
#undef LK_CLEAR
#undef LK_MUL
#undef LK_BCAST
#undef LK_ADD_BLOCKS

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
  LK_CLEAR_ZMM_HIGH();
}

constexpr uint64_t kMask26 = (uint64_t(1) << 26) - 1;

// A value with h2 at most 4 in five 26-bit limbs; the top one stays below 5 * 2^24.
void To26(uint64_t h0, uint64_t h1, uint64_t h2, uint64_t out[5]) {
  out[0] = h0 & kMask26;
  out[1] = (h0 >> 26) & kMask26;
  out[2] = (h0 >> 52 | h1 << 12) & kMask26;
  out[3] = (h1 >> 14) & kMask26;
  out[4] = h1 >> 40 | h2 << 24;
}

// The AVX2 path over steps of four blocks (64 bytes): four lanes of 26-bit limbs each take every
// fourth block, multiplying by r^4 per step and by r^4..r^1 on the last, so that the lanes' sum
// is the Horner result. Two steps go in one where three or more remain: a = (a + m0) r^8 + m1 r^4,
// whose second half of the products does not wait for a, with one round of carries. The products
// are 32 x 32 -> 64 bits: limbs stay below 2^27.4 going in and the multipliers (times 5 for the
// high products, as 2^130 = 5 mod p) below 2^28.7, so ten products add up without overflow, and
// one round of carries brings every limb back below 2^26 + 2^10.
__attribute__((target("avx2"))) LK_CLEAR_REGS void Avx2Blocks(uint64_t h[3], const uint64_t r[2],
                                                              const uint8_t* m, size_t steps) {
  // r26 is r, h26 the starting value, l the lanes' sums.
  struct {
    uint64_t r26[5];
    uint64_t h26[5];
    uint64_t l[5];
  } w;
  auto& h26 = w.h26;
  auto& l = w.l;
  To26(r[0], r[1], 0, w.r26);
  const __m256i mask = _mm256_set1_epi64x(int64_t(kMask26));
  const __m256i hibit = _mm256_set1_epi64x(int64_t(1) << 24);

#define LK_TIMES5(x) _mm256_add_epi64(x, _mm256_slli_epi64(x, 2))
#define LK_MUL(x, y) _mm256_mul_epu32(x, y)
#define LK_ADD(x, y) _mm256_add_epi64(x, y)
  // Moves the bits of limb x from 26 up into limb y.
#define LK_CARRY(x, y)                     \
  y = LK_ADD(y, _mm256_srli_epi64(x, 26)); \
  x = _mm256_and_si256(x, mask);
  // d = x * y before the carries, with s the high multipliers 5 * y1..y4.
#define LK_PRODUCTS(x0, x1, x2, x3, x4, y0, y1, y2, y3, y4, s1, s2, s3, s4)            \
  __m256i d0 = LK_ADD(LK_ADD(LK_MUL(x0, y0), LK_MUL(x1, s4)),                          \
                      LK_ADD(LK_ADD(LK_MUL(x2, s3), LK_MUL(x3, s2)), LK_MUL(x4, s1))); \
  __m256i d1 = LK_ADD(LK_ADD(LK_MUL(x0, y1), LK_MUL(x1, y0)),                          \
                      LK_ADD(LK_ADD(LK_MUL(x2, s4), LK_MUL(x3, s3)), LK_MUL(x4, s2))); \
  __m256i d2 = LK_ADD(LK_ADD(LK_MUL(x0, y2), LK_MUL(x1, y1)),                          \
                      LK_ADD(LK_ADD(LK_MUL(x2, y0), LK_MUL(x3, s4)), LK_MUL(x4, s3))); \
  __m256i d3 = LK_ADD(LK_ADD(LK_MUL(x0, y3), LK_MUL(x1, y2)),                          \
                      LK_ADD(LK_ADD(LK_MUL(x2, y1), LK_MUL(x3, y0)), LK_MUL(x4, s4))); \
  __m256i d4 = LK_ADD(LK_ADD(LK_MUL(x0, y4), LK_MUL(x1, y3)),                          \
                      LK_ADD(LK_ADD(LK_MUL(x2, y2), LK_MUL(x3, y1)), LK_MUL(x4, y0)));
  // x = d mod p, loosely: two carry chains side by side; the one out of the top limb comes back
  // in times 5.
#define LK_REDUCE(x0, x1, x2, x3, x4)      \
  {                                        \
    LK_CARRY(d0, d1)                       \
    LK_CARRY(d3, d4)                       \
    LK_CARRY(d1, d2)                       \
    __m256i c = _mm256_srli_epi64(d4, 26); \
    d4 = _mm256_and_si256(d4, mask);       \
    d0 = LK_ADD(d0, LK_TIMES5(c));         \
    LK_CARRY(d2, d3)                       \
    LK_CARRY(d0, d1)                       \
    LK_CARRY(d3, d4)                       \
    x0 = d0;                               \
    x1 = d1;                               \
    x2 = d2;                               \
    x3 = d3;                               \
    x4 = d4;                               \
  }
  // x = x * y mod p.
#define LK_MULMOD(x0, x1, x2, x3, x4, y0, y1, y2, y3, y4, s1, s2, s3, s4) \
  {LK_PRODUCTS(x0, x1, x2, x3, x4, y0, y1, y2, y3, y4, s1, s2, s3, s4)    \
       LK_REDUCE(x0, x1, x2, x3, x4)}
  // Adds the four blocks at p to x; the lanes take blocks 0, 2, 1, 3 (what unpacking gives).
#define LK_ADD_BLOCKS(p, x0, x1, x2, x3, x4)                                                       \
  {                                                                                                \
    __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));                           \
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>((p) + 32));                    \
    __m256i lo = _mm256_unpacklo_epi64(u, v), hi = _mm256_unpackhi_epi64(u, v);                    \
    x0 = LK_ADD(x0, _mm256_and_si256(lo, mask));                                                   \
    x1 = LK_ADD(x1, _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask));                            \
    x2 = LK_ADD(x2,                                                                                \
                _mm256_and_si256(                                                                  \
                    _mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)), mask)); \
    x3 = LK_ADD(x3, _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask));                            \
    x4 = LK_ADD(x4, _mm256_or_si256(_mm256_srli_epi64(hi, 40), hibit));                            \
  }

  To26(h[0], h[1], h[2], h26);
  __m256i a0 = _mm256_setr_epi64x(int64_t(h26[0]), 0, 0, 0);
  __m256i a1 = _mm256_setr_epi64x(int64_t(h26[1]), 0, 0, 0);
  __m256i a2 = _mm256_setr_epi64x(int64_t(h26[2]), 0, 0, 0);
  __m256i a3 = _mm256_setr_epi64x(int64_t(h26[3]), 0, 0, 0);
  __m256i a4 = _mm256_setr_epi64x(int64_t(h26[4]), 0, 0, 0);
  // The powers, in the lanes: r^2 everywhere, then r^2 times (r^2, 1, r, 1) gives r^4, r^2, r^3
  // and r^2, and the last lane takes r. p is r^4 in every lane, f the last step's powers: the
  // lane with block 0 takes r^4, block 2 r^2, block 1 r^3, block 3 r.
  __m256i p0 = _mm256_set1_epi64x(int64_t(w.r26[0])), p1 = _mm256_set1_epi64x(int64_t(w.r26[1])),
          p2 = _mm256_set1_epi64x(int64_t(w.r26[2])), p3 = _mm256_set1_epi64x(int64_t(w.r26[3])),
          p4 = _mm256_set1_epi64x(int64_t(w.r26[4]));
  __m256i f0, f1, f2, f3, f4;
  {
    const __m256i one = _mm256_setr_epi64x(0, 1, 0, 1);
    const __m256i s1 = LK_TIMES5(p1), s2 = LK_TIMES5(p2), s3 = LK_TIMES5(p3), s4 = LK_TIMES5(p4);
    f0 = p0, f1 = p1, f2 = p2, f3 = p3, f4 = p4;
    LK_MULMOD(f0, f1, f2, f3, f4, p0, p1, p2, p3, p4, s1, s2, s3, s4)
    // Lanes 1-3 of a 64-bit-lane vector are its 32-bit elements 2-7.
#define LK_MIX(x, y) _mm256_blend_epi32(x, y, 0xfc)
    const __m256i y0 = LK_MIX(f0, _mm256_blend_epi32(one, p0, 0x30));
    const __m256i y1 = LK_MIX(f1, _mm256_blend_epi32(_mm256_setzero_si256(), p1, 0x30));
    const __m256i y2 = LK_MIX(f2, _mm256_blend_epi32(_mm256_setzero_si256(), p2, 0x30));
    const __m256i y3 = LK_MIX(f3, _mm256_blend_epi32(_mm256_setzero_si256(), p3, 0x30));
    const __m256i y4 = LK_MIX(f4, _mm256_blend_epi32(_mm256_setzero_si256(), p4, 0x30));
#undef LK_MIX
    const __m256i ys1 = LK_TIMES5(y1), ys2 = LK_TIMES5(y2), ys3 = LK_TIMES5(y3),
                  ys4 = LK_TIMES5(y4);
    LK_MULMOD(f0, f1, f2, f3, f4, y0, y1, y2, y3, y4, ys1, ys2, ys3, ys4)
    // The last lane (32-bit elements 6 and 7) takes r.
    f0 = _mm256_blend_epi32(f0, p0, 0xc0);
    f1 = _mm256_blend_epi32(f1, p1, 0xc0);
    f2 = _mm256_blend_epi32(f2, p2, 0xc0);
    f3 = _mm256_blend_epi32(f3, p3, 0xc0);
    f4 = _mm256_blend_epi32(f4, p4, 0xc0);
    p0 = _mm256_permute4x64_epi64(f0, 0);
    p1 = _mm256_permute4x64_epi64(f1, 0);
    p2 = _mm256_permute4x64_epi64(f2, 0);
    p3 = _mm256_permute4x64_epi64(f3, 0);
    p4 = _mm256_permute4x64_epi64(f4, 0);
  }
  {
    const __m256i ps1 = LK_TIMES5(p1), ps2 = LK_TIMES5(p2), ps3 = LK_TIMES5(p3),
                  ps4 = LK_TIMES5(p4);
    if (steps >= 3) {
      // q = r^8.
      __m256i q0 = p0, q1 = p1, q2 = p2, q3 = p3, q4 = p4;
      LK_MULMOD(q0, q1, q2, q3, q4, p0, p1, p2, p3, p4, ps1, ps2, ps3, ps4)
      const __m256i qs1 = LK_TIMES5(q1), qs2 = LK_TIMES5(q2), qs3 = LK_TIMES5(q3),
                    qs4 = LK_TIMES5(q4);
      for (; steps >= 3; steps -= 2, m += 128) {
        __m256i b0 = _mm256_setzero_si256(), b1 = b0, b2 = b0, b3 = b0, b4 = b0;
        LK_ADD_BLOCKS(m + 64, b0, b1, b2, b3, b4)
        LK_PRODUCTS(b0, b1, b2, b3, b4, p0, p1, p2, p3, p4, ps1, ps2, ps3, ps4)
        const __m256i e0 = d0, e1 = d1, e2 = d2, e3 = d3, e4 = d4;
        LK_ADD_BLOCKS(m, a0, a1, a2, a3, a4) {
          LK_PRODUCTS(a0, a1, a2, a3, a4, q0, q1, q2, q3, q4, qs1, qs2, qs3, qs4)
          d0 = LK_ADD(d0, e0);
          d1 = LK_ADD(d1, e1);
          d2 = LK_ADD(d2, e2);
          d3 = LK_ADD(d3, e3);
          d4 = LK_ADD(d4, e4);
          LK_REDUCE(a0, a1, a2, a3, a4)
        }
      }
    }
    for (; steps > 1; steps--, m += 64) {
      LK_ADD_BLOCKS(m, a0, a1, a2, a3, a4)
      LK_MULMOD(a0, a1, a2, a3, a4, p0, p1, p2, p3, p4, ps1, ps2, ps3, ps4)
    }
  }
  {
    const __m256i fs1 = LK_TIMES5(f1), fs2 = LK_TIMES5(f2), fs3 = LK_TIMES5(f3),
                  fs4 = LK_TIMES5(f4);
    LK_ADD_BLOCKS(m, a0, a1, a2, a3, a4)
    LK_MULMOD(a0, a1, a2, a3, a4, f0, f1, f2, f3, f4, fs1, fs2, fs3, fs4)
  }
#undef LK_TIMES5
#undef LK_MUL
#undef LK_ADD
#undef LK_PRODUCTS
#undef LK_REDUCE
#undef LK_MULMOD
#undef LK_CARRY
#undef LK_ADD_BLOCKS

  // The lanes' sum, each limb below 2^28 + 2^12; the bits from 130 up fold back in so that h2
  // ends at most 4.
  for (int i = 0; i < 5; i++) {
    __m256i x = i == 0 ? a0 : i == 1 ? a1 : i == 2 ? a2 : i == 3 ? a3 : a4;
    __m128i s = _mm_add_epi64(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
    l[i] = uint64_t(_mm_cvtsi128_si64(_mm_add_epi64(s, _mm_unpackhi_epi64(s, s))));
  }
  uint64_t l0 = l[0], l1 = l[1], l2 = l[2], l3 = l[3], l4 = l[4];
  l0 += (l4 >> 26) * 5;
  l4 &= kMask26;
  u128 t = u128(l0) + (u128(l1) << 26) + (u128(l2) << 52);
  h[0] = uint64_t(t);
  t = (t >> 64) + (u128(l3) << 14) + (u128(l4) << 40);
  h[1] = uint64_t(t);
  h[2] = uint64_t(t >> 64);
  Wipe(&w, sizeof w);
}

bool HasIfma() {
  static const bool ok = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512ifma");
  return ok;
}

// Below these many blocks the scalar path wins: the vector paths first compute the powers of r.
constexpr size_t kIfmaMinBlocks = 32;
constexpr size_t kAvx2MinBlocks = 28;

#endif  // __x86_64__

}  // namespace

Poly1305::Poly1305(const uint8_t key[32]) {
  r_[0] = Load64(key) & 0x0ffffffc0fffffff;
  r_[1] = Load64(key + 8) & 0x0ffffffc0ffffffc;
  pad_[0] = Load64(key + 16);
  pad_[1] = Load64(key + 24);
}

Poly1305::~Poly1305() {
  // The accumulator, r and the pad are all the object holds: one wipe takes them.
  static_assert(sizeof(Poly1305) == sizeof h_ + sizeof r_ + sizeof pad_);
  Wipe(this, sizeof *this);
}

void Poly1305::Blocks(const uint8_t* m, size_t n) {
#if defined(__x86_64__)
  const Simd level = ActiveSimd();
  if (n >= kIfmaMinBlocks && level >= Simd::kAvx512 && HasIfma()) {
    size_t groups = n / 8;
    IfmaBlocks(h_, r_, m, groups);
    m += groups * 128;
    n -= groups * 8;
  } else if (n >= kAvx2MinBlocks && level >= Simd::kAvx2) {
    size_t steps = n / 4;
    Avx2Blocks(h_, r_, m, steps);
    m += steps * 64;
    n -= steps * 4;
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

LK_CLEAR_REGS void Poly1305::Finish(uint8_t tag[16]) {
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
