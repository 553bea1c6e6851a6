// BLAKE2s (RFC 7693): the 256-bit hash, streaming and one-shot; keyed BLAKE2s as a MAC with 16-
// or 32-byte output; and HMAC over BLAKE2s-256 (RFC 2104), as the WireGuard handshake uses.
//
// Our own implementation: no object allocates, and one is cheap to copy, so a keyed state can be
// prepared once and reused for many messages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/crypto/types.h"

namespace base::crypto {

using Blake2sDigest = std::array<uint8_t, 32>;
using Blake2sMac128Digest = std::array<uint8_t, 16>;

namespace internal {

// The running state of one BLAKE2s computation of outSize bytes, keyed or not.
struct Blake2sState {
  std::array<uint32_t, 8> h;
  uint64_t counter;  // bytes compressed so far
  std::array<uint8_t, 64> buf;
  uint8_t bufLen;   // bytes waiting in buf; the last block is compressed only by Final
  uint8_t outSize;  // 1..32

  // Starts a computation; key is empty (unkeyed) or 1..32 bytes, outSize 1..32 (unchecked).
  void Init(size_t out, std::span<const uint8_t> key);
  void Update(std::span<const uint8_t> data);
  // Compresses a full buffer as a block that is not the last (more data is to follow).
  void CompressFullBuffer();
  // Writes outSize bytes to out and wipes the state.
  void Final(uint8_t* out);
  void Wipe();
};

}  // namespace internal

// A streaming, unkeyed BLAKE2s-256.
class Blake2s {
 public:
  static constexpr size_t kSize = 32;
  static constexpr size_t kBlockSize = 64;

  Blake2s() { Reset(); }
  Blake2s(const Blake2s&) = default;
  Blake2s& operator=(const Blake2s&) = default;
  ~Blake2s() { s_.Wipe(); }
  // Adds data to the hash.
  void Write(std::span<const uint8_t> data) { s_.Update(data); }
  // The digest of everything written; the hash then starts over.
  Blake2sDigest Sum();
  // Discards what was written.
  void Reset() { s_.Init(kSize, {}); }

 private:
  internal::Blake2sState s_;
};

// The BLAKE2s-256 digest of data.
Blake2sDigest Blake2s256(std::span<const uint8_t> data);

// Keyed BLAKE2s with a 16-byte output. The key must be 1 to 32 bytes (ErrKeySize otherwise).
Result<Blake2sMac128Digest> Blake2sMac128(std::span<const uint8_t> key,
                                          std::span<const uint8_t> data);
// Keyed BLAKE2s with a 32-byte output. The key must be 1 to 32 bytes (ErrKeySize otherwise).
Result<Blake2sDigest> Blake2sMac256(std::span<const uint8_t> key, std::span<const uint8_t> data);

// Keyed BLAKE2s with a 16-byte output under one fixed key, whose block is compressed once: each
// MAC of a non-empty message then costs only the message's own blocks. Safe for concurrent use.
class Blake2sMac128Key {
 public:
  // All zero key bytes until Set.
  Blake2sMac128Key() { Set(std::array<uint8_t, 32>{}); }
  Blake2sMac128Key(const Blake2sMac128Key&) = default;
  Blake2sMac128Key& operator=(const Blake2sMac128Key&) = default;
  ~Blake2sMac128Key();
  // Keys the MAC with 32 bytes.
  void Set(std::span<const uint8_t, 32> key);
  // Blake2sMac128(key, data).
  Blake2sMac128Digest Sum(std::span<const uint8_t> data) const;
  // Zeroes every byte the key left; Set keys it again.
  void Wipe();

 private:
  std::array<uint8_t, 32> key_;
  internal::Blake2sState keyed_;  // the key block compressed
};

// HMAC-BLAKE2s-256 of data under key (any length).
Blake2sDigest HmacBlake2s(std::span<const uint8_t> key, std::span<const uint8_t> data);

}  // namespace base::crypto
