// UPnP Internet Gateway Device mappings: SSDP texts and answers, the root device, the choice
// of a WAN connection service, and the SOAP calls that add and delete a mapping.
#include <algorithm>
#include <atomic>

#include "base/clock.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/http/transport.h"
#include "base/http/url.h"
#include "base/io/io.h"
#include "base/net/net.h"
#include "base/rand.h"
#include "base/strings.h"
#include "envknob/envknob.h"
#include "net/netns/netns.h"
#include "net/portmapper/igd.h"
#include "net/portmapper/internal.h"
#include "net/portmapper/portmapper.h"

namespace net::portmapper {

const std::string_view kUPnPSearchAll =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "ST: ssdp:all\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 2\r\n"
    "\r\n";
const std::string_view kUPnPSearchIGD =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 2\r\n"
    "\r\n";

namespace {

const envknob::Knob<bool> kDisableUPnP = envknob::RegisterBool("LK_DISABLE_UPNP");

constexpr base::Duration kUPnPGoodFor = 7200 * base::Second;
constexpr base::Duration kUPnPRenewAfter = 3600 * base::Second;
constexpr base::Duration kDescriptionTimeout = 1 * base::Second;
constexpr uint32_t kUPnPLeaseSec = 7200;

// The mapper's HTTP client for description fetches, carried by the context of one attempt.
const base::ContextKey<std::shared_ptr<base::http::Client>> kHTTPClientKey{"portmapper.upnpHTTPClient"};

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// SOAP control requests go through a plain client of their own, under the caller's context.
std::shared_ptr<base::http::Client> soapClient() {
  static auto* c = [] {
    auto t = std::make_shared<base::http::Transport>();
    t->IdleConnTimeout = 2 * base::Second;
    auto* hc = new std::shared_ptr<base::http::Client>(std::make_shared<base::http::Client>());
    (*hc)->Transport = t;
    return hc;
  }();
  return *c;
}

// Logs each request and response in full; only with LogHTTP.
class requestLogger final : public base::http::RoundTripper {
 public:
  requestLogger(types::logger::Logf logf, std::shared_ptr<base::http::RoundTripper> next)
      : logf_(std::move(logf)), next_(std::move(next)) {}

  base::Result<base::http::Response> RoundTrip(base::http::Request& req) override {
    const int64_t n = ++counter_;
    auto body = base::io::ReadAll(*req.Body, igd::kMaxBodyBytes);
    req.Body->Close();
    if (!body) return base::Unexpected(body.error());
    logf_("request[%d]: %s %q body=%q", n, req.Method, req.URL.String(), *body);
    req.Body = base::http::BodyOf(std::move(*body));
    auto resp = next_->RoundTrip(req);
    if (!resp) {
      logf_("response[%d]: err=%v", n, resp.error());
      return resp;
    }
    auto rb = base::io::ReadAll(*resp->Body, igd::kMaxBodyBytes + 1);
    resp->Body->Close();
    if (!rb) {
      logf_("response[%d]: %d bodyErr=%v", n, resp->StatusCode, rb.error());
      return base::Unexpected(rb.error());
    }
    resp->Body = base::http::BodyOf(*rb);
    logf_("response[%d]: %d body=%q", n, resp->StatusCode, *rb);
    return resp;
  }
  void CloseIdleConnections() override { next_->CloseIdleConnections(); }

 private:
  types::logger::Logf logf_;
  std::shared_ptr<base::http::RoundTripper> next_;
  std::atomic<int64_t> counter_{0};
};

}  // namespace

// A UPnP mapping and the service that made it.
class upnpMapping final : public mapping {
 public:
  Addr gw;
  AddrPort external;
  AddrPort internal;
  base::Time goodUntil, renewAfter;
  std::shared_ptr<igd::RootDevice> rootDev;
  std::string loc;
  std::shared_ptr<igd::Service> client;

  AddrPort External() const override { return external; }
  base::Time GoodUntil() const override { return goodUntil; }
  std::string MappingDebug() const override {
    return base::Sprintf(
        "upnpMapping{gw:%v, external:%v, internal:%v, renewAfter:%d, goodUntil:%d, loc:%q}", gw,
        external, internal, renewAfter.Unix(), goodUntil.Unix(), loc);
  }
  std::string MappingType() const override { return "upnp"; }
  void Release(const base::Context& ctx) override {
    (void)client->DeletePortMappingCtx(ctx, "", external.Port(), "UDP");
  }
  base::Time RenewAfter() const override { return renewAfter; }
};

std::string uPnPDiscoResponse::String() const {
  return base::Sprintf("{Location:%s Server:%s USN:%s}", Location, Server, USN);
}

base::Result<uPnPDiscoResponse> parseUPnPDiscoResponse(std::span<const uint8_t> body) {
  std::string_view s(reinterpret_cast<const char*>(body.data()), body.size());
  auto nextLine = [&](std::string_view& line) {
    auto i = s.find('\n');
    if (i == std::string_view::npos) return false;
    line = s.substr(0, i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    s.remove_prefix(i + 1);
    return true;
  };
  std::string_view status;
  if (!nextLine(status)) return base::Unexpected(base::NewError("unexpected EOF"));
  // "HTTP/1.x NNN reason"
  if (status.size() < 12 || !status.starts_with("HTTP/1.") || status[8] != ' ' ||
      !std::all_of(status.begin() + 9, status.begin() + 12, [](char c) { return c >= '0' && c <= '9'; }) ||
      (status.size() > 12 && status[12] != ' ')) {
    return base::Unexpected(base::Errorf("malformed HTTP response %q", status));
  }
  uPnPDiscoResponse r;
  for (;;) {
    std::string_view line;
    if (!nextLine(line)) return base::Unexpected(base::NewError("unexpected EOF"));
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return base::Unexpected(base::Errorf("malformed MIME header line: %s", line));
    }
    auto name = line.substr(0, colon);
    auto value = std::string(trimSpace(line.substr(colon + 1)));
    if (base::EqualFoldASCII(name, "Location")) {
      if (r.Location.empty()) r.Location = value;
    } else if (base::EqualFoldASCII(name, "Server")) {
      if (r.Server.empty()) r.Server = value;
    } else if (base::EqualFoldASCII(name, "USN")) {
      if (r.USN.empty()) r.USN = value;
    }
  }
  return r;
}

std::vector<uPnPDiscoResponse> processUPnPResponses(std::vector<uPnPDiscoResponse> metas) {
  std::sort(metas.begin(), metas.end(), [](const auto& a, const auto& b) {
    if (a.USN != b.USN) return a.USN > b.USN;
    if (a.Location != b.Location) return a.Location < b.Location;
    return a.Server < b.Server;
  });
  std::vector<uPnPDiscoResponse> out;
  for (auto& m : metas) {
    if (!out.empty() && out.back().Location == m.Location && out.back().Server == m.Server) continue;
    out.push_back(std::move(m));
  }
  return out;
}

std::shared_ptr<base::http::Client> Client::upnpHTTPClientLocked() {
  mu_.AssertHeld();
  if (uPnPHTTPClient_) return uPnPHTTPClient_;
  base::net::Dialer d;
  d.KeepAlive = 30 * base::Second;
  auto dialer = net::netns::FromDialer(logf_, netMon_, d);
  auto t = std::make_shared<base::http::Transport>();
  t->Dial = [dialer](const base::Context& ctx, std::string_view network, std::string_view addr) {
    return dialer->DialContext(ctx, network, addr);
  };
  t->IdleConnTimeout = 2 * base::Second;
  auto hc = std::make_shared<base::http::Client>();
  hc->Transport = t;
  if (debug_.LogHTTP) hc->Transport = std::make_shared<requestLogger>(logf_, t);
  uPnPHTTPClient_ = hc;
  return hc;
}

base::Result<Client::rootDevResult> Client::getUPnPRootDevice(const base::Context& ctx, Addr gw,
                                                              const uPnPDiscoResponse& meta) {
  if (debug_.DisableUPnP() || meta.Location.empty()) return rootDevResult{};
  if (debug_.VerboseLogs) logf_("fetching %v", meta.Location);
  auto u = base::http::ParseURL(meta.Location);
  if (!u) return base::Unexpected(u.error());
  auto hp = base::net::SplitHostPort(u->Host);
  std::optional<Addr> ip;
  if (hp) {
    if (auto a = base::netip::ParseAddr(hp->first)) ip = *a;
  }
  if (!hp || !ip || hp->second.empty()) {
    return base::Unexpected(base::Errorf("unexpected host %q in %q", u->Host, meta.Location));
  }
  if (*ip != gw) {
    logf_("UPnP discovered root %q does not match gateway IP %v; repointing at gateway which is "
          "assumed to be floating",
          meta.Location, gw);
    u->Host = base::net::JoinHostPort(gw.String(), hp->second);
  }
  auto [fctx, cancel] = base::WithTimeout(ctx, kDescriptionTimeout);
  auto hcOpt = base::Value(ctx, kHTTPClientKey);
  std::shared_ptr<base::http::Client> hc = hcOpt ? *hcOpt : soapClient();
  const std::string loc = u->String();
  auto dev = igd::FetchRootDevice(fctx, *hc, loc);
  cancel();
  if (!dev) return base::Unexpected(dev.error());
  return rootDevResult{std::make_shared<igd::RootDevice>(std::move(*dev)), loc};
}

namespace {

bool serviceIsConnected(const base::Context& ctx, igd::Service& s) {
  auto st = s.GetStatusInfoCtx(ctx);
  return st && (st->ConnectionStatus == "Connected" || st->ConnectionStatus == "Up");
}

struct bestService {
  std::shared_ptr<igd::Service> svc;
  std::optional<Addr> ext;
};

bestService selectBestService(const base::Context& ctx, const types::logger::Logf& logf,
                              const igd::RootDevice& dev, const std::string& loc) {
  std::vector<std::shared_ptr<igd::Service>> all;
  int64_t legacy = 0;
  for (auto k : igd::kKinds) {
    auto list = igd::ServicesOfKind(dev, loc, k, soapClient());
    if (igd::KindIsLegacy(k)) legacy += int64_t(list.size());
    all.insert(all.end(), list.begin(), list.end());
  }
  metrics().upnpSelectLegacy->Add(legacy);
  if (all.empty()) return {};
  auto found = [&](std::shared_ptr<igd::Service> s, std::optional<Addr> ext,
                   std::string_view label) {
    logf("saw UPnP type %v at %v; %v (%v), method=%s", igd::KindName(s->kind()), loc,
         dev.Root.FriendlyName, dev.Root.Manufacturer, label);
    return bestService{std::move(s), ext};
  };
  if (all.size() == 1) {
    metrics().upnpSelectSingle->Add(1);
    return found(all[0], std::nullopt, "single");
  }
  metrics().upnpSelectMultiple->Add(1);
  std::vector<bool> connected(all.size());
  std::vector<std::optional<Addr>> addrs(all.size());
  for (size_t i = 0; i < all.size(); i++) {
    connected[i] = serviceIsConnected(ctx, *all[i]);
    if (!connected[i]) continue;
    auto ip = all[i]->GetExternalIPAddressCtx(ctx);
    if (!ip) continue;
    auto a = base::netip::ParseAddr(*ip);
    if (!a) continue;
    addrs[i] = *a;
    if (!a->IsPrivate()) {
      metrics().upnpSelectExternalPublic->Add(1);
      return found(all[i], *a, "ext-public");
    }
  }
  for (size_t i = 0; i < all.size(); i++) {
    if (connected[i] && addrs[i]) {
      metrics().upnpSelectExternalPrivate->Add(1);
      return found(all[i], addrs[i], "ext-private");
    }
  }
  for (size_t i = 0; i < all.size(); i++) {
    if (connected[i]) {
      metrics().upnpSelectUp->Add(1);
      return found(all[i], std::nullopt, "up");
    }
  }
  metrics().upnpSelectNone->Add(1);
  return found(all[0], std::nullopt, "none");
}

uint16_t randomPortIfLow(uint16_t port) {
  if (port >= 1024) return port;
  return uint16_t(1024 + base::RandIntn(64511));
}

base::Result<uint16_t> addAnyPortMapping(const base::Context& ctx, igd::Service& s,
                                         uint16_t externalPort, uint16_t internalPort,
                                         const std::string& internalClient, base::Duration lease) {
  externalPort = randomPortIfLow(externalPort);
  const auto leaseSec = uint32_t(lease / base::Second);
  if (s.kind() == igd::Kind::WANIPConnection2) {
    return s.AddAnyPortMappingCtx(ctx, "", externalPort, "UDP", internalPort, internalClient, true,
                                  "larkspire-portmap", leaseSec);
  }
  if (auto err = s.AddPortMappingCtx(ctx, "", externalPort, "UDP", internalPort, internalClient,
                                     true, "larkspire-portmap", leaseSec)) {
    return base::Unexpected(err);
  }
  return externalPort;
}

}  // namespace

base::Result<Client::tryResult> Client::tryUPnPPortmapWithDevice(const base::Context& ctx,
                                                                 Addr internalIP,
                                                                 uint16_t internalPort,
                                                                 uint16_t prevPort,
                                                                 const igd::RootDevice& dev,
                                                                 const std::string& loc) {
  auto best = selectBestService(ctx, logf_, dev, loc);
  if (!best.svc) {
    if (debug_.VerboseLogs) {
      dev.VisitServices([&](const igd::Device&, const igd::ServiceInfo& s) {
        logf_("unsupported UPnP service: Type=%q ID=%q ControlURL=%q", s.ServiceType, s.ServiceId,
              s.ControlURL);
      });
    }
    return base::Unexpected(base::NewError("no supported UPnP clients"));
  }
  Addr ext;
  if (best.ext) {
    ext = *best.ext;
  } else {
    auto ip = best.svc->GetExternalIPAddressCtx(ctx);
    if (debug_.VerboseLogs) {
      logf_("client.GetExternalIPAddress: %v, %v", ip ? *ip : std::string(),
            ip ? base::Error() : ip.error());
    }
    if (!ip) return base::Unexpected(ip.error());
    auto a = base::netip::ParseAddr(*ip);
    if (!a) return base::Unexpected(a.error());
    ext = *a;
  }
  if (ext.IsUnspecified()) {
    logf_("UPnP returned unspecified external IP %v", ext);
    return base::Unexpected(base::NewError("UPnP returned unspecified external IP"));
  }
  if (ext.IsLoopback()) {
    logf_("UPnP returned loopback external IP %v", ext);
    return base::Unexpected(base::NewError("UPnP returned loopback external IP"));
  }
  auto port = addAnyPortMapping(ctx, *best.svc, prevPort, internalPort, internalIP.String(),
                                kUPnPLeaseSec * base::Second);
  if (debug_.VerboseLogs) {
    logf_("addAnyPortMapping: %v, err=%q", port ? *port : 0,
          port ? std::string() : port.error().String());
  }
  if (!port) {
    if (auto code = igd::getUPnPErrorCode(port.error())) {
      getUPnPErrorsMetric(*code)->Add(1);
      if (*code == 402 || *code == 725) {
        port = addAnyPortMapping(ctx, *best.svc, prevPort, internalPort, internalIP.String(),
                                 base::Duration());
        if (debug_.VerboseLogs) {
          logf_("addAnyPortMapping: errcode=%d retried: port=%v err=%v", *code, port ? *port : 0,
                port ? base::Error() : port.error());
        }
      }
    }
  }
  if (!port) return base::Unexpected(port.error());
  return tryResult{ext, *port, best.svc};
}

std::optional<AddrPort> Client::getUPnPPortMapping(const base::Context& ctx, Addr gw,
                                                   uint16_t prevPort, AddrPort internal) {
  if (kDisableUPnP() || debug_.DisableUPnP()) return std::nullopt;
  const base::Time start = now();
  std::shared_ptr<upnpMapping> cur;
  std::vector<uPnPDiscoResponse> metas;
  base::Context hctx;
  {
    std::lock_guard lk(mu_);
    if (auto m = std::dynamic_pointer_cast<upnpMapping>(mapping_); m && m->rootDev) cur = m;
    metas = uPnPMetas_;
    hctx = base::WithValue(ctx, kHTTPClientKey, upnpHTTPClientLocked());
  }
  struct step {
    std::shared_ptr<igd::RootDevice> dev;
    std::string loc;
    std::optional<uPnPDiscoResponse> meta;
  };
  std::vector<step> steps;
  if (cur) steps.push_back(step{cur->rootDev, cur->loc, std::nullopt});
  for (auto& m : metas) steps.push_back(step{nullptr, "", m});

  for (auto& st : steps) {
    if (!st.dev) {
      auto dev = getUPnPRootDevice(hctx, gw, *st.meta);
      if (debug_.VerboseLogs) {
        logf_("getUPnPRootDevice: loc=%q err=%v", st.meta->Location,
              dev ? base::Error() : dev.error());
      }
      if (!dev || !dev->dev) continue;
      st.dev = dev->dev;
      st.loc = dev->loc;
    }
    auto r = tryUPnPPortmapWithDevice(hctx, internal.Addr(), internal.Port(), prevPort, *st.dev,
                                      st.loc);
    if (!r) continue;
    auto m = std::make_shared<upnpMapping>();
    m->gw = gw;
    m->internal = internal;
    m->external = base::netip::AddrPortFrom(r->external, r->port);
    m->goodUntil = start.Add(kUPnPGoodFor);
    m->renewAfter = start.Add(kUPnPRenewAfter);
    m->rootDev = st.dev;
    m->loc = st.loc;
    m->client = r->client;
    std::lock_guard lk(mu_);
    mapping_ = m;
    localPort_ = internal.Port();
    return m->external;
  }
  return std::nullopt;
}

}  // namespace net::portmapper
