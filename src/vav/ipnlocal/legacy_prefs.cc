#include "vav/ipnlocal/legacy_prefs.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>
#include <vector>

#include "base/defer.h"
#include "base/errno.h"
#include "base/fs.h"
#include "base/rand.h"

namespace ipnlocal {
namespace {

// Opens dir component by component from the root, refusing symbolic links anywhere on the way.
// Returns the descriptor or -errno.
int openDirNoFollow(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') return -ENOENT;
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  for (size_t i = 1; i <= dir.size();) {
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    std::string part = dir.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      ::close(fd);
      return -ELOOP;
    }
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    ::close(fd);
    if (next < 0) return -e;
    fd = next;
  }
  return fd;
}

// A failed operation on path; a refused link carries ELOOP.
base::Error pathErr(const char* op, const std::string& path, int code) {
  return base::MakeError<base::PathError>(op, path, code);
}

}  // namespace

std::string LegacyPrefsDir::File(std::string_view name) const {
  return Path + "/" + std::string(name);
}

base::Result<bool> LegacyPrefsDir::SentinelExists() const {
  int dfd = openDirNoFollow(Path);
  if (dfd == -ENOENT) return false;
  if (dfd < 0) return base::Unexpected(pathErr("stat", File(kLegacySentinelName), -dfd));
  base::Defer closeDir([dfd] { ::close(dfd); });
  struct stat st {};
  std::string name(kLegacySentinelName);
  if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Unexpected(pathErr("stat", File(kLegacySentinelName), errno));
}

base::Result<std::shared_ptr<vav::Prefs>> LegacyPrefsDir::LoadPrefs() const {
  const std::string path = File(kLegacyPrefsName);
  int dfd = openDirNoFollow(Path);
  if (dfd < 0) {
    return base::Unexpected(base::Errorf("LoadPrefs open: %w", pathErr("open", path, -dfd)));
  }
  std::string name(kLegacyPrefsName);
  int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  int e = errno;
  ::close(dfd);
  if (fd < 0) return base::Unexpected(base::Errorf("LoadPrefs open: %w", pathErr("open", path, e)));
  base::Defer closeFile([fd] { ::close(fd); });
  // Only a regular file: a FIFO or device planted by the user must not stall or feed the daemon.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Unexpected(base::Errorf("LoadPrefs open: %w", pathErr("open", path, EINVAL)));
  }
  std::string data;
  std::array<char, 16384> buf{};
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return base::Unexpected(base::Errorf("LoadPrefs read: %w", pathErr("read", path, errno)));
    if (n == 0) break;
    data.append(buf.data(), size_t(n));
  }
  // A file holding escaped NULs is a leftover of a broken writer; treat it as absent.
  if (data.find("\\u0000") != std::string::npos) return base::Unexpected(vav::ErrNotExist);
  auto p = vav::NewPrefs();
  if (base::Error err = vav::PrefsFromBytes(data, p.get())) {
    return base::Unexpected(base::Errorf("LoadPrefs(%q) decode: %w", path, err));
  }
  return p;
}

base::Error LegacyPrefsDir::WriteSentinel() const {
  const std::string path = File(kLegacySentinelName);
  int dfd = openDirNoFollow(Path);
  if (dfd < 0) return pathErr("open", Path, -dfd);
  base::Defer closeDir([dfd] { ::close(dfd); });
  std::array<uint8_t, 6> rnd{};
  base::CryptoRandom(rnd);
  std::string tmp = "." + std::string(kLegacySentinelName) + ".";
  for (uint8_t b : rnd) tmp += "0123456789abcdef"[b & 15];
  int fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return pathErr("open", File(tmp), errno);
  bool ok = ::fsync(fd) == 0;
  int e = errno;
  ::close(fd);
  // renameat replaces whatever holds the name (a planted link included) without following it.
  if (ok && ::renameat(dfd, tmp.c_str(), dfd, std::string(kLegacySentinelName).c_str()) == 0) {
    return nullptr;
  }
  if (ok) e = errno;
  ::unlinkat(dfd, tmp.c_str(), 0);
  return pathErr("rename", path, e);
}

base::Error RunWithFileSystemIdentity(uid_t uid, const std::function<void()>& fn) {
  if (::geteuid() != 0 || uid == 0) {
    fn();
    return nullptr;
  }
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> pwbuf(16384);
  if (::getpwuid_r(uid, &pw, pwbuf.data(), pwbuf.size(), &found) != 0 || found == nullptr) {
    return base::Errorf("user %d not found", uid);
  }
  int ngroups = 64;
  std::vector<gid_t> groups(static_cast<size_t>(ngroups));
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &ngroups) < 0) {
    groups.resize(size_t(ngroups));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &ngroups) < 0) ngroups = 0;
  }
  groups.resize(size_t(ngroups));
  const gid_t gid = pw.pw_gid;
  base::Error err;
  // Credentials are per thread in the kernel; the raw system calls change only this thread's
  // (the C library's wrappers of setgroups would change every thread's), and the thread ends
  // with them, so the daemon's own threads never run as the user.
  std::thread t([&] {
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
        (::syscall(SYS_setfsgid, gid), ::syscall(SYS_setfsgid, gid_t(-1))) != long(gid) ||
        (::syscall(SYS_setfsuid, uid), ::syscall(SYS_setfsuid, uid_t(-1))) != long(uid)) {
      err = base::Errorf("taking the file-system identity of user %d failed", uid);
      return;
    }
    fn();
  });
  t.join();
  return err;
}

}  // namespace ipnlocal
