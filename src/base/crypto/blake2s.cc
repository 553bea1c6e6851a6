/*
 * Computes BLAKE2s digests and MACs on one shared state that goes through Init, Update and Final.
 * Update always holds back the latest block, because only Final can know that it is the last and
 * must be compressed with the final flag. Final also wipes the state, so further use needs a new
 * Init or a copy taken beforehand. The fixed-key MAC relies on such a copy: it stores a state that
 * has already absorbed the key block.
 */
#include "base/crypto/blake2s.h"

#include <cstring>

#include "base/crypto/hmac_internal.h"
#include "base/crypto/intrinsics.h"

namespace base::crypto {
namespace internal {
namespace {

constexpr std::array<uint32_t, 8> kIV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Row r is the order in which round r takes the message words, two per G step. Each row is a
// permutation of 0 to 15, so every word enters once per round.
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

// n must be 1 to 31, as a shift by 32 would be undefined; the callers use 16, 12, 8 and 7.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Reads little-endian whatever the host order or alignment: bytes 01 02 03 04 give 0x04030201.
// Widening before the shift keeps a high top byte out of the sign bit of an int.
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The first four arguments are assigned and evaluated repeatedly, so they must be plain variables.
// The macro expands to several statements and cannot be the body of an unbraced if.
#define LK_B2S_G(a, b, c, d, x, y) \
  a = a + b + (x);                 \
  d = Rotr(d ^ a, 16);             \
  c = c + d;                       \
  b = Rotr(b ^ c, 12);             \
  a = a + b + (y);                 \
  d = Rotr(d ^ a, 8);              \
  c = c + d;                       \
  b = Rotr(b ^ c, 7)

// The compression function F over one 64-byte block, its ten rounds written out so that the
// state stays in registers and the message schedule is constant. Registers holding state are
// cleared on return.
LK_CLEAR_REGS void Compress(std::array<uint32_t, 8>& h, const uint8_t* block, uint64_t counter,
                            bool last) {
  uint32_t m[16];
  for (int i = 0; i < 16; i++) m[i] = Load32(block + 4 * i);
  uint32_t v0 = h[0], v1 = h[1], v2 = h[2], v3 = h[3], v4 = h[4], v5 = h[5], v6 = h[6], v7 = h[7];
  uint32_t v8 = kIV[0], v9 = kIV[1], v10 = kIV[2], v11 = kIV[3];
  // The counter must already include this block's bytes, so callers add them before the call. Its
  // low and high halves go into separate words.
  uint32_t v12 = kIV[4] ^ uint32_t(counter), v13 = kIV[5] ^ uint32_t(counter >> 32);
  uint32_t v14 = last ? ~kIV[6] : kIV[6], v15 = kIV[7];
// The first four steps mix the columns of the 4x4 state and the last four its diagonals. Steps
// within a group touch disjoint words, but the groups must keep their order.
#define LK_B2S_ROUND(r)                                           \
  LK_B2S_G(v0, v4, v8, v12, m[kSigma[r][0]], m[kSigma[r][1]]);    \
  LK_B2S_G(v1, v5, v9, v13, m[kSigma[r][2]], m[kSigma[r][3]]);    \
  LK_B2S_G(v2, v6, v10, v14, m[kSigma[r][4]], m[kSigma[r][5]]);   \
  LK_B2S_G(v3, v7, v11, v15, m[kSigma[r][6]], m[kSigma[r][7]]);   \
  LK_B2S_G(v0, v5, v10, v15, m[kSigma[r][8]], m[kSigma[r][9]]);   \
  LK_B2S_G(v1, v6, v11, v12, m[kSigma[r][10]], m[kSigma[r][11]]); \
  LK_B2S_G(v2, v7, v8, v13, m[kSigma[r][12]], m[kSigma[r][13]]);  \
  LK_B2S_G(v3, v4, v9, v14, m[kSigma[r][14]], m[kSigma[r][15]])
  LK_B2S_ROUND(0);
  LK_B2S_ROUND(1);
  LK_B2S_ROUND(2);
  LK_B2S_ROUND(3);
  LK_B2S_ROUND(4);
  LK_B2S_ROUND(5);
  LK_B2S_ROUND(6);
  LK_B2S_ROUND(7);
  LK_B2S_ROUND(8);
  LK_B2S_ROUND(9);
#undef LK_B2S_ROUND
  h[0] ^= v0 ^ v8;
  h[1] ^= v1 ^ v9;
  h[2] ^= v2 ^ v10;
  h[3] ^= v3 ^ v11;
  h[4] ^= v4 ^ v12;
  h[5] ^= v5 ^ v13;
  h[6] ^= v6 ^ v14;
  h[7] ^= v7 ^ v15;
  crypto::Wipe(m, sizeof m);
}
#undef LK_B2S_G

}  // namespace

void Blake2sState::Init(size_t out, std::span<const uint8_t> key) {
  h = kIV;
  // The parameter word holds the output size in byte 0 and the key length in byte 1: a 32-byte key
  // with 16-byte output gives 0x01012010. Different sizes thus start from different states.
  h[0] ^= 0x01010000u ^ uint32_t(key.size()) << 8 ^ uint32_t(out);
  counter = 0;
  bufLen = 0;
  outSize = uint8_t(out);
  buf.fill(0);
  if (!key.empty()) {
    // The key, zero-padded, is the first block.
    std::memcpy(buf.data(), key.data(), key.size());
    // The key block waits as a full buffer. If no data follows, Final compresses it as the last
    // block.
    bufLen = 64;
  }
}

void Blake2sState::Update(std::span<const uint8_t> data) {
  if (data.empty()) return;
  size_t fill = 64 - bufLen;
  // The comparison is strict so that data which exactly fills the buffer stays there. From an
  // empty buffer, 64 bytes are only stored, while 130 bytes compress two blocks and leave 2
  // waiting.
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

// buf must hold 64 bytes. Afterwards nothing is buffered, so calling Final without more data would
// add an all-zero block and give a different MAC.
void Blake2sState::CompressFullBuffer() {
  counter += 64;
  Compress(h, buf.data(), counter, false);
  bufLen = 0;
}

void Blake2sState::Final(uint8_t* out) {
  // Only real bytes are counted, not the zero padding: a 3-byte message ends with a counter of 3.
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
  // This must come last, since the copy above still needs outSize.
  Wipe();
}

void Blake2sState::Wipe() { crypto::Wipe(this, sizeof *this); }

}  // namespace internal

namespace {

// Keyed BLAKE2s: the key goes into the parameter block and the first block, and the output size
// is part of the parameter block, so a 16-byte MAC is not a truncated 32-byte one.
Error KeyedBlake2s(std::span<const uint8_t> key, std::span<const uint8_t> data,
                   std::span<uint8_t> out) {
  // An empty key has to be caught here because Init would take it as a request for the unkeyed
  // hash, and Init does not check the upper limit before copying.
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
  // Final left the state wiped, so it needs a new Init before the next Write.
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

Blake2sMac128Key::~Blake2sMac128Key() { Wipe(); }

void Blake2sMac128Key::Wipe() {
  crypto::Wipe(key_.data(), key_.size());
  keyed_.Wipe();
}

void Blake2sMac128Key::Set(std::span<const uint8_t, 32> key) {
  // The raw key is kept beside the prepared state because an empty message cannot use that state.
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
    // Working on a copy leaves keyed_ intact, as Final wipes the state it finishes.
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
