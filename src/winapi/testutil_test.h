// Test support shared by the suites that need a second, unprivileged user: the test binary runs
// itself again under setpriv, limited to one helper test, and the caller reads what it printed.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "testing/tmpdir.h"
#include "winapi/knownfolders.h"

namespace winapi::testutil {

// Runs cmd through the shell; returns its exit status (-1 if it did not exit) and its output.
inline std::pair<int, std::string> Shell(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// The uid of the unprivileged test user name, added as a system user without a home when
// missing; nullopt when that fails (not root).
inline std::optional<uid_t> EnsureUser(std::string_view name) {
  std::string n(name);
  if (getpwnam(n.c_str()) == nullptr) {
    Shell(base::Sprintf("useradd -r -M -s /usr/sbin/nologin %s 2>&1", n));
  }
  passwd* pw = getpwnam(n.c_str());
  if (pw == nullptr) return std::nullopt;
  return pw->pw_uid;
}

// Runs this test binary as user (a name or a uid, with its own group and no others), with the
// environment assignments env ("A=1 B=2"), running only the test named by filter, for at most
// a minute; stderr is merged into the output.
inline std::pair<int, std::string> RunSelfAs(std::string_view user, std::string_view env,
                                             std::string_view filter) {
  std::string exe = std::filesystem::read_symlink("/proc/self/exe");
  return Shell(
      base::Sprintf("%s timeout 60 setpriv --reuid=%s --regid=%s --clear-groups %s "
                    "--gtest_filter=%s 2>&1",
                    env, user, user, exe, filter));
}

// Links the built program bindir/name into the System folder of the current root as name.exe,
// where the system's own programs are (netsh.exe); false when that fails.
inline bool InstallSystemProgram(const std::string& bindir, const std::string& name) {
  std::error_code ec;
  std::string dir = KnownFolder("System");
  std::filesystem::create_directories(dir, ec);
  std::filesystem::create_symlink(bindir + "/" + name, dir + "/" + name + ".exe", ec);
  return !ec;
}

// A fresh system root for one test: a temporary directory that other users can enter, set as
// LK_WINAPI_ROOT while the object lives (the old value comes back after) and removed with all
// below it.
class ScopedRoot {
 public:
  ScopedRoot() {
    ::testing::TmpName tmpl("lkwinapi.XXXXXX");
    if (mkdtemp(tmpl) == nullptr) return;
    path_ = tmpl;
    chmod(path_.c_str(), 0755);
    if (const char* old = std::getenv("LK_WINAPI_ROOT")) old_ = old;
    setenv("LK_WINAPI_ROOT", path_.c_str(), 1);
  }
  ~ScopedRoot() {
    if (path_.empty()) return;
    if (old_) {
      setenv("LK_WINAPI_ROOT", old_->c_str(), 1);
    } else {
      unsetenv("LK_WINAPI_ROOT");
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScopedRoot(const ScopedRoot&) = delete;
  ScopedRoot& operator=(const ScopedRoot&) = delete;
  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::optional<std::string> old_;
};

}  // namespace winapi::testutil
