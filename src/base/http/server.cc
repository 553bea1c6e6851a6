#include "base/http/server.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <thread>

#include "base/format.h"
#include "base/http/server_internal.h"

namespace base::http {

namespace detail {

namespace {

// A new connection that has sent nothing for this long counts as idle at Shutdown.
constexpr Duration kNewConnGrace = 5 * Second;

}  // namespace

ServerState::ServerState(Server* s) : srv(s) {
  auto [ctx, cancel] = WithCancel(Background());
  base_ctx = ctx;
  cancel_base = cancel;
}

namespace {
// How long a handler thread that served a request waits for the next one on its connection
// before it hands the connection to a readiness wait.
constexpr Duration kKeepAliveGrace = 2 * Millisecond;
// How long a handler thread waits for another task before it exits.
constexpr auto kHandlerThreadIdle = std::chrono::seconds(5);
}  // namespace

WorkerPool& ServerState::ReadyPool() {
  std::call_once(ready_once_, [&] { ready_ = std::make_unique<WorkerPool>(2, 64); });
  return *ready_;
}

HandlerThreads::~HandlerThreads() {
  std::unique_lock lock(mu_);
  stop_ = true;
  work_cv_.notify_all();
  exit_cv_.wait(lock, [&] { return threads_ == 0; });
}

void HandlerThreads::Submit(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (idle_ > static_cast<int>(tasks_.size())) {
      tasks_.push_back(std::move(fn));
      work_cv_.notify_one();
      return;
    }
    threads_++;
  }
  std::thread([this, fn = std::move(fn)]() mutable { Worker(std::move(fn)); }).detach();
}

bool HandlerThreads::TrySubmit(std::function<void()>& fn) {
  std::lock_guard lock(mu_);
  if (idle_ <= static_cast<int>(tasks_.size())) return false;
  tasks_.push_back(std::move(fn));
  work_cv_.notify_one();
  return true;
}

void HandlerThreads::Worker(std::function<void()> fn) {
  for (;;) {
    fn();
    fn = nullptr;
    std::unique_lock lock(mu_);
    idle_++;
    bool got =
        work_cv_.wait_for(lock, kHandlerThreadIdle, [&] { return !tasks_.empty() || stop_; });
    idle_--;
    if (!got || tasks_.empty()) {
      threads_--;
      exit_cv_.notify_all();
      return;
    }
    fn = std::move(tasks_.back());
    tasks_.pop_back();
  }
}

TrackedConn* ServerState::Track(net::Conn* c) {
  std::lock_guard lock(mu);
  if (closing) {
    c->Close();
    return nullptr;
  }
  TrackedConn* t = &conns[c];  // nodes of an unordered_map stay put
  t->since = MonoNanos();
  return t;
}

void ServerState::Untrack(net::Conn* c) {
  std::lock_guard lock(mu);
  conns.erase(c);
  cv.notify_all();
}

bool ServerState::SetState(TrackedConn* t, ConnState state) {
  // Stored before closing is read, as Shutdown sets closing before reading the states: either
  // this sees closing, or Shutdown sees the connection idle and closes it.
  t->state.store(state);
  t->since.store(MonoNanos(), std::memory_order_relaxed);
  return !(state == ConnState::kIdle && closing.load());
}

bool ServerState::OnShutdown(net::Conn* c, std::function<void()> fn) {
  std::lock_guard lock(mu);
  auto it = conns.find(c);
  if (closing || it == conns.end()) return false;
  it->second.shutdown = std::move(fn);
  return true;
}

void ServerState::Watch(WatchEntry* e) {
  std::lock_guard lock(watch_mu_);
  if (e->linked) return;
  e->linked = true;
  e->prev = nullptr;
  e->next = watched_;
  if (watched_) watched_->prev = e;
  watched_ = e;
  if (!watchdog_.joinable() && !watchdog_stop_) {
    watchdog_ = std::thread([this] { Watchdog(); });
  } else if (watchdog_resting_) {
    watchdog_resting_ = false;
    watch_cv_.notify_one();
  }
}

void ServerState::Unwatch(WatchEntry* e) {
  std::lock_guard lock(watch_mu_);
  if (!e->linked) return;
  e->linked = false;
  if (e->prev) {
    e->prev->next = e->next;
  } else {
    watched_ = e->next;
  }
  if (e->next) e->next->prev = e->prev;
  e->prev = e->next = nullptr;
}

void ServerState::Watchdog() {
  std::unique_lock lock(watch_mu_);
  while (!watchdog_stop_) {
    int64_t now = MonoNanos();
    for (WatchEntry* e = watched_; e; e = e->next) e->fn(now);
    // Ticks only while a handler runs; a server at rest leaves it asleep until Watch.
    if (watched_) {
      watch_cv_.wait_for(lock, std::chrono::milliseconds(5));
    } else {
      watchdog_resting_ = true;
      watch_cv_.wait(lock, [&] { return !watchdog_resting_ || watchdog_stop_; });
    }
  }
}

void ServerState::StopWatchdog() {
  {
    std::lock_guard lock(watch_mu_);
    watchdog_stop_ = true;
    watch_cv_.notify_all();
  }
  if (watchdog_.joinable()) watchdog_.join();
}

bool ServerState::Closing() { return closing.load(); }

void ServerState::Logf(std::string_view line) {
  if (srv->ErrorLog) srv->ErrorLog(line);
}

base::Error ConnReader::Fill(size_t limit) {
  if (r_ > 0 && w_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (w_ == buf_.size()) {
    if (buf_.size() >= limit) return io::ErrBufferFull;
    buf_.resize(std::min(limit, std::max<size_t>(4096, buf_.size() * 2)));
  }
  auto [n, err] = c_->Read(std::span<uint8_t>(buf_.data() + w_, buf_.size() - w_));
  w_ += n;
  if (n > 0) return nullptr;
  return err ? err : io::ErrNoProgress;
}

base::Error ConnReader::FillBody(size_t limit) {
  if (r_ == w_) {
    r_ = w_ = 0;
    if (bodyReadFull_ && buf_.size() < limit) {
      buf_.resize(std::min(limit, std::max<size_t>(4096, buf_.size() * 2)));
    }
  }
  const size_t room = buf_.size() - w_, before = w_;
  base::Error err = Fill(limit);
  bodyReadFull_ = room > 0 && w_ - before == room;
  return err;
}

void ConnReader::Trim() {
  bodyReadFull_ = false;
  if (r_ == w_ && buf_.size() > 4096) {
    r_ = w_ = 0;
    buf_ = std::vector<uint8_t>();
  }
}

void ConnReader::Append(std::span<const uint8_t> p) {
  if (p.empty()) return;
  if (buf_.size() - w_ < p.size()) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
    if (buf_.size() - w_ < p.size()) buf_.resize(w_ + p.size());
  }
  std::memcpy(buf_.data() + w_, p.data(), p.size());
  w_ += p.size();
}

std::string ConnReader::TakeAll() {
  std::string s(reinterpret_cast<const char*>(buf_.data() + r_), w_ - r_);
  r_ = w_ = 0;
  return s;
}

std::string_view HTTPDate() {
  thread_local int64_t cached_sec = -1;
  thread_local char buf[32];
  Time now = Now();
  int64_t sec = now.Unix();
  if (sec != cached_sec) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[now.Weekday()],
                  now.Day(), months[now.Month() - 1], now.Year(), now.Hour(), now.Minute(),
                  now.Second());
    cached_sec = sec;
  }
  return buf;
}

namespace {

// Whether the buffered bytes hold a whole request header (an empty line ends it), searching
// from *scanned on and remembering how far it got, so that a header arriving a byte at a time
// is searched once.
bool HeaderBuffered(std::span<const uint8_t> d, size_t* scanned) {
  std::string_view v(reinterpret_cast<const char*>(d.data()), d.size());
  size_t from = *scanned > 3 ? *scanned - 3 : 0;
  *scanned = v.size();
  for (size_t i = v.find('\n', from); i != std::string_view::npos; i = v.find('\n', i + 1)) {
    if (i + 1 < v.size() && v[i + 1] == '\n') return true;
    if (i + 2 < v.size() && v[i + 1] == '\r' && v[i + 2] == '\n') return true;
  }
  return false;
}

// One accepted connection. While it waits for bytes (the preface, a request header, the next
// request of a keep-alive connection) it holds no thread: a readiness wait on the connection
// resumes it on the server's pool, which then runs the request's handler on that thread.
// HTTP/2 connections, and transports that cannot wait without a thread, are served on one.
class ConnTask : public std::enable_shared_from_this<ConnTask> {
 public:
  ConnTask(ServerState& s, std::unique_ptr<net::Conn> c)
      : s_(s), conn_(std::move(c)), rd_(conn_.get()) {}

  // Starts serving from the accept loop: never blocks.
  void Start() {
    if (!Begin()) return;
    if (!Wait()) {
      // The transport cannot wait without a thread: one waits for it.
      std::thread([self = shared_from_this()] { self->Run(true, true); }).detach();
    }
  }
  // Serves the connection to its end on the calling thread.
  void ServeHere() {
    blocking_ = true;
    if (Begin()) Run(true, true);
  }

 private:
  enum class Phase { kDetect, kH1 };
  static constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

  bool Begin() {
    t_ = s_.Track(conn_.get());
    if (!t_) {
      conn_.reset();
      Done();
      return false;
    }
    conn_->SetReadDeadline(DeadlineIn(HeaderTimeout(*s_.srv)));
    return true;
  }

  // Arms a readiness wait that resumes Run on the pool; false when the transport cannot (the
  // caller then reads on its own thread).
  bool Wait() {
    if (blocking_) return false;
    auto self = shared_from_this();
    return conn_->NotifyReadable([self] {
      // A handler thread that waits for work reads and serves the request itself, saving the
      // hand-off from the readiness pool to a handler thread; with none waiting, the readiness
      // pool reads.
      std::function<void()> serve = [self] { self->Run(true, true); };
      if (self->s_.Pool().TrySubmit(serve)) return;
      self->s_.ReadyPool().Submit([self] { self->Run(true, false); });
    });
  }

  // Reads when fill (the connection is ready, or this thread may block), then serves what the
  // buffered bytes allow, until the connection must wait, ends or is handed to a hijacker.
  // on_handler_thread: this thread may run a handler (else it reads and hands requests on).
  void Run(bool fill, bool on_handler_thread) {
    try {
      RunSteps(fill, on_handler_thread);
    } catch (const std::exception& e) {
      // Handlers' exceptions are caught where they run; this catches the protocol code's own
      // (memory exhaustion, a library's surprise), so that one connection never ends the server.
      s_.Logf(Sprintf("http: serving %s: %s", conn_->RemoteAddr().String(), e.what()));
      Finish();
    } catch (...) {
      s_.Logf(Sprintf("http: serving %s: unknown failure", conn_->RemoteAddr().String()));
      Finish();
    }
  }

  // Hands the rest of the work (a request's handler, an HTTP/2 connection) to a handler thread
  // when this one is the readiness pool's: true when it did.
  bool HandOff(bool on_handler_thread) {
    if (on_handler_thread) return false;
    s_.Pool().Submit([self = shared_from_this()] { self->Run(false, true); });
    return true;
  }

  void RunSteps(bool fill, bool on_handler_thread) {
    bool served = false;  // a request was served on this thread just now
    bool skip_fill = !fill;
    for (;;) {
      // The read failed: the peer left, timed out or the server closed it. Kept across a hand-off,
      // so that the handler thread serves what the end left buffered rather than waiting again
      // on a connection that has ended.
      bool& ended = ended_;
      if (!std::exchange(skip_fill, false)) {
        size_t limit = phase_ == Phase::kDetect ? 64 << 10 : H1HeaderBufferLimit(*s_.srv);
        base::Error err = rd_.Fill(limit);
        ended = err && err != io::ErrBufferFull;
        // Only the end of the stream leaves bytes worth parsing (a malformed request still gets
        // its answer); a header that its deadline cut off gets none, as the client is gone or
        // too slow.
        if (ended && (rd_.Buffered() == 0 || err != io::ErrEOF)) return Finish();
      }
      if (phase_ == Phase::kDetect) {
        auto d = rd_.Data();
        size_t n = std::min(d.size(), kH2Preface.size());
        bool match = std::memcmp(d.data(), kH2Preface.data(), n) == 0;
        if (match && n == kH2Preface.size()) {
          if (HandOff(on_handler_thread)) return;
          ServeH2(s_, conn_.get(), t_, rd_);
          return Finish();
        }
        if (!match || ended) {
          phase_ = Phase::kH1;
        } else {
          if (Wait()) return;
          continue;
        }
      }
      if (!h1_) h1_ = NewH1Session(s_, conn_.get(), t_, rd_);
      // Serve every request whose header is buffered, then wait for more.
      while (rd_.Buffered() > 0 && (ended || rd_.Buffered() >= H1HeaderBufferLimit(*s_.srv) ||
                                    HeaderBuffered(rd_.Data(), &scanned_))) {
        scanned_ = 0;  // the handler thread searches again, from the start
        if (HandOff(on_handler_thread)) return;
        header_started_ = false;
        if (!s_.SetState(t_, ConnState::kActive)) return Finish();
        bool hijacked = false;
        bool keep = h1_->ServeRequest(hijacked);
        if (hijacked) {
          h1_.reset();
          (void)conn_.release();  // owned by the hijacker now
          return Done();
        }
        if (!keep || !s_.SetState(t_, ConnState::kIdle)) return Finish();
        ended = false;
        served = true;
        requests_++;
      }
      if (served && requests_ > 1 && on_handler_thread && !blocking_ && rd_.Buffered() == 0) {
        // A client that sends request after request on its connection most often sends the
        // next one at once: this thread waits for it briefly, saving the readiness wait's round
        // trip, then gives up. Not after a connection's first request: a read that waits gives
        // the descriptor a wake-up descriptor of its own, which an idle connection should not
        // hold.
        served = false;
        h1_->SetReadDeadline(DeadlineIn(kKeepAliveGrace));
        base::Error err = rd_.Fill(H1HeaderBufferLimit(*s_.srv));
        if (err && !net::IsTimeout(err)) return Finish();
        if (!err) {
          skip_fill = true;  // a whole header is served (it sets its own deadline), a part waits
          continue;
        }
      }
      if (rd_.Buffered() == 0) {
        h1_->AwaitRequest();
      } else if (!header_started_) {
        header_started_ = true;
        h1_->StartHeader();
      }
      if (Wait()) return;
    }
  }

  // Closes the connection and counts it out.
  void Finish() {
    h1_.reset();
    s_.Untrack(conn_.get());
    conn_->Close();
    conn_.reset();
    Done();
  }
  // Last: once the count drops, the server may be destroyed.
  void Done() {
    std::lock_guard lock(s_.mu);
    s_.threads--;
    s_.cv.notify_all();
  }

  ServerState& s_;
  std::unique_ptr<net::Conn> conn_;
  ConnReader rd_;
  TrackedConn* t_ = nullptr;
  Phase phase_ = Phase::kDetect;
  std::unique_ptr<H1Session> h1_;
  size_t scanned_ = 0;           // buffered bytes already searched for the header's end
  bool header_started_ = false;  // a request after the first has begun arriving
  bool blocking_ = false;        // ServeConn: wait on the calling thread
  bool ended_ = false;           // the last read met the connection's end (see RunSteps)
  int64_t requests_ = 0;         // requests served
};

}  // namespace

}  // namespace detail

Server::Server() : s_(std::make_unique<detail::ServerState>(this)) {}

Server::~Server() {
  Close();
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->threads == 0; });
  lock.unlock();
  s_->StopWatchdog();
}

base::Error Server::Serve(net::Listener& l) {
  {
    std::lock_guard lock(s_->mu);
    if (s_->closing) return ErrServerClosed;
    s_->listeners.insert(&l);
  }
  Duration backoff;
  base::Error result;
  for (;;) {
    auto c = l.Accept();
    if (!c) {
      if (s_->Closing()) {
        result = ErrServerClosed;
        break;
      }
      if (Is(c.error(), net::ErrClosed)) {
        result = c.error();
        break;
      }
      // Resource exhaustion and the like: wait a little and try again.
      backoff = backoff == Duration(0) ? 5 * Millisecond : std::min(backoff * 2, Second);
      s_->Logf(Sprintf("http: Accept error: %v; retrying in %v", c.error(), backoff));
      std::this_thread::sleep_for(std::chrono::nanoseconds(backoff.Nanoseconds()));
      continue;
    }
    backoff = Duration(0);
    {
      std::lock_guard lock(s_->mu);
      s_->threads++;
    }
    std::make_shared<detail::ConnTask>(*s_, std::move(*c))->Start();
  }
  std::lock_guard lock(s_->mu);
  s_->listeners.erase(&l);
  return result;
}

void Server::ServeConn(std::unique_ptr<net::Conn> c) {
  {
    std::lock_guard lock(s_->mu);
    s_->threads++;
  }
  std::make_shared<detail::ConnTask>(*s_, std::move(c))->ServeHere();
}

base::Error Server::Shutdown(const base::Context& ctx) {
  std::vector<std::function<void()>> notices;
  std::unique_lock lock(s_->mu);
  s_->closing = true;
  for (net::Listener* l : s_->listeners) l->Close();
  for (auto& [c, t] : s_->conns) {
    if (t.shutdown) notices.push_back(std::exchange(t.shutdown, nullptr));
  }
  lock.unlock();
  for (auto& fn : notices) fn();
  lock.lock();
  for (;;) {
    // Close what is idle now; active connections close themselves after their response.
    for (auto& [c, t] : s_->conns) {
      detail::ConnState st = t.state.load();
      bool stale_new = st == detail::ConnState::kNew &&
                       MonoNanos() - t.since.load() > detail::kNewConnGrace.Nanoseconds();
      if (st == detail::ConnState::kIdle || stale_new) c->Close();
    }
    if (s_->conns.empty()) return nullptr;
    if (ctx.Err()) {
      lock.unlock();
      s_->cancel_base();
      return ctx.Err();
    }
    s_->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
}

base::Error Server::Close() {
  std::unique_lock lock(s_->mu);
  s_->closing = true;
  for (net::Listener* l : s_->listeners) l->Close();
  for (auto& [c, t] : s_->conns) c->Close();
  lock.unlock();
  s_->cancel_base();
  return nullptr;
}

}  // namespace base::http
