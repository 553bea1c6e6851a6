// File version resources: GetFileVersionInfoSizeW, GetFileVersionInfoW and VerQueryValueW over
// the PE reader. A file that is no PE image, or has no version resource, answers
// ERROR_RESOURCE_TYPE_NOT_FOUND, as Windows does for a file without one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace winapi {

// VS_FIXEDFILEINFO.
enum : uint32_t { VS_FFI_SIGNATURE = 0xFEEF04BD };
inline constexpr size_t kFixedFileInfoSize = 52;

// The size of the file's version resource.
base::Result<uint32_t> GetFileVersionInfoSizeW(const std::string& path);
// The version resource, at most size bytes of it.
base::Result<std::vector<uint8_t>> GetFileVersionInfoW(const std::string& path, uint32_t size);

// A value found by VerQueryValueW: its bytes (for text, the UTF-16LE units up to the NUL) and
// whether the value is text.
struct VerValue {
  std::span<const uint8_t> data;
  bool text = false;
};
// The value at sub_block ("\", "\VarFileInfo\Translation", "\StringFileInfo\040904b0\Name")
// of a version resource; names compare case-insensitively. A missing block is
// ERROR_RESOURCE_TYPE_NOT_FOUND; a malformed one ERROR_INVALID_DATA. The data points into block.
base::Result<VerValue> VerQueryValueW(std::span<const uint8_t> block, std::string_view sub_block);

}  // namespace winapi
