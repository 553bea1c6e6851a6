#include "wireguard/lkasm/amd64/chacha20poly1305/chacha20poly1305.h"

#include <immintrin.h>

#include <cstring>

#include "base/crypto/aead.h"
#include "base/crypto/types.h"

namespace wireguard::lkasm {
namespace {

const base::Error errOpen = base::NewError("chacha20poly1305: message authentication failed");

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

// ---- ChaCha20, four blocks per pass
// ---------------------------------------------------------------

#define LK_TARGET __attribute__((target("ssse3")))

LK_TARGET inline __m128i Rot16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
LK_TARGET inline __m128i Rot8(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3));
}
LK_TARGET inline __m128i Rot(__m128i x, int n) {
  return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n));
}

#define LK_QR(a, b, c, d)           \
  a = _mm_add_epi32(a, b);          \
  d = Rot16(_mm_xor_si128(d, a));   \
  c = _mm_add_epi32(c, d);          \
  b = Rot(_mm_xor_si128(b, c), 12); \
  a = _mm_add_epi32(a, b);          \
  d = Rot8(_mm_xor_si128(d, a));    \
  c = _mm_add_epi32(c, d);          \
  b = Rot(_mm_xor_si128(b, c), 7);

// 256 bytes of keystream: blocks counter .. counter + 3 of state.
LK_TARGET void Blocks4(const uint32_t state[16], uint32_t counter, uint8_t out[256]) {
  __m128i x[16], o[16];
  for (int i = 0; i < 16; i++) x[i] = _mm_set1_epi32(int(state[i]));
  x[12] = _mm_add_epi32(_mm_set1_epi32(int(counter)), _mm_set_epi32(3, 2, 1, 0));
  for (int i = 0; i < 16; i++) o[i] = x[i];
  for (int r = 0; r < 10; r++) {
    LK_QR(x[0], x[4], x[8], x[12]);
    LK_QR(x[1], x[5], x[9], x[13]);
    LK_QR(x[2], x[6], x[10], x[14]);
    LK_QR(x[3], x[7], x[11], x[15]);
    LK_QR(x[0], x[5], x[10], x[15]);
    LK_QR(x[1], x[6], x[11], x[12]);
    LK_QR(x[2], x[7], x[8], x[13]);
    LK_QR(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; i++) x[i] = _mm_add_epi32(x[i], o[i]);
  // Transpose each group of four words so that every block's words lie together.
  for (int g = 0; g < 4; g++) {
    __m128i a = x[4 * g], b = x[4 * g + 1], c = x[4 * g + 2], d = x[4 * g + 3];
    __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
    __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
    __m128i b0 = _mm_unpacklo_epi64(t0, t1), b1 = _mm_unpackhi_epi64(t0, t1);
    __m128i b2 = _mm_unpacklo_epi64(t2, t3), b3 = _mm_unpackhi_epi64(t2, t3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 0 * 64 + 16 * g), b0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 1 * 64 + 16 * g), b1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * 64 + 16 * g), b2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * 64 + 16 * g), b3);
  }
}

#undef LK_QR

void InitState(uint32_t s[16], const uint8_t key[32], const uint8_t nonce[12]) {
  s[0] = 0x61707865;
  s[1] = 0x3320646e;
  s[2] = 0x79622d32;
  s[3] = 0x6b206574;
  for (int i = 0; i < 8; i++) s[4 + i] = Le32(key + 4 * i);
  s[12] = 0;
  for (int i = 0; i < 3; i++) s[13 + i] = Le32(nonce + 4 * i);
}

// XORs len bytes of in with the keystream from block 1 on into out (in == out allowed).
LK_TARGET void XorBytes(const uint8_t* in, uint8_t* out, const uint8_t* ks, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)),
                              _mm_load_si128(reinterpret_cast<const __m128i*>(ks + i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
  }
  for (; i < n; i++) out[i] = in[i] ^ ks[i];
}

// XORs len bytes with the key stream from block 1 on. With polyKey, block 0 of the first batch
// of four blocks fills it, which saves a batch for the one-time key.
LK_TARGET void XorStream(const uint32_t s[16], const uint8_t* in, uint8_t* out, size_t len,
                         uint8_t* polyKey = nullptr) {
  alignas(16) uint8_t ks[256];
  uint32_t counter = 1;
  size_t off = 0;
  if (polyKey != nullptr) {
    Blocks4(s, 0, ks);
    std::memcpy(polyKey, ks, 32);
    off = std::min<size_t>(192, len);
    XorBytes(in, out, ks + 64, off);
    counter = 4;
  }
  while (off < len) {
    Blocks4(s, counter, ks);
    size_t n = std::min<size_t>(256, len - off);
    XorBytes(in + off, out + off, ks, n);
    off += n;
    counter += 4;
  }
  base::crypto::Wipe(ks, sizeof ks);
}

// ---- Poly1305, 44/44/42-bit limbs ---------------------------------------------------------------

class Poly1305 {
 public:
  explicit Poly1305(const uint8_t key[32]) {
    uint64_t t0 = Le64(key), t1 = Le64(key + 8);
    r0_ = t0 & 0xffc0fffffffULL;
    r1_ = ((t0 >> 44) | (t1 << 20)) & 0xfffffc0ffffULL;
    r2_ = (t1 >> 24) & 0x00ffffffc0fULL;
    pad0_ = Le64(key + 16);
    pad1_ = Le64(key + 24);
  }
  // Absorbs data zero-padded to a multiple of 16 bytes.
  void Padded(const uint8_t* m, size_t len) {
    size_t full = len & ~size_t{15};
    Blocks(m, full);
    if (len > full) {
      uint8_t last[16] = {};
      std::memcpy(last, m + full, len - full);
      Blocks(last, 16);
    }
  }
  void Finish(uint8_t tag[16]);

 private:
  static constexpr uint64_t m44 = 0xfffffffffffULL, m42 = 0x3ffffffffffULL;
  void Blocks(const uint8_t* m, size_t len) {
    using u128 = unsigned __int128;
    const uint64_t s1 = r1_ * (5 << 2), s2 = r2_ * (5 << 2);
    uint64_t h0 = h0_, h1 = h1_, h2 = h2_;
    for (; len >= 16; m += 16, len -= 16) {
      uint64_t t0 = Le64(m), t1 = Le64(m + 8);
      h0 += t0 & m44;
      h1 += ((t0 >> 44) | (t1 << 20)) & m44;
      h2 += ((t1 >> 24) & m42) | (uint64_t{1} << 40);
      u128 d0 = u128(h0) * r0_ + u128(h1) * s2 + u128(h2) * s1;
      u128 d1 = u128(h0) * r1_ + u128(h1) * r0_ + u128(h2) * s2;
      u128 d2 = u128(h0) * r2_ + u128(h1) * r1_ + u128(h2) * r0_;
      uint64_t c = uint64_t(d0 >> 44);
      h0 = uint64_t(d0) & m44;
      d1 += c;
      c = uint64_t(d1 >> 44);
      h1 = uint64_t(d1) & m44;
      d2 += c;
      c = uint64_t(d2 >> 42);
      h2 = uint64_t(d2) & m42;
      h0 += c * 5;
      c = h0 >> 44;
      h0 &= m44;
      h1 += c;
    }
    h0_ = h0;
    h1_ = h1;
    h2_ = h2;
  }
  uint64_t r0_, r1_, r2_, pad0_, pad1_;
  uint64_t h0_ = 0, h1_ = 0, h2_ = 0;
};

void Poly1305::Finish(uint8_t tag[16]) {
  uint64_t h0 = h0_, h1 = h1_, h2 = h2_, c;
  for (int pass = 0; pass < 2; pass++) {  // two carry passes reduce h fully below 2^130
    c = h1 >> 44;
    h1 &= m44;
    h2 += c;
    c = h2 >> 42;
    h2 &= m42;
    h0 += c * 5;
    c = h0 >> 44;
    h0 &= m44;
    h1 += c;
  }
  // h - p, kept when non-negative (constant time).
  uint64_t g0 = h0 + 5;
  c = g0 >> 44;
  g0 &= m44;
  uint64_t g1 = h1 + c;
  c = g1 >> 44;
  g1 &= m44;
  uint64_t g2 = h2 + c - (uint64_t{1} << 42);
  c = (g2 >> 63) - 1;
  g0 &= c;
  g1 &= c;
  g2 &= c;
  c = ~c;
  h0 = (h0 & c) | g0;
  h1 = (h1 & c) | g1;
  h2 = (h2 & c) | g2;
  uint64_t t0 = pad0_, t1 = pad1_;
  h0 += t0 & m44;
  c = h0 >> 44;
  h0 &= m44;
  h1 += (((t0 >> 44) | (t1 << 20)) & m44) + c;
  c = h1 >> 44;
  h1 &= m44;
  h2 += ((t1 >> 24) & m42) + c;
  h2 &= m42;
  uint64_t out0 = h0 | (h1 << 44), out1 = (h1 >> 20) | (h2 << 24);
  std::memcpy(tag, &out0, 8);
  std::memcpy(tag + 8, &out1, 8);
}

// The tag under the one-time key polyKey (the first 32 bytes of block 0).
void TagWithKey(const uint8_t polyKey[32], std::span<const uint8_t> ad, const uint8_t* ct,
                size_t len, uint8_t tag[16]) {
  Poly1305 mac(polyKey);
  mac.Padded(ad.data(), ad.size());
  mac.Padded(ct, len);
  uint8_t lengths[16];
  uint64_t adLen = ad.size(), ctLen = len;
  std::memcpy(lengths, &adLen, 8);
  std::memcpy(lengths + 8, &ctLen, 8);
  mac.Padded(lengths, 16);
  mac.Finish(tag);
}

void Tag(const uint32_t s[16], std::span<const uint8_t> ad, const uint8_t* ct, size_t len,
         uint8_t tag[16]) {
  alignas(16) uint8_t block0[256];
  Blocks4(s, 0, block0);  // block 0 keys Poly1305
  TagWithKey(block0, ad, ct, len, tag);
  base::crypto::Wipe(block0, sizeof block0);
}

bool Overlaps(const uint8_t* a, size_t an, const uint8_t* b, size_t bn) {
  return an != 0 && bn != 0 && a < b + bn && b < a + an;
}

}  // namespace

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
  uint32_t s[16];
  InitState(s, key_.data(), nonce.data());
  uint8_t polyKey[32];
  XorStream(s, plaintext.data(), out.data(), plaintext.size(), polyKey);
  TagWithKey(polyKey, ad, out.data(), plaintext.size(), out.data() + plaintext.size());
  base::crypto::Wipe(polyKey, sizeof polyKey);
  base::crypto::Wipe(s, sizeof s);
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
  uint32_t s[16];
  InitState(s, key_.data(), nonce.data());
  uint8_t tag[16];
  Tag(s, ad, sealed.data(), len, tag);
  bool ok = base::crypto::ConstantTimeEqual(tag, sealed.subspan(len));
  if (!ok) {
    if (len != 0) std::memset(out.data(), 0, len);
    base::crypto::Wipe(s, sizeof s);
    return errOpen;
  }
  XorStream(s, sealed.data(), out.data(), len);
  base::crypto::Wipe(s, sizeof s);
  return nullptr;
}

}  // namespace wireguard::lkasm
