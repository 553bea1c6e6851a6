// The calls for diagnostics, pings and dials through the mesh, files, network-drive shares, DNS,
// certificates and the effective system policy.
#include <thread>

#include "base/defer.h"
#include "base/format.h"
#include "base/http/url.h"
#include "base/net/net.h"
#include "client/local/internal.h"
#include "client/local/local.h"
#include "util/dnsname/dnsname.h"

namespace client::local {

namespace {

using internal::ErrOf;
using internal::Path;
using internal::TrimSpace;

// Gives the absolute URL that calls building their own request with NewRequest need; send and
// get200 take the bare Path instead.
std::string URLOf(std::string_view rest) {
  return base::Sprintf("http://%s%s", kPseudoHost, Path(rest));
}

// "error %w: %s" with the body a failed send returns, which is always empty.
base::Error Wrapped(const base::Error& err) { return base::Errorf("error %w: %s", err, ""); }

// The answer of a route that hands its body over as a stream: 200 gives the body, another status
// closes it and fails with the status line.
base::Result<Stream> StreamOf(base::Result<base::http::Response> resp) {
  // A failed request has no response, so there is no body to close and the error goes on as it is.
  if (!resp) return base::Unexpected(resp.error());
  if (resp->StatusCode != 200) {
    (void)resp->Body->Close();
    return base::Unexpected(base::NewError(resp->Status));
  }
  // The body is handed over unread and still open: the caller owns the stream and must close it.
  return std::move(resp->Body);
}

// The whole answer of a failed streaming route, as "HTTP <status>: <body>".
base::Error HTTPFailure(base::http::Response& resp) {
  // The read has to come before the close. If it fails, the text is left empty and the error still
  // carries the status line.
  auto body = base::io::ReadAll(*resp.Body);
  (void)resp.Body->Close();
  return base::Errorf("HTTP %s: %s", resp.Status, body ? *body : std::string());
}

// A daemon answer of the form {"Error": "..."}: empty on success.
struct errorAnswer {
  std::string Error;
  LK_RECORD(errorAnswer, LK_FIELD(Error));
};

}  // namespace

// ---- diagnostics ----

base::Result<std::string> Client::Goroutines(const base::Context& ctx) {
  return get200(ctx, Path("goroutines"));
}

base::Result<std::string> Client::Pprof(const base::Context& ctx, std::string_view name,
                                        int seconds) {
  // Both ends of the range are allowed: 0 and 300 pass, while -1 and 301 fail here without a
  // request.
  if (seconds < 0 || seconds > 300)
    return base::Unexpected(base::NewError("duration out of range"));
  // Zero is sent as a number only for "profile": that name with 0 gives "seconds=0", while "heap"
  // with 0 gives an empty "seconds=".
  std::string secs = seconds != 0 || name == "profile" ? std::to_string(seconds) : "";
  return get200(
      ctx, Path(base::Sprintf("pprof?name=%s&seconds=%s", base::http::QueryEscape(name), secs)));
}

base::Result<std::string> Client::BugReportWithOpts(const base::Context& ctx,
                                                    const BugReportOpts& opts) {
  // Only options that are set enter the query. For Record it is the presence of the channel that
  // counts, not a value waiting on it.
  base::http::Values q;
  if (!opts.Note.empty()) q.Set("note", opts.Note);
  if (opts.Diagnose) q.Set("diagnose", "true");
  if (opts.Record) q.Set("record", "true");
  // The child context covers both the request and the recorder thread, so one cancel releases
  // both; it also ends when the caller's context does.
  auto [cctx, cancel] = base::WithCancel(ctx);
  // Holds no thread unless Record is set, and then its destructor has nothing to join.
  std::jthread recorder;
  // Declared after the recorder, so that on every return the context ends before it is joined.
  base::Defer stop([&] { cancel(); });
  std::unique_ptr<base::io::ReadCloser> body;
  if (opts.Record) {
    // Nothing is ever written to this pipe. Its one signal is the end of the request body, which
    // the daemon sees when the write end is closed.
    auto [pr, pw] = base::io::Pipe();
    body = std::make_unique<base::io::PipeReader>(std::move(pr));
    // The daemon reads the body to its end: the recording lasts until Record yields or closes.
    recorder = std::jthread([rec = *opts.Record, c = cctx, w = std::move(pw)]() mutable {
      // Wakes on a value, on the closing of the channel or on the end of the context, whichever
      // comes first. Without the context branch, a request that fails early would leave this
      // thread waiting for the caller, and the join on return would hang.
      base::Select(base::Recv(rec, [](std::monostate, bool) {}), base::OnDone(c, [] {}));
      (void)w.Close();
    });
  }
  auto req =
      base::http::NewRequest(cctx, "POST", URLOf("bugreport?" + q.Encode()), std::move(body));
  if (!req) return base::Unexpected(req.error());
  // The request is built by hand for the sake of its streamed body, so the reason has to be added
  // here, before it is sent.
  addReason(ctx, *req);
  auto r = sendRequest(*req, 200);
  if (!r) return base::Unexpected(r.error());
  // White space around the answer is cut off, so the caller gets the bare text.
  return std::string(TrimSpace(r->first));
}

base::Result<std::string> Client::BugReport(const base::Context& ctx, std::string_view note) {
  BugReportOpts o;
  o.Note = std::string(note);
  // Diagnose and Record keep their defaults, so just the note is chosen here.
  return BugReportWithOpts(ctx, o);
}

base::Error Client::DebugAction(const base::Context& ctx, std::string_view action) {
  auto r = send(ctx, "POST", Path("debug?action=" + base::http::QueryEscape(action)), 200);
  // The answer's body is dropped: this call reports only whether the action succeeded.
  // DebugResultJSON uses the same route and keeps the answer.
  return r ? nullptr : Wrapped(r.error());
}

base::Error Client::DebugActionBody(const base::Context& ctx, std::string_view action,
                                    std::string body) {
  // The body goes out as the caller wrote it, with no JSON encoding.
  Body b{std::move(body), nullptr};
  auto r = send(ctx, "POST", Path("debug?action=" + base::http::QueryEscape(action)), 200, &b);
  return r ? nullptr : Wrapped(r.error());
}

base::Result<base::json::RawMessage> Client::DebugResultJSON(const base::Context& ctx,
                                                             std::string_view action) {
  auto r = send(ctx, "POST", Path("debug?action=" + base::http::QueryEscape(action)), 200);
  if (!r) return base::Unexpected(Wrapped(r.error()));
  base::json::RawMessage v;
  // Checks that the answer is JSON but keeps it raw, since its shape depends on the action and is
  // left for the caller to decode.
  if (base::Error err = base::json::Unmarshal(*r, v)) return base::Unexpected(err);
  return v;
}

base::Error Client::SetDevStoreKeyValue(const base::Context& ctx, std::string_view key,
                                        std::string_view value) {
  auto r = send(ctx, "POST",
                Path(base::Sprintf("dev-set-state-store?key=%s&value=%s",
                                   base::http::QueryEscape(key), base::http::QueryEscape(value))),
                200);
  return r ? nullptr : Wrapped(r.error());
}

base::Error Client::SetComponentDebugLogging(const base::Context& ctx, std::string_view component,
                                             base::Duration d) {
  // The duration is sent in whole seconds with the fraction dropped: 90 seconds gives secs=90, 1.5
  // seconds gives 1, and anything positive under one second gives 0.
  auto r = send(ctx, "POST",
                Path(base::Sprintf("component-debug-logging?component=%s&secs=%d",
                                   base::http::QueryEscape(component), int64_t(d / base::Second))),
                200);
  if (!r) return Wrapped(r.error());
  // Status 200 is not yet success: the daemon can report a failure in the body, so the answer has
  // to be decoded and its Error checked.
  errorAnswer a;
  if (base::Error err = base::json::Unmarshal(*r, a)) return err;
  if (!a.Error.empty()) return base::NewError(a.Error);
  return nullptr;
}

base::Result<TokenResponse> Client::IDToken(const base::Context& ctx, std::string_view aud) {
  auto r = get200(ctx, Path("id-token?aud=" + base::http::QueryEscape(aud)));
  if (!r) return base::Unexpected(r.error());
  return decodeJSON<TokenResponse>(*r);
}

base::Result<Stream> Client::LarkDaemonLogs(const base::Context& ctx) {
  auto req = base::http::NewRequest(ctx, "GET", URLOf("logtap"));
  if (!req) return base::Unexpected(req.error());
  // StreamOf takes the failed request as well as the answer, so no check is needed in between. On
  // success the caller must close the stream.
  return StreamOf(doLocalRequestNiceError(*req));
}

base::Result<std::string> Client::EventBusGraph(const base::Context& ctx) {
  return get200(ctx, Path("debug-bus-graph"));
}

base::Result<std::string> Client::EventBusQueues(const base::Context& ctx) {
  return get200(ctx, Path("debug-bus-queues"));
}

base::Result<Stream> Client::StreamDebugCapture(const base::Context& ctx) {
  auto req = base::http::NewRequest(ctx, "POST", URLOf("debug-capture"));
  if (!req) return base::Unexpected(req.error());
  return StreamOf(doLocalRequestNiceError(*req));
}

base::Result<Stream> Client::DebugPortmap(const base::Context& ctx, const DebugPortmapOpts* opts) {
  const DebugPortmapOpts none;
  // A null opts stands for default options. The reference may point at the local none, which
  // therefore has to live as long as o is used.
  const DebugPortmapOpts& o = opts ? *opts : none;
  base::http::Values q;
  // A zero duration means "not set" and becomes 5 seconds, so a caller cannot ask for a run of
  // zero length.
  q.Set("duration", (o.Duration != base::Duration() ? o.Duration : 5 * base::Second).String());
  q.Set("type", o.Type);
  q.Set("log_http", o.LogHTTP ? "true" : "false");
  // The addresses go together: both or neither is accepted, and exactly one valid address is
  // refused before any request is made.
  if (o.GatewayAddr.IsValid() != o.SelfAddr.IsValid()) {
    return base::Unexpected(
        base::NewError("both GatewayAddr and SelfAddr must be provided if one is"));
  }
  if (o.GatewayAddr.IsValid()) {
    q.Set("gateway_and_self", o.GatewayAddr.String() + "/" + o.SelfAddr.String());
  }
  auto req = base::http::NewRequest(ctx, "GET", URLOf("debug-portmap?" + q.Encode()));
  if (!req) return base::Unexpected(req.error());
  auto resp = doLocalRequestNiceError(*req);
  if (!resp) return base::Unexpected(resp.error());
  // StreamOf would report only the status line; HTTPFailure adds the answer's text and closes the
  // body. On success the body stays open for the caller to close.
  if (resp->StatusCode != 200) return base::Unexpected(HTTPFailure(*resp));
  return std::move(resp->Body);
}

base::Result<vav::ipnstate::DebugVARURegionReport> Client::DebugVARURegion(
    const base::Context& ctx, std::string_view region) {
  auto r =
      send(ctx, "POST", Path("debug-varu-region?region=" + base::http::QueryEscape(region)), 200);
  if (!r) return base::Unexpected(Wrapped(r.error()));
  return decodeJSON<vav::ipnstate::DebugVARURegionReport>(*r);
}

base::Error Client::DebugSetExpireIn(const base::Context& ctx, base::Duration d) {
  // The route takes a point in time, not a span, so d is added to this process's clock: one hour
  // asked for at Unix time 1700000000 sends expiry=1700003600. A later call with the same d
  // therefore names a later time.
  return ErrOf(send(ctx, "POST",
                    Path(base::Sprintf("set-expiry-sooner?expiry=%d", base::Now().Add(d).Unix())),
                    200));
}

base::Result<net::udprelay::status::ServerStatus> Client::DebugPeerRelaySessions(
    const base::Context& ctx) {
  auto r = get200(ctx, Path("debug-peer-relay-sessions"));
  if (!r) return base::Unexpected(Wrapped(r.error()));
  return decodeJSON<net::udprelay::status::ServerStatus>(*r);
}

base::Result<larkcfg::VARUMap> Client::CurrentVARUMap(const base::Context& ctx) {
  auto r = get200(ctx, Path("varumap"));
  if (!r) return base::Unexpected(r.error());
  larkcfg::VARUMap m;
  // Decoded here so that a malformed answer is reported as a bad map and not just as bad JSON.
  if (base::Error err = base::json::Unmarshal(*r, m)) {
    return base::Unexpected(base::Errorf("invalid varu map json: %w", err));
  }
  return m;
}

// ---- pings and dials ----

base::Result<vav::ipnstate::PingResult> Client::PingWithOpts(const base::Context& ctx,
                                                             const base::netip::Addr& ip,
                                                             std::string_view pingType, int size) {
  // The parameters travel in the query although the call is a POST; Encode escapes them, so
  // pingType can be set as given.
  base::http::Values q;
  q.Set("ip", ip.String());
  q.Set("size", std::to_string(size));
  q.Set("type", pingType);
  auto r = send(ctx, "POST", Path("ping?" + q.Encode()), 200);
  if (!r) return base::Unexpected(Wrapped(r.error()));
  return decodeJSON<vav::ipnstate::PingResult>(*r);
}

base::Result<std::unique_ptr<base::net::Conn>> Client::UserDial(const base::Context& ctx,
                                                                std::string_view network,
                                                                std::string_view host,
                                                                uint16_t port) {
  // Asks the daemon to dial and to turn this HTTP exchange into the connection. Status 101 hands
  // the connection over, 200 with Dial-Self set to "true" tells this process to dial for itself,
  // and anything else is an error. On success the caller owns the connection.
  auto req = base::http::NewRequest(ctx, "POST", URLOf("dial"));
  if (!req) return base::Unexpected(req.error());
  // HTTP/1.1 needs both headers for an upgrade: Upgrade names the protocol, and Connection marks
  // that header as meant for this hop.
  req->Header.Set("Upgrade", "lk-dial");
  req->Header.Set("Connection", "upgrade");
  req->Header.Set("Dial-Host", host);
  req->Header.Set("Dial-Port", std::to_string(port));
  req->Header.Set("Dial-Network", network);
  // Both 101 and 200 can be good answers, so the status is judged below instead of being checked
  // against a single expected one.
  auto resp = DoLocalRequest(*req);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->StatusCode == 101) {
    // The transport hands over the connection it upgraded, read-ahead bytes first.
    if (!resp->Upgraded) {
      (void)resp->Body->Close();
      return base::Unexpected(base::NewError("httptrace didn't provide a connection"));
    }
    // The body is not read on this path: after a 101 the bytes that follow belong to the dialed
    // connection.
    return std::move(resp->Upgraded);
  }
  // Read before closing because the error at the end quotes the text. A failed read leaves that
  // text empty.
  auto body = base::io::ReadAll(*resp->Body);
  (void)resp->Body->Close();
  if (resp->StatusCode == 200 && resp->Header.Get("Dial-Self") == "true") {
    // The daemon's address replaces the host and port the caller passed; only the network is kept.
    // Without an address there is nothing to dial, so its absence is an error and not a reason to
    // fall back on the host.
    std::string addr = resp->Header.Get("Dial-Addr");
    if (addr.empty()) {
      return base::Unexpected(base::NewError("server returned Dial-Self without Dial-Addr"));
    }
    return ::base::net::Dial(ctx, network, addr);
  }
  return base::Unexpected(
      base::Errorf("unexpected HTTP response: %s, %s", resp->Status, body ? *body : std::string()));
}

base::Result<std::unique_ptr<base::net::Conn>> Client::DialTCP(const base::Context& ctx,
                                                               std::string_view host,
                                                               uint16_t port) {
  return UserDial(ctx, "tcp", host, port);
}

// ---- files ----

base::Result<std::vector<apitype::FileTarget>> Client::FileTargets(const base::Context& ctx) {
  auto r = get200(ctx, Path("file-targets"));
  if (!r) return base::Unexpected(r.error());
  return decodeJSON<std::vector<apitype::FileTarget>>(*r);
}

base::Error Client::PushFile(const base::Context& ctx, const larkcfg::StableNodeID& target,
                             int64_t size, std::string_view name,
                             std::unique_ptr<base::io::ReadCloser> r) {
  // The reader moves into the request, so the caller gives it up even when the call fails. Target
  // "n" and name "f" give the path "file-put/n/f", with the name escaped to stay one segment.
  auto req = base::http::NewRequest(
      ctx, "PUT",
      URLOf(base::Sprintf("file-put/%s/%s", target.String(), base::http::PathEscape(name))),
      std::move(r));
  if (!req) return req.error();
  req->ContentLength = size;  // -1: not known, sent chunked
  auto resp = doLocalRequestNiceError(*req);
  if (!resp) return resp.error();
  // The body is read before the status is looked at, since a failure needs its text. With status
  // 200 a failed read is ignored and the push still counts as done.
  auto body = base::io::ReadAll(*resp->Body);
  (void)resp->Body->Close();
  if (resp->StatusCode == 200) return nullptr;
  std::string text = body ? *body : std::string();
  // The text goes in twice: inside the fallback error, behind the status line, and on its own for
  // bestError to examine.
  return bestError(base::Errorf("%s: %s", resp->Status, text), text);
}

base::Result<std::vector<apitype::WaitingFile>> Client::AwaitWaitingFiles(const base::Context& ctx,
                                                                          base::Duration d) {
  // The wait is sent in whole seconds with the fraction dropped, so 2.5 seconds gives waitsec=2.
  // WaitingFiles passes a zero duration, which gives waitsec=0.
  auto r = get200(ctx, Path(base::Sprintf("files/?waitsec=%d", int64_t(d / base::Second))));
  if (!r) return base::Unexpected(r.error());
  return decodeJSON<std::vector<apitype::WaitingFile>>(*r);
}

base::Result<std::vector<apitype::WaitingFile>> Client::WaitingFiles(const base::Context& ctx) {
  return AwaitWaitingFiles(ctx, base::Duration());
}

base::Result<std::pair<Stream, int64_t>> Client::GetWaitingFile(const base::Context& ctx,
                                                                std::string_view name) {
  auto req = base::http::NewRequest(ctx, "GET", URLOf("files/" + base::http::PathEscape(name)));
  if (!req) return base::Unexpected(req.error());
  auto resp = doLocalRequestNiceError(*req);
  if (!resp) return base::Unexpected(resp.error());
  // A negative length means the size is not known, as with a chunked answer. The result promises a
  // size beside the stream, so such an answer is closed and refused whatever its status.
  if (resp->ContentLength < 0) {
    (void)resp->Body->Close();
    return base::Unexpected(base::NewError("unexpected chunking"));
  }
  if (resp->StatusCode != 200) return base::Unexpected(HTTPFailure(*resp));
  // The body is still open and unread. The caller owns it, must close it, and can use the size to
  // tell when the file is complete.
  return std::pair{std::move(resp->Body), resp->ContentLength};
}

base::Error Client::DeleteWaitingFile(const base::Context& ctx, std::string_view name) {
  return ErrOf(send(ctx, "DELETE", Path("files/" + base::http::PathEscape(name)), 204));
}

// ---- network-drive shares ----

base::Error Client::DriveShareSet(const base::Context& ctx, const vav::Share& share) {
  Body b = jsonBody(share);
  // Success for a PUT is 201, while removing and renaming a share on this same path answer 204.
  return ErrOf(send(ctx, "PUT", Path("drive/shares"), 201, &b));
}

base::Error Client::DriveShareRemove(const base::Context& ctx, std::string_view name) {
  // The body is the bare name, not a JSON string, unlike the bodies that DriveShareSet and
  // DriveShareRename send.
  Body b{std::string(name), nullptr};
  return ErrOf(send(ctx, "DELETE", Path("drive/shares"), 204, &b));
}

base::Error Client::DriveShareRename(const base::Context& ctx, std::string_view oldName,
                                     std::string_view newName) {
  // The names go as a JSON array of two, such as ["old","new"]. Position alone tells them apart,
  // so the old name must come first.
  Body b = jsonBody(std::vector<std::string>{std::string(oldName), std::string(newName)});
  return ErrOf(send(ctx, "POST", Path("drive/shares"), 204, &b));
}

base::Result<std::vector<vav::Share>> Client::DriveShareList(const base::Context& ctx) {
  auto r = get200(ctx, Path("drive/shares"));
  if (!r) return base::Unexpected(r.error());
  std::vector<vav::Share> shares;
  if (base::Error err = base::json::Unmarshal(*r, shares)) return base::Unexpected(err);
  return shares;
}

// ---- DNS ----

base::Result<larkcfg::DNSConfig> Client::DNSConfig(const base::Context& ctx) {
  auto r = get200(ctx, Path("dns-config"));
  if (!r) return base::Unexpected(r.error());
  return decodeJSON<larkcfg::DNSConfig>(*r);
}

base::Result<apitype::DNSOSConfig> Client::GetDNSOSConfig(const base::Context& ctx) {
  auto r = get200(ctx, Path("dns-osconfig"));
  if (!r) return base::Unexpected(r.error());
  apitype::DNSOSConfig c;
  // Decoded here so that the error says which configuration was malformed.
  if (base::Error err = base::json::Unmarshal(*r, c)) {
    return base::Unexpected(base::Errorf("invalid dns.OSConfig: %w", err));
  }
  return c;
}

base::Result<std::pair<std::vector<uint8_t>, larkcfg::ResolverList>> Client::QueryDNS(
    const base::Context& ctx, std::string_view name, std::string_view queryType) {
  auto r = get200(ctx, Path(base::Sprintf("dns-query?name=%s&type=%s",
                                          base::http::QueryEscape(name), queryType)));
  if (!r) return base::Unexpected(r.error());
  apitype::DNSQueryResponse a;
  if (base::Error err = base::json::Unmarshal(*r, a)) {
    return base::Unexpected(base::Errorf("invalid query response: %w", err));
  }
  // A field missing from the answer becomes an empty list, so the caller cannot tell "absent" from
  // "empty" but never has to handle an unset value.
  return std::pair{a.Bytes.value_or(std::vector<uint8_t>{}),
                   a.Resolvers.value_or(larkcfg::ResolverList{})};
}

// ---- certificates ----

base::Result<std::pair<std::string, std::string>> SplitCertPair(std::string_view pair) {
  // The answer holds the key first and the certificates after it, as PEM blocks. The delimiter is
  // the place where one block's closing dashes meet the next block's opening dashes across a
  // newline, and the first such place is where the text is split.
  size_t d = pair.find("--\n--");
  if (d == std::string_view::npos) {
    return base::Unexpected(base::NewError("unexpected output: no delimiter"));
  }
  // Three characters of the match, two dashes and the newline, stay with the key; the other two
  // open the certificate part. In "A--\n--B" the match is at 1, so the key is the first 4
  // characters, "A--\n", and the certificate part is "--B".
  std::string_view key = pair.substr(0, d + 3), cert = pair.substr(d + 3);
  // A private key after the split means that the blocks were not in the expected order or number.
  // Failing here keeps key material out of the part that callers treat as public.
  if (cert.find(" PRIVATE KEY-----") != std::string_view::npos) {
    return base::Unexpected(base::NewError("unexpected output: key in cert"));
  }
  // The order is turned round: the certificate comes first in the result although the key came
  // first in the answer.
  return std::pair{std::string(cert), std::string(key)};
}

base::Result<std::pair<std::string, std::string>> Client::CertPairWithValidity(
    const base::Context& ctx, std::string_view domain, base::Duration minValidity) {
  // The domain is one path segment, whatever the caller passes.
  auto r = get200(ctx, Path(base::Sprintf("cert/%s?type=pair&min_validity=%s",
                                          base::http::PathEscape(domain), minValidity.String())));
  if (!r) {
    // Only a 429 is wrapped, so that the caller learns from the error how long to wait before the
    // next try. The original error is kept inside it, and other failures pass through unchanged.
    if (const auto* he = base::As<httpStatusError>(r.error()); he && he->HTTPStatus == 429) {
      return base::Unexpected(
          base::MakeError<rateLimitedError>(retryAfterFromHeader(he->Header), r.error()));
    }
    return base::Unexpected(r.error());
  }
  return SplitCertPair(*r);
}

base::Result<std::pair<std::string, std::string>> Client::CertPair(const base::Context& ctx,
                                                                   std::string_view domain) {
  return CertPairWithValidity(ctx, domain, base::Duration());
}

base::Result<std::shared_ptr<const base::tls::Certificate>> Client::GetCertificate(
    const base::tls::ClientHelloInfo* hi) {
  // The certificate is chosen by the name the client asks for, so a handshake without one cannot
  // be answered.
  if (!hi || hi->ServerName.empty()) return base::Unexpected(base::NewError("no SNI ServerName"));
  // The name comes from a remote TLS client: only a DNS name goes on to the daemon.
  if (base::Error err = util::dnsname::ValidHostname(hi->ServerName)) {
    return base::Unexpected(base::Errorf("invalid SNI ServerName %q: %w", hi->ServerName, err));
  }
  // The TLS hello brings no context to inherit, so the call sets its own limit. The one minute
  // covers the name lookup and the certificate request together, not each of them.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Minute);
  base::Defer stop([&] { cancel(); });
  std::string name = hi->ServerName;
  // A name without a dot is taken as a short host name and completed from the node's certificate
  // domains. If that finds nothing, the short name is sent on unchanged and the daemon's answer
  // decides.
  if (name.find('.') == std::string::npos) {
    if (auto full = ExpandSNIName(ctx, name)) name = *full;
  }
  auto pair = CertPairWithValidity(ctx, name, base::Duration());
  if (!pair) return base::Unexpected(pair.error());
  // X509KeyPair takes the certificate first and the key second, the order SplitCertPair returns.
  auto cert = base::tls::X509KeyPair(pair->first, pair->second);
  if (!cert) return base::Unexpected(cert.error());
  return std::make_shared<const base::tls::Certificate>(std::move(*cert));
}

std::optional<std::string> Client::ExpandSNIName(const base::Context& ctx, std::string_view name) {
  // Only the certificate domains are needed, so the peers are left out of the status. A failed
  // call gives the same empty result as a name without a match.
  auto st = StatusWithoutPeers(ctx);
  if (!st) return std::nullopt;
  for (const std::string& d : st->CertDomains.value_or(std::vector<std::string>{})) {
    // The name must be the whole first label, with something after the dot. For "host" (4
    // characters), "host.example.net" matches: it is longer than 5 and has a dot at index 4.
    // "hostess.example.net" fails at index 4, and "host." is too short. The first match in the
    // daemon's order wins.
    if (d.size() > name.size() + 1 && d.starts_with(name) && d[name.size()] == '.') return d;
  }
  return std::nullopt;
}

// ---- policy ----

namespace {

base::Result<util::syspolicy::setting::Snapshot> DecodeSnapshot(
    const base::Result<std::string>& r) {
  // Takes the result of the request directly, so that GetEffectivePolicy and ReloadEffectivePolicy
  // can pass theirs in unchecked; a failed request comes out with its own error.
  if (!r) return base::Unexpected(r.error());
  util::syspolicy::setting::Snapshot s;
  if (base::Error err = s.UnmarshalJSON(*r)) {
    return base::Unexpected(base::Errorf("failed to unmarshal JSON into %s: %w",
                                         base::TypeName<util::syspolicy::setting::Snapshot>(),
                                         err));
  }
  return s;
}

}  // namespace

base::Result<util::syspolicy::setting::Snapshot> Client::GetEffectivePolicy(
    const base::Context& ctx, const util::syspolicy::setting::PolicyScope& scope) {
  // The scope's text form is the last part of the path, and a GET reads the policy without asking
  // for a reload.
  return DecodeSnapshot(get200(ctx, Path("policy/" + scope.String())));
}

base::Result<util::syspolicy::setting::Snapshot> Client::ReloadEffectivePolicy(
    const base::Context& ctx, const util::syspolicy::setting::PolicyScope& scope) {
  Body empty{"", nullptr};
  // Same path and decoding as GetEffectivePolicy; the POST method is what makes it a reload, and
  // the answer is the resulting snapshot.
  return DecodeSnapshot(send(ctx, "POST", Path("policy/" + scope.String()), 200, &empty));
}

}  // namespace client::local
