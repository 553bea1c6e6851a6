// SHA-256 and SHA-512 (FIPS 180-4), streaming and one-shot, and HMAC-SHA256 (RFC 2104).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/crypto/digest_ctx.h"

namespace base::crypto {

using Sha256Digest = std::array<uint8_t, 32>;
using Sha512Digest = std::array<uint8_t, 64>;

// A streaming SHA-256.
class Sha256 {
 public:
  static constexpr size_t kSize = 32;
  static constexpr size_t kBlockSize = 64;

  Sha256() : ctx_(internal::DigestAlg::kSha256) {}
  // Adds data to the hash.
  void Write(std::span<const uint8_t> data) { ctx_.Write(data); }
  // The digest of everything written; the hash then starts over.
  Sha256Digest Sum();
  // The digest of everything written so far; later writes continue the same digest.
  Sha256Digest Peek() const {
    Sha256Digest d;
    ctx_.Peek(d.data());
    return d;
  }
  // Discards what was written.
  void Reset() { ctx_.Reset(); }

 private:
  internal::DigestCtx ctx_;
};

// A streaming SHA-512.
class Sha512 {
 public:
  static constexpr size_t kSize = 64;
  static constexpr size_t kBlockSize = 128;

  Sha512() : ctx_(internal::DigestAlg::kSha512) {}
  void Write(std::span<const uint8_t> data) { ctx_.Write(data); }
  // The digest of everything written; the hash then starts over.
  Sha512Digest Sum();
  void Reset() { ctx_.Reset(); }

 private:
  internal::DigestCtx ctx_;
};

// The SHA-256 digest of data.
Sha256Digest Sha256Sum(std::span<const uint8_t> data);
// The SHA-512 digest of data.
Sha512Digest Sha512Sum(std::span<const uint8_t> data);

// HMAC-SHA256 of data under key (any length).
Sha256Digest HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);

}  // namespace base::crypto
