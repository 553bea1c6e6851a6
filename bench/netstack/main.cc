// iperf3 TCP from a node in TUN mode to a netstack-only node, whose stack forwards each
// connection to iperf3 on that node's loopback, against the same from the same node to a node in
// TUN mode, whose kernel takes the connection. Three daemons in one mesh, the two measured back
// to back in each round; 1 and 4 streams, both directions (target >= 0.6 each).
#include <cstdio>
#include <string>

#include "base/format.h"
#include "bench.h"
#include "iperf.h"
#include "mesh_fixture.h"

namespace {

namespace nt = ::testing::nettest;

// The receiver's rate in Gbit/s of iperf3 from client to target, against a one-off server in
// server bound to bindAddr; reverse sends from the server. 0 (with the output) when it fails.
double Gbps(const e2e::Node& server, const std::string& bindAddr, const e2e::Node& client,
            const std::string& target, int streams, bool reverse) {
  auto srv = server.Ns().Start("exec iperf3 -s -1 -B " + bindAddr);
  nt::Eventually([&] { return server.Run("ss -ltn | grep -q " + bindAddr + ":5201").first == 0; },
                 5 * base::Second);
  auto [rc, out] = client.Run(base::Sprintf("timeout 30 iperf3 -c %s -t 3 -J -P %d %s", target,
                                            streams, reverse ? "-R" : ""));
  if (rc != 0) {
    std::fprintf(stderr, "iperf3 to %s failed: %s\n", target.c_str(), out.c_str());
    return 0;
  }
  return bench::IperfReceivedBps(out) / 1e9;
}

}  // namespace

int main() {
  if (!nt::MissingPrerequisite().empty() ||
      !e2e::MissingTools({"iperf3", "jq", "curl", "ss"}).empty()) {
    std::printf("netstack: skipped (needs root, iperf3, jq, curl and ss)\n");
    return 0;
  }
  e2e::Mesh m({.Tag = "bnst", .Net = "10.79.4"});
  if (!m.Setup()) return 1;
  auto n = m.AddNodes(3);
  e2e::Node &a = *n[0], &tun = *n[1], &only = *n[2];
  if (!m.UpWith(only, "--tun=userspace-networking") || !m.UpAll() ||
      !a.Ping(tun.MeshIP(), 40 * base::Second) || !a.Ping(only.MeshIP(), 40 * base::Second)) {
    std::printf("netstack: set-up failed\n%s\n", m.Logs().c_str());
    return 1;
  }
  const std::string tunIP = tun.MeshIP(), onlyIP = only.MeshIP();
  bool ok = true;
  for (bool reverse : {false, true}) {
    for (int streams : {1, 4}) {
      auto r = bench::AlternateRounds(
          3, [&] { return Gbps(only, "127.0.0.1", a, onlyIP, streams, reverse); },
          [&] { return Gbps(tun, tunIP, a, tunIP, streams, reverse); });
      const std::string name = base::Sprintf(
          "iperf3 TCP %s a netstack-only node's loopback vs a TUN-mode node, %d stream%s",
          reverse ? "from" : "to", streams, streams == 1 ? "" : "s");
      if (r.candidate == 0 || r.baseline == 0) {
        std::printf("%s: iperf3 failed\n", name.c_str());
        ok = false;
        continue;
      }
      ok &= bench::Report(name, "Gbit/s", r.candidate, r.baseline, r.ratio, false, 0.6);
    }
  }
  return ok ? 0 : 1;
}
