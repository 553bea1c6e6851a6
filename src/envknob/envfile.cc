// The environment file: KEY=VALUE lines applied with Setenv at daemon start.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "envknob/envknob.h"
#include "winapi/knownfolders.h"

namespace envknob {
namespace {

// A line with its line end must fit in this many bytes.
constexpr size_t kMaxLine = 65536;

std::mutex diskConfigMu;
// Written only when a run fails; a later run that succeeds leaves it as it is.
base::Error diskConfigErr;  // guarded by diskConfigMu

// Lowers the first letter so the text reads well after a colon: "No such file or directory"
// becomes "no such file or directory".
std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
  return s;
}

// Splits the input into lines ending at LF (a CR before it dropped; the last line needs no line
// end) and passes each to on_line until it returns an error. read(buf, n) returns the bytes
// read, 0 at the end, or an error.
template <class ReadFn, class LineFn>
base::Error ScanLines(ReadFn read, LineFn on_line) {
  // Holds the bytes read but not yet passed on, beginning at start. For "A=1\nB=2", the first pass
  // emits "A=1" and moves start to 4; "B=2" stays until a read of 0 bytes shows that it is the
  // last line.
  std::string buf;
  size_t start = 0;
  bool eof = false;
  auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return on_line(line);
  };
  for (;;) {
    size_t nl = buf.find('\n', start);
    if (nl != std::string::npos) {
      if (base::Error err = emit(std::string_view(buf).substr(start, nl - start))) return err;
      start = nl + 1;
      continue;
    }
    if (eof) {
      // When the input ended with LF, or was empty, nothing is left here and no extra empty line
      // is emitted.
      if (start < buf.size()) return emit(std::string_view(buf).substr(start));
      return nullptr;
    }
    buf.erase(0, start);
    start = 0;
    // A full buffer without LF must stop here: the next read would ask for 0 bytes, get 0 and pass
    // for the end of input. The longest accepted line is thus 65535 bytes plus its LF.
    if (buf.size() >= kMaxLine) return base::NewError("line too long");
    size_t have = buf.size();
    buf.resize(kMaxLine);
    base::Result<size_t> n = read(buf.data() + have, kMaxLine - have);
    if (!n) return n.error();
    buf.resize(have + *n);
    if (*n == 0) eof = true;
  }
}

bool IsSpaceASCII(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The UTF-8 forms of the white-space code points above ASCII: U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
size_t SpacePrefix(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (IsSpaceASCII(b(0))) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  // The lower bound on the third byte matters because the test for at most 0x8A would also accept
  // bytes below 0x80, which can't continue a UTF-8 sequence.
  if (b(0) == 0xE2 && b(1) == 0x80 &&
      (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF) && b(2) >= 0x80) {
    return 3;
  }
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

// Tries the last 1, 2 and 3 bytes and accepts a length only if one space character fills it
// exactly. For " a", the 2-byte try finds a space of length 1, so nothing is trimmed.
size_t SpaceSuffix(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); n++) {
    if (SpacePrefix(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

base::Error HandleLine(std::string_view raw, const detail::Setter& set) {
  std::string_view line = detail::TrimSpace(raw);
  if (line.empty() || line[0] == '#') return nullptr;
  size_t eq = line.find('=');
  // Lines without "=" or with an empty key are skipped silently; only a bad quoted value is an
  // error. The first "=" splits, so "A=b=c" sets A to "b=c", and "A=" passes on an empty value.
  if (eq == std::string_view::npos) return nullptr;
  std::string_view key = detail::TrimSpace(line.substr(0, eq));
  std::string_view val = detail::TrimSpace(line.substr(eq + 1));
  if (key.empty()) return nullptr;
  if (!val.empty() && val[0] == '"') {
    auto unq = detail::Unquote(val);
    if (!unq) return base::Errorf("invalid value in line %q: %v", line, unq.error());
    set(key, *unq);
    return nullptr;
  }
  set(key, val);
  return nullptr;
}

// Checks one opened element of the default file's path.
base::Error CheckOwner(int fd, const std::string& path, unsigned owner, bool want_dir) {
  // fstat looks at the open descriptor, not the path, so what is checked is the very object that
  // is read or searched next.
  struct stat st;
  if (fstat(fd, &st) != 0) return base::Errorf("stat %s: %s", path, ErrnoText(errno));
  if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return base::Errorf("insecure environment file: %s is not a %s", path,
                        want_dir ? "directory" : "regular file");
  }
  if (st.st_uid != owner) {
    if (owner == 0) {
      return base::Errorf("insecure environment file: %s is owned by uid %d, not root", path,
                          st.st_uid);
    }
    return base::Errorf("insecure environment file: %s is owned by uid %d, not uid %d", path,
                        st.st_uid, owner);
  }
  // Mode 0664 has the group write bit and is refused; 0644 passes.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return base::Errorf("insecure environment file: %s is writable by group or others (mode %04o)",
                        path, unsigned(st.st_mode & 07777));
  }
  return nullptr;
}

// Leaves fd open for the caller to close. Lines take effect as they are read, so an error further
// down doesn't undo the settings above it. A malformed value for a registered knob ends the
// process inside Setenv instead of returning an error.
base::Error ApplyFd(int fd, const std::string& path) {
  auto read = [&](char* buf, size_t n) -> base::Result<size_t> {
    for (;;) {
      ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return size_t(got);
      if (errno == EINTR) continue;
      return base::Unexpected(base::Errorf("read %s: %s", path, ErrnoText(errno)));
    }
  };
  auto set = [](std::string_view k, std::string_view v) { Setenv(k, v); };
  detail::Setter setter = set;
  return ScanLines(read, [&](std::string_view line) { return HandleLine(line, setter); });
}

// Sets *open_path only once a file is open, which lets ApplyDiskConfig tell a parsing error from a
// failure to open.
base::Error ApplyDiskConfigImpl(std::string* open_path) {
  const char* explicit_path = std::getenv("LK_DEBUG_ENV_FILE");
  // A variable that is set but empty counts as unset. With an explicit path, a missing file is an
  // error, unlike with the default path.
  if (explicit_path != nullptr && *explicit_path != '\0') {
    std::string path = explicit_path;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return base::Errorf("error opening explicitly configured LK_DEBUG_ENV_FILE: %v",
                          base::Errorf("open %s: %s", path, ErrnoText(errno)));
    }
    *open_path = path;
    base::Error err = ApplyFd(fd, path);
    ::close(fd);
    return err;
  }

  std::string programdata = winapi::KnownFolder("ProgramData");
  std::string path = programdata + "/Larkspire/larkspired-env.txt";
  int fd = -1;
  if (geteuid() == 0) {
    // The file sets security-relevant knobs of the daemon, so only root may be able to write it
    // or any directory on its way.
    auto opened = detail::OpenProtected(programdata, 0);
    if (!opened) return opened.error();
    fd = *opened;
  } else {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) return base::Errorf("open %s: %s", path, ErrnoText(errno));
  }
  // Both branches leave fd negative only when the default file doesn't exist, which is no error.
  if (fd < 0) return nullptr;
  *open_path = path;
  base::Error err = ApplyFd(fd, path);
  ::close(fd);
  return err;
}

}  // namespace

base::Error ApplyDiskConfig() {
  std::string open_path;
  base::Error err = ApplyDiskConfigImpl(&open_path);
  if (!err) return nullptr;
  if (!open_path.empty()) {
    err = base::Errorf("error parsing %s: %w", open_path, err);
  } else {
    err = base::Errorf("error applying disk config: %w", err);
  }
  std::lock_guard lock(diskConfigMu);
  diskConfigErr = err;
  return err;
}

base::Error DiskConfigError() {
  std::lock_guard lock(diskConfigMu);
  return diskConfigErr;
}

namespace detail {

// The result is a view into the caller's bytes, so it lives only as long as they do. Each loop
// step removes one space character of 1 to 3 bytes.
std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpacePrefix(s)) s.remove_prefix(n);
  while (size_t n = SpaceSuffix(s)) s.remove_suffix(n);
  return s;
}

base::Result<std::string> Unquote(std::string_view s) {
  // A quoted value is one complete double-quoted string with the usual backslash escapes.
  if (s.empty() || s.front() != '"') return base::Unexpected(base::ErrSyntax);
  return base::Unquote(s);
}

base::Error ParseEnvFile(std::string_view data, const Setter& set) {
  auto read = [&](char* buf, size_t n) -> base::Result<size_t> {
    size_t k = std::min(n, data.size());
    std::memcpy(buf, data.data(), k);
    // Moves past the copied bytes; once data is empty, k is 0 and ScanLines takes that as the end.
    data.remove_prefix(k);
    return k;
  };
  return ScanLines(read, [&](std::string_view line) { return HandleLine(line, set); });
}

// Walks down to the file one element at a time, checking each before opening the next. Returns a
// descriptor the caller must close, or -1 as a successful result when an element doesn't exist.
base::Result<int> OpenProtected(const std::string& programdata, unsigned owner) {
  struct Step {
    std::string path;
    bool dir;
  };
  const Step steps[] = {
      {programdata, true},
      {programdata + "/Larkspire", true},
      {programdata + "/Larkspire/larkspired-env.txt", false},
  };
  const char* names[] = {nullptr, "Larkspire", "larkspired-env.txt"};
  int parent = -1;
  for (size_t i = 0; i < 3; i++) {
    const Step& st = steps[i];
    int flags = O_RDONLY | O_CLOEXEC | (st.dir ? O_DIRECTORY : O_NONBLOCK);
    // openat looks the name up in the directory just checked, so renaming that directory meanwhile
    // can't lead the walk elsewhere.
    int fd = i == 0 ? ::open(st.path.c_str(), flags) : ::openat(parent, names[i], flags);
    // Saved first because close may overwrite errno.
    int open_errno = errno;
    // The parent is done with whether or not the open worked; closing it here leaves the error
    // returns below with at most fd to close.
    if (parent >= 0) ::close(parent);
    if (fd < 0) {
      if (open_errno == ENOENT) return -1;
      return base::Unexpected(base::Errorf("open %s: %s", st.path, ErrnoText(open_errno)));
    }
    if (base::Error err = CheckOwner(fd, st.path, owner, st.dir)) {
      ::close(fd);
      return base::Unexpected(err);
    }
    parent = fd;
  }
  // Reads block again; the non-blocking open only kept a FIFO from hanging the open itself.
  int fl = fcntl(parent, F_GETFL);
  if (fl >= 0) fcntl(parent, F_SETFL, fl & ~O_NONBLOCK);
  return parent;
}

}  // namespace detail
}  // namespace envknob
