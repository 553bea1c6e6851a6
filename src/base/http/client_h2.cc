// The HTTP/2 client over one Conn, through an nghttp2 client session.
//
// Threads: a reader feeds received bytes to the session; a writer drains the session's output
// to the Conn, so that neither ever blocks the other (a synchronous pipe would otherwise
// deadlock with both peers writing). Callers' threads submit requests and read bodies; a
// request body is pumped by a thread of its own. All session calls happen under mu.
// Flow control follows the reader: received DATA is acknowledged (WINDOW_UPDATE) only when the
// application has read it.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/http/client_internal.h"
#include "base/http/status.h"
#include "base/http/transport.h"

namespace base::http {

namespace {

// Multiplexes requests over one connection and hands each response back with a body that streams.
// NewClientConn sets up the session and starts the reader and writer; RoundTrip submits a request,
// then sleeps on cv until the session callbacks, run by the reader, mark the stream's headers done
// or failed. The H2Stream is the meeting point: callbacks fill it, H2Body drains it, and PumpBody
// feeds its outgoing side, with cv announcing changes to it. Whatever may give the session
// something to send must be followed by KickLocked, or the writer sleeps on. Close has to join
// both threads before Impl is destroyed.
constexpr int32_t kStreamWindow = 4 << 20;
// Four streams with 4 MiB unread each (4 x 4 = 16) use up this window, and then no stream on the
// connection receives data until a body is read or dropped.
constexpr int32_t kConnWindow = 16 << 20;
// A threshold rather than a hard cap: PumpBody adds up to 16 KiB once the queue is below it, so an
// open stream can hold 65535 + 16384 = 81919 bytes.
constexpr size_t kBodyBuffer = 64 << 10;  // request body bytes queued per stream

// Shared by the streams map, the body, the pump and the context watcher, so it outlives the
// session's own record of the stream. The session keeps a raw pointer to it, which stays valid
// because the map entry is dropped in OnStreamClose and not before.
struct H2Stream {
  int32_t id = -1;
  // The response; guarded by Impl::mu.
  int status = 0;
  Header header;
  bool headers_done = false;
  bool in_trailer = false;
  // Counts the final header and the trailer together; an informational response sets it back to
  // zero.
  size_t header_bytes = 0;
  std::string data;          // received, not yet read
  bool eof = false;          // END_STREAM seen
  bool closed = false;       // the session forgot the stream
  bool body_closed = false;  // the reader gave up on the body
  // Tells a stream the server has begun to answer from one it may never have processed, which
  // decides whether a failure can be reported as retryable.
  bool got_frame = false;
  base::Error err;
  std::shared_ptr<Header> trailer = std::make_shared<Header>();
  // The request body; guarded by Impl::mu.
  std::string out;
  bool out_eof = false;
  // Set when ReadBody found nothing to send. The session then stops asking for this stream's data
  // until PumpBody resumes it.
  bool deferred = false;
  bool pumping = false;
  base::Error body_err;
  std::shared_ptr<io::ReadCloser> req_body;

  bool Finished() const { return eof || err; }
};

std::string ToLower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF, which bytes above 127 become where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Matches the canonical spelling only, so "connection" would pass. Host and Content-Length are
// listed because RoundTrip sends them itself, as :authority and from ContentLength.
bool IsConnectionSpecific(std::string_view canonical) {
  return canonical == "Connection" || canonical == "Keep-Alive" ||
         canonical == "Proxy-Connection" || canonical == "Transfer-Encoding" ||
         canonical == "Upgrade" || canonical == "Host" || canonical == "Content-Length";
}

}  // namespace

// Held by shared_ptr from the connection, the bodies and the detached pumps, so the session
// survives until the last of them is finished with it.
struct H2ClientConn::Impl {
  std::unique_ptr<net::Conn> conn;
  Options opts;
  std::mutex mu;
  std::condition_variable cv;                            // stream state changed
  std::condition_variable write_cv;                      // output may be pending
  nghttp2_session* session = nullptr;                    // guarded by mu
  std::map<int32_t, std::shared_ptr<H2Stream>> streams;  // guarded by mu
  bool goaway = false;                                   // guarded by mu
  int32_t goaway_last = INT32_MAX;                       // guarded by mu
  base::Error conn_err;                                  // guarded by mu: the connection is dead
  bool closing = false;                                  // guarded by mu
  bool want_write = false;                               // guarded by mu
  bool writer_done = false;                              // guarded by mu
  std::thread reader, writer;

  ~Impl() {
    if (session) nghttp2_session_del(session);
  }

  // The flag is what counts, not the notification: a kick that arrives while the writer is in
  // WriteString is still seen at its next wait.
  void KickLocked() {
    want_write = true;
    write_cv.notify_one();
  }

  // Fails every open stream and marks the connection dead.
  void FailLocked(base::Error err) {
    // The first cause is kept, so errors that merely follow from closing the Conn do not replace
    // it.
    if (!conn_err) conn_err = err;
    for (auto& [id, st] : streams) {
      if (st->Finished()) continue;
      // With goaway_last 5, an unanswered stream 7 was not processed and gets the retryable error,
      // while stream 5 may have been acted on and gets the plain one.
      bool unprocessed = !st->got_frame && (goaway ? id > goaway_last : false);
      st->err = unprocessed ? Errorf("%w: %w", detail::ErrH2Retry, err) : err;
    }
    cv.notify_all();
    write_cv.notify_all();
    // Closing the Conn also gets a reader blocked in Read to return, which Close relies on when it
    // joins the thread.
    conn->Close();
  }

  void ReaderLoop() {
    std::vector<uint8_t> buf(64 << 10);
    for (;;) {
      // Reads without mu, so a silent server does not hold up submitters or the writer.
      auto r = conn->Read(buf);
      std::lock_guard lock(mu);
      // Bytes are processed before the error is looked at, since one Read may return both and the
      // bytes may complete a response.
      if (r.n > 0 && !conn_err) {
        ssize_t rv = nghttp2_session_mem_recv(session, buf.data(), r.n);
        if (rv < 0) {
          FailLocked(Errorf("http2: %s", nghttp2_strerror(static_cast<int>(rv))));
          return;
        }
        // Received frames can call for output, such as SETTINGS and PING acknowledgements, or open
        // a window that was holding back request data.
        KickLocked();
        cv.notify_all();
      }
      if (r.err || conn_err) {
        if (!conn_err) {
          base::Error err = r.err == io::ErrEOF ? NewError("http2: server closed the connection")
                                                : Errorf("http2: reading: %w", r.err);
          if (closing) err = net::ErrClosed;
          FailLocked(err);
        }
        return;
      }
    }
  }

  void WriterLoop() {
    std::unique_lock lock(mu);
    std::string buf;
    for (;;) {
      write_cv.wait(lock, [&] { return want_write || conn_err; });
      if (conn_err) break;
      // Cleared before draining, so that a request submitted during the unlocked write below sets
      // it again and is not lost.
      want_write = false;
      buf.clear();
      for (;;) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session, &data);
        if (n < 0) {
          FailLocked(Errorf("http2: %s", nghttp2_strerror(static_cast<int>(n))));
          break;
        }
        if (n == 0) break;
        // Copied because the session's buffer is valid only until the next
        // nghttp2_session_mem_send, and other threads may use the session once mu is released.
        buf.append(reinterpret_cast<const char*>(data), n);
        // Batches end at the first chunk reaching 256 KiB, which bounds the memory used and gives
        // other threads a turn at mu. The flag set here brings the loop back without waiting for a
        // kick.
        if (buf.size() >= (256 << 10)) {
          want_write = true;  // more after this batch
          break;
        }
      }
      if (conn_err) break;
      cv.notify_all();  // request bodies may have room again
      if (!buf.empty()) {
        lock.unlock();
        auto w = conn->WriteString(buf);
        lock.lock();
        if (w.err) {
          if (!conn_err) FailLocked(Errorf("http2: writing: %w", w.err));
          break;
        }
      }
      // On a graceful close the writer leaves once the session has nothing more to send, which
      // means the GOAWAY has been written.
      if (closing && !want_write && !nghttp2_session_want_write(session)) break;
    }
    writer_done = true;
    cv.notify_all();
  }

  // Null when the session does not know the stream, for example after it was closed, so the
  // callbacks check the result.
  H2Stream* StreamOf(int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  // ---- nghttp2 callbacks (under mu) ----

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    if (auto* st = self->StreamOf(f->hd.stream_id)) {
      st->got_frame = true;
      // A header block after the final header is the trailer. An informational block leaves
      // headers_done false, so the block after it still counts as the response header.
      st->in_trailer = st->headers_done;
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    auto* st = self->StreamOf(f->hd.stream_id);
    if (!st) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    // Uses HTTP/2's own measure of a header list, 32 bytes of overhead per field: ":status" with
    // "200" counts as 7 + 3 + 32 = 42.
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > self->opts.MaxHeaderBytes) {
      st->err = NewError("http2: response header too large");
      // This return value makes the session reset just this stream; the other streams on the
      // connection carry on. The error is stored first so that OnStreamClose keeps it instead of
      // reporting a plain reset.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (st->in_trailer) {
      if (!n.starts_with(":")) st->trailer->Add(CanonicalHeaderKey(n), v);
      return 0;
    }
    if (n == ":status") {
      int code = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), code);
      // The whole value must be a three-character number: "20x" stops parsing at the x, and "0200"
      // is too long.
      if (ec != std::errc() || p != v.data() + v.size() || v.size() != 3) {
        st->err = Errorf("%w: bad :status %q", ErrMalformedResponse, v);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      st->status = code;
    } else if (!n.starts_with(":")) {
      st->header.Add(CanonicalHeaderKey(n), v);
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    switch (f->hd.type) {
      case NGHTTP2_HEADERS: {
        auto* st = self->StreamOf(f->hd.stream_id);
        if (!st) break;
        if (!st->headers_done) {
          if (st->status >= 100 && st->status < 200) {
            // Informational: wait for the final header.
            st->status = 0;
            st->header = Header();
            st->header_bytes = 0;
          } else if (st->status == 0) {
            st->err = Errorf("%w: no :status", ErrMalformedResponse);
          } else {
            st->headers_done = true;
          }
        }
        if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) st->eof = true;
        self->cv.notify_all();
        break;
      }
      case NGHTTP2_DATA: {
        auto* st = self->StreamOf(f->hd.stream_id);
        if (st && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) st->eof = true;
        self->cv.notify_all();
        break;
      }
      case NGHTTP2_GOAWAY:
        self->goaway = true;
        // Streams above this id were not processed by the server. RoundTrip also refuses new
        // requests from here on, while lower streams may still complete.
        self->goaway_last = f->goaway.last_stream_id;
        self->cv.notify_all();
        break;
      default:
        break;
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* ud) {
    auto* self = static_cast<Impl*>(ud);
    auto* st = self->StreamOf(id);
    if (!st || st->body_closed) {
      // Automatic window updates are off, so dropped bytes have to be given back by hand or the
      // connection's window would shrink for good. The stream's own window no longer matters.
      nghttp2_session_consume_connection(s, len);
      return 0;
    }
    st->got_frame = true;
    st->data.append(reinterpret_cast<const char*>(data), len);
    self->cv.notify_all();
    return 0;
  }

  static int OnStreamClose(nghttp2_session* s, int32_t id, uint32_t code, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    auto it = self->streams.find(id);
    if (it == self->streams.end()) return 0;
    // This copy keeps the stream alive after the erase, which may drop the last other reference.
    auto st = it->second;
    self->streams.erase(it);
    st->closed = true;
    // A stream that ended normally or already has an error keeps its outcome; otherwise readers
    // would see a reset after a complete response.
    if (!st->eof && !st->err) {
      if (code == NGHTTP2_REFUSED_STREAM ||
          (!st->got_frame && self->goaway && id > self->goaway_last)) {
        st->err = Errorf("%w: stream %d refused", detail::ErrH2Retry, id);
      } else {
        st->err = Errorf("http2: stream %d reset: %s", id, nghttp2_http2_strerror(code));
      }
    }
    // Bytes the application will not read still count against the connection window.
    if (st->body_closed && !st->data.empty()) {
      nghttp2_session_consume_connection(s, st->data.size());
      st->data.clear();
    }
    self->cv.notify_all();
    return 0;
  }

  // Called by the session from the writer's nghttp2_session_mem_send. With 20000 bytes queued and
  // a length of 16384, it copies 16384 and leaves 3616 for the next call.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* src, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    auto* st = static_cast<H2Stream*>(src->ptr);
    // A request body that could not be read must not look complete to the server, so the stream is
    // reset instead of ended.
    if (st->body_err) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (st->out.empty()) {
      if (st->out_eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    size_t n = std::min(length, st->out.size());
    std::memcpy(buf, st->out.data(), n);
    st->out.erase(0, n);
    // Marking the end together with the last bytes saves an empty DATA frame.
    if (st->out.empty() && st->out_eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
    self->cv.notify_all();
    return static_cast<ssize_t>(n);
  }

  // Consumes n bytes the application read from st.
  void ConsumeLocked(H2Stream& st, size_t n) {
    if (n == 0) return;
    // A closed stream has no window left to update, but its bytes still count against the
    // connection's.
    if (st.closed) {
      nghttp2_session_consume_connection(session, n);
    } else {
      nghttp2_session_consume(session, st.id, n);
    }
    KickLocked();
  }

  // Resets a stream the application gave up on.
  void CancelLocked(H2Stream& st, base::Error err) {
    if (!st.err) st.err = err;
    st.body_closed = true;
    if (!st.data.empty()) {
      ConsumeLocked(st, st.data.size());
      st.data.clear();
    }
    if (!st.closed && !conn_err) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
      KickLocked();
    }
    cv.notify_all();
  }
};

namespace {

using Impl = H2ClientConn::Impl;

// Pumps a request body into its stream, on its own thread.
void PumpBody(std::shared_ptr<Impl> impl, std::shared_ptr<H2Stream> st) {
  std::vector<uint8_t> buf(16 << 10);
  // A reference of its own, because st->req_body is reset below before the body is closed.
  auto body = st->req_body;
  for (;;) {
    // Runs without mu, as the application's body may block for long. Finish and RoundTrip end such
    // a wait by closing the body.
    auto r = body->Read(buf);
    std::unique_lock lock(impl->mu);
    impl->cv.wait(lock, [&] {
      return st->out.size() < kBodyBuffer || st->Finished() || st->closed || impl->conn_err;
    });
    if (st->closed || impl->conn_err || st->err) break;
    if (r.n > 0) st->out.append(reinterpret_cast<const char*>(buf.data()), r.n);
    bool stop = false;
    if (r.err == io::ErrEOF) {
      st->out_eof = true;
      stop = true;
    } else if (r.err) {
      st->body_err = Errorf("http2: reading request body: %w", r.err);
      stop = true;
    }
    // Must come after the bytes or the end mark are stored, or ReadBody would find nothing again
    // and defer once more.
    if (st->deferred) {
      st->deferred = false;
      nghttp2_session_resume_data(impl->session, st->id);
    }
    impl->KickLocked();
    if (stop) break;
  }
  {
    std::lock_guard lock(impl->mu);
    st->pumping = false;
    st->req_body.reset();
  }
  body->Close();
}

// Holds the connection object until the body is finished, so that dropping every other reference
// does not close the connection in the middle of a response.
class H2Body final : public io::ReadCloser {
 public:
  H2Body(std::shared_ptr<H2ClientConn> cc, std::shared_ptr<Impl> impl, std::shared_ptr<H2Stream> st,
         std::function<bool()> stop_watch)
      : cc_(std::move(cc)),
        impl_(std::move(impl)),
        st_(std::move(st)),
        stop_(std::move(stop_watch)) {}
  ~H2Body() override { Close(); }

  io::IoResult Read(std::span<uint8_t> p) override {
    if (done_) return {0, closed_ ? ErrBodyReadAfterClose : io::ErrEOF};
    // An empty buffer returns at once; below it could wait for data it has no room to take.
    if (p.empty()) return {};
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return !st_->data.empty() || st_->Finished(); });
    // Buffered data goes out before any end or error, so bytes received ahead of a reset still
    // reach the application.
    if (!st_->data.empty()) {
      size_t n = std::min(p.size(), st_->data.size());
      std::memcpy(p.data(), st_->data.data(), n);
      st_->data.erase(0, n);
      impl_->ConsumeLocked(*st_, n);
      return {n, nullptr};
    }
    base::Error err = st_->err ? st_->err : io::ErrEOF;
    // Finish locks mu itself, and std::mutex is not recursive.
    lock.unlock();
    Finish();
    return {0, err};
  }

  base::Error Close() override {
    if (closed_) return nullptr;
    closed_ = true;
    if (!done_) {
      std::lock_guard lock(impl_->mu);
      // A body read to its end needs no reset. Otherwise the server is told to stop, and unread
      // bytes are returned to the flow-control window.
      if (!st_->eof || !st_->data.empty()) {
        impl_->CancelLocked(*st_, ErrBodyReadAfterClose);
      }
    }
    Finish();
    return nullptr;
  }

 private:
  void Finish() {
    if (done_) return;
    done_ = true;
    if (stop_) std::exchange(stop_, nullptr)();
    std::shared_ptr<io::ReadCloser> body;
    {
      std::lock_guard lock(impl_->mu);
      if (st_->pumping) body = st_->req_body;
      if (!st_->closed && !st_->eof) impl_->CancelLocked(*st_, ErrBodyReadAfterClose);
    }
    // The response is over while the request body is still being read: unblock the pump.
    if (body) body->Close();
    // Done with mu free: this may be the last reference, and the destructor then runs Close, which
    // locks mu and joins both threads.
    cc_.reset();
  }

  std::shared_ptr<H2ClientConn> cc_;
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<H2Stream> st_;
  std::function<bool()> stop_;
  bool done_ = false;
  bool closed_ = false;
};

// Points at the caller's strings. Without the no-copy flags nghttp2 copies them at submission, so
// they need to live just that long.
nghttp2_nv NV(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

H2ClientConn::H2ClientConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

H2ClientConn::~H2ClientConn() { Close(); }

base::Error H2ClientConn::Close() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    // Both threads are already joined, so a repeated Close, such as the destructor's, does
    // nothing.
    if (!m.reader.joinable() && !m.writer.joinable()) return nullptr;
    if (!m.conn_err && !m.closing) {
      m.closing = true;
      nghttp2_session_terminate_session(m.session, NGHTTP2_NO_ERROR);
      m.KickLocked();
    }
  }
  // Give the GOAWAY a moment to leave, then cut the connection.
  m.conn->SetWriteDeadline(Now().Add(Second));
  {
    std::unique_lock lock(m.mu);
    m.cv.wait_for(lock, std::chrono::seconds(2), [&] { return m.writer_done || m.conn_err; });
    // Even after a clean GOAWAY this is needed: it fails the streams still open and closes the
    // Conn under the reader.
    if (!m.conn_err) m.FailLocked(net::ErrClosed);
  }
  if (m.writer.joinable()) m.writer.join();
  if (m.reader.joinable()) m.reader.join();
  return nullptr;
}

// A snapshot: the state can change before the caller acts on it, which is why RoundTrip checks
// again under its own lock.
bool H2ClientConn::CanTakeNewRequest() const {
  std::lock_guard lock(impl_->mu);
  return !impl_->goaway && !impl_->conn_err && !impl_->closing &&
         nghttp2_session_get_next_stream_id(impl_->session) < (1u << 31) - 2;
}

// Counts streams until the session closes them, so one whose response is complete but whose upload
// is not still counts.
int H2ClientConn::ActiveStreams() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->streams.size());
}

// Takes over the request body: it is closed on each early return, or moved to the pump and
// replaced by NoBody.
Result<Response> H2ClientConn::RoundTrip(Request& req) {
  Impl& m = *impl_;
  const base::Context& ctx = req.Context();
  if (base::Error err = detail::ValidateHeader(req.Header)) {
    req.Body->Close();
    return Unexpected(err);
  }
  std::string scheme = req.URL.Scheme.empty() ? "http" : req.URL.Scheme;
  std::string authority = req.Host.empty() ? req.URL.Host : req.Host;
  std::string path = req.URL.RequestURI();
  bool gzip = m.opts.Compression && detail::WantGzip(req);
  // A negative length means a body of unknown size, sent without content-length. A POST of length
  // 0 sends "content-length: 0" and no body; a GET of length 0 sends neither.
  bool has_body = req.ContentLength != 0;
  std::string length;
  if (req.ContentLength > 0 ||
      (req.ContentLength == 0 &&
       (req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH"))) {
    length = Sprintf("%d", req.ContentLength);
  }
  // Names are lower case on the wire; keep the strings alive while the nv array is used.
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [k, vs] : req.Header) {
    if (IsConnectionSpecific(k)) continue;
    std::string lk = ToLower(k);
    for (const auto& v : vs) {
      // HTTP/2 allows TE with no value other than "trailers".
      if (k == "Te" && ToLower(v) != "trailers") continue;
      fields.emplace_back(lk, v);
    }
  }
  std::vector<nghttp2_nv> nva;
  nva.push_back(NV(":method", req.Method));
  // A CONNECT request in HTTP/2 names its target in :authority alone and must leave out :scheme
  // and :path.
  if (req.Method != "CONNECT") {
    nva.push_back(NV(":scheme", scheme));
    nva.push_back(NV(":path", path));
  }
  nva.push_back(NV(":authority", authority));
  for (const auto& [k, v] : fields) nva.push_back(NV(k, v));
  if (gzip) nva.push_back(NV("accept-encoding", "gzip"));
  if (!length.empty()) nva.push_back(NV("content-length", length));

  auto head = detail::CloneHead(req);
  auto st = std::make_shared<H2Stream>();
  {
    std::lock_guard lock(m.mu);
    if (m.conn_err || m.goaway || m.closing) {
      req.Body->Close();
      base::Error cause = m.conn_err ? m.conn_err : NewError("http2: connection is going away");
      // Nothing was submitted yet, so the request is marked as fit for another connection.
      return Unexpected(Errorf("%w: %w", detail::ErrH2Retry, cause));
    }
    nghttp2_data_provider prd;
    prd.source.ptr = st.get();
    prd.read_callback = &Impl::ReadBody;
    int32_t id = nghttp2_submit_request(m.session, nullptr, nva.data(), nva.size(),
                                        has_body ? &prd : nullptr, st.get());
    if (id < 0) {
      req.Body->Close();
      return Unexpected(Errorf("http2: submitting request: %s", nghttp2_strerror(id)));
    }
    st->id = id;
    // The id exists only after submission, but callbacks run under mu, so none can see the stream
    // before it is registered here.
    m.streams[id] = st;
    if (has_body) {
      st->req_body = std::shared_ptr<io::ReadCloser>(std::move(req.Body));
      st->pumping = true;
    }
    m.KickLocked();
  }
  if (has_body) {
    req.Body = NoBody();
    std::thread(PumpBody, impl_, st).detach();
  } else {
    req.Body->Close();
  }

  std::weak_ptr<Impl> weak = impl_;
  std::function<bool()> stop_watch;
  if (!ctx.Done().IsNil()) {
    // The weak reference keeps a long-lived context from holding the connection's state in memory.
    stop_watch = AfterFunc(ctx, [weak, st, ctx] {
      auto impl = weak.lock();
      if (!impl) return;
      std::lock_guard lock(impl->mu);
      if (!st->Finished()) impl->CancelLocked(*st, ctx.Err());
    });
  }

  {
    std::unique_lock lock(m.mu);
    auto ready = [&] { return st->headers_done || st->err; };
    if (m.opts.ResponseHeaderTimeout > Duration()) {
      auto d = std::chrono::nanoseconds(m.opts.ResponseHeaderTimeout.Nanoseconds());
      if (!m.cv.wait_for(lock, d, ready)) {
        m.CancelLocked(*st, NewError("net/http: timeout awaiting response headers"));
      }
    } else {
      m.cv.wait(lock, ready);
    }
    // Headers take precedence over an error: if both are present the response is returned, and the
    // body's reads report the failure.
    if (!st->headers_done) {
      base::Error err = st->err;
      std::shared_ptr<io::ReadCloser> body = st->pumping ? st->req_body : nullptr;
      lock.unlock();
      if (stop_watch) stop_watch();
      // The pump may be blocked reading a body nobody needs now; closing it lets that thread
      // finish.
      if (body) body->Close();
      return Unexpected(err);
    }
  }

  Response resp;
  resp.StatusCode = st->status;
  resp.Status = Sprintf("%d %s", st->status, StatusText(st->status));
  resp.Proto = "HTTP/2.0";
  resp.ProtoMajor = 2;
  resp.ProtoMinor = 0;
  {
    std::lock_guard lock(m.mu);
    resp.Header = st->header;
  }
  resp.TLS = m.opts.TLS;
  resp.Request = std::move(head);
  std::string cl = resp.Header.Get("Content-Length");
  int64_t n = -1;
  if (!cl.empty()) {
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    // Anything but a whole non-negative number counts as unknown: "12x" and "-5" both give -1.
    if (ec != std::errc() || p != cl.data() + cl.size() || n < 0) n = -1;
  }
  resp.ContentLength = n;
  {
    std::lock_guard lock(m.mu);
    if (st->eof && st->data.empty() && resp.ContentLength < 0) resp.ContentLength = 0;
    // From now on trailer fields go where the response shows them.
    auto trailer = resp.TrailerStore();
    // Trailer fields may have arrived already. Copying them and switching the pointer under one
    // lock means none is lost to a concurrent OnHeader.
    for (const auto& [k, vs] : *st->trailer) {
      for (const auto& v : vs) trailer->Add(k, v);
    }
    st->trailer = trailer;
  }
  resp.Body = std::make_unique<H2Body>(shared_from_this(), impl_, st, std::move(stop_watch));
  if (req.Method == "HEAD") {
    // Closing releases the context watcher and resets the stream if the server has not ended it.
    resp.Body->Close();
    resp.Body = NoBody();
  }
  detail::MaybeDecodeGzip(resp, gzip);
  return resp;
}

Result<std::shared_ptr<H2ClientConn>> NewClientConn(std::unique_ptr<net::Conn> conn) {
  return NewClientConn(std::move(conn), H2ClientConn::Options{});
}

Result<std::shared_ptr<H2ClientConn>> NewClientConn(std::unique_ptr<net::Conn> conn,
                                                    H2ClientConn::Options opts) {
  if (!conn) return Unexpected(NewError("http2: no connection"));
  auto impl = std::make_shared<Impl>();
  impl->conn = std::move(conn);
  impl->opts = std::move(opts);

  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Impl::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Impl::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Impl::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Impl::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Impl::OnStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // Assumed until the server's SETTINGS give the real limit; requests beyond the limit wait inside
  // the session.
  nghttp2_option_set_peer_max_concurrent_streams(opt, 100);
  int rv = nghttp2_session_client_new2(&impl->session, cbs, impl.get(), opt);
  nghttp2_option_del(opt);
  // The session keeps its own copy of the callbacks, so both helper objects can go, whether or not
  // creation succeeded.
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return Unexpected(Errorf("http2: %s", nghttp2_strerror(rv)));

  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<uint32_t>(std::min<size_t>(impl->opts.MaxHeaderBytes, UINT32_MAX))},
  };
  nghttp2_submit_settings(impl->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // Stream 0 stands for the connection, whose window SETTINGS cannot change, so it is raised
  // separately.
  nghttp2_session_set_local_window_size(impl->session, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  // Makes the writer's first pass send the client preface and SETTINGS. No lock is needed, as
  // neither thread has started.
  impl->want_write = true;

  // The threads get a plain pointer, since a shared one would let them keep Impl alive themselves.
  // It stays valid because Close joins them first.
  Impl* raw = impl.get();
  impl->writer = std::thread([raw] { raw->WriterLoop(); });
  impl->reader = std::thread([raw] { raw->ReaderLoop(); });
  return std::make_shared<H2ClientConn>(std::move(impl));
}

}  // namespace base::http
