/*
 * Converts GUIDs between their fields, the 16-byte memory layout and the braced text, and makes
 * random ones. Text shows the first three fields most significant digit first, while memory holds
 * them little-endian, so Parse assembles them itself and only NewGUID goes through FromBytes.
 */
#include "winapi/guid.h"

#include "base/endian.h"
#include "base/format.h"
#include "base/rand.h"

namespace winapi {

std::string GUID::String() const {
  return base::Sprintf("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2, data3,
                       data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6],
                       data4[7]);
}

// Bytes 33 22 11 00 give data1 0x00112233, printed as 00112233; data4 keeps its byte order.
GUID GUID::FromBytes(std::span<const uint8_t, 16> b) {
  GUID g;
  g.data1 = base::Le32(&b[0]);
  g.data2 = base::Le16(&b[4]);
  g.data3 = base::Le16(&b[6]);
  for (int i = 0; i < 8; i++) g.data4[i] = b[8 + i];
  return g;
}

std::optional<GUID> GUID::Parse(std::string_view s) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}: 38 characters, dashes at fixed places.
  if (s.size() != 38 || s.front() != '{' || s.back() != '}') return std::nullopt;
  uint8_t digits[16];
  size_t n = 0;
  uint8_t nibble = 0;
  bool high = true;
  // Positions 1 to 36 less four dashes leave 32 digits, which fill digits exactly.
  for (size_t i = 1; i < 37; i++) {
    char c = s[i];
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (c != '-') return std::nullopt;
      continue;
    }
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (high) {
      // For "A5" the first digit leaves 0xA0 here and the second completes 0xA5.
      nibble = uint8_t(v << 4);
    } else {
      digits[n++] = uint8_t(nibble | v);
    }
    high = !high;
  }
  GUID g;
  g.data1 =
      uint32_t(digits[0]) << 24 | uint32_t(digits[1]) << 16 | uint32_t(digits[2]) << 8 | digits[3];
  g.data2 = uint16_t(digits[4] << 8 | digits[5]);
  g.data3 = uint16_t(digits[6] << 8 | digits[7]);
  for (int i = 0; i < 8; i++) g.data4[i] = digits[8 + i];
  return g;
}

GUID NewGUID() {
  std::array<uint8_t, 16> b;
  base::CryptoRandom(b);
  // Byte 7, not 6, because FromBytes takes it as data3's high byte.
  b[7] = uint8_t((b[7] & 0x0F) | 0x40);  // version 4 (the high nibble of data3)
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  return GUID::FromBytes(b);
}

}  // namespace winapi
