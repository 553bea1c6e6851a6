// A reader of PE images (executables and libraries), bounds-checked throughout because it reads
// files and memory it does not control: the headers and data directories, the section table,
// the debug directory with its CodeView record, and the file version resource.
//
// An image is read either as a file (sections at their file offsets) or as loaded in memory
// (sections at their relative virtual addresses). Malformed images fail with
// ERROR_BAD_EXE_FORMAT wrapped in a "pe: ..." text; bytes that are no PE image at all fail with
// ErrNotPEImage.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/errors.h"
#include "winapi/guid.h"

namespace winapi {

// The bytes are not a PE image (no MZ header or no PE signature).
inline const base::Error& ErrNotPEImage = base::Sentinel("not a PE image");

enum class PELayout { kFile, kMapped };

// Data directory indexes.
enum : int {
  IMAGE_DIRECTORY_ENTRY_RESOURCE = 2,
  IMAGE_DIRECTORY_ENTRY_SECURITY = 4,
  IMAGE_DIRECTORY_ENTRY_DEBUG = 6,
};
enum : uint32_t { IMAGE_DEBUG_TYPE_CODEVIEW = 2, RT_VERSION = 16 };

// Reads exactly buf.size() bytes at offset off of the source.
using PEReadAt = std::function<base::Error(uint64_t off, std::span<uint8_t> buf)>;

struct PEDataDirectory {
  uint32_t rva = 0;  // a file offset for the security directory
  uint32_t size = 0;
};

struct PESection {
  std::string name;
  uint32_t virtual_size = 0;
  uint32_t rva = 0;
  uint32_t raw_size = 0;
  uint32_t raw_offset = 0;
};

// IMAGE_DEBUG_DIRECTORY.
struct PEDebugEntry {
  uint32_t type = 0;
  uint32_t size = 0;
  uint32_t rva = 0;         // AddressOfRawData
  uint32_t raw_offset = 0;  // PointerToRawData
};

// An RSDS CodeView record: GUID, age and the program database path.
struct CodeViewInfo {
  GUID guid;
  uint32_t age = 0;
  std::string pdb_path;
};

class PEImage {
 public:
  // Reads the headers from a source of size bytes.
  static base::Result<PEImage> Open(PEReadAt read, uint64_t size, PELayout layout);
  // The file at path (file layout); open errors carry the system code.
  static base::Result<PEImage> OpenFile(const std::string& path);
  // Bytes owned by the caller, which must outlive the image.
  static base::Result<PEImage> FromBytes(std::span<const uint8_t> bytes, PELayout layout);

  bool Is64() const { return is64_; }
  uint16_t Machine() const { return machine_; }
  uint32_t SizeOfImage() const { return size_of_image_; }
  // The data directory at index; {0, 0} when the image has none there.
  PEDataDirectory DataDirectory(int index) const;
  const std::vector<PESection>& Sections() const { return sections_; }

  // size bytes at the relative virtual address rva.
  base::Result<std::vector<uint8_t>> ReadRVA(uint32_t rva, uint32_t size) const;
  // size bytes at offset off of the source itself (the security directory's address is a file
  // offset); the range must lie inside the source.
  base::Result<std::vector<uint8_t>> ReadOffset(uint64_t off, uint32_t size) const;
  // The debug directory's entries; none when the image has no debug directory.
  base::Result<std::vector<PEDebugEntry>> DebugDirectory() const;
  // The CodeView record that entry points at.
  base::Result<CodeViewInfo> ReadCodeView(const PEDebugEntry& entry) const;
  // The data of the first resource of type (first name, first language);
  // ERROR_RESOURCE_DATA_NOT_FOUND without a resource section, ERROR_RESOURCE_TYPE_NOT_FOUND
  // without such a resource.
  base::Result<std::vector<uint8_t>> FindResource(uint32_t type) const;

 private:
  PEImage() = default;
  base::Error ReadAt(uint64_t off, std::span<uint8_t> buf) const;
  base::Result<uint64_t> OffsetOfRVA(uint32_t rva, uint32_t size) const;

  PEReadAt read_;
  uint64_t size_ = 0;
  PELayout layout_ = PELayout::kFile;
  bool is64_ = false;
  uint16_t machine_ = 0;
  uint32_t size_of_image_ = 0;
  uint32_t size_of_headers_ = 0;
  std::vector<PEDataDirectory> dirs_;
  std::vector<PESection> sections_;
};

}  // namespace winapi
