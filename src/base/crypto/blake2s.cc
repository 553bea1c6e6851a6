#include "base/crypto/blake2s.h"

#include <cstring>

#include "base/crypto/hmac_internal.h"

namespace base::crypto {
namespace internal {
namespace {

constexpr std::array<uint32_t, 8> kIV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The compression function F over one 64-byte block.
void Compress(std::array<uint32_t, 8>& h, const uint8_t* block, uint64_t counter, bool last) {
  uint32_t m[16];
  for (int i = 0; i < 16; i++) m[i] = Load32(block + 4 * i);
  uint32_t v[16];
  for (int i = 0; i < 8; i++) {
    v[i] = h[size_t(i)];
    v[i + 8] = kIV[size_t(i)];
  }
  v[12] ^= uint32_t(counter);
  v[13] ^= uint32_t(counter >> 32);
  if (last) v[14] = ~v[14];
  auto g = [&](int a, int b, int c, int d, uint32_t x, uint32_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = Rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = Rotr(v[b] ^ v[c], 12);
    v[a] = v[a] + v[b] + y;
    v[d] = Rotr(v[d] ^ v[a], 8);
    v[c] = v[c] + v[d];
    v[b] = Rotr(v[b] ^ v[c], 7);
  };
  for (const auto& s : kSigma) {
    g(0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; i++) h[size_t(i)] ^= v[i] ^ v[i + 8];
  crypto::Wipe(m, sizeof m);
  crypto::Wipe(v, sizeof v);
}

}  // namespace

void Blake2sState::Init(size_t out, std::span<const uint8_t> key) {
  h = kIV;
  h[0] ^= 0x01010000u ^ uint32_t(key.size()) << 8 ^ uint32_t(out);
  counter = 0;
  bufLen = 0;
  outSize = uint8_t(out);
  buf.fill(0);
  if (!key.empty()) {
    // The key, zero-padded, is the first block.
    std::memcpy(buf.data(), key.data(), key.size());
    bufLen = 64;
  }
}

void Blake2sState::Update(std::span<const uint8_t> data) {
  if (data.empty()) return;
  size_t fill = 64 - bufLen;
  if (data.size() > fill) {
    // The buffered block is not the last: compress it, then every full block but the last.
    std::memcpy(buf.data() + bufLen, data.data(), fill);
    counter += 64;
    Compress(h, buf.data(), counter, false);
    bufLen = 0;
    data = data.subspan(fill);
    while (data.size() > 64) {
      counter += 64;
      Compress(h, data.data(), counter, false);
      data = data.subspan(64);
    }
  }
  std::memcpy(buf.data() + bufLen, data.data(), data.size());
  bufLen = uint8_t(bufLen + data.size());
}

void Blake2sState::CompressFullBuffer() {
  counter += 64;
  Compress(h, buf.data(), counter, false);
  bufLen = 0;
}

void Blake2sState::Final(uint8_t* out) {
  counter += bufLen;
  std::memset(buf.data() + bufLen, 0, 64 - bufLen);
  Compress(h, buf.data(), counter, true);
  uint8_t full[32];
  for (size_t i = 0; i < 8; i++) {
    full[4 * i] = uint8_t(h[i]);
    full[4 * i + 1] = uint8_t(h[i] >> 8);
    full[4 * i + 2] = uint8_t(h[i] >> 16);
    full[4 * i + 3] = uint8_t(h[i] >> 24);
  }
  std::memcpy(out, full, outSize);
  crypto::Wipe(full, sizeof full);
  Wipe();
}

void Blake2sState::Wipe() { crypto::Wipe(this, sizeof *this); }

}  // namespace internal

namespace {

// Keyed BLAKE2s: the key goes into the parameter block and the first block, and the output size
// is part of the parameter block, so a 16-byte MAC is not a truncated 32-byte one.
Error KeyedBlake2s(std::span<const uint8_t> key, std::span<const uint8_t> data,
                   std::span<uint8_t> out) {
  if (key.empty() || key.size() > 32) return Errorf("blake2s mac: %w", ErrKeySize);
  internal::Blake2sState s;
  s.Init(out.size(), key);
  s.Update(data);
  s.Final(out.data());
  return nullptr;
}

}  // namespace

Blake2sDigest Blake2s::Sum() {
  Blake2sDigest d;
  s_.Final(d.data());
  Reset();
  return d;
}

Blake2sDigest Blake2s256(std::span<const uint8_t> data) {
  internal::Blake2sState s;
  s.Init(32, {});
  s.Update(data);
  Blake2sDigest d;
  s.Final(d.data());
  return d;
}

Result<Blake2sMac128Digest> Blake2sMac128(std::span<const uint8_t> key,
                                          std::span<const uint8_t> data) {
  Blake2sMac128Digest out;
  if (Error err = KeyedBlake2s(key, data, out)) return Unexpected(err);
  return out;
}

Result<Blake2sDigest> Blake2sMac256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Blake2sDigest out;
  if (Error err = KeyedBlake2s(key, data, out)) return Unexpected(err);
  return out;
}

Blake2sMac128Key::~Blake2sMac128Key() {
  Wipe(key_.data(), key_.size());
  keyed_.Wipe();
}

void Blake2sMac128Key::Set(std::span<const uint8_t, 32> key) {
  std::memcpy(key_.data(), key.data(), 32);
  keyed_.Init(16, key);
  // Compressing the key block now is what the first byte of any message would do.
  keyed_.CompressFullBuffer();
}

Blake2sMac128Digest Blake2sMac128Key::Sum(std::span<const uint8_t> data) const {
  Blake2sMac128Digest out;
  internal::Blake2sState s;
  if (data.empty()) {
    // The key block is then the last block, compressed with the final flag.
    s.Init(16, key_);
  } else {
    s = keyed_;
    s.Update(data);
  }
  s.Final(out.data());
  return out;
}

Blake2sDigest HmacBlake2s(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  internal::Hmac<Blake2s> mac(key);
  mac.Write(data);
  return mac.Sum();
}

}  // namespace base::crypto
