// Internals shared by the server's connection code (HTTP/1.1 and HTTP/2).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/http/server.h"
#include "base/net/conn.h"
#include "base/workerpool.h"

namespace base::http::detail {

// Where a connection is in its life, for Shutdown.
enum class ConnState { kNew, kActive, kIdle };

struct TrackedConn {
  // Written by the connection's thread without the server lock, read by Shutdown under it.
  std::atomic<ConnState> state{ConnState::kNew};
  std::atomic<int64_t> since{0};   // MonoNanos() when the connection entered state
  std::function<void()> shutdown;  // asks the connection to finish gracefully (HTTP/2)
};

// A connection the watchdog visits every few milliseconds while its handler runs (HTTP/1.x):
// linked into the server's watch list, which has a lock of its own, so that a request's
// handler starting and ending costs no wait behind the server's lock or its connection table.
struct WatchEntry {
  std::function<void(int64_t now)> fn;  // called with the monotonic time, under the list's lock
  WatchEntry* prev = nullptr;
  WatchEntry* next = nullptr;
  bool linked = false;
};

// Threads for the server's requests: a task starts at once on an idle thread, or on a new one,
// so that a request never waits behind handlers that block (a watch runs for hours). How many
// run is bounded by what admits them (connection and stream bounds), not here; threads left
// idle for a few seconds exit, so a server at rest holds none.
class HandlerThreads {
 public:
  HandlerThreads() = default;
  // Waits for every thread to exit (after the tasks already given).
  ~HandlerThreads();
  HandlerThreads(const HandlerThreads&) = delete;
  HandlerThreads& operator=(const HandlerThreads&) = delete;

  void Submit(std::function<void()> fn);
  // Gives fn to a thread that waits for work, if one does (false, fn untouched, if none): never
  // starts a thread, so that what outside input sets off costs no threads beyond those at hand.
  bool TrySubmit(std::function<void()>& fn);

 private:
  void Worker(std::function<void()> fn);

  std::mutex mu_;  // guards everything below
  std::condition_variable work_cv_, exit_cv_;
  std::vector<std::function<void()>> tasks_;  // given to idle threads, not yet taken
  int threads_ = 0;
  int idle_ = 0;
  bool stop_ = false;
};

// The server's shared state: what Shutdown and Close act on.
struct ServerState {
  explicit ServerState(Server* srv);

  Server* srv;
  std::mutex mu;                     // guards everything below
  std::condition_variable cv;        // a connection or connection thread ended
  std::atomic<bool> closing{false};  // Shutdown or Close was called; set under mu
  std::set<net::Listener*> listeners;
  std::unordered_map<net::Conn*, TrackedConn> conns;
  int threads = 0;  // connections being served (waiting or on a thread)

  // The parent of every request context; cancelled by Close or a Shutdown that ran out of time.
  base::Context base_ctx;
  base::CancelFunc cancel_base;

  // Runs requests once their header is in (HTTP/1.x handlers, HTTP/2 connections and stream
  // handlers) and background reads.
  HandlerThreads& Pool() { return threads_; }
  // Reads what a readiness wait found and decides (a header in, the connection ended): short
  // tasks that never wait for a client, so a burst of them (thousands of connections closing
  // at once) takes a few threads, not one each.
  WorkerPool& ReadyPool();

  // Registers c; null (and c is closed) when the server is closing. The entry lives until
  // Untrack.
  TrackedConn* Track(net::Conn* c);
  // Forgets c (before it is destroyed or handed to a hijacker).
  void Untrack(net::Conn* c);
  // Moves c to state; false when the server is closing and state is kIdle (the caller closes).
  bool SetState(TrackedConn* t, ConnState state);
  // Sets the graceful-shutdown callback of c; false when the server is already closing.
  bool OnShutdown(net::Conn* c, std::function<void()> fn);
  // Has the watchdog call e->fn every few milliseconds from now on, starting the watchdog
  // thread if need be; a linked entry stays as it is.
  void Watch(WatchEntry* e);
  // Stops the calls: once this returns, e->fn is not running and is not called again.
  void Unwatch(WatchEntry* e);
  // Stops the watchdog thread.
  void StopWatchdog();
  bool Closing();

  void Logf(std::string_view line);

 private:
  void Watchdog();

  std::mutex watch_mu_;  // guards the watch list and the watchdog's state below
  std::condition_variable watch_cv_;
  WatchEntry* watched_ = nullptr;  // the list's head
  std::thread watchdog_;
  bool watchdog_stop_ = false;
  bool watchdog_resting_ = false;  // waits with nothing to watch, until Watch
  std::once_flag ready_once_;
  std::unique_ptr<WorkerPool> ready_;
  HandlerThreads threads_;
};

// Buffered reads from a connection: the bytes read and not yet consumed, growable up to a limit
// so that a whole request header fits.
class ConnReader {
 public:
  // The buffer is allocated at the first read: a connection that never sends costs nothing.
  explicit ConnReader(net::Conn* c) : c_(c) {}

  // The buffered bytes.
  std::span<const uint8_t> Data() const { return {buf_.data() + r_, w_ - r_}; }
  size_t Buffered() const { return w_ - r_; }
  void Consume(size_t n) {
    r_ += n;
    if (r_ == w_) r_ = w_ = 0;
  }
  // Reads once more from the connection, growing the buffer up to limit bytes in all. Returns the
  // read's error; ErrBufferFull when the buffer is at limit already.
  base::Error Fill(size_t limit);
  // As Fill, but with nothing buffered the buffer first doubles (up to limit) when the last body
  // read filled it: a fast body comes in large reads, a slow one holds little.
  base::Error FillBody(size_t limit);
  // Frees a buffer that holds nothing and grew past 4096 bytes: an idle connection keeps none.
  void Trim();
  // Appends bytes read elsewhere (by the background read).
  void Append(std::span<const uint8_t> p);
  // Takes every buffered byte.
  std::string TakeAll();

 private:
  net::Conn* c_;
  std::vector<uint8_t> buf_;
  size_t r_ = 0, w_ = 0;
  bool bodyReadFull_ = false;  // the last FillBody filled the buffer
};

// The current time as an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT"), cached per second.
std::string_view HTTPDate();

// An HTTP/1.x connection, served one request at a time by whichever thread holds its next
// request's header: between requests it holds no thread.
class H1Session {
 public:
  virtual ~H1Session() = default;
  // Before waiting for the next request: arms the idle deadline (the first request has the
  // header deadline of the connection's start).
  virtual void AwaitRequest() = 0;
  // The first bytes of a request after the first arrived: arms the header deadline.
  virtual void StartHeader() = 0;
  // Serves one request whose header is buffered (or whose buffered bytes passed the header
  // limit, or whose connection ended or timed out mid-header); false when the connection must
  // close. Sets hijacked when a handler took the connection over.
  virtual bool ServeRequest(bool& hijacked) = 0;
  // Sets the connection's read deadline (the session keeps track of it).
  virtual void SetReadDeadline(Time t) = 0;
};
std::unique_ptr<H1Session> NewH1Session(ServerState& s, net::Conn* c, TrackedConn* t,
                                        ConnReader& rd);
// How many bytes of a request header a waiting connection buffers before the request is served
// anyway (and answered 431).
inline size_t H1HeaderBufferLimit(const Server& srv) { return srv.MaxHeaderBytes + 5120; }
// The time allowed for a request's header.
inline Duration HeaderTimeout(const Server& srv) {
  return srv.ReadHeaderTimeout > Duration(0) ? srv.ReadHeaderTimeout : srv.ReadTimeout;
}

// Serves an HTTP/1.x connection whose first bytes are in rd.
void ServeH1(ServerState& s, net::Conn* c, TrackedConn* t, ConnReader& rd, bool& hijacked);
// Serves an HTTP/2 connection whose first bytes (the preface) are in rd.
void ServeH2(ServerState& s, net::Conn* c, TrackedConn* t, ConnReader& rd);

// Runs a request's handler (fn). An exception from it is logged and reported as false, so that
// a failing handler ends at most its own stream or connection, never the server.
template <class F>
bool CatchHandler(ServerState& s, const Request& r, F&& fn) noexcept {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    s.Logf(Sprintf("http: handler for %s %s from %s failed: %s", r.Method, r.URL.Path, r.RemoteAddr,
                   e.what()));
  } catch (...) {
    s.Logf(Sprintf("http: handler for %s %s from %s failed", r.Method, r.URL.Path, r.RemoteAddr));
  }
  return false;
}

// The deadline d from now, or the zero Time for d == 0.
inline Time DeadlineIn(Duration d) { return d > Duration(0) ? Now().Add(d) : Time(); }

// Whether a status code may carry a body.
inline bool BodyAllowedForStatus(int code) {
  return !((code >= 100 && code <= 199) || code == 204 || code == 304);
}

}  // namespace base::http::detail
