// The HTTP/1.1 exchange on one connection: the request is written by hand (its framing is a
// few lines), the response is parsed by Beast's parser fed from our read-ahead buffer, and the
// body streams through Beast's buffer_body.

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cctype>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/http/beast_guard.h"
#include "base/http/client_internal.h"
#include "base/http/status.h"
#include "base/http/transport.h"
#include "base/strings.h"

namespace base::http::detail {

namespace bhttp = boost::beast::http;
using Parser = bhttp::response_parser<bhttp::buffer_body>;

namespace {

// How long a finished response waits for its request body to finish writing before the
// connection is given up rather than reused.
constexpr auto kMaxWriteWait = std::chrono::milliseconds(50);
constexpr size_t kReadChunk = 16 << 10;

base::Error ParseError(const boost::beast::error_code& ec) {
  return Errorf("%w: %s", ErrMalformedResponse, ec.message());
}

// Reads more bytes from the connection into the read-ahead buffer.
base::Error Fill(PersistConn& pc) {
  if (pc.roff > 0 && pc.roff == pc.rbuf.size()) {
    pc.rbuf.clear();
    pc.roff = 0;
  } else if (pc.roff > (64 << 10)) {
    pc.rbuf.erase(0, pc.roff);
    pc.roff = 0;
  }
  // Read straight into the buffer's new tail, which is never zeroed first.
  io::IoResult r;
  const size_t old = pc.rbuf.size();
  pc.rbuf.resize_and_overwrite(old + kReadChunk, [&](char* p, size_t) {
    r = pc.conn->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(p) + old, kReadChunk));
    return old + r.n;
  });
  if (r.n > 0) return nullptr;
  return r.err ? r.err : io::ErrNoProgress;
}

std::string_view Unread(const PersistConn& pc) { return std::string_view(pc.rbuf).substr(pc.roff); }

// Feeds the parser until the header is complete. *got_bytes reports whether any response byte
// arrived.
base::Error ReadHeader(PersistConn& pc, Parser& p, bool* got_bytes) {
  for (;;) {
    if (pc.roff < pc.rbuf.size()) {
      *got_bytes = true;
      boost::beast::error_code ec;
      auto in = Unread(pc);
      size_t n = GuardedPut(p, boost::asio::buffer(in.data(), in.size()), ec);
      pc.roff += n;
      if (!ec) {
        if (p.is_header_done()) return nullptr;
        continue;
      }
      if (ec != bhttp::error::need_more) return ParseError(ec);
    }
    base::Error err = Fill(pc);
    if (err) {
      if (err == io::ErrEOF) return *got_bytes ? io::ErrUnexpectedEOF : io::ErrEOF;
      return err;
    }
  }
}

bool ValidFieldName(std::string_view s) { return ValidMethod(s); }

bool ValidFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string_view> HeaderTokens(std::string_view v) {
  std::vector<std::string_view> out;
  while (!v.empty()) {
    size_t comma = v.find(',');
    std::string_view part = v.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (!part.empty()) out.push_back(part);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

bool HeaderHasToken(const Header& h, std::string_view key, std::string_view token) {
  for (const auto& v : h.Values(key)) {
    for (auto part : HeaderTokens(v)) {
      if (base::EqualFoldASCII(part, token)) return true;
    }
  }
  return false;
}

namespace {

// Whether the method usually carries a body, so that an empty one is announced as
// Content-Length: 0.
bool ExpectsBody(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// Formats the request head.
Result<std::string> RequestHead(const PersistConn& pc, const Request& req, const H1Options& opts,
                                bool gzip, bool chunked) {
  std::string host = req.Host.empty() ? req.URL.Host : req.Host;
  if (host.empty()) return Unexpected(NewError("http: no Host in request URL"));
  if (!ValidFieldValue(host) || host.find(' ') != std::string::npos) {
    return Unexpected(Errorf("http: invalid Host %q", host));
  }
  std::string target;
  if (req.Method == "CONNECT") {
    target = host;
  } else if (pc.proxy_absolute) {
    URL u = req.URL;
    u.Fragment.clear();
    u.RawFragment.clear();
    u.User.reset();
    target = u.String();
  } else {
    target = req.URL.RequestURI();
  }
  if (!ValidFieldValue(target) || target.find(' ') != std::string::npos) {
    return Unexpected(Errorf("http: invalid request target %q", target));
  }
  std::string out;
  out.reserve(256);
  out += req.Method;
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\nHost: ";
  out += host;
  out += "\r\n";
  for (const auto& [k, vs] : req.Header) {
    if (k == "Host" || k == "Content-Length" || k == "Transfer-Encoding" || k == "Trailer") {
      continue;
    }
    if (k == "Connection" && (opts.disable_keepalives || req.Close)) continue;
    for (const auto& v : vs) {
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
  }
  if (opts.disable_keepalives || req.Close) out += "Connection: close\r\n";
  if (pc.proxy_absolute && !pc.proxy_auth.empty() && !req.Header.Has("Proxy-Authorization")) {
    out += "Proxy-Authorization: " + pc.proxy_auth + "\r\n";
  }
  if (gzip) out += "Accept-Encoding: gzip\r\n";
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (req.ContentLength > 0 || (req.ContentLength == 0 && ExpectsBody(req.Method))) {
    out += Sprintf("Content-Length: %d\r\n", req.ContentLength);
  }
  out += "\r\n";
  return out;
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Streams the request body: exactly ContentLength bytes, or chunks until EOF.
base::Error WriteBody(net::Conn& conn, io::ReadCloser& body, int64_t length) {
  // Large reads and writes: a bulk upload costs one system call per 256 KiB on either side.
  std::vector<uint8_t> buf(256 << 10);
  if (length >= 0) {
    io::BufWriter bw(conn, 32 << 10);
    int64_t left = length;
    while (left > 0) {
      size_t want = std::min<int64_t>(left, buf.size());
      auto r = body.Read(std::span(buf.data(), want));
      if (r.n > 0) {
        if (auto w = bw.Write(std::span(buf.data(), r.n)); w.err) return w.err;
        left -= r.n;
      }
      if (r.err == io::ErrEOF && left > 0) {
        return Errorf("http: ContentLength=%d with Body length %d", length, length - left);
      }
      if (r.err && r.err != io::ErrEOF) return Errorf("http: reading request body: %w", r.err);
    }
    return bw.Flush();
  }
  // Chunked: each read goes out as one chunk at once, so a streamed body is not held back.
  std::string chunk;
  for (;;) {
    auto r = body.Read(buf);
    if (r.n > 0) {
      chunk = Sprintf("%x\r\n", r.n);
      chunk.append(reinterpret_cast<const char*>(buf.data()), r.n);
      chunk += "\r\n";
      if (auto w = conn.Write(Bytes(chunk)); w.err) return w.err;
    }
    if (r.err == io::ErrEOF) break;
    if (r.err) return Errorf("http: reading request body: %w", r.err);
  }
  if (auto w = conn.Write(Bytes("0\r\n\r\n")); w.err) return w.err;
  return nullptr;
}

// Writes the request body on its own thread, so that the response can be read while the
// body is still going out.
class BodyWriter {
 public:
  BodyWriter(net::Conn& conn, std::unique_ptr<io::ReadCloser> body, int64_t length) {
    done_ = promise_.get_future();
    thread_ = std::thread([this, &conn, body = std::move(body), length]() mutable {
      base::Error err = WriteBody(conn, *body, length);
      body->Close();
      promise_.set_value(err);
    });
  }
  ~BodyWriter() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits up to d for the body to be written; whether it finished.
  bool WaitFor(std::chrono::milliseconds d) {
    return done_.wait_for(d) == std::future_status::ready;
  }
  // Waits for the writer (the caller has closed the connection if it might be stuck).
  base::Error Join() {
    if (thread_.joinable()) thread_.join();
    if (!err_cached_) {
      err_ = done_.get();
      err_cached_ = true;
    }
    return err_;
  }

 private:
  std::promise<base::Error> promise_;
  std::future<base::Error> done_;
  std::thread thread_;
  base::Error err_;
  bool err_cached_ = false;
};

// Finishes an exchange: decides whether the connection can serve another request.
struct Exchange {
  std::unique_ptr<PersistConn> pc;
  std::unique_ptr<BodyWriter> writer;
  std::shared_ptr<ConnWatch> watch;
  ReleaseFunc release;
  bool keep_alive = false;

  void Finish(bool complete) {
    if (!pc) return;
    bool reusable = complete && keep_alive;
    if (watch && watch->Stop()) reusable = false;
    if (writer) {
      if (!reusable || !writer->WaitFor(kMaxWriteWait)) {
        reusable = false;
        pc->conn->Close();
      }
      if (writer->Join()) reusable = false;
      writer.reset();
    }
    // A dialer may leave deadlines behind; clear them when the connection first goes idle. The
    // exchange itself leaves none on a reusable connection (the header timeout is cleared after
    // the header, a fired watch makes it unreusable), and each clear costs a wake-up syscall.
    if (reusable && !pc->reused) {
      pc->conn->SetDeadline(Time());
    }
    auto rel = std::move(release);
    rel(std::move(pc), reusable);
  }
};

// A response body read through the parser.
class H1Body final : public io::ReadCloser, public BlockNotifier {
 public:
  H1Body(std::unique_ptr<Exchange> ex, std::unique_ptr<Parser> p, std::shared_ptr<Header> trailer,
         size_t header_fields, base::Context ctx)
      : ex_(std::move(ex)),
        p_(std::move(p)),
        trailer_(std::move(trailer)),
        header_fields_(header_fields),
        ctx_(std::move(ctx)) {}
  ~H1Body() override { Close(); }

  void OnBlock(std::function<void()> fn) override { on_block_ = std::move(fn); }

  // Close may come from another thread while a Read waits (to end a watch): it closes the
  // connection to wake the reader, which finishes the exchange as it returns, so the connection
  // is never released under a reader.
  io::IoResult Read(std::span<uint8_t> out) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return {0, ErrBodyReadAfterClose};
      if (err_) return {0, err_};
      if (out.empty()) return {};
      reading_ = true;
    }
    io::IoResult r = read(out);
    std::lock_guard lock(mu_);
    reading_ = false;
    if (closed_ || finish_ != Finish::kNone) {
      if (ex_) ex_->Finish(!closed_ && finish_ == Finish::kComplete);
      finish_ = Finish::kNone;
    }
    if (closed_ && r.err && r.err != io::ErrEOF) r.err = ErrBodyReadAfterClose;
    return r;
  }

  base::Error Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return nullptr;
    closed_ = true;
    if (reading_) {
      if (ex_ && ex_->pc) ex_->pc->conn->Close();
      return nullptr;
    }
    if (ex_) ex_->Finish(false);
    return nullptr;
  }

 private:
  enum class Finish { kNone, kComplete, kFailed };

  io::IoResult read(std::span<uint8_t> out) {
    PersistConn& pc = *ex_->pc;
    for (;;) {
      if (p_->is_done()) return Done();
      auto in = Unread(pc);
      auto& body = p_->get().body();
      body.data = out.data();
      body.size = out.size();
      boost::beast::error_code ec;
      size_t n = GuardedPut(*p_, boost::asio::buffer(in.data(), in.size()), ec);
      pc.roff += n;
      size_t produced = out.size() - body.size;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec && ec != bhttp::error::need_more) return Fail(ParseError(ec), produced);
      if (produced > 0) {
        if (p_->is_done()) {
          auto r = Done();
          return {produced, r.err};
        }
        return {produced, nullptr};
      }
      if (p_->is_done()) return Done();
      if (!ec && n > 0) continue;  // a chunk header was consumed
      if (on_block_) on_block_();
      base::Error err = Fill(pc);
      if (err == io::ErrEOF) {
        if (p_->need_eof()) {
          p_->put_eof(ec);
          if (!ec) return Done();
        }
        return Fail(ErrBodyTruncated, 0);
      }
      if (err) {
        if (ctx_.Err()) err = Errorf("http: reading body: %w", ctx_.Err());
        return Fail(err, 0);
      }
    }
  }

  io::IoResult Done() {
    if (ex_ && ex_->pc) {
      // Trailer fields follow the header fields in the parsed message.
      size_t i = 0;
      for (const auto& f : p_->get()) {
        if (i++ >= header_fields_) trailer_->Add(f.name_string(), f.value());
      }
      finish_ = Finish::kComplete;
    }
    err_ = io::ErrEOF;
    return {0, io::ErrEOF};
  }

  io::IoResult Fail(base::Error err, size_t n) {
    err_ = err;
    finish_ = Finish::kFailed;
    return {n, err};
  }

  std::unique_ptr<Exchange> ex_;
  std::unique_ptr<Parser> p_;
  std::shared_ptr<Header> trailer_;
  size_t header_fields_;
  base::Context ctx_;
  base::Error err_;
  std::mutex mu_;
  bool closed_ = false, reading_ = false;
  Finish finish_ = Finish::kNone;
  std::function<void()> on_block_;
};

void FillResponse(Response& resp, Parser& p) {
  auto& msg = p.get();
  resp.StatusCode = msg.result_int();
  std::string reason(msg.reason());
  if (reason.empty()) reason = std::string(StatusText(resp.StatusCode));
  resp.Status = Sprintf("%d %s", resp.StatusCode, reason);
  resp.ProtoMajor = msg.version() / 10;
  resp.ProtoMinor = msg.version() % 10;
  resp.Proto = Sprintf("HTTP/%d.%d", resp.ProtoMajor, resp.ProtoMinor);
  for (const auto& f : msg) resp.Header.Add(f.name_string(), f.value());
  resp.Close = !msg.keep_alive();
  if (p.chunked()) {
    resp.TransferEncoding = {"chunked"};
    resp.Header.Del("Transfer-Encoding");
  }
  if (auto cl = p.content_length()) {
    resp.ContentLength = static_cast<int64_t>(*cl);
  } else if (p.chunked() || p.need_eof()) {
    resp.ContentLength = -1;
  } else {
    resp.ContentLength = 0;
  }
}

}  // namespace

Result<Response> H1RoundTrip(std::unique_ptr<PersistConn> pc, Request& req, const H1Options& opts,
                             ReleaseFunc release, bool* retryable) {
  *retryable = false;
  const base::Context& ctx = req.Context();
  bool gzip = opts.compression && WantGzip(req);
  bool has_body = req.ContentLength != 0;
  bool chunked = req.ContentLength < 0;
  auto head = RequestHead(*pc, req, opts, gzip, chunked);
  if (!head) {
    pc->conn->Close();
    req.Body->Close();
    return Unexpected(head.error());
  }

  auto ex = std::make_unique<Exchange>();
  ex->watch = ConnWatch::Start(ctx, pc->conn.get());
  ex->release = std::move(release);
  net::Conn& conn = *pc->conn;
  bool reused = pc->reused;
  ex->pc = std::move(pc);
  auto fail = [&](base::Error err) -> Result<Response> {
    if (ctx.Err()) err = ctx.Err();
    ex->Finish(false);
    return Unexpected(err);
  };

  if (auto w = conn.Write(Bytes(*head)); w.err) {
    *retryable = reused && !has_body;
    if (!*retryable) req.Body->Close();
    return fail(w.err);
  }
  // With "Expect: 100-continue" the body waits for the server's go-ahead, or for the wait to
  // run out.
  bool waiting = has_body && opts.expect_continue_timeout > Duration() &&
                 HeaderHasToken(req.Header, "Expect", "100-continue");
  const bool expect = waiting;
  auto start_body = [&] {
    ex->writer = std::make_unique<BodyWriter>(conn, std::move(req.Body), req.ContentLength);
    req.Body = NoBody();
  };
  if (!has_body) {
    req.Body->Close();
  } else if (!waiting) {
    start_body();
  }

  Time header_deadline, continue_deadline;
  if (opts.response_header_timeout > Duration()) {
    header_deadline = Now().Add(opts.response_header_timeout);
  }
  if (waiting) continue_deadline = Now().Add(opts.expect_continue_timeout);
  // The read deadline: the header's, or the end of the wait for "100 Continue" when earlier.
  auto arm = [&] {
    Time d = header_deadline;
    if (waiting && (d.IsZero() || continue_deadline.Before(d))) d = continue_deadline;
    if (!d.IsZero() || expect) ex->watch->SetReadDeadline(d);
  };
  arm();
  std::unique_ptr<Parser> p;
  bool got_bytes = false;
  bool resume = false;  // go on with the header read that the wait's deadline cut off
  for (;;) {
    if (!resume) {
      p = std::make_unique<Parser>();
      p->header_limit(
          static_cast<std::uint32_t>(std::min<size_t>(opts.max_header_bytes, UINT32_MAX)));
      p->body_limit(boost::none);
      if (req.Method == "HEAD") p->skip(true);
      got_bytes = false;
    }
    resume = false;
    base::Error err = ReadHeader(*ex->pc, *p, &got_bytes);
    if (err && waiting && net::IsTimeout(err) && !ctx.Err() &&
        (header_deadline.IsZero() || Now().Before(header_deadline))) {
      // No answer in time: send the body after all.
      waiting = false;
      start_body();
      arm();
      resume = true;
      continue;
    }
    if (err) {
      if (net::IsTimeout(err) && !ctx.Err()) {
        err = Errorf("net/http: timeout awaiting response headers: %w", err);
      } else if (err == io::ErrEOF && reused) {
        // Nothing of the body went out yet: the request can go again on a new connection.
        *retryable = !has_body || waiting;
        err = ErrServerClosedIdle;
      } else if (err == io::ErrEOF) {
        err = Errorf("%w: server closed the connection without a response", ErrMalformedResponse);
      }
      if (waiting && !*retryable) req.Body->Close();
      return fail(err);
    }
    int code = p->get().result_int();
    if (code == StatusContinue && waiting) {
      waiting = false;
      start_body();
      arm();
      continue;
    }
    if (code >= 100 && code < 200 && code != 101) continue;  // informational
    if (req.Method == "CONNECT" && code >= 200 && code < 300) p->skip(true);
    break;
  }
  // A final answer came before "100 Continue": the body is never sent. The server may still
  // be waiting for the body it was announced, so the connection cannot carry another request.
  const bool body_withheld = waiting;
  if (body_withheld) req.Body->Close();
  if (opts.response_header_timeout > Duration() || expect) ex->watch->SetReadDeadline(Time());

  Response resp;
  FillResponse(resp, *p);
  auto te = p->get()[bhttp::field::transfer_encoding];
  if (!te.empty() && !p->chunked()) {
    return fail(
        Errorf("%w: unsupported transfer encoding %q", ErrMalformedResponse, std::string(te)));
  }
  ex->keep_alive =
      !resp.Close && !opts.disable_keepalives && !req.Close && !p->need_eof() && !body_withheld;

  if (resp.StatusCode == StatusSwitchingProtocols) {
    ex->watch->Stop();
    if (ex->writer) ex->writer->Join();
    PersistConn& pc_ref = *ex->pc;
    std::string ahead(Unread(pc_ref));
    resp.Upgraded = NewPrefixConn(std::move(ahead), std::move(pc_ref.conn));
    resp.TLS = pc_ref.tls;
    ex->pc.reset();
    return resp;
  }
  resp.TLS = ex->pc->tls;

  if (p->is_done()) {
    // No body (HEAD, 204, 304, Content-Length: 0): the connection is free now.
    ex->Finish(true);
    return resp;
  }
  size_t fields = static_cast<size_t>(std::distance(p->get().begin(), p->get().end()));
  resp.Body =
      std::make_unique<H1Body>(std::move(ex), std::move(p), resp.TrailerStore(), fields, ctx);
  MaybeDecodeGzip(resp, gzip);
  return resp;
}

base::Error H1Connect(PersistConn& pc, const base::Context& ctx, std::string_view addr,
                      const Header& extra, std::string_view proxy_auth, size_t max_header_bytes,
                      int* code_out, std::string* reason_out) {
  if (base::Error err = ValidateHeader(extra)) return err;
  std::string head = Sprintf("CONNECT %s HTTP/1.1\r\nHost: %s\r\n", addr, addr);
  for (const auto& [k, vs] : extra) {
    for (const auto& v : vs) head += k + ": " + v + "\r\n";
  }
  if (!proxy_auth.empty() && !extra.Has("Proxy-Authorization")) {
    head += "Proxy-Authorization: " + std::string(proxy_auth) + "\r\n";
  }
  head += "\r\n";
  auto watch = ConnWatch::Start(ctx, pc.conn.get());
  auto finish = [&](base::Error err) {
    if (watch->Stop() && ctx.Err()) return Errorf("proxyconnect: %w", ctx.Err());
    return err;
  };
  if (auto w = pc.conn->Write(Bytes(head)); w.err) {
    return finish(Errorf("proxyconnect: %w", w.err));
  }
  Parser p;
  p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(max_header_bytes, UINT32_MAX)));
  p.skip(true);
  bool got = false;
  if (base::Error err = ReadHeader(pc, p, &got)) return finish(Errorf("proxyconnect: %w", err));
  int code = p.get().result_int();
  if (code_out) *code_out = code;
  if (reason_out) *reason_out = std::string(p.get().reason());
  if (code < 200 || code >= 300) {
    return finish(Errorf("%w: %d %s", ErrProxyConnect, code, std::string(p.get().reason())));
  }
  pc.conn->SetDeadline(Time());
  return finish(nullptr);
}

base::Error ValidateHeader(const Header& h) {
  for (const auto& [k, vs] : h) {
    if (!ValidFieldName(k)) return Errorf("net/http: invalid header field name %q", k);
    for (const auto& v : vs) {
      if (!ValidFieldValue(v)) return Errorf("net/http: invalid header field value for %q", k);
    }
  }
  return nullptr;
}

bool WantGzip(const Request& req) {
  return !req.Header.Has("Accept-Encoding") && !req.Header.Has("Range") && req.Method != "HEAD";
}

}  // namespace base::http::detail
