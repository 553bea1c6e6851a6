// The reverse proxy of serve's Proxy handlers: one proxy per Proxy string, kept while the
// configuration names it; the forwarding and identity headers the local service sees; unix
// socket backends, never the daemon's own socket.
#include <sys/stat.h>

#include <cctype>

#include "base/encoding.h"
#include "base/format.h"
#include "base/http/handler.h"
#include "base/http/proxy.h"
#include "base/json/json.h"
#include "base/net/net.h"
#include "base/strings.h"
#include "envknob/envknob.h"
#include "lkd/lkd.h"
#include "net/lkdial/lkdial.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/serve.h"

namespace ipnlocal {
namespace {

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The identity and forwarding fields a client may not send on.
constexpr std::string_view kIdentityHeaders[] = {
    "Larkspire-User-Login", "Larkspire-User-Name", "Larkspire-User-Profile-Pic",
    "Larkspire-Rurazo-Request", "Larkspire-Headers-Info"};

// Removes every field that could pass for one of names: case ignored and "_" read as "-", as
// some backends read field names.
void delLookalikes(base::http::Header& h, std::span<const std::string_view> names) {
  auto same = [](std::string_view key, std::string_view name) {
    if (key.size() != name.size()) return false;
    for (size_t i = 0; i < key.size(); i++) {
      const char c = key[i] == '_' ? '-' : key[i];
      if (std::tolower(static_cast<unsigned char>(c)) !=
          std::tolower(static_cast<unsigned char>(name[i])))
        return false;
    }
    return true;
  };
  std::vector<std::string> drop;
  for (const auto& [key, values] : h)
    for (std::string_view n : names)
      if (same(key, n)) drop.push_back(key);
  for (const auto& key : drop) h.Del(key);
}

}  // namespace

std::pair<std::string, bool> expandProxyArg(std::string_view s) {
  if (s.empty()) return {"", false};
  if (s.starts_with("unix:") || s.starts_with("http://") || s.starts_with("https://")) {
    return {std::string(s), false};
  }
  constexpr std::string_view kInsecure = "https+insecure://";
  if (s.starts_with(kInsecure)) return {"https://" + std::string(s.substr(kInsecure.size())), true};
  if (s.find_first_not_of("0123456789") == std::string_view::npos) {
    return {"http://127.0.0.1:" + std::string(s), false};
  }
  return {"http://" + std::string(s), false};
}

std::string encLarkspireHeaderValue(std::string_view v) {
  if (!base::ValidUTF8(v)) return "";
  bool plain = true;
  for (unsigned char c : v) {
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) plain = false;
  }
  return plain ? std::string(v) : base::QEncodeWords(v);
}

// ---- reverseProxy ----

reverseProxy::reverseProxy(LocalBackend* lb, types::logger::Logf logf, std::string backend,
                           base::http::URL url, bool insecure, std::string socketPath)
    : lb_(lb),
      logf_(std::move(logf)),
      backend_(std::move(backend)),
      url_(std::move(url)),
      insecure_(insecure),
      socketPath_(std::move(socketPath)) {}

reverseProxy::~reverseProxy() = default;

void reverseProxy::close() {
  closed_.store(true);
  std::lock_guard lock(mu_);
  if (httpTransport_) httpTransport_->CloseIdleConnections();
  if (h2cTransport_) h2cTransport_->CloseIdleConnections();
}

std::shared_ptr<base::http::Transport> reverseProxy::transport(bool h2c) {
  auto& slot = h2c ? h2cTransport_ : httpTransport_;
  if (built_[h2c].load(std::memory_order_acquire)) return slot;
  std::lock_guard lock(mu_);
  if (slot) return slot;
  // Once closed, no new pool is started.
  if (closed_.load()) return nullptr;
  auto t = std::make_shared<base::http::Transport>();
  LocalBackend* lb = lb_;
  if (!socketPath_.empty()) {
    t->Dial = [lb, path = socketPath_](const base::Context& ctx, std::string_view,
                                      std::string_view) { return lb->dialServeUnixSocket(ctx, path); };
  } else {
    t->Dial = [lb](const base::Context& ctx, std::string_view network,
                   std::string_view addr) -> base::Result<std::unique_ptr<base::net::Conn>> {
      lkd::System* sys = lb->Sys();
      if (sys != nullptr && sys->Dialer.IsSet()) return sys->Dialer.Get()->SystemDial(ctx, network, addr);
      return base::net::Dial(ctx, network, addr);
    };
  }
  if (h2c) {
    t->HTTP2PriorKnowledge = true;
  } else {
    t->TLSClientConfig.InsecureSkipVerify = insecure_;
    t->MaxIdleConns = 100;
    if (auto n = envknob::LookupInt("LK_DEBUG_SERVE_MAX_IDLE_CONNS_PER_HOST"); n && *n > 0) {
      t->MaxIdleConnsPerHost = int(*n);
    }
    t->IdleConnTimeout = 90 * base::Second;
    t->TLSHandshakeTimeout = 10 * base::Second;
    t->ExpectContinueTimeout = base::Second;
    t->TryHTTP2 = true;
  }
  slot = t;
  built_[h2c].store(true, std::memory_order_release);
  return slot;
}

bool reverseProxy::shouldProxyViaH2C(const base::http::Request& r) const {
  if (r.ProtoMajor != 2) return false;
  const std::string ct = r.Header.Get("Content-Type");
  constexpr std::string_view kGRPC = "application/grpc";
  const bool grpc = ct == kGRPC || (ct.starts_with(kGRPC) && ct.size() > kGRPC.size() &&
                                    (ct[kGRPC.size()] == '+' || ct[kGRPC.size()] == ';'));
  return grpc && (!socketPath_.empty() || backend_.starts_with("http://"));
}

void reverseProxy::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) {
  if (closed_.load()) {
    logf_("received a request for a proxy that's being closed or has been closed");
    return base::http::Error(w, "proxy is closed", 503);
  }
  const bool h2c = shouldProxyViaH2C(r);
  if (h2c) logf_("received a proxy request for plaintext gRPC");
  std::shared_ptr<base::http::Transport> t = transport(h2c);
  if (!t) return base::http::Error(w, "proxy is closed", 503);

  const std::optional<serveHTTPContext> sctx = serveContextOf(r.Context());
  auto caps = lb_->serveAppCapabilitiesHeader(r, sctx);
  if (!caps) return base::http::Error(w, caps.error().String(), 500);

  base::http::ReverseProxy rp;
  rp.Transport = t;
  rp.FlushInterval = base::Duration(-1);
  rp.Rewrite = [&](base::http::ProxyRequest& pr) {
    const bool emptyPath = pr.Out.URL.Path.empty();
    pr.SetURL(url_);
    if (emptyPath && !url_.Path.empty()) {
      pr.Out.URL.Path = url_.Path;
      pr.Out.URL.RawPath = url_.RawPath;
    }
    pr.Out.Host = socketPath_.empty() ? pr.In.Host : url_.Host;
    // Forwarding fields.
    pr.Out.Header.Set("X-Forwarded-Host", pr.In.Host);
    if (pr.In.TLS) pr.Out.Header.Set("X-Forwarded-Proto", "https");
    if (sctx) pr.Out.Header.Set("X-Forwarded-For", sctx->SrcAddr.Addr().String());
    lb_->addLarkspireIdentityHeaders(pr.Out.Header, sctx);
    constexpr std::string_view kCaps[] = {"Larkspire-App-Capabilities"};
    delLookalikes(pr.Out.Header, kCaps);
    if (!caps->empty()) pr.Out.Header.Set("Larkspire-App-Capabilities", *caps);
  };
  rp.ServeHTTP(w, r);
}

// ---- LocalBackend ----

bool LocalBackend::isLarkspiredSocket(const std::string& path) const {
  if (sys_ == nullptr || sys_->SocketPath.empty()) return false;
  return sameFile(sys_->SocketPath, path);
}

base::Error LocalBackend::refuseIfConnectedToLarkspiredSocket(base::net::Conn& c) const {
  const base::net::Addr ra = c.RemoteAddr();
  if (ra.Network != "unix" || ra.Name.empty() || sys_ == nullptr || sys_->SocketPath.empty()) {
    return {};
  }
  if (ra.Name != sys_->SocketPath && !sameFile(sys_->SocketPath, ra.Name)) return {};
  logf_("serve: refusing connected unix backend peer %q: it is the larkspired socket", ra.Name);
  (void)c.Close();
  return errLarkspiredSocket;
}

base::Result<std::unique_ptr<base::net::Conn>> LocalBackend::dialServeUnixSocket(
    const base::Context& ctx, const std::string& path) {
  if (isLarkspiredSocket(path)) {
    logf_("serve: refusing to proxy to the larkspired socket %q", path);
    return std::unexpected(errLarkspiredSocket);
  }
  auto c = base::net::Dial(ctx, "unix", path);
  if (!c) return c;
  if (auto err = refuseIfConnectedToLarkspiredSocket(**c)) return std::unexpected(err);
  return c;
}

base::Result<std::shared_ptr<reverseProxy>> LocalBackend::proxyHandlerForBackend(
    const std::string& backend) {
  auto [target, insecure] = expandProxyArg(backend);
  if (target.starts_with("unix:")) {
    std::string path = target.substr(5);
    if (path.empty()) return std::unexpected(base::NewError("empty unix socket path"));
    if (isLarkspiredSocket(path)) return std::unexpected(errLarkspiredSocket);
    auto u = base::http::ParseURL("http://localhost");
    return std::make_shared<reverseProxy>(this, logf_, backend, *u, false, std::move(path));
  }
  auto u = base::http::ParseURL(target);
  if (!u) return std::unexpected(base::Errorf("invalid url %s: %w", target, u.error()));
  return std::make_shared<reverseProxy>(this, logf_, backend, *u, insecure, "");
}

void LocalBackend::setServeProxyHandlersLocked() {
  mu_.AssertHeld();
  if (!serveConfig_.Valid()) return;
  std::set<std::string> wanted;
  std::vector<std::shared_ptr<reverseProxy>> closing;
  {
    std::lock_guard lock(serveProxyHandlersMu_);
    serveConfig_.Webs([&](const vav::HostPort&, const vav::WebServerConfigView& web) {
      if (!web.Valid() || !web->Handlers) return true;
      for (const auto& [mount, h] : *web->Handlers) {
        if (!h || h->Proxy.empty()) continue;
        wanted.insert(h->Proxy);
        if (serveProxyHandlers_.contains(h->Proxy)) continue;
        logf_("serve: creating a new proxy handler for %s", h->Proxy);
        auto p = proxyHandlerForBackend(h->Proxy);
        if (!p) {
          logf_("[unexpected] could not create proxy for %v: %s", h->Proxy, p.error());
          continue;
        }
        serveProxyHandlers_.emplace(h->Proxy, std::move(*p));
      }
      return true;
    });
    for (auto it = serveProxyHandlers_.begin(); it != serveProxyHandlers_.end();) {
      if (wanted.contains(it->first)) {
        ++it;
        continue;
      }
      logf_("serve: closing idle connections to %s", it->first);
      closing.push_back(it->second);
      it = serveProxyHandlers_.erase(it);
    }
  }
  for (const auto& p : closing) p->close();
}

void LocalBackend::addLarkspireIdentityHeaders(base::http::Header& h,
                                               const std::optional<serveHTTPContext>& sctx) {
  delLookalikes(h, kIdentityHeaders);
  if (!sctx) return;
  if (sctx->Rurazo) {
    h.Set("Larkspire-Rurazo-Request", "?1");
    return;
  }
  std::shared_ptr<const serveWhoIsMemo::Answer> who;
  if (sctx->Who) {
    // The version is read before the lookup: a change racing it moves the version on, and the
    // next request looks again.
    const uint64_t version = currentNode()->lookupsVersion();
    who = sctx->Who->Get(version);
    if (!who) {
      who = std::make_shared<const serveWhoIsMemo::Answer>(WhoIs("tcp", sctx->SrcAddr));
      sctx->Who->Put(version, who);
    }
  } else {
    who = std::make_shared<const serveWhoIsMemo::Answer>(WhoIs("tcp", sctx->SrcAddr));
  }
  if (!*who || !(*who)->first.Valid() || (*who)->first->IsTagged()) return;
  const larkcfg::UserProfile& u = (*who)->second;
  h.Set("Larkspire-User-Login", encLarkspireHeaderValue(u.LoginName));
  h.Set("Larkspire-User-Name", encLarkspireHeaderValue(u.DisplayName));
  h.Set("Larkspire-User-Profile-Pic", u.ProfilePicURL);
  h.Set("Larkspire-Headers-Info", kServeHeadersInfoURL);
}

base::Result<std::string> LocalBackend::serveAppCapabilitiesHeader(
    const base::http::Request& r, const std::optional<serveHTTPContext>& sctx) {
  if (!sctx || sctx->Rurazo) return std::string();
  auto accepted = base::Value(r.Context(), appCapsContextKey);
  if (!accepted) return std::string();
  larkcfg::PeerCapMap have = currentNode()->PeerCaps(sctx->SrcAddr.Addr());
  if (have.empty()) return std::string();
  std::map<std::string, std::optional<std::vector<larkcfg::RawMessage>>> out;
  for (const std::string& name : *accepted) {
    if (auto it = have.find(name); it != have.end()) out[name] = it->second;
  }
  auto js = base::json::Marshal(out);
  if (!js) {
    logf_("serve: failed to serialize filtered PeerCapMap: %v", js.error());
    return std::unexpected(base::NewError("unable to process app capabilities"));
  }
  return encLarkspireHeaderValue(*js);
}

}  // namespace ipnlocal
