#include "wireguard/lkasm/amd64/chacha20poly1305/chacha20poly1305.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "base/crypto/aead.h"
#include "base/crypto/types.h"

namespace wireguard::lkasm {
namespace {

const base::Error& errOpen = base::Sentinel("chacha20poly1305: message authentication failed");

uint32_t Le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t Le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// ---- ChaCha20 in 128-bit SSSE3 vectors ---------------------------------------------------------
//
// Long inputs take four blocks per pass in column layout (one vector per state word, one lane per
// block; the rounds are hand-scheduled assembly below), with the Poly1305 hashing of the previous
// or current pass interleaved with the rounds, so that the scalar multiplier and the vector units
// work at once. Inputs of at most 128 bytes
// take the short path: one pass of one to three blocks in row layout (one vector per state row).

#define LK_TARGET __attribute__((target("ssse3")))
// The round helpers must melt into their callers for the state to live in registers.
#define LK_INLINE inline __attribute__((always_inline, target("ssse3")))
// Loops over the N blocks are unrolled so that each block's rows stay in registers.
#define LK_EACH(i) _Pragma("GCC unroll 4") for (int i = 0; i < N; i++)

// The byte shuffles of the 16- and 8-bit rotations.
alignas(16) constexpr uint8_t kRot16[16] = {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13};
alignas(16) constexpr uint8_t kRot8[16] = {3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14};

LK_INLINE __m128i Rot16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_load_si128(reinterpret_cast<const __m128i*>(kRot16)));
}
LK_INLINE __m128i Rot8(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_load_si128(reinterpret_cast<const __m128i*>(kRot8)));
}
template <int n>
LK_INLINE __m128i Rot(__m128i x) {
  return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n));
}

// One round on the rows of N blocks: the four quarter-rounds of each run lane by lane.
template <int N>
LK_INLINE void Round(__m128i (&a)[N], __m128i (&b)[N], __m128i (&c)[N], __m128i (&d)[N]) {
  LK_EACH(i) a[i] = _mm_add_epi32(a[i], b[i]);
  LK_EACH(i) d[i] = Rot16(_mm_xor_si128(d[i], a[i]));
  LK_EACH(i) c[i] = _mm_add_epi32(c[i], d[i]);
  LK_EACH(i) b[i] = Rot<12>(_mm_xor_si128(b[i], c[i]));
  LK_EACH(i) a[i] = _mm_add_epi32(a[i], b[i]);
  LK_EACH(i) d[i] = Rot8(_mm_xor_si128(d[i], a[i]));
  LK_EACH(i) c[i] = _mm_add_epi32(c[i], d[i]);
  LK_EACH(i) b[i] = Rot<7>(_mm_xor_si128(b[i], c[i]));
}

// N consecutive keystream blocks from counter 0, as 64 * N bytes (N = 1, 2 or 3), in row layout.
template <int N>
LK_TARGET void RowBlocks(const uint32_t state[16], uint8_t* out) {
  const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 8));
  const __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 12));
  __m128i a[N], b[N], c[N], d[N], dc[N];
  LK_EACH(i) {
    a[i] = a0;
    b[i] = b0;
    c[i] = c0;
    dc[i] = _mm_add_epi32(d0, _mm_cvtsi32_si128(i));
    d[i] = dc[i];
  }
  for (int r = 0; r < 10; r++) {
    Round<N>(a, b, c, d);
    // Diagonals into columns: row 1 left by one word, row 2 by two, row 3 by three.
    LK_EACH(i) {
      b[i] = _mm_shuffle_epi32(b[i], 0x39);
      c[i] = _mm_shuffle_epi32(c[i], 0x4e);
      d[i] = _mm_shuffle_epi32(d[i], 0x93);
    }
    Round<N>(a, b, c, d);
    LK_EACH(i) {
      b[i] = _mm_shuffle_epi32(b[i], 0x93);
      c[i] = _mm_shuffle_epi32(c[i], 0x4e);
      d[i] = _mm_shuffle_epi32(d[i], 0x39);
    }
  }
  LK_EACH(i) {
    auto* o = reinterpret_cast<__m128i*>(out + 64 * i);
    _mm_storeu_si128(o + 0, _mm_add_epi32(a[i], a0));
    _mm_storeu_si128(o + 1, _mm_add_epi32(b[i], b0));
    _mm_storeu_si128(o + 2, _mm_add_epi32(c[i], c0));
    _mm_storeu_si128(o + 3, _mm_add_epi32(d[i], dc[i]));
  }
}

// Block 0 and the blocks that cover len <= 128 bytes after it, into ks (up to 192 bytes).
LK_TARGET void ShortBlocks(const uint32_t s[16], size_t len, uint8_t* ks) {
  if (len > 64) {
    RowBlocks<3>(s, ks);
  } else if (len > 0) {
    RowBlocks<2>(s, ks);
  } else {
    RowBlocks<1>(s, ks);
  }
}

void InitState(uint32_t s[16], const uint8_t key[32], const uint8_t nonce[12]) {
  s[0] = 0x61707865;
  s[1] = 0x3320646e;
  s[2] = 0x79622d32;
  s[3] = 0x6b206574;
  for (int i = 0; i < 8; i++) s[4 + i] = Le32(key + 4 * i);
  s[12] = 0;
  for (int i = 0; i < 3; i++) s[13 + i] = Le32(nonce + 4 * i);
}

// out = in ^ ks over n bytes (in == out allowed).
LK_TARGET void XorBytes(const uint8_t* in, uint8_t* out, const uint8_t* ks, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(ks + i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
  }
  for (; i < n; i++) out[i] = in[i] ^ ks[i];
}

// Zeroes n bytes (a multiple of 16) of 16-aligned secrets with plain stores, which the barrier
// keeps: cheaper than a library call for the few hundred bytes a message leaves behind.
LK_TARGET void WipeVectors(void* p, size_t n) {
  auto* v = static_cast<__m128i*>(p);
  for (size_t i = 0; i < n / 16; i++) _mm_store_si128(v + i, _mm_setzero_si128());
  asm volatile("" : : "r"(p) : "memory");
}

// ---- Poly1305, 64-bit limbs ---------------------------------------------------------------------

// One block, written out by hand: compilers keep the 128-bit sums of the C form in memory and
// make the block three times slower. h = (h + m + hi 2^128) r mod 2^130 - 5, partly reduced:
// d0 = h0 r0 + h1 s1, d1 = h0 r1 + h1 r0 + h2 s1 + (d0 >> 64) and d2 = h2 r0 + (d1 >> 64), none
// reaching 2^128; the bits of d2 from 2^130 up fold back multiplied by 5. Operands: h0-h2,
// temporaries t0-t3, the block's address m and the high bit hi; the key limbs r0, r1, s1 are
// the macro's arguments (operands or addresses); rax and rdx are clobbered.
#define LK_POLY_BLOCK(r0, r1, s1)                        \
  "addq 0(%[m]), %[h0]\n\t"                              \
  "adcq 8(%[m]), %[h1]\n\t"                              \
  "adcq %[hi], %[h2]\n\t"                                \
  "movq " r0                                             \
  ", %%rax\n\t"                                          \
  "mulq %[h0]\n\t" /* h0 r0 */                           \
  "movq %%rax, %[t0]\n\t"                                \
  "movq %%rdx, %[t1]\n\t"                                \
  "movq " s1                                             \
  ", %%rax\n\t"                                          \
  "mulq %[h1]\n\t" /* + h1 s1 = d0 in t1:t0 */           \
  "addq %%rax, %[t0]\n\t"                                \
  "adcq %%rdx, %[t1]\n\t"                                \
  "movq " r1                                             \
  ", %%rax\n\t"                                          \
  "mulq %[h0]\n\t" /* h0 r1 */                           \
  "movq %%rax, %[t2]\n\t"                                \
  "movq %%rdx, %[t3]\n\t"                                \
  "movq " r0                                             \
  ", %%rax\n\t"                                          \
  "mulq %[h1]\n\t" /* + h1 r0 */                         \
  "addq %%rax, %[t2]\n\t"                                \
  "adcq %%rdx, %[t3]\n\t"                                \
  "movq " s1                                             \
  ", %%rax\n\t"                                          \
  "imulq %[h2], %%rax\n\t" /* + h2 s1 */                 \
  "imulq " r0                                            \
  ", %[h2]\n\t" /* h2 r0 */                              \
  "addq %%rax, %[t2]\n\t"                                \
  "adcq $0, %[t3]\n\t"                                   \
  "addq %[t1], %[t2]\n\t" /* + d0 >> 64 = d1 in t3:t2 */ \
  "adcq $0, %[t3]\n\t"                                   \
  "addq %[t3], %[h2]\n\t" /* d2 */                       \
  "movq %[h2], %%rax\n\t"                                \
  "andq $-4, %%rax\n\t"                                  \
  "movq %[h2], %[t1]\n\t"                                \
  "shrq $2, %[t1]\n\t"                                   \
  "andq $3, %[h2]\n\t"                                   \
  "addq %[t1], %%rax\n\t" /* (d2 & ~3) + (d2 >> 2) */    \
  "addq %%rax, %[t0]\n\t"                                \
  "adcq $0, %[t2]\n\t"                                   \
  "adcq $0, %[h2]\n\t"                                   \
  "movq %[t0], %[h0]\n\t"                                \
  "movq %[t2], %[h1]\n\t"

class alignas(16) Poly1305 {
 public:
  explicit Poly1305(const uint8_t key[32]) {
    r0_ = Le64(key) & 0x0ffffffc0fffffffULL;
    r1_ = Le64(key + 8) & 0x0ffffffc0ffffffcULL;
    s1_ = r1_ + (r1_ >> 2);  // r1 * 5 / 4: the clamped r1 is a multiple of 4
    pad0_ = Le64(key + 16);
    pad1_ = Le64(key + 24);
  }
  // The limbs are the message's one-time key and its running hash.
  ~Poly1305() { WipeVectors(this, sizeof *this); }
  Poly1305(const Poly1305&) = delete;
  Poly1305& operator=(const Poly1305&) = delete;
  // Absorbs data zero-padded to a multiple of 16 bytes.
  void Padded(const uint8_t* m, size_t len) {
    size_t full = len & ~size_t{15};
    Blocks(m, full, 1);
    if (len > full) {
      uint8_t last[16] = {};
      std::memcpy(last, m + full, len - full);
      Blocks(last, 16, 1);
    }
  }
  // Absorbs a message the plain way: a short last block carries its 1 bit after its bytes.
  void Message(const uint8_t* m, size_t len) {
    size_t full = len & ~size_t{15};
    Blocks(m, full, 1);
    if (len > full) {
      uint8_t last[16] = {};
      std::memcpy(last, m + full, len - full);
      last[len - full] = 1;
      Blocks(last, 16, 0);
    }
  }
  void Finish(uint8_t tag[16]);
  // The running state h0-h2 and the key limbs r0, r1, s1, for hashing inside other code.
  void Save(uint64_t h[3], uint64_t key[3]) const {
    h[0] = h0_, h[1] = h1_, h[2] = h2_;
    key[0] = r0_, key[1] = r1_, key[2] = s1_;
  }
  void Restore(const uint64_t h[3]) { h0_ = h[0], h1_ = h[1], h2_ = h[2]; }

  // h = (h + block + hibit * 2^128) * r mod 2^130 - 5 for each 16-byte block; h stays only
  // partly reduced (h2 < 8) between blocks.
  __attribute__((always_inline)) void Blocks(const uint8_t* m, size_t len, uint64_t hibit) {
    uint64_t h0 = h0_, h1 = h1_, h2 = h2_;
    for (; len >= 16; m += 16, len -= 16) Block(h0, h1, h2, m, hibit);
    h0_ = h0;
    h1_ = h1;
    h2_ = h2;
  }

 private:
  // One block (see LK_POLY_BLOCK).
  __attribute__((always_inline)) void Block(uint64_t& h0, uint64_t& h1, uint64_t& h2,
                                            const uint8_t* m, uint64_t hibit) const {
    uint64_t t0, t1, t2, t3;
    asm(LK_POLY_BLOCK("%[r0]", "%[r1]", "%[s1]")
        : [h0] "+&r"(h0), [h1] "+&r"(h1), [h2] "+&r"(h2), [t0] "=&r"(t0), [t1] "=&r"(t1),
          [t2] "=&r"(t2), [t3] "=&r"(t3)
        : [m] "r"(m), "m"(*reinterpret_cast<const uint8_t(*)[16]>(m)), [r0] "rm"(r0_),
          [r1] "rm"(r1_), [s1] "rm"(s1_), [hi] "rm"(hibit)
        : "rax", "rdx", "cc");
  }

  uint64_t r0_, r1_, s1_, pad0_, pad1_;
  uint64_t h0_ = 0, h1_ = 0, h2_ = 0;
};
static_assert(sizeof(Poly1305) % 16 == 0, "wiped with whole vectors");

void Poly1305::Finish(uint8_t tag[16]) {
  using u128 = unsigned __int128;
  uint64_t h0 = h0_, h1 = h1_, h2 = h2_;
  // h < 2^130 + 2^128 < 2p, so one conditional subtraction of p reduces it fully: g = h + 5
  // reaches 2^130 exactly when h >= p, and its low 128 bits are then h - p (constant time).
  u128 t = u128(h0) + 5;
  uint64_t g0 = uint64_t(t);
  t = u128(h1) + uint64_t(t >> 64);
  uint64_t g1 = uint64_t(t);
  uint64_t g2 = h2 + uint64_t(t >> 64);
  uint64_t mask = uint64_t(0) - (g2 >> 2);
  h0 = (h0 & ~mask) | (g0 & mask);
  h1 = (h1 & ~mask) | (g1 & mask);
  t = u128(h0) + pad0_;
  uint64_t out0 = uint64_t(t);
  uint64_t out1 = h1 + pad1_ + uint64_t(t >> 64);
  std::memcpy(tag, &out0, 8);
  std::memcpy(tag + 8, &out1, 8);
}

// Whole 16-byte blocks for hashing during the ChaCha20 rounds: the next one and how many.
struct HashWork {
  Poly1305* mac;
  const uint8_t* p;
  size_t blocks;
};

// ---- Four blocks in registers, Poly1305 between the rounds --------------------------------------
//
// The sixteen state vectors of four blocks (one lane per block) and two temporaries exceed the
// register file by two, so two of the four words 8-11 stay in memory at a time: the column round
// takes its pairs (0 1) and (2 3), the diagonal round (0 1) and (2 3) again, and between the pairs
// two words go out and two come back. a: xmm0-3, b: xmm4-7, d: xmm8-11, two words of c:
// xmm12-13, temporaries xmm14-15. Up to three Poly1305 blocks are hashed per double round
// between the pairs, so that the scalar multiplier works while the vector units do.

#define LK_X(r) "%%xmm" #r
// Word i of the state in memory.
#define LK_XW(i) "16*" #i "(%[x])"
// Half of two quarter-rounds on registers (a0 b0 c0 d0) and (a1 b1 c1 d1): a += b, d ^= a,
// d rotated by a byte shuffle, c += d, b ^= c, b rotated left by l bits (through xmm14-15).
#define LK_RQR2_HALF(a0, b0, c0, d0, a1, b1, c1, d1, shuffle, l, r) \
  "paddd " LK_X(b0) ", " LK_X(a0) "\n\tpaddd " LK_X(b1) ", " LK_X(a1) "\n\t"   \
  "pxor " LK_X(a0) ", " LK_X(d0) "\n\tpxor " LK_X(a1) ", " LK_X(d1) "\n\t"     \
  "pshufb " shuffle ", " LK_X(d0) "\n\tpshufb " shuffle ", " LK_X(d1) "\n\t"   \
  "paddd " LK_X(d0) ", " LK_X(c0) "\n\tpaddd " LK_X(d1) ", " LK_X(c1) "\n\t"   \
  "pxor " LK_X(c0) ", " LK_X(b0) "\n\tpxor " LK_X(c1) ", " LK_X(b1) "\n\t"     \
  "movdqa " LK_X(b0) ", %%xmm14\n\tmovdqa " LK_X(b1) ", %%xmm15\n\t"            \
  "pslld $" #l ", " LK_X(b0) "\n\tpslld $" #l ", " LK_X(b1) "\n\t"             \
  "psrld $" #r ", %%xmm14\n\tpsrld $" #r ", %%xmm15\n\t"                        \
  "por %%xmm14, " LK_X(b0) "\n\tpor %%xmm15, " LK_X(b1) "\n\t"
// Two quarter-rounds on registers (a0 b0 c0 d0) and (a1 b1 c1 d1), temporaries xmm14-15.
#define LK_RQR2(a0, b0, c0, d0, a1, b1, c1, d1)                  \
  LK_RQR2_HALF(a0, b0, c0, d0, a1, b1, c1, d1, "%[r16]", 12, 20) \
  LK_RQR2_HALF(a0, b0, c0, d0, a1, b1, c1, d1, "%[r8]", 7, 25)
// Words i and j of c out of xmm12-13, words k and l in.
#define LK_SWAP_C(i, j, k, l) \
  "movdqa %%xmm12, " LK_XW(i) "\n\tmovdqa %%xmm13, " LK_XW(j) "\n\t"     \
  "movdqa " LK_XW(k) ", %%xmm12\n\tmovdqa " LK_XW(l) ", %%xmm13\n\t"
// The next block of the hashed data, while any are left.
#define LK_HASH_NEXT                                 \
  "testq %[cnt], %[cnt]\n\tjz 2f\n\t" LK_POLY_BLOCK( \
      "256(%[x])", "264(%[x])", "272(%[x])") "addq $16, %[m]\n\tdecq %[cnt]\n2:\n\t"

// Words 4g .. 4g + 3 of the four blocks in x (after the rounds) plus the input words (wide, the
// counters ctr), as 16 bytes of each block's keystream, xored with in when it is set, into out.
template <int g>
LK_INLINE void StoreWords(const __m128i x[16], const __m128i wide[16], __m128i ctr,
                          const uint8_t* in, uint8_t* out) {
  __m128i a = _mm_add_epi32(x[4 * g], g == 3 ? ctr : wide[4 * g]);
  __m128i b = _mm_add_epi32(x[4 * g + 1], wide[4 * g + 1]);
  __m128i c = _mm_add_epi32(x[4 * g + 2], wide[4 * g + 2]);
  __m128i d = _mm_add_epi32(x[4 * g + 3], wide[4 * g + 3]);
  __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
  __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
  __m128i k0 = _mm_unpacklo_epi64(t0, t1), k1 = _mm_unpackhi_epi64(t0, t1);
  __m128i k2 = _mm_unpacklo_epi64(t2, t3), k3 = _mm_unpackhi_epi64(t2, t3);
  auto load = [&](int blk) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 64 * blk + 16 * g));
  };
  auto store = [&](int blk, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 64 * blk + 16 * g), v);
  };
  if (in != nullptr) {
    k0 = _mm_xor_si128(k0, load(0));
    k1 = _mm_xor_si128(k1, load(1));
    k2 = _mm_xor_si128(k2, load(2));
    k3 = _mm_xor_si128(k3, load(3));
  }
  store(0, k0);
  store(1, k1);
  store(2, k2);
  store(3, k3);
}

// 256 bytes of keystream: blocks counter .. counter + 3, written to out, or when in is set,
// xored with in's 256 bytes into out (in may be out). When w is set, up to 30 of its blocks are
// hashed during the rounds. wide holds each state word in all four lanes, made once per message;
// x is scratch for the state, which the caller wipes.
LK_TARGET void Blocks4(const __m128i wide[16], __m128i x[18], uint32_t counter, uint8_t out[256],
                       HashWork* w = nullptr, const uint8_t* in = nullptr) {
  const __m128i ctr = _mm_add_epi32(_mm_set1_epi32(int(counter)), _mm_set_epi32(3, 2, 1, 0));
#pragma GCC unroll 16
  for (int i = 0; i < 16; i++) x[i] = i == 12 ? ctr : wide[i];
  uint64_t h[3] = {};
  // Beyond the state: the key limbs and the round counter, addressed like the state.
  uint64_t* key = reinterpret_cast<uint64_t*>(x + 16);
  key[0] = key[1] = key[2] = 0;
  key[3] = 10;
  const uint8_t* m = nullptr;
  size_t cnt = 0;
  if (w != nullptr) {
    w->mac->Save(h, key);
    m = w->p;
    cnt = std::min<size_t>(w->blocks, 30);
  }
  uint64_t t0, t1, t2, t3;
  asm volatile(
      "movdqa 16*0(%[x]), %%xmm0\n\tmovdqa 16*1(%[x]), %%xmm1\n\t"
      "movdqa 16*2(%[x]), %%xmm2\n\tmovdqa 16*3(%[x]), %%xmm3\n\t"
      "movdqa 16*4(%[x]), %%xmm4\n\tmovdqa 16*5(%[x]), %%xmm5\n\t"
      "movdqa 16*6(%[x]), %%xmm6\n\tmovdqa 16*7(%[x]), %%xmm7\n\t"
      "movdqa 16*12(%[x]), %%xmm8\n\tmovdqa 16*13(%[x]), %%xmm9\n\t"
      "movdqa 16*14(%[x]), %%xmm10\n\tmovdqa 16*15(%[x]), %%xmm11\n\t"
      "movdqa 16*8(%[x]), %%xmm12\n\tmovdqa 16*9(%[x]), %%xmm13\n\t"
      "1:\n\t" LK_RQR2(0, 4, 12, 8, 1, 5, 13, 9)  // columns 0 and 1, c = words 8 and 9
      LK_HASH_NEXT LK_SWAP_C(8, 9, 10, 11)
          LK_RQR2(2, 6, 12, 10, 3, 7, 13, 11)          // columns 2 and 3, c = words 10 and 11
      LK_HASH_NEXT LK_RQR2(0, 5, 12, 11, 1, 6, 13, 8)  // diagonals (0 5 10 15) and (1 6 11 12)
      LK_HASH_NEXT LK_SWAP_C(10, 11, 8, 9)
          LK_RQR2(2, 7, 12, 9, 3, 4, 13, 10)  // diagonals (2 7 8 13) and (3 4 9 14)
      "decq 280(%[x])\n\tjnz 1b\n\t"
      "movdqa %%xmm0, 16*0(%[x])\n\tmovdqa %%xmm1, 16*1(%[x])\n\t"
      "movdqa %%xmm2, 16*2(%[x])\n\tmovdqa %%xmm3, 16*3(%[x])\n\t"
      "movdqa %%xmm4, 16*4(%[x])\n\tmovdqa %%xmm5, 16*5(%[x])\n\t"
      "movdqa %%xmm6, 16*6(%[x])\n\tmovdqa %%xmm7, 16*7(%[x])\n\t"
      "movdqa %%xmm8, 16*12(%[x])\n\tmovdqa %%xmm9, 16*13(%[x])\n\t"
      "movdqa %%xmm10, 16*14(%[x])\n\tmovdqa %%xmm11, 16*15(%[x])\n\t"
      "movdqa %%xmm12, 16*8(%[x])\n\tmovdqa %%xmm13, 16*9(%[x])\n\t"
      : [h0] "+&r"(h[0]), [h1] "+&r"(h[1]), [h2] "+&r"(h[2]), [t0] "=&r"(t0), [t1] "=&r"(t1),
        [t2] "=&r"(t2), [t3] "=&r"(t3), [m] "+&r"(m), [cnt] "+&r"(cnt)
      : [x] "r"(x), [hi] "i"(1), [r16] "m"(*reinterpret_cast<const __m128i*>(kRot16)),
        [r8] "m"(*reinterpret_cast<const __m128i*>(kRot8))
      : "rax", "rdx", "cc", "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6",
        "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
  if (w != nullptr) {
    w->mac->Restore(h);
    w->blocks -= size_t(m - w->p) / 16;
    w->p = m;
  }
  // Add the input words, transpose each group of four so that every block's words lie
  // together, and store, xored with in when it is set.
  StoreWords<0>(x, wide, ctr, in, out);
  StoreWords<1>(x, wide, ctr, in, out);
  StoreWords<2>(x, wide, ctr, in, out);
  StoreWords<3>(x, wide, ctr, in, out);
}

#undef LK_HASH_NEXT
#undef LK_SWAP_C
#undef LK_RQR2
#undef LK_RQR2_HALF
#undef LK_X
#undef LK_XW

// Hashes the two lengths that end the tagged data and writes the tag.
void FinishTag(Poly1305& mac, size_t adLen, size_t ctLen, uint8_t tag[16]) {
  uint8_t lengths[16];
  uint64_t a = adLen, c = ctLen;
  std::memcpy(lengths, &a, 8);
  std::memcpy(lengths + 8, &c, 8);
  mac.Padded(lengths, 16);
  mac.Finish(tag);
}

// AEAD_CHACHA20_POLY1305 over in (len bytes) into out (in place allowed), writing the tag it
// computes. Sealing hashes each pass's ciphertext during the next pass; opening hashes a pass's
// ciphertext during its own pass, before the keystream is applied (in may be out).
template <bool seal>
LK_TARGET void Crypt(const uint8_t key[32], const uint8_t nonce[12], std::span<const uint8_t> ad,
                     const uint8_t* in, uint8_t* out, size_t len, uint8_t tag[16]) {
  // Everything derived from the key, wiped at the end: the state, each of its words in all four
  // lanes (wide), the rounds' scratch (x) and keystream (ks).
  struct alignas(16) Secrets {
    __m128i wide[16], x[18];
    uint8_t ks[256];
    uint32_t s[16];
  } sec;
  uint32_t* s = sec.s;
  uint8_t* ks = sec.ks;
  InitState(s, key, nonce);
  if (len <= 128) {
    ShortBlocks(s, len, ks);
    Poly1305 mac(ks);
    mac.Padded(ad.data(), ad.size());
    if (!seal) mac.Padded(in, len);
    XorBytes(in, out, ks + 64, len);
    if (seal) mac.Padded(out, len);
    FinishTag(mac, ad.size(), len, tag);
    WipeVectors(sec.ks, sizeof sec.ks + sizeof sec.s);
    return;
  }
  __m128i* wide = sec.wide;
  __m128i* x = sec.x;
  for (int i = 0; i < 16; i++) wide[i] = _mm_set1_epi32(int(s[i]));
  Blocks4(wide, x, 0, ks);
  Poly1305 mac(ks);
  mac.Padded(ad.data(), ad.size());
  size_t off = std::min<size_t>(192, len), hashed = 0;  // hashed: sealed bytes already hashed
  if (!seal) mac.Padded(in, off);  // whole blocks unless the input ends in this pass
  XorBytes(in, out, ks + 64, off);
  for (uint32_t counter = 4; off < len; counter += 4) {
    size_t n = std::min<size_t>(256, len - off);
    size_t whole = n & ~size_t{15};
    HashWork w = seal ? HashWork{&mac, out + hashed, (off - hashed) / 16}
                      : HashWork{&mac, in + off, whole / 16};
    if (n == 256) {
      // A whole pass's 16 blocks fit the 30 hashed during the rounds, so opening has hashed all
      // of its ciphertext before the keystream overwrites it.
      Blocks4(wide, x, counter, out + off, &w, in + off);
    } else {
      Blocks4(wide, x, counter, ks, &w);
    }
    mac.Blocks(w.p, 16 * w.blocks, 1);
    if (seal) {
      hashed = off;
    } else {
      mac.Padded(in + off + whole, n - whole);
    }
    if (n != 256) XorBytes(in + off, out + off, ks, n);
    off += n;
  }
  if (seal) mac.Padded(out + hashed, len - hashed);
  FinishTag(mac, ad.size(), len, tag);
  WipeVectors(&sec, sizeof sec);
}

bool Overlaps(const uint8_t* a, size_t an, const uint8_t* b, size_t bn) {
  return an != 0 && bn != 0 && a < b + bn && b < a + an;
}

}  // namespace

void internal::Poly1305Tag(std::span<const uint8_t, 32> key, std::span<const uint8_t> msg,
                           uint8_t tag[16]) {
  Poly1305 mac(key.data());
  mac.Message(msg.data(), msg.size());
  mac.Finish(tag);
}

CPUFeatures DetectCPU() {
  __builtin_cpu_init();
  CPUFeatures f;
  f.ssse3 = __builtin_cpu_supports("ssse3");
  f.avx2 = __builtin_cpu_supports("avx2");
  f.bmi2 = __builtin_cpu_supports("bmi2");
  return f;
}

base::Result<AEAD> AEAD::New(std::span<const uint8_t> key, const CPUFeatures& cpu) {
  auto platform = base::crypto::ChaCha20Poly1305::New(key);
  if (!platform) return base::Unexpected(base::NewError("chacha20poly1305: bad key length"));
  if (!cpu.ssse3) return base::Unexpected(base::NewError("chacha20poly1305: CPU lacks SSSE3"));
  AEAD a;
  std::memcpy(a.key_.data(), key.data(), 32);
  return a;
}

AEAD::~AEAD() { base::crypto::Wipe(key_.data(), key_.size()); }

void AEAD::Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
                std::span<const uint8_t> ad, std::span<uint8_t> out) const {
  if (nonce.size() != kNonceSize) base::Fatal("chacha20poly1305: bad nonce length passed to Seal");
  if (uint64_t(plaintext.size()) > (uint64_t{1} << 38) - 64)
    base::Fatal("chacha20poly1305: plaintext too large");
  if (out.size() < plaintext.size() + kOverhead) base::Fatal("chacha20poly1305: output too small");
  if (out.data() != plaintext.data() &&
      Overlaps(out.data(), plaintext.size() + kOverhead, plaintext.data(), plaintext.size())) {
    base::Fatal("chacha20poly1305: invalid buffer overlap of output and input");
  }
  if (Overlaps(out.data(), plaintext.size() + kOverhead, ad.data(), ad.size())) {
    base::Fatal("chacha20poly1305: invalid buffer overlap of output and additional data");
  }
  Crypt<true>(key_.data(), nonce.data(), ad, plaintext.data(), out.data(), plaintext.size(),
              out.data() + plaintext.size());
}

base::Error AEAD::Open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                       std::span<const uint8_t> ad, std::span<uint8_t> out) const {
  if (nonce.size() != kNonceSize) base::Fatal("chacha20poly1305: bad nonce length passed to Open");
  if (sealed.size() < kOverhead) return errOpen;
  if (uint64_t(sealed.size()) > (uint64_t{1} << 38) - 48)
    base::Fatal("chacha20poly1305: ciphertext too large");
  size_t len = sealed.size() - kOverhead;
  if (out.size() < len) base::Fatal("chacha20poly1305: output too small");
  if (out.data() != sealed.data() && Overlaps(out.data(), len, sealed.data(), sealed.size())) {
    base::Fatal("chacha20poly1305: invalid buffer overlap of output and input");
  }
  if (Overlaps(out.data(), len, ad.data(), ad.size())) {
    base::Fatal("chacha20poly1305: invalid buffer overlap of output and additional data");
  }
  // Decrypts while it hashes; a forgery's plaintext is wiped before anyone sees it.
  uint8_t tag[16];
  Crypt<false>(key_.data(), nonce.data(), ad, sealed.data(), out.data(), len, tag);
  if (!base::crypto::ConstantTimeEqual(tag, sealed.subspan(len))) {
    if (len != 0) base::crypto::Wipe(out.data(), len);
    return errOpen;
  }
  return nullptr;
}

}  // namespace wireguard::lkasm
