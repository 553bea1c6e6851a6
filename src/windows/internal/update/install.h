// Running the Windows Installer on a verified package, and the temporary folders it uses.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"

namespace windows::internal::update {

// The prefix of the temporary folders InstallMSI makes in the user's temporary folder.
inline constexpr std::string_view kTempPrefix = "Brackwood-update-";
// The installer's file name when the package address gives none that can be created.
inline constexpr std::string_view kFallbackInstallerName = "Brackwood-update.msi";

// The file name an installer downloaded from url gets: the last segment of the address's path,
// decoded, without the query or fragment; kFallbackInstallerName when that is empty, "." or
// "..", holds a separator, or is a name Windows cannot create.
std::string InstallerFileName(std::string_view url);

// Writes bytes (already verified) as name's last element in a new temporary folder, proves the
// file holds exactly them through a handle that bars other writers, and runs msiexec of the
// system folder (msiexec.exe) on it: /i <file> /passive /norestart /l*v <logPath>. Blocks until
// msiexec ends. Returns its exit code (0 with an error when it did not start or could not be waited
// for). The folder is removed on every return.
std::pair<int, base::Error> InstallMSI(std::span<const uint8_t> bytes, std::string_view name,
                                       const std::string& logPath);

// Removes the temporary folders earlier runs left behind. Errors are ignored.
void CleanTemp();

}  // namespace windows::internal::update
