// Fixed-width unsigned integers read from little-endian bytes, the byte order of the Windows
// formats (PE images, registry values, SIDs, firmware tables).
#pragma once

#include <cstdint>

namespace base {

// The value of the 2, 4 or 8 bytes at p, least significant first.
constexpr uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
constexpr uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
constexpr uint64_t Le64(const uint8_t* p) { return Le32(p) | uint64_t(Le32(p + 4)) << 32; }

}  // namespace base
