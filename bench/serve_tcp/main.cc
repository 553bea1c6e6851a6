// iperf3 through a serve TCP forward on an OS listener on loopback against iperf3 straight to
// the forward's target, in alternate rounds. Target: ratio >= 0.6.
#include <cstdio>
#include <string>
#include <vector>

#include "bench.h"
#include "iperf.h"
#include "servenode.h"

namespace {

namespace nt = ::testing::nettest;
using base::Sprintf;

constexpr int kSeconds = 3;

// iperf3's option that keeps its client and server each on one CPU of its own, the same in
// every run: where the kernel put the two swung the straight rate between 20 and 35 Gbit/s from
// one run to the next (and a round's ratio from 0.43 to 0.91). Empty on a machine of fewer than
// five CPUs, where the forward's threads would have too few others.
std::string Affinity() {
  const std::vector<int> cpus = bench::UsableCPUs();
  if (cpus.size() < 5) return "";
  return Sprintf("-A %d,%d ", cpus[2], cpus[4]);
}

// The receiver's rate in Gbit/s of one iperf3 run to port; 0 when it fails.
double Run(uint16_t port) {
  static const std::string affinity = Affinity();
  auto [rc, out] = nt::Shell(Sprintf("timeout %d iperf3 %s-c 127.0.0.1 -p %d -t %d -J",
                                     kSeconds + 27, affinity, port, kSeconds));
  if (rc != 0) {
    std::fprintf(stderr, "iperf3 to port %d failed: %s\n", port, out.c_str());
    return 0;
  }
  return bench::IperfReceivedBps(out) / 1e9;
}

}  // namespace

int main() {
  if (nt::Shell("command -v iperf3 >/dev/null").first != 0) {
    std::fprintf(stderr, "serve_tcp: iperf3 is not installed\n");
    return 1;
  }
  const uint16_t target = bench::FreePort(), served = bench::FreePort();
  auto iperf = nt::StartHere(Sprintf("exec iperf3 -s -B 127.0.0.1 -p %d", target));
  if (!nt::Eventually(
          [&] { return nt::Shell(Sprintf("ss -ltn | grep -q 127.0.0.1:%d", target)).first == 0; },
          5 * base::Second)) {
    std::fprintf(stderr, "serve_tcp: iperf3 did not start\n");
    return 1;
  }
  bench::ServeNode node;
  if (base::Error err = node.Serve(
          Sprintf(R"({"TCP":{"%d":{"TCPForward":"127.0.0.1:%d"}}})", served, target), served)) {
    std::fprintf(stderr, "serve_tcp: %s\n", err.String().c_str());
    return 1;
  }

  auto r = bench::AlternateRounds(
      3, [&] { return Run(served); }, [&] { return Run(target); });
  if (r.candidate <= 0 || r.baseline <= 0) return 1;
  return bench::Report("iperf3 through a serve TCP forward vs straight to its target", "Gbit/s",
                       r.candidate, r.baseline, r.ratio, false, 0.6)
             ? 0
             : 1;
}
