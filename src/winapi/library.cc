/*
 * Compares the path's last component, ASCII case folded, with the one built-in name, then opens
 * and closes the TUN device as a probe. The returned object holds only the name, no descriptor.
 */
#include "winapi/library.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "winapi/errors.h"

namespace winapi {

std::string TunDevicePath() {
  const char* p = std::getenv("LK_WINAPI_TUN_DEVICE");
  // An empty setting counts as unset.
  return p != nullptr && *p != '\0' ? p : "/dev/net/tun";
}

base::Result<std::shared_ptr<Library>> LoadLibraryEx(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string folded = base;
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  if (folded != "wintun.dll") return base::Unexpected(MakeErrno(ERROR_MOD_NOT_FOUND));
  int fd = ::open(TunDevicePath().c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(MakeErrno(ERROR_MOD_NOT_FOUND));
  ::close(fd);
  auto lib = std::make_shared<Library>();
  // Keeps the caller's spelling: "C:\x\WinTun.dll" gives "WinTun.dll".
  lib->name_ = base;
  return lib;
}

}  // namespace winapi
