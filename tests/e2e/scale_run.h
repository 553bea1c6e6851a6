// A mesh of many real daemons on one bridge with one coordination server, measured: how long
// the coordination server takes to fan a newcomer out to every other node's map, what each
// daemon holds in memory and spends in CPU when idle, and whether every node reaches a random
// sample of the others through the tunnel. The ctest runs it small, bench/meshscale in full.
//
//   e2e::ScaleResult r = e2e::RunScale({.Nodes = 20});
//   e2e::PrintScale(r);
//   EXPECT_TRUE(r.Unreached.empty());
#pragma once

#include <string>
#include <vector>

namespace e2e {

struct ScaleOptions {
  // Daemons in the mesh (at least 3).
  int Nodes = 20;
  // Other nodes each node pings (capped at Nodes - 1).
  int Sample = 10;
  // Names and subnet of the mesh (see MeshOptions).
  std::string Tag = "scl";
  std::string Net = "10.77.0";
  // Seconds each daemon is left alone before its idle CPU is measured, and the measurement.
  double IdleWindowSeconds = 5;
};

// One daemon's footprint once the mesh is up and quiet.
struct NodeUsage {
  std::string Name;
  double RssMiB = 0;
  double AnonMiB = 0;         // the part of RSS that is the daemon's own (not shared file pages)
  double IdleCPUPercent = 0;  // of one core
};

struct ScaleResult {
  int Nodes = 0;
  // Whether the mesh came up: every daemon Running with a mesh address and every peer listed.
  bool Up = false;
  // RSS and its anonymous part of the first daemon, logged in and Running, while it has no
  // peers, taken after the same idle window as Usage.
  double LoneRssMiB = 0, LoneAnonMiB = 0;
  // From the first start until all but the last node saw each other.
  double UpSeconds = 0;
  // From the coordination server's registration of the last node until the last of the other
  // nodes' map streams carried it, as the server measured it; -1 when some never listed it.
  double FanOutSeconds = -1;
  std::vector<NodeUsage> Usage;
  // Pings sent, and "a -> b" for each pair where no answer came.
  int Pings = 0;
  std::vector<std::string> Unreached;
  // The mesh's logs when something failed.
  std::string Logs;
};

// Builds the mesh, measures it and removes it again. Failures of set-up steps are also reported
// as test failures (gtest), with the logs that show why.
ScaleResult RunScale(const ScaleOptions& opts);

// Prints the result: the fan-out time, per-node RSS and idle CPU (each node and the median and
// maximum), and the pairs that did not answer.
void PrintScale(const ScaleResult& r);

// Memory and CPU of a process from /proc: its resident set (or a field of /proc/PID/status
// such as "RssAnon") in MiB, and its user plus system CPU time in seconds; 0 when it is gone.
double RssMiB(int pid, const std::string& field = "VmRSS");
double CPUSeconds(int pid);

}  // namespace e2e
