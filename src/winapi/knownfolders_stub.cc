// Temporary stand-in for knownfolders.cc, which lands separately; the two functions behave as
// that file documents. Delete this file when knownfolders.{h,cc} is merged.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace winapi {

std::string Root() {
  if (const char* r = std::getenv("LK_WINAPI_ROOT"); r != nullptr && *r != '\0') return r;
  if (geteuid() == 0) return "/var/lib/ostrel";
  if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && *x != '\0') {
    return std::string(x) + "/ostrel";
  }
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.local/share/ostrel";
}

std::string KnownFolder(std::string_view name) {
  if (name == "ProgramData") {
    if (const char* p = std::getenv("ProgramData"); p != nullptr && *p != '\0') return p;
    return Root() + "/ProgramData";
  }
  if (name == "SystemRoot") return Root() + "/Windows";
  if (name == "LocalAppData") {
    struct passwd* pw = getpwuid(geteuid());
    return Root() + "/Users/" + (pw != nullptr ? pw->pw_name : "") + "/AppData/Local";
  }
  return "";
}

}  // namespace winapi
