// HTTP/2 connections (cleartext, prior knowledge) through nghttp2's server session.
//
// The connection thread reads frames and feeds them to the session; each stream's handler runs
// on the server's worker pool, at most MaxConcurrentStreams of them per connection. A stream
// whose request is in waits for one of those slots and is dropped if reset meanwhile: handlers
// start only after a whole read has been fed to the session, so a stream reset in the same read
// never gets one. Resets from the client are counted against a budget that refills over time;
// a client that spends it is sent GOAWAY(ENHANCE_YOUR_CALM) and the connection closes. The session
// is guarded by one mutex; whoever changes it (the reader, a handler writing, a body read returning
// window) then calls SendPending, which drains the session's output to the connection under a write
// mutex so frames keep their order.
//
// Lifetimes: the connection object is shared by the reader, every handler task and the
// server's shutdown callback, so its mutexes and session outlive whichever of them ends last.
// The net::Conn is borrowed from the reader's caller and is gone once Serve returns: Serve
// first waits for the handlers, then marks itself done under both mutexes, and from then on
// nobody touches the net::Conn (writes and wake-ups check the marks under those mutexes).
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/http/handler.h"
#include "base/http/request.h"
#include "base/http/server_internal.h"
#include "base/http/status.h"

namespace base::http::detail {

namespace {

// Writes are buffered before the response header goes out, for a Content-Length.
constexpr size_t kBufferBeforeCommit = 4096;
// A handler's Write waits while this much of its output is still unsent (flow control).
constexpr size_t kMaxPendingOutput = 256 << 10;
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnWindow = 16 << 20;
// Streams the client may reset at once, and how many more each second gives back.
constexpr double kResetBurst = 100;
constexpr double kResetsPerSecond = 10;
// How long a connection closed for its resets keeps reading (and dropping) what the client
// still sends, so that the close does not discard the GOAWAY before the client reads it.
constexpr Duration kCalmLinger = Second;

class H2Conn;

struct Stream {
  int32_t id = 0;
  Request req;
  std::string method, path, scheme, authority, host;
  size_t header_bytes = 0;
  bool headers_too_large = false;
  // Request body, as received and not yet read.
  std::string in;
  bool in_eof = false;
  int64_t in_total = 0;
  // Response body bytes not yet taken by the session.
  std::string out;
  size_t out_off = 0;
  bool out_eof = false;
  bool submitted = false;  // the response header was handed to the session
  bool deferred = false;   // the data source returned DEFERRED and waits for resume
  bool closed = false;     // the stream is closed or reset
  bool handler_done = false;
  CancelFunc cancel;
};

std::string_view AsView(const uint8_t* p, size_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

nghttp2_nv MakeNV(const std::string& k, const std::string& v) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(ServerState& s, net::Conn* c, TrackedConn* t)
      : s_(s),
        srv_(*s.srv),
        c_(c),
        t_(t),
        remote_(c->RemoteAddr().String()),
        ctx_(srv_.ConnContext ? srv_.ConnContext(s.base_ctx, *c) : s.base_ctx) {}
  ~H2Conn() {
    if (session_) nghttp2_session_del(session_);
  }

  void Serve(ConnReader& rd);

  // Body reads and response writes, from handler threads.
  io::IoResult ReadBody(Stream* st, std::span<uint8_t> p);
  base::Error WriteData(Stream* st, std::span<const uint8_t> p, bool flush);
  void SubmitResponse(Stream* st, int code, const http::Header& h, int64_t content_length,
                      bool end_stream);
  void FinishBody(Stream* st);
  // Ends the stream with RST_STREAM(code), unless it is closed already.
  void Reset(Stream* st, uint32_t code);
  void SendPending();
  ServerState& state() { return s_; }

 private:
  bool Init();
  void Dispatch(std::shared_ptr<Stream> st, bool end_stream);
  // Gives free handler slots to waiting streams still open: those it admits are moved to
  // start, for StartHandlers once mu_ is released. Callers hold mu_.
  void TakeWaitingLocked(std::vector<std::shared_ptr<Stream>>& start);
  void StartHandlers(std::vector<std::shared_ptr<Stream>>& start);
  // Counts a reset from the client against the budget; sets calm_ once it is spent.
  void CountResetLocked();
  void RunHandler(std::shared_ptr<Stream> st);
  void StartShutdown();
  // Moves the read deadline into the past so the reader re-checks its state. Callers hold mu_.
  void WakeLocked();
  void ResumeLocked(Stream* st) {
    if (st->deferred && !st->closed) {
      st->deferred = false;
      nghttp2_session_resume_data(session_, st->id);
    }
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* ud);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* ud);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* ud);
  static int OnDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data,
                         size_t len, void* ud);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* ud);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* f, void* ud);
  static ssize_t ReadSource(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                            uint32_t* flags, nghttp2_data_source* src, void* ud);

  ServerState& s_;
  Server& srv_;
  net::Conn* c_;
  TrackedConn* t_;
  std::string remote_;
  // The parent of this connection's stream contexts (ConnContext's, else the server's).
  base::Context ctx_;

  std::mutex write_mu_;         // serializes SendPending's writes; taken before mu_
  std::mutex mu_;               // guards the session and everything below
  std::condition_variable cv_;  // stream data arrived or drained, a stream closed, a handler ended
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::shared_ptr<Stream>> waiting_;  // open streams whose handler has not started
  int handlers_ = 0;  // handler tasks running; each uses the session and the net::Conn
  double reset_budget_ = kResetBurst;
  int64_t reset_at_ = MonoNanos();  // when reset_budget_ was last brought up to date
  bool calm_ = false;               // the client spent its reset budget: the connection is to close
  bool goaway_ = false;             // a graceful GOAWAY was submitted
  bool dead_ = false;               // the connection failed
  bool wake_ = false;               // the reader should re-check its state
  bool stop_ = false;               // the reader is done: the peer left or broke the protocol
  bool done_ = false;               // Serve is returning: the net::Conn must no longer be touched
};

class H2Body final : public io::ReadCloser {
 public:
  H2Body(std::shared_ptr<H2Conn> c, std::shared_ptr<Stream> st)
      : c_(std::move(c)), st_(std::move(st)) {}
  io::IoResult Read(std::span<uint8_t> p) override {
    if (closed_) return {0, ErrBodyReadAfterClose};
    return c_->ReadBody(st_.get(), p);
  }
  base::Error Close() override {
    closed_ = true;
    return nullptr;
  }

 private:
  std::shared_ptr<H2Conn> c_;
  std::shared_ptr<Stream> st_;
  bool closed_ = false;
};

class ResponseWriterH2 final : public ResponseWriter {
 public:
  ResponseWriterH2(H2Conn* c, Stream* st) : c_(c), st_(st), head_(st->req.Method == "HEAD") {}

  http::Header& Header() override { return header_; }

  void WriteHeader(int code) override {
    if (wrote_header_) {
      c_->state().Logf("http2: superfluous response.WriteHeader call");
      return;
    }
    if (code < 100 || code > 999) Fatal(Sprintf("invalid WriteHeader code %d", code));
    if (code < 200) return;  // informational responses are not sent over HTTP/2 here
    wrote_header_ = true;
    status_ = code;
    if (std::string cl = header_.Get("Content-Length"); !cl.empty()) {
      int64_t v = -1;
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      if (ec == std::errc() && p == cl.data() + cl.size() && v >= 0) {
        declared_ = v;
      } else {
        header_.Del("Content-Length");
      }
    }
  }

  io::IoResult Write(std::span<const uint8_t> p) override {
    if (!wrote_header_) WriteHeader(StatusOK);
    if (p.empty()) return {0, nullptr};
    if (!BodyAllowedForStatus(status_)) return {0, ErrBodyNotAllowed};
    if (declared_ >= 0 && written_ + static_cast<int64_t>(p.size()) > declared_) {
      return {0, ErrContentLength};
    }
    written_ += static_cast<int64_t>(p.size());
    if (head_) return {p.size(), nullptr};
    if (!committed_ && buf_.size() + p.size() <= kBufferBeforeCommit) {
      buf_.append(reinterpret_cast<const char*>(p.data()), p.size());
      return {p.size(), nullptr};
    }
    Commit(false);
    if (base::Error e = c_->WriteData(st_, p, false)) return {0, e};
    return {p.size(), nullptr};
  }

  base::Error Flush() override {
    if (!wrote_header_) WriteHeader(StatusOK);
    Commit(false);
    return c_->WriteData(st_, {}, true);
  }

  // After the handler failed: replaces its response with a 500 and returns true, or, once the
  // response header went out, resets the stream (so the client cannot take the body for whole)
  // and returns false.
  bool Fail() {
    if (!committed_) {
      header_ = http::Header();
      buf_.clear();
      wrote_header_ = false;
      declared_ = -1;
      written_ = 0;
      Error(*this, StatusText(StatusInternalServerError), StatusInternalServerError);
      return true;
    }
    c_->Reset(st_, NGHTTP2_INTERNAL_ERROR);
    return false;
  }

  void Finish() {
    if (!wrote_header_) WriteHeader(StatusOK);
    if (!committed_) {
      bool allowed = BodyAllowedForStatus(status_);
      int64_t cl = declared_;
      if (cl < 0 && allowed && (!head_ || written_ > 0)) cl = written_;
      bool no_body = head_ || !allowed || written_ == 0;
      committed_ = true;
      c_->SubmitResponse(st_, status_, header_, cl, no_body);
      if (!no_body) {
        c_->WriteData(
            st_,
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf_.data()), buf_.size()),
            false);
        buf_.clear();
      }
    }
    c_->FinishBody(st_);
  }

 private:
  void Commit(bool) {
    if (committed_) return;
    committed_ = true;
    bool allowed = BodyAllowedForStatus(status_);
    c_->SubmitResponse(st_, status_, header_, declared_, head_ || !allowed);
    if (!buf_.empty()) {
      c_->WriteData(
          st_, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf_.data()), buf_.size()),
          false);
      buf_.clear();
    }
  }

  H2Conn* c_;
  Stream* st_;
  const bool head_;
  http::Header header_;
  int status_ = 0;
  bool wrote_header_ = false;
  bool committed_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string buf_;
};

bool H2Conn::Init() {
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, OnFrameSend);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
  int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return false;
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, srv_.MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(srv_.MaxHeaderBytes)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  return true;
}

void H2Conn::Serve(ConnReader& rd) {
  if (!Init()) return;
  {
    std::lock_guard lock(mu_);
    auto d = rd.Data();
    ssize_t rv = nghttp2_session_mem_recv(session_, d.data(), d.size());
    rd.Consume(d.size());
    if (rv < 0) dead_ = true;
  }
  std::vector<std::shared_ptr<Stream>> start;
  auto afterRecv = [&] {
    {
      std::lock_guard lock(mu_);
      if (calm_ && !stop_) {
        s_.Logf(Sprintf("http2: %s reset too many streams; closing the connection", remote_));
        nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
        stop_ = true;
      }
      TakeWaitingLocked(start);
    }
    StartHandlers(start);
  };
  afterRecv();
  s_.SetState(t_, ConnState::kActive);
  // The callback may run on Shutdown's thread after this connection has ended.
  std::weak_ptr<H2Conn> weak = weak_from_this();
  if (!s_.OnShutdown(c_, [weak] {
        if (auto self = weak.lock()) self->StartShutdown();
      })) {
    StartShutdown();
  }
  SendPending();
  std::vector<uint8_t> buf(32 << 10);
  bool deadline_set = true;  // ServeOne set one for the preface
  for (;;) {
    bool idle;
    {
      std::lock_guard lock(mu_);
      if (dead_ || stop_) break;
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
      if (goaway_ && streams_.empty() && handlers_ == 0) break;
      idle = streams_.empty() && handlers_ == 0;
    }
    Duration idle_timeout = srv_.IdleTimeout > Duration(0) ? srv_.IdleTimeout : srv_.ReadTimeout;
    if (idle && idle_timeout > Duration(0)) {
      c_->SetReadDeadline(Now().Add(idle_timeout));
      deadline_set = true;
    } else if (deadline_set) {
      c_->SetReadDeadline(Time());
      deadline_set = false;
    }
    {
      std::lock_guard lock(mu_);
      if (wake_) {
        wake_ = false;
        deadline_set = true;  // Wake moved the deadline into the past
        continue;
      }
    }
    auto [n, err] = c_->Read(buf);
    if (n > 0) {
      std::lock_guard lock(mu_);
      ssize_t rv = nghttp2_session_mem_recv(session_, buf.data(), n);
      if (rv < 0) {
        s_.Logf(Sprintf("http2: bad input from %s: %s", remote_, nghttp2_strerror(int(rv))));
        stop_ = true;  // the session has queued a GOAWAY, sent below
      }
    }
    if (n > 0) afterRecv();
    SendPending();
    if (err) {
      std::lock_guard lock(mu_);
      if (net::IsTimeout(err) && wake_) {
        wake_ = false;
        deadline_set = true;
        continue;
      }
      if (net::IsTimeout(err) && idle) {
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                              nullptr, 0);
        goaway_ = true;
      }
      stop_ = true;
    }
  }
  SendPending();
  // Stop every stream and wait for their handlers: they use the session.
  std::unique_lock lock(mu_);
  const bool calm = calm_ && !dead_;
  dead_ = true;
  waiting_.clear();
  for (auto& [id, st] : streams_) {
    st->closed = true;
    if (st->cancel) st->cancel();
  }
  streams_.clear();
  cv_.notify_all();
  if (calm) {
    // The GOAWAY is out: end the write side and drop what the client still sends for a moment.
    lock.unlock();
    c_->CloseWrite();
    c_->SetReadDeadline(Now().Add(kCalmLinger));
    while (!c_->Read(buf).err) {
    }
    lock.lock();
  }
  cv_.wait(lock, [&] { return handlers_ == 0; });
  lock.unlock();
  // A SendPending from Shutdown's thread may still be writing; once it is out, none starts.
  std::lock_guard wl(write_mu_);
  lock.lock();
  done_ = true;
}

void H2Conn::StartShutdown() {
  {
    std::lock_guard lock(mu_);
    if (goaway_ || dead_) return;
    goaway_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
  }
  SendPending();
  std::lock_guard lock(mu_);
  WakeLocked();
}

void H2Conn::WakeLocked() {
  if (done_) return;
  wake_ = true;
  c_->SetReadDeadline(Time::Unix(1, 0));
}

void H2Conn::SendPending() {
  std::lock_guard wl(write_mu_);
  bool wake = false;
  for (;;) {
    std::string out;
    {
      std::lock_guard lock(mu_);
      if (dead_) break;
      for (;;) {
        const uint8_t* data;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n <= 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        if (out.size() >= (256 << 10)) break;
      }
      wake = goaway_ && streams_.empty() && handlers_ == 0;
    }
    if (out.empty()) break;
    if (srv_.WriteTimeout > Duration(0)) c_->SetWriteDeadline(Now().Add(srv_.WriteTimeout));
    auto r = c_->Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
    if (r.err) {
      std::lock_guard lock(mu_);
      dead_ = true;
      cv_.notify_all();
      wake = true;
      break;
    }
  }
  if (wake) {
    std::lock_guard lock(mu_);
    WakeLocked();
  }
}

int H2Conn::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* f, void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<Stream>();
  st->id = f->hd.stream_id;
  c->streams_[st->id] = st;
  nghttp2_session_set_stream_user_data(session, st->id, st.get());
  return 0;
}

int H2Conn::OnHeader(nghttp2_session* session, const nghttp2_frame* f, const uint8_t* name,
                     size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, f->hd.stream_id));
  if (!st) return 0;
  std::string_view k = AsView(name, namelen), v = AsView(value, valuelen);
  st->header_bytes += namelen + valuelen + 32;
  if (st->header_bytes > c->srv_.MaxHeaderBytes) return 0;  // answered 431; keep nothing more
  if (k == ":method") {
    st->method = v;
  } else if (k == ":path") {
    st->path = v;
  } else if (k == ":scheme") {
    st->scheme = v;
  } else if (k == ":authority") {
    st->authority = v;
  } else if (k == "host") {
    st->host = v;
  } else if (!k.starts_with(":")) {
    st->req.Header.Add(CanonicalHeaderKey(k), v);
  }
  return 0;
}

int H2Conn::OnFrameRecv(nghttp2_session* session, const nghttp2_frame* f, void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  int32_t id = f->hd.stream_id;
  bool end_stream = f->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (f->hd.type == NGHTTP2_RST_STREAM) {
    c->CountResetLocked();
    return 0;
  }
  if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    c->Dispatch(it->second, end_stream);
    return 0;
  }
  if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) && end_stream) {
    auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
    if (st) {
      st->in_eof = true;
      c->cv_.notify_all();
    }
  }
  return 0;
}

int H2Conn::OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                        size_t len, void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  if (!st || st->in_eof || st->handler_done) {
    nghttp2_session_consume(session, id, len);
    return 0;
  }
  st->in.append(reinterpret_cast<const char*>(data), len);
  st->in_total += static_cast<int64_t>(len);
  c->cv_.notify_all();
  return 0;
}

int H2Conn::OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  it->second->closed = true;
  if (it->second->cancel) it->second->cancel();
  if (auto w = std::find(c->waiting_.begin(), c->waiting_.end(), it->second);
      w != c->waiting_.end()) {
    c->waiting_.erase(w);
  }
  c->streams_.erase(it);
  c->cv_.notify_all();
  return 0;
}

// A response that ended while its request is still open (a refused request whose client has
// more to send, or never ends its side) resets the stream at once: the stream's slot and the
// client's bound are not held for a request nobody will read.
int H2Conn::OnFrameSend(nghttp2_session* session, const nghttp2_frame* f, void*) {
  if ((f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) ||
      !(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  if (nghttp2_session_get_stream_remote_close(session, f->hd.stream_id) == 0) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

ssize_t H2Conn::ReadSource(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* src, void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  auto* st = static_cast<Stream*>(src->ptr);
  size_t avail = st->out.size() - st->out_off;
  size_t n = std::min(avail, length);
  std::memcpy(buf, st->out.data() + st->out_off, n);
  st->out_off += n;
  if (st->out_off == st->out.size()) {
    st->out.clear();
    st->out_off = 0;
  }
  c->cv_.notify_all();
  if (n == 0 && !st->out_eof) {
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  if (st->out_eof && st->out_off == st->out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void H2Conn::Dispatch(std::shared_ptr<Stream> st, bool end_stream) {
  Request& r = st->req;
  if (st->header_bytes > srv_.MaxHeaderBytes) {
    static const std::string status = ":status", code = "431";
    nghttp2_nv nv = MakeNV(status, code);
    nghttp2_submit_response(session_, st->id, &nv, 1, nullptr);
    return;
  }
  if (st->method.empty() || (st->method != "CONNECT" && st->path.empty()) ||
      !ValidMethod(st->method)) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  r.Method = st->method;
  r.Proto = "HTTP/2.0";
  r.ProtoMajor = 2;
  r.ProtoMinor = 0;
  r.RemoteAddr = remote_;
  r.Host = !st->authority.empty() ? st->authority : st->host;
  if (r.Method == "CONNECT" && st->path.empty()) {
    r.URL.Host = st->authority;
    r.RequestURI = st->authority;
  } else {
    auto u = ParseRequestURI(st->path);
    if (!u) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_PROTOCOL_ERROR);
      return;
    }
    r.URL = std::move(*u);
    r.RequestURI = st->path;
  }
  if (end_stream) {
    st->in_eof = true;
    r.ContentLength = 0;
  } else {
    r.ContentLength = -1;
    std::string cl = r.Header.Get("Content-Length");
    int64_t v = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (!cl.empty() && ec == std::errc() && p == cl.data() + cl.size() && v >= 0) {
      r.ContentLength = v;
    }
    r.Body = std::make_unique<H2Body>(shared_from_this(), st);
  }
  waiting_.push_back(std::move(st));
}

void H2Conn::TakeWaitingLocked(std::vector<std::shared_ptr<Stream>>& start) {
  const int limit = static_cast<int>(std::max<uint32_t>(1, srv_.MaxConcurrentStreams));
  while (!waiting_.empty() && handlers_ < limit && !dead_ && !stop_) {
    std::shared_ptr<Stream> st = std::move(waiting_.front());
    waiting_.pop_front();
    if (st->closed) continue;
    if (srv_.AdmitStream && !srv_.AdmitStream(*c_)) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
      continue;
    }
    auto [ctx, cancel] = WithCancel(ctx_);
    st->cancel = cancel;
    st->req = std::move(st->req).WithContext(ctx);
    handlers_++;
    start.push_back(std::move(st));
  }
}

void H2Conn::StartHandlers(std::vector<std::shared_ptr<Stream>>& start) {
  for (auto& st : start) {
    s_.Pool().Submit([self = shared_from_this(), st = std::move(st)] { self->RunHandler(st); });
  }
  start.clear();
}

void H2Conn::CountResetLocked() {
  const int64_t now = MonoNanos();
  reset_budget_ = std::min(
      kResetBurst, reset_budget_ + static_cast<double>(now - reset_at_) * kResetsPerSecond / 1e9);
  reset_at_ = now;
  reset_budget_ -= 1;
  if (reset_budget_ < 0) calm_ = true;
}

void H2Conn::RunHandler(std::shared_ptr<Stream> st) {
  {
    ResponseWriterH2 w(this, st.get());
    bool ok = CatchHandler(s_, st->req, [&] {
      if (srv_.Handler) {
        srv_.Handler(w, st->req);
      } else {
        NotFound(w, st->req);
      }
    });
    if (ok || w.Fail()) w.Finish();
  }
  st->req.Body->Close();
  st->cancel();
  SendPending();
  {
    std::lock_guard lock(mu_);
    // Body bytes nobody will read still return their flow-control window, now and as they
    // arrive, so that the connection's window does not shrink for good.
    st->handler_done = true;
    if (!st->in.empty() && !st->closed && !dead_) {
      nghttp2_session_consume(session_, st->id, st->in.size());
    }
    st->in.clear();
    st->req = Request();  // drops the body's references to the stream and the connection
  }
  SendPending();
  if (srv_.StreamDone && srv_.AdmitStream) srv_.StreamDone(*c_);
  // Once the count drops, the reader may return and the net::Conn may go: what follows touches
  // it only through SendPending, which writes only while the reader has not begun its end. The
  // reader re-checks its state after a wake, and a graceful close waits for the last handler.
  // The slot goes to the next waiting stream, if any.
  std::vector<std::shared_ptr<Stream>> start;
  {
    std::lock_guard lock(mu_);
    handlers_--;
    TakeWaitingLocked(start);
    if (goaway_ && streams_.empty() && handlers_ == 0) WakeLocked();
    cv_.notify_all();
  }
  StartHandlers(start);
  SendPending();  // the refusals of streams the slot was offered to
}

io::IoResult H2Conn::ReadBody(Stream* st, std::span<uint8_t> p) {
  if (p.empty()) return {0, nullptr};
  size_t n;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !st->in.empty() || st->in_eof || st->closed || dead_; });
    if (srv_.MaxBodyBytes > 0 && st->in_total > srv_.MaxBodyBytes) return {0, ErrBodyTooLarge};
    if (st->in.empty()) {
      if (st->in_eof) return {0, io::ErrEOF};
      return {0, Errorf("http2: stream closed before the request body ended: %w",
                        io::ErrUnexpectedEOF)};
    }
    n = std::min(p.size(), st->in.size());
    std::memcpy(p.data(), st->in.data(), n);
    st->in.erase(0, n);
    if (!st->closed && !dead_) nghttp2_session_consume(session_, st->id, n);
  }
  SendPending();
  return {n, nullptr};
}

void H2Conn::SubmitResponse(Stream* st, int code, const http::Header& h, int64_t content_length,
                            bool end_stream) {
  std::vector<std::string> store;
  store.reserve(2 * (h.Len() + 4) + 8);
  std::vector<nghttp2_nv> nva;
  auto add = [&](std::string k, std::string v) {
    store.push_back(std::move(k));
    store.push_back(std::move(v));
    nva.push_back(MakeNV(store[store.size() - 2], store.back()));
  };
  add(":status", std::to_string(code));
  bool has_date = false;
  for (auto& [k, vals] : h) {
    std::string lk = k;
    std::transform(lk.begin(), lk.end(), lk.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (lk == "connection" || lk == "keep-alive" || lk == "proxy-connection" ||
        lk == "transfer-encoding" || lk == "upgrade" || lk == "content-length" || lk.empty() ||
        !ValidMethod(lk)) {
      continue;
    }
    if (lk == "date") has_date = true;
    for (auto& v : vals) {
      std::string sv = v;
      for (char& ch : sv) {
        if (ch == '\r' || ch == '\n' || ch == '\0') ch = ' ';
      }
      add(lk, std::move(sv));
    }
  }
  if (!has_date) add("date", std::string(HTTPDate()));
  if (content_length >= 0 && BodyAllowedForStatus(code)) {
    add("content-length", std::to_string(content_length));
  }
  {
    std::lock_guard lock(mu_);
    if (st->closed || dead_) return;
    st->submitted = true;
    if (end_stream) {
      nghttp2_submit_response(session_, st->id, nva.data(), nva.size(), nullptr);
    } else {
      nghttp2_data_provider dp;
      dp.source.ptr = st;
      dp.read_callback = ReadSource;
      nghttp2_submit_response(session_, st->id, nva.data(), nva.size(), &dp);
    }
  }
  SendPending();
}

base::Error H2Conn::WriteData(Stream* st, std::span<const uint8_t> p, bool flush) {
  {
    std::unique_lock lock(mu_);
    if (!p.empty()) {
      cv_.wait(lock, [&] {
        return st->out.size() - st->out_off < kMaxPendingOutput || st->closed || dead_;
      });
      if (st->closed || dead_) return Errorf("http2: stream closed");
      st->out.append(reinterpret_cast<const char*>(p.data()), p.size());
    }
    if (st->closed || dead_) return Errorf("http2: stream closed");
    ResumeLocked(st);
  }
  if (!p.empty() || flush) SendPending();
  return nullptr;
}

void H2Conn::Reset(Stream* st, uint32_t code) {
  {
    std::lock_guard lock(mu_);
    if (st->closed || dead_) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, code);
  }
  SendPending();
}

void H2Conn::FinishBody(Stream* st) {
  {
    std::lock_guard lock(mu_);
    if (!st->submitted || st->closed) return;
    st->out_eof = true;
    ResumeLocked(st);
  }
  SendPending();
}

}  // namespace

void ServeH2(ServerState& s, net::Conn* c, TrackedConn* t, ConnReader& rd) {
  auto conn = std::make_shared<H2Conn>(s, c, t);
  conn->Serve(rd);
}

}  // namespace base::http::detail
