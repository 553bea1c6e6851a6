// GetSystemFirmwareTable for the SMBIOS provider ('RSMB'), backed by the kernel's copy of the
// firmware tables.
//
// Setting LK_WINAPI_SMBIOS names where the tables are read: a directory holding
// `smbios_entry_point` and `DMI` (default /sys/firmware/dmi/tables), or a file written by
// `dmidecode --dump-bin` (the entry point at offset 0, the table where it points).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/errors.h"

namespace winapi {

// The provider signature 'RSMB'.
inline constexpr uint32_t kFirmwareProviderRSMB = 0x52534D42;

// The RawSMBIOSData header that precedes the structure table in the result.
struct RawSMBIOSDataHeader {
  uint8_t Used20CallingMethod;
  uint8_t SMBIOSMajorVersion;
  uint8_t SMBIOSMinorVersion;
  uint8_t DmiRevision;
  uint32_t Length;  // of the table that follows
};
static_assert(sizeof(RawSMBIOSDataHeader) == 8);

// The whole firmware table: for 'RSMB' (id 0) a RawSMBIOSData (header, then Length bytes of
// SMBIOS structures). Other providers fail with ERROR_NOT_SUPPORTED; missing tables with the
// file error; a malformed entry point with ERROR_INVALID_DATA.
base::Result<std::vector<uint8_t>> GetSystemFirmwareTable(uint32_t provider, uint32_t id);

namespace firmware_detail {
// Builds the RawSMBIOSData from an entry point and the bytes that hold the table. For a dump
// image (dump set) the table sits at the entry point's address inside image; otherwise image is
// the table itself.
base::Result<std::vector<uint8_t>> RawSMBIOS(std::span<const uint8_t> entry_point,
                                             std::span<const uint8_t> image, bool dump);
}  // namespace firmware_detail

}  // namespace winapi
