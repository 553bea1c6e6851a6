// Serve's TCP dispatch beyond plain HTTP: HTTPS ports, raw TCP forwards (optionally behind TLS
// termination and a PROXY protocol header), VIP-service connections and their byte meters.
#include "vav/ipnlocal/serve_tcp.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/defer.h"
#include "base/format.h"
#include "base/http/server.h"
#include "base/net/splice.h"
#include "base/tls/tls.h"
#include "lkd/lkd.h"
#include "net/lkdial/lkdial.h"
#include "types/netmap/netmap.h"
#include "vav/ipnlocal/hooks.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/serve.h"

namespace ipnlocal {

using base::netip::Addr;
using base::netip::AddrPort;

namespace {

// The copy buffer of each direction of a TCP forward.
constexpr size_t kForwardCopyBuffer = 128 << 10;

// The TLS handshake of c, which must end within d.
base::Error handshakeWithin(base::tls::Conn& c, base::Duration d) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), d);
  base::Error err = c.Handshake(ctx);
  cancel();
  return err;
}

// Relays client and backend on two threads, through our memory: for forwards whose bytes are
// changed or counted here. Ends with the backend's copy once the client's stream ended, or with
// the client copy's error.
base::Error copyForward(base::net::Conn& client, base::net::Conn& backend, base::Duration idle) {
  // The client's end of stream half-closes the backend, whose answer is still relayed: the
  // forward ends with the backend's copy, or at once when the client's copy fails.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool upDone = false, downDone = false;
    base::Error upErr, downErr;
  } st;
  auto finish = [&](bool& done, base::Error& slot, base::Error err) {
    std::lock_guard lk(st.mu);
    slot = std::move(err);
    done = true;
    st.cv.notify_all();
  };
  // Once the client has ended its stream, a backend that sends nothing for the idle time ends
  // the forward; before that, the forward lasts as long as both ends keep it open.
  std::atomic<bool> halfClosed{false};
  struct idleReader final : base::io::Reader {
    base::net::Conn& c;
    const std::atomic<bool>& armed;
    base::Duration idle;
    idleReader(base::net::Conn& c, const std::atomic<bool>& armed, base::Duration idle)
        : c(c), armed(armed), idle(idle) {}
    base::io::IoResult Read(std::span<uint8_t> p) override {
      if (armed.load()) (void)c.SetReadDeadline(base::Now().Add(idle));
      return c.Read(p);
    }
  } idleBackend(backend, halfClosed, idle);
  // Large copies keep the system calls per byte few; one pair of buffers per connection.
  std::vector<uint8_t> bufs(2 * kForwardCopyBuffer);
  const std::span<uint8_t> upBuf(bufs.data(), kForwardCopyBuffer),
      downBuf(bufs.data() + kForwardCopyBuffer, kForwardCopyBuffer);
  std::thread up([&] {
    base::io::IoResult r = base::io::CopyBuffer(backend, client, upBuf);
    if (!r.err) {
      // From here the backend's answer has the idle bound: each read of it must come in time.
      halfClosed.store(true);
      (void)backend.SetReadDeadline(base::Now().Add(idle));
      if (base::Error err = backend.CloseWrite();
          err && !base::Is(err, base::net::ErrCloseWriteUnsupported)) {
        r.err = err;
      }
    }
    finish(st.upDone, st.upErr, r.err);
  });
  std::thread down([&] {
    base::io::IoResult r = base::io::CopyBuffer(client, idleBackend, downBuf);
    finish(st.downDone, st.downErr, r.err);
  });
  base::Error result;
  {
    std::unique_lock lk(st.mu);
    st.cv.wait(lk, [&] { return st.downDone || (st.upDone && st.upErr); });
    result = st.downDone ? st.downErr : st.upErr;
  }
  // Closing both ends the copy still running; the caller closes them again harmlessly.
  (void)client.Close();
  (void)backend.Close();
  up.join();
  down.join();
  return result;
}

// Moves the bytes of client and backend in the kernel, with the ends of copyForward, when both
// are sockets: true once the forward is over, its error in err. False, with nothing done, when
// either is not (TLS termination and byte meters need the bytes here).
bool spliceForward(base::net::Conn& client, base::net::Conn& backend, base::Duration idle,
                   base::Error& err) {
  // Duplicates, so that a close of either connection from elsewhere never leaves the splicer a
  // descriptor number that may be reused meanwhile.
  const int cfd = base::net::DupSocket(client);
  const int bfd = cfd < 0 ? -1 : base::net::DupSocket(backend);
  if (bfd < 0) {
    if (cfd >= 0) close(cfd);
    return false;
  }
  struct {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    base::Error err;
  } st;
  base::net::Splicer::Shared().Add(cfd, bfd,
                                   [&st](const base::net::Splicer::Result& r) {
                                     std::lock_guard lk(st.mu);
                                     st.err = r.down ? r.down : r.up;
                                     st.done = true;
                                     st.cv.notify_all();
                                   },
                                   {.IdleAfterClientEnd = idle, .EndWithBackend = true});
  std::unique_lock lk(st.mu);
  st.cv.wait(lk, [&] { return st.done; });
  close(cfd);
  close(bfd);
  err = st.err;
  return true;
}

void putBE16(std::string& out, uint16_t v) {
  out.push_back(char(v >> 8));
  out.push_back(char(v & 0xff));
}

template <size_t N>
void putBytes(std::string& out, const std::array<uint8_t, N>& b) {
  out.append(reinterpret_cast<const char*>(b.data()), N);
}

}  // namespace

base::Result<std::string> proxyProtocolHeader(int version, const AddrPort& src,
                                              const AddrPort& dst) {
  const Addr s = src.Addr(), d = dst.Addr();
  if (!s.IsValid() || !d.IsValid() || s.Is4() != d.Is4()) {
    return std::unexpected(
        base::Errorf("PROXY header: addresses %v and %v are not of one family", src, dst));
  }
  const bool v4 = s.Is4();
  switch (version) {
    case 1:
      // Zones are not part of the header's address text.
      return base::Sprintf("PROXY %s %s %s %d %d\r\n", v4 ? "TCP4" : "TCP6",
                           s.WithZone("").String(), d.WithZone("").String(), src.Port(),
                           dst.Port());
    case 2: {
      static constexpr std::string_view kSig("\r\n\r\n\0\r\nQUIT\n", 12);
      std::string out(kSig);
      out.push_back(char(0x21));              // version 2, command PROXY
      out.push_back(char(v4 ? 0x11 : 0x21));  // TCP over IPv4 / IPv6
      putBE16(out, v4 ? 12 : 36);
      if (v4) {
        putBytes(out, s.As4());
        putBytes(out, d.As4());
      } else {
        putBytes(out, s.As16());
        putBytes(out, d.As16());
      }
      putBE16(out, src.Port());
      putBE16(out, dst.Port());
      return out;
    }
    default:
      return std::unexpected(base::Errorf("unknown PROXY protocol version %d", version));
  }
}

AddrPort LocalBackend::proxyProtocolDest(const Addr& srcFamily, uint16_t port) {
  auto nm = currentNode()->NetMap();
  if (nm && nm->SelfNode.Valid() && nm->SelfNode->Addresses) {
    for (const auto& p : *nm->SelfNode->Addresses) {
      if (p.IsSingleIP() && p.Addr().Is4() == srcFamily.Is4())
        return base::netip::AddrPortFrom(p.Addr(), port);
    }
  }
  return base::netip::AddrPortFrom(
      base::netip::MustParseAddr(srcFamily.Is4() ? "127.0.0.1" : "::1"), port);
}

base::Error LocalBackend::forwardTCPWithProxyProtocol(base::net::Conn& client,
                                                      base::net::Conn& backend, int version,
                                                      uint16_t dport, const std::string& target,
                                                      const AddrPort& src) {
  std::string header;
  if (version > 0) {
    const base::net::Addr ba = backend.RemoteAddr();
    if (!ba.IsIP()) {
      return base::Errorf("PROXY protocol is not supported with non-TCP backend %s", target);
    }
    const AddrPort from = base::netip::AddrPortFrom(src.Addr().Unmap(), src.Port());
    auto h = proxyProtocolHeader(version, from, proxyProtocolDest(from.Addr(), ba.IP.Port()));
    if (h) {
      header = std::move(*h);
    } else {
      logf_("localbackend: failed to format proxy protocol header for port %v (from %v) to %s: %v",
            dport, src, target, h.error());
    }
  }
  if (!header.empty()) {
    auto r =
        backend.Write(std::span(reinterpret_cast<const uint8_t*>(header.data()), header.size()));
    if (r.err) return r.err;
  }
  if (base::Error err; spliceForward(client, backend, serveBounds_.idle, err)) return err;
  return copyForward(client, backend, serveBounds_.idle);
}

LocalBackend::TCPConnHandler LocalBackend::tcpForwardHandler(vav::TCPPortHandlerView h,
                                                             uint16_t dport, AddrPort src,
                                                             std::string service) {
  return [this, h = std::move(h), dport, src,
          service = std::move(service)](std::unique_ptr<base::net::Conn> c) {
    std::unique_ptr<base::net::Conn> client = std::move(c);
    base::Defer closeClient([&] {
      if (client) (void)client->Close();
    });
    if (!service.empty() && metrics_.serveBytesInbound && metrics_.serveBytesOutbound) {
      client = std::make_unique<serviceMeteredConn>(std::move(client), metrics_.serveBytesInbound,
                                                    metrics_.serveBytesOutbound,
                                                    serveLabels{.Service = service});
    }
    const std::string& target = h->TCPForward;
    base::Result<std::unique_ptr<base::net::Conn>> dialed;
    {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), 10 * base::Second);
      if (target.starts_with("unix:")) {
        dialed = dialServeUnixSocket(ctx, target.substr(5));
      } else if (lkd::System* sys = Sys(); sys != nullptr && sys->Dialer.IsSet()) {
        dialed = sys->Dialer.Get()->SystemDial(ctx, "tcp", target);
      } else {
        dialed = base::net::Dial(ctx, "tcp", target);
      }
      cancel();
    }
    if (!dialed) {
      if (!base::Is(dialed.error(), errLarkspiredSocket)) {
        logf_("localbackend: failed to TCP proxy port %v (from %v) to %s: %v", dport, src, target,
              dialed.error());
      }
      return;
    }
    std::unique_ptr<base::net::Conn> backend = std::move(*dialed);
    base::Defer closeBackend([&] { (void)backend->Close(); });

    if (!h->TerminateTLS.empty()) {
      base::tls::Config cfg;
      const std::string name = h->TerminateTLS;
      cfg.GetCertificate = [this, name](const base::tls::ClientHelloInfo& hello)
          -> base::Result<std::shared_ptr<const base::tls::Certificate>> {
        if (auto [cert, ok] = getACMETLSALPNCert(hello); ok) {
          return std::make_shared<const base::tls::Certificate>(std::move(cert));
        }
        return serveCertFor(name, base::Duration{});
      };
      cfg.NextProtosForClient = serveTLSConfig({});
      std::unique_ptr<base::tls::Conn> tc = base::tls::Server(std::move(client), std::move(cfg));
      if (base::Error err = handshakeWithin(*tc, serveBounds_.readHeader)) {
        client = std::move(tc);
        return;
      }
      client = std::move(tc);
    }
    if (base::Error err =
            forwardTCPWithProxyProtocol(*client, *backend, h->ProxyProtocol, dport, target, src);
        err && !base::Is(err, base::net::ErrClosed) && !base::Is(err, base::io::ErrEOF)) {
      logf_("serve: forward of port %v (from %v) to %s ended: %v", dport, src, target, err);
    }
  };
}

LocalBackend::TCPConnHandler LocalBackend::tcpHandlerForServeTCP(const vav::TCPPortHandlerView& h,
                                                                 uint16_t dport,
                                                                 const AddrPort& src,
                                                                 serveHTTPContext sctx,
                                                                 const std::string& service) {
  if (!h.Valid()) return nullptr;
  if (h->HTTPS || h->HTTP) {
    const bool https = h->HTTPS;
    return boundServeHandler(
        [this, https, dport, service, sctx = std::move(sctx)](std::unique_ptr<base::net::Conn> c) {
          if (!service.empty() && metrics_.serveBytesInbound && metrics_.serveBytesOutbound) {
            c = std::make_unique<serviceMeteredConn>(std::move(c), metrics_.serveBytesInbound,
                                                     metrics_.serveBytesOutbound,
                                                     serveLabels{.Service = service});
          }
          base::http::Server srv;
          srv.Handler = [this](base::http::ResponseWriter& w, base::http::Request& r) {
            serveWebHandler(w, r);
          };
          srv.ReadHeaderTimeout = serveBounds_.readHeader;
          srv.IdleTimeout = serveBounds_.idle;
          serveHTTPContext connCtx = sctx;
          connCtx.Who = std::make_shared<serveWhoIsMemo>();
          srv.ConnContext = [connCtx = std::move(connCtx)](const base::Context& ctx,
                                                           base::net::Conn&) {
            return base::WithValue(ctx, serveHTTPContextKey, connCtx);
          };
          if (!https) return srv.ServeConn(std::move(c));
          base::tls::Config cfg;
          cfg.NextProtos = {"h2", "http/1.1"};
          cfg.GetCertificate = getTLSServeCertForPort(dport, service);
          cfg.NextProtosForClient = serveTLSConfig(cfg.NextProtos);
          std::unique_ptr<base::tls::Conn> tc = base::tls::Server(std::move(c), std::move(cfg));
          // A failed handshake ends the connection: it never falls back to plain HTTP.
          if (base::Error err = handshakeWithin(*tc, serveBounds_.readHeader)) {
            (void)tc->Close();
            return;
          }
          srv.ServeConn(std::move(tc));
        },
        src);
  }
  if (!h->TCPForward.empty())
    return boundServeHandler(tcpForwardHandler(h, dport, src, service), src);
  return nullptr;
}

LocalBackend::TCPConnHandler LocalBackend::boundServeHandler(TCPConnHandler h,
                                                             const AddrPort& src) {
  std::call_once(serveConnLimitsOnce_, [this] {
    const base::net::ConnLimiter::Limits l = serveBounds_.conns;
    serveConnLimits_ =
        std::make_shared<base::net::ConnLimiter>(l, [this, l](std::string_view client, bool total) {
          if (total) {
            logf_("serve: %d connections open; refusing more until some close", l.Total);
          } else {
            logf_("serve: client %s holds %d connections; refusing more until some close", client,
                  l.PerClient);
          }
        });
  });
  return [limits = serveConnLimits_, h = std::move(h),
          client = src.Addr().Unmap().WithZone("").String()](std::unique_ptr<base::net::Conn> c) {
    if (auto admitted = limits->Admit(std::move(c), client)) h(std::move(admitted));
  };
}

LocalBackend::TCPConnHandler LocalBackend::tcpHandlerForVIPService(const AddrPort& dst,
                                                                   const AddrPort& src) {
  vav::ServeConfigView sc;
  std::string service;
  {
    std::lock_guard lock(mu_);
    sc = serveConfig_;
    if (!sc.Valid()) return nullptr;
    auto it = ipVIPServiceMap_.find(dst.Addr());
    if (it == ipVIPServiceMap_.end()) return nullptr;
    service = it->second;
  }
  auto [tcph, ok] = sc.FindServiceTCP(larkcfg::ServiceName(service), dst.Port());
  if (!ok) {
    logf_("The destination service doesn't have a TCP handler set.");
    return nullptr;
  }
  serveHTTPContext sctx{.SrcAddr = src,
                        .ForVIPService = service,
                        .DestPort = dst.Port(),
                        .Rurazo = nullptr,
                        .Who = nullptr};
  return tcpHandlerForServeTCP(tcph, dst.Port(), src, std::move(sctx), service);
}

const bool LocalBackend::serveTCPHooksInstalled_ = [] {
  HookTCPHandlerForVIPService.Set([](LocalBackend& b, const AddrPort& dst, const AddrPort& src) {
    return b.tcpHandlerForVIPService(dst, src);
  });
  HookTCPHandlerForServe.Set([](LocalBackend& b, uint16_t dport, const AddrPort& src,
                                std::shared_ptr<const funnelFlow> f) {
    return b.tcpHandlerForServe(dport, src, std::move(f));
  });
  return true;
}();

}  // namespace ipnlocal
