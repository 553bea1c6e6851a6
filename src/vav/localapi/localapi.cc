/*
 * Guards and dispatches each LocalAPI request and owns the route table. A request passes the
 * backend check, the Referer, Origin and Host check, the common headers, the optional password and
 * the path lookup; the first step to fail writes the answer and returns. Only then does the route
 * function run, with the Handler as its context. Routes enter the table through addRoute, and
 * lookups read it without a lock, so registration must end before requests are served.
 */
#include "vav/localapi/localapi.h"

#include <string>

#include "base/defer.h"
#include "base/encoding.h"
#include "base/http/handler.h"
#include "base/json/json.h"
#include "base/net/net.h"
#include "base/netip/netip.h"
#include "base/reflect.h"
#include "larkcfg/capver.h"
#include "lkd/lkd.h"
#include "util/clientmetric/clientmetric.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/localapi/frame.h"
#include "vav/notify.h"
#include "version/version.h"

namespace localapi {

// The JSON body of WriteErrorJSON.
struct E {
  std::string Error;
  LK_RECORD(E, LK_FIELD(Error, "error"));
};

namespace {

// The process-wide table; the module's own routes go in when it is first used, before any
// feature registers its routes.
RouteTable& localAPIHandlers() {
  // Built on the first call, so Register works from another file's static initializer whatever the
  // initialization order. The table is never deleted, which keeps the pointers from Find and
  // handlerForPath valid until the process ends.
  static RouteTable* t = [] {
    auto* t = new RouteTable();
    registerBuiltinRoutes(*t);
    return t;
  }();
  return *t;
}

constexpr std::string_view kPrefix = "/localapi/v0/";

util::clientmetric::Metric* metricInvalidRequests() {
  static auto* m = util::clientmetric::NewCounter("localapi_invalid_requests");
  return m;
}
// Created at program start, as every client metric is.
[[maybe_unused]] const bool kMetricsInit = (metricInvalidRequests(), true);

// Whether the header Authorization carries well-formed Basic credentials; sets pass.
bool basicAuthPassword(const base::http::Request& r, std::string* pass) {
  std::string auth = r.Header.Get("Authorization");
  constexpr std::string_view kBasic = "Basic ";
  if (auth.size() < kBasic.size()) return false;
  for (size_t i = 0; i < kBasic.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(auth[i])) !=
        std::tolower(static_cast<unsigned char>(kBasic[i]))) {
      return false;
    }
  }
  std::string decoded;
  if (base::Base64::Std.AppendDecode(decoded, std::string_view(auth).substr(kBasic.size()))) {
    return false;
  }
  // The first colon ends the user name, which is ignored; the password may itself hold colons:
  // "u:a:b" gives "a:b".
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  *pass = decoded.substr(colon + 1);
  return true;
}

// Compares in time that depends on the lengths only.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) {
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

}  // namespace

bool validHost(std::string_view host, bool passwordRequired) {
  if (host.empty() || host == kLocalAPIHost || host == kLocalAPIPseudoHost) return true;
  if (!passwordRequired) return false;
  auto hp = base::net::SplitHostPort(host);
  if (!hp) return false;
  if (hp->first == "localhost") return true;
  auto ip = base::netip::ParseAddr(hp->first);
  return ip && ip->IsLoopback();
}

std::optional<std::pair<const LocalAPIHandler*, std::string>> handlerForPath(
    std::string_view path) {
  if (!path.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kPrefix.size());
  const RouteTable& t = localAPIHandlers();
  // An exact name wins over a prefix route. For "/localapi/v0/files/a/b" rest is "files/a/b"; if
  // no route has that name, the slash at index 5 gives the key "files/", and the returned name is
  // "/localapi/v0/files/".
  if (auto it = t.find(rest); it != t.end()) {
    return std::pair{&it->second.Fn, std::string(kPrefix) + it->first};
  }
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // Only prefix routes end in "/", so only they match the first segment with its slash.
  if (auto it = t.find(rest.substr(0, slash + 1)); it != t.end()) {
    return std::pair{&it->second.Fn, std::string(kPrefix) + it->first};
  }
  return std::nullopt;
}

Handler NewHandler(std::shared_ptr<vav::ipnauth::Actor> actor, ipnlocal::LocalBackend* b,
                   types::logger::Logf logf, types::logid::PublicID backendLogID) {
  Handler h;
  h.Actor = std::move(actor);
  h.b_ = b;
  h.logf_ = std::move(logf);
  h.backendLogID_ = backendLogID;
  h.clock_ = &base::RealClock();
  if (b != nullptr && b->Sys() != nullptr) h.bus_ = b->Sys()->Bus.Get();
  return h;
}

void Handler::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) {
  if (b_ == nullptr) {
    base::http::Error(w, "server has no local backend", 500);
    return;
  }
  // Browsers add Origin or Referer to many requests made by web pages, so either header means
  // refusal. This runs before the password check, so correct credentials do not get such a request
  // through.
  if (!r.Header.Get("Referer").empty() || !r.Header.Get("Origin").empty() ||
      !validHost(r.Host, !RequiredPassword.empty())) {
    metricInvalidRequests()->Add(1);
    base::http::Error(w, "invalid localapi request", 403);
    return;
  }
  // Set before the password check, so the 401 and 403 answers below carry these headers too.
  base::http::Header& hdr = w.Header();
  hdr.Set("Larkspire-Version", version::Long());
  hdr.Set("Larkspire-Cap", std::to_string(larkcfg::kCurrentCapabilityVersion));
  hdr.Set("Content-Security-Policy",
          "default-src 'none'; frame-ancestors 'none'; script-src 'none'; script-src-elem "
          "'none'; script-src-attr 'none'");
  hdr.Set("X-Frame-Options", "DENY");
  hdr.Set("X-Content-Type-Options", "nosniff");

  if (!RequiredPassword.empty()) {
    std::string pass;
    if (!basicAuthPassword(r, &pass)) {
      metricInvalidRequests()->Add(1);
      base::http::Error(w, "auth required", 401);
      return;
    }
    if (!constantTimeEqual(pass, RequiredPassword)) {
      metricInvalidRequests()->Add(1);
      base::http::Error(w, "bad password", 403);
      return;
    }
  }

  // Runs the function that CheckDeadlocks returned when ServeHTTP leaves, on the 404 path too, so
  // the whole route call lies inside the watched span.
  base::Defer disarm(b_->CheckDeadlocks());
  auto route = handlerForPath(r.URL.Path);
  if (!route) {
    base::http::Error(w, "404 page not found", 404);
    return;
  }
  // Logs the matched route's name, not the request path, so whatever follows a prefix route's name
  // stays out of the log.
  if (r.Method != "GET" && r.Method != "HEAD" && r.Method != "OPTIONS") {
    logf_("localapi: [%s] %s", r.Method, route->second);
  }
  (*route->first)(*this, w, r);
}

void addRoute(RouteTable& t, std::string_view name, LocalAPIHandler h, RouteFlags flags) {
  if (!h) base::Fatal(base::Sprintf("nil LocalAPI handler registration: %q", name));
  // emplace keeps an existing entry and reports false, so a second registration cannot quietly
  // replace the first.
  if (!t.emplace(std::string(name), Route{std::move(h), std::move(flags)}).second) {
    base::Fatal(base::Sprintf("duplicate LocalAPI handler registration: %s", name));
  }
}

// Runs inside the initializer of the static in localAPIHandlers, so the functions below must add
// to t through addRoute. Calling Register from here would re-enter that initializer, which C++
// leaves undefined.
void registerBuiltinRoutes(RouteTable& t) {
  registerStateRoutes(t);
  registerPeerRoutes(t);
  registerDiagRoutes(t);
  registerDebugRoutes(t);
  registerNetLockRoutes(t);
  registerVARURegionRoutes(t);
}

void Register(std::string_view name, LocalAPIHandler h, RouteFlags flags) {
  addRoute(localAPIHandlers(), name, std::move(h), std::move(flags));
}

const LocalAPIHandler* Find(std::string_view name) {
  const RouteTable& t = localAPIHandlers();
  auto it = t.find(name);
  return it == t.end() ? nullptr : &it->second.Fn;
}

const std::map<std::string, Route, std::less<>>& Routes() { return localAPIHandlers(); }

void ServeHTTP(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  h.ServeHTTP(w, r);
}

void WriteErrorJSON(base::http::ResponseWriter& w, const base::Error& err) {
  E body{err ? err.String() : std::string("unexpected nil error")};
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(500);
  // The 500 status is already written, so a marshalling failure can only shrink the body to "{}".
  std::string out = base::json::Marshal(body).value_or("{}");
  out.push_back('\n');
  (void)w.WriteString(out);
}

bool InUseOtherUserVAVStream(base::http::ResponseWriter& w, const base::http::Request& r,
                             const base::Error& err) {
  if (r.Method != "GET" || r.URL.Path != "/localapi/v0/watch-vav-bus") return false;
  vav::Notify n;
  n.Version = version::Long();
  n.State = vav::State::InUseOtherUser;
  n.ErrMessage = err ? err.String() : std::string();
  auto js = base::json::Marshal(n);
  // Marshalling comes before the first write, so a failure can still return false with w
  // untouched.
  if (!js) return false;
  js->push_back('\n');
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.WriteString(*js);
  return true;
}

}  // namespace localapi
