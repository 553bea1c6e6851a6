// Text-form helpers shared by the key types: a type prefix followed by lower-case hex.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace types::key::internal {

// Appends prefix and the lower-case hex of b to dst, growing dst once.
void AppendHex(std::string& dst, std::string_view prefix, std::span<const uint8_t> b);

// prefix followed by the lower-case hex of b.
std::string HexText(std::string_view prefix, std::span<const uint8_t> b);

// Parses prefix followed by exactly 2*out.size() hex digits (either case) into out. On failure
// out is left as it was. Errors: "key hex string doesn't have expected type prefix %s", "key hex
// has the wrong size, got %d want %d", "invalid hex character in key".
base::Error ParseHex(std::span<uint8_t> out, std::string_view text, std::string_view prefix);

// Reports whether a and b (of equal length) hold the same bytes. Every byte pair is examined,
// with no early exit.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Reports whether every byte of b is zero, examining every byte.
bool ConstantTimeIsZero(std::span<const uint8_t> b);

// Reports whether every byte of b is zero, stopping at the first non-zero byte.
bool IsAllZero(std::span<const uint8_t> b);

// Reads exactly out.size() bytes from the system's cryptographic random source.
void RandomBytes(std::span<uint8_t> out);

// Clamps a Curve25519 scalar: clears the low three bits of byte 0 and bit 7 of byte 31 and
// sets bit 6 of byte 31.
void ClampCurve25519(std::span<uint8_t, 32> k);

}  // namespace types::key::internal
