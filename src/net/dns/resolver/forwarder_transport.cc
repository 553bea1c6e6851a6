// The forwarder's transports: plain DNS over UDP with a TCP fallback, DNS over TCP, and DNS over
// HTTPS (to public or configured servers, and to a peer's peer API).
#include <atomic>

#include "base/format.h"
#include "base/http/url.h"
#include "base/io/io.h"
#include "base/net/net.h"
#include "control/controlknobs/controlknobs.h"
#include "envknob/envknob.h"
#include "net/dns/publicdns/publicdns.h"
#include "net/dns/resolver/edns.h"
#include "net/dns/resolver/forwarder.h"
#include "net/dnscache/dnscache.h"
#include "net/lkdial/lkdial.h"
#include "util/clientmetric/clientmetric.h"
#include "util/race/race.h"
#include "version/version.h"

namespace net::dns::resolver {

const base::Error& errServerFailure = base::Sentinel("response code indicates server issue");
const base::Error& errRefused = base::Sentinel("response code indicates refusal");
const base::Error& errTxidMismatch = base::Sentinel("txid doesn't match");

std::string rcodeResponseError::Message() const { return Unwrap().String(); }
base::Error rcodeResponseError::Unwrap() const {
  return rcode == 2 ? errServerFailure : errRefused;
}

void closePool::Add(const void* key, std::function<void()> closeFn) {
  std::lock_guard lk(mu_);
  if (closed_) {
    closeFn();
    return;
  }
  m_.emplace_back(key, std::move(closeFn));
}

void closePool::Remove(const void* key) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  std::erase_if(m_, [&](const auto& e) { return e.first == key; });
}

void closePool::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  for (auto& [k, f] : m_) f();
  m_.clear();
}

namespace {

#define FWD_COUNTER(var, name) auto* var = util::clientmetric::NewCounter(name)
FWD_COUNTER(metricErrorType, "dns_query_fwd_error_type");
FWD_COUNTER(metricTruncated, "dns_query_fwd_truncated");
FWD_COUNTER(metricUDP, "dns_query_fwd_udp");
FWD_COUNTER(metricUDPWrote, "dns_query_fwd_udp_wrote");
FWD_COUNTER(metricUDPDropSrc, "dns_query_fwd_udp_drop_src");
FWD_COUNTER(metricUDPErrorWrite, "dns_query_fwd_udp_error_write");
FWD_COUNTER(metricUDPErrorServer, "dns_query_fwd_udp_error_server");
FWD_COUNTER(metricUDPErrorRefused, "dns_query_fwd_udp_error_refused");
FWD_COUNTER(metricUDPErrorTxid, "dns_query_fwd_udp_error_txid");
FWD_COUNTER(metricUDPErrorRead, "dns_query_fwd_udp_error_read");
FWD_COUNTER(metricUDPSuccess, "dns_query_fwd_udp_success");
FWD_COUNTER(metricTCP, "dns_query_fwd_tcp");
FWD_COUNTER(metricTCPWrote, "dns_query_fwd_tcp_wrote");
FWD_COUNTER(metricTCPErrorWrite, "dns_query_fwd_tcp_error_write");
FWD_COUNTER(metricTCPErrorServer, "dns_query_fwd_tcp_error_server");
FWD_COUNTER(metricTCPErrorRefused, "dns_query_fwd_tcp_error_refused");
FWD_COUNTER(metricTCPErrorTxid, "dns_query_fwd_tcp_error_txid");
FWD_COUNTER(metricTCPErrorRead, "dns_query_fwd_tcp_error_read");
FWD_COUNTER(metricTCPSuccess, "dns_query_fwd_tcp_success");
FWD_COUNTER(metricDoH, "dns_query_fwd_doh");
FWD_COUNTER(metricDoHErrorStatus, "dns_query_fwd_doh_error_status");
FWD_COUNTER(metricDoHErrorContentType, "dns_query_fwd_doh_error_content_type");
FWD_COUNTER(metricDoHErrorTransport, "dns_query_fwd_doh_error_transport");
FWD_COUNTER(metricDoHErrorBody, "dns_query_fwd_doh_error_body");
#undef FWD_COUNTER

const auto knobSkipTCPRetry = envknob::RegisterBool("LK_DNS_FORWARD_SKIP_TCP_RETRY");

constexpr size_t kMaxResponseBytes = 4095;  // kept of a UDP answer
constexpr size_t kUDPBuf = 4096;            // a datagram that fills it counts as truncated
constexpr size_t kMaxDoHBody = 65535;       // the largest DNS message
constexpr size_t kHeaderLen = 12;

std::atomic<uint64_t> sendSeq{0};

std::span<uint8_t> mut(std::string& s) { return {reinterpret_cast<uint8_t*>(s.data()), s.size()}; }
std::span<const uint8_t> view(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
uint16_t be16(std::string_view s) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[0]) << 8) | static_cast<uint8_t>(s[1]));
}
bool hasTC(std::string_view s) { return s.size() >= kHeaderLen && (s[2] & 0x02) != 0; }

// The query's type and name length, for verbose logs.
std::pair<uint16_t, size_t> queryTypeAndNameLen(std::string_view q) {
  util::dnsname::FQDN n;
  uint16_t t = 0;
  (void)nameFromQuery(view(q), n, t);
  return {t, n.String().size()};
}

base::netip::AddrPort unmapped(const base::netip::AddrPort& ap) {
  if (!ap.Addr().Is4In6()) return ap;
  return base::netip::AddrPortFrom(ap.Addr().Unmap(), ap.Port());
}

// Keeps c in the query's pool while in scope, so the query's end closes it, and closes it when
// the attempt's own context ends first (a race lost while this attempt blocks in a read); closes
// it on exit.
template <class C>
class pooled {
 public:
  pooled(const base::Context& ctx, closePool& p, std::shared_ptr<C> c) : p_(p), c_(std::move(c)) {
    p_.Add(c_.get(), [c = c_.get()] { c->Close(); });
    stopOnDone_ = base::AfterFunc(ctx, [c = c_] { c->Close(); });
  }
  ~pooled() {
    stopOnDone_();
    p_.Remove(c_.get());
    c_->Close();
  }
  pooled(const pooled&) = delete;
  pooled& operator=(const pooled&) = delete;

 private:
  closePool& p_;
  std::shared_ptr<C> c_;
  std::function<bool()> stopOnDone_;
};

// A datagram socket over a connected UDP stream of the userspace network stack: writes go to
// the stream whatever the address, reads report the upstream as the source.
class netstackPacketConn : public base::net::PacketConn {
 public:
  netstackPacketConn(std::unique_ptr<base::net::Conn> c, base::netip::AddrPort peer)
      : c_(std::move(c)), peer_(peer) {}
  base::Result<std::pair<size_t, base::netip::AddrPort>> ReadFrom(std::span<uint8_t> p) override {
    auto r = c_->Read(p);
    if (r.err) return base::Unexpected(r.err);
    return std::pair{r.n, peer_};
  }
  base::Result<size_t> WriteTo(std::span<const uint8_t> p, base::netip::AddrPort) override {
    auto r = c_->Write(p);
    if (r.err) return base::Unexpected(r.err);
    return r.n;
  }
  base::Error Close() override { return c_->Close(); }
  base::net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  base::Error SetReadDeadline(base::Time t) override { return c_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return c_->SetWriteDeadline(t); }

 private:
  std::unique_ptr<base::net::Conn> c_;
  base::netip::AddrPort peer_;
};

// One datagram: its length, source, and whether it was larger than buf (then cut to buf).
struct datagram {
  size_t n = 0;
  base::netip::AddrPort from;
  bool truncated = false;
};

base::Result<datagram> readDatagram(base::net::PacketConn& pc, std::span<uint8_t> buf) {
  if (auto* bc = dynamic_cast<base::net::BatchConn*>(&pc)) {
    base::net::Message m;
    m.Buf = buf;
    auto n = bc->ReadBatch(std::span(&m, 1));
    if (!n) return base::Unexpected(n.error());
    return datagram{m.N, m.Addr, m.Truncated};
  }
  auto r = pc.ReadFrom(buf);
  if (!r) return base::Unexpected(r.error());
  return datagram{r->first, r->second, false};
}

// An answer's SERVFAIL or REFUSED as an rcodeResponseError (taking ans), logged and counted;
// null for any other response code.
base::Error rcodeError(const types::logger::Logf& logf, const char* who, int rcode,
                       std::string& ans, util::clientmetric::Metric* servfail,
                       util::clientmetric::Metric* refused) {
  if (rcode != 2 && rcode != 5) return nullptr;
  if (rcode == 2) {
    logf("%s: response code indicating server failure: %d", who, rcode);
    servfail->Add(1);
  } else {
    logf("%s: response code indicating refusal: %d", who, rcode);
    refused->Add(1);
  }
  return base::Error(std::make_shared<rcodeResponseError>(rcode, std::move(ans)));
}

}  // namespace

std::optional<base::Result<std::string>> checkUDPAnswer(const types::logger::Logf& logf,
                                                        std::string_view buf, size_t n, bool cut,
                                                        const forwardQuery& fq) {
  n = std::min(n, buf.size());
  if (n < kHeaderLen) {
    logf("recv: packet too small (%d bytes)", n);
    return std::nullopt;
  }
  if (be16(buf) != fq.txid) {
    metricUDPErrorTxid->Add(1);
    return std::nullopt;
  }
  bool filled = cut || n >= kUDPBuf;
  std::string ans(buf.substr(0, std::min(n, kMaxResponseBytes)));
  if (auto err = rcodeError(logf, "sendUDP", ans[3] & 0x0f, ans, metricUDPErrorServer,
                            metricUDPErrorRefused)) {
    return base::Unexpected(err);
  }
  if (filled) ans[2] = static_cast<char>(ans[2] | 0x02);
  checkResponseSizeAndSetTC(mut(ans), view(fq.packet), fq.family);
  if (hasTC(ans)) metricTruncated->Add(1);
  clampEDNSSize(mut(ans), kMaxResponseBytes);
  metricUDPSuccess->Add(1);
  return ans;
}

base::Result<std::string> checkTCPAnswer(const types::logger::Logf& logf, std::string res,
                                         uint64_t txid) {
  // An answer without a full header carries ID 0 and counts as REFUSED.
  const bool full = res.size() >= kHeaderLen;
  if ((full ? be16(res) : 0) != txid) {
    metricTCPErrorTxid->Add(1);
    return base::Unexpected(errTxidMismatch);
  }
  if (auto err = rcodeError(logf, "sendTCP", full ? res[3] & 0x0f : 5, res, metricTCPErrorServer,
                            metricTCPErrorRefused)) {
    return base::Unexpected(err);
  }
  metricTCPSuccess->Add(1);
  return res;
}

bool forwarder::tcpRetriesOff() const {
  return knobSkipTCPRetry() || (knobs_ && knobs_->DisableDNSForwarderTCPRetries.load());
}

base::Result<std::string> forwarder::send(const base::Context& ctx,
                                          const std::shared_ptr<const forwardQuery>& fq,
                                          const resolverAndDelay& rd) {
  const auto& rr = rd.name;
  uint64_t seq = 0;
  std::pair<uint16_t, size_t> tn;
  if (verboseFwd_) {
    seq = sendSeq.fetch_add(1) + 1;
    tn = queryTypeAndNameLen(fq->packet);
    logf_("forwarder.send(%q, %d, %v, %d) from %v [%d] ...", rr.Addr, fq->txid, tn.first, tn.second,
          fq->src, seq);
  }
  auto res = [&]() -> base::Result<std::string> {
    const std::string& a = rr.Addr;
    if (a.starts_with("http://")) {
      auto c = dialer_ ? dialer_->PeerAPIHTTPClient() : nullptr;
      if (!c) return base::Unexpected(base::NewError("no peer API HTTP client"));
      auto r = sendDoH(ctx, a, *c, fq->packet);
      if (r) checkResponseSizeAndSetTC(mut(*r), view(fq->packet), fq->family);
      return r;
    }
    if (a.starts_with("https://")) {
      auto c = getDoHClientForResolver(rr);
      if (!c) {
        metricErrorType->Add(1);
        return base::Unexpected(base::Errorf(
            "cannot dial https:// resolver %q: no known IPs or bootstrap resolution", a));
      }
      auto r = sendDoH(ctx, a, *c, fq->packet);
      if (r) checkResponseSizeAndSetTC(mut(*r), view(fq->packet), fq->family);
      return r;
    }
    if (a.starts_with("tls://")) {
      metricErrorType->Add(1);
      return base::Unexpected(base::NewError("tls:// resolvers not supported yet"));
    }
    return sendPlain(ctx, fq, rr);
  }();
  if (verboseFwd_) {
    logf_("forwarder.send(%q, %d, %v, %d) from %v [%d] = %v, %v", rr.Addr, fq->txid, tn.first,
          tn.second, fq->src, seq, res ? res->size() : 0, res ? base::Error() : res.error());
  }
  return res;
}

base::Result<std::string> forwarder::sendPlain(const base::Context& ctx,
                                               const std::shared_ptr<const forwardQuery>& fq,
                                               const types::dnstype::Resolver& rr) {
  // The race runs under a child context of its own, cancelled when it returns.
  const bool isUDPQuery = fq->family == "udp";
  const bool skipTCP = tcpRetriesOff();
  auto explicitRetry = std::make_shared<std::atomic<bool>>(false);

  // The race's functions may outlive this call (until the query's pool closes their sockets),
  // so they hold the query, and the forwarder outlives them.
  taskStarted();
  std::shared_ptr<void> task(nullptr, [this](void*) { taskDone(); });
  auto primary = [this, fq, rr, isUDPQuery, skipTCP, explicitRetry,
                  task](const base::Context& c) -> base::Result<std::string> {
    auto res = sendUDP(c, *fq, rr);
    if (!res) return res;
    if (res->size() < kHeaderLen || !hasTC(*res) || isUDPQuery || skipTCP) return res;
    explicitRetry->store(true);
    return base::Unexpected(base::Error(std::make_shared<truncatedResponseError>(std::move(*res))));
  };
  auto fallback = [this, fq, rr, skipTCP,
                   task](const base::Context& c) -> base::Result<std::string> {
    if (skipTCP) {
      base::Select(base::OnDone(c, [] {}));
      return base::Unexpected(c.Err());
    }
    // The TCP answer goes back unchanged, also to a UDP client.
    return sendTCP(c, *fq, rr);
  };
  util::race::Race<std::string> race(isUDPQuery ? 2 * base::Second : base::Duration(),
                                     std::move(primary), std::move(fallback), *clock_);
  task.reset();
  auto res = race.Start(ctx);
  if (!res) {
    if (const auto* t = base::As<truncatedResponseError>(res.error())) res = t->res;
  }
  if (explicitRetry->load()) {
    if (res) {
      logf_("forwarder.send(%q): successfully retried via TCP", rr.Addr);
    } else {
      logf_("forwarder.send(%q): could not retry via TCP: %v", rr.Addr, res.error());
    }
  }
  return res;
}

base::Result<std::unique_ptr<base::net::PacketConn>> forwarder::dialUDP(
    const base::Context& ctx, const base::netip::AddrPort& peer) {
  const auto& ip = peer.Addr();
  if (dialer_ && dialer_->UseNetstackForIP && dialer_->UseNetstackForIP(ip)) {
    if (!dialer_->NetstackDialUDP) {
      return base::Unexpected(
          base::NewError("dialer not initialized correctly: no NetstackDialUDP"));
    }
    auto c = dialer_->NetstackDialUDP(ctx, peer);
    if (!c) return base::Unexpected(c.error());
    return std::unique_ptr<base::net::PacketConn>(
        std::make_unique<netstackPacketConn>(std::move(*c), peer));
  }
  // This platform does not bind sockets to an interface, so the link selector is not asked.
  auto pc = base::net::ListenPacket(ip.Is4() || ip.Is4In6() ? "udp4" : "udp6", ":0");
  if (!pc) {
    logf_("ListenPacket failed: %v", pc.error());
    return base::Unexpected(pc.error());
  }
  return std::move(*pc);
}

base::Result<std::string> forwarder::sendUDP(const base::Context& ctx, const forwardQuery& fq,
                                             const types::dnstype::Resolver& rr) {
  auto ipp = rr.IPPort();
  if (!ipp) {
    metricErrorType->Add(1);
    return base::Unexpected(base::Errorf("unrecognized resolver type %q", rr.Addr));
  }
  metricUDP->Add(1);
  const base::netip::AddrPort dst = unmapped(*ipp);
  auto pcr = dialUDP(ctx, dst);
  if (!pcr) return base::Unexpected(pcr.error());
  std::shared_ptr<base::net::PacketConn> pc = std::move(*pcr);
  pooled inPool(ctx, *fq.closeOnCtxDone, pc);

  if (auto w = pc->WriteTo(view(fq.packet), dst); !w) {
    metricUDPErrorWrite->Add(1);
    if (ctx.Err()) return base::Unexpected(ctx.Err());
    return base::Unexpected(w.error());
  }
  metricUDPWrote->Add(1);

  std::string buf(kUDPBuf, '\0');
  for (;;) {
    auto r = readDatagram(*pc, mut(buf));
    if (!r) {
      if (ctx.Err()) return base::Unexpected(ctx.Err());
      metricUDPErrorRead->Add(1);
      return base::Unexpected(r.error());
    }
    const datagram& d = *r;
    // The source is checked for cut datagrams too: otherwise any host that guesses the ID could
    // answer for the upstream with an oversized datagram.
    if (unmapped(d.from) != dst) {
      metricUDPDropSrc->Add(1);
      continue;
    }
    if (auto verdict = checkUDPAnswer(logf_, buf, d.n, d.truncated, fq)) {
      return std::move(*verdict);
    }
  }
}

base::Result<std::unique_ptr<base::net::Conn>> forwarder::dial(const base::Context& ctx,
                                                               std::string_view network,
                                                               std::string_view addr) {
  if (!dialer_) return base::net::Dial(ctx, network, addr);
  if (ShouldUseRoutes(knobs_)) return dialer_->UserDial(ctx, network, addr);
  return dialer_->SystemDial(ctx, network, addr);
}

base::Result<std::string> forwarder::sendTCP(const base::Context& parent, const forwardQuery& fq,
                                             const types::dnstype::Resolver& rr) {
  auto ipp = rr.IPPort();
  if (!ipp) {
    metricErrorType->Add(1);
    return base::Unexpected(base::Errorf("unrecognized resolver type %q", rr.Addr));
  }
  metricTCP->Add(1);
  auto [ctx, cancel] = base::WithTimeout(parent, 5 * base::Second);
  struct canceller {
    base::CancelFunc& c;
    ~canceller() { c(); }
  } cg{cancel};
  bool is4 = ipp->Addr().Is4() || ipp->Addr().Is4In6();
  auto cr = dial(ctx, is4 ? "tcp4" : "tcp6", unmapped(*ipp).String());
  if (!cr) return base::Unexpected(cr.error());
  std::shared_ptr<base::net::Conn> conn = std::move(*cr);
  pooled inPool(parent, *fq.closeOnCtxDone, conn);

  std::string out;
  out.reserve(fq.packet.size() + 2);
  out.push_back(static_cast<char>(fq.packet.size() >> 8));
  out.push_back(static_cast<char>(fq.packet.size() & 0xff));
  out += fq.packet;
  if (auto w = conn->Write(view(out)); w.err) {
    metricTCPErrorWrite->Add(1);
    if (ctx.Err()) return base::Unexpected(ctx.Err());
    return base::Unexpected(w.err);
  }
  metricTCPWrote->Add(1);

  std::string lenBuf(2, '\0');
  if (auto r = base::io::ReadFull(*conn, mut(lenBuf)); r.err) {
    metricTCPErrorRead->Add(1);
    if (ctx.Err()) return base::Unexpected(ctx.Err());
    return base::Unexpected(r.err);
  }
  std::string res(be16(lenBuf), '\0');
  if (auto r = base::io::ReadFull(*conn, mut(res)); r.err) {
    metricTCPErrorRead->Add(1);
    if (ctx.Err()) return base::Unexpected(ctx.Err());
    return base::Unexpected(r.err);
  }
  return checkTCPAnswer(logf_, std::move(res), fq.txid);
}

base::Result<std::string> forwarder::sendDoH(const base::Context& ctx, std::string_view url,
                                             base::http::Client& c, std::string_view packet) {
  metricDoH->Add(1);
  auto req = base::http::NewRequestWithString(ctx, "POST", url, std::string(packet));
  if (!req) {
    metricDoHErrorTransport->Add(1);
    return base::Unexpected(req.error());
  }
  req->Header.Set("Content-Type", "application/dns-message");
  req->Header.Set("Accept", "application/dns-message");
  req->Header.Set("User-Agent", "larkspired/" + version::Long());
  auto resp = c.Do(*req);
  if (!resp) {
    metricDoHErrorTransport->Add(1);
    return base::Unexpected(resp.error());
  }
  struct closer {
    base::http::Response& r;
    ~closer() { r.Body->Close(); }
  } cl{*resp};
  if (resp->StatusCode != 200) {
    metricDoHErrorStatus->Add(1);
    if (resp->StatusCode / 100 == 5) {
      return base::Unexpected(base::Errorf("%w: %s", errServerFailure, resp->Status));
    }
    return base::Unexpected(base::NewError(resp->Status));
  }
  if (auto ct = resp->Header.Get("Content-Type"); ct != "application/dns-message") {
    metricDoHErrorContentType->Add(1);
    return base::Unexpected(base::Errorf("unexpected response Content-Type %q", ct));
  }
  // A DNS message is at most 65,535 bytes; a longer body is refused unread.
  auto body = base::io::ReadAll(*resp->Body, kMaxDoHBody);
  if (!body) {
    metricDoHErrorBody->Add(1);
    return base::Unexpected(body.error());
  }
  if (hasTC(*body)) metricTruncated->Add(1);
  return body;
}

std::shared_ptr<base::http::Client> forwarder::newDoHClientLocked(
    const std::string& host, std::vector<base::netip::Addr> addrs) {
  auto res = std::make_shared<net::dnscache::Resolver>();
  res->SingleHost = host;
  res->SingleHostStaticResult = std::move(addrs);
  res->Logf = logf_;
  auto under = [this](const base::Context& ctx, std::string_view network, std::string_view addr) {
    return dial(ctx, network, addr);
  };
  auto dialFn = net::dnscache::Dialer(under, res);
  auto t = std::make_shared<base::http::Transport>();
  t->Dial = [dialFn](const base::Context& ctx, std::string_view network,
                     std::string_view addr) -> base::Result<std::unique_ptr<base::net::Conn>> {
    if (!network.starts_with("tcp")) {
      return base::Unexpected(base::Errorf("unexpected network %q", network));
    }
    return dialFn(ctx, network, addr);
  };
  t->TLSClientConfig.MinVersion = base::tls::VersionTLS13;
  if (dohTLS_) dohTLS_(t->TLSClientConfig);
  t->IdleConnTimeout = 10 * base::Second;
  t->ResponseHeaderTimeout = 10 * base::Second;
  t->MaxIdleConnsPerHost = 1;
  // ALPN offers "h2" and "http/1.1": where the server picks h2, one TLS connection carries every
  // query; a server that speaks only HTTP/1.1 is asked over HTTP/1.1.
  t->TryHTTP2 = true;
  auto c = std::make_shared<base::http::Client>();
  c->Transport = t;
  return c;
}

std::shared_ptr<base::http::Client> forwarder::getDoHClientForResolver(
    const types::dnstype::Resolver& rr) {
  std::lock_guard lk(mu_);
  auto tableIPs = net::dns::publicdns::DoHIPsOfBase(rr.Addr);
  std::string key = rr.Addr;
  if (!rr.BootstrapResolution.empty() && tableIPs.empty()) {
    key.push_back('\0');
    for (size_t i = 0; i < rr.BootstrapResolution.size(); i++) {
      if (i) key += ",";
      key += rr.BootstrapResolution[i].String();
    }
  }
  if (auto it = dohClient_.find(key); it != dohClient_.end()) return it->second;
  auto u = base::http::ParseURL(rr.Addr);
  if (!u) return nullptr;
  std::string host = u->Hostname();
  std::vector<base::netip::Addr> addrs = tableIPs;
  if (addrs.empty()) addrs = rr.BootstrapResolution;
  if (addrs.empty()) {
    auto ip = base::netip::ParseAddr(host);
    if (!ip) return nullptr;
    addrs.push_back(*ip);
  }
  auto c = newDoHClientLocked(host, std::move(addrs));
  dohClient_[key] = c;
  return c;
}

}  // namespace net::dns::resolver
