#include "winapi/winmsg/listener.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>

#include "base/endian.h"
#include "base/format.h"
#include "base/net/poller.h"
#include "base/workerpool.h"
#include "winapi/errors.h"
#include "winapi/unique_fd.h"
#include "winapi/winuser/winuser.h"

namespace winapi::winmsg {

namespace wu = winapi::winuser;

namespace {

constexpr uint8_t kMagic[4] = {'O', 'W', 'M', '1'};
constexpr uint32_t WM_USER = 0x0400;
constexpr uint32_t ERROR_MESSAGE_SYNC_ONLY = 1159;
// Connections taken per wake of the listening socket, so one burst cannot hold a polling thread.
constexpr int kAcceptBatch = 64;

base::Error windowGone() { return MakeErrno(wu::ERROR_INVALID_WINDOW_HANDLE); }

// The socket address of path; false when it does not fit. A path too long for an address goes
// through its directory, held open in *dir while the address is in use.
bool unixAddr(const std::string& path, sockaddr_un* sa, UniqueFd* dir) {
  std::memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  std::string p = path;
  if (p.size() >= sizeof sa->sun_path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    *dir = UniqueFd(open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir->valid()) return false;
    p = base::Sprintf("/proc/self/fd/%d%s", dir->get(), path.substr(slash));
  }
  if (p.empty() || p.size() >= sizeof sa->sun_path) return false;
  std::memcpy(sa->sun_path, p.data(), p.size());
  return true;
}

// A connected client socket to path, or -1 with errno set.
int dial(const std::string& path) {
  sockaddr_un sa;
  UniqueFd dir;
  if (!unixAddr(path, &sa, &dir)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int r;
  do {
    r = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

base::Error CheckMessage(Kind kind, uint32_t msg) {
  if (msg == wu::WM_COPYDATA) {
    return kind == Kind::kSend ? base::Error() : MakeErrno(ERROR_MESSAGE_SYNC_ONLY);
  }
  if (msg == wu::WM_NULL || msg == wu::WM_CLOSE || msg >= WM_USER) return {};
  return MakeErrno(ERROR_NOT_SUPPORTED);
}

std::vector<uint8_t> EncodeRecord(const Record& r) {
  std::vector<uint8_t> b(kHeaderSize + r.Data.size());
  std::memcpy(b.data(), kMagic, 4);
  b[4] = static_cast<uint8_t>(r.kind);
  base::PutLe32(&b[8], r.msg);
  base::PutLe64(&b[12], r.wParam);
  base::PutLe64(&b[20], r.Param);
  base::PutLe32(&b[28], static_cast<uint32_t>(r.Data.size()));
  if (!r.Data.empty()) std::memcpy(&b[kHeaderSize], r.Data.data(), r.Data.size());
  return b;
}

base::Result<uint32_t> DecodeHeader(std::span<const uint8_t> b, Record* r) {
  auto bad = [](const char* what) {
    return std::unexpected(
        base::Errorf("window message: %s: %w", what, MakeErrno(ERROR_INVALID_DATA)));
  };
  if (b.size() < kHeaderSize) return bad("short header");
  if (std::memcmp(b.data(), kMagic, 4) != 0) return bad("bad magic");
  if (b[4] != uint8_t(Kind::kPost) && b[4] != uint8_t(Kind::kSend)) return bad("bad kind");
  if (b[5] != 0 || b[6] != 0 || b[7] != 0) return bad("bad padding");
  r->kind = static_cast<Kind>(b[4]);
  r->msg = base::Le32(&b[8]);
  r->wParam = base::Le64(&b[12]);
  r->Param = base::Le64(&b[20]);
  r->Data.clear();
  uint32_t size = base::Le32(&b[28]);
  if (CheckMessage(r->kind, r->msg)) return bad("message may not cross processes");
  if (size > 0 && r->msg != wu::WM_COPYDATA) return bad("data on a message without data");
  if (size > kMaxData) return bad("data too large");
  return size;
}

base::Result<Record> DecodeRecord(std::span<const uint8_t> b) {
  Record r;
  auto size = DecodeHeader(b, &r);
  if (!size) return std::unexpected(size.error());
  if (b.size() != kHeaderSize + *size) {
    return std::unexpected(
        base::Errorf("window message: data size mismatch: %w", MakeErrno(ERROR_INVALID_DATA)));
  }
  r.Data.assign(b.begin() + kHeaderSize, b.end());
  return r;
}

// ---- the listener ----

struct Listener::State : std::enable_shared_from_this<Listener::State> {
  struct Conn {
    int fd = -1;
    base::Time deadline;
    std::vector<uint8_t> buf;   // what has come so far
    size_t want = kHeaderSize;  // the bytes the record needs, known once the header is in
    Record rec;
    bool dispatched = false;  // whole: its handler owns it now
    base::net::Poller::WaitID wait = 0;
  };

  std::string path;
  Handler handle;
  Limits limits;
  int lfd = -1;

  mutable std::mutex mu;                            // guards conns, closed, listenWait, next
  std::map<uint64_t, std::shared_ptr<Conn>> conns;  // by arrival, oldest first
  uint64_t next = 0;
  bool closed = false;
  base::net::Poller::WaitID listenWait = 0;
  bool short_ = false;  // the last accept ran short of descriptors or memory; acceptSome only

  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> dropped{0};

  static base::net::Poller& poller() { return base::net::Poller::Shared(); }

  void armListenLocked() {
    auto self = shared_from_this();
    listenWait = poller().Wait(lfd, true, base::Time(),
                               [self](base::net::Poller::Event) { self->acceptSome(); });
  }

  void armConnLocked(uint64_t id, Conn& c) {
    auto self = shared_from_this();
    c.wait = poller().Wait(c.fd, true, c.deadline,
                           [self, id](base::net::Poller::Event ev) { self->onConn(id, ev); });
  }

  // Closes a connection already taken out of conns. Its wait may be pending (taken back) or its
  // callback running (Cancel waits for it; the callback then finds it gone and leaves it).
  static void closeTaken(Conn& c) {
    if (c.wait) poller().Cancel(c.wait);
    poller().Forget(c.fd);
    close(c.fd);
  }

  void acceptSome() {
    std::vector<std::shared_ptr<Conn>> evicted;
    for (int i = 0; i < kAcceptBatch; i++) {
      int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          short_ = true;
        break;  // EAGAIN, or short of descriptors or memory
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
        refused++;
        close(fd);
        continue;
      }
      std::lock_guard l(mu);
      if (closed) {
        close(fd);
        continue;
      }
      if (int(conns.size()) >= limits.MaxConns) {
        // Full: the oldest unfinished record gives way, so a flood of idle clients cannot keep
        // newcomers out.
        auto it = conns.begin();
        while (it != conns.end() && it->second->dispatched) ++it;
        if (it == conns.end()) {
          dropped++;
          close(fd);
          continue;
        }
        evicted.push_back(it->second);
        conns.erase(it);
        dropped++;
      }
      auto c = std::make_shared<Conn>();
      c->fd = fd;
      c->deadline = base::Now().Add(limits.RecordTime);
      uint64_t id = next++;
      conns.emplace(id, c);
      armConnLocked(id, *c);
    }
    for (auto& c : evicted) closeTaken(*c);
    std::lock_guard l(mu);
    if (closed) return;
    if (std::exchange(short_, false)) {
      // The pending connection stays readable: wait a little instead of spinning on it.
      auto self = shared_from_this();
      listenWait = poller().After(base::Now().Add(base::Millisecond * 100),
                                  [self](base::net::Poller::Event) {
                                    std::lock_guard l(self->mu);
                                    if (!self->closed) self->armListenLocked();
                                  });
      return;
    }
    armListenLocked();
  }

  // Takes connection id out of conns and closes it; from its own wait's callback.
  void drop(uint64_t id, bool count) {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard l(mu);
      auto it = conns.find(id);
      if (it == conns.end()) return;  // evicted or closed meanwhile: the taker closes it
      c = it->second;
      conns.erase(it);
    }
    if (count) dropped++;
    // From the connection's own callback: its wait has fired, nothing is left to cancel.
    poller().Forget(c->fd);
    close(c->fd);
  }

  void onConn(uint64_t id, base::net::Poller::Event ev) {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard l(mu);
      auto it = conns.find(id);
      if (it == conns.end()) return;
      c = it->second;
    }
    if (ev == base::net::Poller::Event::kTimeout) return drop(id, true);
    // Only this callback touches the buffer while the connection waits.
    for (;;) {
      size_t have = c->buf.size();
      c->buf.resize(c->want);
      ssize_t n = read(c->fd, c->buf.data() + have, c->want - have);
      if (n < 0) {
        c->buf.resize(have);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return drop(id, true);
      }
      c->buf.resize(have + size_t(n));
      if (n == 0) return drop(id, !c->buf.empty());  // a bare look (Listening) is no fault
      if (c->buf.size() == kHeaderSize && c->want == kHeaderSize) {
        auto size = DecodeHeader(c->buf, &c->rec);
        if (!size) return drop(id, true);
        c->want = kHeaderSize + *size;
      }
      if (c->buf.size() == c->want) {
        c->rec.Data.assign(c->buf.begin() + kHeaderSize, c->buf.end());
        c->buf = {};
        return dispatch(id, c);
      }
    }
    std::lock_guard l(mu);
    if (conns.contains(id)) armConnLocked(id, *c);
  }

  void dispatch(uint64_t id, std::shared_ptr<Conn> c) {
    {
      std::lock_guard l(mu);
      if (!conns.contains(id)) return;
      c->dispatched = true;
    }
    auto self = shared_from_this();
    base::WorkerPool::Shared().Submit([self, id, c] {
      int64_t result = self->handle(c->rec);
      uint8_t answer[8];
      base::PutLe64(answer, uint64_t(result));
      // Eight bytes always fit a fresh socket's buffer; a client that is gone loses them.
      (void)send(c->fd, answer, sizeof answer, MSG_DONTWAIT | MSG_NOSIGNAL);
      {
        std::lock_guard l(self->mu);
        self->conns.erase(id);
      }
      self->poller().Forget(c->fd);
      close(c->fd);
    });
  }
};

base::Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& path, Handler handle,
                                                         Limits limits) {
  sockaddr_un sa;
  UniqueFd dir;
  if (!unixAddr(path, &sa, &dir)) {
    return std::unexpected(
        base::Errorf("listen %s: %w", path, MakeErrno(ERROR_FILENAME_EXCED_RANGE)));
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(base::Errorf("listen %s: %w", path, MakeLinuxErrno(errno)));
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      chmod(path.c_str(), 0600) != 0 || listen(fd, 64) != 0) {
    int e = errno;
    close(fd);
    return std::unexpected(base::Errorf("listen %s: %w", path, MakeLinuxErrno(e)));
  }
  auto s = std::make_shared<State>();
  s->path = path;
  s->handle = std::move(handle);
  s->limits = limits;
  if (s->limits.MaxConns < 1) s->limits.MaxConns = 1;
  s->lfd = fd;
  {
    std::lock_guard l(s->mu);
    s->armListenLocked();
  }
  return std::unique_ptr<Listener>(new Listener(std::move(s)));
}

Listener::~Listener() {
  State& s = *s_;
  base::net::Poller::WaitID lw;
  std::vector<std::shared_ptr<State::Conn>> waiting;
  {
    std::lock_guard l(s.mu);
    s.closed = true;
    lw = std::exchange(s.listenWait, 0);
    for (auto it = s.conns.begin(); it != s.conns.end();) {
      // A dispatched connection is its handler's to close.
      if (it->second->dispatched) {
        ++it;
        continue;
      }
      waiting.push_back(it->second);
      it = s.conns.erase(it);
    }
  }
  if (lw) State::poller().Cancel(lw);
  for (auto& c : waiting) State::closeTaken(*c);
  State::poller().Forget(s.lfd);
  close(s.lfd);
  unlink(s.path.c_str());
}

const std::string& Listener::Path() const { return s_->path; }
uint64_t Listener::Refused() const { return s_->refused; }
uint64_t Listener::Dropped() const { return s_->dropped; }
int Listener::Held() const {
  std::lock_guard l(s_->mu);
  return int(s_->conns.size());
}

base::Result<int64_t> Exchange(const std::string& path, const Record& r) {
  if (base::Error err = CheckMessage(r.kind, r.msg)) return std::unexpected(err);
  if (r.Data.size() > kMaxData) return std::unexpected(MakeErrno(ERROR_INVALID_PARAMETER));
  int fd = dial(path);
  if (fd < 0) return std::unexpected(windowGone());
  std::vector<uint8_t> b = EncodeRecord(r);
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return std::unexpected(windowGone());
    }
    off += size_t(n);
  }
  uint8_t answer[8];
  size_t got = 0;
  while (got < sizeof answer) {
    ssize_t n = read(fd, answer + got, sizeof answer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fd);
  if (got != sizeof answer) return std::unexpected(windowGone());
  return int64_t(base::Le64(answer));
}

bool Listening(const std::string& path) {
  int fd = dial(path);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace winapi::winmsg
