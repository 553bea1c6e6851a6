// BLAKE2s (RFC 7693): the 256-bit hash, streaming and one-shot; keyed BLAKE2s as a MAC with 16-
// or 32-byte output; and HMAC over BLAKE2s-256 (RFC 2104), as the WireGuard handshake uses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/crypto/digest_ctx.h"
#include "base/crypto/types.h"

namespace base::crypto {

using Blake2sDigest = std::array<uint8_t, 32>;
using Blake2sMac128Digest = std::array<uint8_t, 16>;

// A streaming, unkeyed BLAKE2s-256.
class Blake2s {
 public:
  static constexpr size_t kSize = 32;
  static constexpr size_t kBlockSize = 64;

  Blake2s() : ctx_(internal::DigestAlg::kBlake2s256) {}
  // Adds data to the hash.
  void Write(std::span<const uint8_t> data) { ctx_.Write(data); }
  // The digest of everything written; the hash then starts over.
  Blake2sDigest Sum();
  // Discards what was written.
  void Reset() { ctx_.Reset(); }

 private:
  internal::DigestCtx ctx_;
};

// The BLAKE2s-256 digest of data.
Blake2sDigest Blake2s256(std::span<const uint8_t> data);

// Keyed BLAKE2s with a 16-byte output. The key must be 1 to 32 bytes (ErrKeySize otherwise).
Result<Blake2sMac128Digest> Blake2sMac128(std::span<const uint8_t> key,
                                          std::span<const uint8_t> data);
// Keyed BLAKE2s with a 32-byte output. The key must be 1 to 32 bytes (ErrKeySize otherwise).
Result<Blake2sDigest> Blake2sMac256(std::span<const uint8_t> key, std::span<const uint8_t> data);

// HMAC-BLAKE2s-256 of data under key (any length).
Blake2sDigest HmacBlake2s(std::span<const uint8_t> key, std::span<const uint8_t> data);

}  // namespace base::crypto
