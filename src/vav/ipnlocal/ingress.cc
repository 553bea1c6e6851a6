// Rurazo ingress: the peer API path through which an ingress peer hands this node a public
// client's TCP stream, and the hand-off of that stream to the serve handler of its target port.
#include <cstring>

#include "base/http/handler.h"
#include "base/http/status.h"
#include "base/net/forwarding_conn.h"
#include "base/net/net.h"
#include "larkcfg/peercap/peercap.h"
#include "util/clientmetric/clientmetric.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/peerapi.h"
#include "vav/ipnlocal/peerapi_handlers.h"

namespace ipnlocal {

namespace {

// Counts requests on entry to handleServeIngress, before the first check, so refused ones are
// included. The test looks the counter up by this same name.
auto* metricIngressCalls = util::clientmetric::NewCounter("peerapi_ingress");

constexpr std::string_view kSwitchingProtocols = "HTTP/1.1 101 Switching Protocols\r\n\r\n";

// A connection taken over from the HTTP server: the bytes the server had read ahead come
// before anything read from the connection itself.
class takenOverConn final : public base::net::ForwardingConn<> {
 public:
  takenOverConn(std::unique_ptr<base::net::Conn> c, std::string buffered)
      : ForwardingConn(std::move(c)), buffered_(std::move(buffered)) {}

  base::io::IoResult Read(std::span<uint8_t> p) override {
    // One Read never mixes the two sources: while read-ahead bytes remain it returns those alone,
    // even if p has room for more. With 10 bytes buffered and a p of 4, the reads give 4, 4 and 2,
    // and the next one goes to the connection.
    if (off_ < buffered_.size()) {
      const size_t n = std::min(p.size(), buffered_.size() - off_);
      std::memcpy(p.data(), buffered_.data() + off_, n);
      off_ += n;
      return {n, nullptr};
    }
    return c_->Read(p);
  }

 private:
  std::string buffered_;
  size_t off_ = 0;  // of buffered_, already read
};

// A port in decimal digits only that fits in 16 bits.
std::optional<uint16_t> parsePort(std::string_view s) {
  // Five characters at most keep v at 99999 or less, so the sum below cannot overflow before the
  // range check. "99999" passes the loop and fails on 0xffff, "-1" fails on its sign, and "0443"
  // gives 443.
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v > 0xffff) return std::nullopt;
  return uint16_t(v);
}

}  // namespace

void handleServeIngress(PeerAPIHandler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  metricIngressCalls->Add(1);
  const types::logger::Logf logf = h.Logf();
  auto refuse = [&](std::string_view reason, int code) {
    logf("ingress: bad request from %v: %s", h.RemoteAddr(), reason);
    base::http::Error(w, reason, code);
  };
  // A handler of another type gives null here and is refused just like a peer without the
  // capability. This check precedes the method and the headers, so such a peer gets 403 whatever
  // else it sent.
  const auto* ph = dynamic_cast<const peerAPIHandler*>(&h);
  if (ph == nullptr || !ph->canIngress()) {
    logf("ingress: denied; no ingress cap from %v", h.RemoteAddr());
    base::http::Error(w, "denied; no ingress cap", base::http::StatusForbidden);
    return;
  }
  if (r.Method != "POST") return refuse("only POST allowed", base::http::StatusMethodNotAllowed);

  const std::string srcText = r.Header.Get("Larkspire-Ingress-Src");
  if (srcText.empty()) {
    return refuse("Larkspire-Ingress-Src header not set", base::http::StatusBadRequest);
  }
  auto src = base::netip::ParseAddrPort(srcText);
  if (!src) {
    return refuse("Larkspire-Ingress-Src header invalid; want ip:port",
                  base::http::StatusBadRequest);
  }
  const std::string target = r.Header.Get("Larkspire-Ingress-Target");
  if (target.empty()) {
    return refuse("Larkspire-Ingress-Target header not set", base::http::StatusBadRequest);
  }
  // Only the host:port shape is checked here. The port is still text: "n1.net.example:99999"
  // passes and is left for parsePort in HandleIngressTCPConn.
  if (!base::net::SplitHostPort(target)) {
    return refuse("Larkspire-Ingress-Target header invalid; want host:port",
                  base::http::StatusBadRequest);
  }

  LocalBackend& b = h.LocalBackend();
  // Must run only after the last check, since w can carry no HTTP error once the connection is
  // taken over. It captures this function's locals by reference, so it is valid only during the
  // HandleIngressTCPConn call below.
  auto getConn = [&]() -> std::optional<vav::FunnelConn> {
    auto hj = w.Hijack();
    if (!hj) {
      // Without the connection, w can still answer, so the 500 is written here. The empty result
      // tells HandleIngressTCPConn to stop without calling refuse, which would write a second
      // answer.
      b.Logf()("peerapi: ingress: failed hijacking conn");
      base::http::Error(w, "failed hijacking conn", base::http::StatusInternalServerError);
      return std::nullopt;
    }
    // The peer relays the client's bytes once it reads this line; a failed write shows up
    // as a failed stream.
    (void)hj->Conn->Write(std::span(reinterpret_cast<const uint8_t*>(kSwitchingProtocols.data()),
                                    kSwitchingProtocols.size()));
    // The read-ahead bytes must travel with the connection: a peer that sends the client's bytes
    // right behind its request may have had them read by the HTTP server already, and dropping
    // them would cut off the start of the stream.
    return vav::FunnelConn{
        .Conn = std::make_unique<takenOverConn>(std::move(hj->Conn), std::move(hj->Buffered)),
        .Target = target,
        .Src = *src};
  };
  b.HandleIngressTCPConn(h.Peer(), target, *src, getConn,
                         [&] { base::http::Error(w, "denied", base::http::StatusForbidden); });
}

// Each path calls exactly one of refuse and getConn: refuse while the request can still be
// answered over HTTP, getConn once a handler is known.
void LocalBackend::HandleIngressTCPConn(
    const larkcfg::NodeView& ingressPeer, const vav::HostPort& target,
    const base::netip::AddrPort& srcAddr,
    const std::function<std::optional<vav::FunnelConn>()>& getConn,
    const std::function<void()>& refuse) {
  const types::logger::Logf logf = types::logger::WithPrefix(logf_, "handleIngress: ");
  vav::ServeConfigView sc;
  {
    // mu_ covers only the copy of the view; the checks, the logging and the handler below run
    // without it.
    std::lock_guard lock(mu_);
    sc = serveConfig_;
  }
  if (!sc.Valid()) {
    logf("got ingress conn w/o serveConfig; rejecting");
    return refuse();
  }
  if (!sc.HasFunnelForTarget(target)) {
    logf("got ingress conn for unconfigured %q; rejecting", target);
    return refuse();
  }
  // An allowed target may still carry an unusable port, because the configuration key is plain
  // text: with "n1.net.example:99999" set to true, the check above passes and parsePort refuses.
  auto hp = base::net::SplitHostPort(target);
  std::optional<uint16_t> port = hp ? parsePort(hp->second) : std::nullopt;
  if (!port) {
    logf("got ingress conn for bad target %q; rejecting", target);
    return refuse();
  }
  // hp can be read without a test, since port is set only when the split succeeded.
  auto flow =
      std::make_shared<const funnelFlow>(funnelFlow{.Host = hp->first, .IngressPeer = ingressPeer});
  // Looked up before getConn so that an allowed port without a handler still gets an HTTP refusal
  // instead of a 101 followed by a dead stream.
  TCPConnHandler handler = tcpHandlerForServe(*port, srcAddr, std::move(flow));
  if (!handler) {
    logf("[unexpected] no matching ingress serve handler for %v to port %v", srcAddr, *port);
    return refuse();
  }
  std::optional<vav::FunnelConn> fc = getConn();
  if (!fc) {
    logf("getConn didn't complete from %v to port %v", srcAddr, *port);
    return;
  }
  handler(std::move(fc->Conn));
}

}  // namespace ipnlocal
