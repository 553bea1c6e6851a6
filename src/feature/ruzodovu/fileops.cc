/*
 * Implements the file layer of a receive directory with POSIX calls. Names passed to open, remove
 * and stat go through ValidFileName before they are joined to the root. A transfer writes through
 * OpenWriter, which can resume at an offset, and ends with Rename, which takes the full path
 * OpenWriter returned and moves the file to a free name or drops it as a duplicate. Failed system
 * calls are reported with their errno inside the error, which is what lets IsNotExist tell a
 * missing file from other failures.
 */
#include "feature/ruzodovu/fileops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <regex>

#include "base/crypto/sha.h"
#include "base/errno.h"
#include "base/format.h"
#include "base/freespace.h"
#include "base/fs.h"
#include "base/strings.h"

namespace feature::ruzodovu {
namespace {

// Makes the test whether a name is free and the rename onto it one step for the whole process.
std::mutex renameMu;

// The code points of Unicode's space-separator class. ValidFileName accepts them inside a name but
// not at either end.
bool isSpaceSeparator(char32_t r) {
  return r == 0x20 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

// Adds the control characters that count as white space and the line and paragraph separators;
// used for the first and last character of a name.
bool isWhite(char32_t r) {
  return r == ' ' || r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r' || r == 0x85 ||
         isSpaceSeparator(r) || r == 0x2028 || r == 0x2029;
}

// Reserved device names: the part before the first dot, trailing spaces ignored, any case.
bool reservedDeviceName(std::string_view name) {
  // "nul.tar.gz" gives the stem "nul"; without a dot, find returns npos and the whole name is the
  // stem.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static constexpr std::string_view kNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (auto n : kNames)
    if (base::EqualFoldASCII(stem, n)) return true;
  // COM1 to COM9 and LPT1 to LPT9 are reserved, while COM0 passes.
  if (stem.size() == 4 && (base::EqualFoldASCII(stem.substr(0, 3), "COM") ||
                           base::EqualFoldASCII(stem.substr(0, 3), "LPT")))
    return stem[3] >= '1' && stem[3] <= '9';
  // COM and LPT with a superscript digit (¹ ² ³ in UTF-8).
  if (stem.size() == 5 && (base::EqualFoldASCII(stem.substr(0, 3), "COM") ||
                           base::EqualFoldASCII(stem.substr(0, 3), "LPT"))) {
    // A superscript digit takes two bytes in UTF-8, hence the stem size of five rather than four.
    std::string_view sup = stem.substr(3);
    return sup == "\xC2\xB9" || sup == "\xC2\xB2" || sup == "\xC2\xB3";
  }
  return false;
}

// A descriptor as a stream; closed once.
class fdFile final : public base::io::ReadCloser, public base::io::WriteCloser {
 public:
  // Takes ownership of the descriptor, which the destructor closes if Close was not called.
  fdFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~fdFile() override { (void)Close(); }
  base::io::IoResult Read(std::span<uint8_t> p) override {
    // A zero-length read returns 0, which would otherwise be taken for the end of the file.
    if (p.empty()) return {};
    for (;;) {
      ssize_t n = ::read(fd_, p.data(), p.size());
      if (n > 0) return {static_cast<size_t>(n), nullptr};
      if (n == 0) return {0, base::io::ErrEOF};
      if (errno == EINTR) continue;
      return {0, base::Error(std::make_shared<base::PathError>("read", path_, errno))};
    }
  }
  base::io::IoResult Write(std::span<const uint8_t> p) override {
    // Loops because write may accept fewer bytes than offered. On failure the count of bytes
    // already written goes back with the error.
    size_t done = 0;
    while (done < p.size()) {
      ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, base::Error(std::make_shared<base::PathError>("write", path_, errno))};
      }
      done += static_cast<size_t>(n);
    }
    return {done, nullptr};
  }
  base::Error Close() override {
    if (fd_ < 0) return nullptr;
    int rc = ::close(fd_);
    // Cleared whatever close returned, so that a second call cannot close an unrelated file that
    // has since been given the same number.
    fd_ = -1;
    if (rc != 0 && errno != EINTR)
      return base::Error(std::make_shared<base::PathError>("close", path_, errno));
    return nullptr;
  }

 private:
  int fd_;
  std::string path_;
};

base::Error pathErr(std::string op, const std::string& path, int code) {
  return base::Error(std::make_shared<base::PathError>(std::move(op), path, code));
}

// Hashes in 64 KiB pieces, so memory use does not grow with the file. A symbolic link as the last
// path component is refused.
base::Result<base::crypto::Sha256Digest> sha256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Unexpected(pathErr("open", path, errno));
  fdFile f(fd, path);
  base::crypto::Sha256 h;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    auto [n, err] = f.Read(buf);
    if (n > 0) h.Write(std::span(buf.data(), n));
    if (err == base::io::ErrEOF) break;
    if (err) return base::Unexpected(err);
  }
  return h.Sum();
}

class fsFileOps final : public FileOps {
 public:
  explicit fsFileOps(std::string root) : rootDir_(std::move(root)) {}

  base::Result<std::vector<std::string>> ListFiles() override {
    std::vector<std::string> names;
    auto err = eachFile([&](std::string_view n) {
      names.emplace_back(n);
      return false;
    });
    if (err) return base::Unexpected(err);
    // readdir gives no particular order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
  }

  base::Result<bool> AnyFile(const std::function<bool(std::string_view)>& match) override {
    bool found = false;
    // The assignment's value is also the callback's result, so the walk stops at the first match.
    auto err = eachFile([&](std::string_view n) { return found = match(n); });
    if (err) return base::Unexpected(err);
    return found;
  }

  base::Result<std::unique_ptr<base::io::ReadCloser>> OpenReader(std::string_view name) override {
    auto p = joinDir(name);
    if (!p) return base::Unexpected(p.error());
    int fd = ::open(p->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return base::Unexpected(pathErr("open", *p, errno));
    return std::make_unique<fdFile>(fd, *p);
  }

  base::Result<OpenedWriter> OpenWriter(std::string_view name, int64_t offset,
                                        mode_t perm) override {
    auto p = joinDir(name);
    if (!p) return base::Unexpected(p.error());
    if (auto err = base::MkdirAll(rootDir_, 0700)) return base::Unexpected(err);
    // Neither a symbolic link nor a hard link planted under the name may send the write (and
    // the cut) to a file elsewhere.
    int fd = ::open(p->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, perm);
    if (fd < 0) return base::Unexpected(pathErr("open", *p, errno));
    // Owns the descriptor from here on, so each error return below closes it.
    auto f = std::make_unique<fdFile>(fd, *p);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return base::Unexpected(pathErr("stat", *p, errno));
    // The type and link count are checked on the open descriptor, before anything is cut, so they
    // describe the very file that will be written.
    if (!S_ISREG(st.st_mode)) return base::Unexpected(pathErr("open", *p, EINVAL));
    if (st.st_nlink > 1) return base::Unexpected(pathErr("open", *p, EMLINK));
    off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0) return base::Unexpected(pathErr("seek", *p, errno));
    // With 100 bytes on disk, offset 60 keeps the first 60, offset 100 appends, and 101 is refused
    // because it would leave a hole. A newly created file accepts offset 0 alone.
    if (offset < 0 || offset > size)
      return base::Unexpected(base::Errorf("offset %d out of range", offset));
    if (::lseek(fd, offset, SEEK_SET) < 0) return base::Unexpected(pathErr("seek", *p, errno));
    // Only what lies past the offset is cut: truncating a file to the size it has would make
    // ext4 start writeback of everything written when the file closes (its guard for files
    // rewritten in place), which holds the end of a large receive for that long.
    if (size > offset && ::ftruncate(fd, offset) != 0)
      return base::Unexpected(pathErr("truncate", *p, errno));
    return OpenedWriter{std::move(f), *p};
  }

  base::Error Remove(std::string_view name) override {
    auto p = joinDir(name);
    if (!p) return p.error();
    if (::unlink(p->c_str()) == 0) return nullptr;
    // Saved because the rmdir below overwrites errno.
    const int unlinkErr = errno;
    // Like unlink, but an empty directory goes too.
    if (::rmdir(p->c_str()) == 0) return nullptr;
    // ENOTDIR from rmdir says the name is no directory, so unlink's reason is the useful one.
    // Otherwise rmdir's error is reported, such as ENOTEMPTY for a directory with content; a
    // missing name gives ENOENT.
    return pathErr("remove", *p, errno == ENOTDIR ? unlinkErr : errno);
  }

  // Tries up to ten names and returns the full path the file ended up under. If "a.txt" is taken
  // by different content, the next try is "a (1).txt", then "a (2).txt". When all ten are taken,
  // the source stays where it was and an error is returned.
  base::Result<std::string> Rename(const std::string& oldPath, std::string_view newName) override {
    if (newName.starts_with('/') || newName.find('/') != std::string_view::npos ||
        newName.find('\\') != std::string_view::npos)
      return base::Unexpected(base::Errorf(
          "invalid newName %q: must not be an absolute path or contain path separators", newName));
    if (auto err = base::MkdirAll(rootDir_, 0700)) return base::Unexpected(err);
    struct stat oldSt {};
    if (::lstat(oldPath.c_str(), &oldSt) != 0)
      return base::Unexpected(pathErr("stat", oldPath, errno));
    std::string candidate(newName);
    for (int i = 0; i < 10; i++) {
      const std::string dst = rootDir_ + "/" + candidate;
      // Taken anew for each candidate and released before hashing, so that comparing large files
      // does not hold up other renames.
      std::unique_lock lk(renameMu);
      struct stat st {};
      if (::lstat(dst.c_str(), &st) != 0) {
        if (errno != ENOENT) return base::Unexpected(pathErr("lstat", dst, errno));
        // Never over a name that appeared since the check (another process's file).
        if (renameNoReplace(oldPath, dst) == 0) return dst;
        // EEXIST means the name was taken between the check and the rename; it is then treated
        // like one found taken at the start.
        if (errno != EEXIST)
          return base::Unexpected(base::MakeError<LinkError>(oldPath, dst, errno));
        // Refills st for the comparison below. If the name has vanished again, the same candidate
        // is retried, at the cost of one of the ten tries.
        if (::lstat(dst.c_str(), &st) != 0) continue;
      }
      lk.unlock();
      // Only a regular file can be the one received; a link or anything else holds the name.
      if (S_ISREG(st.st_mode) && st.st_size == oldSt.st_size) {
        // Reached when the sizes agree, so files of different length are never read.
        auto a = sha256File(oldPath);
        if (!a) return base::Unexpected(a.error());
        auto b = sha256File(dst);
        if (!b) return base::Unexpected(b.error());
        // Equal content means the file is already there: the new copy is removed and the existing
        // path returned, so receiving a file twice leaves one.
        if (*a == *b) {
          if (::unlink(oldPath.c_str()) != 0)
            return base::Unexpected(pathErr("remove", oldPath, errno));
          return dst;
        }
      }
      candidate = nextFilename(candidate);
    }
    return base::Unexpected(
        base::Errorf("too many retries trying to rename %q to %q", oldPath, newName));
  }

  base::Result<FileInfo> Stat(std::string_view name) override {
    auto p = joinDir(name);
    if (!p) return base::Unexpected(p.error());
    struct stat st {};
    if (::stat(p->c_str(), &st) != 0) return base::Unexpected(pathErr("stat", *p, errno));
    return FileInfo{st.st_size};
  }

  std::optional<uint64_t> FreeBytes() override { return base::FreeBytesAt(rootDir_.c_str()); }

 private:
  // Calls fn with the name of each regular file of the root until it returns true.
  base::Error eachFile(const std::function<bool(std::string_view)>& fn) {
    DIR* d = ::opendir(rootDir_.c_str());
    if (d == nullptr) return pathErr("open", rootDir_, errno);
    while (dirent* e = ::readdir(d)) {
      unsigned char type = e->d_type;
      // Some file systems do not fill in d_type, so the type is looked up without following links.
      // An entry that cannot be examined is skipped.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) type = DT_REG;
      }
      // Leaves the loop rather than the function, so that the directory is still closed.
      if (type == DT_REG && fn(e->d_name)) break;
    }
    ::closedir(d);
    return nullptr;
  }

  // rename(2) that fails with EEXIST rather than replace dst; a plain rename where the file
  // system cannot.
  static int renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // ENOSYS comes from a kernel without the call, EINVAL from a file system without the flag. Any
    // other errno is left in place for the caller, which looks for EEXIST.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    return ::rename(from.c_str(), to.c_str());
  }

  // A valid name holds no separator and is neither "." nor "..", so the result is a direct child
  // of the root.
  base::Result<std::string> joinDir(std::string_view name) const {
    if (!ValidFileName(name)) return base::Unexpected(ErrInvalidFileName);
    return rootDir_ + "/" + std::string(name);
  }

  std::string rootDir_;
};

}  // namespace

// Fallback built on ListFiles for implementations that do not override it; it fetches the full
// list before testing the first name.
base::Result<bool> FileOps::AnyFile(const std::function<bool(std::string_view)>& match) {
  auto names = ListFiles();
  if (!names) return base::Unexpected(names.error());
  return std::any_of(names->begin(), names->end(), match);
}

// The limit of 255 counts bytes, not characters. UTF-8 validity is settled first, so the loop
// decodes well-formed text. "a b" passes, whereas " a", "a " and "a:b" fail.
bool ValidFileName(std::string_view name) {
  if (name.empty() || name.size() > 255 || !base::ValidUTF8(name)) return false;
  if (name == "." || name == "..") return false;
  bool first = true;
  char32_t last = 0;
  for (size_t i = 0; i < name.size();) {
    auto d = base::DecodeRune(name.substr(i));
    char32_t r = d.rune;
    if (first && isWhite(r)) return false;
    first = false;
    switch (r) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '\\':
      case '|':
        return false;
      default:
        break;
    }
    if (!base::IsPrint(r) && !isSpaceSeparator(r)) return false;
    last = r;
    i += d.size;
  }
  if (isWhite(last)) return false;
  return !reservedDeviceName(name);
}

base::Result<std::shared_ptr<FileOps>> NewFileOps(const std::string& rootDir) {
  if (rootDir.empty()) return base::Unexpected(base::NewError("rootDir cannot be empty"));
  if (auto err = base::MkdirAll(rootDir, 0700))
    return base::Unexpected(base::Errorf("mkdir %q: %w", rootDir, err));
  return std::shared_ptr<FileOps>(std::make_shared<fsFileOps>(rootDir));
}

// Puts a counter before the extension or raises the one already there: "a.tar.gz" becomes "a
// (1).tar.gz", and "a (1).txt" becomes "a (2).txt".
std::string nextFilename(std::string_view name) {
  // Each extension part has at most seven letters or digits with at least one letter, so "v1.2"
  // has no extension and becomes "v1.2 (1)".
  static const std::regex kExt("(\\.[a-zA-Z0-9]{0,3}[a-zA-Z][a-zA-Z0-9]{0,3})*$");
  static const std::regex kNum(" \\([0-9]+\\)");
  // A leading dot belongs to the stem; otherwise ".bashrc" would count as nothing but an
  // extension.
  const size_t skip = name.starts_with('.') ? 1 : 0;
  std::string rest(name.substr(skip));
  std::smatch m;
  size_t extPos = rest.size();
  if (std::regex_search(rest, m, kExt)) extPos = static_cast<size_t>(m.position(0));
  std::string stem = std::string(name.substr(0, skip)) + rest.substr(0, extPos);
  const std::string ext = rest.substr(extPos);
  uint64_t n = 0;
  if (std::regex_search(stem, kNum)) {
    size_t open = stem.rfind(" (");
    // Makes sure the length computed below cannot wrap around.
    if (open != std::string::npos && open + 2 <= stem.size() - 1) {
      std::string_view digits = std::string_view(stem).substr(open + 2, stem.size() - 1 - open - 2);
      // At most 18 digits, so the conversion and the increment both fit in 64 bits.
      bool allDigits =
          !digits.empty() && digits.size() < 19 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (allDigits) {
        uint64_t v = std::stoull(std::string(digits));
        // A counter of 0 is not continued: "a (0)" becomes "a (0) (1)".
        if (v > 0) {
          n = v;
          stem.resize(open);
        }
      }
    }
  }
  return base::Sprintf("%s (%d)%s", stem, n + 1, ext);
}

LinkError::LinkError(std::string o, std::string n, int code)
    : oldPath(std::move(o)), newPath(std::move(n)), cause_(base::ErrnoErr(code)) {}

std::string LinkError::Message() const {
  return "rename " + oldPath + " " + newPath + ": " + cause_.String();
}

// A null error means success and gives false, so callers that accept both outcomes test for null
// themselves.
bool IsNotExist(const base::Error& err) { return err && base::ErrnoOf(err) == ENOENT; }

}  // namespace feature::ruzodovu
