/*
 * Sends requests and follows redirects, under an optional timeout that covers the whole chain and
 * the reading of the final body. Get, Head and Post build a request and pass it to Do, whose loop
 * makes one round trip per pass and then either returns the response or derives the next request
 * from the first one. Small wrappers around bodies and connections decode gzip, put a prefix
 * before a connection's bytes, or run a callback when a body ends. ConnWatch ties a connection to
 * a context by moving its deadline into the past.
 */
#include "base/http/client.h"

#include <boost/beast/zlib/inflate_stream.hpp>
#include <boost/crc.hpp>
#include <cctype>
#include <mutex>

#include "base/encoding.h"
#include "base/endian.h"
#include "base/format.h"
#include "base/http/client_internal.h"
#include "base/http/handler.h"
#include "base/http/status.h"
#include "base/http/transport.h"
#include "base/net/net.h"

namespace base::http {

namespace {

constexpr int kMaxRedirects = 10;

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Resolves ref against base as a browser would (RFC 3986 section 5.2).
URL ResolveReference(const URL& base, const URL& ref) {
  URL u = ref;
  if (ref.IsAbs()) {
    // Absolute: used as is.
  } else if (!ref.Host.empty()) {
    u.Scheme = base.Scheme;
  } else {
    u.Scheme = base.Scheme;
    u.Host = base.Host;
    u.User = base.User;
    // A reference without a path keeps the base's path, and the base's query too unless it brings
    // its own or sets ForceQuery.
    if (ref.Path.empty() && ref.RawPath.empty()) {
      u.Path = base.Path;
      u.RawPath = base.RawPath;
      if (ref.RawQuery.empty() && !ref.ForceQuery) u.RawQuery = base.RawQuery;
    } else {
      std::string merged;
      if (!ref.Path.empty() && ref.Path[0] == '/') {
        merged = ref.Path;
      } else {
        // A relative path replaces what follows the base's last slash: c against /a/b gives /a/c.
        size_t slash = base.Path.rfind('/');
        merged = (slash == std::string::npos ? std::string("/") : base.Path.substr(0, slash + 1)) +
                 ref.Path;
      }
      // Noted before cleaning, because the final slash is put back afterwards: ../c/ against /a/b
      // merges to /a/../c/ and ends as /c/.
      bool trailing = merged.ends_with("/") || merged.ends_with("/.") || merged.ends_with("/..");
      std::string clean = CleanPath(merged);
      if (clean.empty() || clean[0] != '/') clean = "/" + clean;
      if (trailing && clean != "/") clean += "/";
      u.Path = clean;
      u.RawPath.clear();
    }
  }
  return u;
}

// Whether the credentials sent to `from` may follow a redirect to `to`: the same host, or a
// subdomain of it.
bool SameOrSubdomain(std::string_view from, std::string_view to) {
  // The character before the suffix must be a dot. From host.test to api.host.test, index 13 - 9 -
  // 1 = 3 holds one; myhost.test has a y there and is another host. The test works one way only: a
  // parent domain does not match.
  std::string f = ToLower(from), t = ToLower(to);
  if (f == t) return true;
  return t.size() > f.size() && t.ends_with(f) && t[t.size() - f.size() - 1] == '.';
}

// Reads a string that it shares with other bodies, so a request can be sent again without copying
// the data. s_ must stay declared before r_: members are initialised in that order, and r_ is
// built on *s_.
class StringBody final : public io::ReadCloser {
 public:
  explicit StringBody(std::shared_ptr<const std::string> s) : s_(std::move(s)), r_(*s_) {}
  io::IoResult Read(std::span<uint8_t> p) override { return r_.Read(p); }
  base::Error Close() override { return nullptr; }

 private:
  std::shared_ptr<const std::string> s_;
  io::StringReader r_;
};

// Serves the prefix first and the connection after it, never both in one read. With the prefix
// "abc" and a buffer of two bytes, the reads give "ab", then "c", and the third goes to the
// connection.
class PrefixConn final : public net::Conn {
 public:
  PrefixConn(std::string prefix, std::unique_ptr<net::Conn> c)
      : prefix_(std::move(prefix)), c_(std::move(c)) {}
  io::IoResult Read(std::span<uint8_t> p) override {
    {
      std::lock_guard lock(mu_);
      if (off_ < prefix_.size()) {
        if (p.empty()) return {};
        size_t n = std::min(p.size(), prefix_.size() - off_);
        std::memcpy(p.data(), prefix_.data() + off_, n);
        off_ += n;
        return {n, nullptr};
      }
    }
    // The lock is released by now, so a read that blocks on the connection does not hold mu_.
    return c_->Read(p);
  }
  io::IoResult Write(std::span<const uint8_t> p) override { return c_->Write(p); }
  base::Error Close() override { return c_->Close(); }
  base::Error CloseWrite() override { return c_->CloseWrite(); }
  base::Error SetDeadline(Time t) override { return c_->SetDeadline(t); }
  base::Error SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  std::mutex mu_;  // guards off_
  std::string prefix_;
  size_t off_ = 0;
  std::unique_ptr<net::Conn> c_;
};

// Runs fn once, at whichever comes first: a read that returns an error (end of file included),
// Close, or destruction. Do uses it to release the timeout's context when the caller has finished
// with the body.
class DoneBody final : public io::ReadCloser {
 public:
  DoneBody(std::unique_ptr<io::ReadCloser> b, std::function<void()> fn)
      : b_(std::move(b)), fn_(std::move(fn)) {}
  ~DoneBody() override { Close(); }
  io::IoResult Read(std::span<uint8_t> p) override {
    auto r = b_->Read(p);
    if (r.err) Fire();
    return r;
  }
  base::Error Close() override {
    if (closed_) return nullptr;
    closed_ = true;
    base::Error err = b_->Close();
    Fire();
    return err;
  }

 private:
  void Fire() {
    // fn_ is emptied before the call, so a later Close or destructor finds nothing left to run.
    if (auto fn = std::exchange(fn_, nullptr)) fn();
  }
  std::unique_ptr<io::ReadCloser> b_;
  std::function<void()> fn_;
  bool closed_ = false;
};

// Decodes gzip members (RFC 1952) with Beast's inflater.
class GzipReader final : public io::ReadCloser {
 public:
  explicit GzipReader(std::unique_ptr<io::ReadCloser> src) : src_(std::move(src)) {}
  ~GzipReader() override { src_->Close(); }

  // Steps through header, body and trailer for each member, and returns as soon as some output
  // exists. An error is kept in err_ and given again on every later call.
  io::IoResult Read(std::span<uint8_t> out) override {
    if (err_) return {0, err_};
    if (out.empty()) return {};
    for (;;) {
      if (state_ == State::kHeader) {
        base::Error err = ReadMemberHeader();
        if (err) return Fail(err);
        state_ = State::kBody;
        inflate_.reset();
        crc_.reset();
        size_ = 0;
      }
      if (state_ == State::kBody) {
        if (pos_ == in_.size()) {
          base::Error err = More();
          // The source may end only between members; an end inside one means truncated data.
          if (err) return Fail(err == io::ErrEOF ? io::ErrUnexpectedEOF : err);
        }
        boost::beast::zlib::z_params zs;
        zs.next_in = in_.data() + pos_;
        zs.avail_in = in_.size() - pos_;
        zs.next_out = out.data();
        zs.avail_out = out.size();
        boost::beast::error_code ec;
        inflate_.write(zs, boost::beast::zlib::Flush::none, ec);
        // The inflater may leave input unread. Those bytes belong to the trailer or to a later
        // call, so pos_ moves only past what was consumed.
        pos_ = in_.size() - zs.avail_in;
        size_t n = out.size() - zs.avail_out;
        crc_.process_bytes(out.data(), n);
        size_ += n;
        if (ec == boost::beast::zlib::error::end_of_stream) {
          state_ = State::kTrailer;
        } else if (ec && ec != boost::beast::zlib::error::need_buffers) {
          return Fail(Errorf("gzip: invalid data: %s", ec.message()), n);
        }
        // Input can be used up without giving output; the loop then goes on rather than return
        // zero bytes with no error.
        if (n > 0) return {n, nullptr};
        continue;
      }
      // Trailer: CRC-32 and length modulo 2^32, little-endian.
      base::Error err = Need(8);
      if (err) return Fail(err == io::ErrEOF ? io::ErrUnexpectedEOF : err);
      uint32_t crc = Le32(&in_[pos_]), isize = Le32(&in_[pos_ + 4]);
      pos_ += 8;
      // The stored length is compared modulo 2^32, so a member of 2^32 + 5 bytes must carry a 5.
      if (crc != crc_.checksum() || isize != static_cast<uint32_t>(size_)) {
        return Fail(NewError("gzip: invalid checksum"));
      }
      // Another member may follow.
      if (pos_ == in_.size()) {
        err = More();
        // This is the one place where the end of the source is a normal end of the stream. Any
        // bytes that do follow must form another member header.
        if (err == io::ErrEOF) return Fail(io::ErrEOF);
        if (err) return Fail(err);
      }
      state_ = State::kHeader;
    }
  }

  base::Error Close() override { return src_->Close(); }

 private:
  enum class State { kHeader, kBody, kTrailer };

  io::IoResult Fail(base::Error err, size_t n = 0) {
    err_ = err;
    return {n, err};
  }
  // Reads more input, dropping consumed bytes.
  base::Error More() {
    // Moving the unread bytes to the front keeps the buffer small, but it changes pos_, so no
    // offset into in_ may be held across a call.
    if (pos_ > 0) {
      in_.erase(in_.begin(), in_.begin() + pos_);
      pos_ = 0;
    }
    size_t old = in_.size();
    in_.resize(old + (16 << 10));
    auto r = src_->Read(std::span(in_.data() + old, 16 << 10));
    in_.resize(old + r.n);
    // Bytes win over an error that comes with them; the source has to report that error again on
    // its next read. Neither bytes nor error gives ErrNoProgress, which keeps callers from looping
    // forever.
    if (r.n > 0) return nullptr;
    return r.err ? r.err : io::ErrNoProgress;
  }
  // On success at least n unread bytes lie in one piece from pos_, so callers can index them
  // directly. It consumes nothing: the caller advances pos_.
  base::Error Need(size_t n) {
    while (in_.size() - pos_ < n) {
      if (base::Error err = More()) return err;
    }
    return nullptr;
  }
  base::Error ReadMemberHeader() {
    auto bad = [] { return NewError("gzip: invalid header"); };
    auto trunc = [](base::Error e) { return e == io::ErrEOF ? io::ErrUnexpectedEOF : e; };
    if (base::Error err = Need(10)) return trunc(err);
    // The first two bytes identify gzip, and 8 is deflate, the method the inflater handles.
    if (in_[pos_] != 0x1f || in_[pos_ + 1] != 0x8b || in_[pos_ + 2] != 8) return bad();
    uint8_t flags = in_[pos_ + 3];
    pos_ += 10;
    if (flags & 0x04) {  // FEXTRA
      if (base::Error err = Need(2)) return trunc(err);
      // The length is little-endian: bytes 0x34 0x12 mean 0x1234, or 4660 bytes to skip.
      size_t xlen = in_[pos_] | in_[pos_ + 1] << 8;
      pos_ += 2;
      if (base::Error err = Need(xlen)) return trunc(err);
      pos_ += xlen;
    }
    // The order of the two bits matters, since the name comes before the comment in the stream.
    // Each is read one byte at a time because its length is not given.
    for (uint8_t bit : {uint8_t(0x08), uint8_t(0x10)}) {  // FNAME, FCOMMENT: zero-terminated
      if (!(flags & bit)) continue;
      for (;;) {
        if (base::Error err = Need(1)) return trunc(err);
        if (in_[pos_++] == 0) break;
      }
    }
    if (flags & 0x02) {  // FHCRC
      if (base::Error err = Need(2)) return trunc(err);
      pos_ += 2;
    }
    return nullptr;
  }

  std::unique_ptr<io::ReadCloser> src_;
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
  State state_ = State::kHeader;
  boost::beast::zlib::inflate_stream inflate_;
  boost::crc_32_type crc_;
  uint64_t size_ = 0;
  base::Error err_;
};

}  // namespace

// ---- Response ----

Response::Response() : Body(NoBody()), trailer_(std::make_shared<http::Header>()) {}

// A missing header gives ErrNoLocation, which Do takes as a sign to return the response rather
// than as a failure. A relative reference needs Request; without it the reference is returned
// unresolved.
Result<URL> Response::Location() const {
  std::string loc = Header.Get("Location");
  if (loc.empty()) return Unexpected(ErrNoLocation);
  auto ref = ParseURL(loc);
  if (!ref) return Unexpected(ref.error());
  if (!Request) return *ref;
  return ResolveReference(Request->URL, *ref);
}

// An empty prefix needs no wrapper, so the same connection comes back.
std::unique_ptr<net::Conn> NewPrefixConn(std::string prefix, std::unique_ptr<net::Conn> conn) {
  if (prefix.empty()) return conn;
  return std::make_unique<PrefixConn>(std::move(prefix), std::move(conn));
}

// The static is created on first use, and every caller shares that one transport.
std::shared_ptr<RoundTripper> DefaultTransport() {
  static const auto t = std::make_shared<http::Transport>();
  return t;
}

// The first body and those from GetBody each read data from its start, so a redirect can send the
// content again. The closure holds its own reference, which keeps the string alive after this
// function returns.
Result<Request> NewRequestWithString(const base::Context& ctx, std::string_view method,
                                     std::string_view url, std::string body) {
  auto data = std::make_shared<const std::string>(std::move(body));
  auto req = NewRequest(ctx, method, url, std::make_unique<StringBody>(data));
  if (!req) return req;
  req->ContentLength = static_cast<int64_t>(data->size());
  req->GetBody = [data]() -> Result<std::unique_ptr<io::ReadCloser>> {
    return std::make_unique<StringBody>(data);
  };
  if (data->empty()) req->Body = NoBody();
  return req;
}

// Changes req's header fields in place. Anything but a 101 with Upgraded set is an error, and the
// body is then closed here because the caller never sees the response.
Result<Response> Upgrade(RoundTripper& rt, Request& req, std::string_view protocol) {
  req.Header.Set("Connection", "Upgrade");
  req.Header.Set("Upgrade", protocol);
  auto resp = rt.RoundTrip(req);
  if (!resp) return resp;
  if (resp->StatusCode != StatusSwitchingProtocols || !resp->Upgraded) {
    resp->Body->Close();
    return Unexpected(Errorf("http: upgrade to %q refused: %s", protocol, resp->Status));
  }
  return resp;
}

// ---- Client ----

RoundTripper& Client::transport() {
  if (!Transport) Transport = DefaultTransport();
  return *Transport;
}

void Client::CloseIdleConnections() { transport().CloseIdleConnections(); }

Result<Response> Client::Get(const base::Context& ctx, std::string_view url) {
  auto req = NewRequest(ctx, "GET", url);
  if (!req) return Unexpected(req.error());
  return Do(*req);
}

Result<Response> Client::Head(const base::Context& ctx, std::string_view url) {
  auto req = NewRequest(ctx, "HEAD", url);
  if (!req) return Unexpected(req.error());
  return Do(*req);
}

// Built with NewRequestWithString, so GetBody is set and a 307 or 308 can repeat the body.
Result<Response> Client::Post(const base::Context& ctx, std::string_view url,
                              std::string_view content_type, std::string body) {
  auto req = NewRequestWithString(ctx, "POST", url, std::move(body));
  if (!req) return Unexpected(req.error());
  req->Header.Set("Content-Type", content_type);
  return Do(*req);
}

Result<Response> Client::Post(const base::Context& ctx, std::string_view url,
                              std::string_view content_type, std::unique_ptr<io::ReadCloser> body) {
  auto req = NewRequest(ctx, "POST", url, std::move(body));
  if (!req) return Unexpected(req.error());
  req->Header.Set("Content-Type", content_type);
  return Do(*req);
}

Result<Response> Client::Do(Request& first) {
  RoundTripper& rt = transport();
  base::Context orig_ctx = first.Context();
  base::Context ctx = orig_ctx;
  CancelFunc cancel;
  if (Timeout > Duration()) std::tie(ctx, cancel) = WithTimeout(orig_ctx, Timeout);
  auto cancel_now = [&] {
    if (cancel) std::exchange(cancel, nullptr)();
  };

  // The requests are held by pointer so that the addresses stored in via and req stay valid when
  // the vector grows.
  std::vector<std::unique_ptr<Request>> owned;  // the redirected requests
  std::vector<const Request*> via;
  Request* req = &first;
  Request sent_first;  // first, while it carries ctx
  bool first_moved = false;
  if (cancel) {
    // WithContext consumes first, so until restore_first runs the caller's object is moved from.
    // Every return below has to restore it.
    sent_first = std::move(first).WithContext(ctx);
    req = &sent_first;
    first_moved = true;
  }
  auto restore_first = [&] {
    if (first_moved) {
      first = std::move(sent_first).WithContext(orig_ctx);
      first_moved = false;
    }
  };
  // Call this before restore_first and cancel_now: r may be sent_first, which restoring empties,
  // and the timeout is recognised only while cancel is set and ctx still reports its deadline.
  auto url_error = [&](const Request& r, base::Error err) {
    if (orig_ctx.Err() == nullptr && ctx.Err() == DeadlineExceeded && cancel) {
      err = Errorf("%w (Client.Timeout exceeded)", err);
    }
    return Errorf("%s %q: %w", detail::OpName(r.Method), r.URL.String(), err);
  };

  for (;;) {
    if (!req->URL.IsAbs() || req->URL.Host.empty()) {
      base::Error err = url_error(*req, NewError("unsupported protocol scheme or missing host"));
      restore_first();
      cancel_now();
      return Unexpected(err);
    }
    if (base::Error err = detail::ValidateHeader(req->Header)) {
      err = url_error(*req, err);
      restore_first();
      cancel_now();
      return Unexpected(err);
    }
    // The copy is made before the transport gets the request, and Location later resolves relative
    // references against its URL.
    auto head = detail::CloneHead(*req);
    auto resp = rt.RoundTrip(*req);
    if (!resp) {
      base::Error err = url_error(*req, resp.error());
      restore_first();
      cancel_now();
      return Unexpected(err);
    }
    resp->Request = head;

    // Decide whether to follow.
    int code = resp->StatusCode;
    std::string method = req->Method;
    bool include_body = false, follow = false;
    if (code == 301 || code == 302 || code == 303) {
      follow = true;
      // A POST answered with 301 or 302 goes on as a GET, and a 303 turns everything but GET and
      // HEAD into one.
      if ((code != 303 && method == "POST") ||
          (code == 303 && method != "GET" && method != "HEAD")) {
        method = "GET";
      }
    } else if (code == 307 || code == 308) {
      follow = true;
      include_body = true;
      const Request& orig = *(via.empty() ? req : via.front());
      // A body that cannot be produced a second time ends the chain here, and the caller gets the
      // 307 or 308 itself.
      if (orig.ContentLength != 0 && !orig.GetBody) follow = false;
    }
    auto loc = follow ? resp->Location() : Result<URL>(Unexpected(ErrNoLocation));
    if (!follow || (!loc && loc.error() == ErrNoLocation)) {
      restore_first();
      // The caller has yet to read the body under ctx, so cancelling now would cut it off. The
      // cancel function moves into the body and runs when that ends or is closed.
      if (cancel) resp->Body = detail::OnBodyDone(std::move(resp->Body), std::exchange(cancel, {}));
      return resp;
    }
    if (!loc) {
      resp->Body->Close();
      base::Error err = url_error(*req, Errorf("failed to parse Location header: %w", loc.error()));
      restore_first();
      cancel_now();
      return Unexpected(err);
    }

    // The next request: the first request's fields, minus credentials for another host.
    const Request& orig = *(via.empty() ? req : via.front());
    auto next = std::make_unique<Request>();
    next->Method = method;
    next->URL = *loc;
    next->Host = "";
    next->Header = orig.Header;
    if (!SameOrSubdomain(orig.URL.Hostname(), loc->Hostname())) {
      for (auto k : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) next->Header.Del(k);
    }
    // The previous URL is not disclosed when going from https to another scheme, and a Referer set
    // on the first request is kept. User information and fragment are removed from the value sent.
    if (!(req->URL.Scheme == "https" && loc->Scheme != "https") && !next->Header.Has("Referer")) {
      URL ref = req->URL;
      ref.User.reset();
      ref.Fragment.clear();
      ref.RawFragment.clear();
      next->Header.Set("Referer", ref.String());
    }
    next->ContentLength = 0;
    // The body comes from the first request, since the one just sent has had its own consumed.
    if (include_body && orig.GetBody) {
      auto body = orig.GetBody();
      if (!body) {
        resp->Body->Close();
        base::Error err = url_error(*req, body.error());
        restore_first();
        cancel_now();
        return Unexpected(err);
      }
      next->Body = std::move(*body);
      next->ContentLength = orig.ContentLength;
      next->GetBody = orig.GetBody;
    } else if (!include_body) {
      next->Header.Del("Content-Type");
      next->Header.Del("Content-Length");
    }
    *next = std::move(*next).WithContext(ctx);

    // Added before the check, so CheckRedirect sees every request sent so far, oldest first.
    // Without a callback the limit applies to that count: once ten requests have been sent, the
    // next is refused.
    via.push_back(req);
    base::Error err;
    if (CheckRedirect) {
      err = CheckRedirect(*next, via);
    } else if (via.size() >= kMaxRedirects) {
      err = Errorf("stopped after %d redirects", kMaxRedirects);
    }
    // Tested before the body is drained, because here the caller receives it unread.
    if (err == ErrUseLastResponse) {
      restore_first();
      if (cancel) resp->Body = detail::OnBodyDone(std::move(resp->Body), std::exchange(cancel, {}));
      return resp;
    }
    // Drain a little of the body so that the connection can be reused.
    {
      // At most 4096 bytes are read, so a long body is not downloaded merely to save a connection.
      auto small = io::LimitReader(*resp->Body, 4 << 10);
      io::Copy(io::Discard, small);
      resp->Body->Close();
    }
    if (err) {
      err = url_error(*req, err);
      restore_first();
      cancel_now();
      return Unexpected(err);
    }
    owned.push_back(std::move(next));
    req = owned.back().get();
  }
}

// ---- Shared pieces ----

namespace detail {

// The connection is borrowed and must stay alive until Stop has returned. A context that can never
// be cancelled gets a watch without a callback.
std::shared_ptr<ConnWatch> ConnWatch::Start(const base::Context& ctx, net::Conn* conn) {
  auto w = std::make_shared<ConnWatch>();
  w->conn_ = conn;
  if (ctx.Done().IsNil()) return w;
  std::weak_ptr<ConnWatch> weak = w;
  // A weak reference lets the watch be destroyed while the callback is still registered. In the
  // callback, lock is declared after s, so the mutex is released before the last reference can go.
  w->stop_ = AfterFunc(ctx, [weak] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mu_);
    if (!s->conn_) return;
    s->fired_ = true;
    // A deadline long past makes pending and later reads and writes on the connection time out.
    s->conn_->SetDeadline(Time::Unix(1, 0));
  });
  return w;
}

ConnWatch::~ConnWatch() {
  if (stop_) stop_();
}

// A callback already running either finishes with the connection before the lock is granted or
// finds conn_ null afterwards. The result tells the caller whether the connection's deadline was
// spoilt.
bool ConnWatch::Stop() {
  if (auto stop = std::exchange(stop_, nullptr)) stop();
  std::lock_guard lock(mu_);
  conn_ = nullptr;
  return fired_;
}

bool ConnWatch::Fired() {
  std::lock_guard lock(mu_);
  return fired_;
}

void ConnWatch::SetReadDeadline(Time t) {
  std::lock_guard lock(mu_);
  // Once the watch has fired, a new deadline would replace the one in the past and undo the
  // cancellation.
  if (conn_ && !fired_) conn_->SetReadDeadline(t);
}

std::unique_ptr<io::ReadCloser> NewGzipReader(std::unique_ptr<io::ReadCloser> body) {
  return std::make_unique<GzipReader>(std::move(body));
}

// Without asked the body stays encoded, as the caller receives it. When it is decoded, the fields
// describing the encoded bytes go as well, and the length becomes -1 because the decoded size is
// not known in advance.
void MaybeDecodeGzip(Response& resp, bool asked) {
  if (!asked || ToLower(resp.Header.Get("Content-Encoding")) != "gzip") return;
  resp.Body = NewGzipReader(std::move(resp.Body));
  resp.Header.Del("Content-Encoding");
  resp.Header.Del("Content-Length");
  resp.ContentLength = -1;
  resp.Uncompressed = true;
}

// Copies field by field and leaves out Body and GetBody, so a response can keep its request
// without holding on to the data sent.
std::shared_ptr<const Request> CloneHead(const Request& req) {
  Request r;
  r.Method = req.Method;
  r.URL = req.URL;
  r.Proto = req.Proto;
  r.ProtoMajor = req.ProtoMajor;
  r.ProtoMinor = req.ProtoMinor;
  r.Header = req.Header;
  r.ContentLength = req.ContentLength;
  r.TransferEncoding = req.TransferEncoding;
  r.Close = req.Close;
  r.Host = req.Host;
  r.RemoteAddr = req.RemoteAddr;
  r.RequestURI = req.RequestURI;
  r.TLS = req.TLS;
  return std::make_shared<const Request>(std::move(r).WithContext(req.Context()));
}

// Adds the port the scheme implies, 443 for https and 80 for any other, so that URLs with and
// without the default port give the same address.
std::string CanonicalAddr(const URL& u) {
  std::string port = u.Port();
  if (port.empty()) port = u.Scheme == "https" ? "443" : "80";
  return net::JoinHostPort(u.Hostname(), port);
}

std::string BasicAuth(const URL& u) {
  if (!u.User) return "";
  return "Basic " + Base64::Std.Encode(u.User->Username + ":" + u.User->Password);
}

std::unique_ptr<io::ReadCloser> OnBodyDone(std::unique_ptr<io::ReadCloser> body,
                                           std::function<void()> fn) {
  return std::make_unique<DoneBody>(std::move(body), std::move(fn));
}

// Gives the method as error texts show it: POST becomes Post, and an empty method counts as Get.
std::string OpName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out(1, method[0]);
  out += ToLower(method.substr(1));
  return out;
}

}  // namespace detail

}  // namespace base::http
