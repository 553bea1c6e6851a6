#include "winapi/knownfolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace winapi {
namespace {

// The value of an environment variable, or "" when unset.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The password-database entry of the effective user, read with the reentrant call.
bool LookupSelf(std::string* name, std::string* home) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr) {
    return false;
  }
  if (name) *name = pw.pw_name ? pw.pw_name : "";
  if (home) *home = pw.pw_dir ? pw.pw_dir : "";
  return true;
}

std::string HomeDir() {
  std::string home = Env("HOME");
  if (home.empty()) LookupSelf(nullptr, &home);
  return home;
}

std::string UserName() {
  std::string name;
  if (LookupSelf(&name, nullptr) && !name.empty()) return name;
  name = Env("USER");
  if (!name.empty()) return name;
  return std::to_string(geteuid());
}

}  // namespace

std::string Root() {
  std::string root = Env("LK_WINAPI_ROOT");
  if (!root.empty()) return root;
  if (geteuid() == 0) return "/var/lib/ostrel";
  std::string data = Env("XDG_DATA_HOME");
  if (data.empty()) data = HomeDir() + "/.local/share";
  return data + "/ostrel";
}

std::string KnownFolder(std::string_view name) {
  if (name == "ProgramData") {
    std::string dir = Env("ProgramData");
    if (!dir.empty()) return dir;
    return Root() + "/ProgramData";
  }
  if (name == "LocalAppData") return Root() + "/Users/" + UserName() + "/AppData/Local";
  if (name == "SystemRoot") return Root() + "/Windows";
  return "";
}

}  // namespace winapi
