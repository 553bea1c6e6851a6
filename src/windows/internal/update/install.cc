/*
 * Derives a file name from an address, runs msiexec on package bytes from a temporary folder, and
 * deletes folders left behind. InstallMSI writes the bytes, opens the file through a handle,
 * compares what that handle reads with the input, and keeps it open until msiexec ends. InstallMSI
 * and CleanTemp share kTempPrefix and RemoveTree, so a folder made under another prefix would not
 * be found later. Code 0 also comes with errors, so callers must check the error first.
 */
#include "windows/internal/update/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/defer.h"
#include "base/http/url.h"
#include "winapi/errors.h"
#include "winapi/fileapi.h"
#include "winapi/msi.h"
#include "winapi/process.h"

namespace windows::internal::update {
namespace {

// Removes dir and all it holds, giving write access back to folders left read-only (a handle
// that was held when its process ended).
void RemoveTree(const std::string& dir) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           dir, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a folder only on the next increment, so the mode set here is in force
    // when it is read. Links are skipped because chmod would follow them out of the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      ::chmod(it->path().c_str(), 0700);
    }
  }
  ::chmod(dir.c_str(), 0700);
  std::filesystem::remove_all(dir, ec);
}

// Undoes the %XX escapes of a path segment ('+' stays itself); nothing for a malformed one.
std::optional<std::string> PathUnescape(std::string_view s) {
  // QueryUnescape reads "+" as a space, so each one is escaped first: "c++.msi" goes in as
  // "c%2B%2B.msi" and comes back unchanged.
  std::string plus;
  for (char c : s) c == '+' ? plus.append("%2B") : plus.append(1, c);
  auto out = base::http::QueryUnescape(plus);
  if (!out) return std::nullopt;
  return *out;
}

}  // namespace

std::string InstallerFileName(std::string_view url) {
  // The last segment of the path as sent, so that an escaped "/" stays inside it, then decoded.
  std::string path;
  if (auto u = base::http::ParseURL(url)) path = u->EscapedPath();
  while (!path.empty() && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  auto name = PathUnescape(slash == std::string::npos ? path : path.substr(slash + 1));
  // The checks run on the decoded name: "a%2Fb.msi" is one segment when split, but decodes to
  // "a/b.msi" and gets the fallback.
  if (!name || name->empty() || *name == "." || *name == ".." ||
      name->find_first_of("/\\") != std::string::npos || winapi::CheckFileName(*name)) {
    return std::string(kFallbackInstallerName);
  }
  return *name;
}

std::pair<int, base::Error> InstallMSI(std::span<const uint8_t> bytes, std::string_view name,
                                       const std::string& logPath) {
  auto tmp = winapi::GetTempPath();
  if (!tmp) return {0, tmp.error()};
  std::string dir = *tmp + "/" + std::string(kTempPrefix) + "XXXXXX";
  // mkdtemp replaces the X's inside dir itself, so the later paths and removeDir see the real
  // name.
  if (!mkdtemp(dir.data())) return {0, winapi::MakeLinuxErrno(errno)};
  base::Defer removeDir([&] { RemoveTree(dir); });

  size_t sep = name.find_last_of("/\\");
  std::string file =
      dir + "/" + std::string(sep == std::string_view::npos ? name : name.substr(sep + 1));
  if (base::Error err = winapi::CreateFileForWrite(file, bytes, 0600)) return {0, err};

  // The handle is opened before the comparison, so no writer can get in between the check and
  // msiexec's reading.
  auto held = winapi::SharedReadFile::Open(file);
  if (!held) return {0, held.error()};
  // Declared after removeDir: closed (modes given back) before the folder goes.
  base::Defer closeHeld([&] { held->Close(); });
  auto onDisk = held->ReadAll();
  if (!onDisk) return {0, onDisk.error()};
  // Sizes are compared first because std::equal reads as many elements from onDisk as bytes has.
  if (onDisk->size() != bytes.size() || !std::equal(bytes.begin(), bytes.end(), onDisk->begin())) {
    return {0, base::NewError("the installer changed on disk after it was checked")};
  }

  auto sys = winapi::GetSystemDirectory();
  if (!sys) return {0, sys.error()};
  winapi::Command cmd;
  cmd.path = *sys + "/msiexec.exe";
  cmd.args = {"/i", file, "/passive", "/norestart", "/l*v", logPath};
  cmd.stdin_mode = winapi::Stdio::kNull;
  cmd.stdout_mode = winapi::Stdio::kNull;
  cmd.detached = false;
  auto proc = winapi::Process::Start(cmd);
  if (!proc) return {0, proc.error()};
  base::Error waited = (*proc)->Wait();
  if (!waited) return {0, nullptr};
  // A positive exit code is a result, not an error: a package msiexec cannot read gives {1603,
  // nullptr}. Any other failure of Wait is returned as the error.
  if (const auto* exit = base::As<winapi::ExitError>(waited); exit && exit->ExitCode() > 0) {
    return {int(winapi::MsiExitCode(exit->ExitCode())), nullptr};
  }
  return {0, waited};
}

void CleanTemp() {
  auto tmp = winapi::GetTempPath();
  if (!tmp) return;
  std::vector<std::string> found;
  // Names are collected first, so that nothing is deleted while readdir is still walking the
  // folder.
  if (DIR* d = opendir(tmp->c_str())) {
    while (struct dirent* de = readdir(d)) {
      if (std::string_view(de->d_name).starts_with(kTempPrefix)) found.push_back(de->d_name);
    }
    closedir(d);
  }
  for (const std::string& n : found) RemoveTree(*tmp + "/" + n);
}

}  // namespace windows::internal::update
