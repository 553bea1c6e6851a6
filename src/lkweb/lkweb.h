// Small web utilities: the debug access decision and the handler wrapper enforcing it, the
// browser security headers, the HTTP error value, and the debug index page with the run time's
// statistics pages.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/http/header.h"
#include "base/http/mux.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/netip/netip.h"

namespace lkweb {

// An HTTP status, a message for the client, an optional cause and extra reply headers.
class HTTPError;

// An error that also carries the HTTP reply to send for it.
class HTTPStatuser : public base::ErrorBase {
 public:
  virtual HTTPError HTTPStatus() const = 0;
};

class HTTPError final : public HTTPStatuser {
 public:
  int Code = 0;
  std::string Msg;
  base::Error Err;
  base::http::Header Header;

  // httperror{429, "rate limited", <nil>}
  std::string Message() const override;
  base::Error Unwrap() const override { return Err; }
  HTTPError HTTPStatus() const override { return *this; }
};

// Whether the request may see debug pages: a matching debug key (GET), no X-Forwarded-For, a
// loopback or mesh peer, the LK_ALLOW_DEBUG_IP address, or a trusted prefix.
bool AllowDebugAccess(base::http::Request& r);
// Calls h for allowed requests; others get 403 "debug access denied".
base::http::Handler Protected(base::http::Handler h);
// Sets the four browser security headers.
void AddBrowserHeaders(base::http::ResponseWriter& w);
// AddBrowserHeaders with the debug pages' policy (inline styles allowed), then h.
base::http::Handler DebugBrowserHeaderHandler(base::http::Handler h);

// Parses an LK_DEBUG_TRUSTED_CIDRS value: comma-separated prefixes, spaces and empty parts
// ignored.
base::Result<std::vector<base::netip::Prefix>> ParseTrustedCIDRs(std::string_view v);
// Parses the knob now, once per process. The daemon calls it at start and refuses a malformed
// value there; a request never ends the process (a malformed value trusts no prefix).
base::Error CheckDebugTrustedCIDRs();

// The debug index page at "/debug/" and the protected pages registered under it.
class DebugHandler {
 public:
  explicit DebugHandler(std::string title) : title_(std::move(title)) {}
  // The index page.
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r);
  // The mux holding "/debug/" and the pages.
  base::http::ServeMux& Mux() { return mux_; }
  // Registers "/debug/" + slug, protected and with the debug headers, and lists it.
  void Handle(std::string_view slug, std::string_view desc, base::http::Handler h);
  // As Handle, unlisted.
  void HandleSilent(std::string_view slug, base::http::Handler h);
  // Lists a link.
  void URL(std::string_view url, std::string_view desc);
  // Adds a key/value line writer and a section writer to the index.
  void KV(std::function<void(base::http::ResponseWriter&)> f) { kvs_.push_back(std::move(f)); }
  void Section(std::function<void(base::http::ResponseWriter&, base::http::Request&)> f) {
    sections_.push_back(std::move(f));
  }

 private:
  std::string HandleInternal(std::string_view slug, base::http::Handler h);

  base::http::ServeMux mux_;
  std::vector<std::function<void(base::http::ResponseWriter&)>> kvs_;
  std::vector<std::string> urls_;
  std::vector<std::function<void(base::http::ResponseWriter&, base::http::Request&)>> sections_;
  std::string title_;
};

// Registers the run-time statistics pages ("runtime-metrics" and "runtime-metrics/").
void AddRuntimeMetricsHandlers(DebugHandler& d);
// The statistics pages: a bare value, a JSON object of values, or the index (html or text).
void RuntimeMetricsHandler(base::http::ResponseWriter& w, base::http::Request& r);

// HTML escaping of & ' < > ".
std::string HTMLEscape(std::string_view s);
// Query escaping: letters, digits and -_.~ kept, space as +, other bytes %XX.
std::string QueryEscape(std::string_view s);

}  // namespace lkweb
