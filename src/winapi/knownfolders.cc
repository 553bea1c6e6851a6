#include "winapi/knownfolders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "winapi/machinedirs.h"

namespace winapi {
namespace {

// The value of an environment variable, or "" when unset.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The login name of the effective user, read with the reentrant call.
std::string UserName() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr &&
      pw.pw_name != nullptr && pw.pw_name[0] != '\0' && pw.pw_name[0] != '.' &&
      std::string_view(pw.pw_name).find('/') == std::string_view::npos) {
    return pw.pw_name;
  }
  return std::to_string(geteuid());
}

// <root>/Users/<user>/AppData/<sub>, making the user's directory on first use; "" when the
// directory under the user's name is not the user's own.
std::string UserFolder(const char* sub) {
  std::string users = Root() + "/Users";
  std::string name = UserName();
  std::string own = users + "/" + name;
  struct stat st;
  if (!internal::OpenUserDir(users, name, geteuid(), /*create=*/true) &&
      lstat(own.c_str(), &st) == 0) {
    return "";
  }
  return own + "/AppData/" + sub;
}

}  // namespace

std::string Root() {
  std::string root = Env("LK_WINAPI_ROOT");
  return root.empty() ? "/var/lib/ostrel" : root;
}

std::string RunDir() {
  std::string root = Env("LK_WINAPI_ROOT");
  return root.empty() ? "/run/ostrel" : root;
}

std::string UnixRoot() { return Env("LK_WINAPI_ROOT"); }

std::string KnownFolder(std::string_view name) {
  if (name == "ProgramData") {
    std::string dir = Env("ProgramData");
    if (!dir.empty()) return dir;
    return Root() + "/ProgramData";
  }
  if (name == "LocalAppData") return UserFolder("Local");
  if (name == "AppData") return UserFolder("Roaming");
  if (name == "SystemRoot") return Root() + "/Windows";
  if (name == "System") return Root() + "/Windows/System32";
  return "";
}

}  // namespace winapi
