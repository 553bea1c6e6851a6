// Shared pieces of the magic socket tests: a node (a socket, optionally a WireGuard device over
// an in-memory TUN) and a VARU region served by the test VARU server on loopback.
#pragma once

#include "wgengine/magicsock/conn.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/encoding.h"
#include "base/format.h"
#include "base/tls/tls.h"
#include "disco/disco.h"
#include "health/tracker.h"
#include "net/netns/netns.h"
#include "net/stun/stun.h"
#include "testing/tmpdir.h"
#include "testing/varuserver/varuserver.h"
#include "types/key/testaccess_test.h"
#include "util/clientmetric/clientmetric.h"
#include "vav/ipnstate/ipnstate.h"
#include "wgengine/magicsock/endpoint.h"
#include "wgengine/magicsock/internal.h"
#include "wireguard/device/device.h"
#include "wireguard/device/memnet_test.h"
#include "wireguard/device/node_test.h"

namespace wgengine::magicsock::mstest {

namespace vs = ::testing::varuserver;

using base::netip::AddrPort;
using types::key::NodePublic;
namespace wgd = wireguard::device;

inline AddrPort AP(const char* s) {
  AddrPort a;
  EXPECT_FALSE(a.UnmarshalText(s)) << s;
  return a;
}

using wgd::testing::Eventually;

inline int64_t clientMetric(std::string_view name) {
  for (auto* m : *util::clientmetric::Metrics())
    if (m->Name() == name) return m->Value();
  return -1;
}

// A test CA and a leaf for 127.0.0.1 with a key certificate, made once per binary.
struct VARUTestCerts {
  types::key::NodePrivate serverKey = types::key::NewNode();
  std::string dir;
  vs::TestCerts files;
  std::shared_ptr<base::tls::CertPool> roots;

  VARUTestCerts() {
    ::testing::TmpName tmpl("magicsock-varu-XXXXXX");
    dir = mkdtemp(tmpl);
    auto f = vs::MakeTestCerts(dir, {"localhost", "127.0.0.1"}, serverKey.Public(), 2);
    EXPECT_TRUE(f.has_value());
    if (f) files = *f;
    std::string pem;
    if (FILE* fp = fopen(files.CAFile.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, fp)) > 0) pem.append(buf, n);
      fclose(fp);
    }
    auto pool = base::tls::CertPool::FromPEM(pem);
    EXPECT_TRUE(pool.has_value());
    roots = std::make_shared<base::tls::CertPool>(pool ? *pool : base::tls::CertPool());
  }
  ~VARUTestCerts() { (void)std::system(("rm -rf " + dir).c_str()); }
};
inline VARUTestCerts& Certs() {
  static VARUTestCerts* c = new VARUTestCerts();
  return *c;
}

// A test VARU server on loopback under the test CA, and the region that names it.
struct VARUServer {
  explicit VARUServer(int64_t region = 1, vs::Options o = {}) : id(region) {
    o.PrivateKey = Certs().serverKey;
    auto cert = vs::LoadCert(Certs().files, true);
    EXPECT_TRUE(cert.has_value());
    if (cert) o.TLSCert = *cert;
    server = std::make_unique<vs::Server>(std::move(o));
    EXPECT_FALSE(server->Start());
  }
  larkcfg::VARURegion Region(std::string code = "tst") const {
    larkcfg::VARUNode n;
    n.Name = base::Sprintf("%da", id);
    n.RegionID = larkcfg::VARURegionID(id);
    n.HostName = "localhost";
    n.IPv4 = "127.0.0.1";
    n.IPv6 = "none";
    n.STUNPort = -1;
    n.VARUPort = server->Port();
    larkcfg::VARURegion r;
    r.RegionID = larkcfg::VARURegionID(id);
    r.RegionCode = std::move(code);
    r.Nodes = std::vector<std::optional<larkcfg::VARUNode>>{n};
    return r;
  }
  int64_t id;
  std::unique_ptr<vs::Server> server;
};

// A VARU map of the given regions.
inline std::shared_ptr<const larkcfg::VARUMap> MapOf(const std::vector<larkcfg::VARURegion>& rs) {
  auto m = std::make_shared<larkcfg::VARUMap>();
  m->Regions.emplace();
  for (const auto& r : rs) (*m->Regions)[r.RegionID] = r;
  return m;
}

// One node: a magic socket, optionally with a WireGuard device over an in-memory TUN. With
// LK_TEST_DUMP_LOGS set, a failed test prints the socket's log lines.
struct Node {
  // discoRaw: the disco private key's bytes; absent: a fresh key. listen: opens the UDP sockets
  // in place of the system.
  explicit Node(const char* meshIP, int64_t id,
                std::optional<std::array<uint8_t, 32>> discoRaw = std::nullopt,
                health::Tracker* ht = nullptr, PacketListener listen = nullptr)
      : id(id), ip(meshIP) {
    // The nodes talk over loopback: sockets pinned to the machine's default interface would
    // not reach each other.
    net::netns::SetEnabled(false);
    bus = util::eventbus::New();
    Options o;
    o.EventBus = bus;
    o.Logf = [this](std::string_view f, std::span<const types::logger::Arg> args) {
      std::string s;
      base::fmt_detail::Format(s, f, args, nullptr);
      std::lock_guard lk(logMu);
      logs.push_back(std::move(s));
    };
    o.NetMon = net::netmon::Monitor::NewStatic();
    o.Metrics = &registry;
    o.Port = 0;
    discoKey = discoRaw ? types::key::internal::TestAccess::DiscoPrivateFrom(*discoRaw)
                        : types::key::NewDisco();
    o.ForceDiscoKey = discoKey;
    o.ExtraRootCAs = Certs().roots;
    o.HealthTracker = ht;
    o.TestOnlyPacketListener = std::move(listen);
    auto c = Conn::NewConn(std::move(o));
    EXPECT_TRUE(c.has_value());
    conn = std::move(*c);
    devKey = wgd::NewPrivateKey();
    std::string text = "privkey:" + base::HexEncode(devKey.Bytes());
    EXPECT_FALSE(nodeKey.UnmarshalText(text));
    pub = types::key::NodePublicFromRaw32(wgd::PublicKeyOf(devKey));
  }
  ~Node() {
    if (getenv("LK_TEST_DUMP_LOGS") && ::testing::Test::HasFailure()) {
      std::lock_guard lk(logMu);
      for (const auto& l : logs) fprintf(stderr, "node %lld: %s\n", (long long)id, l.c_str());
    }
    if (dev) dev->Close();
    dev.reset();
    conn->Close();
    bus->Close();  // its router and clients refer to one another: only Close ends them
  }

  void StartDevice(Node& peer) {
    wgd::Logger log;
    log.Verbosef = [](std::string_view, std::span<const types::logger::Arg>) {};
    log.Errorf = log.Verbosef;
    dev = wgd::NewDevice(tun, conn->Bind(), log, {wgd::WithWorkers(2)});
    ASSERT_FALSE(dev->SetPrivateKey(devKey));
    auto peerPub = wgd::PublicKeyOf(peer.devKey);
    std::string peerHex = peer.pub.UntypedHexString();
    auto allowed = wgd::testing::Pfx((std::string(peer.ip) + "/32").c_str());
    dev->SetPeerLookupFunc([this, peerPub, peerHex, allowed](
                               const wgd::NoisePublicKey& k) -> std::optional<wgd::NewPeerConfig> {
      if (k != peerPub) return std::nullopt;
      auto ep = conn->ParseEndpoint(peerHex);
      if (!ep) return std::nullopt;
      wgd::NewPeerConfig c;
      c.AllowedIPs = {allowed};
      c.Endpoint = *ep;
      return c;
    });
    dev->SetPeerByIPPacketFunc(
        [peerPub, allowed](const base::netip::Addr&, const base::netip::Addr& dst,
                           std::span<const uint8_t>) -> std::optional<wgd::NoisePublicKey> {
          if (allowed.Contains(dst)) return peerPub;
          return std::nullopt;
        });
    ASSERT_FALSE(dev->Up());
  }

  // The node as a network map shows it; ep replaces its advertised endpoint.
  larkcfg::NodeView View(bool withDisco = true, int homeVARU = 0,
                         std::optional<AddrPort> ep = std::nullopt) const {
    larkcfg::Node n;
    n.HomeVARU = larkcfg::VARURegionID(homeVARU);
    n.ID = larkcfg::NodeID(id);
    n.Key = pub;
    if (withDisco) n.DiscoKey = conn->discoPublic();
    n.Addresses =
        std::vector<base::netip::Prefix>{wgd::testing::Pfx((std::string(ip) + "/32").c_str())};
    n.Endpoints = std::vector<AddrPort>{ep ? *ep : Local()};
    n.Cap = 130;
    return larkcfg::NodeView(std::make_shared<const larkcfg::Node>(std::move(n)));
  }

  AddrPort Local() const {
    return base::netip::AddrPortFrom(base::netip::AddrFrom4({127, 0, 0, 1}), conn->LocalPort());
  }

  // How many lines contain needle.
  int LogCount(std::string_view needle) {
    std::lock_guard lk(logMu);
    int n = 0;
    for (const auto& l : logs) n += l.find(needle) != std::string::npos;
    return n;
  }
  bool Logged(std::string_view needle) {
    std::lock_guard lk(logMu);
    for (const auto& l : logs)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

  int64_t id;
  const char* ip;
  std::shared_ptr<util::eventbus::Bus> bus;
  util::usermetric::Registry registry;
  std::unique_ptr<Conn> conn;
  wgd::NoisePrivateKey devKey;
  types::key::NodePrivate nodeKey;
  types::key::DiscoPrivate discoKey;  // forced on the Conn
  NodePublic pub;
  wgd::testing::MemTun tun;
  std::unique_ptr<wgd::Device> dev;
  std::mutex logMu;
  std::vector<std::string> logs;
};

// Joins a and b in each other's network map, with keys set.
inline void Pair(Node& a, Node& b) {
  ASSERT_FALSE(a.conn->SetPrivateKey(a.nodeKey));
  ASSERT_FALSE(b.conn->SetPrivateKey(b.nodeKey));
  a.conn->SetNetworkMap(a.View(), {b.View()});
  b.conn->SetNetworkMap(b.View(), {a.View()});
}

}  // namespace wgengine::magicsock::mstest
