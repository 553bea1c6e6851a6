#include "base/crypto/aead.h"

#include <climits>
#include <cstring>

#include "base/crypto/chacha20.h"
#include "base/crypto/poly1305.h"

namespace base::crypto {
namespace {

// Reports whether two byte ranges share a byte.
bool Overlaps(const uint8_t* x, size_t x_len, const uint8_t* y, size_t y_len) {
  if (x_len == 0 || y_len == 0) return false;
  auto a = reinterpret_cast<uintptr_t>(x);
  auto b = reinterpret_cast<uintptr_t>(y);
  return a < b + y_len && b < a + x_len;
}

// Output may start exactly at the input (in place) or lie wholly apart from it.
bool BadOverlap(const uint8_t* in, size_t in_len, const uint8_t* out, size_t out_len) {
  return in != out && Overlaps(in, in_len, out, out_len);
}

// Messages and ad are capped at INT_MAX bytes. The data takes keystream blocks 1 on, and the
// 32-bit block counter must not wrap (that would reuse keystream, block 0 being the MAC key).
static_assert((uint64_t(INT_MAX) + 63) / 64 < (uint64_t(1) << 32) - 1);

// Checks the arguments shared by both ciphers' Seal.
Error CheckSeal(size_t nonce_size, size_t want_nonce, std::span<const uint8_t> plaintext,
                std::span<const uint8_t> ad, std::span<uint8_t> dst) {
  if (nonce_size != want_nonce) return ErrNonceSize;
  if (plaintext.size() > INT_MAX - 16 || ad.size() > INT_MAX) return ErrSize;
  if (dst.size() < plaintext.size() + 16) return ErrBufferSize;
  if (BadOverlap(plaintext.data(), plaintext.size(), dst.data(), dst.size())) return ErrOverlap;
  // The ad is authenticated after the ciphertext is written, so it must lie outside the output.
  if (Overlaps(ad.data(), ad.size(), dst.data(), plaintext.size() + 16)) return ErrOverlap;
  return nullptr;
}

// Checks the arguments shared by both ciphers' Open.
Error CheckOpen(size_t nonce_size, size_t want_nonce, std::span<const uint8_t> sealed,
                std::span<const uint8_t> ad, std::span<uint8_t> dst) {
  if (nonce_size != want_nonce) return ErrNonceSize;
  if (sealed.size() < 16) return ErrOpen;
  if (sealed.size() > INT_MAX || ad.size() > INT_MAX) return ErrSize;
  size_t n = sealed.size() - 16;
  if (dst.size() < n) return ErrBufferSize;
  if (BadOverlap(sealed.data(), sealed.size(), dst.data(), n)) return ErrOverlap;
  return nullptr;
}

// Absorbs both lengths into a MAC that has taken ad and a ciphertext of len bytes, and writes
// the tag.
void FinishTag(internal::Poly1305& mac, size_t ad_len, size_t len, uint8_t tag[16]) {
  uint8_t lengths[16];
  for (int i = 0; i < 8; i++) {
    lengths[i] = uint8_t(uint64_t(ad_len) >> (8 * i));
    lengths[8 + i] = uint8_t(uint64_t(len) >> (8 * i));
  }
  mac.UpdatePadded(lengths, sizeof lengths);
  mac.Finish(tag);
}

// The Poly1305 tag over ad and ciphertext, each padded to 16 bytes, then both lengths.
void Tag(const uint8_t poly_key[32], std::span<const uint8_t> ad, const uint8_t* ct, size_t len,
         uint8_t tag[16]) {
  internal::Poly1305 mac(poly_key);
  mac.UpdatePadded(ad.data(), ad.size());
  mac.UpdatePadded(ct, len);
  FinishTag(mac, ad.size(), len, tag);
}

// The data bytes of the first 8-block batch, which also makes block 0.
constexpr size_t kFirstBatch = 7 * 64;

// Encrypts len bytes into dst and appends the tag. Block 0 of the keystream keys Poly1305 and is
// made in the same batch as the first data blocks. On AVX2 the batches after the first absorb the
// ciphertext before them while they run. The AVX-512 level keeps its 16-block batches and its
// vector MAC apart.
void SealRaw(const uint8_t* key, const uint8_t* nonce, const uint8_t* pt, size_t len,
             std::span<const uint8_t> ad, uint8_t* dst) {
  // The cipher state and the Poly1305 key block, wiped together.
  struct {
    uint32_t state[16];
    uint8_t block0[64];
  } w;
  uint32_t* const state = w.state;
  uint8_t* const block0 = w.block0;
  internal::ChaChaInit(state, key, 0, nonce);
  if (len > kFirstBatch && internal::ActiveSimd() == internal::Simd::kAvx2) {
    internal::ChaChaXor(state, block0, pt, dst, kFirstBatch);
    internal::Poly1305 mac(block0);
    mac.UpdatePadded(ad.data(), ad.size());
    state[12] = 1 + kFirstBatch / 64;
    internal::ChaChaXorMac(state, pt + kFirstBatch, dst + kFirstBatch, len - kFirstBatch, mac, dst,
                           kFirstBatch);
    FinishTag(mac, ad.size(), len, dst + len);
  } else {
    internal::ChaChaXor(state, block0, pt, dst, len);
    Tag(block0, ad, dst, len, dst + len);
  }
  Wipe(&w, sizeof w);
}

// The keystream blocks made with block 0 and kept until the tag is checked: block 0 alone would
// take a one-block pass of its own; with them it shares the first batch of the data's blocks.
constexpr size_t kOpenHead = 7 * 64;
alignas(32) constexpr uint8_t kZeros[kOpenHead] = {};

// Checks the tag of sealed and only then decrypts into dst. Reports whether the tag was good.
bool OpenRaw(const uint8_t* key, const uint8_t* nonce, std::span<const uint8_t> sealed,
             std::span<const uint8_t> ad, uint8_t* dst) {
  const size_t len = sealed.size() - 16;
  const size_t head = len < kOpenHead ? len : kOpenHead;
  uint32_t state[16];
  internal::ChaChaInit(state, key, 0, nonce);
  uint8_t block0[64];
  alignas(32) uint8_t ks[kOpenHead];
  internal::ChaChaXor(state, block0, kZeros, ks, head);
  uint8_t tag[16];
  Tag(block0, ad, sealed.data(), len, tag);
  Wipe(block0, sizeof block0);
  bool ok = ConstantTimeEqual(tag, sealed.subspan(len));
  Wipe(tag, sizeof tag);  // for a forgery, the right tag
  if (ok) {
    size_t i = 0;
    for (; i + 8 <= head; i += 8) {
      uint64_t c, k;
      std::memcpy(&c, sealed.data() + i, 8);
      std::memcpy(&k, ks + i, 8);
      c ^= k;
      std::memcpy(dst + i, &c, 8);
    }
    for (; i < head; i++) dst[i] = uint8_t(sealed[i] ^ ks[i]);
    if (len > head) {
      state[12] = uint32_t(1 + head / 64);
      internal::ChaChaXor(state, nullptr, sealed.data() + head, dst + head, len - head);
    }
  }
  Wipe(ks, head);
  Wipe(state, sizeof state);
  return ok;
}

// XChaCha20's ChaCha20 key and 12-byte nonce for a 24-byte nonce.
struct XKey {
  uint8_t key[32];
  uint8_t nonce[12];
  XKey(const SymmetricKey& k, const uint8_t* xnonce) {
    internal::HChaCha20(k.data(), xnonce, key);
    std::memset(nonce, 0, 4);
    std::memcpy(nonce + 4, xnonce + 16, 8);
  }
  ~XKey() { Wipe(key, sizeof key); }
};

}  // namespace

// ---- ChaCha20-Poly1305 ------------------------------------------------------------------------

Result<ChaCha20Poly1305> ChaCha20Poly1305::New(std::span<const uint8_t> key) {
  auto k = SymmetricKey::FromBytes(key);
  if (!k) return Unexpected(Errorf("chacha20poly1305: %w", k.error()));
  return ChaCha20Poly1305(*k);
}

ChaCha20Poly1305::ChaCha20Poly1305(ChaCha20Poly1305&& other) noexcept = default;
ChaCha20Poly1305& ChaCha20Poly1305::operator=(ChaCha20Poly1305&& other) noexcept = default;
ChaCha20Poly1305::~ChaCha20Poly1305() = default;  // SymmetricKey wipes itself

Result<size_t> ChaCha20Poly1305::Seal(std::span<const uint8_t> nonce,
                                      std::span<const uint8_t> plaintext,
                                      std::span<const uint8_t> ad, std::span<uint8_t> dst) {
  if (Error err = CheckSeal(nonce.size(), kNonceSize, plaintext, ad, dst)) return Unexpected(err);
  SealRaw(key_.data(), nonce.data(), plaintext.data(), plaintext.size(), ad, dst.data());
  return plaintext.size() + kTagSize;
}

Result<size_t> ChaCha20Poly1305::SealInPlace(std::span<const uint8_t> nonce, std::span<uint8_t> buf,
                                             size_t len, std::span<const uint8_t> ad) {
  if (len > buf.size()) return Unexpected(ErrBufferSize);
  return Seal(nonce, buf.first(len), ad, buf);
}

Result<size_t> ChaCha20Poly1305::Open(std::span<const uint8_t> nonce,
                                      std::span<const uint8_t> sealed, std::span<const uint8_t> ad,
                                      std::span<uint8_t> dst) {
  if (Error err = CheckOpen(nonce.size(), kNonceSize, sealed, ad, dst)) return Unexpected(err);
  if (!OpenRaw(key_.data(), nonce.data(), sealed, ad, dst.data())) return Unexpected(ErrOpen);
  return sealed.size() - kTagSize;
}

Result<size_t> ChaCha20Poly1305::OpenInPlace(std::span<const uint8_t> nonce,
                                             std::span<uint8_t> sealed,
                                             std::span<const uint8_t> ad) {
  return Open(nonce, sealed, ad, sealed);
}

// ---- XChaCha20-Poly1305 -----------------------------------------------------------------------

Result<XChaCha20Poly1305> XChaCha20Poly1305::New(std::span<const uint8_t> key) {
  auto k = SymmetricKey::FromBytes(key);
  if (!k) return Unexpected(Errorf("xchacha20poly1305: %w", k.error()));
  return XChaCha20Poly1305(*k);
}

Result<size_t> XChaCha20Poly1305::Seal(std::span<const uint8_t> nonce,
                                       std::span<const uint8_t> plaintext,
                                       std::span<const uint8_t> ad, std::span<uint8_t> dst) const {
  if (Error err = CheckSeal(nonce.size(), kNonceSize, plaintext, ad, dst)) return Unexpected(err);
  XKey x(key_, nonce.data());
  SealRaw(x.key, x.nonce, plaintext.data(), plaintext.size(), ad, dst.data());
  return plaintext.size() + kTagSize;
}

Result<size_t> XChaCha20Poly1305::SealInPlace(std::span<const uint8_t> nonce,
                                              std::span<uint8_t> buf, size_t len,
                                              std::span<const uint8_t> ad) const {
  if (len > buf.size()) return Unexpected(ErrBufferSize);
  return Seal(nonce, buf.first(len), ad, buf);
}

Result<size_t> XChaCha20Poly1305::Open(std::span<const uint8_t> nonce,
                                       std::span<const uint8_t> sealed, std::span<const uint8_t> ad,
                                       std::span<uint8_t> dst) const {
  if (Error err = CheckOpen(nonce.size(), kNonceSize, sealed, ad, dst)) return Unexpected(err);
  XKey x(key_, nonce.data());
  if (!OpenRaw(x.key, x.nonce, sealed, ad, dst.data())) return Unexpected(ErrOpen);
  return sealed.size() - kTagSize;
}

Result<size_t> XChaCha20Poly1305::OpenInPlace(std::span<const uint8_t> nonce,
                                              std::span<uint8_t> sealed,
                                              std::span<const uint8_t> ad) const {
  return Open(nonce, sealed, ad, sealed);
}

}  // namespace base::crypto
