/*
 * Routes HTTP requests to Services by host name and proxies them to each Service's target. Update
 * builds an immutable table of routes and publishes it with one atomic store; ServeHTTP loads the
 * table once per request and works from that snapshot to the end. Connections enter through
 * HandleConn or HandleTLSConn, pass the connection limiter and wait in an in-memory listener until
 * the internal server's accept thread takes them. The first connection starts that server; once
 * Close has run, new ones are closed on arrival. The proxies and the health probe share one
 * transport, whose Dial goes through the checker.
 */
#include "panel/svcrouter/svcrouter.h"

#include <condition_variable>
#include <cstdio>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "base/logtime.h"
#include "base/net/forwarding_conn.h"
#include "base/net/net.h"
#include "base/strings.h"

namespace panel::svcrouter {

using base::http::Request;
using base::http::ResponseWriter;
using base::netip::Addr;
using base::netip::AddrPort;

// A Service prepared for serving. Update sets either proxy or, when the target does not parse,
// target_err, so ServeHTTP has to test target_err before it uses proxy.
struct route {
  Service svc;
  std::set<Addr> allowed;  // unmapped
  std::unique_ptr<base::http::ReverseProxy> proxy;
  base::Error target_err;
};

// One published configuration, not modified after Update stores it. byHost points into routes,
// whose unique_ptrs keep each route at a fixed address while the vector grows.
struct table {
  std::unordered_map<std::string, const route*> byHost;
  IdentityMap identities;
  std::vector<Service> services;
  std::vector<std::unique_ptr<route>> routes;
};

namespace {

// Marks the requests of a TLS connection; set by the internal server's connection hook.
const base::ContextKey<base::http::TLSState> kTLSState{"svcrouter.tls"};

// Touches ASCII letters only, independent of locale; other bytes and the length stay as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether a client-sent header could pass for one the router sets: the identity prefixes,
// Forwarded and X-Real-IP, with "_" read as "-" and case ignored.
bool spoofable(std::string_view key) {
  std::string k = Lower(key);
  for (char& c : k) {
    // Servers that turn header names into variables commonly write "-" as "_", so ostrel_email
    // would read there like Ostrel-Email.
    if (c == '_') c = '-';
  }
  return k.starts_with("ostrel-") || k.starts_with("brackwood-") || k == "forwarded" ||
         k == "x-real-ip";
}

void stripSpoofable(base::http::Header& h) {
  // Names are collected first, because deleting from the header while iterating over it would
  // disturb the loop.
  std::vector<std::string> drop;
  for (const auto& [key, values] : h) {
    if (spoofable(key)) drop.push_back(key);
  }
  for (const auto& key : drop) h.Del(key);
}

void setIdentity(base::http::Header& h, const Identity& id) {
  for (std::string_view prefix : {"Ostrel-", "Brackwood-"}) {
    std::string p(prefix);
    h.Set(p + "Device", id.DeviceName);
    h.Set(p + "Device-Id", id.DeviceID);
    // A device without a member gets the two device headers only, even if Email or Name is filled
    // in.
    if (id.MemberID.empty()) continue;
    h.Set(p + "Member-Id", id.MemberID);
    h.Set(p + "Email", id.Email);
    // Percent-encoding keeps the value ASCII: a space becomes %20 and "ü" becomes %C3%BC.
    h.Set(p + "Name", base::http::PathEscape(id.Name));
  }
}

std::optional<Addr> clientAddr(const Request& r) {
  auto ap = base::netip::ParseAddrPort(r.RemoteAddr);
  if (!ap) return std::nullopt;
  return ap->Addr().Unmap();
}

void page(ResponseWriter& w, int code, std::string_view title, std::string_view msg) {
  std::string t = base::HTMLEscape(title), m = base::HTMLEscape(msg);
  std::string body =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" + t + "</title>"
      "<style>body{margin:0;min-height:100vh;display:flex;align-items:center;"
      "justify-content:center}"
      ".box{font:15px system-ui,sans-serif;text-align:center;max-width:420px;padding:24px}"
      ".code{font-size:13px;opacity:.6}h1{font-size:20px;font-weight:600;margin:8px 0}"
      "p{opacity:.7;margin:0}</style></head>"
      "<body><div class=\"box\"><div class=\"code\">" + std::to_string(code) + "</div>"
      "<h1>" + t + "</h1><p>" + m + "</p></div></body></html>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  w.WriteString(body);
}

// A connection whose remote address is the client's mesh address and port.
class srcConn : public base::net::ForwardingConn<> {
 public:
  srcConn(std::unique_ptr<base::net::Conn> c, AddrPort client)
      : ForwardingConn(std::move(c)), client_{"tcp", client, ""} {}
  // The server fills a request's RemoteAddr from this, so the allow-list check and the identity
  // lookup both rest on it.
  base::net::Addr RemoteAddr() const override { return client_; }

 private:
  base::net::Addr client_;
};

// The server's error log: lines with date and time on standard error, failed handshakes left
// out (no SNI, a name no certificate covers, no certificate yet).
void quietHandshakes(std::string_view line) {
  if (line.find("TLS handshake error") != std::string_view::npos) return;
  std::fprintf(stderr, "%s %.*s\n", base::LocalLogTime().c_str(), static_cast<int>(line.size()),
               line.data());
}

}  // namespace

// Hands connections to the internal server's accept loop one at a time, with no buffer.
class connListener : public base::net::Listener {
 public:
  // Blocks until Accept takes c; after Close, closes c and returns.
  void Offer(std::unique_ptr<base::net::Conn> c) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !slot_; });
    if (closed_) {
      lock.unlock();
      c->Close();
      return;
    }
    slot_ = std::move(c);
    // A ticket tells this caller whether its own connection was taken. An empty slot would not do:
    // with mine at 1, Accept may raise taken_ to 1 and another Offer refill the slot before this
    // thread wakes.
    uint64_t mine = ++offered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= mine || closed_; });
    if (taken_ < mine) {
      // Closed before Accept got to it: the connection is still in the slot, and this caller takes
      // it back and closes it outside the lock.
      std::unique_ptr<base::net::Conn> back = std::move(slot_);
      lock.unlock();
      if (back) back->Close();
    }
  }

  base::Result<std::unique_ptr<base::net::Conn>> Accept() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || slot_; });
    // Checked before the slot, so after Close a waiting connection is left to its Offer call.
    if (closed_) return base::Unexpected(base::net::ErrClosed);
    std::unique_ptr<base::net::Conn> c = std::move(slot_);
    taken_++;
    cv_.notify_all();
    return c;
  }

  base::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return nullptr;
  }

  // There is no socket behind this listener, so it reports a fixed unspecified address, for TLS
  // connections too.
  base::net::Addr LocalAddr() const override {
    return {"tcp", base::netip::AddrPortFrom(Addr(), 80), ""};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<base::net::Conn> slot_;
  uint64_t offered_ = 0, taken_ = 0;
  bool closed_ = false;
};

// The port goes first, since "App.Example.:80" shows its trailing dot only afterwards. "[FD7A::1]"
// has no port to split, so the bracket trimming handles it and gives "fd7a::1". The result may be
// empty, as for "[]"; Update registers no such name, so it finds no route.
std::string normalizeHost(std::string_view host) {
  std::string h;
  if (auto hp = base::net::SplitHostPort(host)) {
    h = hp->first;
  } else {
    h = std::string(host);
  }
  size_t b = h.find_first_not_of("[]");
  if (b == std::string::npos) return "";
  h = h.substr(b, h.find_last_not_of("[]") - b + 1);
  h = Lower(h);
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

base::Result<base::http::URL> targetURL(std::string_view target) {
  std::string t(target);
  if (t.find("://") == std::string::npos) t = "http://" + t;
  auto u = base::http::ParseURL(t);
  if (!u || u->Host.empty() || (u->Scheme != "http" && u->Scheme != "https")) {
    return base::Unexpected(
        base::Errorf("target %q must look like host:port or http(s)://host:port", t));
  }
  base::http::URL out;
  out.Scheme = u->Scheme;
  out.Host = u->Host;
  return out;
}

Router::Router(std::shared_ptr<const svctarget::Checker> checker,
               base::net::ConnLimiter::Limits conns)
    : checker_(std::move(checker)),
      conns_(std::make_shared<base::net::ConnLimiter>(conns)),
      transport_(std::make_shared<base::http::Transport>()) {
  std::shared_ptr<const svctarget::Checker> chk = checker_;
  // The lambda holds its own reference to the checker instead of this, so it does not depend on
  // the Router's lifetime.
  transport_->Dial = [chk](
                         const base::Context& ctx, std::string_view,
                         std::string_view addr) -> base::Result<std::unique_ptr<base::net::Conn>> {
    auto hp = base::net::SplitHostPort(addr);
    if (!hp) return base::Unexpected(hp.error());
    return chk->Dial(ctx, hp->first, hp->second);
  };
  transport_->MaxIdleConnsPerHost = 16;
  transport_->IdleConnTimeout = 90 * base::Second;
  // A proxy passes the encoding through as the client asked for it.
  transport_->DisableCompression = true;
  // An empty table from the start means ServeHTTP and Services can dereference the loaded pointer
  // before the first Update.
  table_.Store(std::make_shared<const table>());
}

Router::~Router() {
  // Close releases the accept loop and blocked Offer calls first. The thread is joined last, while
  // the server it uses through a raw pointer still exists; destroying a joinable std::thread would
  // end the process.
  Close();
  if (server_) server_->Close();
  if (accept_.joinable()) accept_.join();
}

void Router::Update(std::vector<Service> services, IdentityMap identities) {
  auto t = std::make_shared<table>();
  t->identities = std::move(identities);
  t->services = std::move(services);
  // The rewrite lambda keeps raw pointers into the table. A shared_ptr would form a cycle, table
  // to route to proxy to lambda and back, and the table would never be freed.
  const table* tp = t.get();
  for (const Service& svc : t->services) {
    auto rt = std::make_unique<route>();
    rt->svc = svc;
    for (const Addr& a : svc.AllowedSources) rt->allowed.insert(a.Unmap());
    auto target = targetURL(svc.Target);
    if (target) {
      auto p = std::make_unique<base::http::ReverseProxy>();
      p->Transport = transport_;
      // A negative interval flushes after each write, so streamed responses reach the client as
      // they come.
      p->FlushInterval = base::Duration(-1);
      const route* r = rt.get();
      p->Rewrite = [tp, r, target = *target](base::http::ProxyRequest& pr) {
        pr.SetURL(target);
        // SetURL points the request at the target; the target still gets the Host the client sent,
        // port included.
        pr.Out.Host = pr.In.Host;
        // Has to come before setIdentity, or the router's own identity headers would be stripped
        // as well.
        stripSpoofable(pr.Out.Header);
        std::optional<Addr> client = clientAddr(pr.In);
        pr.Out.Header.Set("X-Forwarded-For", client ? client->String() : "");
        pr.Out.Header.Set("X-Forwarded-Host", pr.In.Host);
        pr.Out.Header.Set("X-Forwarded-Proto", pr.In.TLS ? "https" : "http");
        if (client && r->svc.IdentityHeaders) {
          // The lookup uses the unmapped address, so the map's keys must be in unmapped form to
          // match.
          auto it = tp->identities.find(*client);
          if (it != tp->identities.end()) setIdentity(pr.Out.Header, it->second);
        }
      };
      p->ErrorHandler = [](ResponseWriter& w, Request&, base::Error err) {
        page(w, 502, "Service unreachable",
             base::Is(err, svctarget::ErrRefused)
                 ? "The Service's target is an address this Device may not reach."
                 : "This Device could not reach the Service.");
      };
      rt->proxy = std::move(p);
    } else {
      rt->target_err = target.error();
    }
    for (const std::string& name : svc.Hostnames) {
      std::string h = normalizeHost(name);
      if (h.empty()) continue;
      // emplace leaves an existing entry alone: when two Services share a normalised name, the
      // earlier one keeps it.
      t->byHost.emplace(h, rt.get());
    }
    t->routes.push_back(std::move(rt));
  }
  // Read before the move below empties t.
  bool active = !t->services.empty();
  table_.Store(std::move(t));
  // Stored after the table; with the acquire load in Active, a caller that sees true also sees a
  // table at least as new as the one that set it.
  active_.store(active, std::memory_order_release);
}

void Router::SetCertificates(std::shared_ptr<const Certificates> certs) {
  certs_.Store(std::move(certs));
}

bool Router::Active() const { return active_.load(std::memory_order_acquire); }

std::vector<Service> Router::Services() const { return table_.Load()->services; }

// The checks run in a fixed order: unknown host 404, client not allowed 403, redirect 308, bad
// target 502. A client off the allow-list therefore learns neither about the certificate nor about
// the target.
void Router::ServeHTTP(ResponseWriter& w, Request& r) {
  if (auto st = base::Value(r.Context(), kTLSState)) r.TLS = std::move(*st);
  std::shared_ptr<const table> t = table_.Load();
  std::string host = normalizeHost(r.Host);
  auto it = t->byHost.find(host);
  if (it == t->byHost.end()) {
    page(w, 404, "No Service here", "This Device has no Service with that name.");
    return;
  }
  const route& rt = *it->second;
  std::optional<Addr> client = clientAddr(r);
  if (!client || !rt.allowed.contains(*client)) {
    page(w, 403, "Not allowed", "Your Device may not use this Service.");
    return;
  }
  if (!r.TLS) {
    std::shared_ptr<const Certificates> certs = certs_.Load();
    if (certs && certs->Covers(host)) {
      w.Header().Set("Location", "https://" + host + r.RequestURI);
      w.WriteHeader(308);
      return;
    }
  }
  if (rt.target_err) {
    page(w, 502, "Service misconfigured", "Its target is not a valid address.");
    return;
  }
  // The table (and with it the route and the identity map the rewrite reads) stays alive
  // through t until the proxied request is done.
  rt.proxy->ServeHTTP(w, r);
}

void Router::serve(std::unique_ptr<base::net::Conn> c) {
  std::shared_ptr<connListener> l;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      c->Close();
      return;
    }
    if (!listener_) start();
    l = listener_;
  }
  // Offer blocks, so it runs without mu_; Close needs that mutex and could not release the caller
  // otherwise. If Close slips in between, Offer closes the connection itself.
  l->Offer(std::move(c));
}

void Router::start() {
  listener_ = std::make_shared<connListener>();
  server_ = std::make_unique<base::http::Server>();
  server_->Handler = [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
  server_->ReadHeaderTimeout = 30 * base::Second;
  server_->IdleTimeout = 120 * base::Second;
  server_->ErrorLog = quietHandshakes;
  server_->ConnContext = [](const base::Context& ctx, base::net::Conn& conn) {
    auto* tc = dynamic_cast<base::tls::Conn*>(&conn);
    // A plain connection leaves the key unset. ServeHTTP and the rewrite test only whether TLS
    // state is present.
    if (!tc) return ctx;
    base::tls::ConnectionState cs = tc->ConnectionState();
    base::http::TLSState st;
    st.Version = cs.Version;
    st.ServerName = cs.ServerName;
    st.NegotiatedProtocol = cs.NegotiatedProtocol;
    st.HandshakeComplete = cs.HandshakeComplete;
    return base::WithValue(ctx, kTLSState, std::move(st));
  };
  accept_ = std::thread([srv = server_.get(), l = listener_] { srv->Serve(*l); });
}

void Router::HandleConn(std::unique_ptr<base::net::Conn> c, AddrPort client) {
  // The limiter's key leaves out port and zone, so all connections from one address count
  // together. A null result means the bound was reached.
  c = conns_->Admit(std::move(c), client.Addr().WithZone("").String());
  if (c) serve(std::make_unique<srcConn>(std::move(c), client));
}

void Router::HandleTLSConn(std::unique_ptr<base::net::Conn> c, AddrPort client) {
  c = conns_->Admit(std::move(c), client.Addr().WithZone("").String());
  if (!c) return;
  base::tls::Config cfg;
  cfg.MinVersion = base::tls::VersionTLS12;
  cfg.NextProtos = {"http/1.1"};
  cfg.GetCertificate = [this](const base::tls::ClientHelloInfo& hello)
      -> base::Result<std::shared_ptr<const base::tls::Certificate>> {
    // Loaded for each handshake, so a new certificate source applies from the next one on.
    std::shared_ptr<const Certificates> certs = certs_.Load();
    if (!certs) return base::Unexpected(base::NewError("no certificate"));
    return certs->GetCertificate(hello);
  };
  // The handshake runs on the server's connection thread, with its first read.
  serve(base::tls::Server(std::make_unique<srcConn>(std::move(c), client), std::move(cfg)));
}

// RoundTrip follows no redirects, so 3xx and 4xx answers count as healthy: they show that the
// target responds.
base::Error Router::Health(const base::Context& ctx, const Service& svc) {
  auto target = targetURL(svc.Target);
  if (!target) return target.error();
  auto [hctx, cancel] = base::WithTimeout(ctx, 2 * base::Second);
  auto req = base::http::NewRequest(hctx, "GET", target->String() + "/");
  if (!req) {
    cancel();
    return req.error();
  }
  // Sent as configured, not normalised, so the target can pick its virtual host.
  if (!svc.Hostnames.empty()) req->Host = svc.Hostnames.front();
  auto resp = transport_->RoundTrip(*req);
  cancel();
  if (!resp) {
    // The transport prefixes dial errors with the address; a refusal reads as the checker's.
    base::Error err = resp.error();
    if (base::Error inner = err.Unwrap(); inner && base::Is(inner, svctarget::ErrRefused)) {
      return inner;
    }
    return err;
  }
  if (resp->Body) resp->Body->Close();
  if (resp->StatusCode >= 500) {
    return base::Errorf("GET / returned %s", resp->Status);
  }
  return nullptr;
}

base::Error Router::Close() {
  std::shared_ptr<connListener> l;
  {
    std::lock_guard lock(mu_);
    // Set under the same mutex serve checks, so no server can be started after this point.
    closed_ = true;
    l = listener_;
  }
  if (l) l->Close();
  transport_->CloseIdleConnections();
  return nullptr;
}

}  // namespace panel::svcrouter
