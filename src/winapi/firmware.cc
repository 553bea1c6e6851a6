/*
 * Builds the RSMB firmware table from an SMBIOS entry point and a structure table kept in files.
 * GetSystemFirmwareTable picks the source, a directory with two files or a single dump image, and
 * ReadFile loads it whole. RawSMBIOS then checks the entry point, takes version, length and
 * address from it, cuts the table to size and puts the 8-byte header in front. Nothing is cached,
 * so each call reads the files again.
 */
#include "winapi/firmware.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/endian.h"
#include "base/format.h"
#include "winapi/errors.h"

namespace winapi {
namespace {

// Firmware tables are small; this bounds what a hostile file can make us read.
constexpr size_t kMaxFile = 16 << 20;

base::Error InvalidData(const char* what) {
  return base::Errorf("smbios entry point: %s: %w", what, MakeErrno(ERROR_INVALID_DATA));
}

// The covered bytes, checksum byte included, must add up to 0 modulo 256: 0xF0 and 0x10 make
// 0x100, which wraps to 0.
bool ChecksumOK(std::span<const uint8_t> b) {
  uint8_t sum = 0;
  for (uint8_t c : b) sum = uint8_t(sum + c);
  return sum == 0;
}

base::Result<std::vector<uint8_t>> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(MakeLinuxErrno(errno));
  std::vector<uint8_t> out;
  uint8_t buf[8192];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the error of the read is kept first.
      int e = errno;
      close(fd);
      return base::Unexpected(MakeLinuxErrno(e));
    }
    if (n == 0) break;
    if (out.size() + size_t(n) > kMaxFile) {
      close(fd);
      return base::Unexpected(
          base::Errorf("firmware table %s: too large: %w", path, MakeErrno(ERROR_INVALID_DATA)));
    }
    out.insert(out.end(), buf, buf + n);
  }
  close(fd);
  return out;
}

}  // namespace

namespace firmware_detail {

base::Result<std::vector<uint8_t>> RawSMBIOS(std::span<const uint8_t> ep,
                                             std::span<const uint8_t> image, bool dump) {
  RawSMBIOSDataHeader h{};
  uint64_t addr = 0, len = 0;
  auto has = [&](std::string_view anchor) {
    return ep.size() >= anchor.size() && std::memcmp(ep.data(), anchor.data(), anchor.size()) == 0;
  };
  if (has("_SM3_")) {
    // The length byte is held against both the 0x18 bytes the fields below need and the span
    // itself, so first(ep[6]) and the reads up to offset 23 stay inside ep.
    if (ep.size() < 0x18 || ep[6] < 0x18 || ep[6] > ep.size())
      return base::Unexpected(InvalidData("short"));
    if (!ChecksumOK(ep.first(ep[6]))) return base::Unexpected(InvalidData("bad checksum"));
    h.SMBIOSMajorVersion = ep[7];
    h.SMBIOSMinorVersion = ep[8];
    h.DmiRevision = ep[9];
    len = base::Le32(&ep[12]);  // the maximum size; the table may end earlier
    addr = base::Le64(&ep[16]);
  } else if (has("_SM_")) {
    if (ep.size() < 0x1F || ep[5] < 0x1F || ep[5] > ep.size())
      return base::Unexpected(InvalidData("short"));
    // The second sum covers the 15 bytes from offset 16, the embedded _DMI_ part, which holds the
    // table's length and address.
    if (!ChecksumOK(ep.first(ep[5])) || !ChecksumOK(ep.subspan(16, 15))) {
      return base::Unexpected(InvalidData("bad checksum"));
    }
    h.Used20CallingMethod = 0;
    h.SMBIOSMajorVersion = ep[6];
    h.SMBIOSMinorVersion = ep[7];
    h.DmiRevision = ep[10];
    len = base::Le16(&ep[22]);
    addr = base::Le32(&ep[24]);
  } else if (has("_DMI_")) {
    if (ep.size() < 15) return base::Unexpected(InvalidData("short"));
    if (!ChecksumOK(ep.first(15))) return base::Unexpected(InvalidData("bad checksum"));
    h.SMBIOSMajorVersion = ep[14] >> 4;
    h.SMBIOSMinorVersion = ep[14] & 0x0F;
    len = base::Le16(&ep[6]);
    addr = base::Le32(&ep[8]);
  } else {
    return base::Unexpected(InvalidData("no anchor"));
  }
  std::span<const uint8_t> table = image;
  if (dump) {
    // Compared in 64 bits, before the cast to size_t. An address equal to the image size passes
    // and gives an empty table.
    if (addr > image.size()) return base::Unexpected(InvalidData("table outside the image"));
    table = image.subspan(size_t(addr));
  }
  // The shorter of the stated length and the bytes at hand wins: a length of 4096 over 900 bytes
  // yields a table, and a Length, of 900.
  if (len < table.size()) table = table.first(size_t(len));
  h.Length = uint32_t(table.size());
  std::vector<uint8_t> out(sizeof h + table.size());
  std::memcpy(out.data(), &h, sizeof h);
  if (!table.empty()) std::memcpy(out.data() + sizeof h, table.data(), table.size());
  return out;
}

}  // namespace firmware_detail

base::Result<std::vector<uint8_t>> GetSystemFirmwareTable(uint32_t provider, uint32_t id) {
  if (provider != kFirmwareProviderRSMB || id != 0) {
    return base::Unexpected(MakeErrno(ERROR_NOT_SUPPORTED));
  }
  const char* setting = std::getenv("LK_WINAPI_SMBIOS");
  // A variable that is set but empty counts as unset.
  std::string path = setting != nullptr && *setting != '\0' ? setting : "/sys/firmware/dmi/tables";
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return base::Unexpected(MakeLinuxErrno(errno));
  if (S_ISDIR(st.st_mode)) {
    auto ep = ReadFile(path + "/smbios_entry_point");
    if (!ep) return base::Unexpected(ep.error());
    auto table = ReadFile(path + "/DMI");
    if (!table) return base::Unexpected(table.error());
    return firmware_detail::RawSMBIOS(*ep, *table, false);
  }
  auto image = ReadFile(path);
  if (!image) return base::Unexpected(image.error());
  return firmware_detail::RawSMBIOS(*image, *image, true);
}

}  // namespace winapi
