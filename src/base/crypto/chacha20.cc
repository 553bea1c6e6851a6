#include "base/crypto/chacha20.h"

#include <atomic>
#include <cstring>

#include "base/crypto/intrinsics.h"
#include "base/crypto/poly1305.h"
#include "base/crypto/poly1305_block.h"
#include "base/crypto/types.h"
#include "base/endian.h"
#include "base/errors.h"

namespace base::crypto::internal {
namespace {

void Store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

uint32_t Rotl(uint32_t x, int n) { return x << n | x >> (32 - n); }

// One quarter round, a column round, a diagonal round and a double round over x[16], written with
// the operations ADD, XOR and ROTn that each code path defines for its lane type.
#define LK_QR(a, b, c, d)        \
  x[a] = ADD(x[a], x[b]);        \
  x[d] = ROT16(XOR(x[d], x[a])); \
  x[c] = ADD(x[c], x[d]);        \
  x[b] = ROT12(XOR(x[b], x[c])); \
  x[a] = ADD(x[a], x[b]);        \
  x[d] = ROT8(XOR(x[d], x[a]));  \
  x[c] = ADD(x[c], x[d]);        \
  x[b] = ROT7(XOR(x[b], x[c]));
#define LK_COLUMN_ROUND() \
  LK_QR(0, 4, 8, 12) LK_QR(1, 5, 9, 13) LK_QR(2, 6, 10, 14) LK_QR(3, 7, 11, 15)
#define LK_DIAGONAL_ROUND() \
  LK_QR(0, 5, 10, 15) LK_QR(1, 6, 11, 12) LK_QR(2, 7, 8, 13) LK_QR(3, 4, 9, 14)
#define LK_DOUBLE_ROUND() LK_COLUMN_ROUND() LK_DIAGONAL_ROUND()

// XORs the last n (< 64) bytes of a message with the keystream block ks.
void XorTail(uint8_t* out, const uint8_t* in, const uint8_t* ks, size_t n) {
  for (size_t i = 0; i < n; i++) out[i] = in[i] ^ ks[i];
}

// The 20 rounds on x, scalar.
void ScalarRounds(uint32_t x[16]) {
#define ADD(a, b) ((a) + (b))
#define XOR(a, b) ((a) ^ (b))
#define ROT16(a) Rotl(a, 16)
#define ROT12(a) Rotl(a, 12)
#define ROT8(a) Rotl(a, 8)
#define ROT7(a) Rotl(a, 7)
  for (int i = 0; i < 10; i++) {
    LK_DOUBLE_ROUND()
  }
#undef ADD
#undef XOR
#undef ROT16
#undef ROT12
#undef ROT8
#undef ROT7
}

// Each batch function makes n keystream blocks from counter s[12] on and spends them: with first,
// block 0 goes there and the data starts at block 1. len is what is left of the message (it may
// exceed the batch). Block j meets the data at offset j * 64 - skip.
LK_CLEAR_REGS void Batch1(const uint32_t s[16], uint8_t* first, const uint8_t* in, uint8_t* out,
                          size_t len) {
  uint32_t x[16];
  std::memcpy(x, s, sizeof x);
  ScalarRounds(x);
  uint8_t ks[64];
  for (int i = 0; i < 16; i++) Store32(ks + 4 * i, x[i] + s[i]);
  if (first != nullptr) {
    std::memcpy(first, ks, 64);
  } else {
    XorTail(out, in, ks, len < 64 ? len : 64);
  }
  Wipe(ks, sizeof ks);
  Wipe(x, sizeof x);
}

#if defined(__x86_64__)

// Spends keystream block j, held in kN vectors of type T, with the loads and stores LOAD/STORE.
#define LK_EMIT(T, kN, j, v)                                             \
  do {                                                                   \
    ptrdiff_t off = ptrdiff_t(j) * 64 - skip;                            \
    if (off < 0) {                                                       \
      for (int q = 0; q < kN; q++) STORE(first + q * (64 / kN), (v)[q]); \
    } else if (size_t(off) + 64 <= len) {                                \
      for (int q = 0; q < kN; q++) {                                     \
        size_t at = size_t(off) + q * (64 / kN);                         \
        STORE(out + at, XOR(LOAD(in + at), (v)[q]));                     \
      }                                                                  \
    } else if (size_t(off) < len) {                                      \
      alignas(64) uint8_t tail[64];                                      \
      for (int q = 0; q < kN; q++) STORE(tail + q * (64 / kN), (v)[q]);  \
      XorTail(out + off, in + off, tail, len - size_t(off));             \
      Wipe(tail, sizeof tail);                                           \
    }                                                                    \
  } while (0)

// The 20 rounds over lanes of vector type T with intrinsics prefix P (_mm, _mm256, _mm512), one
// block per 32-bit lane, counters s[12] + lanes; the statements after_column and after_diagonal
// run after each column and diagonal round of double round i. Leaves y, where within each 128-bit
// lane L y[4g + k] holds words 4g..4g+3 of block 4L + k. The input words are broadcast again from
// s for the final addition rather than kept, so no copy of the key stays in registers or spill
// slots.
#define LK_KEYSTREAM(P, T, lanes, after_column, after_diagonal)                       \
  T x[16], y[16];                                                                     \
  for (int i = 0; i < 16; i++) x[i] = P##_set1_epi32(int(s[i]));                      \
  x[12] = P##_add_epi32(x[12], lanes);                                                \
  for (int i = 0; i < 10; i++) {                                                      \
    LK_COLUMN_ROUND()                                                                 \
    after_column;                                                                     \
    LK_DIAGONAL_ROUND()                                                               \
    after_diagonal;                                                                   \
  }                                                                                   \
  for (int i = 0; i < 16; i++) x[i] = P##_add_epi32(x[i], P##_set1_epi32(int(s[i]))); \
  x[12] = P##_add_epi32(x[12], lanes);                                                \
  for (int g = 0; g < 4; g++) {                                                       \
    T t0 = P##_unpacklo_epi32(x[4 * g], x[4 * g + 1]);                                \
    T t1 = P##_unpackhi_epi32(x[4 * g], x[4 * g + 1]);                                \
    T t2 = P##_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);                            \
    T t3 = P##_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);                            \
    y[4 * g] = P##_unpacklo_epi64(t0, t2);                                            \
    y[4 * g + 1] = P##_unpackhi_epi64(t0, t2);                                        \
    y[4 * g + 2] = P##_unpacklo_epi64(t1, t3);                                        \
    y[4 * g + 3] = P##_unpackhi_epi64(t1, t3);                                        \
  }

__attribute__((target("ssse3"))) LK_CLEAR_REGS void Batch4(const uint32_t s[16], uint8_t* first,
                                                           const uint8_t* in, uint8_t* out,
                                                           size_t len) {
#define ADD(a, b) _mm_add_epi32(a, b)
#define XOR(a, b) _mm_xor_si128(a, b)
#define SHROT(a, n) _mm_or_si128(_mm_slli_epi32(a, n), _mm_srli_epi32(a, 32 - (n)))
#define ROT16(a) _mm_shuffle_epi8(a, r16)
#define ROT12(a) SHROT(a, 12)
#define ROT8(a) _mm_shuffle_epi8(a, r8)
#define ROT7(a) SHROT(a, 7)
#define LOAD(p) _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
#define STORE(p, v) _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v)
  const __m128i r16 = _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  const __m128i r8 = _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
  const ptrdiff_t skip = first != nullptr ? 64 : 0;
  LK_KEYSTREAM(_mm, __m128i, _mm_setr_epi32(0, 1, 2, 3), , )
  for (int k = 0; k < 4; k++) {
    __m128i b[4] = {y[k], y[4 + k], y[8 + k], y[12 + k]};
    LK_EMIT(__m128i, 4, k, b);
  }
#undef ADD
#undef XOR
#undef SHROT
#undef ROT16
#undef ROT12
#undef ROT8
#undef ROT7
#undef LOAD
#undef STORE
}

// The 8-block batch, over ymm lanes; ROT16..ROT7 come from the instantiating function, the
// statements between rounds as in LK_KEYSTREAM.
#define LK_BATCH8_BODY(after_column, after_diagonal)                                     \
  const ptrdiff_t skip = first != nullptr ? 64 : 0;                                      \
  LK_KEYSTREAM(_mm256, __m256i, _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), after_column, \
               after_diagonal)                                                           \
  for (int k = 0; k < 4; k++) {                                                          \
    __m256i lo[2] = {_mm256_permute2x128_si256(y[k], y[4 + k], 0x20),                    \
                     _mm256_permute2x128_si256(y[8 + k], y[12 + k], 0x20)};              \
    __m256i hi[2] = {_mm256_permute2x128_si256(y[k], y[4 + k], 0x31),                    \
                     _mm256_permute2x128_si256(y[8 + k], y[12 + k], 0x31)};              \
    LK_EMIT(__m256i, 2, k, lo);                                                          \
    LK_EMIT(__m256i, 2, 4 + k, hi);                                                      \
  }

#define ADD(a, b) _mm256_add_epi32(a, b)
#define XOR(a, b) _mm256_xor_si256(a, b)
#define LOAD(p) _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))
#define STORE(p, v) _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v)

// The 8-block batch on AVX2. With kMac its rounds also absorb the `blocks` 16-byte blocks at mac
// into the Poly1305 accumulator h under k, up to two after each round, so that the scalar
// multiplications run beside the vector work of the rounds (35 blocks at most fit; the rest
// follow the rounds).
template <bool kMac>
__attribute__((target("avx2"))) LK_CLEAR_REGS void Batch8Avx2(const uint32_t s[16], uint8_t* first,
                                                              const uint8_t* in, uint8_t* out,
                                                              size_t len, uint64_t h[3] = nullptr,
                                                              const Poly1305Key* k = nullptr,
                                                              const uint8_t* mac = nullptr,
                                                              size_t blocks = 0) {
  uint64_t h0 = 0, h1 = 0, h2 = 0;
  if constexpr (kMac) {
    h0 = h[0];
    h1 = h[1];
    h2 = h[2];
  }
#define LK_ABSORB(n)                               \
  if constexpr (kMac) {                            \
    for (int q = 0; q < (n) && blocks != 0; q++) { \
      Poly1305Block(h0, h1, h2, *k, mac, 1);       \
      mac += 16;                                   \
      blocks--;                                    \
    }                                              \
  }
#define SHROT(a, n) _mm256_or_si256(_mm256_slli_epi32(a, n), _mm256_srli_epi32(a, 32 - (n)))
#define ROT16(a) _mm256_shuffle_epi8(a, r16)
#define ROT12(a) SHROT(a, 12)
#define ROT8(a) _mm256_shuffle_epi8(a, r8)
#define ROT7(a) SHROT(a, 7)
  const __m256i r16 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3,
                                       0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  const __m256i r8 = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1,
                                      2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
  LK_BATCH8_BODY(LK_ABSORB(2), LK_ABSORB(1 + (i & 1)))
  if constexpr (kMac) {
    for (; blocks != 0; blocks--, mac += 16) Poly1305Block(h0, h1, h2, *k, mac, 1);
    h[0] = h0;
    h[1] = h1;
    h[2] = h2;
  }
#undef LK_ABSORB
#undef SHROT
#undef ROT16
#undef ROT12
#undef ROT8
#undef ROT7
}

// The same batch with AVX-512VL's rotate instruction.
__attribute__((target("avx2,avx512f,avx512vl"))) LK_CLEAR_REGS void Batch8Vl(
    const uint32_t s[16], uint8_t* first, const uint8_t* in, uint8_t* out, size_t len) {
#define ROT16(a) _mm256_rol_epi32(a, 16)
#define ROT12(a) _mm256_rol_epi32(a, 12)
#define ROT8(a) _mm256_rol_epi32(a, 8)
#define ROT7(a) _mm256_rol_epi32(a, 7)
  LK_BATCH8_BODY(, )
  LK_CLEAR_ZMM_HIGH();
#undef ROT16
#undef ROT12
#undef ROT8
#undef ROT7
}

#undef ADD
#undef XOR
#undef LOAD
#undef STORE

__attribute__((target("avx512f"))) LK_CLEAR_REGS void Batch16(const uint32_t s[16], uint8_t* first,
                                                              const uint8_t* in, uint8_t* out,
                                                              size_t len) {
#define ADD(a, b) _mm512_add_epi32(a, b)
#define XOR(a, b) _mm512_xor_si512(a, b)
#define ROT16(a) _mm512_rol_epi32(a, 16)
#define ROT12(a) _mm512_rol_epi32(a, 12)
#define ROT8(a) _mm512_rol_epi32(a, 8)
#define ROT7(a) _mm512_rol_epi32(a, 7)
#define LOAD(p) _mm512_loadu_si512(p)
#define STORE(p, v) _mm512_storeu_si512(p, v)
  const ptrdiff_t skip = first != nullptr ? 64 : 0;
  LK_KEYSTREAM(_mm512, __m512i,
               _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), , )
  // A 4x4 transpose of 128-bit lanes gathers each block into one vector.
  for (int k = 0; k < 4; k++) {
    __m512i z0 = _mm512_shuffle_i32x4(y[k], y[4 + k], 0x44);
    __m512i z1 = _mm512_shuffle_i32x4(y[k], y[4 + k], 0xee);
    __m512i z2 = _mm512_shuffle_i32x4(y[8 + k], y[12 + k], 0x44);
    __m512i z3 = _mm512_shuffle_i32x4(y[8 + k], y[12 + k], 0xee);
    __m512i b[4] = {_mm512_shuffle_i32x4(z0, z2, 0x88), _mm512_shuffle_i32x4(z0, z2, 0xdd),
                    _mm512_shuffle_i32x4(z1, z3, 0x88), _mm512_shuffle_i32x4(z1, z3, 0xdd)};
    for (int l = 0; l < 4; l++) LK_EMIT(__m512i, 1, 4 * l + k, b + l);
  }
  LK_CLEAR_ZMM_HIGH();
#undef ADD
#undef XOR
#undef ROT16
#undef ROT12
#undef ROT8
#undef ROT7
#undef LOAD
#undef STORE
}

#endif  // __x86_64__

Simd DetectSimd() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) {
    return Simd::kAvx512;
  }
  if (__builtin_cpu_supports("avx2")) return Simd::kAvx2;
  if (__builtin_cpu_supports("ssse3")) return Simd::kSsse3;
#endif
  return Simd::kScalar;
}

// The blocks must fit below 2^32 from the start counter: a wrapped counter repeats keystream.
void CheckCounter(uint32_t counter, bool first, size_t len) {
  const uint64_t need = (first ? 1 : 0) + uint64_t(len / 64) + (len % 64 != 0);
  if (need > (uint64_t(1) << 32) - counter) Fatal("chacha20: block counter would wrap");
}

std::atomic<Simd>& Active() {
  static std::atomic<Simd> level{BestSimd()};
  return level;
}

}  // namespace

Simd BestSimd() {
  static const Simd best = DetectSimd();
  return best;
}

Simd ActiveSimd() { return Active().load(std::memory_order_relaxed); }

void SetSimdForTesting(Simd level) {
  if (level > BestSimd()) level = BestSimd();
  Active().store(level, std::memory_order_relaxed);
}

void ChaChaInit(uint32_t s[16], const uint8_t key[32], uint32_t counter, const uint8_t nonce[12]) {
  s[0] = 0x61707865;
  s[1] = 0x3320646e;
  s[2] = 0x79622d32;
  s[3] = 0x6b206574;
  for (int i = 0; i < 8; i++) s[4 + i] = Le32(key + 4 * i);
  s[12] = counter;
  for (int i = 0; i < 3; i++) s[13 + i] = Le32(nonce + 4 * i);
}

void ChaChaXor(const uint32_t state[16], uint8_t* first, const uint8_t* in, uint8_t* out,
               size_t len) {
  CheckCounter(state[12], first != nullptr, len);
  const Simd level = ActiveSimd();
  uint32_t s[16];
  std::memcpy(s, state, sizeof s);
  while (first != nullptr || len > 0) {
    size_t blocks = (first != nullptr ? 1 : 0) + (len + 63) / 64;
    size_t n = 1;
#if defined(__x86_64__)
    if (level >= Simd::kAvx512 && blocks > 8) {
      Batch16(s, first, in, out, len);
      n = 16;
    } else if (level >= Simd::kAvx512 && blocks > 4) {
      Batch8Vl(s, first, in, out, len);
      n = 8;
    } else if (level >= Simd::kAvx2 && blocks > 4) {
      Batch8Avx2<false>(s, first, in, out, len);
      n = 8;
    } else if (level >= Simd::kSsse3 && blocks > 1) {
      Batch4(s, first, in, out, len);
      n = 4;
    } else {
      Batch1(s, first, in, out, len);
    }
#else
    (void)level;
    (void)blocks;
    Batch1(s, first, in, out, len);
#endif
    size_t data = n * 64 - (first != nullptr ? 64 : 0);
    if (data >= len) break;
    in += data;
    out += data;
    len -= data;
    first = nullptr;
    s[12] += uint32_t(n);
  }
  Wipe(s, sizeof s);
}

void ChaChaXorMac(const uint32_t state[16], const uint8_t* in, uint8_t* out, size_t len,
                  Poly1305& mac, const uint8_t* prior, size_t prior_len) {
#if defined(__x86_64__)
  if (ActiveSimd() >= Simd::kAvx2 && len > 0) {
    CheckCounter(state[12], false, len);
    // The state and key words, wiped together.
    struct {
      uint32_t s[16];
      Poly1305Key k;
    } w;
    uint32_t* const s = w.s;
    const Poly1305Key& k = w.k;
    std::memcpy(s, state, sizeof w.s);
    w.k = MakePoly1305Key(mac.r_);
    const uint8_t* m = prior;
    size_t blocks = prior_len / 16;
    size_t done = 0;
    for (;; s[12] += 8) {
      Batch8Avx2<true>(s, nullptr, in + done, out + done, len - done, mac.h_, &k, m, blocks);
      if (len - done <= 512) break;
      m = out + done;
      blocks = 32;
      done += 512;
    }
    // The last batch's output, on the scalar path: right after the batches it measured faster
    // than the vector one.
    uint64_t h0 = mac.h_[0], h1 = mac.h_[1], h2 = mac.h_[2];
    for (m = out + done; m + 16 <= out + len; m += 16) Poly1305Block(h0, h1, h2, k, m, 1);
    if (m < out + len) {
      uint8_t b[16] = {};
      std::memcpy(b, m, size_t(out + len - m));
      Poly1305Block(h0, h1, h2, k, b, 1);
    }
    mac.h_[0] = h0;
    mac.h_[1] = h1;
    mac.h_[2] = h2;
    Wipe(&w, sizeof w);
    return;
  }
#endif
  mac.UpdatePadded(prior, prior_len);
  ChaChaXor(state, nullptr, in, out, len);
  mac.UpdatePadded(out, len);
}

LK_CLEAR_REGS void HChaCha20(const uint8_t key[32], const uint8_t nonce[16], uint8_t out[32]) {
  uint32_t x[16];
  ChaChaInit(x, key, Le32(nonce), nonce + 4);
  ScalarRounds(x);
  for (int i = 0; i < 4; i++) {
    Store32(out + 4 * i, x[i]);
    Store32(out + 16 + 4 * i, x[12 + i]);
  }
  Wipe(x, sizeof x);
}

}  // namespace base::crypto::internal
