// Server pings, debug requests and the small one-shot requests to the coordination server.
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "control/controlclient/c2n.h"
#include "control/controlclient/direct.h"
#include "control/controlclient/direct_internal.h"
#include "control/controlclient/map_session.h"
#include "util/clientmetric/clientmetric.h"

namespace control::controlclient {

// The true passed to each of these three errors makes it report itself as retryable. They are
// shared objects, so callers can compare a returned error with them directly.
const base::Error& errNoNodeKey =
    base::Sentinel(base::MakeError<apiResponseError>(base::NewError("no node key"), true));
const base::Error& errNoNoiseClient =
    base::Sentinel(base::MakeError<apiResponseError>(base::NewError("no noise client"), true));
const base::Error& errHTTPPostFailure =
    base::Sentinel(base::MakeError<apiResponseError>(base::NewError("http failure"), true));

// Retryable are 429, 500, 502, 503 and 504; other codes are final. So 503 with "busy" gives "http
// error 503: busy" and may be retried, while 400 may not.
base::Error errBadHTTPResponse(int code, std::string_view msg) {
  bool retryable = code == 429 || code == 500 || code == 502 || code == 503 || code == 504;
  return base::MakeError<apiResponseError>(base::Errorf("http error %d: %s", code, msg), retryable);
}

namespace {

// The counter is created on the first call, so it can be used during static initialisation without
// depending on the order of globals.
util::clientmetric::Metric* setDNSCount() {
  static auto* m = util::clientmetric::NewCounter("controlclient_setdns");
  return m;
}
util::clientmetric::Metric* setDNSErrors() {
  static auto* m = util::clientmetric::NewCounter("controlclient_setdns_error");
  return m;
}
// Calls both functions at program start, so the two counters exist before the first SetDNS; the
// comma operators drop the pointers and leave true.
[[maybe_unused]] const bool setDNSMetricsRegistered = (setDNSCount(), setDNSErrors(), true);

// Sends one request through either HTTP client.
using DoFunc = std::function<base::Result<base::http::Response>(base::http::Request&)>;

// Sends the ping result as JSON to pr.URL by POST. A response of any status counts as delivered;
// an error comes back only when encoding, building the request or sending it fails.
base::Error postPingResult(base::Time start, const types::logger::Logf& logf, const DoFunc& doReq,
                           const larkcfg::PingRequest& pr, const larkcfg::PingResponse& res) {
  // Taken before encoding and sending, so the logged time covers the ping and not the delivery.
  base::Duration elapsed = base::Since(start);
  if (pr.Log) {
    if (!res.Err.empty()) {
      logf("ping to %v failed after %v: %v", pr.IP, elapsed, res.Err);
    } else {
      logf("ping to %v completed in %v. pinger.Ping took %v seconds", pr.IP, res.LatencySeconds,
           elapsed);
    }
  }
  auto js = base::json::Marshal(res);
  if (!js) return js.error();
  // Built on the background context because the map request that brought the ping may be over by
  // now. The 15 seconds bound how long the detached thread waits, and the guard cancels on every
  // return path.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 15 * base::Second);
  struct Guard {
    base::CancelFunc& c;
    ~Guard() { c(); }
  } guard{cancel};
  auto req = base::http::NewRequestWithString(ctx, "POST", pr.URL, std::move(*js));
  if (!req) return base::Errorf("http.NewRequestWithContext(%q): %w", pr.URL, req.error());
  if (pr.Log) logf("postPingResult: sending ping results to %v ...", pr.URL);
  base::Time t0 = base::Now();
  auto resp = doReq(*req);
  if (!resp) {
    return base::Errorf("postPingResult error: %w to %v (after %v)", resp.error(), pr.URL,
                        base::Since(t0));
  }
  resp->Body->Close();
  if (pr.Log) logf("postPingResult complete to %v (after %v)", pr.URL, base::Since(t0));
  return nullptr;
}

// Answers a ping that names no type: the HEAD request itself is the answer, and no pinger takes
// part. Errors are logged even when pr.Log is off, progress only when it is on.
void answerHeadPing(const types::logger::Logf& logf, const DoFunc& doReq,
                    const larkcfg::PingRequest& pr) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 15 * base::Second);
  struct Guard {
    base::CancelFunc& c;
    ~Guard() { c(); }
  } guard{cancel};
  auto req = base::http::NewRequest(ctx, "HEAD", pr.URL);
  if (!req) {
    logf("answerHeadPing: NewRequestWithContext: %v", req.error());
    return;
  }
  if (pr.Log) logf("answerHeadPing: sending HEAD ping to %v ...", pr.URL);
  base::Time t0 = base::Now();
  auto res = doReq(*req);
  base::Duration d = base::Since(t0).Round(base::Millisecond);
  if (!res) {
    logf("answerHeadPing error: %v to %v (after %v)", res.error(), pr.URL, d);
    return;
  }
  res->Body->Close();
  if (pr.Log) logf("answerHeadPing complete to %v (after %v)", pr.URL, d);
}

// Runs one ping of one type and posts its result. If the Ping call itself fails, that is logged
// and nothing is posted; a result that carries an Err text is still posted, so the server sees the
// failure.
void doPingerPing(const types::logger::Logf& logf, const DoFunc& doReq,
                  const larkcfg::PingRequest& pr, Pinger* pinger, const std::string& pingType) {
  if (pr.URL.empty() || !pr.IP.IsValid() || !pinger) {
    logf("invalid ping request: missing url, ip or pinger");
    return;
  }
  base::Time start = base::Now();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10 * base::Second);
  auto res = pinger->Ping(ctx, pr.IP, pingType, 0);
  // The ping's 10 seconds end here; postPingResult starts its own 15, so a slow ping does not eat
  // into the time for delivery.
  cancel();
  if (!res) {
    logf("doPingerPing: ping error of type %q to %v after %v: %v", pingType, pr.IP,
         base::Since(start).Round(base::Millisecond), res.error());
    return;
  }
  postPingResult(start, logf, doReq, pr, res->ToPingResponse(pingType));
}

}  // namespace

// Compares with the last accepted URL only, so A, A, B, A gives true, false, true, true. A true
// answer also records the URL, so ask once per request. Null or an empty URL gives false and
// leaves the record as it was.
bool Direct::isUniquePingRequest(const larkcfg::PingRequest* pr) {
  if (!pr || pr->URL.empty()) return false;
  // Comparing and storing happen under one lock, so two threads with the same new URL cannot both
  // get true.
  std::lock_guard l(mu_);
  if (pr->URL == lastPingURL_) return false;
  lastPingURL_ = pr->URL;
  return true;
}

// Picks the HTTP client first, then goes by pr.Types: empty means a HEAD answer, exactly kPingC2N
// goes to the hook, and anything else is read as a comma-separated list with one thread per known
// type. The caller does not wait for the answers and learns of failures only through the log.
void Direct::answerPing(const larkcfg::PingRequest& pr) {
  // Everything the answer needs is copied here: the tasks below outlive the map request and
  // may outlive this client.
  DoFunc doReq;
  std::shared_ptr<NoiseClient> noise;
  // A C2N ping needs the Noise client even when URLIsNoise is false, because the client itself is
  // handed to the hook.
  if (pr.URLIsNoise || pr.Types == larkcfg::kPingC2N) {
    auto nc = getNoiseClient();
    if (!nc) {
      logf_("failed to get noise client for ping request: %v", nc.error());
      return;
    }
    noise = *nc;
    // Capturing the shared pointer by value keeps the client alive until the last task using it
    // ends.
    doReq = [noise](base::http::Request& r) { return noise->Do(r); };
  } else {
    std::shared_ptr<base::http::Client> httpc = httpc_;
    doReq = [httpc](base::http::Request& r) { return httpc->Do(r); };
  }
  if (pr.URL.empty()) {
    logf_("invalid PingRequest with no URL");
    return;
  }
  types::logger::Logf logf = logf_;
  // Must come before the loop below, which would read an empty string as one empty type and log it
  // as unsupported.
  if (pr.Types.empty()) {
    std::thread([logf, doReq, pr] { answerHeadPing(logf, doReq, pr); }).detach();
    return;
  }
  // Matches the whole string. Within a list this type would reach the loop, which has no branch
  // for it.
  if (pr.Types == larkcfg::kPingC2N) {
    if (auto answer = HookAnswerC2NPing.GetOk()) {
      base::http::Handler handler = c2nHandler_;
      std::thread([answer = *answer, logf, handler, noise, pr] {
        answer(logf, handler, noise, pr);
      }).detach();
    }
    return;
  }
  std::string_view types = pr.Types;
  for (;;) {
    size_t comma = types.find(',');
    // Without a comma the position is npos and substr takes the rest. ",ICMP" yields an empty
    // type, logged as unsupported, and then "ICMP".
    std::string t(types.substr(0, comma));
    if (t == larkcfg::kPingICMP || t == larkcfg::kPingLKMP || t == larkcfg::kPingPeerAPI ||
        t == larkcfg::kPingDisco) {
      Pinger* pinger = pinger_;
      std::thread([logf, doReq, pr, pinger, t] {
        doPingerPing(logf, doReq, pr, pinger, t);
      }).detach();
    } else {
      logf_("unsupported ping request type: %q", t);
    }
    // Has to leave before the step below: npos + 1 wraps to 0, so nothing would be removed and the
    // last type would repeat forever.
    if (comma == std::string_view::npos) break;
    types.remove_prefix(comma + 1);
  }
}

// Waits for d, at most five minutes, or until ctx is done. Returns null after a full sleep and the
// context's error when cut short. A request for 600 seconds sleeps 300 and logs both values.
base::Error sleepAsRequested(const base::Context& ctx, const types::logger::Logf& logf,
                             base::Duration d, base::Clock& clock) {
  constexpr base::Duration kMaxSleep = 5 * base::Minute;
  if (d > kMaxSleep) {
    logf("sleeping for %v, capped from server-requested %v ...", kMaxSleep, d);
    d = kMaxSleep;
  } else {
    logf("sleeping for server-requested %v ...", d);
  }
  base::Timer t = clock.NewTimer(d);
  base::Error err;
  base::Select(base::Recv(t.C(), [](base::Time, bool) {}),
               base::OnDone(ctx, [&] { err = ctx.Err(); }));
  // When the context ended the wait, the timer is still armed and is stopped here.
  t.Stop();
  return err;
}

// Exit is looked at first and does not return. std::_Exit runs no destructors or atexit handlers,
// so the log line has to come before it. Without an exit code, a positive SleepSeconds blocks the
// caller for the capped time.
base::Error Direct::handleDebugMessage(const base::Context& ctx, const larkcfg::Debug& debug) {
  if (debug.Exit) {
    logf_("exiting process with status %v per controlplane", *debug.Exit);
    std::_Exit(*debug.Exit);
  }
  if (debug.SleepSeconds > 0) {  // false for NaN
    // A request past the duration range (or infinite) saturates, so that it is capped like any
    // other long one rather than converted with overflow.
    double ns = debug.SleepSeconds * 1e9;
    // 0x1p63 is 2^63, about 9.22e18, the first value an int64_t cannot hold. 9.2e9 seconds make
    // 9.2e18 ns and still convert; 1e10 seconds make 1e19 and become kMaxDuration.
    auto d = ns >= 0x1p63 ? base::kMaxDuration : base::Duration(int64_t(ns));
    return sleepAsRequested(ctx, logf_, d, *clock_);
  }
  return nullptr;
}

base::Error Direct::SetDNS(const base::Context& ctx, const larkcfg::SetDNSRequest& reqIn) {
  setDNSCount()->Add(1);
  // The lambda gathers every return into one err, so each failed call adds exactly one to the
  // error counter, whichever step failed.
  base::Error err = [&]() -> base::Error {
    larkcfg::SetDNSRequest req = reqIn;
    // Overwrites whatever version the caller set. The node key, in contrast, is taken from the
    // request as given.
    req.Version = kCapabilityVersion;
    auto nc = getNoiseClient();
    if (!nc) return nc.error();
    auto js = base::json::Marshal(req);
    if (!js) return js.error();
    auto res = (*nc)->DoWithBody(ctx, "POST", "/machine/set-dns", std::move(*js), req.NodeKey);
    if (!res) return res.error();
    auto lr = base::io::LimitReader(*res->Body, util::httpbody::kDefaultMaxSize);
    auto body = base::io::ReadAll(lr);
    res->Body->Close();
    // Checked before the read error, so a failed body read does not hide the HTTP status. At most
    // 200 bytes of the body go into the message.
    if (res->StatusCode != 200) {
      std::string text(trimSpace(body ? *body : std::string()));
      return base::Errorf("set-dns response: %v, %.200s", res->Status, text);
    }
    if (!body) return body.error();
    larkcfg::SetDNSResponse out;
    // Status 200 is not enough: an empty body is not valid JSON and ends here as an error.
    if (base::Error derr = base::json::Unmarshal(*body, out)) {
      logf_("error decoding SetDNSResponse: %v", derr);
      return base::Errorf("set-dns-response: %w", derr);
    }
    return nullptr;
  }();
  if (err) setDNSErrors()->Add(1);
  return err;
}

base::Error Direct::SetDeviceAttrs(const base::Context& ctx, const larkcfg::AttrUpdate& attrs) {
  auto nc = getNoiseClient();
  if (!nc) return base::Errorf("%w: %w", errNoNoiseClient, nc.error());
  PersistView p = GetPersist();
  // A null persist and one without a node key both give nullopt, so a client that has not logged
  // in gets errNoNodeKey and sends nothing.
  auto nodeKey = p ? p->PublicNodeKeyOK() : std::nullopt;
  if (!nodeKey) return errNoNodeKey;
  checkTainted();
  larkcfg::SetDeviceAttributesRequest req;
  req.Version = kCapabilityVersion;
  req.NodeKey = *nodeKey;
  req.Update = attrs;
  auto js = base::json::Marshal(req);
  if (!js) return js.error();
  // Derived from the caller's context, so whichever deadline comes first ends the request.
  auto [tctx, cancel] = base::WithTimeout(ctx, 30 * base::Second);
  struct Guard {
    base::CancelFunc& c;
    ~Guard() { c(); }
  } guard{cancel};
  auto res = (*nc)->DoWithBody(tctx, "PATCH", "/machine/set-device-attr", std::move(*js), *nodeKey);
  if (!res) return res.error();
  auto body = base::io::ReadAll(*res->Body);
  res->Body->Close();
  if (res->StatusCode == 200) return nullptr;
  return base::Errorf("HTTP error from control plane: %v: %s", res->Status,
                      body ? *body : std::string());
}

// A missing client, a missing node key, a failed send and a bad status each involve an
// apiResponseError, from which the caller can tell whether to retry.
base::Error Direct::sendAuditLog(const base::Context& ctx, const larkcfg::AuditLogRequest& in) {
  auto nc = getNoiseClient();
  if (!nc) return base::Join(errNoNoiseClient, nc.error());
  PersistView p = GetPersist();
  auto nodeKey = p ? p->PublicNodeKeyOK() : std::nullopt;
  if (!nodeKey) return errNoNodeKey;
  // Built afresh: action, details and timestamp come from the input, while version and node key
  // are set here and the caller's values for them are ignored.
  larkcfg::AuditLogRequest req;
  req.Version = kCapabilityVersion;
  req.NodeKey = *nodeKey;
  req.Action = in.Action;
  req.Details = in.Details;
  // The time of the audited action travels with it.
  req.Timestamp = in.Timestamp;
  checkTainted();
  auto js = base::json::Marshal(req);
  if (!js) return js.error();
  auto res = (*nc)->DoWithBody(ctx, "POST", "/machine/audit-log", std::move(*js), *nodeKey);
  // Joining keeps the retryable error together with the cause of the failure.
  if (!res) return base::Join(errHTTPPostFailure, res.error());
  if (res->StatusCode == 200) {
    res->Body->Close();
    return nullptr;
  }
  auto lr = base::io::LimitReader(*res->Body, util::httpbody::kDefaultMaxSize);
  auto body = base::io::ReadAll(lr);
  res->Body->Close();
  return errBadHTTPResponse(res->StatusCode, body ? *body : std::string());
}

// Hands the response back with its body still open, so closing it is up to the caller.
base::Result<base::http::Response> Direct::DoNoiseRequest(base::http::Request& req) {
  checkTainted();
  auto nc = getNoiseClient();
  if (!nc) return base::Unexpected(nc.error());
  return (*nc)->Do(req);
}

void rememberLastNetmapUpdater::UpdateFullNetmap(
    std::shared_ptr<const types::netmap::NetworkMap> nm) {
  // Stored before the signal, so whoever wakes on done finds the map in place.
  last = std::move(nm);
  done.TrySend(std::monostate{});
}

base::Result<std::shared_ptr<const types::netmap::NetworkMap>>
Direct::NetmapFromMapResponseForDebug(const base::Context& ctx, const PersistView& pr,
                                      larkcfg::MapResponse resp) {
  if (!resp.Node) return base::Unexpected(base::NewError("MapResponse lacks Node"));
  if (!pr) return base::Unexpected(base::NewError("PersistView invalid"));
  rememberLastNetmapUpdater nu;
  // The session keeps a pointer to nu, which is therefore declared first and destroyed last.
  mapSession sess(pr->PrivateNodeKey, &nu, nullptr);
  struct SessGuard {
    mapSession& s;
    // Runs after the return value has been computed, so netmap() below is still read from an open
    // session.
    ~SessGuard() { s.Close(); }
  } guard{sess};
  if (base::Error err = sess.HandleNonKeepAliveMapResponse(ctx, resp)) {
    return base::Unexpected(base::Errorf("HandleNonKeepAliveMapResponse: %w", err));
  }
  base::Select(base::Recv(nu.done, [](std::monostate, bool) {}), base::OnDone(ctx, [] {}));
  // If the map and the cancellation are both ready, Select may take either; this check lets the
  // cancellation win.
  if (ctx.Err()) return base::Unexpected(ctx.Err());
  return sess.netmap();
}

}  // namespace control::controlclient
