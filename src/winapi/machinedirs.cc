#include "winapi/machinedirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>

#include "base/format.h"
#include "base/fs.h"

#include "winapi/errors.h"
#include "winapi/token.h"

namespace winapi::internal {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Whether a directory with these attributes is one this process may trust.
bool Trusted(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
  return !(st.st_mode & (S_IWGRP | S_IWOTH)) || (st.st_mode & S_ISVTX);
}

// Whether the entry name of parent, open as d (invalid when it could not be opened as a
// directory), is uid's own directory that nobody else can write. A missing entry counts as
// usable: there is nothing to refuse yet.
bool Usable(int parent, const std::string& name, const UniqueFd& d, uid_t uid) {
  struct stat st;
  if (!d.valid()) return fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
  return fstat(d.get(), &st) == 0 && st.st_uid == uid && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

gid_t UserGid(uid_t uid) {
  auto t = Token::ForUser(uid);
  return t ? t->Gid() : gid_t(-1);
}

// Gives what the root-owned directory dir holds to uid, depth first and without following links;
// entries of other owners are left as they are.
void GiveTreeTo(int dir, uid_t uid, int depth) {
  constexpr int kMaxDepth = 512;
  int dup = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  DIR* d = dup >= 0 ? fdopendir(dup) : nullptr;
  if (d == nullptr) {
    if (dup >= 0) close(dup);
    return;
  }
  rewinddir(d);
  gid_t gid = UserGid(uid);
  while (struct dirent* de = readdir(d)) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    if (fstatat(dir, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != 0) continue;
    if (S_ISDIR(st.st_mode) && depth < kMaxDepth) {
      UniqueFd sub(openat(dir, de->d_name, kDirFlags | O_NOFOLLOW));
      if (sub.valid()) GiveTreeTo(sub.get(), uid, depth + 1);
    }
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
      fchownat(dir, de->d_name, uid, gid, AT_SYMLINK_NOFOLLOW);
    }
  }
  closedir(d);
}

base::Error DirError(int e) {
  if (e == EACCES || e == EPERM || e == ELOOP || e == ENOTDIR) return ErrAccessDenied;
  if (e == ENOENT) return ErrFileNotFound;
  return MakeLinuxErrno(e);
}

}  // namespace

base::Result<UniqueFd> OpenMachineDir(const std::string& path, mode_t mode, bool create,
                                      bool* created) {
  if (created) *created = false;
  UniqueFd d(open(path.c_str(), kDirFlags | O_NOFOLLOW));
  if (!d.valid() && errno == ENOENT && create) {
    if (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
      (void)base::MkdirAll(path.substr(0, slash), 0755);  // a failure shows in the mkdir below
    }
    // Private until its mode is set, so nobody uses it before.
    if (mkdir(path.c_str(), 0700) == 0) {
      d = UniqueFd(open(path.c_str(), kDirFlags | O_NOFOLLOW));
      if (d.valid()) {
        fchmod(d.get(), mode);
        if (created) *created = true;
      }
    } else if (errno == EEXIST) {
      d = UniqueFd(open(path.c_str(), kDirFlags | O_NOFOLLOW));
    }
  }
  if (!d.valid()) return base::Unexpected(DirError(errno));
  struct stat st;
  if (fstat(d.get(), &st) != 0) return base::Unexpected(MakeLinuxErrno(errno));
  if (!Trusted(st)) return base::Unexpected(ErrAccessDenied);
  if (create && geteuid() == 0 && st.st_uid == 0 && (mode & S_ISVTX) &&
      (st.st_mode & 07777) != mode) {
    fchmod(d.get(), mode);  // a shared directory that an older layout kept closed
  }
  return d;
}

base::Result<UniqueFd> OpenUserDir(const std::string& parent, const std::string& name, uid_t uid,
                                   bool create, bool* created) {
  if (created) *created = false;
  auto p = OpenMachineDir(parent, 01777, create);
  if (!p) return p;
  UniqueFd d(openat(p->get(), name.c_str(), kDirFlags | O_NOFOLLOW));
  struct stat st;
  if (create && geteuid() == 0 && uid != 0 && d.valid() && fstat(d.get(), &st) == 0 &&
      st.st_uid == 0) {
    // Root's own making, from when root kept users' directories: nobody else could write in
    // it, so it becomes the user's, with what it holds.
    GiveTreeTo(d.get(), uid, 0);
    fchown(d.get(), uid, UserGid(uid));
    fchmod(d.get(), 0700);
  }
  if (create && geteuid() == 0 && !Usable(p->get(), name, d, uid)) {
    // Another user's entry under this name: root moves it aside (it stays its owner's) and
    // makes the right one, so that nobody can deny root a user's directory.
    static std::atomic<uint64_t> seq{0};
    std::string aside = base::Sprintf(".refused-%s-%d-%d", name, getpid(), seq.fetch_add(1));
    if (renameat(p->get(), name.c_str(), p->get(), aside.c_str()) != 0) {
      return base::Unexpected(ErrAccessDenied);
    }
    d.Reset();
    errno = ENOENT;
  }
  if (!d.valid() && errno == ENOENT && create) {
    if (geteuid() != uid && geteuid() != 0) return base::Unexpected(ErrAccessDenied);
    if (mkdirat(p->get(), name.c_str(), 0700) == 0) {
      GiveTo(p->get(), name.c_str(), uid);
      if (created) *created = true;
    } else if (errno != EEXIST) {
      return base::Unexpected(DirError(errno));
    }
    d = UniqueFd(openat(p->get(), name.c_str(), kDirFlags | O_NOFOLLOW));
  }
  if (!d.valid()) return base::Unexpected(DirError(errno));
  if (!Usable(p->get(), name, d, uid)) return base::Unexpected(ErrAccessDenied);
  return d;
}

void MakeSharedDirs(const std::string& root) {
  for (const char* dir : {"/Users", "/Registry/HKU", "/GroupPolicy/Users"}) {
    (void)OpenMachineDir(root + dir, 01777, true);
  }
}

void GiveTo(int dir, const char* name, uid_t uid) {
  if (geteuid() != 0 || uid == 0) return;
  fchownat(dir, name, uid, UserGid(uid), AT_SYMLINK_NOFOLLOW);
}

}  // namespace winapi::internal
