// Fifty ostreld daemons on one bridge with one coordination server: the coordination server's
// map fan-out time, each daemon's RSS and idle CPU, and per-node memory at fifty nodes against a
// daemon's own RSS with no peers (reported). Fails when the mesh does not come up or any node
// cannot reach its random sample of ten others.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <vector>

#include "base/format.h"
#include "bench.h"
#include "scale_run.h"
#include "testing/nettest/nettest.h"

int main() {
  namespace nt = ::testing::nettest;
  if (!nt::MissingPrerequisite().empty() ||
      nt::Shell("command -v curl && command -v jq && command -v ping").first != 0) {
    std::printf("mesh scale: skipped (needs root, curl, jq and ping)\n");
    return 0;
  }
  const e2e::ScaleResult r = e2e::RunScale({.Nodes = 50, .Tag = "mscl", .Net = "10.78.0"});
  e2e::PrintScale(r);
  if (!r.Up) {
    std::printf("mesh scale: the mesh did not come up: MISSED\n%s\n", r.Logs.c_str());
    return 1;
  }
  auto median = [&](double e2e::NodeUsage::*field) {
    std::vector<double> v;
    for (const auto& u : r.Usage) v.push_back(u.*field);
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  };
  for (auto [what, field, lone] :
       {std::tuple{"RSS", &e2e::NodeUsage::RssMiB, r.LoneRssMiB},
        std::tuple{"anonymous memory", &e2e::NodeUsage::AnonMiB, r.LoneAnonMiB}}) {
    const double m = median(field);
    bench::Reported(base::Sprintf("per-node %s at %d nodes vs a lone daemon with no peers", what,
                                  r.Nodes),
                    "MiB", m, lone, "%.1f");
  }
  const bool ok = r.Unreached.empty() && r.FanOutSeconds >= 0;
  std::printf("every node reaches its sample: %d of %d pings answered, fan-out %s: %s\n",
              r.Pings - int(r.Unreached.size()), r.Pings,
              r.FanOutSeconds >= 0 ? "complete" : "incomplete", ok ? "ok" : "MISSED");
  if (!ok) std::printf("%s\n", r.Logs.c_str());
  return ok ? 0 : 1;
}
