// HTTP/1.x connections: Beast's request parser and response serializer over our own Conn.
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/http/beast_guard.h"
#include "base/http/handler.h"
#include "base/http/request.h"
#include "base/http/server_internal.h"
#include "base/http/status.h"

namespace base::http::detail {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Writes before the first flush are held this long, so that a small response gets a
// Content-Length instead of chunked framing.
constexpr size_t kBufferBeforeCommit = 4096;
// The background read starts once a handler has run this long: most handlers finish sooner,
// and for them the read's thread hand-off and deadline changes would cost more than the
// request itself.
constexpr int64_t kBackgroundReadDelayNs = 5'000'000;
// After the handler, up to this much of an unread request body is read and dropped to keep the
// connection; a longer body closes it.
constexpr size_t kMaxPostHandlerRead = 256 << 10;
// A body of at least this length is read with polling after traffic, for this long.
constexpr int64_t kBulkBody = 1 << 20;
constexpr Duration kBulkBodyReadPoll = 200 * Microsecond;
// A body read of at least this many bytes with nothing buffered reads the socket into the
// handler's buffer; a smaller one fills the connection's buffer first.
constexpr size_t kDirectBodyRead = 16 << 10;

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value holds token (case-insensitively).
bool HasToken(std::string_view v, std::string_view token) {
  while (!v.empty()) {
    size_t comma = v.find(',');
    if (IEquals(Trim(v.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

bool ValidFieldName(std::string_view k) { return ValidMethod(k); }

// A field value with CR and LF replaced, so that a handler cannot inject fields.
std::string SanitizeValue(std::string_view v) {
  std::string s(v);
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

// A Host value made of the bytes a host, port or IPv6 literal can hold.
bool ValidHost(std::string_view h) {
  for (unsigned char c : h) {
    if (c < 0x21 || c >= 0x7f || c == '/' || c == '?' || c == '#' || c == '\\') return false;
  }
  return true;
}

std::optional<int64_t> ParseLength(std::string_view s) {
  s = Trim(s);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// The status and text of the error response for a malformed request.
std::pair<int, std::string_view> ParseErrorStatus(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) return {StatusRequestHeaderFieldsTooLarge, ""};
  if (ec == bhttp::error::body_limit) return {StatusRequestEntityTooLarge, ""};
  if (ec == bhttp::error::bad_method) return {StatusBadRequest, "invalid method"};
  if (ec == bhttp::error::bad_target) return {StatusBadRequest, "invalid request target"};
  if (ec == bhttp::error::bad_version) return {StatusBadRequest, "malformed HTTP version"};
  if (ec == bhttp::error::bad_content_length || ec == bhttp::error::multiple_content_length) {
    return {StatusBadRequest, "bad Content-Length"};
  }
  if (ec == bhttp::error::bad_transfer_encoding) {
    return {StatusBadRequest, "bad Transfer-Encoding"};
  }
  return {StatusBadRequest, ""};
}

class ResponseWriterH1;

// One HTTP/1.x connection; serves its requests one after another, each on the thread that
// calls ServeRequest.
class H1Conn final : public H1Session {
 public:
  H1Conn(ServerState& s, net::Conn* c, TrackedConn* t, ConnReader& rd)
      : s_(s),
        srv_(*s.srv),
        c_(c),
        t_(t),
        rd_(rd),
        out_(*c, 8192),
        remote_(c->RemoteAddr().String()) {
    auto [ctx, cancel] = WithCancel(s_.base_ctx);
    ctx_ = srv_.ConnContext ? srv_.ConnContext(ctx, *c) : ctx;
    cancel_conn_ = cancel;
    watch_.fn = [this](int64_t now) { Watch(now); };
  }
  ~H1Conn() {
    s_.Unwatch(&watch_);
    cancel_conn_();
  }

  // Serves requests until the connection ends, waiting for each on this thread; sets hijacked
  // when a handler took it over.
  void Serve(bool& hijacked);

  void AwaitRequest() override {
    if (served_ == 0) return;
    Duration idle = srv_.IdleTimeout > Duration(0) ? srv_.IdleTimeout : srv_.ReadTimeout;
    SetReadDeadline(DeadlineIn(idle));
  }
  void StartHeader() override {
    if (served_ > 0) SetReadDeadline(DeadlineIn(HeaderTimeout(srv_)));
  }
  bool ServeRequest(bool& hijacked) override;

 private:
  friend class ResponseWriterH1;
  friend class BodyReader;

  // Sends a plain error response for a malformed request and closes the writing side.
  void WriteErrorAndClose(int code, std::string_view text);
  io::IoResult ReadBody(std::span<uint8_t> p);
  // ReadBody for a body of known length, read without the parser.
  io::IoResult ReadFixedBody(std::span<uint8_t> p);
  // Whether the request's body has been read to its end.
  bool BodyDone() const { return fixed_body_ ? body_left_ == 0 : p_->is_done(); }
  // Records a failed body read: the connection closes after this request.
  io::IoResult FailBody(base::Error e) {
    if (e == io::ErrEOF) e = io::ErrUnexpectedEOF;
    broken_ = true;
    body_err_ = e;
    return {0, e};
  }
  // Turns on polling after traffic for a long body's reads.
  void StartBodyPolling() {
    if (!bulk_body_ || polling_) return;
    // A long upload arrives in one write after another: polling between them spares the
    // reader a wake-up per write, which costs more than the write on an idle machine.
    c_->SetReadPoll(kBulkBodyReadPoll);
    polling_ = true;
  }
  // Reads and drops the rest of the body, up to limit bytes; whether it reached the end.
  bool DiscardBody(size_t limit);
  // Arms the background read for the running handler.
  void StartBackgroundRead();
  bool bg_allowed_ = false;  // the handler is running: a background read may watch the client
  // Starts an armed background read once its handler has run long enough (watchdog thread).
  void Watch(int64_t now);
  void AbortBackgroundRead();
  // Turns off the read polling that a long body turned on (ReadBody).
  void EndBodyPolling() {
    if (!polling_) return;
    c_->SetReadPoll(Duration(0));
    polling_ = false;
  }
  void SetReadDeadline(Time t) override {
    if (t.IsZero() && !read_deadline_set_) return;
    c_->SetReadDeadline(t);
    read_deadline_set_ = !t.IsZero();
  }

  ServerState& s_;
  Server& srv_;
  net::Conn* c_;
  TrackedConn* t_;
  ConnReader& rd_;
  io::BufWriter out_;
  // The parent of this connection's request contexts (a child of the server's), so that
  // requests do not all register with one context.
  base::Context ctx_;
  CancelFunc cancel_conn_;
  std::string remote_;
  bool read_deadline_set_ = true;  // ServeOne set the first one
  bool broken_ = false;            // a read or write failed: close after this request
  WatchEntry watch_;    // the watchdog calls Watch through it (only while a handler runs)
  int64_t served_ = 0;  // requests served

  // The current request.
  std::optional<bhttp::request_parser<bhttp::buffer_body>> p_;
  ResponseWriterH1* w_ = nullptr;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool body_too_large_ = false;
  bool body_malformed_ = false;
  bool hijacked_ = false;
  bool bulk_body_ = false;  // the request's body is long: read with polling (ReadBody)
  // A body of known length is read by the connection itself, not through the parser (which
  // copies every byte once more): with nothing buffered, a large read of the handler's goes
  // from the socket straight into its buffer.
  bool fixed_body_ = false;
  int64_t body_left_ = 0;   // of a fixed body
  bool polling_ = false;    // the connection's reads poll after traffic
  base::Error body_err_;
  CancelFunc cancel_;

  // The background read that notices the client going away while a handler runs.
  struct Background {
    std::mutex mu;  // guards everything below
    std::condition_variable cv;
    bool armed = false;  // the request body is consumed and the handler runs
    int64_t armed_at = 0;
    bool active = false;  // a read was started and not yet collected
    bool done = false;
    bool aborted = false;
    uint8_t buf[4096];
    size_t n = 0;
    base::Error err;
  } bg_;
};

class BodyReader final : public io::ReadCloser {
 public:
  explicit BodyReader(H1Conn* c) : c_(c) {}
  io::IoResult Read(std::span<uint8_t> p) override {
    if (closed_) return {0, ErrBodyReadAfterClose};
    return c_->ReadBody(p);
  }
  base::Error Close() override {
    closed_ = true;
    return nullptr;
  }

 private:
  H1Conn* c_;
  bool closed_ = false;
};

class ResponseWriterH1 final : public ResponseWriter {
 public:
  ResponseWriterH1(H1Conn* c, Request& r) : c_(c), r_(r), head_(r.Method == "HEAD") {}

  http::Header& Header() override { return header_; }

  void WriteHeader(int code) override {
    if (c_->hijacked_) {
      c_->s_.Logf("http: response.WriteHeader on hijacked connection");
      return;
    }
    if (wrote_header_) {
      c_->s_.Logf("http: superfluous response.WriteHeader call");
      return;
    }
    if (code < 100 || code > 999) Fatal(Sprintf("invalid WriteHeader code %d", code));
    if (code >= 100 && code <= 199 && code != StatusSwitchingProtocols) {
      if (!r_.ProtoAtLeast(1, 1)) return;
      WriteHead(code, header_, {});
      if (c_->out_.Flush()) c_->broken_ = true;
      return;
    }
    wrote_header_ = true;
    status_ = code;
    if (std::string cl = header_.Get("Content-Length"); !cl.empty()) {
      if (auto v = ParseLength(cl)) {
        declared_ = *v;
      } else {
        c_->s_.Logf(Sprintf("http: invalid Content-Length of %q", cl));
        header_.Del("Content-Length");
      }
    }
    if (code == StatusSwitchingProtocols) {
      // The handler speaks another protocol next, through Hijack.
      close_after_ = true;
      WriteHead(code, header_, {});
      header_sent_ = true;
      if (c_->out_.Flush()) c_->broken_ = true;
    }
  }

  io::IoResult Write(std::span<const uint8_t> p) override {
    if (c_->hijacked_) return {0, ErrHijacked};
    if (!wrote_header_) WriteHeader(StatusOK);
    if (p.empty()) return {0, nullptr};
    if (!BodyAllowedForStatus(status_)) return {0, ErrBodyNotAllowed};
    if (declared_ >= 0 && written_ + static_cast<int64_t>(p.size()) > declared_) {
      return {0, ErrContentLength};
    }
    written_ += static_cast<int64_t>(p.size());
    if (head_) return {p.size(), nullptr};
    if (!header_sent_) {
      if (buf_.size() + p.size() <= kBufferBeforeCommit) {
        buf_.append(reinterpret_cast<const char*>(p.data()), p.size());
        return {p.size(), nullptr};
      }
      Commit(false);
    }
    if (base::Error e = WriteBody(p)) return {0, e};
    return {p.size(), nullptr};
  }

  base::Error Flush() override {
    if (c_->hijacked_) return ErrHijacked;
    if (!wrote_header_) WriteHeader(StatusOK);
    if (!header_sent_) Commit(false);
    base::Error e = c_->out_.Flush();
    if (e) c_->broken_ = true;
    return e;
  }

  Result<Hijacked> Hijack() override {
    if (c_->hijacked_) return Unexpected(ErrHijacked);
    c_->AbortBackgroundRead();
    c_->s_.Unwatch(&c_->watch_);
    if (wrote_header_ && !header_sent_) Commit(false);
    if (base::Error e = c_->out_.Flush()) return Unexpected(Errorf("http: hijack: %w", e));
    c_->c_->SetDeadline(Time());
    c_->EndBodyPolling();  // the handler reads as it likes from here on
    c_->s_.Untrack(c_->c_);
    c_->hijacked_ = true;
    Hijacked h;
    h.Conn.reset(c_->c_);
    h.Buffered = c_->rd_.TakeAll();
    return h;
  }

  // Completes the response after the handler returned.
  void Finish() {
    if (!wrote_header_) {
      if (c_->body_too_large_) {
        Error(*this, "http: request body too large", StatusRequestEntityTooLarge);
        close_after_ = true;
      } else if (c_->body_malformed_) {
        Error(*this, "http: malformed request body", StatusBadRequest);
        close_after_ = true;
      } else {
        WriteHeader(StatusOK);
      }
    }
    if (!header_sent_) {
      // Settle the request body first: whether the connection stays open goes in the header.
      SettleBody();
      Commit(true);
    }
    if (chunked_) {
      if (base::Error e = c_->out_.WriteString("0\r\n\r\n").err) c_->broken_ = true;
    }
    if (declared_ >= 0 && written_ < declared_ && !head_ && BodyAllowedForStatus(status_)) {
      close_after_ = true;  // the client waits for bytes that never come
    }
    if (c_->out_.Flush()) c_->broken_ = true;
    SettleBody();
  }

  // Replaces what the handler wrote with a 500 after it failed, or, once its header went out,
  // cuts the response short so that the client cannot take it for whole. The connection closes
  // after it either way.
  void Fail() {
    close_after_ = true;
    if (header_sent_) {
      chunked_ = false;
      c_->broken_ = true;
      return;
    }
    header_ = http::Header();
    buf_.clear();
    wrote_header_ = false;
    declared_ = -1;
    written_ = 0;
    Error(*this, StatusText(StatusInternalServerError), StatusInternalServerError);
  }

  bool CloseAfter() const { return close_after_; }
  bool HeaderSent() const { return header_sent_; }

 private:
  // Reads what is left of the request body so the next request can be parsed, or marks the
  // connection for closing.
  void SettleBody() {
    if (settled_) return;
    settled_ = true;
    if (c_->BodyDone() || c_->broken_) return;
    if (c_->expect_continue_ && !c_->continue_sent_) {
      close_after_ = true;  // the client has not sent the body; do not ask for it now
      return;
    }
    if (!c_->DiscardBody(kMaxPostHandlerRead)) close_after_ = true;
  }

  base::Error WriteBody(std::span<const uint8_t> p) {
    io::BufWriter& out = c_->out_;
    base::Error e;
    if (chunked_) {
      char hex[24];
      auto [end, ec] = std::to_chars(hex, hex + sizeof hex - 2, p.size(), 16);
      *end++ = '\r';
      *end++ = '\n';
      e = out.Write(std::span<const uint8_t>(reinterpret_cast<uint8_t*>(hex), end - hex)).err;
      if (!e) e = out.Write(p).err;
      if (!e) e = out.WriteString("\r\n").err;
    } else {
      e = out.Write(p).err;
    }
    if (e) c_->broken_ = true;
    return e;
  }

  // Sends the status line and fields of the final response, choosing its framing, then the
  // buffered body bytes. final: the handler has returned, so the body length is known.
  void Commit(bool final) {
    header_sent_ = true;
    std::vector<std::pair<std::string_view, std::string>> extra;
    bool has_cl = declared_ >= 0;
    bool te_chunked = HasToken(header_.Get("Transfer-Encoding"), "chunked");
    bool allowed = BodyAllowedForStatus(status_);
    if (te_chunked) {
      declared_ = -1;
      has_cl = false;
    }
    if (final && !has_cl && !te_chunked && allowed && (!head_ || written_ > 0)) {
      extra.emplace_back("Content-Length", std::to_string(written_));
      declared_ = written_;
      has_cl = true;
    }
    if (!allowed || has_cl) {
      chunked_ = false;
    } else if (head_) {
      chunked_ = false;
    } else if (r_.ProtoAtLeast(1, 1)) {
      chunked_ = true;
      if (!te_chunked) extra.emplace_back("Transfer-Encoding", "chunked");
    } else {
      close_after_ = true;  // an HTTP/1.0 body ends with the connection
    }
    if (HasToken(header_.Get("Connection"), "close")) close_after_ = true;
    if (r_.Close || c_->s_.Closing() || c_->broken_) close_after_ = true;
    bool has_conn = header_.Has("Connection");
    if (close_after_ && !has_conn) {
      extra.emplace_back("Connection", "close");
    } else if (!close_after_ && !r_.ProtoAtLeast(1, 1) && !has_conn) {
      extra.emplace_back("Connection", "keep-alive");
    }
    WriteHead(status_, header_, extra);
    if (!buf_.empty()) {
      WriteBody(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf_.data()), buf_.size()));
      buf_.clear();
    }
  }

  // Writes a status line and fields into the connection's write buffer. Field values come from
  // handlers and may echo a client's input, so they are written as they are (CR and LF blanked),
  // whatever their length.
  void WriteHead(int code, const http::Header& h,
                 const std::vector<std::pair<std::string_view, std::string>>& extra) {
    std::string_view text = StatusText(code);
    std::string fallback;
    if (text.empty()) text = fallback = Sprintf("status code %d", code);
    std::string head = "HTTP/1.1 " + std::to_string(code);  // code is 100..999
    head.append(" ").append(text).append("\r\n");
    auto field = [&head](std::string_view k, std::string_view v) {
      head.append(k).append(": ").append(v).append("\r\n");
    };
    bool has_date = false;
    for (auto& [k, vals] : h) {
      // Framing fields are ours to write.
      if (k == "Transfer-Encoding" && !chunked_) continue;
      if (k == "Content-Length" && (!BodyAllowedForStatus(code) && code != StatusNotModified)) {
        continue;
      }
      if (!ValidFieldName(k)) continue;
      if (k == "Date") has_date = true;
      for (auto& v : vals) field(k, SanitizeValue(v));
    }
    if (!has_date) field("Date", HTTPDate());
    for (auto& [k, v] : extra) field(k, v);
    head.append("\r\n");
    if (c_->out_.WriteString(head).err) c_->broken_ = true;
  }

  H1Conn* c_;
  Request& r_;
  const bool head_;
  http::Header header_;
  int status_ = 0;
  bool wrote_header_ = false;  // WriteHeader called with a final status
  bool header_sent_ = false;   // the final header is in the write buffer or sent
  bool chunked_ = false;
  bool close_after_ = false;
  bool settled_ = false;
  int64_t declared_ = -1;  // the Content-Length the handler set
  int64_t written_ = 0;    // body bytes the handler wrote
  std::string buf_;        // body bytes held before the header is sent
};

void H1Conn::Serve(bool& hijacked) {
  for (;;) {
    if (rd_.Buffered() == 0) {
      AwaitRequest();
      if (rd_.Fill(H1HeaderBufferLimit(srv_))) return;
    }
    if (!s_.SetState(t_, ConnState::kActive)) return;
    if (!ServeRequest(hijacked)) return;
    if (!s_.SetState(t_, ConnState::kIdle)) return;
  }
}

void H1Conn::WriteErrorAndClose(int code, std::string_view text) {
  std::string body = Sprintf("%d %s", code, StatusText(code));
  if (!text.empty()) body += Sprintf(": %s", text);
  std::string msg = Sprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n%s",
      code, StatusText(code), body);
  c_->SetWriteDeadline(DeadlineIn(5 * Second));
  out_.WriteString(msg);
  if (out_.Flush()) return;
  // Let the client read the response before the close, rather than meet a reset from its
  // unread bytes: stop writing, then drain its input briefly.
  c_->CloseWrite();
  c_->SetReadDeadline(DeadlineIn(500 * Millisecond));
  uint8_t junk[4096];
  for (int i = 0; i < 64; i++) {
    if (c_->Read(junk).err) break;
  }
}

bool H1Conn::ServeRequest(bool& hijacked) {
  served_++;
  Duration hdr_timeout = HeaderTimeout(srv_);
  Time start = Now();
  SetReadDeadline(hdr_timeout > Duration(0) ? start.Add(hdr_timeout) : Time());

  size_t header_limit = std::min<size_t>(srv_.MaxHeaderBytes + 4096, UINT32_MAX - 1);
  p_.emplace();
  p_->header_limit(static_cast<uint32_t>(header_limit));
  if (srv_.MaxBodyBytes > 0) {
    p_->body_limit(static_cast<uint64_t>(srv_.MaxBodyBytes));
  } else {
    p_->body_limit(boost::none);
  }
  expect_continue_ = continue_sent_ = body_too_large_ = body_malformed_ = fixed_body_ = false;
  body_left_ = 0;
  body_err_ = nullptr;

  // The header.
  for (;;) {
    beast::error_code ec;
    auto d = rd_.Data();
    size_t used = GuardedPut(*p_, boost::asio::const_buffer(d.data(), d.size()), ec);
    rd_.Consume(used);
    if (p_->is_header_done()) break;
    if (ec && ec != bhttp::error::need_more) {
      auto [code, text] = ParseErrorStatus(ec);
      s_.Logf(Sprintf("http: bad request from %s: %s", remote_, ec.message()));
      WriteErrorAndClose(code, text);
      return false;
    }
    if (used > 0 && !ec) continue;
    if (base::Error e = rd_.Fill(header_limit + 1024)) {
      if (e == io::ErrBufferFull) WriteErrorAndClose(StatusRequestHeaderFieldsTooLarge, "");
      return false;  // the client left, or was too slow: nothing to answer
    }
  }

  auto& m = p_->get();
  Request req;
  unsigned ver = m.version();
  if (ver / 10 != 1) {
    WriteErrorAndClose(StatusHTTPVersionNotSupported, "unsupported protocol version");
    return false;
  }
  req.Method = std::string(m.method_string());
  req.ProtoMajor = 1;
  req.ProtoMinor = static_cast<int>(ver % 10);
  req.Proto = req.ProtoMinor == 0 ? "HTTP/1.0" : "HTTP/1.1";
  req.RequestURI = std::string(m.target());
  req.RemoteAddr = remote_;
  int hosts = 0;
  std::string host, te;
  bool has_te = false;
  for (const auto& f : m) {
    std::string_view name(f.name_string().data(), f.name_string().size());
    std::string_view value(f.value().data(), f.value().size());
    if (IEquals(name, "Host")) {
      hosts++;
      host = std::string(value);
    } else if (IEquals(name, "Transfer-Encoding")) {
      if (has_te) te += ",";
      te += std::string(value);
      has_te = true;
    } else {
      req.Header.Add(name, value);
    }
  }

  // The request target.
  std::string_view target = req.RequestURI;
  bool authority = req.Method == "CONNECT" && !target.starts_with("/");
  auto u = ParseRequestURI(authority ? "http://" + std::string(target) : std::string(target));
  if (!u || (authority && (!u->Path.empty() || !u->RawQuery.empty() || u->User))) {
    WriteErrorAndClose(StatusBadRequest, "malformed request target");
    return false;
  }
  if (authority) u->Scheme.clear();
  req.URL = std::move(*u);

  if (ver == 11 && hosts == 0) {
    WriteErrorAndClose(StatusBadRequest, "missing required Host header");
    return false;
  }
  if (hosts > 1) {
    WriteErrorAndClose(StatusBadRequest, "too many Host headers");
    return false;
  }
  if (!ValidHost(host)) {
    WriteErrorAndClose(StatusBadRequest, "malformed Host header");
    return false;
  }
  req.Host = !req.URL.Host.empty() ? req.URL.Host : host;

  // Framing.
  bool chunked = false;
  if (has_te) {
    if (req.Header.Has("Content-Length")) {
      WriteErrorAndClose(StatusBadRequest, "bad Transfer-Encoding");
      return false;
    }
    if (!IEquals(Trim(te), "chunked") || !p_->chunked()) {
      WriteErrorAndClose(StatusNotImplemented, "unsupported transfer encoding");
      return false;
    }
    chunked = true;
    req.TransferEncoding = {"chunked"};
  }
  if (chunked) {
    req.ContentLength = -1;
  } else if (auto cl = p_->content_length()) {
    req.ContentLength = static_cast<int64_t>(*cl);
  }
  req.Close = !m.keep_alive();
  if (std::string expect = req.Header.Get("Expect"); !expect.empty()) {
    if (IEquals(expect, "100-continue") && req.ProtoAtLeast(1, 1) && req.ContentLength != 0) {
      expect_continue_ = true;
      req.Header.Del("Expect");
    } else if (!IEquals(expect, "100-continue")) {
      WriteErrorAndClose(StatusExpectationFailed, "");
      return false;
    }
  }
  if (req.ContentLength != 0) req.Body = std::make_unique<BodyReader>(this);
  bulk_body_ = req.ContentLength >= kBulkBody;
  // A body over the limit is left to the parser, which reports it.
  fixed_body_ = !chunked && req.ContentLength > 0 &&
                (srv_.MaxBodyBytes <= 0 || req.ContentLength <= srv_.MaxBodyBytes);
  body_left_ = fixed_body_ ? req.ContentLength : 0;
  p_->eager(true);

  // The header's deadline ends with the header: the body has ReadTimeout, or no limit.
  if (srv_.ReadTimeout != hdr_timeout) {
    SetReadDeadline(srv_.ReadTimeout > Duration(0) ? start.Add(srv_.ReadTimeout) : Time());
  }
  if (srv_.WriteTimeout > Duration(0)) c_->SetWriteDeadline(Now().Add(srv_.WriteTimeout));

  auto [ctx, cancel] = WithCancel(ctx_);
  cancel_ = cancel;
  req = std::move(req).WithContext(ctx);

  ResponseWriterH1 w(this, req);
  w_ = &w;
  bg_allowed_ = true;
  if (BodyDone()) StartBackgroundRead();
  bool ok = CatchHandler(s_, req, [&] {
    if (srv_.Handler) {
      srv_.Handler(w, req);
    } else {
      NotFound(w, req);
    }
  });
  // A hijacked connection belongs to the handler, which may have freed it: Hijack ended the
  // polling before handing it over, so this leaves it alone.
  EndBodyPolling();
  if (hijacked_) {
    hijacked = true;
    cancel();
    return false;
  }
  // From here on the connection's thread reads again (draining the body, then the next
  // request), so no background read may be armed.
  bg_allowed_ = false;
  AbortBackgroundRead();
  s_.Unwatch(&watch_);
  if (!ok) w.Fail();
  w.Finish();
  req.Body->Close();
  rd_.Trim();
  cancel();
  w_ = nullptr;
  return !w.CloseAfter() && !req.Close && !broken_ && BodyDone() && !s_.Closing();
}

io::IoResult H1Conn::ReadBody(std::span<uint8_t> p) {
  if (hijacked_) return {0, ErrHijacked};
  if (body_err_) return {0, body_err_};
  if (BodyDone()) return {0, io::ErrEOF};
  if (p.empty()) return {0, nullptr};
  if (expect_continue_ && !continue_sent_ && !w_->HeaderSent()) {
    out_.WriteString("HTTP/1.1 100 Continue\r\n\r\n");
    if (base::Error e = out_.Flush()) {
      broken_ = true;
      body_err_ = e;
      return {0, e};
    }
    continue_sent_ = true;
  }
  if (fixed_body_) return ReadFixedBody(p);
  auto& body = p_->get().body();
  for (;;) {
    body.data = p.data();
    body.size = p.size();
    body.more = true;
    beast::error_code ec;
    auto d = rd_.Data();
    size_t used = GuardedPut(*p_, boost::asio::const_buffer(d.data(), d.size()), ec);
    rd_.Consume(used);
    size_t got = p.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec && ec != bhttp::error::need_more) {
      broken_ = true;
      if (ec == bhttp::error::body_limit) {
        body_too_large_ = true;
        body_err_ = ErrBodyTooLarge;
      } else {
        body_malformed_ = true;
        body_err_ = Errorf("http: malformed request body: %s", ec.message());
      }
      if (got > 0) return {got, nullptr};
      return {0, body_err_};
    }
    if (got > 0) {
      if (p_->is_done()) StartBackgroundRead();
      return {got, nullptr};
    }
    if (p_->is_done()) {
      StartBackgroundRead();
      return {0, io::ErrEOF};
    }
    if (used > 0 && !ec) continue;
    StartBodyPolling();
    if (base::Error e = rd_.FillBody(256 << 10)) return FailBody(e);
  }
}

io::IoResult H1Conn::ReadFixedBody(std::span<uint8_t> p) {
  p = p.first(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(p.size()), body_left_)));
  size_t got = 0;
  while (got == 0) {
    if (rd_.Buffered() > 0) {
      // What the header's reads brought along, or a small read's fill: anything past the body
      // stays for the next request.
      got = std::min(p.size(), rd_.Buffered());
      std::memcpy(p.data(), rd_.Data().data(), got);
      rd_.Consume(got);
      break;
    }
    StartBodyPolling();
    if (p.size() < kDirectBodyRead) {
      if (base::Error e = rd_.FillBody(256 << 10)) return FailBody(e);
      continue;
    }
    auto [n, err] = c_->Read(p);
    if (n == 0 && err) return FailBody(err);
    got = n;
  }
  body_left_ -= static_cast<int64_t>(got);
  if (body_left_ == 0) StartBackgroundRead();
  return {got, nullptr};
}

bool H1Conn::DiscardBody(size_t limit) {
  uint8_t junk[8192];
  size_t total = 0;
  while (total <= limit) {
    auto [n, err] = ReadBody(junk);
    total += n;
    if (err == io::ErrEOF) return true;
    if (err) return false;
  }
  return BodyDone();
}

void H1Conn::StartBackgroundRead() {
  // Only while the handler runs; pipelined bytes mean the client is there.
  if (w_ == nullptr || !bg_allowed_ || rd_.Buffered() > 0) return;
  // The deadline is cleared here, on the connection's thread, so that only AbortBackgroundRead
  // moves it while the read may run.
  SetReadDeadline(Time());
  // The watchdog visits only connections whose handler runs: idle ones cost it nothing.
  s_.Watch(&watch_);
  std::lock_guard lock(bg_.mu);
  if (bg_.armed || bg_.active) return;
  bg_.armed = true;
  bg_.armed_at = MonoNanos();
}

void H1Conn::Watch(int64_t now) {
  std::lock_guard lock(bg_.mu);
  if (!bg_.armed || now - bg_.armed_at < kBackgroundReadDelayNs) return;
  bg_.armed = false;
  bg_.active = true;
  bg_.done = bg_.aborted = false;
  bg_.n = 0;
  bg_.err = nullptr;
  CancelFunc cancel = cancel_;
  s_.Pool().Submit([this, cancel] {
    auto [n, err] = c_->Read(bg_.buf);
    std::lock_guard lock(bg_.mu);
    bg_.n = n;
    bg_.err = err;
    if (n == 0 && err && !(bg_.aborted && net::IsTimeout(err))) cancel();
    bg_.done = true;
    bg_.cv.notify_all();
  });
}

void H1Conn::AbortBackgroundRead() {
  std::unique_lock lock(bg_.mu);
  bg_.armed = false;
  if (!bg_.active) return;
  if (!bg_.done) {
    bg_.aborted = true;
    lock.unlock();
    c_->SetReadDeadline(Time::Unix(1, 0));  // long past: the read returns at once
    lock.lock();
    bg_.cv.wait(lock, [&] { return bg_.done; });
    read_deadline_set_ = true;
  }
  bg_.active = false;
  rd_.Append(std::span<const uint8_t>(bg_.buf, bg_.n));
  if (bg_.n == 0 && bg_.err && !(bg_.aborted && net::IsTimeout(bg_.err))) broken_ = true;
  lock.unlock();
  SetReadDeadline(Time());
}

}  // namespace

std::unique_ptr<H1Session> NewH1Session(ServerState& s, net::Conn* c, TrackedConn* t,
                                        ConnReader& rd) {
  return std::make_unique<H1Conn>(s, c, t, rd);
}

void ServeH1(ServerState& s, net::Conn* c, TrackedConn* t, ConnReader& rd, bool& hijacked) {
  H1Conn conn(s, c, t, rd);
  conn.Serve(hijacked);
}

}  // namespace base::http::detail
