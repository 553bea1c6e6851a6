// Fifty ostreld daemons on one bridge with one coordination server: the coordination server's
// map fan-out time, each daemon's RSS and idle CPU, and per-node memory at fifty nodes against a
// daemon's own RSS with no peers (reported). Fails when the mesh does not come up or any node
// cannot reach its random sample of ten others.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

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
  std::vector<double> rss;
  for (const auto& u : r.Usage) rss.push_back(u.RssMiB);
  std::sort(rss.begin(), rss.end());
  const double median = rss.empty() ? 0 : rss[rss.size() / 2];
  std::printf(
      "per-node memory at %d nodes vs a lone daemon: candidate %.1f MiB, baseline %.1f MiB, "
      "ratio %.2f (reported)\n",
      r.Nodes, median, r.LoneRssMiB, r.LoneRssMiB > 0 ? median / r.LoneRssMiB : 0.0);
  const bool ok = r.Unreached.empty() && r.FanOutSeconds >= 0;
  std::printf("every node reaches its sample: %d of %d pings answered, fan-out %s: %s\n",
              r.Pings - int(r.Unreached.size()), r.Pings,
              r.FanOutSeconds >= 0 ? "complete" : "incomplete", ok ? "ok" : "MISSED");
  if (!ok) std::printf("%s\n", r.Logs.c_str());
  return ok ? 0 : 1;
}
