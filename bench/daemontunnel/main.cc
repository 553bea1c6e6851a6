// iperf3 TCP through two full ostreld daemons (kernel TUN, WireGuard, magic socket) between two
// network namespaces, against TCP over the bridge that joins the same namespaces, in one run
// with the two measured back to back in each round:
//  - the direct UDP path at 1 stream (target >= 0.35, and the floor of 0.1 the daemon must
//    never fall under) and 4 streams (reported, no target: each peer has one sequential sender
//    and receiver, so more streams between the same two nodes add little);
//  - the same pair with every UDP packet dropped by nftables in both namespaces, so that the
//    tunnel runs through the test VARU server (reported, no target).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/format.h"
#include "bench.h"
#include "iperf.h"
#include "mesh_fixture.h"
#include "meshpair.h"

namespace {

namespace nt = ::testing::nettest;

std::string streamsName(int n) { return n == 1 ? "1 stream" : std::to_string(n) + " streams"; }

}  // namespace

int main() {
  if (!nt::MissingPrerequisite().empty() ||
      !e2e::MissingTools({"iperf3", "nft", "jq", "curl"}).empty()) {
    std::printf("daemon tunnel: skipped (needs root, iperf3, nft, jq and curl)\n");
    return 0;
  }
  bool ok = true;
  {
    e2e::Mesh m({.Tag = "scdt", .Net = "10.79.0", .Relay = true});
    if (!bench::BuildMeshPair(m, false)) {
      std::printf("daemon tunnel: set-up of the direct pair failed\n%s\n", m.Logs().c_str());
      return 1;
    }
    const e2e::Node &a = m[0], &b = m[1];
    const std::string meshB = m[1].Status(".Self.LarkspireIPs[0]");
    for (int streams : {1, 4}) {
      auto r = bench::AlternateRounds(
          3, [&] { return bench::Iperf(b.Ns(), a.Ns(), meshB, streams) / 1e9; },
          [&] { return bench::Iperf(b.Ns(), a.Ns(), b.LinkIP(), streams) / 1e9; });
      if (r.candidate == 0 || r.baseline == 0) {
        std::printf("daemon tunnel, %s: iperf3 failed\n", streamsName(streams).c_str());
        ok = false;
        continue;
      }
      const std::string name =
          "iperf3 TCP through two daemons vs the bare link, " + streamsName(streams);
      if (streams > 1) {
        bench::Reported(name, "Gbit/s", r.candidate, r.baseline);
        continue;
      }
      ok &= bench::Report(name, "Gbit/s", r.candidate, r.baseline, r.ratio, false, 0.35);
      ok &= bench::Report(name + " (floor)", "Gbit/s", r.candidate, r.baseline, r.ratio, false,
                          0.1);
    }
  }
  {
    e2e::Mesh m({.Tag = "scdr", .Net = "10.79.1", .Relay = false});
    if (!bench::BuildMeshPair(m, true)) {
      std::printf("daemon tunnel: set-up of the relayed pair failed\n%s\n", m.Logs().c_str());
      return 1;
    }
    const e2e::Node &a = m[0], &b = m[1];
    const double relayed =
        bench::Iperf(b.Ns(), a.Ns(), m[1].Status(".Self.LarkspireIPs[0]"), 1) / 1e9;
    const double raw = bench::Iperf(b.Ns(), a.Ns(), b.LinkIP(), 1) / 1e9;
    bench::Reported("iperf3 TCP through two daemons over the VARU server vs the bare link, 1 stream",
                    "Gbit/s", relayed, raw);
    if (relayed == 0) ok = false;
  }
  return ok ? 0 : 1;
}
