#include "winio/winio.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "base/format.h"
#include "base/io/io.h"
#include "winapi/errors.h"
#include "winapi/security.h"
#include "winio/internal.h"

namespace winio {

namespace {

// The process-wide poller: one thread that runs deadline timers. A timer's callback cancels
// the operations waiting on that deadline.
class Poller {
 public:
  static Poller& Get() {
    static auto* p = new Poller();  // lives until the process ends, as its thread does
    return *p;
  }

  // Runs fn at t on the poller thread; returns the timer's id.
  uint64_t Add(base::Time t, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_id_;
    bool first = timers_.empty() || t < timers_.begin()->first.first;
    timers_.emplace(std::make_pair(t, id), std::move(fn));
    when_.emplace(id, t);
    if (first) cv_.notify_one();  // the loop sleeps until the earliest timer
    return id;
  }

  // Cancels timer id if it has not run; one already running or run is left alone.
  void Cancel(uint64_t id) {
    std::function<void()> drop;  // destroyed outside the lock
    std::lock_guard lock(mu_);
    auto w = when_.find(id);
    if (w == when_.end()) return;
    auto it = timers_.find({w->second, id});
    drop = std::move(it->second);
    timers_.erase(it);
    when_.erase(w);
  }

 private:
  Poller() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = timers_.begin();
      base::Time now = base::Now();
      if (it->first.first > now) {
        cv_.wait_for(lock, std::chrono::nanoseconds(it->first.first.Sub(now).Nanoseconds()));
        continue;
      }
      auto fn = std::move(it->second);
      when_.erase(it->first.second);
      timers_.erase(it);
      lock.unlock();
      fn();
      fn = nullptr;  // its captures go before the lock is taken again
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_: pending timers by (time, id) and their times by id. Thousands of
  // connections each keep a deadline: a cancel finds its timer by id rather than by a walk
  // through them all.
  std::map<std::pair<base::Time, uint64_t>, std::function<void()>> timers_;
  std::unordered_map<uint64_t, base::Time> when_;
  uint64_t next_id_ = 0;
};

// A time that has passed: setting it as the handle's deadline cuts off its pending operation.
const base::Time kPast = base::Time::Unix(1, 0);

// One Win32File's state, shared with its deadline timers, which may outlive the file by the
// time a callback runs.
struct FileState {
  explicit FileState(std::unique_ptr<winapi::PipeConn> h) : handle(std::move(h)) {}

  // Cuts off the pending operations in dir (the system's per-operation cancel).
  void Cancel(bool read) {
    if (read) {
      (void)handle->SetReadDeadline(kPast);
    } else {
      (void)handle->SetWriteDeadline(kPast);
    }
  }

  const std::unique_ptr<winapi::PipeConn> handle;
};

// One direction's deadline. Its timer moves lazily: a later deadline leaves the pending timer
// where it is, and the timer, when it runs, arms again for the deadline then in force; only an
// earlier deadline replaces it. A connection that pushes its deadline on with every request
// (as an HTTP server does) so touches the process-wide timers about once a period, not once a
// request. The state is shared with the timer's callback, which may run after the file is gone.
class DeadlineHandler {
 public:
  DeadlineHandler(std::weak_ptr<FileState> st, bool read)
      : s_(std::make_shared<State>(std::move(st), read)) {}

  bool TimedOut() const { return s_->timedout.load(std::memory_order_acquire); }
  void Set(base::Time t) { s_->Set(t); }
  // Ends the timer; called once when the file closes.
  void Stop() { s_->Stop(); }

 private:
  struct State : std::enable_shared_from_this<State> {
    State(std::weak_ptr<FileState> st, bool read) : file(std::move(st)), read(read) {}

    void Set(base::Time t) {
      std::lock_guard lock(mu);
      if (stopped) return;
      deadline = t;
      timedout.store(false, std::memory_order_release);
      auto st = file.lock();
      if (!st) return;
      // Lift an earlier cut-off so that operations may run again.
      if (read) {
        (void)st->handle->SetReadDeadline(base::Time());
      } else {
        (void)st->handle->SetWriteDeadline(base::Time());
      }
      if (t.IsZero()) return;  // a pending timer finds no deadline and ends
      if (t <= base::Now()) {
        Fire(*st);
        return;
      }
      if (timer && timerAt <= t) return;
      if (timer) Poller::Get().Cancel(timer);  // one already running finds itself replaced
      Arm(t);
    }

    void Stop() {
      std::lock_guard lock(mu);
      stopped = true;
      if (timer) Poller::Get().Cancel(timer);
      timer = 0;
    }

    // Under mu.
    void Arm(base::Time t) {
      timerAt = t;
      const uint64_t gen = ++armed;
      timer = Poller::Get().Add(t, [weak = weak_from_this(), gen] {
        if (auto s = weak.lock()) s->Expire(gen);
      });
    }

    void Expire(uint64_t gen) {
      std::lock_guard lock(mu);
      if (gen != armed || timer == 0) return;  // replaced or stopped
      timer = 0;
      if (deadline.IsZero()) return;
      auto st = file.lock();
      if (!st) return;
      if (base::Now() < deadline) {
        Arm(deadline);
      } else {
        Fire(*st);
      }
    }

    void Fire(FileState& st) {
      timedout.store(true, std::memory_order_release);
      st.Cancel(read);
    }

    const std::weak_ptr<FileState> file;
    const bool read;
    std::mutex mu;  // guards the rest but timedout
    base::Time deadline;
    uint64_t timer = 0;  // the pending timer's id, or 0
    base::Time timerAt;  // when the pending timer runs
    uint64_t armed = 0;  // counts the timers armed; the pending one carries the count
    bool stopped = false;
    std::atomic<bool> timedout{false};
  };

  const std::shared_ptr<State> s_;
};

class Win32File final : public PipeConn {
 public:
  Win32File(std::unique_ptr<winapi::PipeConn> h, bool message_mode)
      : st_(std::make_shared<FileState>(std::move(h))),
        path_(st_->handle->Path()),
        message_mode_(message_mode),
        read_deadline_(st_, true),
        write_deadline_(st_, false) {
    (void)Poller::Get();  // the poller exists from the first pipe on
  }
  ~Win32File() override { Close(); }

  base::io::IoResult Read(std::span<uint8_t> p) override {
    Op op(*this);
    if (!op.ok) return {0, ErrFileAlreadyClosed};
    if (message_mode_ && read_eof_.load()) return {0, base::io::ErrEOF};
    if (read_deadline_.TimedOut()) return {0, ErrIOTimeout};
    base::io::IoResult r = st_->handle->Read(p);
    if (r.err) {
      if (message_mode_ && base::Is(r.err, winapi::ErrMoreData)) return {r.n, nullptr};
      r.err = MapError(r.err, read_deadline_);
    } else if (r.n == 0 && !p.empty()) {
      r.err = base::io::ErrEOF;  // a zero-length message
    }
    if (message_mode_ && r.err == base::io::ErrEOF) read_eof_.store(true);
    return r;
  }

  base::io::IoResult Write(std::span<const uint8_t> p) override {
    Op op(*this);
    if (!op.ok) return {0, ErrFileAlreadyClosed};
    if (message_mode_) {
      if (write_closed_.load()) return {0, ErrPipeWriteClosed};
      // A zero-length message would end the peer's stream.
      if (p.empty()) return {0, nullptr};
    }
    if (write_deadline_.TimedOut()) return {0, ErrIOTimeout};
    base::io::IoResult r = st_->handle->Write(p);
    if (r.err) r.err = MapError(r.err, write_deadline_);
    return r;
  }

  base::Error CloseWrite() override {
    if (!message_mode_) return PipeConn::CloseWrite();
    Op op(*this);
    if (!op.ok) return ErrFileAlreadyClosed;
    std::lock_guard lock(close_write_mu_);
    if (write_closed_.load()) return ErrPipeWriteClosed;
    if (base::Error err = Flush()) return err;
    if (base::Error err = st_->handle->CloseWrite()) return MapError(err, write_deadline_);
    write_closed_.store(true);
    return nullptr;
  }

  base::Error Close() override {
    if (state_.fetch_or(kClosing, std::memory_order_acq_rel) & kClosing) return nullptr;
    read_deadline_.Stop();
    write_deadline_.Stop();
    // Cancels every pending operation; they return ErrFileAlreadyClosed.
    (void)st_->handle->Close();
    std::unique_lock lock(inflight_mu_);
    inflight_cv_.wait(lock, [&] { return state_.load(std::memory_order_acquire) == kClosing; });
    return nullptr;
  }

  // The handle's wait: the read deadline's timer cuts the handle's reads off, which ends the
  // wait as a passed deadline would.
  bool NotifyReadable(std::function<void()> fn) override {
    Op op(*this);
    if (!op.ok) return false;
    return st_->handle->NotifyReadable(std::move(fn));
  }
  void SetReadPoll(base::Duration d) override {
    Op op(*this);
    if (op.ok) st_->handle->SetReadPoll(d);
  }

  base::Error SetReadDeadline(base::Time t) override {
    read_deadline_.Set(t);
    return nullptr;
  }
  base::Error SetWriteDeadline(base::Time t) override {
    write_deadline_.Set(t);
    return nullptr;
  }
  base::net::Addr LocalAddr() const override { return base::net::Addr{"pipe", {}, path_}; }
  base::net::Addr RemoteAddr() const override { return base::net::Addr{"pipe", {}, path_}; }

  const winapi::PipeConn* Fd() const override { return Closing() ? nullptr : st_->handle.get(); }
  base::Error Flush() override { return Closing() ? ErrFileAlreadyClosed : nullptr; }
  bool MessageMode() const override { return message_mode_; }

 private:
  // Counts one operation in flight for its lifetime, unless the file is closing. One atomic
  // word holds the closing flag and the count, so starting an operation and closing are
  // ordered without a lock on the hot path.
  struct Op {
    explicit Op(Win32File& f) : f(f) {
      ok = (f.state_.fetch_add(1, std::memory_order_acquire) & kClosing) == 0;
      if (!ok) f.Exit();
    }
    ~Op() {
      if (ok) f.Exit();
    }
    Win32File& f;
    bool ok = false;
  };
  static constexpr uint64_t kClosing = uint64_t(1) << 63;

  // Ends an operation; the last one to leave a closing file wakes Close.
  void Exit() {
    uint64_t prev = state_.fetch_sub(1, std::memory_order_release);
    if (prev == (kClosing | 1)) {
      std::lock_guard lock(inflight_mu_);
      inflight_cv_.notify_all();
    }
  }
  bool Closing() const { return (state_.load(std::memory_order_acquire) & kClosing) != 0; }

  // The pipe error for what the handle returned: cut off by Close, by a deadline, or as is.
  base::Error MapError(const base::Error& err, const DeadlineHandler& d) const {
    if (err == base::io::ErrEOF) return err;
    if (Closing()) return ErrFileAlreadyClosed;
    if (base::net::IsTimeout(err)) return d.TimedOut() ? ErrIOTimeout : err;
    if (base::Is(err, base::net::ErrClosed)) return ErrFileAlreadyClosed;
    return err;
  }

  const std::shared_ptr<FileState> st_;
  const std::string path_;
  const bool message_mode_;
  DeadlineHandler read_deadline_, write_deadline_;

  // The closing flag (kClosing) and the number of operations in flight.
  std::atomic<uint64_t> state_{0};
  std::mutex inflight_mu_;  // pairs with inflight_cv_, on which Close waits for the count to drain
  std::condition_variable inflight_cv_;

  std::atomic<bool> read_eof_{false};      // message mode: end of stream was seen
  std::atomic<bool> write_closed_{false};  // message mode: CloseWrite done
  std::mutex close_write_mu_;              // serialises CloseWrite
};

class Win32PipeListener final : public base::net::Listener {
 public:
  Win32PipeListener(std::unique_ptr<base::net::Listener> inner, std::string path, PipeConfig config)
      : inner_(std::move(inner)), path_(std::move(path)), config_(std::move(config)) {}
  ~Win32PipeListener() override { Close(); }

  base::Result<std::unique_ptr<base::net::Conn>> Accept() override {
    if (closed_.load()) return base::Unexpected(ErrListenerClosed);
    auto c = inner_->Accept();
    if (!c) {
      if (closed_.load() || base::Is(c.error(), base::net::ErrClosed)) {
        return base::Unexpected(ErrListenerClosed);
      }
      return base::Unexpected(c.error());
    }
    std::unique_ptr<winapi::PipeConn> h(dynamic_cast<winapi::PipeConn*>(c->get()));
    if (!h) return base::Unexpected(base::NewError("winio: listener returned a non-pipe"));
    c->release();
    return std::unique_ptr<base::net::Conn>(
        internal::NewWin32File(std::move(h), config_.MessageMode));
  }

  base::Error Close() override {
    if (closed_.exchange(true)) return nullptr;
    (void)inner_->Close();
    return nullptr;
  }

  base::net::Addr LocalAddr() const override { return base::net::Addr{"pipe", {}, path_}; }

 private:
  const std::unique_ptr<base::net::Listener> inner_;
  const std::string path_;
  const PipeConfig config_;
  std::atomic<bool> closed_{false};
};

}  // namespace

namespace internal {
std::unique_ptr<PipeConn> NewWin32File(std::unique_ptr<winapi::PipeConn> h, bool message_mode) {
  return std::make_unique<Win32File>(std::move(h), message_mode);
}
}  // namespace internal

base::Result<std::vector<uint8_t>> SddlToSecurityDescriptor(std::string_view sddl) {
  auto sd = winapi::SecurityDescriptor::FromSDDL(sddl);
  if (!sd) {
    return base::Unexpected(base::MakeError<SddlConversionError>(std::string(sddl), sd.error()));
  }
  return sd->SelfRelative();
}

base::Result<std::unique_ptr<base::net::Listener>> ListenPipe(std::string_view path,
                                                              const PipeConfig* config) {
  PipeConfig cfg = config ? *config : PipeConfig{};
  if (!cfg.SecurityDescriptor.empty()) {
    if (auto sd = SddlToSecurityDescriptor(cfg.SecurityDescriptor); !sd) {
      return base::Unexpected(sd.error());
    }
  }
  std::unique_ptr<base::net::Listener> inner;
  if (cfg.MessageMode) {
    auto l = internal::ListenMessagePipe(path, cfg);
    if (!l) return base::Unexpected(l.error());
    inner = std::move(*l);
  } else {
    winapi::PipeConfig wc;
    wc.SecurityDescriptor = cfg.SecurityDescriptor;
    wc.InputBufferSize = cfg.InputBufferSize;
    wc.OutputBufferSize = cfg.OutputBufferSize;
    auto l = winapi::ListenPipe(path, wc);
    if (!l) return base::Unexpected(l.error());
    inner = std::move(*l);
  }
  return std::unique_ptr<base::net::Listener>(
      new Win32PipeListener(std::move(inner), std::string(path), std::move(cfg)));
}

base::Result<std::unique_ptr<PipeConn>> DialPipeAccessImpLevel(const base::Context& ctx,
                                                               std::string_view path,
                                                               uint32_t /*access*/,
                                                               uint32_t /*imp_level*/) {
  auto c = winapi::DialPipe(ctx, path);
  if (c) return internal::NewWin32File(std::move(*c), false);
  if (ctx.Err() || base::Is(c.error(), winapi::ErrFileNotFound) ||
      base::Is(c.error(), winapi::ErrAccessDenied)) {
    return base::Unexpected(c.error());
  }
  // The socket may be a message-mode one, which a stream connect cannot reach.
  auto m = internal::DialMessagePipe(ctx, path);
  if (m) return internal::NewWin32File(std::move(*m), true);
  if (m.error() == internal::ErrNotMessagePipe) return base::Unexpected(c.error());
  return base::Unexpected(m.error());
}

}  // namespace winio
