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

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// A new connection that has sent nothing for this long counts as idle at Shutdown.
constexpr Duration kNewConnGrace = 5 * Second;

}  // namespace

ServerState::ServerState(Server* s) : srv(s) {
  auto [ctx, cancel] = WithCancel(Background());
  base_ctx = ctx;
  cancel_base = cancel;
}

WorkerPool& ServerState::Pool() {
  std::call_once(pool_once_, [&] {
    int n = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    pool_ = std::make_unique<WorkerPool>(n, 4096);
  });
  return *pool_;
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

void ServerState::SetWatch(net::Conn* c, std::function<void(int64_t)> fn) {
  std::lock_guard lock(mu);
  auto it = conns.find(c);
  if (it == conns.end()) return;
  it->second.watch = std::move(fn);
  if (it->second.watch && !watchdog_.joinable() && !watchdog_stop_) {
    watchdog_ = std::thread([this] { Watchdog(); });
  }
}

void ServerState::Watchdog() {
  std::unique_lock lock(mu);
  while (!watchdog_stop_) {
    int64_t now = MonoNanos();
    for (auto& [c, t] : conns) {
      if (t.watch) t.watch(now);
    }
    cv.wait_for(lock, std::chrono::milliseconds(5));
  }
}

void ServerState::StopWatchdog() {
  {
    std::lock_guard lock(mu);
    watchdog_stop_ = true;
    cv.notify_all();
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
    buf_.resize(std::min(limit, buf_.size() * 2));
  }
  auto [n, err] = c_->Read(std::span<uint8_t>(buf_.data() + w_, buf_.size() - w_));
  w_ += n;
  if (n > 0) return nullptr;
  return err ? err : io::ErrNoProgress;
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

// Serves c: tells HTTP/2 from HTTP/1.x by the first bytes, then runs the protocol's loop.
void ServeOne(ServerState& s, std::unique_ptr<net::Conn> conn) {
  net::Conn* c = conn.get();
  TrackedConn* t = s.Track(c);
  if (!t) return;
  ConnReader rd(c);
  Server& srv = *s.srv;
  Duration hdr = srv.ReadHeaderTimeout > Duration(0) ? srv.ReadHeaderTimeout : srv.ReadTimeout;
  c->SetReadDeadline(DeadlineIn(hdr));
  // Peek until the bytes cannot be the preface, or are all of it.
  bool h2 = false;
  base::Error err;
  for (;;) {
    auto d = rd.Data();
    size_t n = std::min(d.size(), kH2Preface.size());
    if (std::memcmp(d.data(), kH2Preface.data(), n) != 0) break;
    if (n == kH2Preface.size()) {
      h2 = true;
      break;
    }
    if ((err = rd.Fill(64 << 10))) break;
  }
  bool hijacked = false;
  if (!err || rd.Buffered() > 0) {
    // Handlers' exceptions are caught where they run; this catches the protocol code's own
    // (memory exhaustion, a library's surprise), so that one connection never ends the server.
    try {
      if (h2) {
        ServeH2(s, c, t, rd);
      } else {
        ServeH1(s, c, t, rd, hijacked);
      }
    } catch (const std::exception& e) {
      s.Logf(Sprintf("http: serving %s: %s", c->RemoteAddr().String(), e.what()));
    } catch (...) {
      s.Logf(Sprintf("http: serving %s: unknown failure", c->RemoteAddr().String()));
    }
  }
  if (hijacked) {
    (void)conn.release();  // owned by the hijacker now
    return;
  }
  s.Untrack(c);
  c->Close();
}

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
    std::thread([s = s_.get(), conn = std::move(*c)]() mutable {
      detail::ServeOne(*s, std::move(conn));
      std::lock_guard lock(s->mu);
      s->threads--;
      s->cv.notify_all();
    }).detach();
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
  detail::ServeOne(*s_, std::move(c));
  std::lock_guard lock(s_->mu);
  s_->threads--;
  s_->cv.notify_all();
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
