/*
 * Ties the shared conn25 core to the backend in both roles: a client that registers transit
 * addresses with a chosen connector and resolves app names through it, and a connector that
 * answers such registrations and DNS queries from peers. Init builds the packet handler, installs
 * the hooks, applies the current profile and then starts the background threads; Shutdown signals
 * them to stop and the destructor joins them. Self-node updates replace the configuration in the
 * core, which the hooks and request handlers read. Reserved addresses travel through the client's
 * queue to the send loop, which posts them to a connector and then triggers a reconfiguration.
 */
#include "feature/conn25/extension.h"

#include "base/defer.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/io/io.h"
#include "feature/feature.h"
#include "lkd/lkd.h"
#include "net/dns/manager.h"
#include "net/lkdial/lkdial.h"
#include "net/lktun/lktun.h"
#include "net/packet/header.h"
#include "net/traffic/traffic.h"
#include "vav/ipnlocal/c2n.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/peerapi.h"
#include "vav/ipnlocal/peerapi_handlers.h"
#include "vav/localapi/localapi.h"
#include "vav/prefs.h"

namespace feature::conn25 {

namespace {

constexpr std::string_view kScheme = "larkspire-app";
// Expired transit IPs are removed on this tick, so one may stay in the connector's table for up to
// about five minutes after it runs out.
constexpr base::Duration kConnectorSweepEvery = 5 * base::Minute;

}  // namespace

extension::extension(types::logger::Logf logf, ipnext::SafeBackend& sb, base::Clock& clock)
    : conn25_(std::make_shared<Conn25>(std::move(logf), clock)), backend_(sb), clock_(clock) {}

// The thread bodies ignore the jthread stop token and watch only the context and the queue, so
// Shutdown has to come first; assigning an empty jthread then joins the old one. Without the
// cancel, the join would wait on a sweeper that never ends. Both threads use this object, so they
// must be gone before its members are destroyed.
extension::~extension() {
  (void)Shutdown();
  sendLoop_ = {};
  sweeper_ = {};
}

// A client set through setHTTPClient wins over the system dialer's. The result is null while there
// is no system or no dialer in it yet, and callers have to check for that.
std::shared_ptr<base::http::Client> extension::httpClient() {
  if (httpClient_) return httpClient_;
  lkd::System* sys = backend_.Sys();
  if (sys == nullptr) return nullptr;
  auto d = sys->Dialer.GetOK();
  if (!d || !*d) return nullptr;
  return (*d)->PeerAPIHTTPClient();
}

base::Error extension::Init(ipnext::Host& host) {
  // The cancel function doubles as the mark of a finished Init, so a repeated call does nothing.
  // It is set only after the hooks are installed.
  if (ctxCancel_) return nullptr;
  host_ = &host;
  // The flow tables hold pointers into the core: both live as long as the hooks that use them.
  auto c = conn25_;
  // The deleter captures the core's shared pointer, so the core outlives the handler that refers
  // to it, even when a tun hook holds the last reference to the handler.
  datapath_ = std::shared_ptr<datapathHandler>(new datapathHandler(*c, c->logf, clock_),
                                               [c](datapathHandler* d) { delete d; });
  if (base::Error err = installHooks()) return err;
  // No change event is relied on for the profile that is already active, so its state is applied
  // here. It runs after installHooks, which sets the function that clears the flows, and before
  // the threads start.
  auto [profile, prefs] = host.Profiles().CurrentProfileState();
  profileStateChange(profile, prefs, false);
  auto [ctx, cancel] = base::WithCancelCause(base::Background());
  ctx_ = ctx;
  ctxCancel_ = cancel;
  sendLoop_ = std::jthread([this, ctx] { sendLoop(ctx); });
  datapath_->StartFlowExpirySweepers(ctx);
  sweeper_ = std::jthread([this, ctx] {
    base::Ticker t = clock_.NewTicker(kConnectorSweepEvery);
    for (;;) {
      bool done = false;
      // A callback cannot break out of the enclosing loop, so it sets a flag that is tested once
      // Select returns.
      base::Select(base::OnDone(ctx, [&] { done = true; }),
                   base::Recv(t.C(), [&](base::Time, bool) {
                     conn25_->connector_.expireTransitIPs(clock_.Now());
                   }));
      if (done) break;
    }
    t.Stop();
  });
  return nullptr;
}

// Only signals the threads and does not wait for them. The destructor calls it again, so
// cancelling and closing the queue must both tolerate a second call. Before Init there is no
// cancel function, hence the check.
base::Error extension::Shutdown() {
  if (ctxCancel_) ctxCancel_(base::NewError("extension shutdown"));
  conn25_->client_.closeQueue();
  return nullptr;
}

// The DNS manager, tun and resolver are all checked before the first registration, so a missing
// one leaves nothing half installed. Hooks that capture the core or the packet handler by shared
// pointer keep them alive on their own; those that capture this need the extension itself to stay
// alive.
base::Error extension::installHooks() {
  lkd::System* sys = backend_.Sys();
  auto dns = sys != nullptr ? sys->DNSManager.GetOK() : std::nullopt;
  if (!dns || !*dns) return base::NewError("could not access system dns manager");
  auto tun = sys->Tun.GetOK();
  if (!tun || !*tun) return base::NewError("could not access system tun");
  if (!(*dns)->Resolver()) return base::NewError("dns manager resolver not ready");
  std::shared_ptr<Conn25> c = conn25_;
  if (base::Error err = (*dns)->Resolver()->RegisterCustomScheme(
          std::string(kScheme), [this](std::string_view addr) { return schemeHandler(addr); })) {
    return base::Errorf("could not register DNS resolver scheme: %w", err);
  }
  (*dns)->SetQueryResponseMapper([c](std::string msg) {
    // Without a configuration the DNS answer goes back unchanged.
    if (!c->configured()) return msg;
    return c->mapDNSResponse(std::move(msg));
  });
  std::shared_ptr<datapathHandler> dp = datapath_;
  (*tun)->PreFilterPacketOutboundToWireGuardAppConnectorIntercept =
      [c, dp](net::packet::Parsed& p, net::lktun::Wrapper& w) {
        // The check is made per packet, so a configuration that arrives or goes away later takes
        // effect without reinstalling the hook. Unconfigured, the packet is accepted and never
        // reaches the flow tables.
        if (!c->configured()) return wgengine::filter::Response::Accept;
        return dp->HandlePacketFromTunDevice(p, &w);
      };
  (*tun)->PostFilterPacketInboundFromWireGuardAppConnector = [c, dp](net::packet::Parsed& p,
                                                                     net::lktun::Wrapper& w) {
    if (!c->configured()) return wgengine::filter::Response::Accept;
    return dp->HandlePacketFromWireGuard(p, &w);
  };
  clearAllDatapathFlows_ = [dp] { dp->ClearAllActiveFlows(); };
  (*tun)->OnUnmappedTransitIPMessage = [c](const net::packet::LarkspireRejectedHeader& h) {
    // The rejected packet's destination is the transit IP that the connector did not know, and
    // that address is the key for sending its mapping again.
    if (!c->configured()) return;
    c->client_.resendTransitIPMapping(h.Dst.Addr());
  };

  ipnext::Hooks& hooks = host_->Hooks();
  hooks.OnSelfChange.Add([this](const larkcfg::NodeView& self) { onSelfChange(self); });
  hooks.ProfileStateChange.Add([this](const vav::LoginProfileView& p, const vav::PrefsView& pr,
                                      bool same) { profileStateChange(p, pr, same); });
  hooks.Filter.LinkLocalAllowHooks.Add(
      [c](const net::packet::Parsed& p) -> std::pair<bool, std::string_view> {
        if (!c->configured()) return {false, ""};
        return c->client_.linkLocalAllow(p);
      });
  // One function serves two hook lists, so the connector's rule is the same for link-local and for
  // ingress traffic.
  auto connectorAllow = [c](const net::packet::Parsed& p) -> std::pair<bool, std::string_view> {
    if (!c->configured()) return {false, ""};
    return c->connector_.packetFilterAllow(p);
  };
  hooks.Filter.LinkLocalAllowHooks.Add(connectorAllow);
  hooks.Filter.IngressAllowHooks.Add(connectorAllow);
  hooks.ExtraRouterConfigRoutes.Set([c] { return c->getMagicRange(); });
  hooks.ExtraWireGuardAllowedIPs.Set(
      [c](const std::vector<std::pair<larkcfg::NodeID, types::key::NodePublic>>& peers) {
        std::map<larkcfg::NodeID, std::vector<Prefix>> out;
        if (!c->configured()) return out;
        for (const auto& [id, key] : peers) {
          std::vector<Prefix> ps = c->client_.extraWireGuardAllowedIPs(key);
          // A peer without extra prefixes is left out of the map rather than given an empty list.
          if (!ps.empty()) out[id] = std::move(ps);
        }
        return out;
      });
  return nullptr;
}

// A self node whose configuration cannot be parsed is logged and dropped, and the previous
// configuration stays in force.
void extension::onSelfChange(const larkcfg::NodeView& self) {
  auto c = configFromNodeView(self);
  if (!c) {
    conn25_->logf("error generating config from self node view: %v", c.error());
    return;
  }
  conn25_->reconfig(std::move(*c));
}

void extension::profileStateChange(const vav::LoginProfileView&, const vav::PrefsView& prefs,
                                   bool sameNode) {
  // The preference is stored before the sameNode return, so turning advertising on or off takes
  // effect without a change of node.
  conn25_->prefsAdvertiseConnector.store(prefs.Valid() && prefs->AppConnector.Advertise);
  if (sameNode) return;
  // For a different node, the old configuration is replaced before flows and address tables are
  // cleared, so a hook that runs in between does not read the previous node's apps.
  conn25_->reconfig(config{});
  if (clearAllDatapathFlows_) clearAllDatapathFlows_();
  conn25_->client_.reset();
  conn25_->connector_.reset();
}

// Handles one assignment at a time, in queue order, so a slow connector delays those behind it by
// at most the request timeout each. The loop ends when the context is cancelled or the queue is
// closed; a closed queue delivers ok as false and leaves the optional empty.
void extension::sendLoop(base::Context ctx) {
  base::Chan<addrs> q = conn25_->client_.queue();
  for (;;) {
    std::optional<addrs> a;
    bool done = false;
    base::Select(base::OnDone(ctx, [&] { done = true; }), base::Recv(q, [&](addrs v, bool ok) {
                   if (ok) a = std::move(v);
                 }));
    if (done || !a) return;
    if (base::Error err = handleAddressAssignment(ctx, *a)) {
      conn25_->logf("error handling transit IP assignment (app: %s, mip: %v, src: %v): %v", a->app,
                    a->magic, a->dst, err);
    }
    // Runs after failure as well as success, so the client learns that this attempt is over either
    // way.
    conn25_->client_.registrationDone(*a);
  }
}

// The configuration is read when the request is sent, not when the addresses were reserved, so an
// app may have vanished in the meantime; that ends in an error.
base::Error extension::handleAddressAssignment(const base::Context& ctx, const addrs& a) {
  std::shared_ptr<const config> c = conn25_->cfg();
  if (!c->isConfigured) return base::NewError("not configured");
  auto app = c->appsByName.find(a.app);
  if (app == c->appsByName.end()) {
    conn25_->logf("App not found for app: %s (domain: %s)", a.app, a.domain.String());
    return base::NewError("app not found");
  }
  auto [node, urlBase] = pickConnectorURLBase(app->second);
  if (urlBase.empty())
    return base::NewError("no connector peer found to handle address assignment");
  std::shared_ptr<base::http::Client> hc = httpClient();
  if (!hc) return base::NewError("no peer API HTTP client");
  auto [rctx, cancel] = base::WithTimeout(ctx, registrationTimeout);
  base::Error err = makePeerAPIReq(rctx, *hc, urlBase, a);
  // The reply has been read in full by now, so the context can be released before the error is
  // looked at.
  cancel();
  if (err) return err;
  // The transit IP is recorded only once the connector has accepted it, and before the
  // reconfiguration, which would otherwise gather the allowed IPs without the new address.
  if (base::Error e = conn25_->client_.addTransitIPForConnector(a, node)) return e;
  if (host_ != nullptr) host_->AuthReconfigAsync();
  return nullptr;
}

base::Error makePeerAPIReq(const base::Context& ctx, base::http::Client& c,
                           std::string_view urlBase, const addrs& a) {
  ConnectorTransitIPRequest body{
      .TransitIPs = {{.TransitIP = a.transit, .DestinationIP = a.dst, .App = a.app}}};
  auto js = base::json::Marshal(body);
  if (!js) return base::Errorf("marshalling request: %w", js.error());
  // The length is taken before the string is moved into the request body.
  int64_t n = int64_t(js->size());
  auto req = base::http::NewRequest(ctx, "POST", std::string(urlBase) + "/v0/connector/transit-ip",
                                    base::http::BodyOf(std::move(*js)));
  if (!req) return base::Errorf("creating request: %w", req.error());
  req->ContentLength = n;  // a body of known length, as a plain POST sends it
  auto resp = c.Do(*req);
  if (!resp) return base::Errorf("sending request: %w", resp.error());
  base::Defer closeBody([&] {
    if (resp->Body) (void)resp->Body->Close();
  });
  // The deferred close also covers this early return, where the body is never read.
  if (resp->StatusCode != 200) return base::Errorf("connector returned HTTP %d", resp->StatusCode);
  ConnectorTransitIPResponse out;
  base::Error err;
  if (!resp->Body) {
    err = base::json::ErrEOF;
  } else {
    // The size of the reply is bounded, since the text comes from another machine.
    auto lr = base::io::LimitReader(*resp->Body, kMaxTransitIPBody);
    auto data = base::io::ReadAll(lr);
    if (!data) {
      err = data.error();
    } else {
      base::json::Decoder dec(*data, {});
      err = dec.Decode(out);
    }
  }
  if (err) return base::Errorf("decoding response: %w", err);
  // One address was sent, so only the first result matters. A reply of {} has no results and
  // counts as success; a first result with any code other than TransitIPOK turns into an error
  // carrying its message.
  if (out.TransitIPs.empty() || out.TransitIPs[0].Code == TransitIPOK) return nullptr;
  return base::Errorf("connector error: %s", out.TransitIPs[0].Message);
}

void sortByPreference(const larkcfg::NodeView& self, std::vector<larkcfg::NodeView>& nodes) {
  // Without a valid self node there is no ID to score with, and the order stays as it was.
  if (!self.Valid()) return;
  net::traffic::Scores s = net::traffic::ScoresFor(self->ID, nodes);
  s.SortNodes(nodes);
}

// Candidates must be known to be online, advertise the connector flag and carry at least one of
// the app's tags; an unset online state or flag rules a peer out. They are tried in order of
// preference, and one without a peer API address is passed over for the next. An empty URL in the
// result means none was found.
std::pair<larkcfg::NodeView, std::string> extension::pickConnectorURLBase(const Conn25Attr& app) {
  if (host_ == nullptr) return {};
  ipnext::NodeBackend& nb = host_->NodeBackend();
  std::set<std::string, std::less<>> conns(app.Connectors.begin(), app.Connectors.end());
  std::vector<larkcfg::NodeView> peers =
      nb.AppendMatchingPeers({}, [&](const larkcfg::NodeView& p) {
        if (!p.Valid() || !p->Hostinfo.Valid() || !p->Hostinfo->AppConnector.EqualBool(true)) {
          return false;
        }
        if (!p->Online || !*p->Online) return false;
        if (!p->Tags) return false;
        for (const std::string& t : *p->Tags) {
          if (conns.contains(t)) return true;
        }
        return false;
      });
  sortByPreference(nb.Self(), peers);
  for (const larkcfg::NodeView& p : peers) {
    std::string base = nb.PeerAPIBase(p);
    if (!base.empty()) return {p, base};
  }
  return {};
}

// Splits at the first colon: "larkspire-app:ok" gives the scheme "larkspire-app" and the app "ok",
// and the result is the connector's base URL followed by "/dns-query?app=ok". Having no reachable
// connector is not an error here but yields an empty string. Encoding the query keeps special
// characters in an app name from breaking the URL.
base::Result<std::string> extension::schemeHandler(std::string_view addr) {
  size_t colon = addr.find(':');
  std::string_view scheme = colon == std::string_view::npos ? addr : addr.substr(0, colon);
  if (colon == std::string_view::npos || scheme != kScheme) {
    return std::unexpected(base::Errorf("unexpected conn25 scheme %q", scheme));
  }
  std::shared_ptr<const config> c = conn25_->cfg();
  if (!c->isConfigured) return std::unexpected(base::NewError("conn25 not configured"));
  auto app = c->appsByName.find(addr.substr(colon + 1));
  if (app == c->appsByName.end()) {
    return std::unexpected(base::NewError("no app found for app name"));
  }
  auto [node, urlBase] = pickConnectorURLBase(app->second);
  if (urlBase.empty()) return std::string();
  base::http::Values v;
  v.Set("app", app->first);
  return base::Sprintf("%s/dns-query?%s", urlBase, v.Encode());
}

void serveConnectorTransitIP(extension* e, const larkcfg::NodeView& peer,
                             const larkcfg::PeerCapMap& caps, const larkcfg::NodeView& self,
                             base::http::ResponseWriter& w, base::http::Request& r) {
  base::Defer closeBody([&] {
    if (r.Body) (void)r.Body->Close();
  });
  if (e == nullptr) return base::http::Error(w, "miswired", 500);
  if (!e->core().configured()) return base::http::Error(w, "conn25 not configured", 503);
  if (r.Method != "POST") return base::http::Error(w, "Method should be POST", 405);
  ConnectorTransitIPRequest req;
  // Starting from the end-of-input error makes a request without a body fail with 400, like an
  // empty one.
  base::Error err = base::json::ErrEOF;
  if (r.Body) {
    auto lr = base::io::LimitReader(*r.Body, kMaxTransitIPBody);
    auto data = base::io::ReadAll(lr);
    if (data) {
      base::json::DecodeOptions opts;
      // The JSON comes from a peer, so its nesting depth is capped as well as its size.
      opts.max_depth = 16;
      base::json::Decoder dec(*data, opts);
      err = dec.Decode(req);
    } else {
      err = data.error();
    }
  }
  if (err) return base::http::Error(w, "Error decoding JSON", 400);
  std::vector<Prefix> selfAddrs;
  if (self.Valid() && self->Addresses) selfAddrs = *self->Addresses;
  ConnectorTransitIPResponse resp{.TransitIPs = e->core().handleConnectorTransitIPRequest(
                                      peer, caps, selfAddrs, req.TransitIPs)};
  // Encoding precedes the status line, so a failure can still be reported as 500. The outcome for
  // each address is inside the 200 reply.
  auto js = base::json::Marshal(resp);
  if (!js) return base::http::Error(w, "Error encoding JSON", 500);
  w.WriteHeader(200);
  (void)w.WriteString(*js);
}

namespace {

std::shared_ptr<extension> findExt(ipnlocal::LocalBackend* b) {
  if (b == nullptr) return nullptr;
  return b->GetExt<extension>();
}

void handleConnectorTransitIP(ipnlocal::PeerAPIHandler& h, base::http::ResponseWriter& w,
                              base::http::Request& r) {
  std::shared_ptr<extension> e = findExt(&h.LocalBackend());
  // Without an extension, empty capabilities are passed and the null pointer produces the 500
  // reply.
  serveConnectorTransitIP(e.get(), h.Peer(), e ? h.PeerCaps() : larkcfg::PeerCapMap{}, h.Self(), w,
                          r);
}

// Decides whether a peer may use this node's resolver for an app, reading the same "app" parameter
// that schemeHandler writes. This node must advertise itself as a connector and serve the app, and
// the peer must hold the app's capability. The parameter must occur exactly once: "?app=a&app=b"
// is refused, since it would be unclear which app's rules apply.
ipnlocal::PeerAPIDNSAccess handleHookReplyToDNSQueries(ipnlocal::PeerAPIHandler& h,
                                                       base::http::Request& r) {
  std::shared_ptr<extension> e = findExt(&h.LocalBackend());
  if (!e) return {};
  Conn25& c = e->core();
  if (!c.prefsAdvertiseConnector.load()) return {};
  std::shared_ptr<const config> cfg = c.cfg();
  if (!cfg->isConfigured) return {};
  std::vector<std::string> apps = r.URL.Query().List("app");
  if (apps.size() != 1) return {};
  auto app = cfg->appsByName.find(apps[0]);
  if (app == cfg->appsByName.end() || !cfg->selfAppNames.contains(apps[0])) return {};
  if (!larkcfg::HasCapability(h.PeerCaps(), appPeerCap(apps[0]))) return {};
  // The app's answers pass to the client as the upstream gave them, for its rewrite: their
  // TTLs, HTTPS records and every address.
  return {.Allow = true, .Filter = makeNameChecker(app->second), .Upstream = true};
}

void writeState(extension* e, base::http::ResponseWriter& w) {
  if (e == nullptr) return base::http::Error(w, "miswired", 500);
  // Encoded before any header is written, so that an error can still set its own status.
  auto js = base::json::Marshal(GetActiveState(e->core()));
  if (!js) return base::http::Error(w, js.error().String(), 500);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  js->push_back('\n');
  (void)w.WriteString(*js);
}

void serveLocalAPIStateGet(localapi::Handler& h, base::http::ResponseWriter& w,
                           base::http::Request& r) {
  if (!h.PermitRead) return base::http::Error(w, "conn25/state access denied", 403);
  if (r.Method != "GET") return base::http::Error(w, "GET required", 405);
  std::shared_ptr<extension> e = findExt(h.LocalBackend());
  writeState(e.get(), w);
}

void serveC2NStateGet(ipnlocal::LocalBackend& b, base::http::ResponseWriter& w,
                      base::http::Request&) {
  b.Logf()("c2n: GET /conn25/state received");
  std::shared_ptr<extension> e = findExt(&b);
  writeState(e.get(), w);
}

// Runs during static initialisation for its side effects. If the feature registry refuses the
// name, neither the extension nor its routes are registered.
[[maybe_unused]] const bool kRegistered = [] {
  if (!feature::Register("conn25")) return false;
  ipnext::RegisterExtension(
      "conn25",
      [](types::logger::Logf logf,
         ipnext::SafeBackend& sb) -> base::Result<std::shared_ptr<ipnext::Extension>> {
        return std::shared_ptr<ipnext::Extension>(std::make_shared<extension>(std::move(logf), sb));
      });
  ipnlocal::RegisterPeerAPIHandler("/v0/connector/transit-ip", handleConnectorTransitIP);
  ipnlocal::AddPeerAPIDNSQueryHook(handleHookReplyToDNSQueries);
  localapi::Register("conn25/state", serveLocalAPIStateGet,
                     {.Need = localapi::Permit::Read, .Methods = {"GET"}});
  ipnlocal::RegisterC2N("GET /conn25/state", serveC2NStateGet);
  return true;
}();

}  // namespace

bool Registered() { return kRegistered; }

}  // namespace feature::conn25
