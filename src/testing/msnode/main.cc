// ostrel-testnode: a mesh node for namespace tests. A magic socket and a WireGuard device over a
// TUN, joined to one or two peers by a hand-written network map, with a VARU map of one region
// (the test VARU server, optionally with a STUN server). It follows link changes as the engine
// does (network up or down, rebind on a major change, endpoint refresh) and serves, on --http:
//   /debug/magicsock  the socket's debug page
//   /metrics          "name value" lines: traffic by path, VARU connections, home region
//   /endpoints        the own endpoints last published, one "type addr" per line
//   /relay-sessions   with --relay-server: the peer-relay server's sessions as JSON
//   /usermetrics      the user-metric registry (the relay server's among them), Prometheus text
// It runs until SIGTERM or SIGINT.
//
//   ostrel-testnode --key privkey:HEX --disco HEX --peer-key nodekey:HEX --peer-disco
//     discokey:HEX --ip 100.64.0.1 --peer-ip 100.64.0.2 [--peer-endpoints ip:port,...]
//     [--peer2-key nodekey:HEX --peer2-disco discokey:HEX --peer2-ip IP
//      [--peer2-endpoints ip:port,...]]
//     [--port N] --varu IP:PORT --ca FILE [--stun-port N] --tun NAME [--mtu N] --http IP:PORT
//     [--probe-lifetime 1] [--cap-from IP=CAP,...] [--relay-server PORT@IP]
//
// --cap-from grants the peer at IP the capability CAP toward this node in the packet filter
// (the peer-relay capabilities); --relay-server runs a peer-relay server on PORT that answers
// the allocation requests the magic socket hands over, announcing IP:PORT as its address.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "base/http/message.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/json/json.h"
#include "base/net/net.h"
#include "base/strings.h"
#include "base/time.h"
#include "net/netmon/netmon.h"
#include "net/udprelay/server.h"
#include "net/udprelay/status/status.h"
#include "types/key/testaccess_test.h"
#include "types/logger/logger.h"
#include "util/clientmetric/clientmetric.h"
#include "util/eventbus/bus.h"
#include "util/usermetric/usermetric.h"
#include "wgengine/filter/filter.h"
#include "wgengine/magicsock/conn.h"
#include "wgengine/magicsock/udprelay_events.h"
#include "wireguard/device/device.h"
#include "wireguard/tun/native.h"

namespace {

namespace ms = wgengine::magicsock;
namespace wgd = wireguard::device;

// Every failed check during startup ends here with status 2. std::exit runs no destructors for
// main's locals, so nothing built so far is closed in order; the orderly shutdown at the end of
// main is reached only through a signal.
[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "ostrel-testnode: %s\n", msg.c_str());
  std::exit(2);
}

// Arguments are read in pairs, so a switch needs a value too, as in "--probe-lifetime 1". Names
// are stored without their dashes and are not checked against a list; a repeated flag keeps its
// last value.
std::map<std::string, std::string> parseFlags(int argc, char** argv) {
  std::map<std::string, std::string> f;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (!k.starts_with("--")) die("bad flag " + k);
    f[k.substr(2)] = argv[i + 1];
  }
  return f;
}

// An empty value counts as missing, so callers get a non-empty string or the process ends.
std::string need(const std::map<std::string, std::string>& f, const std::string& k) {
  auto it = f.find(k);
  if (it == f.end() || it->second.empty()) die("missing --" + k);
  return it->second;
}

// Absent and empty look the same to the caller, which is why optional flags are tested with
// empty() throughout main.
std::string opt(const std::map<std::string, std::string>& f, const std::string& k) {
  auto it = f.find(k);
  return it == f.end() ? "" : it->second;
}

std::string readFile(const std::string& path) {
  FILE* fp = std::fopen(path.c_str(), "r");
  if (!fp) die("cannot read " + path);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) s.append(buf, n);
  std::fclose(fp);
  return s;
}

// Blocks until the shell has finished, so the next step can rely on the command's effect. With
// "&&" chains a failure in any part gives a non-zero status and ends the process.
void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) die("failed: " + cmd);
}

void writeText(base::http::ResponseWriter& w, const std::string& s) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// The process's client metrics as "name value" lines.
std::string clientMetrics() {
  std::string s;
  for (auto* m : *util::clientmetric::Metrics())
    s += base::Sprintf("%s %d\n", m->Name(), m->Value());
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  auto f = parseFlags(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  // The stop signals are blocked instead of handled: one that arrives during setup stays pending
  // until the sigwait at the end takes it. Unblocked, its default action would kill the process
  // without the shutdown steps.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // every thread made below inherits the mask

  // The timestamp comes first and is followed by one space; the namespace tests cut a line at its
  // first space and parse that part as RFC 3339 to measure intervals. The flush matters because
  // stdout to a pipe is block buffered, and the tests search the output while the node runs.
  types::logger::Logf logf = [](std::string_view format, std::span<const types::logger::Arg> args) {
    std::string line = types::logger::FormatLine(format, args);
    std::fprintf(stdout, "%s %s\n", base::Now().FormatRFC3339Nano().c_str(), line.c_str());
    std::fflush(stdout);
  };

  types::key::NodePrivate key;
  // UnmarshalText returns an error that is true on failure, so the branch is taken for a bad key,
  // here and in the similar checks below.
  if (key.UnmarshalText(need(f, "key"))) die("bad --key");
  auto discoRaw = base::HexDecode(need(f, "disco"));
  // The length is checked before the copy because dr has a fixed 32 bytes; the flag therefore
  // takes 64 hex digits.
  if (!discoRaw || discoRaw->size() != 32) die("bad --disco");
  std::array<uint8_t, 32> dr;
  std::copy(discoRaw->begin(), discoRaw->end(), dr.begin());
  types::key::DiscoPrivate disco = types::key::internal::TestAccess::DiscoPrivateFrom(dr);
  const std::string ip = need(f, "ip"), tunName = need(f, "tun");
  base::netip::AddrPort varuAP;
  if (varuAP.UnmarshalText(need(f, "varu"))) die("bad --varu");
  auto pfx = [](const std::string& a) {
    auto p = base::netip::ParsePrefix(a + "/32");
    if (!p) die("bad address " + a);
    return *p;
  };
  auto addrPorts = [](const std::string& list) {
    std::vector<base::netip::AddrPort> out;
    for (size_t at = 0; at < list.size();) {
      size_t comma = list.find(',', at);
      if (comma == std::string::npos) comma = list.size();
      base::netip::AddrPort ap;
      if (ap.UnmarshalText(list.substr(at, comma - at))) die("bad address list " + list);
      out.push_back(ap);
      at = comma + 1;
    }
    return out;
  };
  // The peers: "peer" and optionally "peer2".
  struct Peer {
    types::key::NodePublic key;
    types::key::DiscoPublic disco;
    base::netip::Prefix addr;
    std::vector<base::netip::AddrPort> endpoints;
    // The bytes of key in the device's own type, kept so that the device callbacks can compare and
    // return it directly.
    wgd::NoisePublicKey devKey{};
  };
  std::vector<Peer> peers;
  for (std::string name : {"peer", "peer2"}) {
    // The first peer is mandatory, so its missing key is left for need() to report. The second is
    // skipped without a key, but once --peer2-key is given its disco key and address are required
    // as well.
    if (name != "peer" && opt(f, name + "-key").empty()) continue;
    Peer p;
    if (p.key.UnmarshalText(need(f, name + "-key"))) die("bad --" + name + "-key");
    if (p.disco.UnmarshalText(need(f, name + "-disco"))) die("bad --" + name + "-disco");
    p.addr = pfx(need(f, name + "-ip"));
    p.endpoints = addrPorts(opt(f, name + "-endpoints"));
    std::vector<uint8_t> raw;
    p.key.AppendTo(raw);
    std::copy(raw.begin(), raw.end(), p.devKey.begin());
    peers.push_back(std::move(p));
  }

  // One bus connects the parts: the monitor's link changes and the socket's relay allocation
  // requests reach the handlers below through it.
  auto bus = util::eventbus::New();
  auto mon = net::netmon::Monitor::New(bus, logf);
  if (!mon) die("netmon: " + mon.error().String());
  // The socket and the relay server both receive this registry's address, so /usermetrics shows
  // their metrics together and the registry has to outlive them.
  util::usermetric::Registry registry;
  ms::Options o;
  o.EventBus = bus;
  o.Logf = logf;
  o.NetMon = *mon;
  o.Metrics = &registry;
  // Without --port, atoi of the empty string gives 0.
  o.Port = uint16_t(std::atoi(opt(f, "port").c_str()));
  o.ForceDiscoKey = disco;
  auto roots = base::tls::CertPool::FromPEM(readFile(need(f, "ca")));
  if (!roots) die("bad --ca");
  o.ExtraRootCAs = std::make_shared<base::tls::CertPool>(*roots);
  auto made = ms::Conn::NewConn(std::move(o));
  if (!made) die("NewConn: " + made.error().String());
  std::unique_ptr<ms::Conn> conn = std::move(*made);
  if (opt(f, "probe-lifetime") == "1") conn->SetProbeUDPLifetime(true);
  // Capability grants toward this node, as a map's packet filter would carry them.
  std::vector<wgengine::filter::filtertype::Match> grants;
  std::string caps = opt(f, "cap-from");
  for (size_t at = 0; at < caps.size();) {
    size_t comma = caps.find(',', at);
    if (comma == std::string::npos) comma = caps.size();
    std::string item = caps.substr(at, comma - at);
    size_t eq = item.find('=');
    if (eq == std::string::npos) die("bad --cap-from " + caps);
    wgengine::filter::filtertype::Match m;
    m.Srcs = {pfx(item.substr(0, eq))};
    m.Caps = {{.Dst = pfx(ip), .Cap = item.substr(eq + 1), .Values = {}}};
    grants.push_back(std::move(m));
    at = comma + 1;
  }
  // Without --cap-from no filter is set on the socket at all.
  if (!grants.empty())
    conn->SetFilter(wgengine::filter::Filter::New(grants, nullptr, {}, {}, nullptr, logf));

  // The link follows the monitor, as the engine's link-change handling does.
  auto client = bus->Client("testnode");
  // A borrowed pointer for the callbacks and handlers below; conn stays the owner and must live as
  // long as they can run.
  ms::Conn* c = conn.get();
  // Subscribed before the monitor is started, so that its first change already finds a listener.
  auto sub = util::eventbus::SubscribeFunc<net::netmon::ChangeDelta>(
      client, std::function<void(net::netmon::ChangeDelta)>([c, logf](net::netmon::ChangeDelta d) {
        bool up = d.AnyInterfaceUp();
        logf("testnode: link change up=%v major=%v", up, d.RebindLikelyRequired);
        c->SetNetworkUp(up);
        // With no interface up there is nothing to rebind to or probe; the change that brings a
        // link back does that work.
        if (!up) return;
        // The rebind comes before the endpoint refresh, so that the refresh works with the sockets
        // as they are after the link change.
        if (d.RebindLikelyRequired) c->Rebind();
        c->ReSTUN(d.RebindLikelyRequired ? "link-change-major" : "link-change-minor");
      }));
  (*mon)->Start();

  larkcfg::VARUNode vn;
  vn.Name = "1a";
  vn.RegionID = larkcfg::VARURegionID(1);
  // The server's IP literal also serves as its host name, so no DNS is needed; the tests issue the
  // server certificate for that same name.
  vn.HostName = varuAP.Addr().String();
  vn.IPv4 = varuAP.Addr().String();
  vn.IPv6 = "none";
  vn.VARUPort = varuAP.Port();
  // -1 means that the region has no STUN server.
  vn.STUNPort = opt(f, "stun-port").empty() ? -1 : std::atoi(opt(f, "stun-port").c_str());
  larkcfg::VARURegion region;
  region.RegionID = larkcfg::VARURegionID(1);
  region.RegionCode = "ns";
  region.Nodes = std::vector<std::optional<larkcfg::VARUNode>>{vn};
  auto vm = std::make_shared<larkcfg::VARUMap>();
  // The map key, the region's own RegionID, the node's RegionID and each HomeVARU below must
  // agree; all of them are 1.
  vm->Regions = std::map<larkcfg::VARURegionID, std::optional<larkcfg::VARURegion>>{
      {region.RegionID, region}};

  larkcfg::Node self;
  self.ID = larkcfg::NodeID(1);
  self.Key = key.Public();
  self.DiscoKey = disco.Public();
  self.Addresses = std::vector<base::netip::Prefix>{pfx(ip)};
  self.HomeVARU = larkcfg::VARURegionID(1);
  std::vector<larkcfg::NodeView> peerViews;
  for (size_t i = 0; i < peers.size(); i++) {
    larkcfg::Node peer;
    // Self has ID 1, so peers start at 2: index 0 becomes ID 2 with the name peer1.ns.example.,
    // index 1 becomes ID 3 with peer2.ns.example. The debug page test looks for "peer1".
    peer.ID = larkcfg::NodeID(int64_t(i) + 2);
    peer.Key = peers[i].key;
    peer.DiscoKey = peers[i].disco;
    peer.Name = base::Sprintf("peer%d.ns.example.", i + 1);
    peer.Addresses = std::vector<base::netip::Prefix>{peers[i].addr};
    // A peer may use its own address only; no subnets are routed through it.
    peer.AllowedIPs = peer.Addresses;
    peer.Endpoints = peers[i].endpoints;
    peer.HomeVARU = larkcfg::VARURegionID(1);
    peer.Cap = 130;
    peerViews.emplace_back(std::make_shared<const larkcfg::Node>(std::move(peer)));
  }

  // The same private key goes to the WireGuard device further down, and its public half is
  // self.Key; the three must match for peers to recognise this node.
  if (base::Error err = conn->SetPrivateKey(key)) die("SetPrivateKey: " + err.String());
  conn->SetVARUMap(vm);
  conn->SetNetworkMap(larkcfg::NodeView(std::make_shared<const larkcfg::Node>(self)), peerViews);

  // The peer-relay server and the bus hand-off of allocation requests to it.
  std::shared_ptr<net::udprelay::Server> relay;
  std::shared_ptr<util::eventbus::Publisher<ms::UDPRelayAllocResp>> allocResp;
  // Without the flag relay stays null, which the sessions page and the shutdown both test for.
  if (std::string rs = opt(f, "relay-server"); !rs.empty()) {
    size_t at = rs.find('@');
    if (at == std::string::npos) die("bad --relay-server " + rs);
    uint16_t port = uint16_t(std::atoi(rs.substr(0, at).c_str()));
    net::udprelay::ServerOptions so;
    so.BindIPv6 = false;
    auto made = net::udprelay::Server::NewServer(types::logger::WithPrefix(logf, "relayserver: "),
                                                 port, true, &registry, so);
    if (!made) die("relay server: " + made.error().String());
    relay = *made;
    relay->SetStaticAddrPorts(addrPorts(rs.substr(at + 1) + ":" + rs.substr(0, at)));
    allocResp = util::eventbus::Publish<ms::UDPRelayAllocResp>(client);
    // The socket publishes a request that a peer sent it; the handler allocates an endpoint for
    // the two client disco keys and publishes the answer on the same bus. Its copies of the shared
    // pointers keep the server and publisher alive for as long as the handler exists.
    util::eventbus::SubscribeFunc<ms::UDPRelayAllocReq>(
        client, [relay, allocResp, logf](ms::UDPRelayAllocReq req) {
          auto ep = relay->AllocateEndpoint(req.Message.ClientDisco[0], req.Message.ClientDisco[1]);
          if (!ep) {
            // A failed allocation is only logged; no response is published for it.
            logf("testnode: allocating a relay endpoint: %v", ep.error());
            return;
          }
          ms::UDPRelayAllocResp resp;
          // The requester's keys and the request's generation are carried over, so that the answer
          // can be sent to the right peer and matched to its request.
          resp.ReqRxFromNodeKey = req.RxFromNodeKey;
          resp.ReqRxFromDiscoKey = req.RxFromDiscoKey;
          resp.Message = net::udprelay::AllocResponseFor(std::move(*ep), req.Message.Generation);
          allocResp->Publish(std::move(resp));
        });
  }

  int mtu = opt(f, "mtu").empty() ? 1280 : std::atoi(opt(f, "mtu").c_str());
  auto tun = wireguard::tun::CreateTUNWithRequestedGUID(tunName, nullptr, mtu);
  if (!tun) die("tun: " + tun.error().String());
  wgd::Logger dlog;
  dlog.Verbosef = [](std::string_view, std::span<const types::logger::Arg>) {};
  dlog.Errorf = logf;
  // The device gets the socket's Bind in place of a UDP socket of its own, so its encrypted
  // packets travel by whichever path the magic socket picks.
  auto dev = wgd::NewDevice(**tun, conn->Bind(), dlog);
  if (base::Error err = dev->SetPrivateKey(key.UntypedBytes())) die("device key: " + err.String());
  // No peers are configured on the device up front; it asks here by public key. The endpoint is
  // made from the peer's node key in hex, not from an address, which leaves the choice of path to
  // the socket. An unknown key, or an endpoint that cannot be made, gives no peer. The callback
  // refers to main's peers vector, which must stay unchanged from here on.
  dev->SetPeerLookupFunc(
      [c, &peers](const wgd::NoisePublicKey& k) -> std::optional<wgd::NewPeerConfig> {
        for (const Peer& p : peers) {
          if (k != p.devKey) continue;
          auto ep = c->ParseEndpoint(p.key.UntypedHexString());
          if (!ep) return std::nullopt;
          wgd::NewPeerConfig pc;
          pc.AllowedIPs = {p.addr};
          pc.Endpoint = *ep;
          return pc;
        }
        return std::nullopt;
      });
  dev->SetPeerByIPPacketFunc(
      [&peers](const base::netip::Addr&, const base::netip::Addr& dst,
               std::span<const uint8_t>) -> std::optional<wgd::NoisePublicKey> {
        for (const Peer& p : peers)
          if (p.addr.Contains(dst)) return p.devKey;
        return std::nullopt;
      });
  // Both callbacks are in place before the device comes up and can need them.
  if (base::Error err = dev->Up()) die("device up: " + err.String());
  // A /32 address brings no route to the peers, hence the explicit routes that follow. The link
  // has to be up first, because Linux refuses routes through an interface that is down.
  sh(base::Sprintf("ip addr add %s/32 dev %s && ip link set %s mtu %d up", ip, tunName, tunName,
                   mtu));
  for (const Peer& p : peers) sh(base::Sprintf("ip route add %s dev %s", p.addr.String(), tunName));

  base::http::ServeMux mux;
  mux.HandleFunc("/debug/magicsock", [c](base::http::ResponseWriter& w, base::http::Request& r) {
    c->ServeHTTPDebug(w, r);
  });
  mux.HandleFunc("/metrics", [c](base::http::ResponseWriter& w, base::http::Request&) {
    ms::connMetrics& m = c->metricsForTesting();
    // The tests read this page as alternating names and integers and stop at the first thing that
    // does not fit, so a name must contain no space and a value must be a whole number. The
    // counters are loaded one by one and are not a single snapshot.
    writeText(w, base::Sprintf("inbound_varu %d\noutbound_varu %d\ninbound_ipv4 %d\n"
                               "outbound_ipv4 %d\ninbound_peer_relay %d\noutbound_peer_relay %d\n"
                               "varu_conns %d\nhome %d\n",
                               m.inboundPacketsVARUTotal.load(), m.outboundPacketsVARUTotal.load(),
                               m.inboundPacketsIPv4Total.load(), m.outboundPacketsIPv4Total.load(),
                               m.inboundPacketsPeerRelayIPv4Total.load(),
                               m.outboundPacketsPeerRelayIPv4Total.load(), c->VARUs(),
                               c->homeVARU().value()) +
                     clientMetrics());
  });
  mux.HandleFunc("/endpoints", [c](base::http::ResponseWriter& w, base::http::Request&) {
    std::string s;
    for (const auto& e : c->lastEndpointsForTesting())
      s += base::Sprintf("%s %s\n", e.Type.String(), e.Addr.String());
    writeText(w, s);
  });
  mux.HandleFunc("/usermetrics", [&registry](base::http::ResponseWriter& w,
                                             base::http::Request& r) { registry.Handler(w, r); });
  mux.HandleFunc("/relay-sessions", [&relay](base::http::ResponseWriter& w, base::http::Request&) {
    net::udprelay::status::ServerStatus st;
    // Without a relay server the status is served as default constructed.
    if (relay) st.Sessions = relay->GetSessions();
    w.Header().Set("Content-Type", "application/json");
    // If encoding fails the body is "null", which is still valid JSON.
    std::string body = base::json::Marshal(st).value_or("null");
    (void)w.Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  });
  // Listening starts after the device and routes are ready, so the tests can take the first
  // successful answer from /metrics as the sign that the node is up. An address already in use
  // ends the process here, before the serving thread exists.
  auto ln = base::net::Listen("tcp", need(f, "http"));
  if (!ln) die("listen: " + ln.error().String());
  base::http::Server srv;
  // The server refers to mux instead of copying it, so mux must outlive srv.
  srv.Handler = std::ref(mux);
  // Serve blocks until the server is closed, so it gets a thread of its own and main is free to
  // wait for the signal.
  std::thread serve([&] { (void)srv.Serve(**ln); });
  logf("testnode: up");

  int sig = 0;
  sigwait(&stop, &sig);
  logf("testnode: stopping");
  (void)srv.Close();
  // Closing the server makes Serve return. The join has to happen before main returns, since
  // destroying a joinable std::thread terminates the process; HTTP goes first because its handlers
  // use the socket and the relay server.
  serve.join();
  // The device closes before the socket because it sends and receives through the socket's Bind.
  dev->Close();
  if (relay) (void)relay->Close();
  conn->Close();
  (*mon)->Close();
  return 0;
}
