/*
 * Gives the processes of one logon shared named mutexes and window messaging, both resting on
 * files in the directory that LogonDir picks. Publishing binds a socket whose name carries class,
 * pid and a counter; FindWindow scans for such names and turns the first that answers into a
 * tagged handle. PostMessage, SendMessage and IsWindow test that tag: plain handles go straight to
 * winuser, tagged ones are mapped back to a path and reached over the socket, where Deliver
 * replays the record on the publisher's side.
 */
#include "winapi/winmsg/winmsg.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "winapi/errors.h"
#include "winapi/fileapi.h"
#include "winapi/unique_fd.h"

namespace winapi::winmsg {

namespace wu = winapi::winuser;

namespace {

constexpr std::string_view kLocalPrefix = "Local\\";
constexpr char kWindowPrefix[] = "wnd.";
// Handles of other processes' windows: this bit and an index into remotes().
constexpr HWND kRemoteBit = HWND(1) << 62;

// Whether the directory open at fd is the caller's own and closed to others.
bool ownClosedDir(int fd) {
  struct stat st;
  // Any group or other bit disqualifies: 0750 & 077 leaves 050 and is refused, 0700 leaves 0.
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 077) == 0;
}

// parent/name as the caller's own 0700 directory, made when missing, when parent is one too.
std::optional<std::string> ownSubdir(const std::string& parent, const char* name) {
  if (parent.empty() || parent[0] != '/') return std::nullopt;
  UniqueFd p(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!p.valid() || !ownClosedDir(p.get())) return std::nullopt;
  // EEXIST is no failure here, since whatever already bears the name is judged by the open and
  // check below.
  if (mkdirat(p.get(), name, 0700) != 0 && errno != EEXIST) return std::nullopt;
  // Opened relative to the checked parent, and O_NOFOLLOW makes a symlink planted under this name
  // fail instead of leading elsewhere.
  UniqueFd d(openat(p.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d.valid() || !ownClosedDir(d.get())) return std::nullopt;
  return parent + "/" + name;
}

// A name as one file-name part: letters, digits, '-' and '_' as they are, every other byte %XX
// (so '.' separates parts and no name reaches outside the directory).
std::string escapeName(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_') {
      out += char(c);
    } else {
      // For example "../x" becomes "%2E%2E%2Fx". '%' is escaped too, so two different names never
      // share a file.
      out += base::Sprintf("%%%02X", int(c));
    }
  }
  return out;
}

struct Remotes {
  std::mutex mu;  // guards paths
  std::vector<std::string> paths;
};
// Allocated once and never destroyed, so handles can still be resolved while static objects are
// torn down at exit.
Remotes& remotes() {
  static auto* r = new Remotes;
  return *r;
}

// A path keeps its slot for the life of the process, because handles are indexes: entries may be
// appended but not removed or reordered. The index is stored plus one, so the first path gives
// kRemoteBit | 1 and the bare bit names nothing.
HWND remoteHandle(const std::string& path) {
  Remotes& r = remotes();
  std::lock_guard l(r.mu);
  auto it = std::find(r.paths.begin(), r.paths.end(), path);
  if (it == r.paths.end()) it = r.paths.insert(r.paths.end(), path);
  return kRemoteBit | HWND(it - r.paths.begin() + 1);
}

// Three outcomes: nullopt for a handle that belongs to winuser, an empty string for a tagged
// handle with no entry, otherwise the path. Callers must treat the empty string as a window that
// is gone.
std::optional<std::string> remotePath(HWND h) {
  if ((h & kRemoteBit) == 0) return std::nullopt;
  Remotes& r = remotes();
  std::lock_guard l(r.mu);
  size_t i = size_t(h & ~kRemoteBit);
  if (i == 0 || i > r.paths.size()) return std::string();  // remote-looking, never handed out
  return r.paths[i - 1];
}

// The pid part of a published window's name wnd.CLASS.PID.N, or 0.
pid_t publisherPID(std::string_view name) {
  // Parsed from the right: in "wnd.Panel.4321.0" the last two dots are at 14 and 9, which leaves
  // "4321".
  size_t last = name.rfind('.');
  if (last == std::string_view::npos) return 0;
  size_t prev = name.rfind('.', last - 1);
  if (prev == std::string_view::npos) return 0;
  return pid_t(std::atol(std::string(name.substr(prev + 1, last - prev - 1)).c_str()));
}

}  // namespace

base::Result<std::string> LogonDir() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR")) {
    if (auto d = ownSubdir(x, "ostrel")) return *d;
  }
  if (auto d = ownSubdir(base::Sprintf("/run/user/%d", int(geteuid())), "ostrel")) return *d;
  auto tmp = GetTempPath();
  if (!tmp) return std::unexpected(tmp.error());
  if (auto d = ownSubdir(*tmp, "logon")) return *d;
  return std::unexpected(base::Errorf("logon directory: %w", ErrAccessDenied));
}

// Closing releases the flock and thereby the name. The file itself stays, which does no harm
// because only the lock counts.
Mutex::~Mutex() {
  if (fd_ >= 0) close(fd_);
}

Mutex& Mutex::operator=(Mutex&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

std::pair<Mutex, base::Error> CreateMutex(std::string_view name) {
  // Only this prefix is stripped, so "Global\x" still holds its backslash and is refused below.
  if (name.starts_with(kLocalPrefix)) name.remove_prefix(kLocalPrefix.size());
  if (name.empty() || name.find('\\') != std::string_view::npos) {
    return {Mutex(), MakeErrno(ERROR_INVALID_NAME)};
  }
  auto dir = LogonDir();
  if (!dir) return {Mutex(), dir.error()};
  std::string path = *dir + "/mutex." + escapeName(name);
  // Each call opens the file anew because an flock belongs to the open file description; that way
  // a second call in the same process conflicts as well.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {Mutex(), base::Errorf("CreateMutex: %w", MakeLinuxErrno(errno))};
  // The first handle holds the name for as long as it lives; a later one finds it held.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return {Mutex(fd), MakeErrno(ERROR_ALREADY_EXISTS)};
    // Saved first, since close may overwrite errno.
    int e = errno;
    close(fd);
    return {Mutex(), base::Errorf("CreateMutex: %w", MakeLinuxErrno(e))};
  }
  return {Mutex(fd), base::Error()};
}

HWND FindWindow(std::string_view className) {
  if (HWND h = wu::FindWindow(className, std::nullopt)) return h;
  auto dir = LogonDir();
  if (!dir) return 0;
  // The closing dot ends the class part, so a search for "Tray" does not match
  // "wnd.TrayIcon.12.0".
  std::string prefix = kWindowPrefix + escapeName(className) + ".";
  std::vector<std::string> names;
  if (DIR* d = opendir(dir->c_str())) {
    while (dirent* e = readdir(d)) {
      std::string_view n = e->d_name;
      if (n.starts_with(prefix)) names.emplace_back(n);
    }
    closedir(d);
  }
  // readdir gives no fixed order; sorting makes repeated searches try the same candidates in the
  // same order. The order is textual, so pid 10 comes before pid 9.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string path = *dir + "/" + n;
    if (Listening(path)) return remoteHandle(path);
    // The socket of a process that ended without removing it.
    pid_t pid = publisherPID(n);
    // Only ESRCH proves the publisher ended; EPERM would mean that it exists. The pid > 0 test
    // matters because kill takes 0 and negative values as process groups.
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) unlink(path.c_str());
  }
  return 0;
}

bool IsWindow(HWND hwnd) {
  if (auto path = remotePath(hwnd)) return !path->empty() && Listening(*path);
  return wu::IsWindow(hwnd);
}

base::Result<Record> RecordOf(Kind kind, uint32_t msg, WPARAM wParam, LPARAM lParam) {
  if (base::Error err = CheckMessage(kind, msg)) return std::unexpected(err);
  Record r;
  r.kind = kind;
  r.msg = msg;
  r.wParam = wParam;
  if (msg != wu::WM_COPYDATA) {
    r.Param = uint64_t(lParam);
    return r;
  }
  const auto* cd = reinterpret_cast<const wu::COPYDATASTRUCT*>(lParam);
  // The null test comes before any field is read. Exactly 65536 bytes pass, 65537 do not, and a
  // null lpData is accepted only with a size of 0.
  if (!cd || cd->cbData > kMaxData || (cd->cbData > 0 && !cd->lpData)) {
    return std::unexpected(MakeErrno(ERROR_INVALID_PARAMETER));
  }
  r.Param = cd->dwData;
  const auto* p = static_cast<const uint8_t*>(cd->lpData);
  if (cd->cbData > 0) r.Data.assign(p, p + cd->cbData);
  return r;
}

LRESULT Deliver(HWND hwnd, const Record& r) {
  // The answer to a post is 1 when queued and 0 when not, as an error converts to true;
  // PostMessage below checks for that 1.
  if (r.kind == Kind::kPost) return wu::PostMessage(hwnd, r.msg, r.wParam, LPARAM(r.Param)) ? 0 : 1;
  if (r.msg != wu::WM_COPYDATA) return wu::SendMessage(hwnd, r.msg, r.wParam, LPARAM(r.Param));
  // Rebuilds the pointer form on this side. cd and the bytes it points to last only for this call,
  // so the window procedure must copy what it wants to keep.
  wu::COPYDATASTRUCT cd;
  cd.dwData = uintptr_t(r.Param);
  cd.cbData = uint32_t(r.Data.size());
  cd.lpData = r.Data.empty() ? nullptr : r.Data.data();
  return wu::SendMessage(hwnd, wu::WM_COPYDATA, r.wParam, reinterpret_cast<LPARAM>(&cd));
}

base::Error PostMessage(HWND hwnd, uint32_t msg, WPARAM wParam, LPARAM lParam) {
  auto path = remotePath(hwnd);
  if (!path) return wu::PostMessage(hwnd, msg, wParam, lParam);
  // Built before the path is looked at, so a message that may not cross reports its own error even
  // on a dead handle.
  auto r = RecordOf(Kind::kPost, msg, wParam, lParam);
  if (!r) return r.error();
  if (path->empty()) return MakeErrno(wu::ERROR_INVALID_WINDOW_HANDLE);
  auto answer = Exchange(*path, *r);
  if (!answer) return answer.error();
  if (*answer != 1) return MakeErrno(wu::ERROR_INVALID_WINDOW_HANDLE);
  return {};
}

LRESULT SendMessage(HWND hwnd, uint32_t msg, WPARAM wParam, LPARAM lParam) {
  auto path = remotePath(hwnd);
  if (!path) return wu::SendMessage(hwnd, msg, wParam, lParam);
  auto r = RecordOf(Kind::kSend, msg, wParam, lParam);
  if (!r || path->empty()) return 0;
  // A failed exchange gives 0, which the caller cannot tell from a window procedure that answered
  // 0.
  return Exchange(*path, *r).value_or(0);
}

base::Result<std::unique_ptr<Publication>> Publication::Publish(HWND hwnd,
                                                                std::string_view className) {
  return PublishHandler(className, [hwnd](const Record& r) { return int64_t(Deliver(hwnd, r)); });
}

base::Result<std::unique_ptr<Publication>> Publication::PublishHandler(std::string_view className,
                                                                       Listener::Handler handle,
                                                                       Limits limits) {
  // Shared by all publications of the process, so two windows of one class get distinct sockets,
  // such as ".0" and ".1".
  static std::atomic<uint64_t> seq{0};
  auto dir = LogonDir();
  if (!dir) return std::unexpected(dir.error());
  // FindWindow's prefix and publisherPID both depend on this layout and must change with it.
  std::string path = base::Sprintf("%s/%s%s.%d.%d", *dir, kWindowPrefix, escapeName(className),
                                   int(getpid()), seq++);
  auto l = Listener::Listen(path, std::move(handle), limits);
  if (!l) return std::unexpected(l.error());
  return std::unique_ptr<Publication>(new Publication(std::move(*l)));
}

}  // namespace winapi::winmsg
