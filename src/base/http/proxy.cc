/*
 * Sends a request on to a backend and streams the answer back. ServeHTTP builds a second request
 * from the incoming one, strips the fields that concern one connection only, lets Rewrite aim it
 * and runs it through the RoundTripper. After a 101 the client connection is hijacked and Splice
 * copies bytes both ways; for other answers the header, body and trailers follow in that order.
 * Failures before the client's header is written go to the error handler, while a backend body
 * that breaks off later closes the client connection.
 */
#include "base/http/proxy.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include "base/defer.h"
#include "base/format.h"
#include "base/http/client_internal.h"
#include "base/http/status.h"
#include "base/net/net.h"
#include "base/strings.h"

namespace base::http {

namespace {

constexpr const char* kHopHeaders[] = {
    "Connection",
    "Proxy-Connection",
    "Keep-Alive",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "Te",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
};

// The protocol a request or response asks to switch to, or "".
std::string UpgradeType(const Header& h) {
  // An Upgrade field counts only if Connection names it as well.
  if (!detail::HeaderHasToken(h, "Connection", "upgrade")) return "";
  return h.Get("Upgrade");
}

// Reads the incoming body without owning it: the server closes it.
class BorrowedBody final : public io::ReadCloser {
 public:
  explicit BorrowedBody(io::Reader& r) : r_(&r) {}
  io::IoResult Read(std::span<uint8_t> p) override { return r_->Read(p); }
  base::Error Close() override { return nullptr; }

 private:
  // Must outlive this object; in ServeHTTP it is the body of the incoming request.
  io::Reader* r_;
};

// Leaves one slash at the seam: "/base/" and "/base" joined with "/a" both give "/base/a". Two
// empty strings give "/".
std::string SingleJoiningSlash(std::string_view a, std::string_view b) {
  bool aslash = a.ends_with("/"), bslash = b.starts_with("/");
  if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
  if (!aslash && !bslash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

bool ShouldFlushEveryWrite(const Response& resp) {
  std::string ct = resp.Header.Get("Content-Type");
  size_t semi = ct.find(';');
  // Cuts off parameters, so "text/event-stream; charset=utf-8" still compares equal.
  if (semi != std::string::npos) ct.resize(semi);
  while (!ct.empty() && ct.back() == ' ') ct.pop_back();
  return base::EqualFoldASCII(ct, "text/event-stream") || resp.ContentLength == -1;
}

void DefaultErrorHandler(ResponseWriter& w, Request&, base::Error) {
  w.WriteHeader(StatusBadGateway);
}

// Copies the backend body to the client, flushing as configured. Flushing every write
// (negative interval) holds bytes only while the backend has more at hand: they go out before a
// read that has to wait, so a streamed body is never held back and a body that arrived whole
// leaves in one write. Reports a read error.
base::Error CopyBody(ResponseWriter& w, io::ReadCloser& body, Duration interval,
                     bool* write_failed) {
  constexpr size_t kBufSize = 32 << 10;
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kBufSize);
  // Only a body that implements BlockNotifier can tell when a read is about to wait. With other
  // bodies a negative interval flushes after each write.
  auto* notifier = interval < Duration() ? dynamic_cast<detail::BlockNotifier*>(&body) : nullptr;
  if (interval < Duration() && !notifier) w.Flush();  // the header, before the first wait
  bool pending = true;  // the header, or written bytes, not flushed yet
  if (notifier) {
    notifier->OnBlock([&] {
      // pending starts out true so that the header leaves at the first wait even if no body has
      // come yet. Clearing it keeps a second wait with nothing new from flushing again.
      if (pending) w.Flush();
      pending = false;
    });
  }
  // The callback refers to locals of this function while the body lives on, so it must be removed
  // on every way out.
  Defer stop([&] {
    if (notifier) notifier->OnBlock(nullptr);
  });
  Time last = Now();
  for (;;) {
    auto r = body.Read(std::span<uint8_t>(buf.get(), kBufSize));
    // A read may return bytes together with an error or the end, so the bytes are written before
    // r.err is looked at.
    if (r.n > 0) {
      if (auto wr = w.Write(std::span<const uint8_t>(buf.get(), r.n)); wr.err) {
        *write_failed = true;
        return wr.err;
      }
      if (notifier) {
        pending = true;
      } else if (interval < Duration() || (interval > Duration() && Since(last) >= interval)) {
        w.Flush();
        last = Now();
      }
    }
    if (r.err == io::ErrEOF) return nullptr;
    if (r.err) return r.err;
  }
}

// Copies between the two upgraded connections until either side ends, then closes both.
void Splice(net::Conn& client, net::Conn& backend) {
  std::atomic<bool> done{false};
  // Both threads call this, and the exchange lets only the first one close. Closing both
  // connections ends the copy still waiting in the other direction; otherwise the join could wait
  // for a peer that sends nothing more.
  auto finish = [&] {
    if (!done.exchange(true)) {
      client.Close();
      backend.Close();
    }
  };
  std::thread up([&] {
    io::Copy(backend, client);
    finish();
  });
  io::Copy(client, backend);
  finish();
  up.join();
}

}  // namespace

void RemoveHopByHopHeaders(Header& h) {
  // The names listed in Connection have to be read before the loop below deletes that field.
  // "keep-alive, X-Secret" removes X-Secret too.
  for (const auto& v : h.Values("Connection")) {
    for (auto name : detail::HeaderTokens(v)) h.Del(name);
  }
  for (const char* k : kHopHeaders) h.Del(k);
}

void ProxyRequest::SetURL(const URL& target) {
  URL& u = Out.URL;
  std::string target_query = target.RawQuery;
  u.Scheme = target.Scheme;
  u.Host = target.Host;
  // Path is decoded and RawPath is its encoded form. If either side has a RawPath, both forms are
  // joined so that escapes survive: "/base" and "/a%2Fb" give Path "/base/a/b" and RawPath
  // "/base/a%2Fb".
  if (target.RawPath.empty() && u.RawPath.empty()) {
    u.Path = SingleJoiningSlash(target.Path, u.Path);
    u.RawPath.clear();
  } else {
    std::string apath = target.EscapedPath(), bpath = u.EscapedPath();
    u.Path = SingleJoiningSlash(target.Path, u.Path);
    u.RawPath = SingleJoiningSlash(apath, bpath);
  }
  if (target_query.empty() || u.RawQuery.empty()) {
    u.RawQuery = target_query + u.RawQuery;
  } else {
    u.RawQuery = target_query + "&" + u.RawQuery;
  }
  Out.Host = "";
}

void ProxyRequest::SetXForwarded() {
  auto hp = net::SplitHostPort(In.RemoteAddr);
  if (hp) {
    std::string prior;
    for (const auto& v : In.Header.Values("X-Forwarded-For")) {
      if (!prior.empty()) prior += ", ";
      prior += v;
    }
    Out.Header.Set("X-Forwarded-For", prior.empty() ? hp->first : prior + ", " + hp->first);
  } else {
    Out.Header.Del("X-Forwarded-For");
  }
  Out.Header.Set("X-Forwarded-Host", In.Host);
  Out.Header.Set("X-Forwarded-Proto", In.TLS ? "https" : "http");
}

std::unique_ptr<ReverseProxy> NewSingleHostReverseProxy(const URL& target) {
  auto p = std::make_unique<ReverseProxy>();
  // Captures target by value, so the proxy doesn't depend on the caller's URL staying alive.
  p->Rewrite = [target](ProxyRequest& pr) {
    pr.SetURL(target);
    pr.SetXForwarded();
  };
  return p;
}

void ReverseProxy::ServeHTTP(ResponseWriter& w, Request& in) {
  auto on_error = [&](base::Error err) {
    if (ErrorHandler) {
      ErrorHandler(w, in, err);
    } else {
      DefaultErrorHandler(w, in, err);
    }
  };
  RoundTripper& rt = Transport ? *Transport : *DefaultTransport();

  Request out;
  out.Method = in.Method;
  out.URL = in.URL;
  out.Header = in.Header;
  out.Host = in.Host;
  out.ContentLength = in.ContentLength;
  // A length of zero sends no body and leaves in.Body untouched; with any other length in.Body
  // must be set.
  out.Body = in.ContentLength == 0 ? NoBody() : std::make_unique<BorrowedBody>(*in.Body);
  out = std::move(out).WithContext(in.Context());

  // Taken from the incoming header because the next call strips Connection and Upgrade from the
  // outgoing one. They are put back below only if an upgrade was asked for.
  std::string up = UpgradeType(in.Header);
  RemoveHopByHopHeaders(out.Header);
  if (detail::HeaderHasToken(in.Header, "Te", "trailers")) out.Header.Set("Te", "trailers");
  if (!up.empty()) {
    out.Header.Set("Connection", "Upgrade");
    out.Header.Set("Upgrade", up);
  }
  // These go before Rewrite runs; removed later, they would take the values set by SetXForwarded
  // with them.
  out.Header.Del("Forwarded");
  out.Header.Del("X-Forwarded-For");
  out.Header.Del("X-Forwarded-Host");
  out.Header.Del("X-Forwarded-Proto");
  if (!Rewrite) {
    on_error(NewError("httputil: ReverseProxy has no Rewrite"));
    return;
  }
  ProxyRequest pr{in, out};
  Rewrite(pr);

  auto resp = rt.RoundTrip(out);
  if (!resp) {
    on_error(resp.error());
    return;
  }

  if (resp->StatusCode == StatusSwitchingProtocols) {
    std::string got = UpgradeType(resp->Header);
    // The backend must switch to the protocol the client asked for, whatever its case, and the
    // connection must have been handed over.
    if (!base::EqualFoldASCII(got, up) || !resp->Upgraded) {
      on_error(Errorf("backend tried to switch protocol %q when %q was requested", got, up));
      return;
    }
    if (ModifyResponse) {
      if (base::Error err = ModifyResponse(*resp)) {
        on_error(err);
        return;
      }
    }
    // From here on w can't carry an error reply, so the protocol check and ModifyResponse have to
    // come first.
    auto hj = w.Hijack();
    if (!hj) {
      on_error(Errorf("can't switch protocols: %w", hj.error()));
      return;
    }
    // The head is written by hand, as the hijacked connection bypasses w. Its Connection and
    // Upgrade fields are left in because the client needs them to complete the switch.
    std::string head = resp->Proto == "HTTP/1.0" ? "HTTP/1.0 " : "HTTP/1.1 ";
    head += resp->Status + "\r\n";
    for (const auto& [k, vs] : resp->Header) {
      for (const auto& v : vs) head += k + ": " + v + "\r\n";
    }
    head += "\r\n";
    // Bytes the server had read past the request are put in front, so Splice sends them to the
    // backend first.
    auto client = NewPrefixConn(std::move(hj->Buffered), std::move(hj->Conn));
    std::unique_ptr<net::Conn> backend = std::move(resp->Upgraded);
    if (client->WriteString(head).err) {
      client->Close();
      backend->Close();
      return;
    }
    Splice(*client, *backend);
    return;
  }

  // Collected now because the next call removes the Trailer field.
  std::vector<std::string> announced;
  for (const auto& v : resp->Header.Values("Trailer")) {
    for (auto t : detail::HeaderTokens(v)) announced.push_back(CanonicalHeaderKey(t));
  }
  RemoveHopByHopHeaders(resp->Header);
  if (ModifyResponse) {
    if (base::Error err = ModifyResponse(*resp)) {
      // CopyBody is not reached on this path, so the body is closed here.
      resp->Body->Close();
      on_error(err);
      return;
    }
  }
  Header& wh = w.Header();
  for (const auto& [k, vs] : resp->Header) {
    for (const auto& v : vs) wh.Add(k, v);
  }
  if (!announced.empty()) {
    std::string list;
    for (const auto& k : announced) list += (list.empty() ? "" : ", ") + k;
    wh.Add("Trailer", list);
  }
  w.WriteHeader(resp->StatusCode);

  Duration interval = ShouldFlushEveryWrite(*resp) ? Duration(-1) : FlushInterval;
  bool write_failed = false;
  base::Error err = CopyBody(w, *resp->Body, interval, &write_failed);
  resp->Body->Close();
  if (err) {
    // The backend's body broke off: abort the client's response rather than end it cleanly,
    // so that the client sees the truncation.
    if (!write_failed) {
      if (auto hj = w.Hijack()) hj->Conn->Close();
    }
    return;
  }
  // Trailer fields: announced ones under their names, others with the "Trailer:" prefix.
  for (const auto& [k, vs] : resp->Trailer()) {
    bool known = std::find(announced.begin(), announced.end(), k) != announced.end();
    for (const auto& v : vs) wh.Add(known ? k : "Trailer:" + k, v);
  }
}

}  // namespace base::http
