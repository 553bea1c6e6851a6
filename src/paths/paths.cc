/*
 * Works out where the state file lives, names the developer pipe, and moves an old state file into
 * a protected directory. The migration looks for the new file, reads the old one, makes the
 * directory, writes, and removes the old file last, so a failure before that leaves the old copy
 * intact. Directory creation reaches the Windows access-list step through a function pointer that
 * is set during static initialisation.
 */
#include "paths/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"
#include "winapi/errors.h"
#include "winapi/knownfolders.h"
#include "winapi/namedsecurity.h"
#include "winapi/security.h"
#include "winapi/sid.h"
#include "winapi/token.h"

namespace paths {

namespace {

constexpr std::string_view kProtectedPipePrefix = R"(\\.\pipe\ProtectedPrefix\Administrators\)";
static_assert(kProtectedPipePrefix.size() == 40);

// Callers pass errno in as e at the point of failure, since a later library call could overwrite
// it.
base::Error PathErr(const char* op, const std::string& path, int e) {
  return base::Errorf("%s %s: %w", op, path, winapi::MakeErrno(winapi::FromLinuxErrno(e)));
}

// The last element of a path, trailing slashes ignored.
std::string_view BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // For "/data/Brackwood//" the loop leaves "/data/Brackwood" and the result is "Brackwood"; for
  // "/" it is empty.
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Trailing slashes are not trimmed here, unlike in BaseName: "a/b/" gives "a/b". A bare file name
// gives "." and "/x" gives "/".
std::string DirName(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// mkdir -p with mode 0700 for what it creates; the error in the Windows stand-in's words.
base::Error MkdirAll(const std::string& dir) {
  base::Error err = base::MkdirAll(dir, 0700);
  // The path reported is the one inside the error, not dir. Errors of another type go back
  // unchanged.
  if (const auto* pe = base::As<base::PathError>(err)) return PathErr("mkdir", pe->path, pe->code);
  return err;
}

base::Error NoPerms(const std::string&) { return nullptr; }

// The platform's protection step, which start-up replaces with the Windows one.
base::Error (*ensureStateDirPerms)(const std::string&) = NoPerms;

// Exists for its side effect. The pointer's own initial value is a constant, so it is in place
// earlier and cannot overwrite this assignment.
[[maybe_unused]] const bool kInstalled = [] {
  ensureStateDirPerms = ensureStateDirPermsWindows;
  return true;
}();

base::Result<std::string> ReadFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return base::Unexpected(PathErr("open", path, errno));
  std::string out;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool failed = std::ferror(f) != 0;
  // fclose may change errno, so the read error is saved first.
  int e = errno;
  std::fclose(f);
  if (failed) return base::Unexpected(PathErr("read", path, e));
  return out;
}

}  // namespace

std::string DefaultLarkspiredStateFile() {
  return winapi::KnownFolder("ProgramData") + "/Brackwood/server-state.conf";
}

std::string LegacyStateFilePath() {
  return winapi::KnownFolder("LocalAppData") + "/Brackwood/server-state.conf";
}

std::string WindowsDevLarkspiredSocket() {
  winapi::SID sid = winapi::Token::Process().User();
  if (!winapi::LookupAccountSid(sid)) return "";
  return R"(\\.\pipe\brackwood-)" + sid.String();
}

// The length test comes first and is strict: the bare prefix is refused, and substr then has a
// full prefix to compare.
bool IsWindowsProtectedPipe(std::string_view path) {
  return path.size() > kProtectedPipePrefix.size() &&
         base::EqualFoldASCII(path.substr(0, kProtectedPipePrefix.size()), kProtectedPipePrefix);
}

base::Error MkStateDir(const std::string& dir) {
  if (base::Error err = MkdirAll(dir)) return err;
  return ensureStateDirPerms(dir);
}

base::Error ensureStateDirPermsWindows(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return PathErr("stat", dir, errno);
  // This check comes before the name check, so a plain file is an error whatever it is called.
  if (!S_ISDIR(st.st_mode)) {
    return base::Errorf("%s: %w", dir, winapi::MakeErrno(winapi::ERROR_INVALID_PARAMETER));
  }
  // Only the product's own directory is locked down; a custom --statedir keeps its access list.
  if (!base::EqualFoldASCII(BaseName(dir), "brackwood")) return nullptr;

  winapi::Token self = winapi::Token::Process();
  winapi::SID user = self.User();
  winapi::SID group = self.PrimaryGroup();
  winapi::SID admins = winapi::WellKnownSID(winapi::kBuiltinAdministratorsSID);
  const uint8_t inherit = winapi::OBJECT_INHERIT_ACE | winapi::CONTAINER_INHERIT_ACE;
  const std::vector<winapi::Ace> dacl = {
      {winapi::ACCESS_ALLOWED_ACE_TYPE, inherit, winapi::GENERIC_ALL, user},
      {winapi::ACCESS_ALLOWED_ACE_TYPE, inherit, winapi::GENERIC_ALL, admins},
  };
  // The protected flag stops access entries being inherited from the parent directory, leaving
  // just the two in dacl.
  const uint32_t info = winapi::OWNER_SECURITY_INFORMATION | winapi::GROUP_SECURITY_INFORMATION |
                        winapi::DACL_SECURITY_INFORMATION |
                        winapi::PROTECTED_DACL_SECURITY_INFORMATION;
  return winapi::SetNamedSecurityInfo(dir, winapi::SE_FILE_OBJECT, info, &user, &group, &dacl);
}

std::string TryConfigFileMigration(types::logger::Logf logf, const std::string& oldFile,
                                   const std::string& newFile) {
  struct stat st;
  if (::stat(newFile.c_str(), &st) == 0) return newFile;
  // Only ENOENT shows that the new file is missing. With another error, such as ENOTDIR, nothing
  // is moved or overwritten.
  if (errno != ENOENT) {
    logf("TryConfigFileMigration failed; new file: %v", PathErr("stat", newFile, errno));
    return newFile;
  }
  // Reading before MkStateDir means that no directory is created when there is nothing to move.
  auto content = ReadFile(oldFile);
  if (!content) return newFile;

  if (base::Error err = MkStateDir(DirName(newFile))) {
    logf("TryConfigFileMigration failed; MkStateDir: %v", err);
    return oldFile;
  }
  if (base::Error err = atomicfile::WriteFile(newFile, *content, 0600)) {
    // WriteFile leaves nothing behind on failure; a missing file needs no cleanup.
    if (::unlink(newFile.c_str()) != 0 && errno != ENOENT) {
      logf("TryConfigFileMigration failed; write newFile no cleanup: %v, remove err: %v", err,
           PathErr("remove", newFile, errno));
    } else {
      logf("TryConfigFileMigration failed; write newFile: %v", err);
    }
    return oldFile;
  }
  logf("TryConfigFileMigration: successfully migrated: from %v to %v", oldFile, newFile);
  // The new file is on stable storage (WriteFile syncs the file and its directory), so the old
  // copy of the keys can go.
  if (::unlink(oldFile.c_str()) != 0 && errno != ENOENT) {
    logf("TryConfigFileMigration: removing old file: %v", PathErr("remove", oldFile, errno));
  }
  // A failed removal does not change the result, because the new file is already complete.
  return newFile;
}

}  // namespace paths
