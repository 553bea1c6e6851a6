// The device identity the coordination server may ask for (device posture): the hardware
// serial numbers the firmware reports through SMBIOS, and the interfaces' hardware addresses.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace posture {

// The serial numbers of the system, baseboard and chassis structures (SMBIOS types 1, 2 and 3),
// in table order, trimmed, empty ones left out.
base::Result<std::vector<std::string>> GetSerialNumbers();

// The hardware addresses of the non-loopback interfaces as "00:1a:2b:3c:4d:5e", sorted and
// unique, with the error of the interface walk, if any (the list then holds what came before).
std::pair<std::vector<std::string>, base::Error> GetHardwareAddrs();

// One decoded SMBIOS structure.
struct Structure {
  uint8_t Type = 0;
  uint16_t Handle = 0;
  std::vector<uint8_t> Formatted;    // the bytes after the 4-byte header
  std::vector<std::string> Strings;  // string number n is Strings[n-1]
};

// One network interface as the walk reports it.
struct Interface {
  std::string Name;
  bool Loopback = false;
  std::vector<uint8_t> HardwareAddr;
};

namespace detail {
// Decodes the structures of a RawSMBIOSData buffer, up to the end-of-table structure or the
// end of the table. A structure that does not fit the table fails.
base::Result<std::vector<Structure>> DecodeRawSMBIOS(std::span<const uint8_t> raw);
// The serial numbers of decoded structures.
std::vector<std::string> SerialNumbers(const std::vector<Structure>& ss);
// The hardware address texts of interfaces, sorted and unique.
std::vector<std::string> HardwareAddrs(const std::vector<Interface>& ifs);
// The system's interfaces.
base::Result<std::vector<Interface>> Interfaces();
}  // namespace detail

}  // namespace posture
