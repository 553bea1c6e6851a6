#include "client/local/local.h"

#include "client/local/internal.h"

#include <sys/stat.h>

#include <cerrno>

#include <atomic>

#include "base/encoding.h"
#include "base/format.h"
#include "base/http/status.h"
#include "base/io/io.h"
#include "client/local/connect_error.h"
#include "envknob/envknob.h"
#include "safesocket/safesocket.h"
#include "version/version.h"
#include "winapi/errors.h"
#include "winapi/knownfolders.h"
#include "winapi/pipe.h"
#include "winapi/token.h"

namespace client::local {

namespace {

using VersionHandler = std::function<void(std::string_view, std::string_view)>;

struct MismatchSlot {
  std::mutex mu;
  std::shared_ptr<const VersionHandler> f;  // guarded by mu
};

MismatchSlot& Mismatch() {
  static auto* s = new MismatchSlot();
  return *s;
}

using internal::TrimSpace;

// The member "error" of a daemon's JSON error body; decoding matches it in any letter case.
struct errorJSON {
  std::string Error;
  LK_RECORD(errorJSON, LK_FIELD(Error, "error"));
};

// The JSON error text of body, when it is an object with a non-empty one.
std::optional<std::string> jsonErrorText(std::string_view body) {
  errorJSON e;
  if (base::json::Unmarshal(body, e) || e.Error.empty()) return std::nullopt;
  return e.Error;
}

// A pipe open that failed because nothing exists at the path.
bool IsNotExist(const base::Error& err) { return base::Is(err, winapi::ErrFileNotFound); }

// The network operation error along err's chain when it is a failed dial; null otherwise.
base::Error DialOpError(const base::Error& err) {
  for (base::Error e = err; e; e = e.Unwrap()) {
    if (const auto* op = dynamic_cast<const base::net::OpError*>(e.Impl())) {
      return op->Op() == "dial" ? e : nullptr;
    }
  }
  return nullptr;
}

// The error for a 403 or 412 answer, whose body is read whole.
base::Error deniedOrFailed(base::http::Response& resp) {
  auto body = base::io::ReadAll(*resp.Body);
  (void)resp.Body->Close();
  base::Error msg = base::NewError(errorMessageFromBody(body ? *body : std::string()));
  if (resp.StatusCode == 403) return base::MakeError<AccessDeniedError>(msg);
  return base::MakeError<PreconditionsFailedError>(msg);
}

}  // namespace

std::string AccessDeniedError::Message() const { return base::Sprintf("Access denied: %v", err_); }

std::string PreconditionsFailedError::Message() const {
  return base::Sprintf("Preconditions failed: %v", err_);
}

bool IsAccessDeniedError(const base::Error& err) {
  return base::As<AccessDeniedError>(err) != nullptr;
}

bool IsPreconditionsFailedError(const base::Error& err) {
  return base::As<PreconditionsFailedError>(err) != nullptr;
}

void SetVersionMismatchHandler(std::function<void(std::string_view, std::string_view)> f) {
  auto& s = Mismatch();
  std::lock_guard lock(s.mu);
  s.f = f ? std::make_shared<const VersionHandler>(std::move(f)) : nullptr;
}

std::string IPCVersion() {
  std::string fake = envknob::String("LK_DEBUG_FAKE_IPC_VERSION");
  return fake.empty() ? version::Long() : fake;
}

std::string errorMessageFromBody(std::string_view body) {
  if (auto text = jsonErrorText(body)) return *text;
  return std::string(TrimSpace(body));
}

base::Error bestError(base::Error err, std::string_view body) {
  if (auto text = jsonErrorText(body)) return base::NewError(*text);
  return err;
}

// ---- transport ----

namespace {

// The socket file that stands for pipe path, or the path itself when it has none.
std::string socketFileOf(const std::string& pipe) {
  auto file = winapi::PipeSocketPath(pipe);
  return file ? *file : pipe;
}

// Connects to the pipe through connect; a pipe whose socket file is absent fails at once (no
// daemon serves it, so waiting for one that is still starting would only delay the answer).
// Failures name the socket file as a pipe's.
base::Result<std::unique_ptr<base::net::Conn>> connectPipe(const base::Context& ctx,
                                                           const std::string& pipe,
                                                           const std::string& file,
                                                           const safesocket::ConnectFunc& connect) {
  struct stat sb {};
  if (::lstat(file.c_str(), &sb) != 0 && errno == ENOENT)
    return base::Unexpected(base::MakeError<PipeDialError>(file, winapi::ErrFileNotFound));
  auto c = connect(ctx, pipe);
  if (c) return c;
  if (base::Is(c.error(), base::Canceled) || base::Is(c.error(), base::DeadlineExceeded)) return c;
  return base::Unexpected(base::MakeError<PipeDialError>(file, c.error()));
}

// The pipe failure along err's chain (null when there is none): what the dial returned, below
// the HTTP transport's "dial tcp <host>" words around it.
base::Error PipeError(const base::Error& err) {
  bool viaPipe = false;
  for (base::Error e = err; e && !viaPipe; e = e.Unwrap())
    viaPipe = dynamic_cast<const PipeDialError*>(e.Impl()) != nullptr;
  if (!viaPipe) return nullptr;
  for (base::Error e = err; e; e = e.Unwrap()) {
    if (dynamic_cast<const PipeDialError*>(e.Impl())) return e;
    if (e.String().starts_with("dial tcp ") && e.Unwrap()) return e.Unwrap();
  }
  return nullptr;
}

}  // namespace

base::Result<std::unique_ptr<base::net::Conn>> Client::dial(const base::Context& ctx,
                                                            std::string_view addr) {
  if (addr != base::Sprintf("%s:80", kPseudoHost)) {
    return base::Unexpected(base::Errorf("unexpected URL address %q", addr));
  }
  // No platform of this system offers the local TCP port, so UseSocketOnly changes nothing:
  // every connection goes to the pipe.
  std::string path = Socket.empty() ? std::string(kDefaultPipePath) : Socket;
  if (path.starts_with('/')) {
    // A pipe's socket file, as the stand-in lays it out under the run directory.
    auto pipe = winapi::PipePathOfSocket(path);
    if (!pipe) {
      return base::Unexpected(base::Errorf(
          "socket %s: not the socket file of a pipe (%s/pipe/... or %s/pipe-protected/...)", path,
          winapi::RunDir(), winapi::RunDir()));
    }
    path = std::move(*pipe);
  }
  const std::string file = socketFileOf(path);
  auto c = connectPipe(ctx, path, file, safesocket::ConnectContext);
  if (c || path != kDefaultPipePath || !IsNotExist(c.error())) return c;
  // The default pipe is missing: a development-mode daemon may serve this user's own pipe.
  const std::string user = winapi::Token::Process().User().String();
  if (user.empty()) return c;
  const std::string perUser = std::string(kPerUserPipePrefix) + user;
  const safesocket::ConnectFunc& connectUser = safesocket::ConnectCurrentUserSlot();
  auto uc =
      connectPipe(ctx, perUser, socketFileOf(perUser),
                  connectUser ? connectUser : safesocket::ConnectFunc(safesocket::ConnectContext));
  if (uc) return uc;
  if (IsNotExist(uc.error())) return c;
  return base::Unexpected(base::Errorf("connecting to %s: %w", perUser, uc.error()));
}

base::http::Client& Client::httpClient() {
  std::call_once(once_, [this] {
    if (Transport) {
      http_.Transport = Transport;
    } else {
      auto t = std::make_shared<base::http::Transport>();
      if (Dial) {
        t->Dial = Dial;
      } else {
        t->Dial = [this](const base::Context& ctx, std::string_view, std::string_view addr) {
          return dial(ctx, addr);
        };
      }
      // The daemon's answers are read as they come; compression buys nothing on a pipe.
      t->DisableCompression = true;
      http_.Transport = std::move(t);
    }
  });
  return http_;
}

base::Result<base::http::Response> Client::DoLocalRequest(base::http::Request& req) {
  req.Header.Set("Larkspire-Cap", base::Sprintf("%d", kCapabilityVersion));
  // No platform of this system has a local TCP token, so no basic auth is ever attached.
  return httpClient().Do(req);
}

base::Result<base::http::Response> Client::doLocalRequestNiceError(base::http::Request& req) {
  auto resp = DoLocalRequest(req);
  if (!resp) {
    // The pipe's own failure (not the HTTP transport's "dial tcp" words around it), else a
    // failed network dial.
    base::Error cause = PipeError(resp.error());
    if (!cause) cause = DialOpError(resp.error());
    if (cause) {
      std::string_view path = req.URL.Path;
      if (size_t q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
      return base::Unexpected(
          base::Errorf("Failed to connect to local Larkspire daemon for %s; %s Error: %w", path,
                       "not running?", cause));
    }
    return resp;
  }
  if (std::string server = resp->Header.Get("Larkspire-Version"); !server.empty()) {
    std::string mine = IPCVersion();
    if (server != mine) {
      std::shared_ptr<const VersionHandler> f;
      {
        auto& s = Mismatch();
        std::lock_guard lock(s.mu);
        f = s.f;
      }
      if (f) (*f)(mine, server);
    }
  }
  if (resp->StatusCode == 403 || resp->StatusCode == 412) {
    return base::Unexpected(deniedOrFailed(*resp));
  }
  return resp;
}

base::Result<std::pair<std::string, base::http::Header>> Client::sendWithHeaders(
    const base::Context& ctx, std::string_view method, std::string_view path, int wantStatus,
    const base::http::Header* header, const Body* body) {
  if (body && body->err) return base::Unexpected(body->err);
  std::string url = base::Sprintf("http://%s%s", kPseudoHost, path);
  auto req = body ? base::http::NewRequestWithString(ctx, method, url, body->bytes)
                  : base::http::NewRequest(ctx, method, url);
  if (!req) return base::Unexpected(req.error());
  if (header) req->Header = *header;
  return sendRequest(*req, wantStatus);
}

base::Result<std::pair<std::string, base::http::Header>> Client::sendRequest(
    base::http::Request& req, int wantStatus) {
  auto resp = doLocalRequestNiceError(req);
  if (!resp) return base::Unexpected(resp.error());
  auto data = base::io::ReadAll(*resp->Body);
  (void)resp->Body->Close();
  if (!data) return base::Unexpected(data.error());
  if (resp->StatusCode == wantStatus) return std::pair{std::move(*data), std::move(resp->Header)};
  base::Error msg = base::Errorf("%v: %s", resp->Status, TrimSpace(*data));
  return base::Unexpected(base::MakeError<httpStatusError>(bestError(msg, *data), resp->StatusCode,
                                                           std::move(resp->Header)));
}

base::Result<std::string> Client::send(const base::Context& ctx, std::string_view method,
                                       std::string_view path, int wantStatus, const Body* body) {
  std::optional<base::http::Header> h;
  if (std::string reason = apitype::RequestReasonKey.Value(ctx); !reason.empty()) {
    h.emplace();
    h->Set(apitype::kRequestReasonHeader, base::Base64::Std.Encode(reason));
  }
  auto r = sendWithHeaders(ctx, method, path, wantStatus, h ? &*h : nullptr, body);
  if (!r) return base::Unexpected(r.error());
  return std::move(r->first);
}

void Client::addReason(const base::Context& ctx, base::http::Request& req) {
  if (std::string reason = apitype::RequestReasonKey.Value(ctx); !reason.empty()) {
    req.Header.Set(apitype::kRequestReasonHeader, base::Base64::Std.Encode(reason));
  }
}

base::Result<std::string> Client::get200(const base::Context& ctx, std::string_view path) {
  return send(ctx, "GET", path, 200);
}

// ---- streams ----

VAVBusWatcher::VAVBusWatcher(base::Context ctx, base::http::Response resp)
    : ctx_(std::move(ctx)), resp_(std::move(resp)) {}

VAVBusWatcher::~VAVBusWatcher() { (void)Close(); }

base::Result<vav::Notify> VAVBusWatcher::Next() {
  auto fail = [&](base::Error err) -> base::Result<vav::Notify> {
    if (base::Error cerr = ctx_.Err()) return base::Unexpected(cerr);
    return base::Unexpected(err);
  };
  for (;;) {
    if (base::Error cerr = ctx_.Err()) return base::Unexpected(cerr);
    vav::Notify n;
    base::Error err = dec_.Decode(n);
    if (!err) return n;
    if (err != base::json::ErrNeedMore) return fail(err);
    uint8_t buf[16 << 10];
    auto r = resp_.Body->Read(buf);
    if (r.n > 0) dec_.Feed(std::string_view(reinterpret_cast<const char*>(buf), r.n));
    if (r.err) {
      if (r.err != base::io::ErrEOF) return fail(r.err);
      dec_.Finish();
    }
  }
}

base::Error VAVBusWatcher::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  closed_ = true;
  return resp_.Body->Close();
}

base::Result<std::unique_ptr<VAVBusWatcher>> Client::WatchVAVBus(const base::Context& ctx,
                                                                 vav::NotifyWatchOpt mask) {
  auto req = base::http::NewRequest(
      ctx, "GET",
      base::Sprintf("http://%s/localapi/v0/watch-vav-bus?mask=%d", kPseudoHost, uint64_t(mask)));
  if (!req) return base::Unexpected(req.error());
  auto resp = doLocalRequestNiceError(*req);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->StatusCode != 200) {
    (void)resp->Body->Close();
    return base::Unexpected(base::NewError(resp->Status));
  }
  return std::make_unique<VAVBusWatcher>(ctx, std::move(*resp));
}

void Client::StreamBusEvents(const base::Context& ctx, const BusEventFunc& f) {
  const DebugEvent none;
  auto req = base::http::NewRequest(
      ctx, "GET", base::Sprintf("http://%s/localapi/v0/debug-bus-events", kPseudoHost));
  if (!req) {
    f(none, req.error());
    return;
  }
  auto resp = doLocalRequestNiceError(*req);
  if (!resp) {
    f(none, resp.error());
    return;
  }
  base::http::Response& r = *resp;
  if (r.StatusCode != 200) {
    (void)r.Body->Close();
    f(none, base::NewError(r.Status));
    return;
  }
  base::json::Decoder dec;
  for (bool more = true; more;) {
    DebugEvent ev;
    base::Error err = dec.Decode(ev);
    if (!err) {
      more = f(ev, nullptr);
      continue;
    }
    if (err == base::json::ErrEOF) break;
    if (err != base::json::ErrNeedMore) {
      f(none, err);
      break;
    }
    uint8_t buf[16 << 10];
    auto rd = r.Body->Read(buf);
    if (rd.n > 0) dec.Feed(std::string_view(reinterpret_cast<const char*>(buf), rd.n));
    if (rd.err) {
      if (rd.err != base::io::ErrEOF) {
        f(none, rd.err);
        break;
      }
      dec.Finish();
    }
  }
  (void)r.Body->Close();
}

}  // namespace client::local
