// The LocalAPI: the daemon's HTTP/1.1 interface for local clients, served under
// "/localapi/v0/". The VAV server (and the remote LocalAPI) builds one Handler per request and
// calls its ServeHTTP, which runs the frame (origin and Host guard, common headers, password,
// deadlock watchdog) and dispatches to the route registered under the path's name. Each route
// checks its own permission and method, in its own order, and writes its whole answer.
//
//   auto h = localapi::NewHandler(actor, backend, logf, logID);
//   h.PermitRead = true;
//   h.ServeHTTP(w, r);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "types/logger/logger.h"
#include "types/logid/id.h"

namespace ipnlocal {
class LocalBackend;
}
namespace util::eventbus {
class Bus;
}
namespace vav::ipnauth {
class Actor;
}

namespace localapi {

// The Host that the LocalAPI client puts into every request; always accepted.
inline constexpr std::string_view kLocalAPIHost = "larkspire-localapi";
// The pseudo host of the client library's request URLs (client/local); always accepted too.
inline constexpr std::string_view kLocalAPIPseudoHost = "local-larkspired.sock";

// One request's context: who calls, what it may do, and what the routes reach. Built by
// NewHandler; lives for one request.
class Handler {
 public:
  // When non-empty, every request must carry HTTP Basic credentials with this password, and
  // loopback Host names are accepted.
  std::string RequiredPassword;
  // The caller may read state.
  bool PermitRead = false;
  // The caller may change state.
  bool PermitWrite = false;
  // The caller may fetch TLS certificates and keys even without PermitWrite.
  bool PermitCert = false;
  // The caller; passed to backend operations that act on a user's behalf. May be null.
  std::shared_ptr<vav::ipnauth::Actor> Actor;

  // Runs the frame and dispatches r to its route.
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r);

  // The daemon's backend (never owned); null only for a misbuilt handler.
  ipnlocal::LocalBackend* LocalBackend() const { return b_; }
  // Logs through the daemon's logger.
  template <class... A>
  void Logf(std::string_view format, const A&... args) const {
    logf_(format, args...);
  }
  // The daemon's logger.
  const types::logger::Logf& Logger() const { return logf_; }
  // The daemon's public log identifier (bug-report markers).
  const types::logid::PublicID& BackendLogID() const { return backendLogID_; }
  // The time source: the real clock unless a test replaces it.
  base::Clock& Clock() const { return *clock_; }
  // The daemon's event bus, from the backend's registry; null when the backend has none.
  const std::shared_ptr<util::eventbus::Bus>& EventBus() const { return bus_; }

  // Test hooks: a fake clock (must outlive the handler) and another bus.
  void SetClockForTest(base::Clock* c) { clock_ = c; }
  void SetEventBusForTest(std::shared_ptr<util::eventbus::Bus> bus) { bus_ = std::move(bus); }

 private:
  friend Handler NewHandler(std::shared_ptr<vav::ipnauth::Actor>, ipnlocal::LocalBackend*,
                            types::logger::Logf, types::logid::PublicID);
  ipnlocal::LocalBackend* b_ = nullptr;
  types::logger::Logf logf_;
  types::logid::PublicID backendLogID_;
  base::Clock* clock_ = nullptr;
  std::shared_ptr<util::eventbus::Bus> bus_;
};

// A handler for actor on backend b with the real clock and the bus of b's registry; every
// permission false and no password. The creator then sets the permissions.
Handler NewHandler(std::shared_ptr<vav::ipnauth::Actor> actor, ipnlocal::LocalBackend* b,
                   types::logger::Logf logf, types::logid::PublicID backendLogID);

// A route: writes its whole answer itself.
using LocalAPIHandler =
    std::function<void(Handler&, base::http::ResponseWriter&, base::http::Request&)>;

// The permission a route checks first (documentation of the table; each route still checks
// it itself, with its own text, in its own order).
enum class Permit : uint8_t { Unspecified, None, Read, Write, Cert };

// What a route declares about itself at registration. The frame does not enforce it; the
// route-table tests use it to probe every route for a missing permission or method check.
struct RouteFlags {
  // The permission a caller needs for the route's main method.
  Permit Need = Permit::Unspecified;
  // The accepted methods ("GET", "POST", ...); empty means any. The first is the main one.
  std::vector<std::string> Methods;
};

// A registered route.
struct Route {
  LocalAPIHandler Fn;
  RouteFlags Flags;
};

// Adds a route during program start. A name ending in "/" is a prefix route. A name
// registered twice stops the process with "duplicate LocalAPI handler registration: <name>".
void Register(std::string_view name, LocalAPIHandler h, RouteFlags flags = {});
// The route handler of that exact name, or null.
const LocalAPIHandler* Find(std::string_view name);
// Every registered route by name (read-only after start-up).
const std::map<std::string, Route, std::less<>>& Routes();
// Runs h's frame (the same as h.ServeHTTP).
void ServeHTTP(Handler& h, base::http::ResponseWriter& w, base::http::Request& r);

// Answers 500 with the JSON body {"error": <err's message>} and a newline; a null err is
// written as "unexpected nil error".
void WriteErrorJSON(base::http::ResponseWriter& w, const base::Error& err);
// For a GET of exactly "/localapi/v0/watch-vav-bus": writes one VAV-bus line saying that
// another user holds the daemon (State InUseOtherUser, ErrMessage err's text) with status 200
// and returns true. Any other request: writes nothing and returns false.
bool InUseOtherUserVAVStream(base::http::ResponseWriter& w, const base::http::Request& r,
                             const base::Error& err);

// The event the shutdown route publishes; the VAV server stops listening when it arrives.
struct Shutdown {};

}  // namespace localapi
