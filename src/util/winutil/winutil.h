// Stateless Windows routines shared by the programs: values under the product's registry key
// (HKLM\SOFTWARE\Brackwood), the GUI path the installer recorded, the current token's SIDs, SID
// and pseudo-user lookups, process image names and the console session.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors.h"
#include "types/logger/logger.h"
#include "winapi/sid.h"

namespace util::winutil {

// The product key below HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kRegBase = "SOFTWARE\\Brackwood";

// Text naming a registry key path, and the front part of one.
using RegistryPath = std::string;
struct RegistryPathPrefix {
  std::string prefix;
  RegistryPath WithSuffix(std::string_view suffix) const { return prefix + std::string(suffix); }
};

// Typed access to values of the product key. A missing key or value (ERROR_FILE_NOT_FOUND) is
// returned silently; every other failure is logged once before it is returned.
base::Result<std::string> GetRegString(std::string_view name);
base::Result<uint64_t> GetRegInteger(std::string_view name);
base::Result<std::vector<std::string>> GetRegStrings(std::string_view name);
base::Error SetRegStrings(std::string_view name, const std::vector<std::string>& values);
// A missing key or value is success.
base::Error DeleteRegValue(std::string_view name);

// The GUI path from GUIPath: absolute and existing.
base::Result<std::string> GUIPathFromReg();

// The SIDs of the current process token.
struct UserSIDs {
  winapi::SID User;
  winapi::SID PrimaryGroup;
};
base::Result<UserSIDs> GetCurrentUserSIDs();

// Whether the SID text names a usable local principal (user, group, domain, alias, well-known
// group or computer).
bool IsSIDValidPrincipal(std::string_view sid);

// The user record of a built-in service account (S-1-5-17 to S-1-5-20).
base::Result<winapi::User> LookupPseudoUser(std::string_view sid);

// QueryFullProcessImageNameW of a process (Win32 path form, at most 260 units).
base::Result<std::string> ProcessImageName(pid_t pid);
// The console session id; 0xFFFFFFFF when there is none.
uint32_t WTSGetActiveConsoleSessionId();
// Whether the machine is joined to a domain.
bool IsDomainJoined();

// The process-wide standard log the registry routines write to (standard error by default).
// Returns the previous one. Tests only.
types::logger::Logf SetLogfForTest(types::logger::Logf logf);

}  // namespace util::winutil
