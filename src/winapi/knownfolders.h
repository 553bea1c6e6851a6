// Known folders of the Windows stand-in layer.
//
// Paths that the system names by Windows folder variables map below one root directory:
//   Root()                      $LK_WINAPI_ROOT when set; otherwise /var/lib/ostrel for root
//                               (uid 0) and $XDG_DATA_HOME/ostrel (default
//                               ~/.local/share/ostrel) for other users.
//   KnownFolder("ProgramData")  $ProgramData when set, else <root>/ProgramData
//   KnownFolder("LocalAppData") <root>/Users/<user>/AppData/Local, <user> being the login name
//                               of the effective user
//   KnownFolder("SystemRoot")   <root>/Windows
// Every other name gives the empty text. Paths are joined with "/".
#pragma once

#include <string>
#include <string_view>

namespace winapi {

// The root directory below which Windows folders live.
std::string Root();

// The directory of the known folder `name` ("ProgramData", "LocalAppData", "SystemRoot"), or ""
// for a name this layer does not know.
std::string KnownFolder(std::string_view name);

}  // namespace winapi
