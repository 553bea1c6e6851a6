// The directory file system: names resolved below a root, host files behind them.
#include "xnet/webdav/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "base/errno.h"
#include "base/fs.h"
#include "base/http/handler.h"
#include "xnet/webdav/internal.h"

namespace xnet::webdav {

namespace {

class hostInfo final : public FileInfo, public BirthTimer {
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

// The error of opening path (relative to dirfd) for reading, for a regular file or folder.
base::Error readCheck(int dirfd, const char* path, const std::string& shown) {
  if (::faccessat(dirfd, path, R_OK, AT_EACCESS) != 0) {
    return base::MakeError<base::PathError>("open", shown, errno);
  }
  return nullptr;
}

// A listed entry: its name and type from the listing; the rest of its information is read
// (without following a link) when first asked for, as walks and copies need only the names.
class entryInfo final : public FileInfo, public BirthTimer {
 public:
  entryInfo(const std::string& dir, std::string name, unsigned char type)
      : dir_(dir), name_(std::move(name)), type_(type) {}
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
      const std::string p = dir_ + "/" + name_;
      auto fi = statAt(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, name_, "lstat", p);
      // An entry removed since the listing reads as an empty file.
      if (fi) st_ = *static_cast<const HostStat*>((*fi)->Sys());
      st_.Name = name_;
    });
    return st_;
  }

  std::string dir_, name_;
  unsigned char type_;
  mutable std::once_flag once_;
  mutable HostStat st_;
};

class hostFile final : public File {
 public:
  hostFile(int fd, std::string path, std::string name)
      : fd_(fd), path_(std::move(path)), name_(std::move(name)) {}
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
      out.Entries.push_back(std::make_shared<entryInfo>(path_, std::string(n), e->d_type));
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
  DIR* dir_ = nullptr;
};

base::Error notExist() { return ErrNotExist; }

}  // namespace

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
  auto p = Resolve(name);
  if (!p) return notExist();
  if (::mkdir(p->c_str(), mode_t(perm)) != 0) {
    return base::MakeError<base::PathError>("mkdir", *p, errno);
  }
  return nullptr;
}

base::Result<FilePtr> Dir::OpenFile(const base::Context&, const std::string& name, int flags,
                                    uint32_t perm) {
  auto p = Resolve(name);
  if (!p) return base::Unexpected(notExist());
  // Non-blocking, so that a named pipe someone left in the tree opens at once instead of
  // holding the request until a writer (or reader) comes; files and folders block as usual.
  int fd = ::open(p->c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode_t(perm));
  if (fd < 0) return base::Unexpected(base::MakeError<base::PathError>("open", *p, errno));
  struct stat st;
  if (::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  return std::make_unique<hostFile>(fd, *p, baseName(*p));
}

base::Error Dir::RemoveAll(const base::Context&, const std::string& name) {
  auto p = Resolve(name);
  if (!p) return notExist();
  if (*p == cleanRoot_) return ErrInvalid;
  std::error_code ec;
  std::filesystem::remove_all(*p, ec);
  if (ec) return base::MakeError<base::PathError>("unlinkat", *p, ec.value());
  return nullptr;
}

base::Error Dir::Rename(const base::Context&, const std::string& oldName,
                        const std::string& newName) {
  auto o = Resolve(oldName);
  auto n = Resolve(newName);
  if (!o || !n) return notExist();
  if (*o == cleanRoot_ || *n == cleanRoot_) return ErrInvalid;
  if (::rename(o->c_str(), n->c_str()) != 0) {
    return base::MakeError<base::PathError>("rename", *o, errno);
  }
  return nullptr;
}

base::Result<FileInfoPtr> Dir::Stat(const base::Context&, const std::string& name) {
  auto p = Resolve(name);
  if (!p) return base::Unexpected(notExist());
  return statAt(AT_FDCWD, p->c_str(), 0, baseName(*p), "stat", *p);
}

base::Error Dir::CheckOpen(const base::Context&, const std::string& name, const FileInfo& fi) {
  if (auto* h = dynamic_cast<const hostInfo*>(&fi)) {
    if (const base::Error* err = h->OpenCheck()) return *err;
  }
  if (!openChecksReadOnly(fi.Mode())) return ErrNotImplemented;
  auto p = Resolve(name);
  if (!p) return notExist();
  return readCheck(AT_FDCWD, p->c_str(), *p);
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
  auto fi = statxAt(fd, e.c_str(), 0, e, "stat", "");
  if (!fi) {
    return base::Unexpected(
        base::MakeError<base::PathError>("stat", shown(), base::ErrnoOf(fi.error())));
  }
  // The check the listing makes next, made here from the folder too.
  if (openChecksReadOnly((*fi)->Mode())) {
    base::Error err = readCheck(fd, e.c_str(), "");
    (*fi)->SetOpenCheck(err ? base::MakeError<base::PathError>("open", shown(), base::ErrnoOf(err))
                            : nullptr);
  }
  return FileInfoPtr(std::move(*fi));
}

}  // namespace xnet::webdav
