// Temporary and system folders, and files held against other writers.
//
//   GetTempPath()         the user's own temporary folder, <LocalAppData>/Temp, mode 0700
//   GetSystemDirectory()  KnownFolder("System"), only when it is a trusted machine directory
//   CreateFileForWrite    CreateFile(CREATE_NEW) of a file with a name Windows accepts
//   SharedReadFile::Open  CreateFile(GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING): while the
//                         handle lives the file is 0400 in a 0500 folder, so nobody without the
//                         power to override file modes can open it for writing or remove it
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace winapi {

// GetTempPath: the caller's own temporary folder (no trailing separator), made 0700 when
// missing. One of another owner, a link, or open to others is ERROR_ACCESS_DENIED.
base::Result<std::string> GetTempPath();

// GetSystemDirectory: the folder of the system's own programs. ERROR_ACCESS_DENIED when it is
// not a machine directory this process may trust (owned by root, written by nobody else).
base::Result<std::string> GetSystemDirectory();

// Whether name is a file name Windows can create: not empty, no control characters, none of
// <>:"/\|?*, not ending in a dot or a blank. Else ERROR_INVALID_NAME.
base::Error CheckFileName(std::string_view name);

// Creates the new file path (CREATE_NEW) with the given mode and writes data to it. The last
// element of path must pass CheckFileName.
base::Error CreateFileForWrite(const std::string& path, std::span<const uint8_t> data, mode_t mode);

// A file opened for reading with read sharing only.
class SharedReadFile {
 public:
  // Opens path (O_RDONLY | O_NOFOLLOW, a regular file of this user) and takes write access to
  // it and its folder away until the handle is closed.
  static base::Result<SharedReadFile> Open(const std::string& path);
  SharedReadFile(SharedReadFile&& o) noexcept;
  SharedReadFile& operator=(SharedReadFile&&) = delete;
  ~SharedReadFile();

  // Reads the whole file from its start.
  base::Result<std::vector<uint8_t>> ReadAll();
  // Gives the modes back and closes the handle; later calls do nothing.
  void Close();

 private:
  SharedReadFile() = default;
  int fd_ = -1;
  int dir_ = -1;
  mode_t fileMode_ = 0, dirMode_ = 0;
};

}  // namespace winapi
