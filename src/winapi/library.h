// LoadLibraryEx for the libraries the system loads by name. The only one it ships is Wintun
// ("wintun.dll", any directory, any case), which is built in here: it loads when the TUN device
// (/dev/net/tun, or the setting LK_WINAPI_TUN_DEVICE) opens, else fails with
// ERROR_MOD_NOT_FOUND (126) as a missing DLL does. Every other library is missing.
#pragma once

#include <memory>
#include <string>

#include "base/errors.h"

namespace winapi {

inline constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;

// A loaded library; FreeLibrary is its destruction.
class Library {
 public:
  // The library's base name as it was asked for ("wintun.dll").
  const std::string& Name() const { return name_; }

 private:
  friend base::Result<std::shared_ptr<Library>> LoadLibraryEx(const std::string& path);
  std::string name_;
};

// Loads the library at path (a bare name or a full path).
base::Result<std::shared_ptr<Library>> LoadLibraryEx(const std::string& path);

// The TUN device's path: LK_WINAPI_TUN_DEVICE, else /dev/net/tun.
std::string TunDevicePath();

}  // namespace winapi
