// LocalAPI routes for diagnosis: the bug report, stack dumps and runtime profiles, the client
// and user metrics, client-uploaded metrics, and the host's packet-forwarding checks.
#include <map>
#include <mutex>
#include <string>

#include "base/defer.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/http/handler.h"
#include "base/io/io.h"
#include "base/rand.h"
#include "base/stack.h"
#include "envknob/envknob.h"
#include "health/tracker.h"
#include "hostinfo/hostinfo.h"
#include "lkd/lkd.h"
#include "types/netmap/netmap.h"
#include "util/clientmetric/clientmetric.h"
#include "util/osdiag/osdiag.h"
#include "util/usermetric/usermetric.h"
#include "vav/ipnlocal/hooks.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/localapi/routes_diag.h"
#include "vav/localapi/routes_peers.h"

namespace localapi {

using base::http::Error;

namespace {

// The functions below each keep the returned pointer in a static local, so the lookup by name runs
// once per counter and later requests only add to it.
util::clientmetric::Metric* metric(std::string_view name) {
  // GetOrNew: the frame may have made the same counter already.
  return *util::clientmetric::GetOrNew(name, util::clientmetric::Type::Counter);
}
util::clientmetric::Metric* metricDebugMetricRequests() {
  static auto* m = metric("localapi_debugmetric_requests");
  return m;
}
util::clientmetric::Metric* metricUserMetricRequests() {
  static auto* m = metric("localapi_usermetric_requests");
  return m;
}
util::clientmetric::Metric* metricBugReportRequests() {
  static auto* m = metric("localapi_bugreport_requests");
  return m;
}
// Created at program start, as every client metric is.
[[maybe_unused]] const bool kMetricsInit =
    (metricDebugMetricRequests(), metricUserMetricRequests(), metricBugReportRequests(), true);

// A record as a structured log line's JSON value.
template <class T>
struct jsonRecord {
  // A reference, not a copy: the record must outlive the wrapper. serveBugReport wraps st, which
  // lives to the end of its if statement.
  const T& v;
  base::Result<std::string> MarshalJSON() const { return base::json::Marshal(v); }
};

// The largest stack dump the goroutines route answers.
constexpr size_t kMaxStackDump = size_t(2) << 20;

// The bug report's label: "BUG-<log id>-<UTC time>-<16 hex digits>", or the fixed text when
// the node keeps no logs.
std::string bugReportMarker(Handler& h) {
  // Tested first, so a node without logs gets the same text on each call; both markers of a
  // recording are then equal.
  if (envknob::NoLogsNoSupport()) {
    return "BUG-NO-LOGS-NO-SUPPORT-this-node-has-had-its-logging-disabled";
  }
  const base::Time t = h.Clock().Now();
  // Eight random bytes give the 16 hex digits. They are drawn anew on each call, so the two
  // markers of one recording differ even within the same second.
  uint8_t rnd[8];
  base::CryptoRandom(rnd);
  // The padded fields always make 14 digits: 5 March 2024, 07:08:09 becomes 20240305070809.
  return base::Sprintf("BUG-%v-%04d%02d%02d%02d%02d%02dZ-%s", h.BackendLogID().String(), t.Year(),
                       t.Month(), t.Day(), t.Hour(), t.Minute(), t.Second(),
                       base::HexEncode(std::span<const uint8_t>(rnd)));
}

// Writes the findings to the log and answers only with the marker, by which the report can be
// found there. With "record" set, the request then stays open while the client reproduces its
// problem, and a second marker closes the recorded stretch of log.
void serveBugReport(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (!h.PermitRead) return Error(w, "bugreport access denied", 403);
  if (r.Method != "POST") return Error(w, "only POST allowed", 405);
  ipnlocal::LocalBackend* b = h.LocalBackend();
  const std::string marker = bugReportMarker(h);
  // The marker is logged before the details, so what belongs to this report follows it in the log.
  h.Logf("user bugreport: %s", marker);
  if (std::string note = QueryParam(r, "note"); !note.empty()) {
    h.Logf("user bugreport note: %s", note);
  }
  // A value that can't be marshalled is logged as its error text; the report carries on.
  auto hi = base::json::Marshal(hostinfo::New());
  h.Logf("user bugreport hostinfo: %s", hi ? *hi : hi.error().String());
  // Without a tracker the error stays empty, and health is logged as "ok".
  base::Error healthErr = b->HealthTracker() ? b->HealthTracker()->OverallError() : base::Error{};
  if (healthErr) {
    h.Logf("user bugreport health: %s", healthErr.String());
  } else {
    h.Logf("user bugreport health: ok");
  }
  if (auto nm = b->NetMapNoPeers()) {
    if (nm->SelfNode.Valid()) {
      auto self = nm->SelfNode.AsStruct();
      h.Logf("user bugreport node info: nodeid=%q stableid=%q expiry=%q",
             base::Sprintf("%v", self->ID), self->StableID.String(),
             self->KeyExpiry.FormatRFC3339());
    }
    // Outside the check on SelfNode, so the keys are logged even when the netmap has no valid self
    // node.
    h.Logf("user bugreport public keys: machine=%q node=%q", nm->MachineKey.String(),
           nm->NodeKey.String());
  } else {
    h.Logf("user bugreport netmap: no active netmap");
  }
  envknob::LogCurrent(types::logger::WithPrefix(h.Logger(), "user bugreport: "));
  util::osdiag::LogSupportInfo(h.Logger(), util::osdiag::LogSupportInfoReason::kBugReport);
  if (auto st = b->LarknetLockStatus(); st.Enabled) {
    h.Logger().JSON(1, "UserBugReportLarknetLockStatus", jsonRecord<decltype(st)>{st});
    if (st.NodeKeySignature) {
      auto sig = base::json::Marshal(*st.NodeKeySignature);
      h.Logf("user bugreport larknet lock signature: %s", sig ? *sig : sig.error().String());
    }
  }
  // A value that doesn't parse counts as false, and an unset hook skips the checks silently.
  if (ParseBool(QueryParam(r, "diagnose")).value_or(false) && ipnlocal::HookVisitDoctor.IsSet()) {
    (*ipnlocal::HookVisitDoctor.GetOk())(r.Context(), *b,
                                         types::logger::WithPrefix(h.Logger(), "diag: "));
  }
  // Headers must be set before WriteHeader, which commits them.
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(200);
  (void)w.WriteString(marker + "\n");
  if (!ParseBool(QueryParam(r, "record")).value_or(false)) return;

  // Handed over as the end time of the verbose logging. The reset below normally comes much
  // sooner, when the request ends.
  const base::Time until = h.Clock().Now().Add(12 * base::Hour);
  std::vector<std::string> switched;
  for (const char* component : {"magicsock"}) {
    // A component that already logs verbosely keeps its own end time and stays out of switched, so
    // the reset below can't cut short a setting made elsewhere.
    if (!b->GetComponentDebugLogging(component).IsZero()) continue;
    if (auto err = b->SetComponentDebugLogging(component, until)) {
      h.Logf("bugreport: error setting component %q logging: %v", component, err);
      continue;
    }
    switched.push_back(component);
  }
  // Runs on leaving the function, after the end marker is logged; the zero time switches the
  // logging off. It captures switched by reference, which works because switched is declared
  // earlier and so destroyed later.
  base::Defer off([&] {
    for (const auto& c : switched) (void)b->SetComponentDebugLogging(c, base::Time{});
  });
  metricBugReportRequests()->Add(1);
  (void)w.Flush();
  uint8_t one[1];
  // Blocks until the client sends a byte or ends the body; either one ends the recording. The
  // flush above lets the client see the first marker during the wait. An empty body gives EOF at
  // once, and both markers arrive together.
  auto rd = r.Body->Read(one);
  // EOF is a normal way to finish. Other errors are logged, and the end marker is still written.
  if (rd.err && rd.err != base::io::ErrEOF && rd.err != base::io::ErrUnexpectedEOF) {
    h.Logf("user bugreport: error reading body: %v", rd.err);
  }
  const std::string end = bugReportMarker(h);
  h.Logf("user bugreport end: %s", end);
  (void)w.WriteString(end + "\n");
}

void serveGoroutines(Handler& h, base::http::ResponseWriter& w, base::http::Request&) {
  if (!h.PermitWrite) return Error(w, "goroutine dump access denied", 403);
  std::string dump = base::AllStacks();
  // A dump over 2,097,152 bytes loses its tail, possibly in the middle of a line.
  if (dump.size() > kMaxStackDump) dump.resize(kMaxStackDump);
  w.Header().Set("Content-Type", "text/plain");
  (void)w.WriteString(dump);
}

void serveMetrics(Handler& h, base::http::ResponseWriter& w, base::http::Request&) {
  // Counted before the permission check, so refused requests count too.
  metricDebugMetricRequests()->Add(1);
  if (!h.PermitWrite) return Error(w, "metric access denied", 403);
  w.Header().Set("Content-Type", "text/plain");
  util::clientmetric::WritePrometheusExpositionFormat(w);
}

void serveUserMetrics(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  metricUserMetricRequests()->Add(1);
  lkd::System* sys = h.LocalBackend()->Sys();
  // Either the system or its registry may be absent; both cases answer 500 instead of following a
  // null pointer.
  if (sys == nullptr || sys->UserMetricsRegistry() == nullptr) {
    return Error(w, "no user metrics registry", 500);
  }
  sys->UserMetricsRegistry()->Handler(w, r);
}

// The metrics that clients created through uploads, by name; guarded by uploadedMu.
std::mutex uploadedMu;
// Allocated once and never freed, so no destructor can run at exit while a request still uses the
// map. Hold uploadedMu for as long as the reference or an iterator is in use.
std::map<std::string, util::clientmetric::Metric*, std::less<>>& uploaded() {
  static auto* m = new std::map<std::string, util::clientmetric::Metric*, std::less<>>();
  return *m;
}

// Applies the updates in order and stops at the first one refused; those before it keep their
// effect. For a new counter, adds of 2 and 3 give 5, and a later "set" of 1 leaves 1.
void serveUploadClientMetrics(Handler&, base::http::ResponseWriter& w, base::http::Request& r) {
  if (r.Method != "POST") return Error(w, "unsupported method", 405);
  std::vector<util::clientmetric::MetricUpdate> updates;
  if (DecodeBody(r, updates)) return Error(w, "invalid JSON body", 400);
  // Taken after the body is decoded, so a slow client doesn't hold up others. It covers the whole
  // loop, so two uploads can't both find the same name missing and create it.
  std::lock_guard lock(uploadedMu);
  for (const auto& u : updates) {
    auto it = uploaded().find(u.Name);
    if (it == uploaded().end()) {
      // The name is published but didn't come from an upload, so it is refused; otherwise a client
      // could change the daemon's own metrics.
      if (util::clientmetric::HasPublished(u.Name)) {
        return Error(w, "Already have a metric named " + u.Name, 400);
      }
      util::clientmetric::Type typ;
      // The type matters only for a new name. A known metric keeps its first type, whatever later
      // updates say.
      if (u.Type == "counter") {
        typ = util::clientmetric::Type::Counter;
      } else if (u.Type == "gauge") {
        typ = util::clientmetric::Type::Gauge;
      } else {
        return Error(w, "Unknown metric type " + u.Type, 400);
      }
      // A client's name must not stop the daemon: check it before creating the metric.
      if (auto err = util::clientmetric::ValidateName(u.Name)) return Error(w, err.String(), 400);
      auto m = util::clientmetric::GetOrNew(u.Name, typ);
      if (!m) return Error(w, m.error().String(), 400);
      it = uploaded().emplace(u.Name, *m).first;
    }
    // A missing op means "add".
    if (u.Op.empty() || u.Op == "add") {
      it->second->Add(u.Value);
    } else if (u.Op == "set") {
      it->second->Set(u.Value);
    } else {
      return Error(w, "Unknown metric op " + u.Op, 400);
    }
  }
  WriteJSON(w, base::json::Value(base::json::Value::Object{}), false);
}

// The answer of the forwarding checks: {"Warning": <the error's text, or "">}.
struct warningResponse {
  std::string Warning;
  LK_RECORD(warningResponse, LK_FIELD(Warning));
};
// A failed check is a normal answer here, not a failed request: the error's text goes into the
// JSON, and an empty string means there is nothing to warn about.
void writeWarning(base::http::ResponseWriter& w, const base::Error& err) {
  WriteJSON(w, warningResponse{err ? err.String() : ""}, false);
}

struct soMarkResponse {
  bool UseSOMark = false;
  LK_RECORD(soMarkResponse, LK_FIELD(UseSOMark));
};

void serveCheckIPForwarding(Handler& h, base::http::ResponseWriter& w, base::http::Request&) {
  if (!h.PermitRead) return Error(w, "IP forwarding check access denied", 403);
  writeWarning(w, h.LocalBackend()->CheckIPForwarding());
}

void serveCheckSOMarkInUse(Handler& h, base::http::ResponseWriter& w, base::http::Request&) {
  if (!h.PermitRead) return Error(w, "SO_MARK check access denied", 403);
  lkd::System* sys = h.LocalBackend()->Sys();
  WriteJSON(w, soMarkResponse{sys != nullptr && sys->IsNetstack()}, false);
}

void serveCheckUDPGROForwarding(Handler& h, base::http::ResponseWriter& w, base::http::Request&) {
  if (!h.PermitRead) return Error(w, "UDP GRO forwarding check access denied", 403);
  writeWarning(w, h.LocalBackend()->CheckUDPGROForwarding());
}

void serveSetUDPGROForwarding(Handler& h, base::http::ResponseWriter& w, base::http::Request&) {
  if (!h.PermitWrite) return Error(w, "UDP GRO forwarding set access denied", 403);
  writeWarning(w, h.LocalBackend()->SetUDPGROForwarding());
}

// ServeProfile picks the profile from the query. A CPU profile holds this request open for the
// whole sampling time, 30 seconds by default.
void servePprof(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (!h.PermitWrite) return Error(w, "profile access denied", 403);
  ServeProfile(w, r);
}

}  // namespace

// The permission and methods given here mirror the checks inside each handler, so change both
// together. An empty method list goes with a handler that doesn't look at the method.
void registerDiagRoutes(RouteTable& t) {
  addRoute(t, "check-so-mark-in-use", serveCheckSOMarkInUse, {Permit::Read, {}});
  addRoute(t, "goroutines", serveGoroutines, {Permit::Write, {}});
  addRoute(t, "bugreport", serveBugReport, {Permit::Read, {"POST"}});
  addRoute(t, "metrics", serveMetrics, {Permit::Write, {}});
  addRoute(t, "usermetrics", serveUserMetrics, {Permit::None, {}});
  addRoute(t, "pprof", servePprof, {Permit::Write, {}});
  addRoute(t, "upload-client-metrics", serveUploadClientMetrics, {Permit::None, {"POST"}});
  addRoute(t, "check-ip-forwarding", serveCheckIPForwarding, {Permit::Read, {}});
  addRoute(t, "check-udp-gro-forwarding", serveCheckUDPGROForwarding, {Permit::Read, {}});
  addRoute(t, "set-udp-gro-forwarding", serveSetUDPGROForwarding, {Permit::Write, {}});
}

}  // namespace localapi
