// The "debug-portmap" LocalAPI route. Each request runs its own port-mapping client (so the
// daemon's port mapper keeps its state) with verbose logs, whose lines, like the handler's own,
// are written and flushed to the response one by one as they come.
#include "feature/debugportmapper/debugportmapper.h"

#include <memory>
#include <mutex>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/defer.h"
#include "base/format.h"
#include "base/http/handler.h"
#include "base/http/url.h"
#include "base/io/io.h"
#include "base/net/net.h"
#include "base/netip/netip.h"
#include "base/time.h"
#include "control/controlknobs/controlknobs.h"
#include "feature/feature.h"
#include "lkd/lkd.h"
#include "net/netmon/netmon.h"
#include "net/netmon/state.h"
#include "net/portmapper/portmapper.h"
#include "types/logger/logger.h"
#include "util/def/def.h"
#include "util/eventbus/bus.h"
#include "vav/ipnlocal/local_backend.h"

namespace feature::debugportmapper {
namespace {

namespace portmapper = net::portmapper;
using base::netip::Addr;

[[maybe_unused]] const bool kRegistered = [] {
  if (!feature::Register("debugportmapper")) return false;
  localapi::Register("debug-portmap", serveDebugPortmap,
                     {.Need = localapi::Permit::Write, .Methods = {}});
  return true;
}();

// The response as a log: each line is written and flushed at once, until the handler has
// finished; lines from tasks that outlive it are dropped.
class Stream {
 public:
  explicit Stream(base::http::ResponseWriter& w) : w_(&w) {}

  void Line(std::string_view format, std::span<const types::logger::Arg> args) {
    std::string f(format);
    if (!f.ends_with('\n')) f += '\n';
    const std::string line = types::logger::FormatLine(f, args);
    std::lock_guard lock(mu_);
    if (finished_) return;
    w_->WriteString(line);
    (void)w_->Flush();
  }
  void Finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
  }

 private:
  std::mutex mu_;  // guards finished_ and every use of w_
  bool finished_ = false;
  base::http::ResponseWriter* w_;
};

// A request parameter: from a form body when there is one, else from the query.
class Params {
 public:
  explicit Params(base::http::Request& r) : query_(r.URL.Query()) {
    if (r.Method == "POST" &&
        r.Header.Get("Content-Type").starts_with("application/x-www-form-urlencoded")) {
      if (auto body = base::io::ReadAll(*r.Body, 64 << 10))
        (void)base::http::ParseQuery(*body, &body_);
    }
  }
  std::string Get(std::string_view key) const {
    return body_.Has(key) ? body_.Get(key) : query_.Get(key);
  }

 private:
  base::http::Values query_;
  base::http::Values body_;
};

// The gateway and own address given as "GW/SELF", both IP addresses.
base::Result<portmapper::GatewayAndSelf> ParseGatewayAndSelf(std::string_view s) {
  const auto slash = s.find('/');
  auto gw = base::netip::ParseAddr(s.substr(0, slash));
  if (!gw) return base::Unexpected(gw.error());
  auto self = base::netip::ParseAddr(s.substr(slash + 1));
  if (!self) return base::Unexpected(self.error());
  return portmapper::GatewayAndSelf{*gw, *self, true};
}

std::function<bool()> Off() {
  return [] { return true; };
}

}  // namespace

void ChangeCallback::SetClient(std::weak_ptr<portmapper::portmappertype::Client> c) {
  std::lock_guard lk(mu_);
  client_ = std::move(c);
}

void ChangeCallback::End() {
  std::lock_guard lk(mu_);
  ended_ = true;
}

void ChangeCallback::Run() {
  logf_("portmapping changed.");
  bool have = false;
  std::optional<base::netip::AddrPort> m;
  {
    // Both calls only read or update the client's cache; neither waits on the gateway.
    std::lock_guard lk(mu_);
    if (ended_) return;
    auto c = client_.lock();
    if (!c) return;
    have = c->HaveMapping();
    m = c->GetCachedMappingOrStartCreatingOne();
  }
  logf_("have mapping: %v", have);
  if (m) {
    logf_("cb: mapping: %v", *m);
    (void)done_.TrySend(true);
  } else {
    logf_("cb: no mapping");
  }
}

void serveDebugPortmap(localapi::Handler& h, base::http::ResponseWriter& w,
                       base::http::Request& r) {
  if (!h.PermitWrite) {
    base::http::Error(w, "debug access denied", 403);
    return;
  }
  w.Header().Set("Content-Type", "text/plain");
  const Params form(r);
  auto duration = base::ParseDuration(form.Get("duration"));
  if (!duration) {
    base::http::Error(w, duration.error().String(), 400);
    return;
  }
  const std::string gwSelf = form.Get("gateway_and_self");
  // The client asks the lookup again later, so the fixed addresses are checked here, before
  // anything is streamed.
  std::optional<portmapper::GatewayAndSelf> fixed;
  if (gwSelf.find('/') != std::string::npos) {
    auto parsed = ParseGatewayAndSelf(gwSelf);
    if (!parsed) {
      base::http::Error(w, base::Sprintf("invalid gateway_and_self %q: %v", gwSelf, parsed.error()),
                        400);
      return;
    }
    fixed = *parsed;
  }
  portmapper::DebugKnobs knobs;
  knobs.VerboseLogs = true;
  const std::string type = form.Get("type");
  if (type == "pmp") {
    knobs.DisablePCPFunc = knobs.DisableUPnPFunc = Off();
  } else if (type == "pcp") {
    knobs.DisablePMPFunc = knobs.DisableUPnPFunc = Off();
  } else if (type == "upnp") {
    knobs.DisablePCPFunc = knobs.DisablePMPFunc = Off();
  } else if (!type.empty()) {
    base::http::Error(w, "unknown portmap debug type", 400);
    return;
  }
  ipnlocal::LocalBackend* b = h.LocalBackend();
  lkd::System* sys = b ? b->Sys() : nullptr;
  if (sys && sys->ControlKnobs() && sys->ControlKnobs()->DisableUPnP.load())
    knobs.DisableUPnPFunc = Off();
  knobs.LogHTTP = util::def::Bool(form.Get("log_http"), false);

  auto stream = std::make_shared<Stream>(w);
  const types::logger::Logf logf =
      [stream](std::string_view f, std::span<const types::logger::Arg> a) { stream->Line(f, a); };
  std::unique_ptr<base::net::PacketConn> sock;
  std::shared_ptr<util::eventbus::Bus> privBus;
  std::shared_ptr<net::netmon::Monitor> privMon;
  std::shared_ptr<portmapper::Client> client;
  std::shared_ptr<ChangeCallback> onChange;
  base::CancelFunc cancel;
  base::Defer cleanup([&] {
    if (sock) (void)sock->Close();
    if (privMon) (void)privMon->Close();
    if (privBus) privBus->Close();
    if (onChange) onChange->End();
    // Close tells the gateway to delete the mapping and waits for that (or its time limit).
    if (client) (void)client->Close();
    client.reset();
    if (cancel) cancel();
    stream->Finish();
  });

  base::Context ctx;
  std::tie(ctx, cancel) = base::WithTimeout(r.Context(), *duration);

  // The private monitor comes first so that it can stand in for a missing daemon monitor or
  // bus: the client stops the process without them.
  privBus = util::eventbus::New();
  // The monitor puts its own "monitor: " before what it logs.
  auto mon = net::netmon::Monitor::New(privBus, logf);
  if (!mon) {
    logf("error creating monitor: %v", mon.error());
    return;
  }
  privMon = *mon;
  std::shared_ptr<net::netmon::Monitor> netMon =
      sys ? sys->NetMon.GetOK().value_or(nullptr) : nullptr;
  std::shared_ptr<util::eventbus::Bus> bus = h.EventBus();

  base::Chan<bool> done(1);
  onChange = std::make_shared<ChangeCallback>(logf, done);
  portmapper::Config cfg;
  cfg.EventBus = bus ? bus : privBus;
  cfg.Logf = types::logger::WithPrefix(logf, "portmapper: ");
  cfg.NetMon = netMon ? netMon : privMon;
  cfg.Debug = knobs;
  cfg.OnChange = [cb = onChange] { cb->Run(); };
  client = portmapper::Client::NewClient(std::move(cfg));
  onChange->SetClient(client);

  portmapper::GatewayFunc lookup;
  if (fixed) {
    lookup = [g = *fixed] { return g; };
  } else {
    lookup = [mon = std::weak_ptr(privMon)] {
      auto m = mon.lock();
      if (!m) return portmapper::GatewayAndSelf{};
      auto g = m->GatewayAndSelfIP();
      return portmapper::GatewayAndSelf{g.gw, g.self, g.ok};
    };
  }
  client->SetGatewayLookupFunc(lookup);
  const portmapper::GatewayAndSelf gs = lookup();
  if (!gs.ok) {
    logf("no gateway or self IP; %v", net::netmon::StateString(privMon->InterfaceState().get()));
    return;
  }
  logf("gw=%v; self=%v", gs.gw, gs.self);

  auto udp = base::net::ListenPacket("udp4", "0.0.0.0:0");
  if (!udp) return;
  sock = std::move(*udp);
  client->SetLocalPort(sock->LocalAddr().IP.Port());

  auto probe = client->Probe(ctx);
  if (!probe) {
    logf("error in Probe: %v", probe.error());
    return;
  }
  logf("Probe: %s", base::Sprintf("{PCP:%t PMP:%t UPnP:%t}", probe->PCP, probe->PMP, probe->UPnP));
  if (!probe->PCP && !probe->PMP && !probe->UPnP) {
    logf("no portmapping services available");
    return;
  }
  if (auto m = client->GetCachedMappingOrStartCreatingOne()) {
    logf("mapping: %v", *m);
  } else {
    logf("no mapping");
  }

  bool timedOut = false;
  base::Select(base::Recv(done, [](bool, bool) {}), base::OnDone(ctx, [&] { timedOut = true; }));
  if (!timedOut) return;
  if (!r.Context().Err()) {
    logf("serveDebugPortmap: context done: %v", ctx.Err());
  } else {
    // The caller went away: only the daemon's log can still tell.
    h.Logf("serveDebugPortmap: context done: %v", ctx.Err());
  }
}

}  // namespace feature::debugportmapper
