// The "debug --get-url" tool: one GET through a transport of its own (the environment's proxy,
// keep-alives off, no redirects) whose dialer and TLS step log every connection step.
#include <atomic>
#include <cstdio>

#include "base/http/client.h"
#include "base/http/transport.h"
#include "base/io/io.h"
#include "base/net/forwarding_conn.h"
#include "base/net/lookup.h"
#include "base/net/net.h"
#include "base/netip/netip.h"
#include "base/strings.h"
#include "base/tls/tls.h"
#include "cmd/larkspired/debug.h"
#include "cmd/larkspired/stdlog.h"
#include "feature/hooks.h"
#include "feature/hooks_http.h"
#include "net/lkhttpproxy/lkhttpproxy.h"

namespace cmd::larkspired {
namespace {

// The request's connection: logs "WroteRequest" once the request has gone out (at the first
// read after writing, or at a failed write).
class tracedConn final : public base::net::ForwardingConn<> {
 public:
  tracedConn(std::unique_ptr<base::net::Conn> c, types::logger::Logf logf)
      : ForwardingConn(std::move(c)), logf_(std::move(logf)) {}
  base::io::IoResult Read(std::span<uint8_t> p) override {
    // The connection cannot tell which write was the request's last, so the first read after a
    // write stands for its end. The exchange lets one caller through, so the line is logged at
    // most once, whether here or in Write.
    if (wrote_ && !reported_.exchange(true)) logf_("WroteRequest: {Err:<nil>}");
    return c_->Read(p);
  }
  base::io::IoResult Write(std::span<const uint8_t> p) override {
    auto res = c_->Write(p);
    wrote_ = true;
    if (res.err && !reported_.exchange(true)) logf_("WroteRequest: {Err:%v}", res.err);
    return res;
  }

 private:
  types::logger::Logf logf_;
  // Atomic because reads and writes of a connection may come from different threads.
  std::atomic<bool> wrote_{false};
  std::atomic<bool> reported_{false};
};

// The reuse fields are constants: the transport is made for a single request with keep-alives off,
// so each connection reported here is new.
std::string gotConnInfo(const base::net::Conn& c) {
  return base::Sprintf("{Conn:%v->%v Reused:false WasIdle:false IdleTime:0s}",
                       c.LocalAddr().String(), c.RemoteAddr().String());
}

// Dials addr as the transport asks, logging the connection request and the name lookup;
// the connection of an http request is the request's own (https gets it after TLS).
base::Result<std::unique_ptr<base::net::Conn>> tracedDial(const types::logger::Logf& logf, bool tls,
                                                          const base::Context& ctx,
                                                          std::string_view network,
                                                          std::string_view addr) {
  logf("GetConn(%q)", addr);
  auto hp = base::net::SplitHostPort(addr);
  if (!hp) return base::Unexpected(hp.error());
  std::string dialAddr(addr);
  // A literal IP address is dialled as given and logs no DNS lines; only a host name goes through
  // the lookup.
  if (!base::netip::ParseAddr(hp->first)) {
    logf("DNSStart: {Host:%v}", hp->first);
    auto addrs = base::net::LookupIP(ctx, "ip", hp->first);
    std::string list;
    if (addrs) {
      for (const auto& a : *addrs) list += (list.empty() ? "" : " ") + a.String();
    }
    // Logged before the error is returned, so that a failed lookup also leaves its line, with an
    // empty list and the error.
    logf("DNSDoneInfo: {Addrs:[%s] Err:%v Coalesced:false}", list,
         addrs ? base::Error{} : addrs.error());
    if (!addrs) return base::Unexpected(addrs.error());
    if (addrs->empty()) return base::Unexpected(base::net::ErrNotFound);
    // Only the first address is tried, with no fallback to the others. For "localhost:80"
    // resolving first to ::1, the dial goes to "[::1]:80".
    dialAddr = base::net::JoinHostPort(addrs->front().String(), hp->second);
  }
  auto c = base::net::Dial(ctx, network, dialAddr);
  if (!c) return c;
  // For https the bare connection is returned. Wrapped here, the handshake's own writes and reads
  // would already log "WroteRequest"; tracedTLS wraps the encrypted connection instead.
  if (tls) return c;
  logf("GotConn: %v", gotConnInfo(**c));
  return std::unique_ptr<base::net::Conn>(std::make_unique<tracedConn>(std::move(*c), logf));
}

base::Result<base::http::TLSConn> tracedTLS(const types::logger::Logf& logf,
                                            const base::Context& ctx,
                                            std::unique_ptr<base::net::Conn> raw,
                                            std::string_view serverName, std::string_view alpn) {
  logf("TLSHandshakeStart");
  base::tls::Config cfg;
  cfg.ServerName = std::string(serverName);
  cfg.NextProtos = {std::string(alpn)};
  auto c = base::tls::Client(std::move(raw), std::move(cfg));
  // The error is kept rather than returned at once, so that the state reached by a failed
  // handshake is logged too.
  base::Error err = c->Handshake(ctx);
  const base::tls::ConnectionState cs = c->ConnectionState();
  logf(
      "TLSHandshakeDone: {Version:%d HandshakeComplete:%v DidResume:%v CipherSuite:%v "
      "NegotiatedProtocol:%v ServerName:%v PeerCertificates:%d}, %v",
      cs.Version, cs.HandshakeComplete, cs.DidResume, cs.CipherSuite, cs.NegotiatedProtocol,
      cs.ServerName, cs.PeerCertificates.size(), err);
  if (err) {
    (void)c->Close();
    return base::Unexpected(err);
  }
  base::http::TLSConn out;
  out.State.Version = cs.Version;
  out.State.ServerName = cs.ServerName;
  out.State.NegotiatedProtocol = cs.NegotiatedProtocol;
  out.State.PeerCertificates = cs.PeerCertificates;
  out.State.HandshakeComplete = cs.HandshakeComplete;
  // The description has to be taken before the next line moves c away and leaves it null.
  logf("GotConn: %v", gotConnInfo(*c));
  out.Conn = std::make_unique<tracedConn>(std::move(c), logf);
  return out;
}

}  // namespace

base::Error getURL(const base::Context& ctx, const std::string& url) {
  // Sends the log to standard output, where the response is written as well; the step lines come
  // first, since the response goes out only once it is complete.
  stdlog::SetOutputFD(1);
  types::logger::Logf logf = stdlog::Logf();
  auto req = base::http::NewRequest(ctx, "GET", url);
  if (!req) return base::Errorf("http.NewRequestWithContext: %w", req.error());

  // Stays empty, meaning a direct connection, when no proxy hook is installed or the hook finds no
  // proxy for this request.
  std::optional<base::http::URL> proxy;
  if (auto hook = feature::HookProxyFromEnvironment.GetOk()) {
    auto p = (*hook)(*req);
    if (!p) return base::Errorf("lkhttpproxy.ProxyFromEnvironment: %v", p.error());
    proxy = std::move(*p);
  }
  // The proxy's password, when its URL carries one, stays out of the log.
  const std::string proxyText = proxy ? net::lkhttpproxy::Redacted(*proxy) : "<nil>";
  logf("proxy: %v", proxyText);

  base::http::Transport tr;
  // Returns the choice made above instead of asking the hook again, so the proxy that was logged
  // is the one used.
  tr.Proxy = [proxy](const base::http::Request&) -> base::Result<std::optional<base::http::URL>> {
    return proxy;
  };
  tr.DisableKeepAlives = true;
  if (proxy) {
    if (auto hook = feature::HookProxyGetAuthHeader.GetOk()) {
      auto auth = (*hook)(proxy->String());
      const size_t n = auth ? auth->size() : 0;
      // Only the length of the header value is logged, not the credential itself. An error or an
      // empty value does not stop the fetch: the request then goes on without the header.
      logf("lkhttpproxy.GetAuthHeader(%v) got: auth of %d bytes, err=%v", proxyText, n,
           auth ? base::Error{} : auth.error());
      if (auth && !auth->empty()) tr.ProxyConnectHeader.Set("Proxy-Authorization", *auth);
    }
  }
  // Decided by the scheme of the requested URL, not the proxy's: an https URL fetched through an
  // http proxy still counts as TLS, and its request is traced after the handshake.
  const bool tls = req->URL.Scheme == "https";
  tr.Dial = [logf, tls](const base::Context& c, std::string_view network, std::string_view addr) {
    return tracedDial(logf, tls, c, network, addr);
  };
  tr.TLSClient = [logf](const base::Context& c, std::unique_ptr<base::net::Conn> raw,
                        std::string_view serverName, std::string_view alpn) {
    return tracedTLS(logf, c, std::move(raw), serverName, alpn);
  };

  // Calls the transport directly, with no client above it to follow redirects, so a 302 is printed
  // like any other response.
  auto resp = tr.RoundTrip(*req);
  if (!resp) return base::Errorf("Transport.RoundTrip: %w", resp.error());
  std::string out = resp->Proto + " " + resp->Status + "\r\n";
  // A header with several values gives one line for each: two Set-Cookie values make two
  // "Set-Cookie: " lines.
  for (const auto& [k, vs] : resp->Header) {
    for (const auto& v : vs) out += k + ": " + v + "\r\n";
  }
  out += "\r\n";
  auto body = base::io::ReadAll(*resp->Body);
  // Closed before the read result is checked, so that the body is released on failure too.
  resp->Body->Close();
  // Nothing has been written yet, so a body that breaks off halfway prints neither headers nor a
  // partial body.
  if (!body) return body.error();
  out += *body;
  // The length is passed explicitly, so a binary body with zero bytes comes out whole; a short
  // count is reported as an error.
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) {
    return base::NewError("write error");
  }
  std::fflush(stdout);
  return nullptr;
}

}  // namespace cmd::larkspired
