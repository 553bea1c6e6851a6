// The log form in which the WireGuard device names a peer by its 32-byte public key: "peer(" +
// characters 0-3 of the key's standard base64 + "…" (U+2026) + characters 39-42 + ")", always
// 17 bytes. It shows 46 of the key's bits: bytes 0-2, the low six bits of byte 29, and bytes 30
// and 31 (character 42 carries four of them above two zero padding bits). Two keys have one form
// exactly when they have these bits in common, so the bits can stand for the form as an index
// key. Forms are written into a caller's buffer without allocating.
//
// Defined in encoding.cc, beside the base64 codec whose alphabet it uses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace base {

inline constexpr size_t kWireGuardStringLen = 17;

// The 46 bits the form shows: bytes 0-2 in bits 45-22, the low six bits of byte 29 and bytes 30
// and 31 in bits 21-0.
inline uint64_t WireGuardStringBits(std::span<const uint8_t, 32> key) {
  const uint64_t head = uint64_t(key[0]) << 16 | uint64_t(key[1]) << 8 | key[2];
  const uint64_t tail = uint64_t(key[29] & 63) << 16 | uint64_t(key[30]) << 8 | key[31];
  return head << 22 | tail;
}

// The form showing bits (as WireGuardStringBits packs them), into buf; the view points into buf.
std::string_view WireGuardStringOfBits(uint64_t bits, std::array<char, 24>& buf);

// The form of key, into buf.
inline std::string_view WireGuardString(std::span<const uint8_t, 32> key,
                                        std::array<char, 24>& buf) {
  return WireGuardStringOfBits(WireGuardStringBits(key), buf);
}

// The bits a form shows; nullopt for a text that is the form of no key (another length or
// frame, a character outside the standard alphabet, a padding bit set).
std::optional<uint64_t> ParseWireGuardStringBits(std::string_view s);

}  // namespace base
