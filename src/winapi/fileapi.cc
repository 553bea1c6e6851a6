/*
 * Finds the temporary and system folders, creates new files under checked names, and holds a file
 * against writers by changing modes. The folder functions test owner and mode before they return a
 * path. SharedReadFile::Open records the modes of the file and its folder and then tightens them,
 * and Close puts them back through the same descriptors.
 */
#include "winapi/fileapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "winapi/errors.h"
#include "winapi/knownfolders.h"
#include "winapi/machinedirs.h"

namespace winapi {
namespace {

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The directory dir of this user's, made (mode 0700) when missing; a link, or one of another
// owner, is refused. With private set it must also be closed to everyone else.
base::Error OwnDir(const std::string& dir, bool private_) {
  // An existing entry is no error here; the checks below decide whether it is acceptable.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return MakeLinuxErrno(errno);
  struct stat st;
  // lstat reports a link as a link, so one that points to a good directory still fails the S_ISDIR
  // test.
  if (lstat(dir.c_str(), &st) != 0) return MakeLinuxErrno(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return ErrAccessDenied;
  // A 0755 folder gives 0755 & 077 = 055 and is refused; 0700 gives 0.
  if (private_ && (st.st_mode & 077)) return ErrAccessDenied;
  return nullptr;
}

}  // namespace

base::Result<std::string> GetTempPath() {
  std::string local = KnownFolder("LocalAppData");
  if (local.empty()) return base::Unexpected(ErrAccessDenied);
  // LocalAppData lies in the user's own 0700 profile; the folder itself is closed to others too.
  std::string appdata = local.substr(0, local.rfind('/'));
  // The parent comes first because mkdir makes one level at a time.
  for (const std::string& d : {appdata, local}) {
    if (base::Error err = OwnDir(d, false)) return base::Unexpected(err);
  }
  if (base::Error err = OwnDir(local + "/Temp", true)) return base::Unexpected(err);
  return local + "/Temp";
}

base::Result<std::string> GetSystemDirectory() {
  std::string dir = KnownFolder("System");
  // The descriptor serves only to show that the directory passes the check; callers get the path.
  auto fd = internal::OpenMachineDir(dir, 0755, false);
  if (!fd) return base::Unexpected(fd.error());
  return dir;
}

base::Error CheckFileName(std::string_view name) {
  if (name.empty() || name.back() == '.' || name.back() == ' ') {
    return MakeErrno(ERROR_INVALID_NAME);
  }
  for (unsigned char c : name) {
    if (c < 0x20 || std::string_view("<>:\"/\\|?*").find(char(c)) != std::string_view::npos) {
      return MakeErrno(ERROR_INVALID_NAME);
    }
  }
  return nullptr;
}

base::Error CreateFileForWrite(const std::string& path, std::span<const uint8_t> data,
                               mode_t mode) {
  if (base::Error err = CheckFileName(BaseName(path))) return err;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return MakeLinuxErrno(errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in for a stale value.
      int e = n < 0 ? errno : EIO;
      close(fd);
      return MakeLinuxErrno(e);
    }
    off += size_t(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (close(fd) != 0) return MakeLinuxErrno(errno);
  return nullptr;
}

base::Result<SharedReadFile> SharedReadFile::Open(const std::string& path) {
  if (base::Error err = CheckFileName(BaseName(path))) return base::Unexpected(err);
  SharedReadFile f;
  f.fd_ = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (f.fd_ < 0) return base::Unexpected(MakeLinuxErrno(errno));
  size_t slash = path.rfind('/');
  // "pkg.msi" gives ".", "/pkg.msi" gives "/" and "/a/pkg.msi" gives "/a".
  std::string dir = slash == std::string::npos ? "." : path.substr(0, std::max<size_t>(slash, 1));
  f.dir_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (f.dir_ < 0) return base::Unexpected(MakeLinuxErrno(errno));
  struct stat fst, dst;
  if (fstat(f.fd_, &fst) != 0 || fstat(f.dir_, &dst) != 0) {
    return base::Unexpected(MakeLinuxErrno(errno));
  }
  // Only this user's own file in this user's own folder can be held this way.
  if (!S_ISREG(fst.st_mode) || fst.st_uid != geteuid() || dst.st_uid != geteuid()) {
    return base::Unexpected(ErrAccessDenied);
  }
  // Both modes are saved before either is changed, since Close restores from these fields.
  f.fileMode_ = fst.st_mode & 07777;
  f.dirMode_ = dst.st_mode & 07777;
  if (fchmod(f.fd_, 0400) != 0 || fchmod(f.dir_, 0500) != 0) {
    return base::Unexpected(MakeLinuxErrno(errno));
  }
  return f;
}

// The source is left with -1 in both descriptors, so its destructor does not give the modes back
// while the new object still holds the file.
SharedReadFile::SharedReadFile(SharedReadFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      dir_(std::exchange(o.dir_, -1)),
      fileMode_(o.fileMode_),
      dirMode_(o.dirMode_) {}

SharedReadFile::~SharedReadFile() { Close(); }

void SharedReadFile::Close() {
  if (fd_ >= 0) {
    fchmod(fd_, fileMode_);
    close(std::exchange(fd_, -1));
  }
  if (dir_ >= 0) {
    fchmod(dir_, dirMode_);
    close(std::exchange(dir_, -1));
  }
}

base::Result<std::vector<uint8_t>> SharedReadFile::ReadAll() {
  struct stat st;
  if (fstat(fd_, &st) != 0) return base::Unexpected(MakeLinuxErrno(errno));
  std::vector<uint8_t> out(size_t(st.st_size));
  size_t off = 0;
  for (;;) {
    // A 13-byte file fills the buffer exactly. Without more room the next pread would ask for 0
    // bytes and return 0, which looks like the end even if the file had grown.
    if (off == out.size()) out.resize(out.size() + 4096);  // the file may have grown
    ssize_t n = pread(fd_, out.data() + off, out.size() - off, off_t(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Unexpected(MakeLinuxErrno(errno));
    if (n == 0) break;
    off += size_t(n);
  }
  out.resize(off);
  return out;
}

}  // namespace winapi
