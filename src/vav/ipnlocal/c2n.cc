/*
 * Answers the requests that reach this node under c2n paths. At program start, handlers are
 * registered in a table of exact patterns, with or without a method, and in a list of path
 * prefixes. LocalBackend::handleC2N looks a request up, exact rows before prefixes, and calls the
 * handler with the backend, the response writer and the request. The tables take no lock here, so
 * registration has to be over before requests are served. Most handlers report backend state as
 * JSON or plain text.
 */
#include "vav/ipnlocal/c2n.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <string>
#include <vector>

#include "base/crypto/sha.h"
#include "base/encoding.h"
#include "base/http/handler.h"
#include "base/io/io.h"
#include "base/reflect.h"
#include "control/controlclient/direct.h"
#include "util/clientmetric/clientmetric.h"
#include "util/goroutines/goroutines.h"
#include "vav/ipnlocal/handler_table.h"
#include "vav/ipnlocal/local_backend.h"

namespace ipnlocal {

// The backend's record as the handlers below read it.
struct C2NAccess {
  // Used below only to convert a candidate map in handleC2NDebugNetMap; the record is passed to
  // the conversion and is not itself written to a response.
  static std::shared_ptr<const types::persist::Persist> UnsanitizedPersist(const LocalBackend& b) {
    return b.unsanitizedPersist();
  }
};

namespace {

// Built on first use, so registrations that run during static initialization find it ready
// whatever order the source files are initialized in. It is never deleted, so it stays usable
// during program exit.
detail::HandlerTable<C2NHandler>& Table() {
  static auto* t = new detail::HandlerTable<C2NHandler>;
  return *t;
}

// A handler for every path below a prefix. Rows carry no method, so the handler has to check
// r.Method itself where that matters.
struct PrefixRow {
  std::string prefix;
  C2NHandler h;
};

// The prefix rows in registration order, and the paths of the exact rows. Written at program
// start only, like the table.
std::vector<PrefixRow>& Prefixes() {
  static auto* v = new std::vector<PrefixRow>;
  return *v;
}
// Holds paths without their method, so one path registered for two methods is a single entry. The
// transparent comparator allows lookups by string_view without building a string.
std::set<std::string, std::less<>>& KnownPaths() {
  static auto* s = new std::set<std::string, std::less<>>;
  return *s;
}

// "/echo": the request body, unchanged, whatever the method; no content type is set.
void handleC2NEcho(LocalBackend&, base::http::ResponseWriter& w, base::http::Request& r) {
  (void)base::io::Copy(w, *r.Body);
}

// "POST /sockstats": this node keeps no socket-statistics logger.
void handleC2NSockStats(LocalBackend&, base::http::ResponseWriter& w, base::http::Request&) {
  base::http::Error(w, "no sockstatLogger", 500);
}

// Accepts a number only if it fills the whole string: "30" gives 30, while "30s", an empty string
// and a value too large for int64_t all give 0.
int64_t atoiOrZero(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size() ? v : 0;
}

void handleC2NGoroutines(LocalBackend&, base::http::ResponseWriter& w, base::http::Request&) {
  w.Header().Set("Content-Type", "text/plain");
  (void)w.WriteString(util::goroutines::ScrubbedGoroutineDump(true));
}

void handleC2NDebugPrefs(LocalBackend& b, base::http::ResponseWriter& w, base::http::Request&) {
  WriteC2NJSON(w, b.Prefs());
}

void handleC2NDebugMetrics(LocalBackend&, base::http::ResponseWriter& w, base::http::Request&) {
  w.Header().Set("Content-Type", "text/plain");
  util::clientmetric::WritePrometheusExpositionFormat(w);
}

void handleC2NDebugHealth(LocalBackend& b, base::http::ResponseWriter& w, base::http::Request&) {
  health::Tracker* t = b.HealthTracker();
  // A backend without a tracker still gets an answer, made from an empty optional, instead of a
  // null dereference.
  if (t == nullptr) return WriteC2NJSON(w, std::optional<health::State>());
  WriteC2NJSON(w, t->CurrentState());
}

struct componentLoggingResult {
  std::string Error;
  LK_RECORD(componentLoggingResult, LK_FIELD(Error, ",omitempty"));
};

void handleC2NDebugComponentLogging(LocalBackend& b, base::http::ResponseWriter& w,
                                    base::http::Request& r) {
  base::http::Values form = C2NForm(r);
  const std::string component = form.Get("component");
  const int64_t secs = atoiOrZero(form.Get("secs"));
  const base::Time now = b.Clock().Now();
  // With secs at 0, missing or unparsable, the deadline is one second in the past, so it has
  // already expired. With secs=30 it is 30 s from now.
  const base::Time until = secs == 0 ? now.Add(-base::Second) : now.Add(secs * base::Second);
  base::Error err = b.SetComponentDebugLogging(component, until);
  // A failure is reported inside the JSON body; on success the empty Error field is left out.
  WriteC2NJSON(w, componentLoggingResult{err ? err.String() : ""});
}

void handleC2NDebugLogHeap(LocalBackend&, base::http::ResponseWriter& w, base::http::Request& r) {
  // The heap writer is a hook that may be unset; the request then gets 501 instead of a call
  // through an empty function.
  if (!c2nHeapWriter) return base::http::Error(w, "not implemented", 501);
  c2nHeapWriter(w, r);
}

void handleC2NPprof(LocalBackend&, base::http::ResponseWriter& w, base::http::Request& r) {
  if (!c2nProfileServer) return base::http::Error(w, "not implemented", 501);
  // The profile's name is the last path element: "/debug/pprof/heap" yields "heap". This lets one
  // handler serve both pprof rows.
  std::string_view path = r.URL.Path;
  c2nProfileServer(w, r, path.substr(path.rfind('/') + 1));
}

// The map's JSON with the named fields reset to their empty values; unknown names are logged.
base::Result<std::string> netmapJSON(const LocalBackend& b, types::netmap::NetworkMap nm,
                                     const std::vector<std::string>& omit) {
  for (const std::string& name : omit) {
    bool found = false;
    // Visits the map's fields by name and overwrites a match with a value-initialized one. The map
    // was taken by value, so the caller's copy keeps its data.
    base::reflect::ForEachFieldMut(nm, [&](const auto& fd, auto& v) {
      if (fd.name != name) return;
      v = std::remove_cvref_t<decltype(v)>{};
      found = true;
    });
    if (!found) b.Logf()("c2n: /debug/netmap: unknown field %q in omitFields", name);
  }
  return base::json::Marshal(nm);
}

// Returns the current network map and, if a POST body holds a candidate map response, also the map
// that response would produce. A bad body or candidate is the caller's error and gives 400; a
// failure to marshal gives 500.
void handleC2NDebugNetMap(LocalBackend& b, base::http::ResponseWriter& w, base::http::Request& r) {
  if (r.Method != "GET" && r.Method != "POST") {
    return base::http::Error(w, "method not allowed", 405);
  }
  b.Logf()("c2n: %s /debug/netmap received", r.Method);
  larkcfg::C2NDebugNetmapRequest req;
  if (r.Method == "POST") {
    auto body = base::io::ReadAll(*r.Body);
    // A failed read and malformed JSON end up in the same err, so both are answered with 400.
    base::Error err = body ? base::json::Unmarshal(*body, req) : body.error();
    if (err) return base::http::Error(w, base::Sprintf("failed to decode request body: %v", err), 400);
  }
  const std::vector<std::string> omit = req.OmitFields.value_or(std::vector<std::string>{});
  larkcfg::C2NDebugNetmapResponse resp;
  if (req.Candidate) {
    auto nm = control::controlclient::Direct::NetmapFromMapResponseForDebug(
        r.Context(), C2NAccess::UnsanitizedPersist(b), std::move(*req.Candidate));
    if (!nm) {
      return base::http::Error(
          w, base::Sprintf("failed to convert candidate MapResponse: %v", nm.error()), 400);
    }
    auto js = netmapJSON(b, **nm, omit);
    if (!js) {
      return base::http::Error(
          w, base::Sprintf("failed to marshal candidate netmap: %v", js.error()), 500);
    }
    resp.Candidate = larkcfg::RawMessage(std::move(*js));
  }
  if (auto cur = b.NetMapWithPeers()) {
    auto js = netmapJSON(b, std::move(*cur), omit);
    if (!js) {
      return base::http::Error(w, base::Sprintf("failed to marshal current netmap: %v", js.error()),
                               500);
    }
    resp.Current = larkcfg::RawMessage(std::move(*js));
  } else {
    // Without a map the field still holds valid JSON, the literal null, as an empty raw message
    // would not be.
    resp.Current = larkcfg::RawMessage("null");
  }
  WriteC2NJSON(w, resp);
}

void handleC2NVIPServicesGet(LocalBackend& b, base::http::ResponseWriter& w, base::http::Request&) {
  b.Logf()("c2n: GET /vip-services received");
  std::vector<larkcfg::VIPService> svcs = b.VIPServices();
  larkcfg::C2NVIPServicesResponse resp;
  // The hash has to be taken before the loop below, which moves the services out of svcs.
  resp.ServicesHash = vipServiceHash(b.Logf(), svcs);
  for (auto& s : svcs) resp.VIPServices.emplace_back(std::move(s));
  WriteC2NJSON(w, resp);
}

// The initializer registers the rows before main runs; the bool exists only to trigger it and is
// never read. Rows without a method match any, which is why handleC2NDebugNetMap checks the method
// itself.
[[maybe_unused]] const bool kBuiltinRows = [] {
  RegisterC2N("/echo", handleC2NEcho);
  RegisterC2N("POST /sockstats", handleC2NSockStats);
  RegisterC2N("/debug/pprof/heap", handleC2NPprof);
  RegisterC2N("/debug/pprof/allocs", handleC2NPprof);
  RegisterC2N("/debug/goroutines", handleC2NGoroutines);
  RegisterC2N("/debug/prefs", handleC2NDebugPrefs);
  RegisterC2N("/debug/metrics", handleC2NDebugMetrics);
  RegisterC2N("/debug/component-logging", handleC2NDebugComponentLogging);
  RegisterC2N("/debug/logheap", handleC2NDebugLogHeap);
  RegisterC2N("/debug/netmap", handleC2NDebugNetMap);
  RegisterC2N("/debug/health", handleC2NDebugHealth);
  RegisterC2N("GET /vip-services", handleC2NVIPServicesGet);
  return true;
}();

}  // namespace

void RegisterC2N(std::string_view pattern, C2NHandler handler) {
  Table().Add(pattern, std::move(handler), "c2n: nil handler for %q",
              "c2n: duplicate handler for %q");
  // Strips the method from the pattern: "POST /sockstats" is stored as "/sockstats", and "/echo",
  // having no blank, as it stands.
  size_t blank = pattern.find(' ');
  KnownPaths().emplace(blank == std::string_view::npos ? pattern : pattern.substr(blank + 1));
}

void RegisterC2NPrefix(std::string_view prefix, C2NHandler handler) {
  // The closing slash keeps a match on a path boundary: "/a/" matches "/a/b" but not "/ab".
  if (prefix.empty() || !prefix.ends_with('/')) {
    base::Fatal(base::Sprintf("c2n: prefix %q must be non-empty and end with /", prefix));
  }
  if (!handler) base::Fatal(base::Sprintf("c2n: nil handler for %q", prefix));
  Prefixes().push_back({std::string(prefix), std::move(handler)});
}

// An exact row wins over any prefix, and among prefixes the first registered wins, not the
// longest. The returned pointer refers into the vector, so a later RegisterC2NPrefix could leave
// it dangling.
const C2NHandler* LookupC2NWithPrefix(std::string_view method, std::string_view path) {
  if (const C2NHandler* h = LookupC2N(method, path)) return h;
  for (const PrefixRow& row : Prefixes()) {
    if (path.starts_with(row.prefix)) return &row.h;
  }
  return nullptr;
}

// Tells a wrong method from an unknown path. Prefix rows aren't recorded here; they match any
// method, so the question doesn't arise for them.
bool KnownC2NPath(std::string_view path) { return KnownPaths().contains(path); }

// Merges the values of a form-encoded POST body with those of the URL query, the body's added
// first. The body is read with a limit of 1 << 20 bytes; a failed read or parse is not reported.
// Reading consumes r.Body, so a handler can't read it again afterwards.
base::http::Values C2NForm(base::http::Request& r) {
  base::http::Values form;
  if (r.Method == "POST" && r.Body &&
      r.Header.Get("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    if (auto body = base::io::ReadAll(*r.Body, 1 << 20)) (void)base::http::ParseQuery(*body, &form);
  }
  base::http::Values query;
  (void)base::http::ParseQuery(r.URL.RawQuery, &query);
  for (const auto& [k, v] : query.Map()) form.Add(k, v);
  return form;
}

const std::string& LocalBackend::BackendLogID() const { return backendLogID_; }

void LocalBackend::handleC2N(base::http::ResponseWriter& w, base::http::Request& r) {
  // "GET /sockstats" finds no row, but its path is known from the POST row, so it gets 405. A path
  // that no row knows gets 400.
  if (const C2NHandler* h = LookupC2NWithPrefix(r.Method, r.URL.Path)) {
    (*h)(*this, w, r);
  } else if (KnownC2NPath(r.URL.Path)) {
    base::http::Error(w, "bad method", 405);
  } else {
    base::http::Error(w, "unknown c2n path", 400);
  }
}

// Tries the key with the method first, such as "GET /vip-services", then the bare path, so a row
// for one method takes precedence over a row for all. Returns null if neither exists.
const C2NHandler* LookupC2N(std::string_view method, std::string_view path) {
  std::string key;
  key.reserve(method.size() + 1 + path.size());
  key.append(method).append(" ").append(path);
  if (const C2NHandler* h = Table().Find(key)) return h;
  return Table().Find(path);
}

}  // namespace ipnlocal
