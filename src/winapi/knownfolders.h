// Known folders of the Windows stand-in layer.
//
// The stand-in is one machine for every process on the computer: its state lives below one
// system root, the same whatever the uid, and one setting, read by every process, moves it.
//   Root()                      $LK_WINAPI_ROOT when set, else /var/lib/ostrel
//   RunDir()                    what vanishes at reboot (pipes): /run/ostrel, or the root
//                               itself when LK_WINAPI_ROOT moves it
//   KnownFolder("ProgramData")  $ProgramData when set, else <root>/ProgramData
//   KnownFolder("LocalAppData") <root>/Users/<user>/AppData/Local, <user> being the login name
//                               of the effective user
//   KnownFolder("AppData")      <root>/Users/<user>/AppData/Roaming
//   KnownFolder("SystemRoot")   <root>/Windows
//   KnownFolder("System")       <root>/Windows/System32, where the system's own programs live
//   UnixRoot()                  the directory the machine's own Unix files (/etc/resolv.conf,
//                               /etc/hosts) are taken below: "" for the real ones, or the root
//                               itself when LK_WINAPI_ROOT moves it, so that a stand-in machine
//                               never edits the real machine's name resolution
// <root>/Users is shared (01777); <root>/Users/<user> belongs to that user, mode 0700, and is
// made on first use by KnownFolder (machinedirs.h). Every other name gives the empty text.
// Paths are joined with "/".
#pragma once

#include <string>
#include <string_view>

namespace winapi {

// The root directory below which Windows folders live.
std::string Root();

// The directory of the machine's state that does not outlive a boot.
std::string RunDir();

// The prefix of the machine's own Unix files: "" or the moved root.
std::string UnixRoot();

// The directory of the known folder `name` ("ProgramData", "LocalAppData", "AppData",
// "SystemRoot", "System"), or "" for a name this layer does not know. A per-user folder's user directory
// is created when missing; the folder itself is the caller's to create. A per-user folder whose
// user directory another user holds is "" too: nothing of the user's may go there.
std::string KnownFolder(std::string_view name);

}  // namespace winapi
