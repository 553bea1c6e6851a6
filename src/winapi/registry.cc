/*
 * Stores registry keys as directories and a key's values as one file inside its directory. Opening
 * or creating goes through OpenStart, which picks the hive, then Walk, which moves down one path
 * component at a time, then Finish, which settles the access rights; the resulting handle is a
 * directory descriptor with those rights. Value reads load the whole values file, and SetValue and
 * DeleteValue do the same under the key's lock before putting a new file in its place. KeyWatcher
 * turns inotify events from the same directories into change notifications.
 */
#include "winapi/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

#include "base/format.h"
#include "winapi/errors.h"
#include "winapi/knownfolders.h"
#include "winapi/machinedirs.h"
#include "winapi/registry_internal.h"
#include "winapi/token.h"
#include "winapi/unique_fd.h"

namespace winapi {

namespace {

constexpr std::string_view kValuesFile = ".values";
constexpr const char* kLockFile = ".lock";
// What a writer killed before its rename leaves: kTempPrefix<pid>-<n>.
constexpr std::string_view kTempPrefix = ".values.tmp-";
// ReadValues tests this after each chunk, so an oversized file is refused before all of it is in
// memory.
constexpr size_t kMaxValuesFileSize = 64 << 20;
constexpr size_t kMaxNameBytes = 255;
// Windows limits key paths to 512 levels; the watcher's walk uses the same bound.
constexpr int kMaxDepth = 512;

constexpr uint32_t kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | 0x10000 |
                                  0x40000 | 0x80000;  // DELETE, WRITE_DAC, WRITE_OWNER

base::Error Err(uint32_t code) { return MakeErrno(code); }

// On-disk names: '%', '/' and a leading '.' are percent-escaped, so no key is "." or ".." and
// the names starting with '.' stay free for this layer's own files.
std::string EscapeName(std::string_view name) {
  // For example ".a/b%" becomes "%2Ea%2Fb%25". A dot after the first character stays as it is.
  std::string out;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    if (c == '%' || c == '/' || (i == 0 && c == '.')) {
      out += base::Sprintf("%%%02X", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// No result means the directory entry is not a key: one of this layer's own dot files, or a name
// with a broken escape. Listing and watching both use this test to pass over such entries.
std::optional<std::string> UnescapeName(std::string_view file) {
  if (file.empty() || file[0] == '.') return std::nullopt;
  std::string out;
  for (size_t i = 0; i < file.size(); i++) {
    if (file[i] != '%') {
      out += file[i];
      continue;
    }
    // Both digits must be there: in "a%2" the percent is at 1 and 1 + 2 reaches the size 3, so it
    // is refused, while "a%2F" has size 4 and gives "a/".
    if (i + 2 >= file.size()) return std::nullopt;
    auto hex = [](char c) {
      return c >= '0' && c <= '9'   ? c - '0'
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                    : -1;
    };
    int hi = hex(file[i + 1]), lo = hex(file[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

base::Error ValidateName(std::string_view name) {
  // The length is measured after escaping because the escaped form is the file name: 100 slashes
  // are 300 bytes on disk and are refused.
  if (name.empty() || name.find('\0') != std::string_view::npos ||
      EscapeName(name).size() > kMaxNameBytes) {
    return Err(ERROR_INVALID_PARAMETER);
  }
  return nullptr;
}

// The parts are views into path, so its text must outlive them. An empty path gives no parts and
// one trailing backslash adds none, but a leading or doubled backslash gives an empty part, which
// ValidateName refuses when Walk reaches it.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t bs = path.find('\\');
    parts.push_back(path.substr(0, bs));
    if (bs == std::string_view::npos) break;
    path.remove_prefix(bs + 1);
  }
  return parts;
}

// Subkey entries of a directory: on-disk name and key name.
struct Entry {
  std::string file;
  std::string name;
};

base::Result<std::vector<Entry>> ListSubKeys(int dirfd) {
  // closedir closes the descriptor that fdopendir was given, so the listing works on a duplicate
  // and the caller keeps dirfd.
  int dup = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return base::Unexpected(MakeLinuxErrno(errno));
  DIR* d = fdopendir(dup);
  if (d == nullptr) {
    int e = errno;
    ::close(dup);
    return base::Unexpected(MakeLinuxErrno(e));
  }
  // The duplicate shares its read position with dirfd; without the rewind, a second listing
  // through the same handle would begin where the first one ended and find nothing.
  rewinddir(d);
  std::vector<Entry> out;
  while (struct dirent* de = readdir(d)) {
    auto name = UnescapeName(de->d_name);
    if (!name) continue;
    bool dir = de->d_type == DT_DIR;
    // Some file systems do not report the entry type, so it is looked up; a symbolic link is not
    // followed and does not count as a key.
    if (de->d_type == DT_UNKNOWN) {
      struct stat st;
      dir = fstatat(dirfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (dir) out.push_back(Entry{de->d_name, std::move(*name)});
  }
  closedir(d);
  // Windows keeps subkeys in case-insensitive order.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    // Names that fold alike are ordered by their exact spelling, which keeps the order, and with
    // it the indexes of EnumKey, the same from one listing to the next.
    std::string fa = internal::FoldName(a.name), fb = internal::FoldName(b.name);
    return fa != fb ? fa < fb : a.name < b.name;
  });
  return out;
}

// Opens the subkey directory called name below dirfd, matching case-insensitively.
base::Result<UniqueFd> OpenChild(int dirfd, std::string_view name, std::string* actual = nullptr) {
  // The exact spelling is tried first and costs one openat. Only when that name is absent is the
  // directory listed and compared by folded names, so an exact match wins over one that differs in
  // case.
  std::string file = EscapeName(name);
  int fd = openat(dirfd, file.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (actual) *actual = std::string(name);
    return UniqueFd(fd);
  }
  // A symbolic link or plain file under the name is not a key, so it is reported as a key that is
  // not found.
  if (errno != ENOENT)
    return base::Unexpected(errno == ELOOP || errno == ENOTDIR ? Err(ERROR_FILE_NOT_FOUND)
                                                               : MakeLinuxErrno(errno));
  auto entries = ListSubKeys(dirfd);
  if (!entries) return base::Unexpected(entries.error());
  std::string folded = internal::FoldName(name);
  for (const Entry& e : *entries) {
    if (internal::FoldName(e.name) != folded) continue;
    fd = openat(dirfd, e.file.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) break;
    // Reports the spelling on disk, which may differ from the one asked for; Walk puts it into the
    // key's name and DeleteSubKey uses it to find the entry again.
    if (actual) *actual = e.name;
    return UniqueFd(fd);
  }
  return base::Unexpected(Err(ERROR_FILE_NOT_FOUND));
}

}  // namespace

// The state behind one handle. The descriptor, not the name, identifies the key, and access holds
// the mapped rights that Check tests. Walk changes fd, name and hive_root as it descends, and
// Finish fills in access last.
struct Key::Impl {
  UniqueFd fd;
  uint32_t access = 0;
  std::string name;         // for messages: HKEY_LOCAL_MACHINE\SOFTWARE\...
  std::string hive_owner;   // SID text of an HKU hive's user; empty for the machine hive
  bool hive_root = false;   // the predefined key itself, which cannot be deleted
  bool users_root = false;  // HKEY_USERS itself: its subkeys are the hives
  uid_t hive_uid = 0;       // who owns the hive's files: root, or the user of an HKU hive
  // Serialises this handle's writes in the process; other handles and processes are held off
  // by the key's writer lock (LockKey).
  std::mutex write_mu;
};

namespace {

// Write permission is decided for a whole hive, not for single keys. The machine hive has an empty
// owner and is left to the local system account; a user's hive can also be written by the user
// whose SID it carries.
bool CanWrite(const std::string& hive_owner) {
  Token t = Token::Current();
  if (t.IsLocalSystem()) return true;
  return !hive_owner.empty() && t.User().String() == hive_owner;
}

// The machine hive can be read by everyone; a user's hive only by those who may write it.
bool CanRead(const std::string& hive_owner) { return hive_owner.empty() || CanWrite(hive_owner); }

std::string RegistryDir() { return Root() + "/Registry"; }

// Opens the directory of a hive, creating it (with its Software key) when the caller may write
// it. sid is empty for the machine hive, whose files are root's; a user's hive is that user's
// own directory (machinedirs.h), also when root makes it.
base::Result<UniqueFd> OpenHiveDir(const std::string& sid, uid_t uid, bool* created) {
  *created = false;
  bool create = CanWrite(sid);
  base::Result<UniqueFd> dir = base::Unexpected(ErrFileNotFound);
  if (sid.empty()) {
    dir = internal::OpenMachineDir(RegistryDir() + "/HKLM", 0755, create, created);
  } else {
    // The first attempt does not create, so an existing hive opens without an account lookup.
    // Creation is tried only for a caller who may write, and only after the SID has been matched
    // to an account.
    dir = internal::OpenUserDir(RegistryDir() + "/HKU", sid, uid, false);
    // Missing, or (for root, who then replaces it) not the user's own.
    if (!dir && create &&
        (base::Is(dir.error(), ErrFileNotFound) ||
         (geteuid() == 0 && base::Is(dir.error(), ErrAccessDenied)))) {
      // Only accounts of this machine have profiles (hives).
      auto parsed = SID::Parse(sid);
      if (!parsed || !LookupAccountSid(*parsed)) return base::Unexpected(ErrFileNotFound);
      dir = internal::OpenUserDir(RegistryDir() + "/HKU", sid, uid, true, created);
    }
  }
  if (!dir) return dir;
  if (sid.empty() && geteuid() == 0) internal::MakeSharedDirs(Root());
  if (*created) {
    const char* software = sid.empty() ? "SOFTWARE" : "Software";
    // The top-level software key exists from the start in a new hive. EEXIST is accepted because
    // another process may have made it in the meantime.
    if (mkdirat(dir->get(), software, 0755) != 0 && errno != EEXIST) {
      return base::Unexpected(MakeLinuxErrno(errno));
    }
    internal::GiveTo(dir->get(), software, uid);
  }
  return dir;
}

// The writers' lock of a key: an exclusive flock on the key's lock file, which only the hive's
// writers can open (mode 0600, owned by the hive's owner), so that nobody who may only read can
// hold writers off. Readers take no lock: the values file is only ever replaced whole. Without
// wait, a lock held elsewhere fails at once (EWOULDBLOCK).
base::Result<UniqueFd> LockKey(int dirfd, uid_t owner, bool wait) {
  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd f(openat(dirfd, kLockFile, flags));
  if (!f.valid() && errno == ENOENT) {
    // O_EXCL lets exactly one process create the file and pass it to the hive's owner; one that
    // loses the race gets EEXIST and opens the winner's file.
    f = UniqueFd(openat(dirfd, kLockFile, flags | O_CREAT | O_EXCL, 0600));
    if (f.valid()) {
      internal::GiveTo(dirfd, kLockFile, owner);
    } else if (errno == EEXIST) {
      f = UniqueFd(openat(dirfd, kLockFile, flags));
    }
  }
  if (!f.valid()) {
    return base::Unexpected(errno == EACCES || errno == ELOOP ? ErrAccessDenied
                                                              : MakeLinuxErrno(errno));
  }
  struct stat st;
  if (fstat(f.get(), &st) != 0) return base::Unexpected(MakeLinuxErrno(errno));
  // The lock file must be a regular file, belong to the hive's owner or to the caller, and give
  // nothing to group or others: mode 0600 masked with 077 is 0, while 0644 leaves 044 and is
  // refused.
  if (!S_ISREG(st.st_mode) || (st.st_uid != owner && st.st_uid != geteuid()) ||
      (st.st_mode & 077)) {
    return base::Unexpected(ErrAccessDenied);
  }
  // The lock lasts as long as the returned descriptor is open, so callers keep the result in a
  // local variable until their work is done. Each call opens the file anew, so a second LockKey on
  // the same key waits even within one thread; this is why ReadValues and WriteValues take no lock
  // themselves.
  while (flock(f.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno != EINTR) return base::Unexpected(MakeLinuxErrno(errno));
  }
  return f;
}

// Removes the temporary values files of writers killed before their rename. The caller holds
// the key's lock, under which every live writer makes and renames its file, so all it sees are
// left over.
void RemoveDeadWritersFiles(int dirfd) {
  int dup = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  // This cleanup is done as far as possible: a directory that cannot be listed, or a file that
  // cannot be removed, is passed over without an error.
  DIR* d = dup >= 0 ? fdopendir(dup) : nullptr;
  if (d == nullptr) {
    if (dup >= 0) ::close(dup);
    return;
  }
  rewinddir(d);
  // Names are gathered first and removed after the directory is closed, so that the listing is not
  // changed while it is being read.
  std::vector<std::string> stale;
  while (struct dirent* de = readdir(d)) {
    if (std::string_view(de->d_name).starts_with(kTempPrefix)) stale.emplace_back(de->d_name);
  }
  closedir(d);
  for (const auto& f : stale) unlinkat(dirfd, f.c_str(), 0);
}

}  // namespace

// The destructor and the moves are defined here, where Impl is a complete type, because the
// unique_ptr has to be able to delete it.
Key::Key() = default;
Key::~Key() = default;
Key::Key(Key&&) noexcept = default;
Key& Key::operator=(Key&&) noexcept = default;
Key::Key(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

void Key::Close() { impl_.reset(); }
bool Key::IsOpen() const { return impl_ != nullptr; }
uint32_t Key::Access() const { return impl_ ? impl_->access : 0; }

namespace {

// Checks a handle before use: open, not deleted, holding the right.
base::Error Check(const Key::Impl* k, uint32_t right) {
  if (k == nullptr) return Err(ERROR_INVALID_HANDLE);
  // One shared bit is enough: a right made of several bits passes when the handle holds at least
  // one of them. A right of 0 asks only that the handle is open and its key still exists.
  if (right != 0 && (k->access & right) == 0) {
    return Err(ERROR_ACCESS_DENIED);
  }
  struct stat st;
  if (fstat(k->fd.get(), &st) != 0) return MakeLinuxErrno(errno);
  // A removed directory stays reachable through an open descriptor, and only its link count, now
  // 0, shows that the key is gone.
  if (st.st_nlink == 0) return Err(ERROR_KEY_DELETED);
  return nullptr;
}

base::Result<std::vector<internal::NamedValue>> ReadValues(const Key::Impl& k) {
  int fd = openat(k.fd.get(), std::string(kValuesFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A key without values has no values file, since WriteValues removes it when the list becomes
    // empty; absence is therefore an empty list and not an error.
    if (errno == ENOENT) return std::vector<internal::NamedValue>{};
    return base::Unexpected(MakeLinuxErrno(errno));
  }
  UniqueFd f(fd);
  std::string text;
  char buf[16384];
  // If a writer replaces the file during this loop, the descriptor still refers to the old one, so
  // the text never mixes two states.
  for (;;) {
    ssize_t n = read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Unexpected(MakeLinuxErrno(errno));
    if (n == 0) break;
    text.append(buf, n);
    if (text.size() > kMaxValuesFileSize) {
      return base::Unexpected(
          base::Errorf("registry: %s: values file too large: %w", k.name, Err(ERROR_BADDB)));
    }
  }
  auto values = internal::ParseValuesFile(text);
  if (!values) {
    return base::Unexpected(base::Errorf("registry: %s: %w", k.name, values.error()));
  }
  return values;
}

// Replaces the key's whole value list, so the caller must hold the key's lock from before it read
// that list. The new text goes to a temporary file that is renamed over the old one; on a failed
// write, sync or rename the old file stays in place and the temporary one is unlinked.
base::Error WriteValues(const Key::Impl& k, const std::vector<internal::NamedValue>& values) {
  static std::atomic<uint64_t> counter{0};
  if (values.empty()) {
    if (unlinkat(k.fd.get(), std::string(kValuesFile).c_str(), 0) != 0 && errno != ENOENT) {
      return MakeLinuxErrno(errno);
    }
    return nullptr;
  }
  // The pid separates processes and the counter separates calls within one; O_EXCL below refuses a
  // name that is already in use.
  std::string tmp = base::Sprintf(".values.tmp-%d-%d", getpid(), counter.fetch_add(1));
  int fd =
      openat(k.fd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return MakeLinuxErrno(errno);
  UniqueFd f(fd);
  internal::GiveTo(k.fd.get(), tmp.c_str(), k.hive_uid);
  std::string text = internal::FormatValuesFile(values);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(f.get(), text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because unlinkat may set errno itself.
      int e = errno;
      unlinkat(k.fd.get(), tmp.c_str(), 0);
      return MakeLinuxErrno(e);
    }
    off += n;
  }
  // The data is flushed before the rename, so that a crash soon afterwards does not leave the
  // final name on a file whose contents were not yet written.
  if (fdatasync(f.get()) != 0 ||
      renameat(k.fd.get(), tmp.c_str(), k.fd.get(), std::string(kValuesFile).c_str()) != 0) {
    int e = errno;
    unlinkat(k.fd.get(), tmp.c_str(), 0);
    return MakeLinuxErrno(e);
  }
  return nullptr;
}

// The pointer leads into values and holds only while that vector is alive and unchanged; null
// means that no name matches, regardless of case.
const internal::NamedValue* Find(const std::vector<internal::NamedValue>& values,
                                 std::string_view name) {
  std::string folded = internal::FoldName(name);
  for (const auto& nv : values) {
    if (internal::FoldName(nv.name) == folded) return &nv;
  }
  return nullptr;
}

// Where a path below a predefined key starts.
struct Start {
  std::unique_ptr<Key::Impl> impl;
  // Views into the caller's path, which must therefore stay alive until Walk has used them.
  std::vector<std::string_view> rest;
  // Tells Open and Create to fill the new machine hive before they walk into it. It stays false
  // for a user's hive.
  bool machine_created = false;
};

base::Result<Start> OpenStart(HKEY root, std::string_view path) {
  Start s;
  s.impl = std::make_unique<Key::Impl>();
  std::vector<std::string_view> parts = SplitPath(path);
  std::string sid;
  switch (root) {
    case HKEY::kLocalMachine:
      s.impl->name = "HKEY_LOCAL_MACHINE";
      break;
    case HKEY::kClassesRoot:
      s.impl->name = "HKEY_CLASSES_ROOT";
      // This root is a branch of the machine hive: the path ".txt" is walked as SOFTWARE, Classes,
      // .txt.
      parts.insert(parts.begin(), {"SOFTWARE", "Classes"});
      break;
    case HKEY::kCurrentUser:
      sid = Token::Current().User().String();
      s.impl->name = "HKEY_CURRENT_USER";
      break;
    case HKEY::kUsers: {
      s.impl->name = "HKEY_USERS";
      // HKEY_USERS without a path is the directory that holds the hives, not a hive. It returns
      // early, past the checks and the uid lookup that need a SID.
      if (parts.empty()) {
        auto fd = internal::OpenMachineDir(RegistryDir() + "/HKU", 01777, true);
        if (!fd) return base::Unexpected(fd.error());
        s.impl->fd = std::move(*fd);
        s.impl->hive_root = true;
        s.impl->users_root = true;
        s.impl->hive_owner = "-";  // nobody writes HKEY_USERS itself
        return s;
      }
      auto parsed = SID::Parse(parts[0]);
      if (!parsed) return base::Unexpected(Err(ERROR_FILE_NOT_FOUND));
      // The text is printed again from the parsed SID, so the hive's directory name does not
      // depend on how the caller spelled it.
      sid = parsed->String();
      s.impl->name += "\\" + sid;
      parts.erase(parts.begin());
      break;
    }
  }
  // Checked before anything is opened or created, so a refused caller leaves no new hive behind.
  if (!sid.empty() && !CanRead(sid)) return base::Unexpected(Err(ERROR_ACCESS_DENIED));
  if (!sid.empty()) {
    auto parsed = SID::Parse(sid);
    std::optional<uid_t> uid = parsed ? UIDFromSID(*parsed) : std::nullopt;
    // A SID that stands for no local user has no hive. For the machine hive this block is skipped
    // and hive_uid keeps its default, 0 for root.
    if (!uid) return base::Unexpected(Err(ERROR_FILE_NOT_FOUND));
    s.impl->hive_uid = *uid;
  }
  bool created = false;
  auto fd = OpenHiveDir(sid, s.impl->hive_uid, &created);
  if (!fd) return base::Unexpected(fd.error());
  s.impl->fd = std::move(*fd);
  s.impl->hive_owner = sid;
  s.impl->hive_root = true;
  s.machine_created = created && sid.empty();
  s.rest = std::move(parts);
  return s;
}

// Moves k itself down the path, so after an error k may stand at some key in between and must be
// discarded. Callers therefore pass a new Impl or one made by Dup. With no parts, k stays where it
// is and counts as existing.
base::Result<Key::Impl*> Walk(Key::Impl& k, const std::vector<std::string_view>& parts, bool create,
                              bool* existed) {
  if (existed) *existed = true;
  for (std::string_view part : parts) {
    if (auto err = ValidateName(part)) return base::Unexpected(err);
    if (k.users_root) return base::Unexpected(Err(ERROR_ACCESS_DENIED));
    std::string actual;
    auto child = OpenChild(k.fd.get(), part, &actual);
    if (!child && create && base::Is(child.error(), ErrFileNotFound)) {
      // The first look is made without the lock; a missing key is looked up again once the parent
      // is locked. Without the second look, two writers creating "Foo" and "foo" together could
      // each make a directory, and one key would exist twice.
      auto lock = LockKey(k.fd.get(), k.hive_uid, true);
      if (!lock) return base::Unexpected(lock.error());
      child = OpenChild(k.fd.get(), part, &actual);
      if (!child && base::Is(child.error(), ErrFileNotFound)) {
        std::string file = EscapeName(part);
        if (mkdirat(k.fd.get(), file.c_str(), 0755) != 0 && errno != EEXIST) {
          return base::Unexpected(MakeLinuxErrno(errno));
        }
        internal::GiveTo(k.fd.get(), file.c_str(), k.hive_uid);
        // One created component is enough, as everything below it is new too. For A\B\C with only
        // A present, B sets this to false and C is then created under it.
        if (existed) *existed = false;
        child = OpenChild(k.fd.get(), part, &actual);
      }
    }
    if (!child) return base::Unexpected(child.error());
    k.fd = std::move(*child);
    k.name += "\\" + actual;
    // From the first step down, the handle no longer stands at the hive's root.
    k.hive_root = false;
  }
  return &k;
}

base::Result<Key::Impl*> Finish(Key::Impl& k, uint32_t access) {
  // Generic rights map as for keys: read and execute to KEY_READ, write to KEY_WRITE.
  access &= ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
  // Each generic bit adds the specific rights it stands for; the final mask then drops the top
  // four bits, so a plain 0x80000000 ends up as exactly KEY_READ. The WOW64 flags were cleared
  // above and select no separate view.
  if (access & 0x80000000) access |= KEY_READ;
  if (access & 0x20000000) access |= KEY_EXECUTE;
  if (access & 0x40000000) access |= KEY_WRITE;
  if (access & 0x10000000) access |= KEY_ALL_ACCESS;
  k.access = access & 0x0FFFFFFF;
  // Write rights are settled here, once, when the handle is made. Later calls such as SetValue
  // rely on the granted bits and do not ask for the caller's identity again.
  if ((k.access & kWriteRights) && !CanWrite(k.hive_owner)) {
    return base::Unexpected(Err(ERROR_ACCESS_DENIED));
  }
  if (k.access & KEY_SET_VALUE) {
    // A writer's open clears what writers killed mid-way left; a busy lock means a live writer,
    // which will not leave its file behind, so there is no waiting for it.
    if (auto lock = LockKey(k.fd.get(), k.hive_uid, false)) RemoveDeadWritersFiles(k.fd.get());
  }
  return &k;
}

}  // namespace

// Builds a handle with full access directly from the descriptor instead of calling Open. The
// defaults of Impl already describe the machine hive: an empty owner and uid 0.
base::Error Key::SeedMachineHiveAt(int hive_fd) {
  auto hklm = std::make_unique<Impl>();
  // A duplicate, because this temporary Key owns its descriptor while the caller goes on using
  // hive_fd.
  hklm->fd = UniqueFd(fcntl(hive_fd, F_DUPFD_CLOEXEC, 0));
  hklm->access = KEY_ALL_ACCESS;
  hklm->name = "HKEY_LOCAL_MACHINE";
  return internal::SeedMachineHive(Key(std::move(hklm)));
}

base::Result<Key> Key::Open(HKEY root, std::string_view path, uint32_t access) {
  auto start = OpenStart(root, path);
  if (!start) return base::Unexpected(start.error());
  // Seeding comes before the walk, so a path that the seed provides is found even by the call that
  // created the hive.
  if (start->machine_created) {
    if (auto err = SeedMachineHiveAt(start->impl->fd.get())) return base::Unexpected(err);
  }
  auto k = Walk(*start->impl, start->rest, false, nullptr);
  if (!k) return base::Unexpected(k.error());
  if (auto f = Finish(*start->impl, access); !f) return base::Unexpected(f.error());
  return Key(std::move(start->impl));
}

base::Result<Key> Key::Create(HKEY root, std::string_view path, uint32_t access, bool* existed) {
  auto start = OpenStart(root, path);
  if (!start) return base::Unexpected(start.error());
  if (start->machine_created) {
    if (auto err = SeedMachineHiveAt(start->impl->fd.get())) return base::Unexpected(err);
  }
  // With nothing left to walk, no key has to be created, and the other branch simply returns the
  // hive's root as existing.
  if (!start->rest.empty() && !CanWrite(start->impl->hive_owner)) {
    // Creating needs write access to the parent; opening what exists may still succeed below.
    auto k = Walk(*start->impl, start->rest, false, existed);
    if (!k) {
      // For a caller who may not write the hive, a missing key means a creation that is not
      // permitted, so "not found" becomes "access denied".
      return base::Unexpected(base::Is(k.error(), ErrFileNotFound) ? Err(ERROR_ACCESS_DENIED)
                                                                   : k.error());
    }
  } else {
    auto k = Walk(*start->impl, start->rest, true, existed);
    if (!k) return base::Unexpected(k.error());
  }
  if (auto f = Finish(*start->impl, access); !f) return base::Unexpected(f.error());
  return Key(std::move(start->impl));
}

namespace {

// Copies the position but not the rights: access stays 0 until Finish sets it, and the copy has a
// mutex of its own. The descriptor may be invalid if the duplication failed, so callers test it
// before use. It shares its directory read position with the original.
std::unique_ptr<Key::Impl> Dup(const Key::Impl& k) {
  auto c = std::make_unique<Key::Impl>();
  int fd = fcntl(k.fd.get(), F_DUPFD_CLOEXEC, 0);
  c->fd = UniqueFd(fd);
  c->name = k.name;
  c->hive_owner = k.hive_owner;
  c->hive_root = k.hive_root;
  c->users_root = k.users_root;
  c->hive_uid = k.hive_uid;
  return c;
}

}  // namespace

base::Result<Key> Key::OpenSubKey(std::string_view path, uint32_t access) const {
  if (auto err = Check(impl_.get(), 0)) return base::Unexpected(err);
  auto parts = SplitPath(path);
  // Below HKEY_USERS the first part is a SID, so the path goes back through Open, where the hive's
  // permission check and uid lookup take place. A path "SID\Software\X" is split at its first
  // backslash and joined again.
  if (impl_->users_root && !parts.empty()) {
    std::string rest = path.find('\\') == std::string_view::npos
                           ? ""
                           : std::string(path.substr(path.find('\\') + 1));
    return Open(HKEY::kUsers, std::string(parts[0]) + (rest.empty() ? "" : "\\" + rest), access);
  }
  auto c = Dup(*impl_);
  if (!c->fd.valid()) return base::Unexpected(MakeLinuxErrno(errno));
  auto k = Walk(*c, parts, false, nullptr);
  if (!k) return base::Unexpected(k.error());
  if (auto f = Finish(*c, access); !f) return base::Unexpected(f.error());
  return Key(std::move(c));
}

base::Result<Key> Key::CreateSubKey(std::string_view path, uint32_t access, bool* existed) const {
  // This right is enough without another CanWrite, because Finish grants it only for a hive the
  // caller may write.
  if (auto err = Check(impl_.get(), KEY_CREATE_SUB_KEY)) return base::Unexpected(err);
  auto c = Dup(*impl_);
  if (!c->fd.valid()) return base::Unexpected(MakeLinuxErrno(errno));
  auto k = Walk(*c, SplitPath(path), true, existed);
  if (!k) return base::Unexpected(k.error());
  if (auto f = Finish(*c, access); !f) return base::Unexpected(f.error());
  return Key(std::move(c));
}

ValueInfo Key::QueryValue(std::string_view name, std::span<uint8_t> buf) const {
  ValueInfo info;
  info.name = std::string(name);
  auto v = GetValue(name);
  if (!v) {
    info.err = v.error();
    return info;
  }
  info.type = v->type;
  info.size = static_cast<uint32_t>(v->data.size());
  // Type and size are filled in even when the buffer is too small, so a caller can pass an empty
  // buffer, read size and call again. Nothing is copied in that case; a value of length 0 succeeds
  // with an empty buffer.
  if (buf.size() < v->data.size()) {
    info.err = ErrMoreData;
  } else {
    std::copy(v->data.begin(), v->data.end(), buf.begin());
  }
  return info;
}

// Reads the values file anew on each call, so changes made through other handles or by other
// processes are seen at once.
base::Result<Value> Key::GetValue(std::string_view name) const {
  if (auto err = Check(impl_.get(), KEY_QUERY_VALUE)) return base::Unexpected(err);
  auto values = ReadValues(*impl_);
  if (!values) return base::Unexpected(values.error());
  const auto* nv = Find(*values, name);
  if (nv == nullptr) return base::Unexpected(ErrFileNotFound);
  return nv->value;
}

base::Result<std::string> Key::GetStringValue(std::string_view name, uint32_t* type) const {
  auto v = GetValue(name);
  if (!v) return base::Unexpected(v.error());
  // Set before the type test, so the caller learns the real type even when the call fails with
  // ErrUnexpectedType.
  if (type) *type = v->type;
  if (v->type != REG_SZ && v->type != REG_EXPAND_SZ) return base::Unexpected(ErrUnexpectedType);
  // The data is scanned in steps of two bytes: 41 00 42 00 00 00 stops at n = 4 and gives "AB".
  // Data without a terminator is taken up to its last whole unit, so an odd final byte is left
  // out.
  std::span<const uint8_t> data = v->data;
  // Up to the first NUL unit.
  size_t n = 0;
  while (n + 1 < data.size() && (data[n] != 0 || data[n + 1] != 0)) n += 2;
  return FromUTF16(data.first(n));
}

base::Result<uint64_t> Key::GetIntegerValue(std::string_view name, uint32_t* type) const {
  auto v = GetValue(name);
  if (!v) return base::Unexpected(v.error());
  if (type) *type = v->type;
  const auto& d = v->data;
  switch (v->type) {
    case REG_DWORD:
      if (d.size() != 4) return base::Unexpected(base::NewError("DWORD value is not 4 bytes long"));
      // The first byte is the lowest: 01 02 00 00 gives 1 + 2 * 256 = 513.
      return uint64_t{d[0]} | uint64_t{d[1]} << 8 | uint64_t{d[2]} << 16 | uint64_t{d[3]} << 24;
    case REG_QWORD: {
      if (d.size() != 8) return base::Unexpected(base::NewError("QWORD value is not 8 bytes long"));
      uint64_t x = 0;
      // Goes from the highest byte down, so each shift makes room for the next lower one.
      for (int i = 7; i >= 0; i--) x = x << 8 | d[i];
      return x;
    }
  }
  return base::Unexpected(ErrUnexpectedType);
}

base::Result<std::vector<std::string>> Key::GetStringsValue(std::string_view name) const {
  auto v = GetValue(name);
  if (!v) return base::Unexpected(v.error());
  if (v->type != REG_MULTI_SZ) return base::Unexpected(ErrUnexpectedType);
  // Counts whole 16-bit units; an odd last byte is ignored. Offsets in units are doubled below to
  // get byte offsets.
  std::vector<uint16_t> u(v->data.size() / 2);
  for (size_t i = 0; i < u.size(); i++) {
    u[i] = static_cast<uint16_t>(v->data[2 * i] | v->data[2 * i + 1] << 8);
  }
  std::vector<std::string> out;
  // The list "a", "b" is stored as a 0 b 0 0. Without this step the final 0 would be read as a
  // third, empty string.
  if (!u.empty() && u.back() == 0) u.pop_back();  // the list's terminator
  size_t from = 0;
  for (size_t i = 0; i < u.size(); i++) {
    if (u[i] != 0) continue;
    std::vector<uint8_t> bytes(v->data.begin() + 2 * from, v->data.begin() + 2 * i);
    out.push_back(FromUTF16(bytes));
    from = i + 1;
  }
  // Picks up a last string that has no terminator left, as with the units a 0 b.
  if (from < u.size()) {
    std::vector<uint8_t> bytes(v->data.begin() + 2 * from, v->data.begin() + 2 * u.size());
    out.push_back(FromUTF16(bytes));
  }
  return out;
}

base::Result<std::vector<uint8_t>> Key::GetBinaryValue(std::string_view name) const {
  auto v = GetValue(name);
  if (!v) return base::Unexpected(v.error());
  if (v->type != REG_BINARY) return base::Unexpected(ErrUnexpectedType);
  return std::move(v->data);
}

base::Error Key::SetValue(std::string_view name, uint32_t type,
                          std::span<const uint8_t> data) const {
  if (auto err = Check(impl_.get(), KEY_SET_VALUE)) return err;
  // The name's length is counted in bytes. An empty name is accepted.
  if (name.find('\0') != std::string_view::npos || name.size() > 16383) {
    return Err(ERROR_INVALID_PARAMETER);
  }
  std::lock_guard<std::mutex> hold(impl_->write_mu);
  // Taken before the values are read and held until they are written. Otherwise two writers could
  // start from the same list, and the later rename would drop the earlier writer's change.
  auto lock = LockKey(impl_->fd.get(), impl_->hive_uid, true);
  if (!lock) return lock.error();
  auto values = ReadValues(*impl_);
  if (!values) return values.error();
  Value v{type, std::vector<uint8_t>(data.begin(), data.end())};
  std::string folded = internal::FoldName(name);
  bool replaced = false;
  for (auto& nv : *values) {
    if (internal::FoldName(nv.name) == folded) {
      nv.value = std::move(v);  // keeps its place and the case of its name
      replaced = true;
      break;
    }
  }
  // New values go to the end, so EnumValue gives values in the order of their first setting.
  if (!replaced) values->push_back(internal::NamedValue{std::string(name), std::move(v)});
  return WriteValues(*impl_, *values);
}

base::Error Key::SetStringValue(std::string_view name, std::string_view text) const {
  return SetValue(name, REG_SZ, ToUTF16(text, true));
}

base::Error Key::SetExpandStringValue(std::string_view name, std::string_view text) const {
  return SetValue(name, REG_EXPAND_SZ, ToUTF16(text, true));
}

base::Error Key::SetStringsValue(std::string_view name,
                                 const std::vector<std::string>& list) const {
  std::vector<uint8_t> data;
  for (const auto& s : list) {
    // An empty string inside the list would look like the list's end to a reader, and an embedded
    // NUL would split one string into two.
    if (s.empty() || s.find('\0') != std::string::npos) return Err(ERROR_INVALID_PARAMETER);
    auto u = ToUTF16(s, true);
    data.insert(data.end(), u.begin(), u.end());
  }
  // One zero UTF-16 unit ends the list. An empty list is stored as these two bytes alone, and
  // GetStringsValue turns it back into an empty list.
  data.push_back(0);
  data.push_back(0);
  return SetValue(name, REG_MULTI_SZ, data);
}

base::Error Key::SetDWordValue(std::string_view name, uint32_t v) const {
  uint8_t b[4];
  // Lowest byte first on any host, as GetIntegerValue expects: 513 is stored as 01 02 00 00.
  for (int i = 0; i < 4; i++) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return SetValue(name, REG_DWORD, b);
}

base::Error Key::SetQWordValue(std::string_view name, uint64_t v) const {
  uint8_t b[8];
  for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return SetValue(name, REG_QWORD, b);
}

base::Error Key::SetBinaryValue(std::string_view name, std::span<const uint8_t> data) const {
  return SetValue(name, REG_BINARY, data);
}

base::Error Key::DeleteValue(std::string_view name) const {
  if (auto err = Check(impl_.get(), KEY_SET_VALUE)) return err;
  std::lock_guard<std::mutex> hold(impl_->write_mu);
  auto lock = LockKey(impl_->fd.get(), impl_->hive_uid, true);
  if (!lock) return lock.error();
  auto values = ReadValues(*impl_);
  if (!values) return values.error();
  std::string folded = internal::FoldName(name);
  auto it = std::find_if(values->begin(), values->end(), [&](const internal::NamedValue& nv) {
    return internal::FoldName(nv.name) == folded;
  });
  if (it == values->end()) return ErrFileNotFound;
  // When this removes the last value, WriteValues deletes the file instead of writing an empty
  // one.
  values->erase(it);
  return WriteValues(*impl_, *values);
}

ValueInfo Key::EnumValue(uint32_t index, std::span<uint8_t> buf) const {
  ValueInfo info;
  if (auto err = Check(impl_.get(), KEY_QUERY_VALUE)) {
    info.err = err;
    return info;
  }
  auto values = ReadValues(*impl_);
  if (!values) {
    info.err = values.error();
    return info;
  }
  // The index counts positions in the file as it is now. After the value at 0 is deleted, the
  // former value 1 is found at 0, so a loop that deletes as it goes must not advance its index.
  if (index >= values->size()) {
    info.err = ErrNoMoreItems;
    return info;
  }
  const auto& nv = (*values)[index];
  info.name = nv.name;
  info.type = nv.value.type;
  info.size = static_cast<uint32_t>(nv.value.data.size());
  if (buf.size() < nv.value.data.size()) {
    info.err = ErrMoreData;
  } else {
    std::copy(nv.value.data.begin(), nv.value.data.end(), buf.begin());
  }
  return info;
}

base::Result<std::vector<std::string>> Key::ReadValueNames() const {
  if (auto err = Check(impl_.get(), KEY_QUERY_VALUE)) return base::Unexpected(err);
  auto values = ReadValues(*impl_);
  if (!values) return base::Unexpected(values.error());
  std::vector<std::string> out;
  for (const auto& nv : *values) out.push_back(nv.name);
  return out;
}

base::Result<std::vector<std::string>> Key::ReadSubKeyNames() const {
  if (auto err = Check(impl_.get(), KEY_ENUMERATE_SUB_KEYS)) return base::Unexpected(err);
  auto entries = ListSubKeys(impl_->fd.get());
  if (!entries) return base::Unexpected(entries.error());
  std::vector<std::string> out;
  for (auto& e : *entries) out.push_back(std::move(e.name));
  return out;
}

// Lists and sorts the subkeys on each call, so a key created or deleted between two calls can
// shift the indexes after it.
base::Result<std::string> Key::EnumKey(uint32_t index) const {
  auto names = ReadSubKeyNames();
  if (!names) return base::Unexpected(names.error());
  if (index >= names->size()) return base::Unexpected(ErrNoMoreItems);
  return std::move((*names)[index]);
}

base::Error Key::DeleteSubKey(std::string_view path) const {
  if (auto err = Check(impl_.get(), 0)) return err;
  auto parts = SplitPath(path);
  if (parts.empty() || impl_->users_root) return Err(ERROR_ACCESS_DENIED);
  // No right is required of the handle itself; the caller's permission to write the hive decides.
  // This is why DeleteKey can open the parent with KEY_READ.
  if (!CanWrite(impl_->hive_owner)) return Err(ERROR_ACCESS_DENIED);
  std::string_view last = parts.back();
  parts.pop_back();
  auto parent = Dup(*impl_);
  if (!parent->fd.valid()) return MakeLinuxErrno(errno);
  if (auto k = Walk(*parent, parts, false, nullptr); !k) return k.error();
  if (auto err = ValidateName(last)) return err;
  // The parent is locked before the target. Walk creates keys under the same parent lock, so the
  // name cannot be created again through it while the deletion runs.
  auto parent_lock = LockKey(parent->fd.get(), parent->hive_uid, true);
  if (!parent_lock) return parent_lock.error();
  std::string actual;
  auto target = OpenChild(parent->fd.get(), last, &actual);
  if (!target) return target.error();
  auto subkeys = ListSubKeys(target->get());
  if (!subkeys) return subkeys.error();
  // Only a key without subkeys can be deleted; nothing is removed recursively.
  if (!subkeys->empty()) return Err(ERROR_ACCESS_DENIED);
  {
    // Waits for a writer that is still replacing the values. The lock file lies in the same
    // directory and is removed with the other files below.
    auto lock = LockKey(target->get(), parent->hive_uid, true);
    if (!lock) return lock.error();
    // The values file, and whatever else lies beside it that is not a key.
    int dup = fcntl(target->get(), F_DUPFD_CLOEXEC, 0);
    if (DIR* d = dup >= 0 ? fdopendir(dup) : nullptr) {
      rewinddir(d);  // the offset is shared with the descriptor it was duplicated from
      std::vector<std::string> files;
      while (struct dirent* de = readdir(d)) {
        std::string_view n = de->d_name;
        if (n == "." || n == "..") continue;
        struct stat st;
        if (fstatat(target->get(), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISDIR(st.st_mode)) {
          files.emplace_back(n);
        }
      }
      closedir(d);
      for (const auto& f : files) unlinkat(target->get(), f.c_str(), 0);
    } else if (dup >= 0) {
      ::close(dup);
    }
  }
  // Find the on-disk name again: the match may have been case-insensitive.
  auto entries = ListSubKeys(parent->fd.get());
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    if (e.name == actual) {
      // The kernel removes only an empty directory, so a subkey added since the check above makes
      // this fail, and the caller gets the same error as for a key that had subkeys all along.
      if (unlinkat(parent->fd.get(), e.file.c_str(), AT_REMOVEDIR) != 0) {
        return errno == ENOTEMPTY || errno == EEXIST ? Err(ERROR_ACCESS_DENIED)
                                                     : MakeLinuxErrno(errno);
      }
      return nullptr;
    }
  }
  return ErrFileNotFound;
}

base::Error DeleteKey(HKEY root, std::string_view path) {
  auto parts = SplitPath(path);
  if (parts.empty()) return Err(ERROR_ACCESS_DENIED);
  std::string parent;
  // Joins all parts but the last: "A\B\C" opens "A\B" and deletes "C" there. With a single part
  // the parent is the predefined key itself.
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    if (i) parent += '\\';
    parent += parts[i];
  }
  // A single part below HKEY_USERS names a whole hive, which cannot be deleted as a key.
  if (root == HKEY::kUsers && parts.size() == 1) return Err(ERROR_ACCESS_DENIED);
  auto k = Key::Open(root, parent, KEY_READ);
  if (!k) return k.error();
  return k->DeleteSubKey(parts.back());
}

// ---------------------------------------------------------------------------------------------
// Change notification.

struct KeyWatcher::Impl {
  UniqueFd inotify;
  UniqueFd wake;  // eventfd written by Close
  bool subtree = false;
  int root_wd = -1;
  std::map<int, std::string> dirs;  // watch descriptor -> directory path
  std::atomic<bool> closed{false};
  std::mutex mu;  // guards dirs during Wait

  // A values file is replaced by a rename, which arrives as IN_MOVED_TO, and its removal arrives
  // as IN_DELETE; subkeys show up as directories created, deleted or moved.
  static constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                    IN_DONT_FOLLOW | IN_EXCL_UNLINK;

  int AddWatch(const std::string& path) {
    int wd = inotify_add_watch(inotify.get(), path.c_str(), kMask);
    // inotify returns the same descriptor for a directory that is already watched, so adding it
    // twice only stores its path again.
    if (wd >= 0) dirs[wd] = path;
    return wd;
  }

  // Watches path's subkey directories, depth first, within the depth bound.
  void AddTree(const std::string& path, int depth) {
    if (depth >= kMaxDepth) return;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    UniqueFd dir(fd);
    auto entries = ListSubKeys(dir.get());
    if (!entries) return;
    for (const auto& e : *entries) {
      std::string sub = path + "/" + e.file;
      // The watch is set before the subkeys are listed, so a subkey made between the two steps is
      // found by the listing, reported as an event, or both. A directory that can no longer be
      // watched is skipped.
      if (AddWatch(sub) >= 0) AddTree(sub, depth + 1);
    }
  }
};

KeyWatcher::KeyWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KeyWatcher::~KeyWatcher() = default;

base::Result<std::unique_ptr<KeyWatcher>> KeyWatcher::New(const Key& key, bool subtree) {
  if (auto err = Check(key.impl_.get(), KEY_NOTIFY)) return base::Unexpected(err);
  auto impl = std::make_unique<Impl>();
  impl->subtree = subtree;
  // Non-blocking, because Wait reads until the queue is empty and leaves the waiting to poll.
  impl->inotify = UniqueFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  impl->wake = UniqueFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!impl->inotify.valid() || !impl->wake.valid()) return base::Unexpected(MakeLinuxErrno(errno));
  // The key's own directory, through its open descriptor, so a rename cannot swap it.
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", key.impl_->fd.get());
  char target[4096];
  // readlink adds no terminator; one byte is kept free for it.
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return base::Unexpected(MakeLinuxErrno(errno));
  target[n] = '\0';
  // The link is followed on purpose: it names the key's own directory.
  impl->root_wd = inotify_add_watch(impl->inotify.get(), link, Impl::kMask & ~IN_DONT_FOLLOW);
  if (impl->root_wd < 0) return base::Unexpected(MakeLinuxErrno(errno));
  impl->dirs[impl->root_wd] = target;
  if (subtree) impl->AddTree(target, 0);
  return std::unique_ptr<KeyWatcher>(new KeyWatcher(std::move(impl)));
}

int KeyWatcher::Fd() const { return impl_->inotify.get(); }

void KeyWatcher::Close() {
  // Set before the wake-up, so a Wait that poll releases sees it. The mutex is not taken here,
  // since a blocked Wait holds it. The eventfd is not read back and stays readable.
  impl_->closed = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(impl_->wake.get(), &one, sizeof one);
}

base::Result<bool> KeyWatcher::Wait(base::Duration timeout) {
  std::lock_guard<std::mutex> hold(impl_->mu);
  // A negative timeout waits without limit; 0 looks through the queue once and returns. The time
  // starts only after the mutex has been obtained.
  int64_t deadline = timeout.Nanoseconds() < 0 ? -1 : base::MonoNanos() + timeout.Nanoseconds();
  bool fired = false;
  for (;;) {
    if (impl_->closed) return base::Unexpected(Err(ERROR_INVALID_HANDLE));
    // Drain what is there; a change seen makes this call return once the queue is empty.
    alignas(struct inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = read(impl_->inotify.get(), buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        // Events vary in length: a fixed header followed by len bytes of name with padding.
        p += sizeof(struct inotify_event) + ev->len;
        // The kernel dropped events, so what changed is unknown and a change is reported.
        if (ev->mask & IN_Q_OVERFLOW) {
          fired = true;
          continue;
        }
        // The kernel has ended this watch, so its path is forgotten.
        if (ev->mask & IN_IGNORED) {
          impl_->dirs.erase(ev->wd);
          continue;
        }
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
          // For a directory further down, the parent's watch reports the same removal, so only the
          // root's own event counts here.
          if (ev->wd == impl_->root_wd) fired = true;
          continue;
        }
        if (!impl_->subtree && ev->wd != impl_->root_wd) continue;
        std::string_view name = ev->len ? std::string_view(ev->name) : std::string_view();
        // The lock file and the temporary files match neither this name nor a key name, so a write
        // is reported when the finished file appears.
        if (name == kValuesFile) {
          fired = true;
        } else if ((ev->mask & IN_ISDIR) && UnescapeName(name)) {
          fired = true;
          if (impl_->subtree && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
            auto it = impl_->dirs.find(ev->wd);
            if (it != impl_->dirs.end()) {
              std::string sub = it->second + "/" + std::string(name);
              // A new subkey may already have children of its own, so its whole tree is added. Its
              // depth starts at 1, below the directory that reported it.
              if (impl_->AddWatch(sub) >= 0) impl_->AddTree(sub, 1);
            }
          }
        }
      }
    }
    // All events read so far collapse into a single result: ten changes before the call give one
    // true.
    if (fired) return true;
    int wait_ms = -1;
    if (deadline >= 0) {
      int64_t left = deadline - base::MonoNanos();
      if (left <= 0) return false;
      // Rounded up to whole milliseconds: with 1 ns left this waits 1 ms, where rounding down
      // would give 0 and make the loop spin. The cap keeps the value within an int, and a longer
      // wait just takes another round.
      wait_ms = static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, 1 << 30));
    }
    struct pollfd fds[2] = {{impl_->inotify.get(), POLLIN, 0}, {impl_->wake.get(), POLLIN, 0}};
    int rc = poll(fds, 2, wait_ms);
    if (rc < 0 && errno != EINTR) return base::Unexpected(MakeLinuxErrno(errno));
  }
}

}  // namespace winapi
