// iperf3 through WireGuard between two network namespaces, in one run:
//  - over magic sockets on the direct UDP path (two ostrel-testnode processes) against the
//    device on the plain test bind (testing/wgbind) between the same namespaces, at 1 and 4
//    streams (target >= 0.9);
//  - one stream over the VARU relay (the nodes' UDP dropped by nftables, the test VARU server
//    in a third namespace) against the same bytes through a chain of socat TLS relays over the
//    same hops: node, hub, node (target >= 0.3).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>

#include "base/format.h"
#include "base/rand.h"
#include "bench.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"
#include "testing/varuserver/varuserver.h"
#include "testing/wgbind/wgbind.h"
#include "types/key/node.h"
#include "types/key/testaccess_test.h"
#include "wireguard/device/device.h"
#include "wireguard/tun/native.h"

namespace {

namespace nt = ::testing::nettest;
namespace vs = ::testing::varuserver;
namespace wg = ::wireguard::device;

constexpr int kMTU = 1420;
const char* const kLink[2] = {"10.63.0.12", "10.63.0.13"};
const char* const kMesh[2] = {"100.64.0.1", "100.64.0.2"};
const char* const kPlain[2] = {"10.98.0.1", "10.98.0.2"};
constexpr const char* kHub = "10.63.0.1";

std::string binDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, size_t(n));
  return p.substr(0, p.rfind('/'));
}

// A random disco private key's hex and its public key's text.
std::pair<std::string, std::string> discoPair() {
  std::array<uint8_t, 32> raw;
  base::CryptoRandom(raw);
  std::string hex;
  for (uint8_t b : raw) hex += base::Sprintf("%02x", b);
  return {hex, types::key::internal::TestAccess::DiscoPrivateFrom(raw).Public().String()};
}

// Two node namespaces and a hub on one bridge; the VARU server in the hub.
struct Net {
  std::unique_ptr<nt::Netns> hub, ns[2];
  std::unique_ptr<vs::Server> server;
  std::string dir;
  vs::TestCerts files;

  bool Build(bool blockUDP) {
    hub = nt::Netns::New("msbh");
    for (auto& n : ns) n = nt::Netns::New("msbn");
    if (!hub || !ns[0] || !ns[1]) return false;
    nt::Bridge(*hub, "br0");
    hub->MustRun(base::Sprintf("ip addr add %s/24 dev br0", kHub));
    for (int i = 0; i < 2; i++) {
      nt::Attach(*hub, "br0", *ns[i], "eth0", std::string(kLink[i]) + "/24");
      ns[i]->MustRun(base::Sprintf("ip route add default via %s", kHub));
      if (blockUDP)
        ns[i]->MustRun(base::Sprintf(
            "nft add table inet msb%d && "
            "nft add chain inet msb%d out '{ type filter hook output priority 0; }' && "
            "nft add chain inet msb%d in '{ type filter hook input priority 0; }' && "
            "nft add rule inet msb%d out meta l4proto udp drop && "
            "nft add rule inet msb%d in meta l4proto udp drop",
            getpid(), getpid(), getpid(), getpid(), getpid()));
    }
    ::testing::TmpName tmpl("msbench-XXXXXX");
    dir = mkdtemp(tmpl);
    auto key = types::key::NewNode();
    auto f = vs::MakeTestCerts(dir, {kHub, kLink[0], kLink[1]}, key.Public(), 2);
    if (!f) return false;
    files = *f;
    auto cert = vs::LoadCert(files, true);
    if (!cert) return false;
    vs::Options o;
    o.PrivateKey = key;
    o.TLSCert = *cert;
    o.ListenAddr = std::string(kHub) + ":0";
    bool ok = false;
    hub->RunIn([&] {
      server = std::make_unique<vs::Server>(o);
      ok = !server->Start();
    });
    return ok;
  }
  ~Net() {
    if (server) server->Close();
    if (!dir.empty()) (void)std::system(("rm -rf " + dir).c_str());
  }
};

// Two ostrel-testnode processes, one in each node namespace.
struct Nodes {
  std::unique_ptr<nt::Proc> p[2];
  bool Start(Net& n) {
    types::key::NodePrivate k[2] = {types::key::NewNode(), types::key::NewNode()};
    std::string disco[2], discoPub[2];
    for (int i = 0; i < 2; i++) std::tie(disco[i], discoPub[i]) = discoPair();
    for (int i = 0; i < 2; i++) {
      std::string priv;
      k[i].AppendText(priv);
      p[i] = n.ns[i]->Start(base::Sprintf(
          "%s/ostrel-testnode --key %s --disco %s --peer-key %s --peer-disco %s --ip %s "
          "--peer-ip %s --peer-endpoints %s:41641 --port 41641 --varu %s:%d --ca %s --tun msn0 "
          "--mtu %d --http 127.0.0.1:8088",
          binDir(), priv, disco[i], k[1 - i].Public().String(), discoPub[1 - i], kMesh[i],
          kMesh[1 - i], kLink[1 - i], kHub, n.server->Port(), n.files.CAFile, kMTU));
    }
    for (int i = 0; i < 2; i++)
      if (!nt::Eventually(
              [&] { return n.ns[i]->Run("curl -sf http://127.0.0.1:8088/metrics").first == 0; },
              15 * base::Second)) {
        std::fprintf(stderr, "node %d did not start: %s\n", i, p[i]->Output().c_str());
        return false;
      }
    return nt::Eventually(
        [&] { return n.ns[0]->Run(std::string("ping -c 1 -W 1 ") + kMesh[1]).first == 0; },
        20 * base::Second);
  }
};

// The device on the plain test bind in each namespace, on TUN wbt0.
struct PlainTunnel {
  std::unique_ptr<wireguard::tun::Device> tun[2];
  testing::wgbind::UDPBind* bind[2] = {new testing::wgbind::UDPBind(128),
                                       new testing::wgbind::UDPBind(128)};
  std::unique_ptr<wg::Device> dev[2];
  wg::NoisePrivateKey key[2] = {wg::NewPrivateKey(), wg::NewPrivateKey()};

  bool Start(Net& n) {
    for (int i = 0; i < 2; i++) {
      n.ns[i]->RunIn([&] {
        auto t = wireguard::tun::CreateTUNWithRequestedGUID("wbt0", nullptr, kMTU);
        if (t) tun[i] = std::move(*t);
      });
      if (!tun[i]) return false;
      n.ns[i]->MustRun(base::Sprintf("ip addr add %s/24 dev wbt0 && ip link set wbt0 mtu %d up",
                                     kPlain[i], kMTU));
      wg::Logger log;
      log.Errorf = [](std::string_view, std::span<const types::logger::Arg>) {};
      dev[i] = wg::NewDevice(*tun[i], *bind[i], log);
      if (dev[i]->SetPrivateKey(key[i])) return false;
    }
    for (int i = 0; i < 2; i++) {
      int o = 1 - i;
      wg::NoisePublicKey opub = wg::PublicKeyOf(key[o]);
      base::netip::Prefix allowed;
      (void)allowed.UnmarshalText(std::string(kPlain[o]) + "/32");
      testing::wgbind::UDPBind* b = bind[i];
      testing::wgbind::UDPBind* other = bind[o];
      std::string host = kLink[o];
      // Looked up on the first packet, when both binds are open.
      dev[i]->SetPeerLookupFunc(
          [opub, allowed, host, b,
           other](const wg::NoisePublicKey& k) -> std::optional<wg::NewPeerConfig> {
            if (k != opub) return std::nullopt;
            wg::NewPeerConfig c;
            c.AllowedIPs = {allowed};
            c.Endpoint = *b->ParseEndpoint(host + ":" + std::to_string(other->Port()));
            return c;
          });
      dev[i]->SetPeerByIPPacketFunc(
          [opub, allowed](const base::netip::Addr&, const base::netip::Addr& dst,
                          std::span<const uint8_t>) -> std::optional<wg::NoisePublicKey> {
            if (allowed.Contains(dst)) return opub;
            return std::nullopt;
          });
      bool up = false;
      n.ns[i]->RunIn([&] { up = !dev[i]->Up(); });
      if (!up) return false;
    }
    return nt::Eventually(
        [&] { return n.ns[0]->Run(std::string("ping -c 1 -W 1 ") + kPlain[1]).first == 0; },
        10 * base::Second);
  }
  ~PlainTunnel() {
    for (auto& d : dev)
      if (d) d->Close();
    dev[0].reset(), dev[1].reset();
    for (auto* b : bind) delete b;
  }
};

// The receiver's rate in bit/s of a 3-second iperf3 run with the given streams: the server in
// ns[1] listens on listen:port, the client in ns[0] dials dial:dialPort.
double Iperf(Net& n, const std::string& listen, int port, const std::string& dial, int dialPort,
             int streams) {
  auto server = n.ns[1]->Start(base::Sprintf("iperf3 -s -1 -B %s -p %d", listen, port));
  nt::Eventually(
      [&] { return n.ns[1]->Run(base::Sprintf("ss -ltn | grep -q :%d", port)).first == 0; },
      5 * base::Second);
  auto [rc, out] = n.ns[0]->Run(
      base::Sprintf("timeout 30 iperf3 -c %s -p %d -t 3 -J -P %d", dial, dialPort, streams));
  if (rc != 0) {
    std::fprintf(stderr, "iperf3 to %s:%d failed: %s\n", dial.c_str(), dialPort, out.c_str());
    return 0;
  }
  const auto at = out.rfind("\"sum_received\"");
  const auto bps = out.find("\"bits_per_second\":", at);
  if (at == std::string::npos || bps == std::string::npos) return 0;
  return std::strtod(out.c_str() + bps + 18, nullptr);
}

bool Direct() {
  Net n;
  PlainTunnel plain;
  Nodes nodes;
  if (!n.Build(false) || !plain.Start(n) || !nodes.Start(n)) {
    std::printf("magic sockets, direct: set-up failed\n");
    return false;
  }
  bool ok = true;
  // Three runs of each in turn, the median of the per-round ratios: one 3-second run's rate
  // moved by a tenth from run to run in a full benchmark run.
  for (auto [streams, target] : {std::pair{1, 0.9}, std::pair{4, 0.9}}) {
    bool failed = false;
    auto rate = [&, streams = streams](const std::string& addr, int port) {
      double bps = Iperf(n, addr, port, addr, port, streams);
      failed |= bps == 0;
      return bps == 0 ? 1.0 : bps;
    };
    auto r = bench::AlternateRounds(
        3, [&] { return rate(kMesh[1], 5201); }, [&] { return rate(kPlain[1], 5202); });
    if (failed) {
      ok = false;
      continue;
    }
    ok &= bench::Report("iperf3 TCP over magic sockets (direct UDP) vs the test bind, " +
                            std::to_string(streams) + " stream" + (streams > 1 ? "s" : ""),
                        "Gbit/s", r.candidate / 1e9, r.baseline / 1e9, r.ratio, false, target);
  }
  return ok;
}

bool Relay() {
  Net n;
  Nodes nodes;
  if (!n.Build(true) || !nodes.Start(n)) {
    std::printf("magic sockets over VARU: set-up failed\n");
    return false;
  }
  // The baseline: node 0 -> TLS -> hub -> TLS -> node 1, relayed by socat.
  std::string tls = base::Sprintf("cert=%s,key=%s,verify=0", n.files.CertFile, n.files.KeyFile);
  auto r1 =
      n.ns[1]->Start("socat OPENSSL-LISTEN:4434,reuseaddr,fork," + tls + " TCP:127.0.0.1:5203");
  auto hub =
      n.hub->Start(base::Sprintf("socat OPENSSL-LISTEN:4433,reuseaddr,fork,%s "
                                 "OPENSSL:%s:4434,verify=0",
                                 tls, kLink[1]));
  auto r0 = n.ns[0]->Start(base::Sprintf(
      "socat TCP-LISTEN:6000,bind=127.0.0.1,reuseaddr,fork OPENSSL:%s:4433,verify=0", kHub));
  nt::Eventually([&] { return n.ns[0]->Run("ss -ltn | grep -q :6000").first == 0; },
                 5 * base::Second);
  double varu = Iperf(n, kMesh[1], 5201, kMesh[1], 5201, 1);
  double chain = Iperf(n, "127.0.0.1", 5203, "127.0.0.1", 6000, 1);
  if (varu == 0 || chain == 0) return false;
  if (std::getenv("MSBENCH_VERBOSE"))
    std::fprintf(
        stderr, "%s\n",
        n.ns[0]->Run("curl -sf http://127.0.0.1:8088/metrics | grep -i varu").second.c_str());
  return bench::Report("iperf3 TCP over magic sockets through VARU vs a socat TLS relay chain",
                       "Gbit/s", varu / 1e9, chain / 1e9, varu / chain, false, 0.3);
}

}  // namespace

int main() {
  if (geteuid() != 0 || nt::Shell("command -v iperf3 socat").first != 0) {
    std::printf("magic sockets: skipped (needs root, iperf3 and socat)\n");
    return 0;
  }
  // MSBENCH_ONLY=direct or =relay runs one half.
  const char* only = std::getenv("MSBENCH_ONLY");
  bool ok = true;
  if (!only || std::string(only) == "direct") ok &= Direct();
  if (!only || std::string(only) == "relay") ok &= Relay();
  return ok ? 0 : 1;
}
