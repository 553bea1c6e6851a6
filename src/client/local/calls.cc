// The calls that read and change the node's state: status, preferences, start and login,
// profiles, exit nodes, who-is, services, features, route checks, serve configuration, metrics.
#include "base/format.h"
#include "base/http/url.h"
#include "client/local/internal.h"
#include "client/local/local.h"

namespace client::local {

// The daemon's verdict on preferences: the reason they would be refused, when they would be.
struct checkPrefsVerdict {
  // Empty when the preferences are acceptable, and then left out of the JSON; CheckPrefs turns any
  // other text into its error.
  std::string Error;
  LK_RECORD(checkPrefsVerdict, LK_FIELD(Error, ",omitempty"));
};

// The daemon's warning about IP forwarding, empty when there is none.
struct ipForwardingAnswer {
  // CheckIPForwarding returns this text as its error, so a warning and a failed call both reach
  // the caller as a non-null error.
  std::string Warning;
  LK_RECORD(ipForwardingAnswer, LK_FIELD(Warning));
};

namespace {

using internal::ErrOf;
using internal::Path;
using internal::StatusOf;

// A route-check call: 204 means no report yet.
base::Result<base::json::RawMessage> routeCheck(Client& c, const base::Context& ctx,
                                                std::string_view path) {
  // A status other than 200 comes back from send as an error, so the 204 case has to be recovered
  // from that error with StatusOf. The test must come before the general wrapping, so that callers
  // can compare the result with ErrReportPending directly.
  auto body = c.send(ctx, "POST", Path(path), 200);
  if (!body) {
    if (StatusOf(body.error()) == 204) return base::Unexpected(ErrReportPending);
    return base::Unexpected(base::Errorf("error %w: %s", body.error(), ""));
  }
  return decodeJSON<base::json::RawMessage>(*body);
}

}  // namespace

base::Result<vav::ipnstate::Status> Client::status(const base::Context& ctx,
                                                   std::string_view query) {
  // The query is appended as it stands and must bring its own question mark: "?peers=false" gives
  // the path "status?peers=false".
  auto body = get200(ctx, Path(base::Sprintf("status%s", query)));
  if (!body) return base::Unexpected(body.error());
  return decodeJSON<vav::ipnstate::Status>(*body);
}

base::Result<vav::ipnstate::Status> Client::Status(const base::Context& ctx) {
  return status(ctx, "");
}

base::Result<vav::ipnstate::Status> Client::StatusWithoutPeers(const base::Context& ctx) {
  return status(ctx, "?peers=false");
}

base::Result<vav::Prefs> Client::GetPrefs(const base::Context& ctx) {
  auto body = get200(ctx, Path("prefs"));
  if (!body) return base::Unexpected(body.error());
  vav::Prefs p;
  // Decoding here instead of in decodeJSON lets the error name the prefs as the malformed answer.
  if (base::Error err = base::json::Unmarshal(*body, p)) {
    return base::Unexpected(base::Errorf("invalid prefs JSON: %w", err));
  }
  return p;
}

// Returns the preferences decoded from the answer to the PATCH, so a caller needs no GetPrefs
// afterwards to see what the daemon replied.
base::Result<vav::Prefs> Client::EditPrefs(const base::Context& ctx, const vav::MaskedPrefs& mp) {
  Body b = jsonBody(mp);
  auto body = send(ctx, "PATCH", Path("prefs"), 200, &b);
  if (!body) return base::Unexpected(body.error());
  return decodeJSON<vav::Prefs>(*body);
}

base::Error Client::CheckPrefs(const base::Context& ctx, const vav::Prefs& p) {
  Body b = jsonBody(p);
  auto body = send(ctx, "POST", Path("check-prefs"), 200, &b);
  if (!body) return body.error();
  auto v = decodeJSON<checkPrefsVerdict>(*body);
  if (!v) return v.error();
  // A refusal arrives with status 200 and a text in Error, so passing the status check is not yet
  // approval. The caller gets null only when this text is empty too.
  if (!v->Error.empty()) return base::NewError(v->Error);
  return nullptr;
}

base::Error Client::CheckIPForwarding(const base::Context& ctx) {
  auto body = get200(ctx, Path("check-ip-forwarding"));
  if (!body) return body.error();
  ipForwardingAnswer a;
  if (base::Error err = base::json::Unmarshal(*body, a)) {
    return base::Errorf("invalid JSON from check-ip-forwarding: %w", err);
  }
  if (!a.Warning.empty()) return base::NewError(a.Warning);
  return nullptr;
}

base::Error Client::Start(const base::Context& ctx, const vav::Options& opts) {
  Body b = jsonBody(opts);
  // Success is 204 here, as it is for StartLoginInteractive and Logout: these calls expect no
  // answer body, and ErrOf keeps just the error of the send.
  return ErrOf(send(ctx, "POST", Path("start"), 204, &b));
}

base::Error Client::StartLoginInteractive(const base::Context& ctx) {
  return ErrOf(send(ctx, "POST", Path("login-interactive"), 204));
}

base::Error Client::Logout(const base::Context& ctx) {
  return ErrOf(send(ctx, "POST", Path("logout"), 204));
}

base::Result<std::pair<vav::LoginProfile, std::vector<vav::LoginProfile>>> Client::ProfileStatus(
    const base::Context& ctx) {
  // Two requests, one for the current profile and one for the list; if either fails, the whole
  // call fails. The answers are separate snapshots, so the current profile need not be in the list
  // when profiles change in between.
  auto body = get200(ctx, Path("profiles/current"));
  if (!body) return base::Unexpected(body.error());
  auto current = decodeJSON<vav::LoginProfile>(*body);
  if (!current) return base::Unexpected(current.error());
  body = get200(ctx, Path("profiles/"));
  if (!body) return base::Unexpected(body.error());
  auto all = decodeJSON<std::vector<vav::LoginProfile>>(*body);
  if (!all) return base::Unexpected(all.error());
  return std::pair{std::move(*current), std::move(*all)};
}

base::Error Client::SwitchProfile(const base::Context& ctx, const vav::ProfileID& id) {
  // The ID is escaped so that it stays one path segment, even with a slash in it.
  return ErrOf(send(ctx, "POST", Path("profiles/" + base::http::PathEscape(id.String())), 204));
}

base::Error Client::DeleteProfile(const base::Context& ctx, const vav::ProfileID& id) {
  return ErrOf(send(ctx, "DELETE", Path("profiles/" + base::http::PathEscape(id.String())), 204));
}

base::Error Client::SwitchToEmptyProfile(const base::Context& ctx) {
  // The path is the one ProfileStatus lists with GET; the PUT method tells the two apart. Success
  // is 201, not the 204 of the other profile changes.
  return ErrOf(send(ctx, "PUT", Path("profiles/"), 201));
}

base::Error Client::SetUseExitNode(const base::Context& ctx, bool enabled) {
  // The flag travels in the query and there is no body: true gives
  // "set-use-exit-node-enabled?enabled=true".
  return ErrOf(
      send(ctx, "POST",
           Path(base::Sprintf("set-use-exit-node-enabled?enabled=%s", enabled ? "true" : "false")),
           200));
}

base::Result<apitype::ExitNodeSuggestionResponse> Client::SuggestExitNode(
    const base::Context& ctx) {
  auto body = get200(ctx, Path("suggest-exit-node"));
  if (!body) return base::Unexpected(body.error());
  return decodeJSON<apitype::ExitNodeSuggestionResponse>(*body);
}

base::Result<apitype::ExitNodeSuggestionResponse> Client::SuggestExitNodeWithProbe(
    const base::Context& ctx) {
  // Unlike SuggestExitNode this is a POST with probe=true, but the answer decodes to the same
  // type.
  auto body = send(ctx, "POST", Path("suggest-exit-node?probe=true"), 200);
  if (!body) return base::Unexpected(body.error());
  return decodeJSON<apitype::ExitNodeSuggestionResponse>(*body);
}

base::Result<apitype::WhoIsResponse> Client::WhoIsProto(const base::Context& ctx,
                                                        std::string_view proto,
                                                        std::string_view addrPort) {
  // Both values are escaped because a character such as "&" in them would otherwise start a new
  // parameter.
  auto body =
      get200(ctx, Path(base::Sprintf("whois?proto=%s&addr=%s", base::http::QueryEscape(proto),
                                     base::http::QueryEscape(addrPort))));
  if (!body) {
    // A 404 becomes the fixed ErrPeerNotFound, so that callers can tell an unknown address from a
    // failed call by comparing errors. Other errors pass through unchanged.
    if (StatusOf(body.error()) == 404) return base::Unexpected(ErrPeerNotFound);
    return base::Unexpected(body.error());
  }
  return decodeJSON<apitype::WhoIsResponse>(*body);
}

base::Result<std::map<larkcfg::ServiceName, larkcfg::ServiceDetails>> Client::GetServices(
    const base::Context& ctx) {
  auto body = get200(ctx, Path("services"));
  if (!body) return base::Unexpected(body.error());
  return decodeJSON<std::map<larkcfg::ServiceName, larkcfg::ServiceDetails>>(*body);
}

base::Result<QueryFeatureResponse> Client::QueryFeature(const base::Context& ctx,
                                                        std::string_view feature) {
  auto body =
      send(ctx, "POST", Path("query-feature?feature=" + base::http::QueryEscape(feature)), 200);
  if (!body) return base::Unexpected(base::Errorf("error %w: %s", body.error(), ""));
  return decodeJSON<QueryFeatureResponse>(*body);
}

base::Result<bool> Client::ReloadConfig(const base::Context& ctx) {
  auto body = send(ctx, "POST", Path("reload-config"), 200);
  if (!body) return base::Unexpected(body.error());
  auto r = decodeJSON<apitype::ReloadConfigResponse>(*body);
  if (!r) return base::Unexpected(r.error());
  // A reload can fail although the status is 200 and the JSON is valid. Checking Err first means
  // that a false result says only that the daemon reported no reload, not that an error occurred.
  if (!r->Err.empty()) return base::Unexpected(base::NewError(r->Err));
  return r->Reloaded;
}

base::Result<base::json::RawMessage> Client::RouteCheck(const base::Context& ctx) {
  return routeCheck(*this, ctx, "routecheck");
}

base::Result<base::json::RawMessage> Client::RouteCheckProbe(const base::Context& ctx) {
  return routeCheck(*this, ctx, "routecheck?probe=true");
}

base::Result<appc::RouteInfo> Client::GetAppConnectorRouteInfo(const base::Context& ctx) {
  auto body = get200(ctx, Path("appc-route-info"));
  if (!body) return base::Unexpected(body.error());
  return decodeJSON<appc::RouteInfo>(*body);
}

base::Result<vav::ServeConfig> Client::GetServeConfig(const base::Context& ctx) {
  auto r = sendWithHeaders(ctx, "GET", Path("serve-config"), 200, nullptr, nullptr);
  if (!r) return base::Unexpected(base::Errorf("getting serve config: %w", r.error()));
  // Decoding into a pointer lets a JSON null show up as a null pointer. An empty configuration
  // then takes its place, so that the ETag has somewhere to go and the caller still gets a value.
  std::shared_ptr<vav::ServeConfig> sc;
  if (base::Error err = base::json::Unmarshal(r->first, sc)) return base::Unexpected(err);
  if (!sc) sc = std::make_shared<vav::ServeConfig>();
  // The ETag comes from the response header, not from the JSON. A caller that edits the
  // configuration must keep it, because SetServeConfig sends it back as If-Match, which makes the
  // write conditional on the stored version being the one that was read.
  sc->ETag = r->second.Get("Etag");
  return std::move(*sc);
}

base::Error Client::SetServeConfig(const base::Context& ctx, const vav::ServeConfig* config) {
  // Stays unset for a null config, which is therefore sent without If-Match, as an unconditional
  // write. The send below gets a pointer into this local, so it has to live until that call
  // returns.
  std::optional<base::http::Header> h;
  if (config) {
    h.emplace();
    h->Set("If-Match", config->ETag);
  }
  // A null config is sent as the JSON text null, the same value that GetServeConfig reads as an
  // empty configuration.
  Body b = config ? jsonBody(*config) : Body{"null", nullptr};
  auto r = sendWithHeaders(ctx, "POST", Path("serve-config"), 200, h ? &*h : nullptr, &b);
  if (!r) return base::Errorf("sending serve config: %w", r.error());
  return nullptr;
}

base::Result<std::string> Client::DaemonMetrics(const base::Context& ctx) {
  // The metrics are handed back as the text received, with no decoding.
  return get200(ctx, Path("metrics"));
}

base::Result<std::string> Client::UserMetrics(const base::Context& ctx) {
  return get200(ctx, Path("usermetrics"));
}

base::Error Client::IncrementCounter(const base::Context& ctx, std::string_view name,
                                     int64_t delta) {
  // Refused before any request is made. Zero is allowed and is sent as an addition of 0.
  if (delta < 0) return base::NewError("negative delta not allowed");
  // The route takes a list, of which this call fills one entry: name "c" and delta 1 become a
  // "counter" named "c" with value 1 and operation "add".
  std::vector<util::clientmetric::MetricUpdate> updates(1);
  updates[0].Name = std::string(name);
  updates[0].Type = "counter";
  updates[0].Value = delta;
  updates[0].Op = "add";
  Body b = jsonBody(updates);
  return ErrOf(send(ctx, "POST", Path("upload-client-metrics"), 200, &b));
}

}  // namespace client::local
