/*
 * Adds or removes the "Send with Larkspire..." entry in the Explorer context menu of files, stored
 * under HKEY_CLASSES_ROOT. SetFileSharingEnabled prefixes the logger and calls Enable or Disable;
 * failures are only logged, and the caller gets no result. Enable needs the path of the GUI
 * program, which GUIPath looks up once and keeps in a shared cell for later calls.
 */
#include "util/osshare/osshare.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/format.h"
#include "util/winutil/winutil.h"
#include "winapi/errors.h"
#include "winapi/process.h"
#include "winapi/registry.h"

namespace util::osshare {
namespace {

// The "*" class applies to files of every type.
constexpr std::string_view kShellKey = "*\\shell\\larkspire";
constexpr std::string_view kCommandKey = "*\\shell\\larkspire\\command";
constexpr std::string_view kMenuText = "Send with Larkspire...";
constexpr std::string_view kGUIExe = "larkspire-vav.exe";

// Reads errno, so it must run before another call can overwrite it.
base::Error SysErr() { return winapi::MakeErrno(winapi::FromLinuxErrno(errno)); }

// The GUI program beside the running one, or "" (logging why, except for a plain absence).
std::string GUIBesideExecutable(const types::logger::Logf& logf) {
  auto exe = winapi::ExecutablePath();
  if (!exe) {
    logf("cannot find the path of the running executable: %v", exe.error());
    return "";
  }
  char resolved[PATH_MAX];
  // Follows links so that the GUI is looked for beside the real program, not beside a link to it.
  if (realpath(exe->c_str(), resolved) == nullptr) {
    logf("resolving symbolic links in %q failed: %v", *exe, SysErr());
    return "";
  }
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(resolved, ec);
  if (ec) {
    logf("making %q absolute failed: %v", resolved,
         winapi::MakeErrno(winapi::FromLinuxErrno(ec.value())));
    return "";
  }
  std::string dir = abs.parent_path().string() + "/";
  std::string gui = dir + std::string(kGUIExe);
  struct stat st;
  if (stat(gui.c_str(), &st) != 0) return "";
  return gui;
}

// A once_flag cannot be rearmed, so a reset installs a new cell instead of clearing this one.
struct GUIPathCell {
  std::once_flag once;
  std::string path;
};
std::mutex cellMu;  // guards the cell pointer (replaced only by ResetGUIPathForTest)
std::shared_ptr<GUIPathCell>& Cell() {
  static auto* c = new std::shared_ptr<GUIPathCell>(std::make_shared<GUIPathCell>());
  return *c;
}

// The GUI path, searched for once per process; concurrent first callers wait for the search.
std::string GUIPath(const types::logger::Logf& logf) {
  // Holding a reference keeps the cell alive if a reset swaps it during the search, which runs
  // without the mutex.
  std::shared_ptr<GUIPathCell> c;
  {
    std::lock_guard lk(cellMu);
    c = Cell();
  }
  std::call_once(c->once, [&] {
    if (auto p = winutil::GUIPathFromReg()) {
      c->path = *p;
    } else {
      // An empty result is kept too: a GUI installed later is not noticed by this process.
      c->path = GUIBesideExecutable(logf);
    }
  });
  return c->path;
}

void Enable(const types::logger::Logf& logf) {
  const std::string gui = GUIPath(logf);
  if (gui.empty()) return;
  auto k = winapi::Key::Create(winapi::HKEY::kClassesRoot, kShellKey, winapi::KEY_WRITE);
  if (!k) {
    logf("failed to create HKEY_CLASSES_ROOT\\%s reg key: %v", kShellKey, k.error());
    return;
  }
  if (base::Error err = k->SetStringValue("", kMenuText)) {
    logf("failed to set the default value of HKEY_CLASSES_ROOT\\%s: %v", kShellKey, err);
    return;
  }
  // The suffix picks the icon with index 1 inside the program file.
  if (base::Error err = k->SetStringValue("Icon", gui + ",1")) {
    logf("failed to set the Icon value of HKEY_CLASSES_ROOT\\%s: %v", kShellKey, err);
    return;
  }
  auto cmd = k->CreateSubKey("command", winapi::KEY_WRITE);
  if (!cmd) {
    logf("failed to create HKEY_CLASSES_ROOT\\%s\\command reg key: %v", kShellKey, cmd.error());
    return;
  }
  // Both quoted parts may contain spaces; Explorer puts the clicked file in place of %1.
  if (base::Error err = cmd->SetStringValue("", "\"" + gui + "\" /push \"%1\"")) {
    logf("failed to set the default value of HKEY_CLASSES_ROOT\\%s: %v", kCommandKey, err);
  }
}

void Disable(const types::logger::Logf& logf) {
  // The subkey goes first: a key with subkeys cannot be deleted.
  for (std::string_view path : {kCommandKey, kShellKey}) {
    base::Error err = winapi::DeleteKey(winapi::HKEY::kClassesRoot, path);
    // A key that is already gone counts as deleted, so disabling twice logs nothing.
    if (err && !base::Is(err, winapi::ErrFileNotFound)) {
      logf("failed to delete HKEY_CLASSES_ROOT\\%s reg key: %v", path, err);
      return;
    }
  }
}

}  // namespace

void SetFileSharingEnabled(bool enabled, const types::logger::Logf& logf) {
  types::logger::Logf l =
      types::logger::WithPrefix(logf, base::Sprintf("SetFileSharingEnabled(%v) error: ", enabled));
  if (enabled) {
    Enable(l);
  } else {
    Disable(l);
  }
}

void ResetGUIPathForTest() {
  std::lock_guard lk(cellMu);
  Cell() = std::make_shared<GUIPathCell>();
}

}  // namespace util::osshare
