// Reaching a VARU server before any VARU byte is sent: the region's nodes in map order, an
// IPv4 and an IPv6 dial raced per node, CONNECT through a discovered proxy, and the node's TLS
// settings (server name, certificate name, pinned certificate hash, test nodes).
#include <atomic>
#include <thread>

#include "base/chan.h"
#include "base/defer.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/http/request.h"
#include "base/io/io.h"
#include "base/net/net.h"
#include "base/workerpool.h"
#include "envknob/envknob.h"
#include "feature/hooks.h"
#include "feature/hooks_http.h"
#include "net/dnscache/dnscache.h"
#include "net/lkhttpproxy/lkhttpproxy.h"
#include "net/netns/netns.h"
#include "net/tlsdial/tlsdial.h"
#include "varu/varuhttp/internal.h"
#include "varu/varuhttp/varuhttp.h"

namespace varu::varuhttp {

namespace {

using base::Errorf;
using base::Unexpected;
using ConnResult = base::Result<std::unique_ptr<base::net::Conn>>;

// How long one node gets before the region walk moves on.
constexpr base::Duration kNodeDialTimeout = 1500 * base::Millisecond;
// The head start of IPv6 when it is preferred.
constexpr base::Duration kIPv6HeadStart = 200 * base::Millisecond;

// Empty text dials the host name; otherwise the text must be an address of the family.
bool shouldDialProto(std::string_view s, bool (base::netip::Addr::*family)() const) {
  if (s.empty()) return true;
  auto ip = base::netip::ParseAddr(s);
  return ip && ((*ip).*family)();
}

// Bytes allowed in an HTTP Host header.
bool ValidHostHeader(std::string_view host) {
  if (host.empty()) return false;
  for (char ch : host) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              std::string_view("!$%&'()*+,-.:;=[]_~").find(ch) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The outcome of one address-family attempt.
struct Attempt {
  std::unique_ptr<base::net::Conn> conn;
  base::Error err;
};

}  // namespace

namespace detail {

CloseGuard::CloseGuard(const base::Context& ctx, base::net::Conn* conn)
    : s_(std::make_shared<State>()) {
  s_->conn = conn;
  stop_ = base::AfterFunc(ctx, [s = s_] {
    std::lock_guard lock(s->mu);
    if (s->conn != nullptr) s->conn->Close();
  });
}

void CloseGuard::Finish() {
  if (!stop_) return;
  stop_();
  stop_ = nullptr;
  std::lock_guard lock(s_->mu);  // waits for a close in progress
  s_->conn = nullptr;
}

void CloseInBackground(std::unique_ptr<base::net::Conn> conn) {
  if (!conn) return;
  std::shared_ptr<base::net::Conn> c = std::move(conn);
  base::SharedPool().Submit([c] { c->Close(); });
}

}  // namespace detail

bool Client::preferIPv6() const {
  auto sel = addrFamSelAtomic_.Load();
  return sel != nullptr && sel->PreferIPv6();
}

int Client::nodePort(const larkcfg::VARUNode& n) const {
  if (n.VARUPort != 0) return n.VARUPort;
  return plainHTTP() ? 3340 : 443;
}

std::shared_ptr<net::netns::Dialer> Client::sysDialer() {
  if (!netMon_) base::Fatal("netns.NewDialer called with nil netMon");
  std::call_once(sysDialerOnce_, [this] { sysDialer_ = net::netns::NewDialer(logf_, netMon_); });
  return sysDialer_;
}

ConnResult Client::dialContext(const base::Context& ctx, std::string_view network,
                               std::string_view address) {
  return sysDialer()->DialContext(ctx, network, address);
}

base::Result<Client::DialResult> Client::dialRegion(const base::Context& ctx,
                                                    const larkcfg::VARURegion& reg) {
  if (!reg.Nodes || reg.Nodes->empty()) {
    return Unexpected(Errorf("no nodes for %s", targetString(reg)));
  }
  base::Error firstErr;
  for (const auto& n : *reg.Nodes) {
    if (!n) continue;
    if (n->STUNOnly) {
      if (!firstErr) firstErr = Errorf("no non-STUNOnly nodes for %s", targetString(reg));
      continue;
    }
    auto c = dialNode(ctx, *n);
    if (c) return DialResult{std::move(*c), *n};
    if (!firstErr) firstErr = c.error();
  }
  if (!firstErr) firstErr = Errorf("no nodes for %s", targetString(reg));
  return Unexpected(firstErr);
}

ConnResult Client::dialNode(const base::Context& ctx, const larkcfg::VARUNode& n) {
  const std::string host = url_ ? url_->Hostname() : n.HostName;
  if (auto hook = feature::HookProxyFromEnvironment.GetOk()) {
    std::string authority = host.find(':') == std::string::npos ? host : "[" + host + "]";
    if (auto req = base::http::NewRequest(ctx, "GET", "https://" + authority + "/", nullptr)) {
      auto proxy = (*hook)(*req);
      if (proxy && proxy->has_value()) return dialNodeUsingProxy(ctx, n, **proxy);
    }
  }

  auto [nctx, cancel] = base::WithTimeout(ctx, kNodeDialTimeout);
  base::Defer end_node([&, cancel = cancel] { cancel(); });
  // Results meet here without a buffer: a task whose result nobody takes any more closes its
  // stream, so the loser of the race never leaks.
  base::Chan<std::shared_ptr<Attempt>> results;
  const std::string port = std::to_string(nodePort(n));
  const bool v6first = preferIPv6();
  std::shared_ptr<net::netns::Dialer> dialer = sysDialer();
  base::Clock* clock = clock_;

  int started = 0;
  auto start = [&](std::string_view field, bool v4) {
    if (!shouldDialProto(field, v4 ? &base::netip::Addr::Is4 : &base::netip::Addr::Is6)) return;
    std::string dst = field.empty() ? n.HostName : std::string(field);
    if (auto ip = base::netip::ParseAddr(dst); ip && (v4 ? !ip->Is4() : !ip->Is6())) return;
    started++;
    std::string address = base::net::JoinHostPort(dst, port);
    // A thread of its own (not the shared pool): the socket is made in the caller's network
    // namespace, and a slow dial holds no pool worker.
    std::thread([nctx = nctx, results, dialer, clock, v4, v6first, address] {
      if (v4 && v6first) {
        base::Timer t = clock->NewTimer(kIPv6HeadStart);
        bool ended = false;
        base::Select(base::Recv(t.C()), base::OnDone(nctx, [&] { ended = true; }));
        if (ended) {
          t.Stop();
          return;
        }
      }
      auto a = std::make_shared<Attempt>();
      auto c = dialer->DialContext(nctx, v4 ? "tcp4" : "tcp6", address);
      if (c) {
        a->conn = std::move(*c);
      } else {
        a->err = c.error();
      }
      bool taken = false;
      base::Select(base::Send(results, a, [&] { taken = true; }), base::OnDone(nctx, [] {}));
      if (!taken && a->conn) a->conn->Close();
    }).detach();
  };
  start(n.IPv4, true);
  start(n.IPv6, false);
  if (started == 0) {
    return Unexpected(base::NewError("both IPv4 and IPv6 are explicitly disabled for node"));
  }

  base::Error firstErr;
  for (int pending = started; pending > 0;) {
    std::shared_ptr<Attempt> a;
    bool ended = false;
    base::Select(base::Recv(results, [&](std::shared_ptr<Attempt> v, bool) { a = std::move(v); }),
                 base::OnDone(nctx, [&] { ended = true; }));
    if (ended) return Unexpected(nctx.Err());
    if (a->conn) return std::move(a->conn);
    // A dial that failed because the node's time ran out (its socket deadline may fire a
    // moment before the context's own timer) reports that, as the node does.
    if (base::Error err = nctx.Err()) return Unexpected(err);
    if (auto dl = nctx.Deadline(); dl && !base::Now().Before(*dl)) {
      return Unexpected(base::DeadlineExceeded);
    }
    if (!firstErr) firstErr = a->err;
    pending--;
  }
  return Unexpected(firstErr);
}

ConnResult Client::dialNodeUsingProxy(const base::Context& ctx, const larkcfg::VARUNode& n,
                                      const base::http::URL& proxy) {
  if (!ValidHostHeader(n.HostName)) {
    return Unexpected(Errorf("varuhttp: invalid VARU node hostname %q", n.HostName));
  }
  // The proxy's password never goes into a log line or an error.
  const std::string proxyText = net::lkhttpproxy::Redacted(proxy);
  std::unique_ptr<base::net::Conn> pc;
  std::string proxyPort = proxy.Port();
  if (proxy.Scheme == "https") {
    base::tls::Config cfg;
    cfg.ServerName = proxy.Hostname();
    auto c = base::tls::Dial(
        ctx, "tcp",
        base::net::JoinHostPort(proxy.Hostname(), proxyPort.empty() ? "443" : proxyPort), cfg);
    if (!c) return Unexpected(c.error());
    pc = std::move(*c);
  } else {
    auto c = base::net::Dial(
        ctx, "tcp",
        base::net::JoinHostPort(proxy.Hostname(), proxyPort.empty() ? "80" : proxyPort));
    if (!c) return Unexpected(c.error());
    pc = std::move(*c);
  }
  detail::CloseGuard guard(ctx, pc.get());
  auto fail = [&](base::Error err) -> ConnResult {
    guard.Finish();
    detail::CloseInBackground(std::move(pc));
    return Unexpected(err);
  };

  const std::string target = base::net::JoinHostPort(n.HostName, std::to_string(nodePort(n)));
  std::string authLine;
  if (auto hook = feature::HookProxyGetAuthHeader.GetOk()) {
    auto v = (*hook)(proxy.String());
    if (!v) {
      logf_("varuhttp: error getting proxy auth header for %v: %v", proxyText, v.error());
    } else if (!v->empty()) {
      authLine = base::Sprintf("Proxy-Authorization: %s\r\n", *v);
    }
  }
  std::string req =
      base::Sprintf("CONNECT %s HTTP/1.1\r\nHost: %s\r\n%s\r\n", target, target, authLine);
  if (auto w = pc->WriteString(req); w.err) return fail(ctx.Err() ? ctx.Err() : w.err);

  base::io::BufReader br(*pc, 4096);
  auto head = detail::ReadResponseHead(br);
  if (!head) {
    if (ctx.Err()) return fail(ctx.Err());
    logf_("varuhttp: CONNECT dial to %s: %v", target, head.error());
    return fail(head.error());
  }
  logf_("varuhttp: CONNECT dial to %s: %v", target, head->Status);
  if (head->StatusCode != 200) {
    return fail(Errorf("invalid response status from HTTP proxy %s on CONNECT to %s: %v", proxyText,
                       target, head->Status));
  }
  guard.Finish();
  // Bytes the proxy sent past its answer belong to the tunnel.
  if (size_t extra = br.Buffered(); extra > 0) {
    std::string prefix(extra, '\0');
    base::io::ReadFull(br, std::span(reinterpret_cast<uint8_t*>(prefix.data()), extra));
    return base::http::NewPrefixConn(std::move(prefix), std::move(pc));
  }
  return pc;
}

ConnResult Client::dialURL(const base::Context& ctx) {
  std::string host = url_->Hostname();
  std::string port = url_->Port();
  if (port.empty()) port = url_->Scheme == "http" ? "80" : "443";
  if (dialer_) return dialer_(ctx, "tcp", base::net::JoinHostPort(host, port));

  std::string dst = host;
  if (DNSCache) {
    auto ips = DNSCache->LookupIP(ctx, host);
    if (ips && ips->ip.IsValid()) {
      dst = ips->ip.String();
    } else if (!ips) {
      if (net::netns::IsSOCKSDialer(sysDialer())) return Unexpected(ips.error());
    }
  }
  auto c = dialContext(ctx, "tcp", base::net::JoinHostPort(dst, port));
  if (!c) return Unexpected(Errorf("dial of %v: %v", host, c.error()));
  return c;
}

std::unique_ptr<base::tls::Conn> Client::tlsClient(std::unique_ptr<base::net::Conn> conn,
                                                   const larkcfg::VARUNode* node) {
  base::tls::Config cfg = net::tlsdial::Config(HealthTracker, TLSConfig ? &*TLSConfig : nullptr);
  cfg.ServerName = url_ ? url_->Hostname() : (node ? node->HostName : "");
  if (node != nullptr && node->InsecureForTests) {
    // A map may not switch verification off: only a test run of this machine may.
    if (envknob::Bool("IN_LK_TEST")) {
      cfg.VerifyConnection = nullptr;
      cfg.VerifyPeerCertificate = nullptr;
      cfg.InsecureSkipVerify = true;
    } else {
      static std::atomic<bool> logged{false};
      if (!logged.exchange(true)) {
        logf_("varuhttp: ignoring InsecureForTests of VARU node %q outside tests; verifying",
              node->Name);
      }
    }
  }
  if (node != nullptr && !node->CertName.empty()) {
    constexpr std::string_view kPin = "sha256-raw:";
    if (std::string_view(node->CertName).starts_with(kPin)) {
      net::tlsdial::SetConfigExpectedCertHash(cfg,
                                              std::string_view(node->CertName).substr(kPin.size()));
    } else {
      // Config keeps the extra roots inside its own check; the check for the other name takes
      // them from the configuration, so they go back there first.
      if (TLSConfig) cfg.RootCAs = TLSConfig->RootCAs;
      net::tlsdial::SetConfigExpectedCert(cfg, node->CertName);
    }
  }
  return base::tls::Client(std::move(conn), std::move(cfg));
}

base::Result<RegionTLSConn> Client::DialRegionTLS(const base::Context& ctx,
                                                  const larkcfg::VARURegion& region) {
  auto d = dialRegion(ctx, region);
  if (!d) return Unexpected(Errorf("dialRegion(%d): %w", region.RegionID.value(), d.error()));
  base::net::Conn* tcp = d->conn.get();
  detail::CloseGuard guard(ctx, tcp);
  std::unique_ptr<base::tls::Conn> tc = tlsClient(std::move(d->conn), &*d->node);
  if (base::Error err = tc->Handshake(ctx)) {
    guard.Finish();
    tc->Close();
    return Unexpected(err);
  }
  guard.Finish();
  if (base::Error err = ctx.Err()) {
    tc->Close();
    return Unexpected(err);
  }
  return RegionTLSConn{std::move(tc), std::move(*d->node)};
}

}  // namespace varu::varuhttp
