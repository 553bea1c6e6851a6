// Fixed-width unsigned integers in little-endian bytes (the byte order of the Windows formats:
// PE images, registry values, SIDs, firmware tables; and of WireGuard's counters) and in
// big-endian bytes (network order: IP, transport and protocol headers).
#pragma once

#include <cstdint>

namespace base {

// The value of the 2, 4 or 8 bytes at p, least significant first.
constexpr uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
constexpr uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
constexpr uint64_t Le64(const uint8_t* p) { return Le32(p) | uint64_t(Le32(p + 4)) << 32; }

// Writes v to the 4 or 8 bytes at p, least significant first.
constexpr void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
constexpr void PutLe64(uint8_t* p, uint64_t v) {
  PutLe32(p, uint32_t(v));
  PutLe32(p + 4, uint32_t(v >> 32));
}

// The value of the 2, 4 or 8 bytes at p, most significant first.
constexpr uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
constexpr uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
constexpr uint64_t Be64(const uint8_t* p) { return uint64_t(Be32(p)) << 32 | Be32(p + 4); }

// Writes v to the 2, 4 or 8 bytes at p, most significant first.
constexpr void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
constexpr void PutBe32(uint8_t* p, uint32_t v) {
  PutBe16(p, uint16_t(v >> 16));
  PutBe16(p + 2, uint16_t(v));
}
constexpr void PutBe64(uint8_t* p, uint64_t v) {
  PutBe32(p, uint32_t(v >> 32));
  PutBe32(p + 4, uint32_t(v));
}

}  // namespace base
