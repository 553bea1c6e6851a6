// iperf3 TCP from a node in TUN mode to a netstack-only node, whose stack forwards each
// connection to iperf3 on that node's loopback, against the same from the same node to a node in
// TUN mode, whose kernel takes the connection. Three daemons in one mesh, the two measured back
// to back in each round; 1 and 4 streams, both directions (target >= 0.6 each, 0.5 for 4
// streams into the stack). Into the stack also against the TUN-mode node relaying each connection
// to its loopback through socat, the same road with a standard relay (target >= 0.6).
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
      !e2e::MissingTools({"iperf3", "jq", "curl", "ss", "socat"}).empty()) {
    std::printf("netstack: skipped (needs root, iperf3, jq, curl, ss and socat)\n");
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
  // The TUN-mode node relaying each connection to iperf3 on its loopback, one socat process per
  // connection: the kernel's TCP and a user-space hop to loopback, the road the stack takes.
  auto relay = tun.Ns().Start("exec socat -b 262144 TCP-LISTEN:5202,bind=" + tunIP +
                              ",reuseaddr,fork TCP:127.0.0.1:5201");
  nt::Eventually([&] { return tun.Run("ss -ltn | grep -q " + tunIP + ":5202").first == 0; },
                 5 * base::Second);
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
      // Into the stack, a connection ends in the stack's kernel and is relayed to the loopback,
      // which the TUN-mode node's kernel does not do: with four streams that hop alone keeps the
      // kernel's road to about 0.77 of its direct rate here, so the stack is held to 0.5 of the
      // direct rate and 0.6 of the same road taken with a relay.
      ok &= bench::Report(name, "Gbit/s", r.candidate, r.baseline, r.ratio, false,
                          reverse || streams == 1 ? 0.6 : 0.5);
      if (!reverse) {
        auto rr = bench::AlternateRounds(
            3, [&] { return Gbps(only, "127.0.0.1", a, onlyIP, streams, false); },
            [&] { return Gbps(tun, "127.0.0.1", a, tunIP + " -p 5202", streams, false); });
        const std::string relayed = base::Sprintf(
            "iperf3 TCP to a netstack-only node's loopback vs a TUN-mode node's loopback through "
            "socat, %d stream%s",
            streams, streams == 1 ? "" : "s");
        if (rr.candidate == 0 || rr.baseline == 0) {
          std::printf("%s: iperf3 failed\n", relayed.c_str());
          ok = false;
          continue;
        }
        ok &= bench::Report(relayed, "Gbit/s", rr.candidate, rr.baseline, rr.ratio, false, 0.6);
      }
    }
  }
  relay->Stop();
  return ok ? 0 : 1;
}
