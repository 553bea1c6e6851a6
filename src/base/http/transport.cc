/*
 * Sends each request over a pooled connection, or dials a new one through a proxy and TLS as
 * needed. RoundTrip checks the request, builds a pool key and asks Impl for a connection; on a
 * miss DialConn makes one, and H1RoundTrip or an H2ClientConn carries the request. An HTTP/1.1
 * connection has one owner: it leaves the pool while in use and comes back through a release
 * callback. An HTTP/2 connection stays in the pool and is shared. Impl::mu guards both pools, and
 * connections to be closed are gathered under it and closed after it is released.
 */
#include "base/http/transport.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <type_traits>

#include "base/format.h"
#include "base/http/client_internal.h"
#include "base/net/net.h"

namespace base::http {

using detail::PersistConn;

// Held by shared_ptr so that the release callback in RoundTrip can keep a weak_ptr to it: a
// connection that finishes after the Transport is destroyed finds no pool and is closed instead of
// stored.
struct Transport::Impl : std::enable_shared_from_this<Impl> {
  std::mutex mu;
  // The settings pools use, copied from the Transport at each request (atomics, so that the
  // copy takes no lock that every request would contend for).
  std::atomic<int> max_idle{100}, max_idle_per_host{0};
  // Kept as a nanosecond count so that it fits an atomic; readers turn it back into a Duration,
  // and zero or less switches expiry off.
  std::atomic<int64_t> idle_timeout_ns{0};
  bool closed = false;  // the Transport is gone: nothing is pooled any more
  // Idle HTTP/1.1 connections per key, oldest first; guarded by mu.
  std::map<std::string, std::deque<std::unique_ptr<PersistConn>>> idle;
  // The total over all the deques in idle. Each push and pop must adjust it, because Put evicts by
  // this number; HTTP/2 connections are not counted.
  size_t idle_count = 0;
  // HTTP/2 connections per key, with when each was last given a request; guarded by mu.
  struct H2Entry {
    // Shared with the calls and response bodies using it, so dropping the entry does not end their
    // streams.
    std::shared_ptr<H2ClientConn> conn;
    Time used;
  };
  std::map<std::string, std::vector<H2Entry>> h2;

  // An HTTP/2 connection for key that can take a request, or null. Connections that cannot,
  // and those left without streams for longer than the idle timeout, are dropped.
  std::shared_ptr<H2ClientConn> TakeH2(const std::string& key) {
    std::vector<std::shared_ptr<H2ClientConn>> stale;
    std::shared_ptr<H2ClientConn> got;
    {
      std::lock_guard lock(mu);
      auto it = h2.find(key);
      if (it == h2.end()) return nullptr;
      const Time now = Now();
      const Duration idle_timeout(idle_timeout_ns.load(std::memory_order_relaxed));
      // Open streams protect a connection from the timeout but not from being unable to take
      // requests. With a 90 s limit, one last used 100 s ago stays if it has a stream and goes if
      // it has none; one that refuses new requests goes either way.
      std::erase_if(it->second, [&](const H2Entry& e) {
        if (e.conn->CanTakeNewRequest() &&
            (idle_timeout <= Duration() || now.Sub(e.used) <= idle_timeout ||
             e.conn->ActiveStreams() > 0)) {
          return false;
        }
        stale.push_back(e.conn);
        return true;
      });
      if (it->second.empty()) {
        h2.erase(it);
      } else {
        // The first entry is handed out until it fails the test above, which keeps requests
        // together on one connection. Stamping it under the lock keeps it from looking idle to
        // another caller before this one has opened its stream.
        it->second.front().used = now;
        got = it->second.front().conn;
      }
    }
    for (auto& c : stale) {
      // A connection with streams still running only loses the pool's reference; it closes when
      // its last user lets go.
      if (c->ActiveStreams() == 0) c->Close();
    }
    return got;
  }

  void PutH2(const std::string& key, std::shared_ptr<H2ClientConn> c) {
    std::lock_guard lock(mu);
    // Two requests that miss at the same time may each dial, so a key can hold several entries.
    // After shutdown nothing is stored and the caller's own reference carries the request.
    if (!closed) h2[key].push_back({std::move(c), Now()});
  }

  // Removes a connection from the pool and passes ownership to the caller, or returns null. With a
  // 90 s timeout and connections idle for 120, 50 and 10 s, it returns the 10 s one, drops the 120
  // s one and leaves the 50 s one.
  std::unique_ptr<PersistConn> TakeIdle(const std::string& key) {
    std::vector<std::unique_ptr<PersistConn>> stale;
    std::unique_ptr<PersistConn> got;
    // Every request passes this lock twice (here and in Put): the clock is read outside it.
    const Time now = Now();
    {
      std::lock_guard lock(mu);
      auto it = idle.find(key);
      if (it == idle.end()) return nullptr;
      auto& list = it->second;
      const Duration idle_timeout(idle_timeout_ns.load(std::memory_order_relaxed));
      // Takes from the back, where the most recently returned connection is. If that one has
      // expired, the loop goes on to older ones and empties the list.
      while (!list.empty()) {
        auto pc = std::move(list.back());
        list.pop_back();
        idle_count--;
        // The clock was read before the lock, so idle_since may be slightly later than now; the
        // negative age then counts as fresh.
        if (idle_timeout > Duration() && now.Sub(pc->idle_since) > idle_timeout) {
          stale.push_back(std::move(pc));
          continue;
        }
        got = std::move(pc);
        break;
      }
      // The rest are older still.
      if (idle_timeout > Duration()) {
        while (!list.empty() && now.Sub(list.front()->idle_since) > idle_timeout) {
          stale.push_back(std::move(list.front()));
          list.pop_front();
          idle_count--;
        }
      }
      if (list.empty()) idle.erase(it);
    }
    for (auto& pc : stale) pc->conn->Close();
    return got;
  }

  // Takes ownership in every case: the connection ends up in the pool or is closed. Making room
  // may also close others, the longest idle first.
  void Put(std::unique_ptr<PersistConn> pc, bool reusable) {
    std::vector<std::unique_ptr<PersistConn>> drop;
    const Time now = Now();
    {
      std::lock_guard lock(mu);
      if (!reusable || closed) {
        drop.push_back(std::move(pc));
      } else {
        pc->idle_since = now;
        pc->reused = true;
        // The key is read before pc is moved into the list. An absent key gets an empty deque
        // here.
        auto& list = idle[pc->key];
        const int per_host = max_idle_per_host.load(std::memory_order_relaxed);
        const int total = max_idle.load(std::memory_order_relaxed);
        // At the limit the oldest makes room for the newcomer: with a limit of 2 and two idle, the
        // first to have come back is closed.
        if (per_host > 0 && static_cast<int>(list.size()) >= per_host) {
          drop.push_back(std::move(list.front()));
          list.pop_front();
          idle_count--;
        }
        list.push_back(std::move(pc));
        idle_count++;
        // Over the total: drop the least recently used connection.
        while (total > 0 && idle_count > static_cast<size_t>(total)) {
          auto oldest = idle.end();
          // Each deque is ordered oldest first, so comparing the fronts finds the oldest of all;
          // the cost grows with the number of keys, not of connections. Empty deques are skipped
          // because front() on one is undefined.
          for (auto it = idle.begin(); it != idle.end(); ++it) {
            if (it->second.empty()) continue;
            if (oldest == idle.end() ||
                it->second.front()->idle_since < oldest->second.front()->idle_since) {
              oldest = it;
            }
          }
          if (oldest == idle.end()) break;
          drop.push_back(std::move(oldest->second.front()));
          oldest->second.pop_front();
          idle_count--;
          // This may erase the deque that list refers to, so list must not be used after this
          // point.
          if (oldest->second.empty()) idle.erase(oldest);
        }
      }
    }
    for (auto& d : drop) d->conn->Close();
  }

  // Empties the HTTP/1.1 pool. Connections carrying a request are not in it and are therefore
  // untouched.
  void CloseIdle() {
    std::vector<std::unique_ptr<PersistConn>> drop;
    std::vector<std::shared_ptr<H2ClientConn>> h2drop;
    {
      std::lock_guard lock(mu);
      for (auto& [k, list] : idle) {
        for (auto& pc : list) drop.push_back(std::move(pc));
      }
      idle.clear();
      idle_count = 0;
      for (auto& [k, list] : h2) {
        std::erase_if(list, [&](const H2Entry& e) {
          // A connection that is busy and still usable stays pooled. One that is busy but takes no
          // more requests leaves the pool, yet is not closed below, so its streams can finish.
          if (e.conn->ActiveStreams() > 0 && e.conn->CanTakeNewRequest()) return false;
          h2drop.push_back(e.conn);
          return true;
        });
      }
      std::erase_if(h2, [](const auto& kv) { return kv.second.empty(); });
    }
    for (auto& d : drop) d->conn->Close();
    for (auto& c : h2drop) {
      if (c->ActiveStreams() == 0) c->Close();
    }
  }
};

Transport::Transport() : impl_(std::make_shared<Impl>()) {}

Transport::~Transport() {
  {
    // The flag is set before the sweep, so a connection returned after it is closed by Put rather
    // than stored. The lock has its own scope because CloseIdle takes the same mutex, which is not
    // recursive.
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
  }
  impl_->CloseIdle();
}

void Transport::CloseIdleConnections() { impl_->CloseIdle(); }

size_t Transport::IdleConnCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->idle_count;
}

namespace {

// The application protocols a connection offers.
enum class Offer { kHTTP1, kH2, kBoth };

// The TLS handshake under the transport's limit: fn runs with a context that ends at the
// limit, and an end caused by the limit (not by ctx) becomes ErrTLSHandshakeTimeout.
template <class F>
auto WithHandshakeLimit(const Transport& t, const base::Context& ctx, F fn) {
  if (t.TLSHandshakeTimeout <= Duration()) return fn(ctx);
  auto [hctx, cancel] = WithTimeout(ctx, t.TLSHandshakeTimeout);
  auto r = fn(hctx);
  // Must be read before cancel(), which ends hctx itself and would make any failure look like a
  // timeout. If ctx has ended too, the caller's own cancellation is reported instead.
  const bool limited = hctx.Err() && !ctx.Err();
  cancel();
  // The two callers return opposite shapes: an Error is true on failure, a Result is true on
  // success. In both, a handshake that succeeded stays a success even if the limit has just
  // passed.
  if constexpr (std::is_same_v<decltype(r), base::Error>) {
    if (r && limited) return Errorf("%w: %w", ErrTLSHandshakeTimeout, net::ErrDeadlineExceeded);
  } else {
    if (!r && limited) {
      return decltype(r)(
          Unexpected(Errorf("%w: %w", ErrTLSHandshakeTimeout, net::ErrDeadlineExceeded)));
    }
  }
  return r;
}

// A connection to addr for scheme, through proxy when given: dialed, tunnelled and wrapped in
// TLS as needed.
Result<std::unique_ptr<PersistConn>> DialConn(const Transport& t, const base::Context& ctx,
                                              const URL& target, const std::optional<URL>& proxy,
                                              Offer offer) {
  // True for prior knowledge alone; with kBoth the protocol is not known until the handshake is
  // done.
  const bool h2 = offer == Offer::kH2;
  auto pc = std::make_unique<PersistConn>();
  std::string addr = detail::CanonicalAddr(target);
  bool tls = target.Scheme == "https";
  // Only the dial goes to the proxy's address; addr stays the target, which CONNECT names.
  std::string dial_addr = proxy ? detail::CanonicalAddr(*proxy) : addr;
  auto conn = t.Dial ? t.Dial(ctx, "tcp", dial_addr) : net::Dial(ctx, "tcp", dial_addr);
  if (!conn) {
    // A socket dial's error already reads "dial tcp <addr>: ..."; a dialer's own error gets it.
    if (const auto* op = base::As<net::OpError>(conn.error()); op && op->Op() == "dial")
      return Unexpected(conn.error());
    return Unexpected(Errorf("dial tcp %s: %w", dial_addr, conn.error()));
  }
  // A dialer may report success with a null pointer, which must be caught before the connection is
  // used.
  if (!*conn) return Unexpected(Errorf("dial tcp %s: dialer returned no connection", dial_addr));
  pc->conn = std::move(*conn);
  if (proxy) {
    std::string auth = detail::BasicAuth(*proxy);
    if (tls || h2) {
      // A copy, so that fields added for this dial do not end up in the shared setting. Add keeps
      // the configured values and appends the new ones.
      Header extra = t.ProxyConnectHeader;
      if (t.GetProxyConnectHeader) {
        auto more = t.GetProxyConnectHeader(ctx, *proxy, addr);
        if (!more) {
          pc->conn->Close();
          return Unexpected(more.error());
        }
        for (const auto& [k, vs] : *more) {
          for (const auto& v : vs) extra.Add(k, v);
        }
      }
      int code = 0;
      std::string reason;
      base::Error err =
          detail::H1Connect(*pc, ctx, addr, extra, auth, t.MaxResponseHeaderBytes, &code, &reason);
      // A code still at 0 means that H1Connect reported no status, so there is nothing to show the
      // hook. The hook's error replaces err, but its success does not clear it: a refused tunnel
      // still fails.
      if (t.OnProxyConnectResponse && code != 0) {
        if (base::Error herr = t.OnProxyConnectResponse(ctx, *proxy, addr, extra, code, reason)) {
          err = herr;
        }
      }
      if (err) {
        pc->conn->Close();
        return Unexpected(err);
      }
      // Bytes read past the proxy's answer already belong to the tunnel. With 120 bytes in rbuf
      // and roff at 100, the last 20 go to NewPrefixConn to be read first; clearing the buffer
      // keeps them from being read twice.
      std::string ahead = pc->rbuf.substr(pc->roff);
      pc->rbuf.clear();
      pc->roff = 0;
      pc->conn = NewPrefixConn(std::move(ahead), std::move(pc->conn));
    } else {
      // No tunnel is needed for plain http. The marks can stay with the connection when it is
      // reused, since the proxy is part of the pool key.
      pc->proxy_absolute = true;
      pc->proxy_auth = auth;
    }
  }
  if (tls && t.TLSClient) {
    // Ownership of the raw connection passes to the hook, so the failure branch has nothing left
    // to close.
    auto wrapped = WithHandshakeLimit(t, ctx, [&](const base::Context& hctx) {
      return t.TLSClient(hctx, std::move(pc->conn), target.Hostname(), h2 ? "h2" : "http/1.1");
    });
    if (!wrapped) return Unexpected(wrapped.error());
    pc->conn = std::move(wrapped->Conn);
    pc->tls = std::move(wrapped->State);
  } else if (tls) {
    // Copied per dial, because the server name depends on the target. A NextProtos list set by the
    // caller takes precedence over offer.
    tls::Config cfg = t.TLSClientConfig;
    if (cfg.ServerName.empty()) cfg.ServerName = target.Hostname();
    if (cfg.NextProtos.empty()) {
      switch (offer) {
        case Offer::kHTTP1: cfg.NextProtos = {"http/1.1"}; break;
        case Offer::kH2: cfg.NextProtos = {"h2"}; break;
        case Offer::kBoth: cfg.NextProtos = {"h2", "http/1.1"}; break;
      }
    }
    auto c = tls::Client(std::move(pc->conn), std::move(cfg));
    if (base::Error err = WithHandshakeLimit(
            t, ctx, [&](const base::Context& hctx) { return c->Handshake(hctx); })) {
      c->Close();
      return Unexpected(err);
    }
    tls::ConnectionState cs = c->ConnectionState();
    TLSState st;
    st.Version = cs.Version;
    st.ServerName = cs.ServerName;
    st.NegotiatedProtocol = cs.NegotiatedProtocol;
    st.PeerCertificates = cs.PeerCertificates;
    st.HandshakeComplete = cs.HandshakeComplete;
    pc->tls = std::move(st);
    // Moved last, after the state has been read through c.
    pc->conn = std::move(c);
  }
  return pc;
}

}  // namespace

Result<Response> Transport::RoundTrip(Request& req) {
  const URL& u = req.URL;
  // Until the request is handed to a connection, each error return closes the body here, because
  // no one else will. A new early return must do the same.
  if (u.Scheme != "http" && u.Scheme != "https") {
    req.Body->Close();
    return Unexpected(Errorf("unsupported protocol scheme %q", u.Scheme));
  }
  if (u.Host.empty()) {
    req.Body->Close();
    return Unexpected(NewError("http: no Host in request URL"));
  }
  if (!ValidMethod(req.Method)) {
    req.Body->Close();
    return Unexpected(Errorf("net/http: invalid method %q", req.Method));
  }
  if (base::Error err = detail::ValidateHeader(req.Header)) {
    req.Body->Close();
    return Unexpected(err);
  }
  std::optional<URL> proxy;
  if (Proxy) {
    auto p = Proxy(req);
    if (!p) {
      req.Body->Close();
      return Unexpected(Errorf("proxy: %w", p.error()));
    }
    proxy = std::move(*p);
  }
  // Connections are shared between requests with equal keys, in the form scheme|address or
  // scheme|address|proxy. The proxy's string includes its userinfo, so requests with different
  // proxy credentials do not share a connection.
  std::string key = u.Scheme + "|" + detail::CanonicalAddr(u);
  if (proxy) key += "|" + proxy->String();
  // Stores only on a change, so that the usual request merely reads the shared cache line. Relaxed
  // order is enough because each setting is an independent number that publishes no other data.
  auto update = [](auto& field, auto v) {
    if (field.load(std::memory_order_relaxed) != v) field.store(v, std::memory_order_relaxed);
  };
  update(impl_->max_idle, MaxIdleConns);
  update(impl_->max_idle_per_host, MaxIdleConnsPerHost);
  update(impl_->idle_timeout_ns, IdleConnTimeout.Nanoseconds());
  const base::Context& ctx = req.Context();
  auto head = detail::CloneHead(req);

  // ALPN needs TLS, so http URLs are left out; prior knowledge has its own loop below and comes
  // first.
  const bool try_h2 = TryHTTP2 && !HTTP2PriorKnowledge && u.Scheme == "https";
  // Starts HTTP/2 on a dialed connection and pools it.
  auto start_h2 = [&](PersistConn& pc) -> Result<std::shared_ptr<H2ClientConn>> {
    H2ClientConn::Options o;
    o.Compression = !DisableCompression;
    o.ResponseHeaderTimeout = ResponseHeaderTimeout;
    o.MaxHeaderBytes = MaxResponseHeaderBytes;
    o.TLS = pc.tls;
    auto c = NewClientConn(std::move(pc.conn), std::move(o));
    if (!c) return c;
    // Pooled before the first request is sent, so that others can join at once. With keep-alives
    // disabled the connection lives only through the references of its users.
    if (!DisableKeepAlives) impl_->PutH2(key, *c);
    return c;
  };

  if (HTTP2PriorKnowledge) {
    for (int attempt = 0;; attempt++) {
      std::shared_ptr<H2ClientConn> cc = impl_->TakeH2(key);
      if (!cc) {
        auto pc = DialConn(*this, ctx, u, proxy, Offer::kH2);
        if (!pc) {
          req.Body->Close();
          return Unexpected(pc.error());
        }
        auto c = start_h2(**pc);
        if (!c) {
          req.Body->Close();
          return Unexpected(c.error());
        }
        cc = std::move(*c);
      }
      auto resp = cc->RoundTrip(req);
      if (resp) resp->Request = head;
      // One retry at most: the first ErrH2Retry goes back to TakeH2, which drops a connection that
      // takes no more requests, and the second attempt's result is returned whatever it is.
      if (!resp && attempt == 0 && Is(resp.error(), detail::ErrH2Retry)) continue;
      return resp;
    }
  }

  detail::H1Options opts;
  opts.response_header_timeout = ResponseHeaderTimeout;
  opts.max_header_bytes = MaxResponseHeaderBytes;
  opts.disable_keepalives = DisableKeepAlives;
  opts.compression = !DisableCompression;
  opts.expect_continue_timeout = ExpectContinueTimeout;
  std::weak_ptr<Impl> weak = impl_;
  auto release = [weak](std::unique_ptr<PersistConn> pc, bool reusable) {
    if (auto impl = weak.lock()) {
      impl->Put(std::move(pc), reusable);
    } else {
      pc->conn->Close();
    }
  };
  for (int attempt = 0;; attempt++) {
    // With HTTP/2 offered, a connection where the server chose it takes every request.
    std::shared_ptr<H2ClientConn> cc;
    if (try_h2) cc = impl_->TakeH2(key);
    std::unique_ptr<PersistConn> pc;
    // With no HTTP/2 connection for the key, an idle HTTP/1.1 one is preferred to a new dial.
    if (!cc && !DisableKeepAlives) pc = impl_->TakeIdle(key);
    if (!cc && !pc) {
      auto d = DialConn(*this, ctx, u, proxy, try_h2 ? Offer::kBoth : Offer::kHTTP1);
      if (!d) {
        req.Body->Close();
        return Unexpected(d.error());
      }
      pc = std::move(*d);
      pc->key = key;
      // tls is unset on plain connections. Any other protocol, or none, falls through to HTTP/1.1.
      if (try_h2 && pc->tls && pc->tls->NegotiatedProtocol == "h2") {
        auto c = start_h2(*pc);
        if (!c) {
          req.Body->Close();
          return Unexpected(c.error());
        }
        cc = std::move(*c);
        // Its connection has moved into cc, so the empty shell must not reach the HTTP/1.1 path.
        pc.reset();
      }
    }
    if (cc) {
      auto resp = cc->RoundTrip(req);
      if (resp) resp->Request = head;
      if (!resp && attempt == 0 && Is(resp.error(), detail::ErrH2Retry)) continue;
      return resp;
    }
    bool retryable = false;
    auto resp = detail::H1RoundTrip(std::move(pc), req, opts, release, &retryable);
    if (resp) resp->Request = head;
    // Up to three tries in all: attempts 0 and 1 may repeat, attempt 2 returns its error.
    // H1RoundTrip decides whether repeating is allowed, and an ended context stops it.
    if (!resp && retryable && attempt < 2 && !ctx.Err()) continue;
    return resp;
  }
}

}  // namespace base::http
