// GUID, as COM class and interface identifiers, Winsock provider ids and CodeView records use it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace winapi {

struct GUID {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};
  // The registry form: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper-case.
  std::string String() const;
  // From 16 bytes in the little-endian memory layout.
  static GUID FromBytes(std::span<const uint8_t, 16> b);
  // CLSIDFromString: the registry form, braces required, either case; none for anything else.
  static std::optional<GUID> Parse(std::string_view s);
  bool operator==(const GUID&) const = default;
};

// CoCreateGuid: a fresh random (version 4) GUID.
GUID NewGUID();

}  // namespace winapi
