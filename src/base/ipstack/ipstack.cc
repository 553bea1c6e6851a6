#include "base/ipstack/ipstack.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/errno.h"
#include "base/format.h"
#include "base/ipstack/helper.h"
#include "base/net/net.h"
#include "base/net/poller.h"

extern char** environ;

namespace base::ipstack {

const Error& ErrAborted = Sentinel("ipstack: handshake aborted");

namespace {

const Error& ErrTimeout = Sentinel("ipstack: handshake not completed in time");
const Error& ErrClosed = Sentinel("ipstack: closed");

netip::AddrPort ToAddrPort(const uint8_t* a, uint8_t family, uint16_t port) {
  if (family == 4) return netip::AddrPortFrom(netip::AddrFrom4({a[0], a[1], a[2], a[3]}), port);
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), a, 16);
  return netip::AddrPortFrom(netip::AddrFrom16(b), port);
}

// The wire-form key of a socket's (peer, local) pair; false for other families.
bool KeyOf(const sockaddr_storage& peer, const sockaddr_storage& local, FlowKey* k) {
  *k = FlowKey{};
  if (peer.ss_family == AF_INET && local.ss_family == AF_INET) {
    auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    auto& l = reinterpret_cast<const sockaddr_in&>(local);
    k->family = 4;
    std::memcpy(k->src, &p.sin_addr, 4);
    std::memcpy(k->dst, &l.sin_addr, 4);
    k->sport = ntohs(p.sin_port);
    k->dport = ntohs(l.sin_port);
    return true;
  }
  if (peer.ss_family == AF_INET6 && local.ss_family == AF_INET6) {
    auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    auto& l = reinterpret_cast<const sockaddr_in6&>(local);
    k->family = 6;
    std::memcpy(k->src, &p.sin6_addr, 16);
    std::memcpy(k->dst, &l.sin6_addr, 16);
    k->sport = ntohs(p.sin6_port);
    k->dport = ntohs(l.sin6_port);
    return true;
  }
  return false;
}

// Reads the whole of a /proc file from its start.
bool ReadAll(int fd, std::string* out) {
  out->clear();
  char buf[4096];
  off_t off = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, size_t(n));
    off += n;
  }
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> f;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') i++;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') j++;
    if (j > i) f.push_back(line.substr(i, j - i));
    i = j;
  }
  return f;
}

// Parses "Proto: name name ...\nProto: value value ..." pairs (snmp, netstat).
void ParsePaired(const std::string& text, std::vector<std::pair<std::string, int64_t>>* out) {
  std::vector<std::string_view> lines;
  std::string_view t = text;
  while (!t.empty()) {
    size_t nl = t.find('\n');
    lines.push_back(t.substr(0, nl));
    t = nl == std::string_view::npos ? std::string_view() : t.substr(nl + 1);
  }
  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    auto names = Fields(lines[i]);
    auto values = Fields(lines[i + 1]);
    if (names.empty() || names.size() != values.size() || names[0] != values[0]) continue;
    std::string_view proto = names[0].substr(0, names[0].size() - 1);  // without ':'
    for (size_t j = 1; j < names.size(); j++)
      out->emplace_back(std::string(proto) + "." + std::string(names[j]),
                        std::strtoll(std::string(values[j]).c_str(), nullptr, 10));
  }
}

// Parses "name value" lines (snmp6).
void ParseSingle(const std::string& text, std::vector<std::pair<std::string, int64_t>>* out) {
  std::string_view t = text;
  while (!t.empty()) {
    size_t nl = t.find('\n');
    auto f = Fields(t.substr(0, nl));
    if (f.size() == 2)
      out->emplace_back(std::string(f[0]), std::strtoll(std::string(f[1]).c_str(), nullptr, 10));
    t = nl == std::string_view::npos ? std::string_view() : t.substr(nl + 1);
  }
}

}  // namespace

// The shared state of a Stack; Attempts keep it alive.
class Core : public std::enable_shared_from_this<Core> {
 public:
  ~Core() { Close(); }

  Error Start(const Options& opts, Stack::AttemptHandler onAttempt);
  void Close();
  Error WriteInbound(std::span<const uint8_t> pkt, const VnetHdr* hdr);
  Error WriteTun(std::span<const uint8_t> pkt, const VnetHdr* hdr);
  Result<int> Request(int32_t op, int32_t a, int32_t b, int32_t c);
  void CompleteAsync(uint32_t slot, uint32_t gen, Duration timeout, Attempt::CompleteFunc done);
  // Ends a handshake under way with err (its done runs here); false when it is not.
  bool EndCompleting(uint32_t slot, uint32_t gen, const Error& err);
  void Release(uint32_t slot, uint32_t gen, bool reset);

  int tun_ = -1, lis4_ = -1, lis6_ = -1, udp4_ = -1, udp6_ = -1;
  int proc_[3] = {-1, -1, -1};
  pid_t helper_ = -1;
  std::atomic<uint64_t> held_{0}, repeated_{0}, limitDropped_{0}, badSyn_{0}, completed_{0},
      reset_{0};

 private:
  enum class State : uint8_t { kFree, kPending, kCompleting };
  // One held attempt. The SYN is kept for Complete; a longer SYN (with data) is not held.
  static constexpr size_t kMaxSyn = 512;
  struct Slot {
    State state = State::kFree;
    uint32_t gen = 0;
    int32_t next = -1;              // hash chain, or free list
    Attempt::CompleteFunc done;     // while completing: told the outcome
    net::Poller::WaitID timer = 0;  // while completing: the handshake's deadline
    FlowKey key;
    VnetHdr hdr;  // injected with the SYN: its checksum may still be partial
    uint16_t synLen = 0;
    uint8_t syn[kMaxSyn];
  };
  static constexpr uint32_t kBuckets = 4096;

  void acceptLoop();
  void acceptOne(int lfd);
  int32_t findLocked(const FlowKey& k);
  void unlinkLocked(uint32_t idx);

  Stack::AttemptHandler onAttempt_;
  int ctl_ = -1;      // socket pair to the helper
  std::mutex ctlMu_;  // serialises requests to the helper
  int wake_ = -1;     // eventfd that ends the acceptor
  std::thread acceptor_;
  bool closed_ = false;  // guarded by mu_

  std::mutex mu_;  // guards slots_, head_, free_ and closed_
  std::vector<Slot> slots_;
  std::vector<int32_t> head_;
  int32_t free_ = -1;
  uint32_t pending_ = 0;
};

Error Core::Start(const Options& opts, Stack::AttemptHandler onAttempt) {
  helper::Linked();
  onAttempt_ = std::move(onAttempt);
  slots_ = std::vector<Slot>(opts.maxPending);
  for (uint32_t i = 0; i < opts.maxPending; i++)
    slots_[i].next = i + 1 < opts.maxPending ? int32_t(i + 1) : -1;
  free_ = opts.maxPending ? 0 : -1;
  head_.assign(kBuckets, -1);

  int sp[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp) < 0)
    return SyscallErr("ipstack: socketpair", errno);
  ctl_ = sp[0];
  // The child's end becomes its descriptor 3 (dup2 clears close-on-exec; 3 itself would not).
  int childEnd = sp[1];
  if (childEnd == 3) {
    childEnd = fcntl(3, F_DUPFD_CLOEXEC, 4);
    close(3);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, childEnd, 3);
  std::vector<std::string> env;
  for (char** e = environ; *e; e++)
    if (std::strncmp(*e, helper::kEnv, std::strlen(helper::kEnv)) != 0) env.emplace_back(*e);
  env.push_back(std::string(helper::kEnv) + "=3");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char arg0[] = "ipstack-helper";
  char* argv[] = {arg0, nullptr};
  int rc = posix_spawn(&helper_, "/proc/self/exe", &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(childEnd);
  if (rc != 0) {
    helper_ = -1;
    return SyscallErr("ipstack: start helper", rc);
  }

  helper::Setup s{opts.mtu, opts.rack ? 1u : 0u, {}, {}};
  std::memcpy(s.rmem, opts.rmem, sizeof s.rmem);
  std::memcpy(s.wmem, opts.wmem, sizeof s.wmem);
  if (send(ctl_, &s, sizeof s, MSG_NOSIGNAL) != ssize_t(sizeof s))
    return SyscallErr("ipstack: helper setup", errno);
  auto tun = Request(0, 0, 0, 0);  // op 0: only read the setup reply
  if (!tun) return Errorf("ipstack: make namespace: %w", tun.error());
  tun_ = *tun;

  // The transparent listeners the TPROXY rules feed.
  auto listener = [&](int family, int type, int flags) -> Result<int> {
    auto fd = Request(helper::kOpSocket, family, type, flags);
    if (!fd) return fd;
    sockaddr_storage ss;
    socklen_t len = net::ToSockaddr(
        netip::AddrPortFrom(
            family == AF_INET ? netip::AddrFrom4({0, 0, 0, 0}) : netip::AddrFrom16({}),
            type == SOCK_STREAM ? helper::kTCPListenPort : helper::kUDPListenPort),
        &ss);
    if (bind(*fd, reinterpret_cast<sockaddr*>(&ss), len) < 0 ||
        (type == SOCK_STREAM && listen(*fd, 4096) < 0)) {
      int e = errno;
      close(*fd);
      return Unexpected(SyscallErr("ipstack: listener", e));
    }
    return fd;
  };
  for (auto [out, family, type, flags] :
       {std::tuple{&lis4_, AF_INET, int(SOCK_STREAM), helper::kTransparent | helper::kReuseAddr},
        std::tuple{&lis6_, AF_INET6, int(SOCK_STREAM), helper::kTransparent | helper::kReuseAddr},
        std::tuple{&udp4_, AF_INET, int(SOCK_DGRAM | SOCK_NONBLOCK),
                   helper::kTransparent | helper::kOrigDst | helper::kReuseAddr},
        std::tuple{&udp6_, AF_INET6, int(SOCK_DGRAM | SOCK_NONBLOCK),
                   helper::kTransparent | helper::kOrigDst | helper::kReuseAddr}}) {
    auto fd = listener(family, type, flags);
    if (!fd) return fd.error();
    *out = *fd;
  }
  for (int i = 0; i < 3; i++) {
    auto fd = Request(helper::kOpOpen, i, 0, 0);
    if (!fd) return Errorf("ipstack: open counters: %w", fd.error());
    proc_[i] = *fd;
  }
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return SyscallErr("ipstack: eventfd", errno);
  acceptor_ = std::thread([this] { acceptLoop(); });
  return {};
}

Result<int> Core::Request(int32_t op, int32_t a, int32_t b, int32_t c) {
  std::lock_guard lock(ctlMu_);
  if (ctl_ < 0) return Unexpected(ErrClosed);
  if (op != 0) {
    helper::Request q{op, a, b, c};
    if (send(ctl_, &q, sizeof q, MSG_NOSIGNAL) != ssize_t(sizeof q))
      return Unexpected(SyscallErr("ipstack: helper request", errno));
  }
  helper::Reply r;
  char ctl[CMSG_SPACE(sizeof(int))];
  iovec iov{&r, sizeof r};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  ssize_t n;
  while ((n = recvmsg(ctl_, &m, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n != ssize_t(sizeof r)) return Unexpected(NewError("ipstack: helper ended"));
  int fd = -1;
  for (cmsghdr* cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm))
    if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS)
      std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
  if (r.err) {
    if (fd >= 0) close(fd);
    r.what[sizeof r.what - 1] = 0;
    return Unexpected(SyscallErr(r.what, r.err));
  }
  if (fd < 0) return Unexpected(NewError("ipstack: helper sent no descriptor"));
  return fd;
}

void Core::Close() {
  std::vector<std::pair<Attempt::CompleteFunc, net::Poller::WaitID>> ended;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (uint32_t i = 0; i < slots_.size(); i++) {
      Slot& s = slots_[i];
      if (s.state != State::kCompleting) continue;
      ended.emplace_back(std::move(s.done), s.timer);
      unlinkLocked(i);
    }
  }
  // Handshakes under way end with the stack, outside the lock.
  for (auto& [done, timer] : ended) {
    net::Poller::Shared().Cancel(timer);
    if (done) done(Unexpected(ErrClosed));
  }
  if (acceptor_.joinable()) {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    acceptor_.join();
  }
  for (int* fd : {&tun_, &lis4_, &lis6_, &udp4_, &udp6_, &wake_, &proc_[0], &proc_[1], &proc_[2]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  {
    std::lock_guard lock(ctlMu_);
    if (ctl_ >= 0) close(ctl_);  // the helper sees the end, exits, and the namespace goes
    ctl_ = -1;
  }
  if (helper_ > 0) {
    int st;
    while (waitpid(helper_, &st, 0) < 0 && errno == EINTR) {
    }
    helper_ = -1;
  }
}

int32_t Core::findLocked(const FlowKey& k) {
  for (int32_t i = head_[k.Hash() % kBuckets]; i >= 0; i = slots_[i].next)
    if (slots_[i].key == k) return i;
  return -1;
}

void Core::unlinkLocked(uint32_t idx) {
  Slot& s = slots_[idx];
  int32_t* p = &head_[s.key.Hash() % kBuckets];
  while (*p >= 0 && *p != int32_t(idx)) p = &slots_[*p].next;
  if (*p == int32_t(idx)) *p = s.next;
  s.done = nullptr;
  s.timer = 0;
  s.state = State::kFree;
  s.gen++;
  s.next = free_;
  free_ = int32_t(idx);
  pending_--;
}

Error Core::WriteTun(std::span<const uint8_t> pkt, const VnetHdr* hdr) {
  VnetHdr zero;
  iovec iov[2] = {{const_cast<VnetHdr*>(hdr ? hdr : &zero), sizeof(VnetHdr)},
                  {const_cast<uint8_t*>(pkt.data()), pkt.size()}};
  for (int tries = 0;; tries++) {
    if (writev(tun_, iov, 2) >= 0) return {};
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN && tries < 100) {
      pollfd p{tun_, POLLOUT, 0};
      poll(&p, 1, 10);
      continue;
    }
    return SyscallErr("ipstack: write tun", e);
  }
}

Error Core::WriteInbound(std::span<const uint8_t> pkt, const VnetHdr* hdr) {
  SynInfo info;
  // A partial checksum (offload) is completed by the kernel; it cannot be checked here.
  bool verify = !hdr || !(hdr->flags & 1);
  switch (ClassifySyn(pkt, verify, &info)) {
    case SynKind::kOther:
      return WriteTun(pkt, hdr);
    case SynKind::kDrop:
      badSyn_.fetch_add(1, std::memory_order_relaxed);
      return {};
    case SynKind::kSyn:
      break;
  }
  if (pkt.size() > kMaxSyn) {
    badSyn_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  uint32_t idx, gen;
  {
    std::unique_lock lock(mu_);
    if (closed_) return ErrClosed;
    int32_t i = findLocked(info.key);
    if (i >= 0) {
      if (slots_[i].state == State::kCompleting) {
        lock.unlock();
        return WriteTun(pkt, hdr);  // the kernel has the attempt: let it answer again
      }
      repeated_.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
    if (free_ < 0) {
      limitDropped_.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
    idx = uint32_t(free_);
    Slot& s = slots_[idx];
    free_ = s.next;
    s.state = State::kPending;
    s.key = info.key;
    s.hdr = hdr ? *hdr : VnetHdr{};
    s.synLen = uint16_t(pkt.size());
    std::memcpy(s.syn, pkt.data(), pkt.size());
    uint32_t b = info.key.Hash() % kBuckets;
    s.next = head_[b];
    head_[b] = int32_t(idx);
    pending_++;
    gen = s.gen;
  }
  held_.fetch_add(1, std::memory_order_relaxed);
  Attempt a(shared_from_this(), idx, gen, info);
  if (onAttempt_) onAttempt_(std::move(a));
  return {};
}

void Core::CompleteAsync(uint32_t idx, uint32_t gen, Duration timeout, Attempt::CompleteFunc done) {
  uint8_t syn[kMaxSyn];
  size_t len;
  VnetHdr hdr;
  {
    std::unique_lock lock(mu_);
    Slot& s = slots_[idx];
    Error err;
    if (closed_) {
      err = ErrClosed;
    } else if (s.gen != gen || s.state != State::kPending) {
      err = NewError("ipstack: attempt already decided");
    }
    if (err) {
      lock.unlock();
      return done(Unexpected(err));
    }
    s.state = State::kCompleting;
    s.done = std::move(done);
    len = s.synLen;
    hdr = s.hdr;
    std::memcpy(syn, s.syn, len);
  }
  // The deadline is a wait of the shared poller: the handshake holds no thread.
  std::weak_ptr<Core> weak = weak_from_this();
  net::Poller::WaitID timer =
      net::Poller::Shared().After(Now().Add(timeout), [weak, idx, gen](net::Poller::Event) {
        if (auto core = weak.lock()) core->EndCompleting(idx, gen, ErrTimeout);
      });
  bool armed = false;
  {
    std::lock_guard lock(mu_);
    Slot& s = slots_[idx];
    if (s.gen == gen && s.state == State::kCompleting) {
      s.timer = timer;
      armed = true;
    }
  }
  if (!armed) {
    net::Poller::Shared().Cancel(timer);  // decided meanwhile (the stack closed)
    return;
  }
  if (Error err = WriteTun({syn, len}, &hdr)) EndCompleting(idx, gen, err);
}

bool Core::EndCompleting(uint32_t idx, uint32_t gen, const Error& err) {
  Attempt::CompleteFunc done;
  net::Poller::WaitID timer;
  {
    std::lock_guard lock(mu_);
    Slot& s = slots_[idx];
    if (s.gen != gen || s.state != State::kCompleting) return false;
    done = std::move(s.done);
    timer = s.timer;
    unlinkLocked(idx);
  }
  if (err != ErrTimeout) net::Poller::Shared().Cancel(timer);
  if (done) done(Unexpected(err));
  return true;
}

void Core::Release(uint32_t idx, uint32_t gen, bool reset) {
  std::lock_guard lock(mu_);
  Slot& s = slots_[idx];
  if (s.gen != gen || s.state != State::kPending) return;
  unlinkLocked(idx);
  if (reset) reset_.fetch_add(1, std::memory_order_relaxed);
}

void Core::acceptLoop() {
  pollfd p[3] = {{wake_, POLLIN, 0}, {lis4_, POLLIN, 0}, {lis6_, POLLIN, 0}};
  for (;;) {
    if (poll(p, 3, -1) < 0 && errno != EINTR) return;
    if (p[0].revents) return;
    for (int i = 1; i < 3; i++)
      if (p[i].revents & POLLIN) acceptOne(p[i].fd);
  }
}

void Core::acceptOne(int lfd) {
  // The peer's address comes with the accept: getpeername fails on a connection the client
  // already reset, which must still reach its waiter (and there show the reset).
  sockaddr_storage peer{}, local{};
  socklen_t pl = sizeof peer, ll = sizeof local;
  int fd = accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  // Handed out blocking; the caller picks its own mode.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FlowKey k;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) == 0 && KeyOf(peer, local, &k)) {
    Attempt::CompleteFunc done;
    net::Poller::WaitID timer = 0;
    {
      std::lock_guard lock(mu_);
      int32_t i = findLocked(k);
      if (i >= 0 && slots_[i].state == State::kCompleting) {
        done = std::move(slots_[i].done);
        timer = slots_[i].timer;
        unlinkLocked(uint32_t(i));
      }
    }
    if (done) {
      net::Poller::Shared().Cancel(timer);
      completed_.fetch_add(1, std::memory_order_relaxed);
      done(fd);
      return;
    }
  }
  close(fd);  // a connection no one waits for (its handshake gave up)
}

// --- Attempt ---

Attempt::Attempt(Attempt&& o) noexcept
    : core_(std::move(o.core_)), slot_(o.slot_), gen_(o.gen_), info_(o.info_) {}

Attempt& Attempt::operator=(Attempt&& o) noexcept {
  if (this != &o) {
    release();
    core_ = std::move(o.core_);
    slot_ = o.slot_;
    gen_ = o.gen_;
    info_ = o.info_;
  }
  return *this;
}

Attempt::~Attempt() { release(); }

void Attempt::release() {
  if (core_) core_->Release(slot_, gen_, false);
  core_.reset();
}

netip::AddrPort Attempt::Src() const {
  return ToAddrPort(info_.key.src, info_.key.family, info_.key.sport);
}
netip::AddrPort Attempt::Dst() const {
  return ToAddrPort(info_.key.dst, info_.key.family, info_.key.dport);
}

Result<int> Attempt::Complete(Duration timeout) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<int>> got;
  CompleteAsync(timeout, [&](Result<int> r) {
    std::lock_guard lock(mu);
    got = std::move(r);
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return got.has_value(); });
  return std::move(*got);
}

Completion Attempt::CompleteAsync(Duration timeout, CompleteFunc done) {
  if (!core_) {
    done(Unexpected(NewError("ipstack: attempt already decided")));
    return {};
  }
  auto core = std::move(core_);
  Completion c(core, slot_, gen_);
  core->CompleteAsync(slot_, gen_, timeout, std::move(done));
  return c;
}

bool Completion::Abort() {
  auto core = core_.lock();
  return core && core->EndCompleting(slot_, gen_, ErrAborted);
}

size_t Attempt::Reset(std::span<uint8_t> out) {
  if (core_) core_->Release(slot_, gen_, true);
  core_.reset();
  return BuildReset(info_, out);
}

// --- Stack ---

Result<std::unique_ptr<Stack>> Stack::New(const Options& opts, AttemptHandler onAttempt) {
  auto core = std::make_shared<Core>();
  if (Error err = core->Start(opts, std::move(onAttempt))) {
    core->Close();
    return Unexpected(err);
  }
  return std::unique_ptr<Stack>(new Stack(std::move(core)));
}

Stack::~Stack() { core_->Close(); }

Error Stack::WriteInbound(std::span<const uint8_t> pkt, const VnetHdr* hdr) {
  return core_->WriteInbound(pkt, hdr);
}

Result<size_t> Stack::ReadOutbound(std::span<uint8_t> buf, VnetHdr* hdr, Duration timeout,
                                   int wakeFd) {
  iovec iov[2] = {{hdr, sizeof *hdr}, {buf.data(), buf.size()}};
  for (;;) {
    ssize_t n = readv(core_->tun_, iov, 2);
    if (n >= ssize_t(sizeof *hdr)) return size_t(n) - sizeof *hdr;
    if (n >= 0) return Unexpected(NewError("ipstack: short read from tun"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Unexpected(SyscallErr("ipstack: read tun", errno));
    pollfd p[2] = {{core_->tun_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int ms = timeout < Duration(0) ? -1 : int(timeout.Milliseconds());
    int r = poll(p, wakeFd >= 0 ? 2 : 1, ms);
    if (r == 0 || (r > 0 && wakeFd >= 0 && p[1].revents != 0)) return 0;
    if (r < 0 && errno != EINTR) return Unexpected(SyscallErr("ipstack: poll tun", errno));
  }
}

int Stack::TunFd() const { return core_->tun_; }

Result<int> Stack::Socket(int domain, int type, bool transparent) {
  return core_->Request(helper::kOpSocket, domain, type, transparent ? helper::kTransparent : 0);
}

int Stack::UDPListener(int family) const {
  return family == AF_INET6 ? core_->udp6_ : core_->udp4_;
}

Result<size_t> Stack::RecvUDP(int fd, std::span<uint8_t> buf, netip::AddrPort* src,
                              netip::AddrPort* origDst) {
  sockaddr_storage from{};
  char ctl[128];
  iovec iov{buf.data(), buf.size()};
  msghdr m{};
  m.msg_name = &from;
  m.msg_namelen = sizeof from;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  ssize_t n = recvmsg(fd, &m, 0);
  if (n < 0) return Unexpected(SyscallErr("ipstack: recv udp", errno));
  sockaddr_storage dst{};
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) ||
        (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR))
      std::memcpy(&dst, CMSG_DATA(c), std::min(sizeof dst, size_t(c->cmsg_len - CMSG_LEN(0))));
  }
  FlowKey k;
  if (!KeyOf(from, dst, &k)) return Unexpected(NewError("ipstack: udp without its destination"));
  *src = ToAddrPort(k.src, k.family, k.sport);
  *origDst = ToAddrPort(k.dst, k.family, k.dport);
  return size_t(n);
}

Result<int> Stack::UDPFlowSocket(const netip::AddrPort& origDst, const netip::AddrPort& client) {
  int family = origDst.Addr().Is4() ? AF_INET : AF_INET6;
  auto fd = core_->Request(helper::kOpSocket, family, SOCK_DGRAM,
                           helper::kTransparent | helper::kReuseAddr);
  if (!fd) return fd;
  sockaddr_storage l, r;
  socklen_t ll = net::ToSockaddr(origDst, &l), rl = net::ToSockaddr(client, &r);
  if (bind(*fd, reinterpret_cast<sockaddr*>(&l), ll) < 0 ||
      connect(*fd, reinterpret_cast<sockaddr*>(&r), rl) < 0) {
    int e = errno;
    close(*fd);
    return Unexpected(SyscallErr("ipstack: udp flow socket", e));
  }
  return fd;
}

Result<std::vector<std::pair<std::string, int64_t>>> Stack::Counters() {
  std::vector<std::pair<std::string, int64_t>> out;
  std::string text;
  for (int i = 0; i < 3; i++) {
    if (!ReadAll(core_->proc_[i], &text)) return Unexpected(SyscallErr("ipstack: counters", errno));
    if (i < 2)
      ParsePaired(text, &out);
    else
      ParseSingle(text, &out);
  }
  return out;
}

HeldStats Stack::Held() const {
  auto r = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  return {r(core_->held_),   r(core_->repeated_),  r(core_->limitDropped_),
          r(core_->badSyn_), r(core_->completed_), r(core_->reset_)};
}

pid_t Stack::HelperPid() const { return core_->helper_; }

}  // namespace base::ipstack
