// iperf3 TCP through two full ostreld daemons (kernel TUN, WireGuard, magic socket) between two
// network namespaces, against TCP over the bridge that joins the same namespaces, in one run
// with the two measured back to back in each round:
//  - the direct UDP path at 1 stream (target >= 0.35, and the floor of 0.1 the daemon must
//    never fall under) and 4 streams (target >= 0.6);
//  - the same pair with every UDP packet dropped by nftables in both namespaces, so that the
//    tunnel runs through the test VARU server (reported, no target).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/format.h"
#include "bench.h"
#include "testing/nettest/nettest.h"

namespace {

namespace nt = ::testing::nettest;

constexpr const char* kHub = "10.79.0.1";
const char* const kLink[2] = {"10.79.0.2", "10.79.0.3"};
const char* const kName[2] = {"tunnel-a", "tunnel-b"};

std::string binDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, size_t(n));
  return p.substr(0, p.rfind('/'));
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string sh(const std::string& cmd) { return trim(nt::Shell(cmd).second); }

// The hub with the coordination server and the VARU server, and the two daemons.
struct Pair {
  std::unique_ptr<nt::Netns> hub, ns[2];
  std::unique_ptr<nt::Proc> coord, relay, daemon[2];
  std::string dir, meshIP[2];

  ~Pair() {
    for (auto& d : daemon) d.reset();
    coord.reset();
    relay.reset();
    for (auto& n : ns) n.reset();
    hub.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  std::string Pipe(int i) const {
    return base::Sprintf("%s/%s/pipe-protected/brackwood%%5Cbrackwoodd", dir, kName[i]);
  }
  std::string Admin(const std::string& args) const {
    return sh(base::Sprintf("curl -sS --max-time 10 --unix-socket %s/admin.sock %s", dir, args));
  }
  std::string API(int i, const std::string& method, const std::string& path,
                  const std::string& body = "") const {
    return sh(
        base::Sprintf("curl -sS --max-time 10 --unix-socket '%s' -X %s "
                      "-H 'Content-Type: application/json' --data-binary '%s' "
                      "http://larkspire-localapi/localapi/v0/%s",
                      Pipe(i), method, body, path));
  }
  std::string Status(int i, const std::string& jq) const {
    return sh(
        base::Sprintf("curl -s --max-time 5 --unix-socket '%s' "
                      "http://larkspire-localapi/localapi/v0/status 2>/dev/null | "
                      "jq -r '%s' 2>/dev/null",
                      Pipe(i), jq));
  }
  std::string Log(int i) const { return sh(base::Sprintf("tail -n 40 %s/%s/log", dir, kName[i])); }

  // Builds the mesh and waits until each daemon runs, knows the other and can ping it.
  // blockUDP drops all UDP in both daemons' namespaces, leaving the VARU server's TCP.
  bool Build(bool blockUDP) {
    dir = sh("mktemp -d /tmp/daemontunnel-XXXXXX");
    hub = nt::Netns::New("scdt");
    for (auto& n : ns) n = nt::Netns::New("scdt");
    if (dir.empty() || !hub || !ns[0] || !ns[1]) return false;
    nt::Bridge(*hub, "br0");
    hub->MustRun(base::Sprintf("ip addr add %s/24 dev br0", kHub));
    for (int i = 0; i < 2; i++) {
      nt::Attach(*hub, "br0", *ns[i], "eth0", std::string(kLink[i]) + "/24");
      ns[i]->MustRun(base::Sprintf("ip route add default via %s", kHub));
      if (blockUDP)
        ns[i]->MustRun(base::Sprintf(
            "nft add table inet scdt%d && "
            "nft add chain inet scdt%d out '{ type filter hook output priority 0; }' && "
            "nft add chain inet scdt%d in '{ type filter hook input priority 0; }' && "
            "nft add rule inet scdt%d out meta l4proto udp drop && "
            "nft add rule inet scdt%d in meta l4proto udp drop",
            getpid(), getpid(), getpid(), getpid(), getpid()));
    }
    coord = hub->Start(base::Sprintf("exec %s/ostrel-testcoord --listen %s:8080 --admin-socket %s",
                                     binDir(), kHub, dir + "/admin.sock"));
    relay = hub->Start(
        base::Sprintf("exec %s/ostrel-testvaru --plain --listen %s:8443", binDir(), kHub));
    if (!nt::Eventually([&] { return std::filesystem::exists(dir + "/admin.sock"); },
                        10 * base::Second))
      return false;
    Admin(
        "-X POST --data-binary "
        "'[{\"SrcIPs\":[\"*\"],\"DstPorts\":[{\"IP\":\"*\",\"Ports\":{\"First\":0,"
        "\"Last\":65535}}]}]' http://coord/packetfilter");
    const std::string key = Admin("-X POST http://coord/authkey | jq -r .AuthKey");
    for (int i = 0; i < 2; i++) {
      const std::string root = dir + "/" + kName[i];
      std::filesystem::create_directories(root);
      daemon[i] = ns[i]->Start(
          base::Sprintf("exec env LK_WINAPI_ROOT=%s LK_DEBUG_USE_VARU_HTTP=true %s/ostreld "
                        "--tun=scdt%d%c --statedir=%s/state --port=41641 >>%s/log 2>&1",
                        root, binDir(), int(getpid() % 10000), char('a' + i), root, root));
      if (!nt::Eventually([&] { return !Status(i, ".BackendState").empty(); }, 30 * base::Second)) {
        std::fprintf(stderr, "daemon %s did not serve its pipe:\n%s\n", kName[i], Log(i).c_str());
        return false;
      }
      API(i, "POST", "start",
          base::Sprintf(R"({"AuthKey":"%s","UpdatePrefs":{"ControlURL":"http://%s:8080",)"
                        R"("WantRunning":true,"ForceDaemon":true,"Hostname":"%s"}})",
                        key, kHub, kName[i]));
      API(i, "POST", "login-interactive");
    }
    if (!nt::Eventually([&] { return Admin("http://coord/nodes | jq length") == "2"; },
                        30 * base::Second))
      return false;
    // With UDP blocked the nodes find their home region by ICMP, which needs a STUN port in
    // the map (the STUN probes themselves are dropped).
    const std::string relayMap = base::Sprintf(
        R"({"VARUMap":{"Regions":{"1":{"RegionID":1,"RegionCode":"bench","Nodes":[{"Name":"1a",)"
        R"("RegionID":1,"HostName":"%s","IPv4":"%s","IPv6":"none","STUNPort":%d,)"
        R"("VARUPort":8443}]}}}})",
        kHub, kHub, blockUDP ? 3478 : -1);
    for (int i = 0; i < 2; i++) {
      const std::string mk =
          Admin(base::Sprintf("http://coord/nodes | jq -r '.[%d].Node.Machine'", i));
      Admin("-X POST --data-binary '" + relayMap + "' 'http://coord/push?machine=" + mk + "'");
    }
    for (int i = 0; i < 2; i++) {
      if (!nt::Eventually(
              [&] {
                meshIP[i] = Status(i, ".Self.LarkspireIPs[0] // empty");
                return Status(i, ".BackendState") == "Running" &&
                       meshIP[i].find('.') != std::string::npos &&
                       Status(i, "[.Peer[]?] | length") == "1";
              },
              30 * base::Second)) {
        std::fprintf(stderr, "daemon %s is not up with its peer:\n%s\n", kName[i], Log(i).c_str());
        return false;
      }
    }
    // The first echo waits for the WireGuard handshake (and, relayed, the VARU connection).
    if (!nt::Eventually([&] { return ns[0]->Run("ping -c 1 -W 1 " + meshIP[1]).first == 0; },
                        40 * base::Second)) {
      std::fprintf(stderr, "no ping through the tunnel:\n%s\n%s\n", Log(0).c_str(), Log(1).c_str());
      return false;
    }
    return true;
  }

  // The receiver's rate in bit/s of a 3-second iperf3 run from daemon 0's namespace to addr
  // in daemon 1's, with the given streams; 0 on failure.
  double Iperf(const std::string& addr, int streams) const {
    auto server = ns[1]->Start("exec iperf3 -s -1 -B " + addr);
    nt::Eventually([&] { return ns[1]->Run("ss -ltn | grep -q " + addr + ":5201").first == 0; },
                   5 * base::Second);
    auto [rc, out] =
        ns[0]->Run("timeout 30 iperf3 -c " + addr + " -t 3 -J -P " + std::to_string(streams));
    if (rc != 0) {
      std::fprintf(stderr, "iperf3 to %s failed: %s\n", addr.c_str(), out.c_str());
      return 0;
    }
    const auto at = out.rfind("\"sum_received\"");
    const auto bps = out.find("\"bits_per_second\":", at);
    if (at == std::string::npos || bps == std::string::npos) return 0;
    return std::strtod(out.c_str() + bps + 18, nullptr);
  }
};

std::string streamsName(int n) { return n == 1 ? "1 stream" : std::to_string(n) + " streams"; }

}  // namespace

int main() {
  if (geteuid() != 0 || nt::Shell("command -v iperf3 && command -v nft && command -v jq").first) {
    std::printf("daemon tunnel: skipped (needs root, iperf3, nft and jq)\n");
    return 0;
  }
  bool ok = true;
  {
    Pair p;
    if (!p.Build(false)) {
      std::printf("daemon tunnel: set-up of the direct pair failed\n");
      return 1;
    }
    std::printf("direct path: %s\n",
                p.Status(0, "[.Peer[]] | .[0] | \"\\(.CurAddr) relay \\(.Relay)\"").c_str());
    for (int streams : {1, 4}) {
      auto r = bench::AlternateRounds(
          3, [&] { return p.Iperf(p.meshIP[1], streams) / 1e9; },
          [&] { return p.Iperf(kLink[1], streams) / 1e9; });
      if (r.candidate == 0 || r.baseline == 0) {
        std::printf("daemon tunnel, %s: iperf3 failed\n", streamsName(streams).c_str());
        ok = false;
        continue;
      }
      const std::string name =
          "iperf3 TCP through two daemons vs the bare link, " + streamsName(streams);
      ok &= bench::Report(name, "Gbit/s", r.candidate, r.baseline, r.ratio, false,
                          streams == 1 ? 0.35 : 0.6);
      if (streams == 1)
        ok &= bench::Report(name + " (floor)", "Gbit/s", r.candidate, r.baseline, r.ratio, false,
                            0.1);
    }
  }
  {
    Pair p;
    if (!p.Build(true)) {
      std::printf("daemon tunnel: set-up of the relayed pair failed\n");
      return 1;
    }
    const double relayed = p.Iperf(p.meshIP[1], 1) / 1e9;
    const double raw = p.Iperf(kLink[1], 1) / 1e9;
    std::printf(
        "iperf3 TCP through two daemons over the VARU server vs the bare link, 1 stream: "
        "candidate %.4g Gbit/s, baseline %.4g Gbit/s, ratio %.3f (reported)\n",
        relayed, raw, raw > 0 ? relayed / raw : 0.0);
    if (relayed == 0) ok = false;
  }
  return ok ? 0 : 1;
}
