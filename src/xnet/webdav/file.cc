// The directory file system: names resolved below a root, host files behind them.
#include "xnet/webdav/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "base/errno.h"
#include "base/fs.h"
#include "base/fs_beneath.h"
#include "base/http/handler.h"
#include "xnet/webdav/internal.h"

namespace xnet::webdav {

namespace {

// A descriptor closed when it goes out of scope.
struct fdGuard {
  int fd = -1;
  explicit fdGuard(int f = -1) : fd(f) {}
  fdGuard(fdGuard&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  fdGuard& operator=(fdGuard&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~fdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// The root directory, opened for resolving beneath it.
int openRoot(const std::string& root) {
  return ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

class hostInfo final : public FileInfo, public BirthTimer, public FileIDer {
 public:
  explicit hostInfo(HostStat st) : st_(std::move(st)) {}
  std::string Name() const override { return st_.Name; }
  int64_t Size() const override { return st_.Size; }
  uint32_t Mode() const override { return st_.Mode; }
  base::Time ModTime() const override { return st_.ModTime; }
  bool IsDir() const override { return S_ISDIR(st_.Mode); }
  const void* Sys() const override { return &st_; }
  base::Result<base::Time> BirthTime(const base::Context&) const override {
    if (!st_.BirthTime) return base::Unexpected(ErrNotImplemented);
    return *st_.BirthTime;
  }
  std::pair<uint64_t, uint64_t> FileID() const override { return {st_.Dev, st_.Ino}; }
  // The answer of CheckOpen, when it was found along with the information.
  void SetOpenCheck(base::Error err) {
    openChecked_ = true;
    openErr_ = std::move(err);
  }
  const base::Error* OpenCheck() const { return openChecked_ ? &openErr_ : nullptr; }

 private:
  HostStat st_;
  bool openChecked_ = false;
  base::Error openErr_;
};

std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos || p.size() == 1 ? p : p.substr(i + 1));
}

// statx of path relative to dirfd (flags as statx takes them).
base::Result<std::shared_ptr<hostInfo>> statxAt(int dirfd, const char* path, int flags,
                                                std::string name, const char* op,
                                                const std::string& shown) {
  struct statx sx {};
  if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    return base::Unexpected(base::MakeError<base::PathError>(op, shown, errno));
  }
  HostStat st;
  st.Name = std::move(name);
  st.Size = int64_t(sx.stx_size);
  st.Mode = sx.stx_mode;
  st.ModTime = base::Time::Unix(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  st.Dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.Ino = sx.stx_ino;
  if (sx.stx_mask & STATX_BTIME)
    st.BirthTime = base::Time::Unix(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  return std::make_shared<hostInfo>(std::move(st));
}

base::Result<FileInfoPtr> statAt(int dirfd, const char* path, int flags, std::string name,
                                 const char* op, const std::string& shown) {
  auto fi = statxAt(dirfd, path, flags, std::move(name), op, shown);
  if (!fi) return base::Unexpected(fi.error());
  return FileInfoPtr(std::move(*fi));
}

// Opening for reading checks the read permission only, for regular files and folders; other
// kinds (FIFOs, sockets, devices) have rules of their own and must be opened to find out.
bool openChecksReadOnly(uint32_t mode) {
  const uint32_t type = mode & S_IFMT;
  return type == S_IFREG || type == S_IFDIR;
}

// The error of opening path (relative to dirfd, with faccessat's flags) for reading, for a
// regular file or folder.
base::Error readCheck(int dirfd, const char* path, int flags, const std::string& shown) {
  if (::faccessat(dirfd, path, R_OK, AT_EACCESS | flags) != 0) {
    return base::MakeError<base::PathError>("open", shown, errno);
  }
  return nullptr;
}

// Where a listing was made: the host root and the folder's path beneath it.
struct listedIn {
  std::string root, rel, shown;
};

// A listed entry: its name and type from the listing; the rest of its information is read
// (without following a link, from the folder resolved beneath the root again) when first asked
// for, as walks and copies need only the names.
class entryInfo final : public FileInfo, public BirthTimer {
 public:
  entryInfo(std::shared_ptr<const listedIn> dir, std::string name, unsigned char type)
      : dir_(std::move(dir)), name_(std::move(name)), type_(type) {}
  std::string Name() const override { return name_; }
  int64_t Size() const override { return st().Size; }
  uint32_t Mode() const override { return st().Mode; }
  base::Time ModTime() const override { return st().ModTime; }
  bool IsDir() const override {
    if (type_ != DT_UNKNOWN) return type_ == DT_DIR;
    return S_ISDIR(st().Mode);
  }
  const void* Sys() const override { return &st(); }
  base::Result<base::Time> BirthTime(const base::Context&) const override {
    if (!st().BirthTime) return base::Unexpected(ErrNotImplemented);
    return *st().BirthTime;
  }

 private:
  const HostStat& st() const {
    std::call_once(once_, [this] {
      // An entry removed since the listing (or out of reach now) reads as an empty file.
      st_.Name = name_;
      fdGuard root(openRoot(dir_->root));
      if (root.fd < 0) return;
      fdGuard folder(base::OpenBeneath(root.fd, dir_->rel, O_PATH | O_DIRECTORY));
      if (folder.fd < 0) return;
      const std::string shown = dir_->shown + "/" + name_;
      auto fi = statAt(folder.fd, name_.c_str(), AT_SYMLINK_NOFOLLOW, name_, "lstat", shown);
      if (fi) st_ = *static_cast<const HostStat*>((*fi)->Sys());
      st_.Name = name_;
    });
    return st_;
  }

  std::shared_ptr<const listedIn> dir_;
  std::string name_;
  unsigned char type_;
  mutable std::once_flag once_;
  mutable HostStat st_;
};

class hostFile final : public File {
 public:
  // path: the host path; root and rel: the root and the path beneath it, for the listing.
  hostFile(int fd, std::string path, std::string name, const std::string& root, std::string rel)
      : fd_(fd),
        path_(std::move(path)),
        name_(std::move(name)),
        root_(root),
        rel_(std::move(rel)) {}
  ~hostFile() override { (void)Close(); }

  base::Error Close() override {
    if (dir_) {
      ::closedir(dir_);
      dir_ = nullptr;
    }
    if (fd_ < 0) return nullptr;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? nullptr : base::MakeError<base::PathError>("close", path_, errno);
  }

  base::io::IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {};
    while (true) {
      ssize_t n = ::read(fd_, p.data(), p.size());
      if (n > 0) return {size_t(n), nullptr};
      if (n == 0) return {0, base::io::ErrEOF};
      if (errno != EINTR) return {0, base::MakeError<base::PathError>("read", path_, errno)};
    }
  }

  base::io::IoResult Write(std::span<const uint8_t> p) override {
    size_t done = 0;
    while (done < p.size()) {
      ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, base::MakeError<base::PathError>("write", path_, errno)};
      }
      done += size_t(n);
    }
    return {done, nullptr};
  }

  ReaddirResult Readdir(int count) override {
    ReaddirResult out;
    if (!dir_) {
      int d = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (d < 0 || !(dir_ = ::fdopendir(d))) {
        if (d >= 0) ::close(d);
        out.Err = base::MakeError<base::PathError>("readdirent", path_, errno);
        return out;
      }
      listed_ = std::make_shared<listedIn>(listedIn{root_, rel_, path_});
    }
    while (count <= 0 || int(out.Entries.size()) < count) {
      errno = 0;
      dirent* e = ::readdir(dir_);
      if (!e) {
        if (errno != 0) out.Err = base::MakeError<base::PathError>("readdirent", path_, errno);
        break;
      }
      std::string_view n(e->d_name);
      if (n == "." || n == "..") continue;
      out.Entries.push_back(std::make_shared<entryInfo>(listed_, std::string(n), e->d_type));
    }
    if (count > 0 && out.Entries.empty() && !out.Err) out.Err = base::io::ErrEOF;
    return out;
  }

  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    off_t o = ::lseek(fd_, offset, whence);
    if (o < 0) return base::Unexpected(base::MakeError<base::PathError>("seek", path_, errno));
    return int64_t(o);
  }

  base::Result<FileInfoPtr> Stat() override {
    return statAt(fd_, "", AT_EMPTY_PATH, name_, "stat", path_);
  }

  int FD() const override { return fd_; }

 private:
  int fd_;
  std::string path_;
  std::string name_;
  std::string root_, rel_;
  DIR* dir_ = nullptr;
  std::shared_ptr<const listedIn> listed_;
};

// Removes the entry name of the folder dirfd and, for a folder, everything below it, never
// following a link; a missing entry is no error. The errno value of the first failure, or 0.
int removeTree(int dirfd, const char* name) {
  if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR) return errno;
  fdGuard d(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d.fd < 0) return errno == ENOENT ? 0 : errno;
  std::vector<std::string> names;
  {
    DIR* list = ::fdopendir(::dup(d.fd));
    if (!list) return errno;
    errno = 0;
    while (dirent* e = ::readdir(list)) {
      std::string_view n(e->d_name);
      if (n != "." && n != "..") names.emplace_back(n);
    }
    const int readErr = errno;
    ::closedir(list);
    if (readErr != 0) return readErr;
  }
  for (const std::string& n : names) {
    if (int e = removeTree(d.fd, n.c_str())) return e;
  }
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

base::Error notExist() { return ErrNotExist; }

}  // namespace

// A name to resolve beneath the root: the root's descriptor, the cleaned name relative to it
// ("." for the root itself), split into its folder and last element, and the host path that
// errors show.
struct Dir::at {
  fdGuard root;
  std::string rel, parent, leaf, shown;
  bool isRoot() const { return rel == "."; }
  // The folder that holds the last element, opened beneath the root.
  fdGuard openParent() const {
    return fdGuard(base::OpenBeneath(root.fd, parent, O_PATH | O_DIRECTORY));
  }
};

base::Result<Dir::at> Dir::open(const std::string& name, const char* op) const {
  auto shown = Resolve(name);
  if (!shown) return base::Unexpected(notExist());
  at a;
  a.shown = std::move(*shown);
  const std::string clean = detail::SlashClean(name);
  a.rel = clean == "/" ? "." : clean.substr(1);
  if (size_t i = a.rel.rfind('/'); i != std::string::npos) {
    a.parent = a.rel.substr(0, i);
    a.leaf = a.rel.substr(i + 1);
  } else {
    a.parent.assign(1, '.');  // not = ".": gcc 12 at -O2 warns of a false overlap there
    a.leaf = a.rel;
  }
  a.root.fd = openRoot(cleanRoot_);
  if (a.root.fd < 0)
    return base::Unexpected(base::MakeError<base::PathError>(op, cleanRoot_, errno));
  return a;
}

Dir::Dir(std::string root)
    : root_(std::move(root)), cleanRoot_(base::http::CleanPath(root_.empty() ? "." : root_)) {}

std::optional<std::string> Dir::Resolve(std::string_view name) const {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string clean = detail::SlashClean(name);
  // A clean root joined with a clean rooted name is clean but for these two roots.
  if (clean == "/") return cleanRoot_;
  if (cleanRoot_ == "/") return clean;
  if (cleanRoot_ == ".") return clean.substr(1);
  return cleanRoot_ + clean;
}

base::Error Dir::Mkdir(const base::Context&, const std::string& name, uint32_t perm) {
  auto a = open(name, "mkdir");
  if (!a) return a.error();
  if (a->isRoot()) return base::MakeError<base::PathError>("mkdir", a->shown, EEXIST);
  fdGuard parent = a->openParent();
  if (parent.fd < 0 || ::mkdirat(parent.fd, a->leaf.c_str(), mode_t(perm)) != 0) {
    return base::MakeError<base::PathError>("mkdir", a->shown, errno);
  }
  return nullptr;
}

base::Result<FilePtr> Dir::OpenFile(const base::Context&, const std::string& name, int flags,
                                    uint32_t perm) {
  auto a = open(name, "open");
  if (!a) return base::Unexpected(a.error());
  // Non-blocking, so that a named pipe someone left in the tree opens at once instead of
  // holding the request until a writer (or reader) comes; files and folders block as usual.
  int fd = base::OpenBeneath(a->root.fd, a->rel, flags | O_NONBLOCK, mode_t(perm));
  if (fd < 0) return base::Unexpected(base::MakeError<base::PathError>("open", a->shown, errno));
  struct stat st;
  if (::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  std::string base = baseName(a->shown);
  return std::make_unique<hostFile>(fd, std::move(a->shown), std::move(base), cleanRoot_,
                                    std::move(a->rel));
}

base::Error Dir::RemoveAll(const base::Context&, const std::string& name) {
  auto a = open(name, "unlinkat");
  if (!a) return a.error();
  if (a->isRoot()) return ErrInvalid;
  fdGuard parent = a->openParent();
  int e = parent.fd < 0 ? errno : removeTree(parent.fd, a->leaf.c_str());
  if (e == ENOENT || e == ENOTDIR) return nullptr;  // nothing there to remove
  if (e != 0) return base::MakeError<base::PathError>("unlinkat", a->shown, e);
  return nullptr;
}

base::Error Dir::Rename(const base::Context&, const std::string& oldName,
                        const std::string& newName) {
  auto o = open(oldName, "rename");
  if (!o) return o.error();
  auto n = open(newName, "rename");
  if (!n) return n.error();
  if (o->isRoot() || n->isRoot()) return ErrInvalid;
  fdGuard op = o->openParent();
  if (op.fd < 0) return base::MakeError<base::PathError>("rename", o->shown, errno);
  fdGuard np = n->openParent();
  if (np.fd < 0) return base::MakeError<base::PathError>("rename", n->shown, errno);
  // A link that leads out of the root is not moved as though it were the file behind it.
  struct stat st {};
  if (::fstatat(op.fd, o->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    fdGuard target(base::OpenBeneath(o->root.fd, o->rel, O_PATH));
    if (target.fd < 0 && base::IsRefusedLinkErrno(errno)) {
      return base::MakeError<base::PathError>("rename", o->shown, errno);
    }
  }
  if (::renameat(op.fd, o->leaf.c_str(), np.fd, n->leaf.c_str()) != 0) {
    return base::MakeError<base::PathError>("rename", o->shown, errno);
  }
  return nullptr;
}

base::Result<FileInfoPtr> Dir::Stat(const base::Context&, const std::string& name) {
  auto a = open(name, "stat");
  if (!a) return base::Unexpected(a.error());
  fdGuard fd(base::OpenBeneath(a->root.fd, a->rel, O_PATH));
  if (fd.fd < 0) return base::Unexpected(base::MakeError<base::PathError>("stat", a->shown, errno));
  return statAt(fd.fd, "", AT_EMPTY_PATH, baseName(a->shown), "stat", a->shown);
}

base::Error Dir::CheckOpen(const base::Context&, const std::string& name, const FileInfo& fi) {
  if (auto* h = dynamic_cast<const hostInfo*>(&fi)) {
    if (const base::Error* err = h->OpenCheck()) return *err;
  }
  if (!openChecksReadOnly(fi.Mode())) return ErrNotImplemented;
  auto a = open(name, "open");
  if (!a) return a.error();
  fdGuard fd(base::OpenBeneath(a->root.fd, a->rel, O_PATH));
  if (fd.fd < 0) return base::MakeError<base::PathError>("open", a->shown, errno);
  return readCheck(fd.fd, "", AT_EMPTY_PATH, a->shown);
}

base::Result<FileInfoPtr> Dir::StatEntry(const base::Context&, File& folder,
                                         const std::string& name, std::string_view entry) {
  const int fd = folder.FD();
  if (fd < 0 || entry.empty() || entry == "." || entry == ".." ||
      entry.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return base::Unexpected(ErrNotImplemented);
  }
  const std::string e(entry);
  // Paths in errors are the ones a lookup from the root would show.
  auto shown = [&] { return Resolve(name).value_or(name); };
  auto fi = statxAt(fd, e.c_str(), AT_SYMLINK_NOFOLLOW, e, "stat", "");
  if (!fi) {
    return base::Unexpected(
        base::MakeError<base::PathError>("stat", shown(), base::ErrnoOf(fi.error())));
  }
  // A link is followed from the root, where it is held beneath it.
  if (S_ISLNK((*fi)->Mode())) return base::Unexpected(ErrNotImplemented);
  // The check the listing makes next, made here from the folder too.
  if (openChecksReadOnly((*fi)->Mode())) {
    base::Error err = readCheck(fd, e.c_str(), AT_SYMLINK_NOFOLLOW, "");
    (*fi)->SetOpenCheck(err ? base::MakeError<base::PathError>("open", shown(), base::ErrnoOf(err))
                            : nullptr);
  }
  return FileInfoPtr(std::move(*fi));
}

}  // namespace xnet::webdav
