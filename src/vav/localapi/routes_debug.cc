// LocalAPI routes for developers and the command-line diagnostics: the debug action dispatcher,
// timed component logging, disco-key rotation, raw state-store writes, packet-filter and
// endpoint-history dumps, the optional-feature list and a parallel test of the four dialers.
// Every handler checks permission, then method, calls one operation and renders its result.
#include <charconv>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/http/handler.h"
#include "base/net/net.h"
#include "base/netip/netip.h"
#include "control/controlknobs/controlknobs.h"
#include "feature/feature.h"
#include "lkd/lkd.h"
#include "net/lkdial/lkdial.h"
#include "types/netmap/netmap.h"
#include "vav/ipnauth/ipnauth.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/localapi/routes_debug.h"
#include "vav/notify.h"
#include "wgengine/magicsock/conn.h"

namespace localapi {

using base::http::Error;

namespace {

// The answer of component-debug-logging: the backend's refusal, or "".
struct componentLoggingResult {
  std::string Error;
  LK_RECORD(componentLoggingResult, LK_FIELD(Error));
};

// Features holds only registered names, each mapped to true, so an absent name means not
// registered. Disabled is left out of the JSON when empty.
struct optionalFeatures {
  std::map<std::string, bool> Features;
  std::vector<std::string> Disabled;
  LK_RECORD(optionalFeatures, LK_FIELD(Features), LK_FIELD(Disabled, ",omitempty"));
};

void writeDone(base::http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain");
  (void)w.WriteString("done\n");
}

// s as a whole decimal integer; 0 when it does not parse.
int64_t atoiOrZero(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so ptr must have reached the end: "60"
  // gives 60, while "60s" and "" give 0. A number too large for int64_t gives 0 as well, and so
  // does "+60", since from_chars takes no plus sign.
  return ec == std::errc() && ptr == s.data() + s.size() ? v : 0;
}

void serveComponentDebugLogging(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (!h.PermitWrite) return Error(w, "debug access denied", 403);
  Params p(r);
  const std::string component = p.Get("component");
  const int64_t secs = atoiOrZero(p.Get("secs"));
  // The deadline comes from the handler's clock, which a test can replace. secs=60 gives now plus
  // 60 seconds; a malformed secs counts as 0 and gives now itself.
  const base::Time until = h.Clock().Now().Add(secs * base::Second);
  base::Error err = h.LocalBackend()->SetComponentDebugLogging(component, until);
  // A refusal by the backend travels in the JSON field, not through the error answer, so a client
  // has to read Error.
  WriteJSON(w, componentLoggingResult{err ? err.String() : ""}, false);
}

void serveDebugRotateDiscoKey(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (!h.PermitWrite) return Error(w, "debug access denied", 403);
  if (r.Method != "POST") return Error(w, "POST required", 405);
  // The action "rotate-disco-key" of the debug route runs the same operation, but a failure
  // answers 500 here and 400 there.
  if (base::Error err = h.LocalBackend()->DebugRotateDiscoKey()) {
    return Error(w, err.String(), 500);
  }
  writeDone(w);
}

void serveDevSetStateStore(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (!h.PermitWrite) return Error(w, "debug access denied", 403);
  if (r.Method != "POST") return Error(w, "POST required", 405);
  // Write permission is not enough here: the actor must also count as a local admin, given the
  // backend's operator ID. Actor may be null, so that test comes first, and a handler without one
  // is refused.
  if (!h.Actor || !h.Actor->IsLocalAdmin(h.LocalBackend()->OperatorUserID())) {
    return Error(w, "dev-set-state-store access denied; must be a local admin", 401);
  }
  Params p(r);
  if (base::Error err = h.LocalBackend()->SetDevStateStore(p.Get("key"), p.Get("value"))) {
    return Error(w, err.String(), 500);
  }
  writeDone(w);
}

// The two packet-filter dumps: the rules as received, or the compiled matches.
void servePacketFilter(Handler& h, base::http::ResponseWriter& w, bool matches) {
  if (!h.PermitWrite) return Error(w, "debug access denied", 403);
  // Only the filter fields are read, so the map without peers is enough.
  auto nm = h.LocalBackend()->NetMapNoPeers();
  if (!nm) return Error(w, "no netmap", 404);
  if (matches) return WriteJSON(w, nm->PacketFilter, true);
  WriteJSON(w, nm->PacketFilterRules, true);
}

void serveDebugPeerEndpointChanges(Handler& h, base::http::ResponseWriter& w,
                                   base::http::Request& r) {
  // Read permission is enough here, unlike for the packet-filter dumps.
  if (!h.PermitRead) return Error(w, "status access denied", 403);
  const std::string ipStr = Params(r).Get("ip");
  if (ipStr.empty()) return Error(w, "missing 'ip' parameter", 400);
  auto ip = base::netip::ParseAddr(ipStr);
  if (!ip) return Error(w, "invalid IP", 400);
  auto chs = h.LocalBackend()->GetPeerEndpointChanges(r.Context(), *ip);
  if (!chs) return Error(w, chs.error().String(), 500);
  WriteJSON(w, *chs, true);
}

// Answers 501 whatever the caller's rights or method, so a client gets a reason instead of the 404
// of an unknown path.
void serveDebugLog(Handler&, base::http::ResponseWriter& w, base::http::Request&) {
  Error(w, "feature not included in this build", 501);
}

void serveDebugOptionalFeatures(Handler&, base::http::ResponseWriter& w, base::http::Request&) {
  optionalFeatures of;
  for (const std::string& name : feature::Registered()) of.Features[name] = true;
  of.Disabled = feature::EnvDisabled();
  WriteJSON(w, of, false);
}

// One dial of the dial test.
struct dialResult {
  std::string label;
  std::unique_ptr<base::net::Conn> conn;
  base::Error err;
};

// Dials one address in four ways at once and writes a text line per result in the order they
// arrive, so the label, not the position, identifies a line. The dials share one 5-second context
// instead of getting 5 seconds each. A failed dial is a line in a 200 answer, not an HTTP error.
void serveDebugDialTypes(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (!h.PermitWrite) return Error(w, "debug-dial-types access denied", 403);
  if (r.Method != "POST") return Error(w, "only POST allowed", 405);
  Params p(r);
  const std::string network = p.Get("network");
  const std::string addr = base::net::JoinHostPort(p.Get("ip"), p.Get("port"));
  if (auto ap = base::netip::ParseAddrPort(addr); !ap) {
    return Error(w, base::Sprintf("invalid address %q: %v", addr, ap.error()), 400);
  }
  auto timeout = base::WithTimeout(r.Context(), 5 * base::Second);
  const base::Context ctx = timeout.first;
  std::shared_ptr<net::lkdial::Dialer> sys;
  if (lkd::System* s = h.LocalBackend()->Sys()) {
    if (auto d = s->Dialer.GetOK()) sys = *d;
  }
  using DialFn = std::function<net::lkdial::ConnResult()>;
  const base::Error noDialer = base::NewError("no system dialer");
  auto bare = [&](base::net::ControlFunc control) -> DialFn {
    // control is copied because the parameter ends with this call. ctx, network and addr are held
    // by reference and outlive the threads, which are joined below.
    return [&, control] {
      base::net::Dialer d;
      d.Control = control;
      return d.Dial(ctx, network, addr);
    };
  };
  // Without a system dialer the first two entries report noDialer, while PeerDial gets a null
  // control function and so makes the same dial as BareDial.
  const std::pair<const char*, DialFn> dials[] = {
      {"SystemDial",
       [&]() -> net::lkdial::ConnResult {
         if (!sys) return base::Unexpected(noDialer);
         return sys->SystemDial(ctx, network, addr);
       }},
      {"UserDial",
       [&]() -> net::lkdial::ConnResult {
         if (!sys) return base::Unexpected(noDialer);
         return sys->UserDial(ctx, network, addr);
       }},
      {"PeerDial", bare(sys ? sys->PeerDialControlFunc() : nullptr)},
      {"BareDial", bare(nullptr)},
  };
  // Has room for one result per dial, so a sender never waits for the receive loop.
  base::Chan<std::shared_ptr<dialResult>> results(std::size(dials));
  std::vector<std::thread> tasks;
  for (const auto& d : dials) {
    tasks.emplace_back([&results, &d] {
      auto res = std::make_shared<dialResult>();
      res->label = d.first;
      auto c = d.second();
      if (c) {
        res->conn = std::move(*c);
      } else {
        res->err = c.error();
      }
      results.Send(std::move(res));
    });
  }
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(200);
  for (size_t i = 0; i < std::size(dials); i++) {
    auto res = *results.Recv();
    (void)w.WriteString(
        base::Sprintf("[%s] connected=%v err=%v\n", res->label, res->conn != nullptr, res->err));
    if (res->conn) (void)res->conn->Close();
  }
  // The threads use this function's locals by reference, and destroying a joinable std::thread
  // terminates the process, so the joins must come before the return. The context is released only
  // after the last dial has ended.
  for (auto& t : tasks) t.join();
  timeout.second();
}

// ---- the action dispatcher ----

// What one action produced: an error, a JSON document to write, or neither ("done").
struct actionResult {
  base::Error err;
  // Has two levels: an empty optional means there is nothing to show, and a Result with an error
  // means marshalling failed. serveDebug tests err first, then absence, then that failure.
  std::optional<base::Result<std::string>> json;
};

template <class T>
actionResult jsonOf(const T& v) {
  return {nullptr, base::json::Marshal(v)};
}

// A null err is success: errOf(b->DebugRebind()) leads to "done" when the call reports no error.
actionResult errOf(base::Error err) { return {std::move(err), std::nullopt}; }

// Runs action for r with body (r's body, already read).
actionResult runAction(Handler& h, base::http::Request& r, const std::string& action,
                       const std::string& body) {
  ipnlocal::LocalBackend* b = h.LocalBackend();
  lkd::System* sys = b->Sys();
  auto magicSock = [&]() -> std::shared_ptr<wgengine::magicsock::Conn> {
    if (sys == nullptr) return nullptr;
    auto ms = sys->MagicSock.GetOK();
    return ms ? *ms : nullptr;
  };
  if (action == "notify") {
    vav::Notify n;
    // The body must be a JSON Notify; one that does not parse returns here, before anything is
    // sent to the bus.
    if (base::Error err = base::json::Unmarshal(body, n)) return errOf(err);
    b->sendTo(ipnlocal::broadcastTarget, n);
    return {};
  }
  if (action == "rebind") return errOf(b->DebugRebind());
  if (action == "restun") return errOf(b->DebugReSTUN());
  if (action == "statedir") return jsonOf(b->LarkspireVarRoot());
  if (action == "control-knobs") {
    return jsonOf(control::controlknobs::AsDebugJSON(sys ? sys->ControlKnobs() : nullptr));
  }
  if (action == "pick-new-varu") return errOf(b->DebugPickNewVARU());
  if (action == "current-netmap") {
    auto nm = b->NetMapWithPeers();
    if (!nm) return errOf(base::NewError("no netmap"));
    return jsonOf(*nm);
  }
  if (action == "break-tcp-conns") {
    return errOf(base::NewError("TCP connection breaking not available on this platform"));
  }
  if (action == "peer-disco-keys") {
    std::map<std::string, std::string> keys;
    for (const auto& [node, disco] : b->DebugPeerDiscoKeys()) {
      keys[node.String()] = disco.String();
    }
    return jsonOf(keys);
  }
  if (action == "break-varu-conns") return errOf(b->DebugBreakVARUConns());
  if (action == "rotate-disco-key") return errOf(b->DebugRotateDiscoKey());
  if (action == "varu-set-homeless" || action == "varu-unset-homeless") {
    // Both names share this branch and the comparison supplies the flag: "varu-set-homeless"
    // passes true, "varu-unset-homeless" false.
    if (auto ms = magicSock()) ms->SetHomeless(action == "varu-set-homeless");
    return {};
  }
  if (action == "force-prefer-varu") {
    int region = 0;
    // The body is the region as a JSON number, so the action's name has to come from the query:
    // action=force-prefer-varu there with the body 7 passes region 7.
    if (base::Error err = base::json::Unmarshal(body, region)) return errOf(err);
    b->DebugForcePreferVARU(region);
    return {};
  }
  if (action == "clear-netmap-cache") return errOf(b->ClearNetmapCache(r.Context()));
  if (action == "peer-relay-servers") {
    std::vector<std::string> addrs;  // built empty: [] when there are none
    for (const auto& a : b->DebugPeerRelayServers()) addrs.push_back(a.String());
    return jsonOf(addrs);
  }
  if (action == "force-netmap-update") {
    b->DebugForceNetmapUpdate();
    return {};
  }
  return errOf(base::Errorf("unknown action %q", action));
}

void serveDebug(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (!h.PermitWrite) return Error(w, "debug access denied", 403);
  if (r.Method != "POST") return Error(w, "POST required", 405);
  // The body is read once: a form body names the action, a JSON body is an action's input.
  auto body = ReadBody(r);
  if (!body) return Error(w, body.error().String(), 400);
  std::string action = "notify";
  // With this header the parameters are not consulted, which leaves the whole body free to be the
  // JSON message.
  if (r.Header.Get("Debug-Action") != "notify") {
    base::http::Values form, query;
    std::string ct = r.Header.Get("Content-Type");
    // Cuts parameters such as "; charset=utf-8" off the type. Without a semicolon find returns
    // npos and substr keeps the whole value.
    if (ct.substr(0, ct.find(';')) == "application/x-www-form-urlencoded") {
      (void)base::http::ParseQuery(*body, &form);
    }
    (void)base::http::ParseQuery(r.URL.RawQuery, &query);
    // The form wins by presence, not by content: an empty action in the form hides one in the
    // query and ends in the 400 below.
    action = form.Has("action") ? form.Get("action") : query.Get("action");
  }
  if (action.empty()) return Error(w, "missing parameter 'action'", 400);
  actionResult res = runAction(h, r, action, *body);
  if (res.err) return Error(w, res.err.String(), 400);
  if (!res.json) return writeDone(w);
  if (!*res.json) return Error(w, res.json->error().String(), 400);
  w.Header().Set("Content-Type", "application/json");
  (void)w.WriteString(**res.json + "\n");
}

}  // namespace

// The flags describe the handlers and enforce nothing, so changing a permission here alone changes
// no access; keep them in step with the checks in the handlers. An empty method list declares that
// any method is accepted.
void registerDebugRoutes(RouteTable& t) {
  addRoute(t, "component-debug-logging", serveComponentDebugLogging, {Permit::Write, {}});
  addRoute(t, "debug", serveDebug, {Permit::Write, {"POST"}});
  addRoute(t, "debug-rotate-disco-key", serveDebugRotateDiscoKey, {Permit::Write, {"POST"}});
  addRoute(t, "dev-set-state-store", serveDevSetStateStore, {Permit::Write, {"POST"}});
  addRoute(t, "debug-bus-events", serveDebugBusEvents, {Permit::Write, {"GET"}});
  addRoute(t, "debug-bus-graph", serveEventBusGraph, {Permit::None, {"GET"}});
  addRoute(t, "debug-bus-queues", serveDebugBusQueues, {Permit::None, {"GET"}});
  addRoute(t, "debug-dial-types", serveDebugDialTypes, {Permit::Write, {"POST"}});
  addRoute(t, "debug-log", serveDebugLog, {Permit::None, {}});
  // servePacketFilter takes a flag where a route takes the request, so a lambda adapts it: true
  // selects the compiled matches, false in the next route the rules as received.
  addRoute(t, "debug-packet-filter-matches",
           [](Handler& h, base::http::ResponseWriter& w, base::http::Request&) {
             servePacketFilter(h, w, true);
           },
           {Permit::Write, {}});
  addRoute(t, "debug-packet-filter-rules",
           [](Handler& h, base::http::ResponseWriter& w, base::http::Request&) {
             servePacketFilter(h, w, false);
           },
           {Permit::Write, {}});
  addRoute(t, "debug-peer-endpoint-changes", serveDebugPeerEndpointChanges, {Permit::Read, {}});
  addRoute(t, "debug-optional-features", serveDebugOptionalFeatures, {Permit::None, {}});
}

}  // namespace localapi
