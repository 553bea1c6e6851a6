#include "vav/localapi/varuregion/varuregion.h"

#include <array>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/defer.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/net/lookup.h"
#include "base/net/net.h"
#include "base/netip/netip.h"
#include "base/tls/tls.h"
#include "net/netmon/netmon.h"
#include "net/netns/netns.h"
#include "net/stun/stun.h"
#include "net/tlsdial/tlsdial.h"
#include "types/key/node.h"
#include "varu/varuhttp/varuhttp.h"

namespace localapi::varuregion {

namespace {

using larkcfg::VARUNode;
using larkcfg::VARURegion;

// The captive-portal GET and the STUN wait each have this long; a server that accepts and
// never answers must not hold the check (and the LocalAPI request) open.
constexpr base::Duration kProbeTimeout = 5 * base::Second;
constexpr uint32_t kSTUNMagicCookie = 0x2112A442;

class Report {
 public:
  template <class... A>
  void Info(std::string_view f, const A&... a) {
    add(rep_.Info, base::Sprintf(f, a...));
  }
  template <class... A>
  void Warn(std::string_view f, const A&... a) {
    add(rep_.Warnings, base::Sprintf(f, a...));
  }
  template <class... A>
  void Error(std::string_view f, const A&... a) {
    add(rep_.Errors, base::Sprintf(f, a...));
  }
  vav::ipnstate::DebugVARURegionReport Take() { return std::move(rep_); }

 private:
  static void add(std::optional<std::vector<std::string>>& l, std::string s) {
    if (!l) l.emplace();
    l->push_back(std::move(s));
  }
  vav::ipnstate::DebugVARURegionReport rep_;
};

// The TLS client settings for one node: the system settings for its HostName, verified
// against a certificate pin or another expected name when CertName says so.
base::tls::Config tlsConfigForNode(const VARUNode& n) {
  base::tls::Config cfg = net::tlsdial::Config(nullptr, nullptr);
  cfg.ServerName = n.HostName;
  constexpr std::string_view kPin = "sha256-raw:";
  std::string_view cert = n.CertName;
  if (cert.empty() || cert == cfg.ServerName) return cfg;
  if (cert.starts_with(kPin)) {
    net::tlsdial::SetConfigExpectedCertHash(cfg, cert.substr(kPin.size()));
  } else {
    net::tlsdial::SetConfigExpectedCert(cfg, cert);
  }
  return cfg;
}

// One leg of the TCP and TLS check; true when the TLS handshake succeeded.
bool checkTLSLeg(const base::Context& ctx, Report& rep, const VARUNode& n, bool v6, int port) {
  const std::string& ip = v6 ? n.IPv6 : n.IPv4;
  const std::string addr =
      base::net::JoinHostPort(ip.empty() ? n.HostName : ip, std::to_string(port));
  const char* family = v6 ? "IPv6" : "IPv4";
  auto conn = base::net::Dialer{}.Dial(ctx, v6 ? "tcp6" : "tcp4", addr);
  if (!conn) {
    rep.Error("Error connecting to node %q @ %q over %s: %v", n.HostName, addr, family,
              conn.error());
    return false;
  }
  std::unique_ptr<base::tls::Conn> tc = base::tls::Client(std::move(*conn), tlsConfigForNode(n));
  base::Error err = tc->Handshake(ctx);
  (void)tc->Close();
  if (err) {
    rep.Error("Error upgrading connection to node %q @ %q to TLS over %s: %v", n.HostName, addr,
              family, err);
    return false;
  }
  return true;
}

// The TCP and TLS check over both families; whether the node is reachable at all.
bool checkTLS(const base::Context& ctx, Report& rep, const VARUNode& n) {
  const int port = n.VARUPort == 0 ? 443 : n.VARUPort;
  const bool v4 = checkTLSLeg(ctx, rep, n, false, port);
  const bool v6 = checkTLSLeg(ctx, rep, n, true, port);
  if (v6 && !v4) rep.Warn("Node %q only has IPv6 connectivity, not IPv4", n.HostName);
  if (v4 && v6) rep.Info("Node %q has working IPv4 and IPv6 connectivity", n.HostName);
  return v4 || v6;
}

// A GET of the node's port-80 probe page; false when the request could not even be built.
bool checkCaptivePortal(Report& rep, const VARUNode& n) {
  const std::string url =
      base::Sprintf("http://%s/generate_204?t=%d", n.HostName, base::Now().Unix());
  auto req = base::http::NewRequest(base::Background(), "GET", url);
  if (!req) {
    rep.Warn("Internal error creating request for captive portal check: %v", req.error());
    return false;
  }
  req->Header.Set("Cache-Control", "no-cache, no-store, must-revalidate, no-transform, max-age=0");
  base::http::Client c;
  c.Timeout = kProbeTimeout;
  auto resp = c.Do(*req);
  if (!resp) {
    rep.Warn("Error making request to the captive portal check %q; is port 80 blocked?", url);
  } else if (resp->Body) {
    (void)resp->Body->Close();
  }
  return true;
}

// Five VARU logins to the node alone, each with a fresh client but one throw-away key.
void checkVARU(const base::Context& ctx, Report& rep, const VARURegion& region, const VARUNode& n,
               const CheckEnv& env, const std::shared_ptr<net::netmon::Monitor>& netMon) {
  const types::key::NodePrivate key = types::key::NewNode();
  VARURegion one;
  one.RegionID = region.RegionID;
  one.RegionCode = region.RegionCode;
  one.RegionName = region.RegionName;
  one.Nodes.emplace().push_back(n);
  std::set<types::key::NodePublic> serverKeys;
  for (int i = 0; i < 5; i++) {
    auto c = varu::varuhttp::Client::NewRegionClient(key, env.Logf, netMon, [one] { return one; });
    if (base::Error err = c->Connect(ctx)) {
      rep.Error("Error connecting to node %q @ try %d: %v", n.HostName, i, err);
    } else {
      if (serverKeys.empty()) {
        rep.Info("Successfully established a VARU connection with node %q", n.HostName);
      }
      serverKeys.insert(c->ServerPublicKey());
    }
    (void)c->Close();
  }
  if (serverKeys.size() >= 2) {
    rep.Error(
        "Received multiple server public keys (%d); is the VARU server behind a load "
        "balancer?",
        serverKeys.size());
  }
}

// Whether b is a binding response to tx; its mapped address when it is.
std::optional<base::netip::AddrPort> stunAnswer(std::span<const uint8_t> b,
                                                const net::stun::TxID& tx) {
  if (b.size() < 20 || (b[0] & 0xC0) != 0) return std::nullopt;
  const uint32_t cookie = uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
  if (cookie != kSTUNMagicCookie) return std::nullopt;
  auto r = net::stun::ParseResponse(b);
  if (!r || r->tx != tx) return std::nullopt;
  return r->addr;
}

// One STUN binding request over IPv4 from a socket of the check's own.
void checkSTUN(Report& rep, const VARUNode& n, const CheckEnv& env,
               const std::shared_ptr<net::netmon::Monitor>& netMon) {
  // A negative port is how a map says the node serves no STUN.
  if (n.STUNPort < 0) return;
  auto pc = net::netns::Listener(env.Logf, netMon).ListenPacket("udp4", ":0");
  if (!pc) {
    rep.Error("Error creating IPv4 STUN listener: %v", pc.error());
    return;
  }
  base::Defer closeSocket([&] { (void)(*pc)->Close(); });
  // From here every wait shares one 5 s bound, whatever the request's own deadline.
  const base::Time deadline = base::Now().Add(kProbeTimeout);
  auto [wait, cancel] = base::WithDeadline(base::Background(), deadline);
  base::Defer stopWait([&] { cancel(); });
  base::netip::Addr ip;
  if (!n.IPv4.empty()) {
    auto a = base::netip::ParseAddr(n.IPv4);
    if (!a) return;
    ip = *a;
  } else {
    auto ips = base::net::LookupIP(wait, "ip4", n.HostName);
    if (!ips || ips->empty()) {
      rep.Error("Error resolving node %q IPv4 addresses: %v", n.HostName,
                ips ? base::NewError("no IPv4 address") : ips.error());
      return;
    }
    ip = ips->front();
  }
  const int port = n.STUNPort == 0 ? net::stun::kDefaultPort : n.STUNPort;
  const base::netip::AddrPort dst = base::netip::AddrPortFrom(ip, uint16_t(port));
  const net::stun::TxID tx = net::stun::NewTxID();
  if (auto w = (*pc)->WriteTo(net::stun::Request(tx), dst); !w) {
    rep.Error("Error sending IPv4 STUN packet to %v (%q): %v", dst.String(), n.HostName, w.error());
    return;
  }
  (void)(*pc)->SetReadDeadline(deadline);
  std::vector<uint8_t> buf(64 << 10);
  std::optional<base::netip::AddrPort> got;
  while (!got) {
    auto r = (*pc)->ReadFrom(buf);
    if (!r) break;  // the 5 s are up, or the socket failed
    got = stunAnswer(std::span(buf.data(), r->first), tx);
  }
  if (got) {
    rep.Info("Node %q returned IPv4 STUN response: %v", n.HostName, got->String());
  } else {
    rep.Warn("Node %q did not return an IPv4 STUN response", n.HostName);
  }
}

// The region that region names: an ID when it parses as one, else the first code match.
const VARURegion* findRegion(const larkcfg::VARUMap& dm, std::string_view region) {
  if (!dm.Regions) return nullptr;
  if (auto id = larkcfg::ParseVARURegionID(region)) {
    auto it = dm.Regions->find(*id);
    return it != dm.Regions->end() && it->second ? &*it->second : nullptr;
  }
  for (const auto& [id, r] : *dm.Regions) {
    if (r && r->RegionCode == region) return &*r;
  }
  return nullptr;
}

}  // namespace

vav::ipnstate::DebugVARURegionReport CheckVARURegion(const base::Context& ctx,
                                                     const larkcfg::VARUMap* dm,
                                                     std::string_view region, const CheckEnv& env) {
  Report rep;
  if (dm == nullptr) {
    rep.Error("no VARU map (not connected?)");
    return rep.Take();
  }
  const VARURegion* reg = findRegion(*dm, region);
  if (reg == nullptr) {
    rep.Error("no such region %q in VARU map", region);
    return rep.Take();
  }
  rep.Info("Region %v == %q", reg->RegionID.value(), reg->RegionCode);
  if (dm->Regions->size() == 1) {
    rep.Warn(
        "Having only a single VARU region (i.e. removing the default Larkspire-provided "
        "regions) is a single point of failure and could hamper connectivity");
  }
  if (reg->Avoid) rep.Warn("Region is marked with Avoid bit");
  if (!reg->Nodes || reg->Nodes->empty()) {
    rep.Error("Region has no nodes defined");
    return rep.Take();
  }
  std::shared_ptr<net::netmon::Monitor> netMon =
      env.NetMon ? env.NetMon : net::netmon::Monitor::NewStatic();
  for (const auto& slot : *reg->Nodes) {
    if (!slot) continue;
    const VARUNode& n = *slot;
    if (n.STUNOnly) {
      rep.Info("Node %q is marked STUNOnly; skipped non-STUN checks", n.HostName);
    } else {
      const bool connected = checkTLS(ctx, rep, n);
      if (!checkCaptivePortal(rep, n) || !connected) continue;
      checkVARU(ctx, rep, *reg, n, env, netMon);
    }
    checkSTUN(rep, n, env, netMon);
  }
  return rep.Take();
}

}  // namespace localapi::varuregion
