// HKDF (RFC 5869) over HMAC-SHA256, and over HMAC-BLAKE2s in the form the WireGuard handshake
// uses (KDF1, KDF2, KDF3: extract with the chaining key as salt, expand with empty info).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/crypto/types.h"

namespace base::crypto {

// HKDF-Extract with HMAC-SHA256: the pseudorandom key HMAC(salt, ikm).
SymmetricKey HkdfSha256Extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
// HKDF-Expand with HMAC-SHA256, filling out. prk must be at least 32 bytes and out at most
// 255 * 32 bytes (ErrKeySize / ErrSize otherwise).
Error HkdfSha256Expand(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                       std::span<uint8_t> out);
// Extract then expand.
Error HkdfSha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                 std::span<const uint8_t> info, std::span<uint8_t> out);

// KDF1(key, input): the first 32-byte output of HKDF-BLAKE2s with salt key and ikm input.
SymmetricKey Kdf1(std::span<const uint8_t> key, std::span<const uint8_t> input);
// KDF2: the first two outputs.
std::array<SymmetricKey, 2> Kdf2(std::span<const uint8_t> key, std::span<const uint8_t> input);
// KDF3: the first three outputs.
std::array<SymmetricKey, 3> Kdf3(std::span<const uint8_t> key, std::span<const uint8_t> input);

}  // namespace base::crypto
