// Latency of the relay regions when no STUN answer came: one HTTPS request over a fresh TLS
// connection to a relay node, and one ICMP echo, per region.

#include "net/netcheck/fallback.h"

#include <cerrno>

#include "base/defer.h"
#include "base/errno.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/http/transport.h"
#include "base/sync.h"
#include "net/netcheck/plan.h"
#include "net/netcheck/state.h"
#include "net/netns/netns.h"
#include "util/clientmetric/clientmetric.h"
#include "varu/varuhttp/varuhttp.h"

namespace net::netcheck {

namespace {

// One deadline shared by all pings of a run, while the HTTPS limit below applies to each region's
// request. Both hang off the run's context, so neither can outlast the run.
constexpr base::Duration kICMPTimeout = 1 * base::Second;
constexpr base::Duration kHTTPSTimeout = 5 * base::Second;
// How much of a latency answer's body is read.
constexpr size_t kMaxLatencyBody = 8192;

util::clientmetric::Metric* const kHTTPSMeasure =
    util::clientmetric::NewCounter("netcheck_https_measure");

// The TLS connection lent to the probe's HTTP transport; the probe keeps it and closes it.
class lentConn final : public base::net::Conn {
 public:
  // Holds a reference, so destroying the transport's object leaves the TLS connection itself
  // alive. The connection must outlive this object.
  explicit lentConn(base::net::Conn& c) : c_(c) {}
  base::io::IoResult Read(std::span<uint8_t> p) override { return c_.Read(p); }
  base::io::IoResult Write(std::span<const uint8_t> p) override { return c_.Write(p); }
  // Passed through, so the transport can close the shared connection early; the probe's own
  // deferred Close then comes second.
  base::Error Close() override { return c_.Close(); }
  base::Error CloseWrite() override { return c_.CloseWrite(); }
  base::Error SetReadDeadline(base::Time t) override { return c_.SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return c_.SetWriteDeadline(t); }
  base::net::Addr LocalAddr() const override { return c_.LocalAddr(); }
  base::net::Addr RemoteAddr() const override { return c_.RemoteAddr(); }

 private:
  base::net::Conn& c_;
};

// Stores d for id when id has no entry yet or d is not greater than it.
void StoreFallbackLatency(RegionLatency& m, VARURegionID id, base::Duration d) {
  // Keeps the smaller value, so the order in which ICMP and HTTPS finish does not matter: 30 ms
  // and 80 ms leave 30 ms either way.
  auto it = m.find(id);
  if (it == m.end() || it->second >= d) m[id] = d;
}

}  // namespace

// Dials first and times only the request that follows, so DNS, TCP connect and TLS handshake are
// not part of the latency. The deferred steps run in reverse order: body, connection, region
// client, context.
base::Result<std::pair<base::Duration, base::netip::Addr>> measureHTTPSLatency(
    Client& c, const base::Context& runCtx, const larkcfg::VARURegion& reg) {
  kHTTPSMeasure->Add(1);
  auto [ctx, cancel] = base::WithTimeout(runCtx, kHTTPSTimeout);
  base::Defer done([&] { cancel(); });

  auto dc = varu::varuhttp::Client::NewRegionClient({}, c.Logf, c.NetMon, nullptr);
  dc->TLSConfig = c.varuTLSConfig_;
  base::Defer closeClient([&] { dc->Close(); });
  auto dialed = dc->DialRegionTLS(ctx, reg);
  if (!dialed) return base::Unexpected(dialed.error());
  std::unique_ptr<base::tls::Conn> tc = std::move(dialed->conn);
  base::Defer closeConn([&] { tc->Close(); });

  base::net::Addr ra = tc->RemoteAddr();
  // The caller derives the report's IPv4 and IPv6 flags from this address, so a remote end without
  // a TCP IP address is an error.
  if (!ra.IsIP() || !ra.Network.starts_with("tcp")) {
    return base::Unexpected(base::Errorf("no unexpected RemoteAddr %#v", ra));
  }
  base::netip::Addr ip = ra.IP.Addr().Unmap();

  // The transport may use only this one connection, already through TLS.
  auto tr = std::make_shared<base::http::Transport>();
  // Lets the first dial through and refuses the next. A request that needed a second connection
  // fails instead of adding connection setup to the measured time.
  bool lent = false;
  tr->Dial = [&](const base::Context&, std::string_view,
                 std::string_view) -> base::Result<std::unique_ptr<base::net::Conn>> {
    if (lent) return base::Unexpected(base::NewError("only one conn expected"));
    lent = true;
    return std::make_unique<lentConn>(*tc);
  };
  // The URL is https, so the transport would start TLS on what Dial returned. That connection is
  // already through its handshake, so it is handed back as it is.
  tr->TLSClient = [](const base::Context&, std::unique_ptr<base::net::Conn> raw, std::string_view,
                     std::string_view) -> base::Result<base::http::TLSConn> {
    return base::http::TLSConn{std::move(raw), {}};
  };
  base::http::Client hc;
  hc.Transport = tr;

  auto req = base::http::NewRequest(ctx, "GET",
                                    "https://" + dialed->node.HostName + "/varu/latency-check");
  if (!req) return base::Unexpected(req.error());
  base::Time t0 = c.timeNow();
  auto resp = hc.Do(*req);
  if (!resp) return base::Unexpected(resp.error());
  // Taken when the response head is there, before the body is read, so the body's size does not
  // count.
  base::Duration latency = c.timeNow().Sub(t0);
  base::Defer closeBody([&] {
    if (resp->Body) resp->Body->Close();
  });
  if (resp->StatusCode > 299) {
    return base::Unexpected(
        base::Errorf("unexpected status code: %d (%s)", resp->StatusCode, resp->Status));
  }
  if (resp->Body) {
    // A failed read discards the measurement even though the latency is already known. Bytes
    // beyond the limit are left unread.
    base::io::LimitedReader lr(*resp->Body, kMaxLatencyBody);
    if (auto body = base::io::ReadAll(lr); !body) return base::Unexpected(body.error());
  }
  return std::pair(latency, ip);
}

// Pings all regions in parallel over one Pinger and returns when the last task ends. The tasks
// refer to locals of this function, so the wait must come before the deferred close and cancel.
void measureAllICMPLatency(Client& c, const base::Context& runCtx, reportState& rs,
                           const std::vector<const larkcfg::VARURegion*>& regions) {
  if (regions.empty()) return;
  auto [ctx, cancel] = base::WithTimeout(runCtx, kICMPTimeout);
  base::Defer done([&] { cancel(); });
  auto p = net::ping::Pinger::New(ctx, c.Logf, net::netns::Listener(c.Logf, c.NetMon));
  base::Defer closePinger([&] { p->Close(); });
  c.logf("UDP is blocked, trying ICMP");
  base::WaitGroup wg;
  for (const larkcfg::VARURegion* reg : regions) {
    wg.Go([&, reg, ctx = ctx] {
      auto r = measureICMPLatency(c, ctx, *reg, *p);
      if (!r) {
        c.logf("[v1] measuring ICMP latency of %v (%d): %v", reg->RegionCode, reg->RegionID.value(),
               r.error());
        return;
      }
      // No value means that ICMP could not be used for this region, which is not a failure:
      // nothing is logged or stored.
      if (!*r) return;
      c.logf("[v1] ICMP latency of %v (%d): %v", reg->RegionCode, reg->RegionID.value(), **r);
      // Locked only after the ping, so that the pings overlap. The HTTPS tasks write the same
      // report under this mutex.
      std::lock_guard lk(rs.mu);
      StoreFallbackLatency(rs.report.RegionLatency, reg->RegionID, **r);
      // The pings go to addresses looked up with probeIPv4, so an answer proves IPv4.
      rs.report.IPv4 = true;
      rs.report.ICMPv4 = true;
    });
  }
  wg.Wait();
}

base::Result<std::optional<base::Duration>> measureICMPLatency(Client& c, const base::Context& ctx,
                                                               const larkcfg::VARURegion& reg,
                                                               net::ping::Pinger& p) {
  const larkcfg::VARUNode* n = nullptr;
  if (reg.Nodes) {
    // Takes the first entry that is present; a node that then fails is not replaced by the next
    // one.
    for (const auto& node : *reg.Nodes) {
      if (node) {
        n = &*node;
        break;
      }
    }
  }
  if (!n) {
    return base::Unexpected(
        base::Errorf("no nodes for region %d (%v)", reg.RegionID.value(), reg.RegionCode));
  }
  if (n->STUNPort < 0) return std::optional<base::Duration>();
  // Port 0 becomes the default STUN port inside nodeAddrPort, but only the address part is used
  // here.
  auto addr = c.nodeAddrPort(ctx, *n, 0, probeIPv4);
  if (!addr) return base::Unexpected(base::Errorf("no address for node %v (v4-for-icmp)", n->Name));
  auto d = p.Send(ctx, addr->Addr(),
                  std::span(reinterpret_cast<const uint8_t*>(n->Name.data()), n->Name.size()));
  if (!d) {
    // A system that forbids ICMP sockets would fail for every region, so EPERM becomes "no value"
    // and the caller stays quiet.
    if (base::ErrnoOf(d.error()) == EPERM) {
      return std::optional<base::Duration>();
    }
    return base::Unexpected(d.error());
  }
  return std::optional<base::Duration>(*d);
}

void measureFallbacks(Client& c, const base::Context& runCtx, reportState& rs,
                      const larkcfg::VARUMap& dm) {
  std::vector<const larkcfg::VARURegion*> regions;
  {
    // Held only while choosing the regions. It has to be released before the tasks start, because
    // they lock the same mutex to store their results.
    std::lock_guard lk(rs.mu);
    if (dm.Regions) {
      for (const auto& [id, reg] : *dm.Regions) {
        if (!reg || reg->Avoid || reg->NoMeasureNoHome) continue;
        if (rs.report.RegionLatency.contains(id)) continue;
        bool relay = false;
        if (reg->Nodes) {
          // A region qualifies with at least one node that is not STUN-only, since the others
          // offer no relay to ask over HTTPS.
          for (const auto& n : *reg->Nodes) relay = relay || (n && !n->STUNOnly);
        }
        // Points into the map, which must therefore stay alive until the wait at the end.
        if (relay) regions.push_back(&*reg);
      }
    }
  }
  if (regions.empty()) return;
  base::WaitGroup wg;
  // ICMP runs beside the HTTPS requests, not before them, so the slower of the two sets the
  // duration. OnlyTCP443 rules ICMP out.
  if (!rs.opts.OnlyTCP443) wg.Go([&] { measureAllICMPLatency(c, runCtx, rs, regions); });
  c.logf("netcheck: UDP is blocked, trying HTTPS");
  for (const larkcfg::VARURegion* reg : regions) {
    wg.Go([&, reg] {
      auto r = measureHTTPSLatency(c, runCtx, *reg);
      if (!r) {
        c.logf("[v1] netcheck: measuring HTTPS latency of %v (%d): %v", reg->RegionCode,
               reg->RegionID.value(), r.error());
        return;
      }
      auto [d, ip] = *r;
      std::lock_guard lk(rs.mu);
      StoreFallbackLatency(rs.report.RegionLatency, reg->RegionID, d);
      // The address was unmapped by the probe, so an IPv4-mapped peer counts as IPv4 here.
      if (ip.Is4()) rs.report.IPv4 = true;
      if (ip.Is6()) rs.report.IPv6 = true;
    });
  }
  wg.Wait();
}

}  // namespace net::netcheck
