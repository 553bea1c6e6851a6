// Helpers that LocalAPI routes share: JSON answers, request parameters, booleans, and the
// frame's host and path checks (exposed for the tests).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"
#include "base/http/handler.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/url.h"
#include "base/json/json.h"
#include "vav/localapi/localapi.h"

namespace localapi {

// The largest request body a route reads (JSON bodies and forms).
inline constexpr size_t kMaxBodyBytes = 10 << 20;

// The route table's type.
using RouteTable = std::map<std::string, Route, std::less<>>;
// Adds a route to t; an empty handler or a repeated name stops the process.
void addRoute(RouteTable& t, std::string_view name, LocalAPIHandler h, RouteFlags flags);
// Fills t with the module's own routes (each route file adds its group here); runs once, when
// the table is first used.
void registerBuiltinRoutes(RouteTable& t);
// The route groups: state, preferences and login (routes_state.cc).
void registerStateRoutes(RouteTable& t);
// Peers, DNS, certificates and services (routes_peers*.cc).
void registerPeerRoutes(RouteTable& t);
// Diagnostics and metrics (routes_diag*.cc).
void registerDiagRoutes(RouteTable& t);
// The network lock (routes_netlock.cc).
void registerNetLockRoutes(RouteTable& t);
// The relay-region check (routes_varu_region.cc).
void registerVARURegionRoutes(RouteTable& t);

// Whether host passes the frame's Host check; loopback names only when a password is required.
bool validHost(std::string_view host, bool passwordRequired);
// The route for a decoded path and its matched route path ("/localapi/v0/<name>"), or none.
std::optional<std::pair<const LocalAPIHandler*, std::string>> handlerForPath(std::string_view path);

// Writes v as one JSON value and a newline, tab-indented when indent is set, after setting
// Content-Type to "application/json" (unless one was set) and status code. An encoding failure
// answers 500 with its text.
template <class T>
void WriteJSON(base::http::ResponseWriter& w, const T& v, bool indent, int code = 200);
// Writes the status code alone, with no body.
void WriteStatus(base::http::ResponseWriter& w, int code);

// Reads the request body, at most kMaxBodyBytes.
base::Result<std::string> ReadBody(base::http::Request& r);
// Decodes the request body as JSON into v; the error is the reader's or the decoder's.
template <class T>
base::Error DecodeBody(base::http::Request& r, T& v);

// A parameter read like an HTML form value: from a form-encoded body (POST, PUT, PATCH) first,
// then from the query; the first value; "" when absent. Construction reads a form body.
class Params {
 public:
  explicit Params(base::http::Request& r);
  // The parameter's first value, or "".
  std::string Get(std::string_view key) const;
  // Whether the parameter is present at all.
  bool Has(std::string_view key) const;

 private:
  base::http::Values body_;
  base::http::Values query_;
};

// Reads the usual boolean forms ("1", "t", "T", "TRUE", "true", "True", and the false ones).
std::optional<bool> ParseBool(std::string_view s);

// ---- template definitions ----

template <class T>
void WriteJSON(base::http::ResponseWriter& w, const T& v, bool indent, int code) {
  auto js = indent ? base::json::MarshalIndent(v, "", "\t") : base::json::Marshal(v);
  if (!js) {
    base::http::Error(w, js.error().String(), 500);
    return;
  }
  js->push_back('\n');
  if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(code);
  (void)w.WriteString(*js);
}

template <class T>
base::Error DecodeBody(base::http::Request& r, T& v) {
  auto body = ReadBody(r);
  if (!body) return body.error();
  return base::json::Unmarshal(*body, v);
}

}  // namespace localapi
