/*
 * Replaces a file by writing a temporary beside it and renaming that over the target, so readers
 * never meet half-written content. The order carries the guarantee: write, set the mode, fsync,
 * close, rename, then sync the directory. Errors before or at the rename remove the temporary and
 * leave the target as it was. The cleanup routine recognises leftovers by the same name pattern
 * that the writer uses, so the two must change together.
 */
#include "atomicfile/atomicfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/rand.h"

namespace atomicfile {

namespace {

base::Error SysErr(const char* op, const std::string& path, int e) {
  return base::Errorf("%s %s: %s", op, path, std::strerror(e));
}

// "state" gives ".", "/state" gives "/", and "/var/lib/state" gives "/var/lib".
std::string Dir(const std::string& name) {
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return name.substr(0, slash);
}

// Flushes the directory entry of a rename to stable storage.
void SyncDir(const std::string& dir) {
  // Best effort: the rename has already taken effect, so a failure here is not reported.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

base::Error Rename(const std::string& source, const std::string& destination) {
  // rename(2) replaces an existing destination atomically and creates a missing one.
  if (::rename(source.c_str(), destination.c_str()) != 0) {
    return SysErr("rename", source, errno);
  }
  return nullptr;
}

base::Error WriteFile(const std::string& name, std::span<const uint8_t> data, mode_t perm) {
  struct stat st;
  // lstat looks at a symlink itself, so a link is refused even when it points to a regular file. A
  // name that does not exist passes.
  if (::lstat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return base::Errorf("%s already exists and is not a regular file", name);
  }
  size_t slash = name.rfind('/');
  std::string base_name = slash == std::string::npos ? name : name.substr(slash + 1);
  std::string dir = Dir(name);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    // The temporary shares the target's directory because rename cannot cross filesystems.
    tmp = (dir == "." && slash == std::string::npos ? std::string() : dir + "/") + base_name +
          ".tmp" + std::to_string(base::RandUint32());
    // O_EXCL never opens an existing file; a taken name gives EEXIST and another random number is
    // tried, up to 100 times.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm);
    if (fd < 0 && errno != EEXIST) return SysErr("open", tmp, errno);
  }
  if (fd < 0) return SysErr("open", tmp, EEXIST);

  base::Error err;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = SysErr("write", tmp, errno);
      break;
    }
    // A write may be short, so the loop resumes after the bytes accepted.
    off += size_t(n);
  }
  // The mode given to open is cut by the umask; fchmod sets exactly perm.
  if (!err && ::fchmod(fd, perm) != 0) err = SysErr("chmod", tmp, errno);
  // Must precede the rename, or a power loss could leave name pointing at data that never reached
  // the disk.
  if (!err && ::fsync(fd) != 0) err = SysErr("sync", tmp, errno);
  // Runs after a failure too, so the descriptor is released, but the first error is kept.
  if (::close(fd) != 0 && !err) err = SysErr("close", tmp, errno);
  if (!err) err = Rename(tmp, name);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  SyncDir(dir);
  return nullptr;
}

std::vector<std::string> RemoveStaleTemps(const std::string& name) {
  std::vector<std::string> removed;
  size_t slash = name.rfind('/');
  const std::string prefix = (slash == std::string::npos ? name : name.substr(slash + 1)) + ".tmp";
  const std::string dir = Dir(name);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return removed;
  const int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    std::string_view f = e->d_name;
    if (!f.starts_with(prefix) || f.size() == prefix.size()) continue;
    if (f.substr(prefix.size()).find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    struct stat st;
    // Without following links, a symlink with a matching name is seen as a link and left alone.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    if (::unlinkat(dfd, e->d_name, 0) == 0) {
      // With no slash, npos + 1 wraps to 0 and the path is the bare entry name.
      removed.push_back(name.substr(0, slash + 1) + e->d_name);
    }
  }
  ::closedir(d);
  return removed;
}

base::Error WriteFile(const std::string& name, std::string_view data, mode_t perm) {
  return WriteFile(name, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()),
                                                  data.size()),
                   perm);
}

}  // namespace atomicfile
