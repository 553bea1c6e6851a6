#include "cmd/larkspired/proxies.h"

#include <atomic>
#include <mutex>

#include "base/format.h"
#include "base/http/handler.h"
#include "base/http/proxy.h"
#include "base/http/request.h"
#include "base/http/server.h"
#include "base/http/transport.h"
#include "base/net/limit_listener.h"
#include "base/net/net.h"
#include "cmd/larkspired/stdlog.h"
#include "feature/hooks.h"
#include "net/proxymux/proxymux.h"
#include "net/socks5/socks5.h"

namespace cmd::larkspired {
namespace {

using base::net::Conn;

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Copies src to dst until either ends.
void copyConn(Conn& dst, Conn& src) {
  uint8_t buf[32 * 1024];
  for (;;) {
    auto n = src.Read(buf);
    if (n.n > 0 && dst.Write(std::span<const uint8_t>(buf, n.n)).err) return;
    if (n.err) return;
  }
}

// Serves one CONNECT tunnel on the hijacked client connection.
void serveConnect(base::http::ResponseWriter& w, base::http::Request& r,
                  const ProxyDialFunc& dial) {
  auto back = dial(r.Context(), "tcp", r.RequestURI);
  if (!back) {
    w.Header().Set(kConnectErrorHeader, back.error().String());
    base::http::Error(w, back.error().String(), 500);
    return;
  }
  std::shared_ptr<Conn> backend = std::move(*back);
  auto hj = w.Hijack();
  if (!hj) {
    backend->Close();
    base::http::Error(w, hj.error().String(), 500);
    return;
  }
  std::shared_ptr<Conn> client = std::move(hj->Conn);
  static constexpr std::string_view kOK = "HTTP/1.1 200 OK\r\n\r\n";
  if (client->Write(bytesOf(kOK)).err) {
    client->Close();
    backend->Close();
    return;
  }
  // As soon as either direction ends both connections close, which ends the other.
  auto closeBoth = [client, backend] {
    client->Close();
    backend->Close();
  };
  std::jthread up([client, backend, closeBoth, buffered = std::move(hj->Buffered)] {
    // Bytes the client sent right behind its request come first.
    if (buffered.empty() || !backend->Write(bytesOf(buffered)).err) {
      copyConn(*backend, *client);
    }
    closeBoth();
  });
  copyConn(*client, *backend);
  closeBoth();
}

}  // namespace

OutboundProxyFlags& outboundProxyFlags() {
  static OutboundProxyFlags flags;
  return flags;
}

void registerOutboundProxyFlags(const AddStringFlagFunc& add) {
  add("socks5-server", &outboundProxyFlags().socks5Server,
      "optional [ip]:port to run a SOCK5 server (e.g. \"localhost:1080\")");
  add("outbound-http-proxy-listen", &outboundProxyFlags().httpProxyListen,
      "optional [ip]:port to run an outbound HTTP proxy (e.g. \"localhost:8080\")");
}

base::http::Handler httpProxyHandler(ProxyDialFunc dial) {
  auto transport = std::make_shared<base::http::Transport>();
  transport->Dial = dial;
  auto proxy = std::make_shared<base::http::ReverseProxy>();
  proxy->Rewrite = [](base::http::ProxyRequest&) {};  // each request goes to its own URL's host
  proxy->Transport = transport;
  return [proxy, dial = std::move(dial)](base::http::ResponseWriter& w, base::http::Request& r) {
    if (r.Method == "CONNECT") {
      serveConnect(w, r, dial);
      return;
    }
    if (r.RequestURI.starts_with("/") || r.RequestURI == "*") {
      base::http::Error(w, "bogus RequestURI; must be absolute URL or CONNECT", 400);
      return;
    }
    proxy->ServeHTTP(w, r);
  };
}

// ---- OutboundProxies ----

// Bounds of the proxies' clients, over both listeners: connections per client address and in
// all (a browser behind the proxy opens many), a request header's deadline and a kept
// connection's idle time.
constexpr base::net::ConnLimiter::Limits kProxyConns{.PerClient = 256, .Total = 1024};
constexpr base::Duration kProxyHeaderTimeout = 10 * base::Second;
constexpr base::Duration kProxyIdleTimeout = 120 * base::Second;

struct OutboundProxies::State {
  std::unique_ptr<base::net::Listener> socksLn, httpLn;
  std::shared_ptr<base::net::Listener> shared;  // the split listener, when there is one
  std::string socksAddr, httpAddr;
  base::http::Server httpServer;
  std::atomic<bool> closing{false};
};

base::Result<std::unique_ptr<OutboundProxies>> OutboundProxies::Listen(std::string_view socksAddr,
                                                                       std::string_view httpAddr,
                                                                       types::logger::Logf logf) {
  std::unique_ptr<OutboundProxies> p(new OutboundProxies());
  p->s_ = std::make_shared<State>();
  State& s = *p->s_;
  s.httpServer.ReadHeaderTimeout = kProxyHeaderTimeout;
  s.httpServer.IdleTimeout = kProxyIdleTimeout;
  auto limits = std::make_shared<base::net::ConnLimiter>(
      kProxyConns, [logf](std::string_view client, bool total) {
        if (total) {
          logf("proxy: %d connections open; refusing more until some close", kProxyConns.Total);
        } else {
          logf("proxy: client %s holds %d connections; refusing more until some close", client,
               kProxyConns.PerClient);
        }
      });
  // The listeners as the servers see them: behind the bounds.
  auto bound = [&] {
    if (s.socksLn)
      s.socksLn = std::make_unique<base::net::LimitListener>(std::move(s.socksLn), limits);
    if (s.httpLn)
      s.httpLn = std::make_unique<base::net::LimitListener>(std::move(s.httpLn), limits);
  };
  if (!socksAddr.empty() && socksAddr == httpAddr && !socksAddr.ends_with(":0")) {
    auto ln = base::net::Listen("tcp", socksAddr);
    if (!ln) return base::Unexpected(base::Errorf("proxy listener: %v", ln.error()));
    s.shared = std::move(*ln);
    s.socksAddr = s.httpAddr = s.shared->LocalAddr().String();
    std::tie(s.socksLn, s.httpLn) = net::proxymux::SplitSOCKSAndHTTP(s.shared);
    bound();
    return p;
  }
  // One listener of its own; on port 0 its bound address is logged as "<name> listening on".
  auto listenOne = [&](std::string_view addr, std::string_view name,
                       std::unique_ptr<base::net::Listener>& ln,
                       std::string& bound) -> base::Error {
    if (addr.empty()) return nullptr;
    auto l = base::net::Listen("tcp", addr);
    if (!l) return base::Errorf("%s listener: %v", name, l.error());
    ln = std::move(*l);
    bound = ln->LocalAddr().String();
    if (addr.ends_with(":0")) logf("%s listening on %v", name, bound);
    return nullptr;
  };
  if (auto err = listenOne(socksAddr, "SOCKS5", s.socksLn, s.socksAddr)) {
    return base::Unexpected(err);
  }
  if (auto err = listenOne(httpAddr, "HTTP proxy", s.httpLn, s.httpAddr)) {
    return base::Unexpected(err);
  }
  bound();
  return p;
}

OutboundProxies::~OutboundProxies() { Close(); }

std::vector<std::string> OutboundProxies::Start(types::logger::Logf logf, ProxyDialFunc dial,
                                                ExitFunc onExit) {
  std::vector<std::string> addrs;
  std::shared_ptr<State> s = s_;
  if (s->httpLn) {
    s->httpServer.Handler = httpProxyHandler(dial);
    threads_.emplace_back([s, onExit] {
      base::Error err = s->httpServer.Serve(*s->httpLn);
      if (!s->closing.load()) onExit(base::Sprintf("HTTP proxy exited: %v", err));
    });
    addrs.push_back(s->httpAddr);
  }
  if (s->socksLn) {
    threads_.emplace_back([s, onExit, logf, dial] {
      net::socks5::Server srv;
      srv.Logf = types::logger::WithPrefix(logf, "socks5: ");
      srv.Dialer = dial;
      base::Error err = srv.Serve(*s->socksLn);
      if (!s->closing.load()) onExit(base::Sprintf("SOCKS5 server exited: %v", err));
    });
    addrs.push_back(s->socksAddr);
  }
  if (auto hook = feature::HookProxySetSelfProxy.GetOk()) (*hook)(addrs);
  return addrs;
}

void OutboundProxies::Close() {
  if (!s_ || s_->closing.exchange(true)) return;
  if (s_->shared) s_->shared->Close();
  if (s_->socksLn) s_->socksLn->Close();
  s_->httpServer.Close();
  if (s_->httpLn) s_->httpLn->Close();
  threads_.clear();
}

std::string OutboundProxies::SOCKSAddr() const { return s_->socksAddr; }
std::string OutboundProxies::HTTPAddr() const { return s_->httpAddr; }

ProxyStartFunc outboundProxyListen() {
  const OutboundProxyFlags& f = outboundProxyFlags();
  auto p = OutboundProxies::Listen(f.socks5Server, f.httpProxyListen, stdlog::Logf());
  if (!p) stdlog::Fatal(p.error().String());
  std::shared_ptr<OutboundProxies> proxies = std::move(*p);
  return [proxies](types::logger::Logf logf, ProxyDialFunc dial) {
    proxies->Start(std::move(logf), std::move(dial),
                   [](const std::string& msg) { stdlog::Fatal(msg); });
    // The proxies run for the life of the process, whatever becomes of this function.
    static std::mutex mu;
    static auto* live = new std::vector<std::shared_ptr<OutboundProxies>>;
    std::lock_guard lock(mu);
    live->push_back(proxies);
  };
}

}  // namespace cmd::larkspired
