#include "scale_run.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <numeric>
#include <random>
#include <span>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "base/format.h"
#include "mesh_fixture.h"

namespace e2e {

namespace nt = ::testing::nettest;

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Each node's footprint after the nodes have been left alone for the window.
std::vector<NodeUsage> MeasureIdle(const std::vector<Node*>& nodes, double windowSeconds) {
  std::vector<double> cpu0(nodes.size());
  for (size_t i = 0; i < nodes.size(); i++) cpu0[i] = CPUSeconds(nodes[i]->Pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(windowSeconds));
  std::vector<NodeUsage> out;
  for (size_t i = 0; i < nodes.size(); i++) {
    const int pid = nodes[i]->Pid();
    out.push_back({.Name = nodes[i]->Name(),
                   .RssMiB = RssMiB(pid),
                   .AnonMiB = RssMiB(pid, "RssAnon"),
                   .IdleCPUPercent = 100 * (CPUSeconds(pid) - cpu0[i]) / windowSeconds});
  }
  return out;
}

}  // namespace

double RssMiB(int pid, const std::string& field) {
  std::ifstream in(base::Sprintf("/proc/%d/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":"))
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024;
  }
  return 0;
}

double CPUSeconds(int pid) {
  std::ifstream in(base::Sprintf("/proc/%d/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after its closing parenthesis are fixed.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  // utime and stime are fields 14 and 15; the state (field 3) comes first after the name.
  for (int i = 3; i <= 15 && fields >> f; i++) {
    if (i >= 14) ticks += std::strtod(f.c_str(), nullptr);
  }
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

namespace {

// The log's short form of a node key ("[" + its first five base64 characters + "]"), from
// status's "nodekey:" + hex; "" when the text is not one.
std::string ShortKey(const std::string& nodeKey) {
  constexpr std::string_view kPrefix = "nodekey:";
  if (nodeKey.size() != kPrefix.size() + 64 || nodeKey.compare(0, kPrefix.size(), kPrefix) != 0)
    return "";
  std::vector<uint8_t> raw;
  for (size_t i = kPrefix.size(); i + 1 < nodeKey.size(); i += 2)
    raw.push_back(uint8_t(std::stoi(nodeKey.substr(i, 2), nullptr, 16)));
  return "[" + base::Base64::Std.Encode(std::span<const uint8_t>(raw)).substr(0, 5) + "]";
}

// The last lines of from's log that name to: its mesh address, its bridge address and port, or
// its key in either short form.
std::string LinesAbout(const Node& from, const Node& to, const std::string& toIP) {
  std::string pats = " -e '" + toIP + ":' -e '" + toIP + " ' -e '" + to.LinkIP() + ":'";
  const std::string k = ShortKey(to.NodeKey());
  if (!k.empty()) pats += " -e '" + k + "' -e '" + k.substr(1, 4) + "\xe2\x80\xa6'";
  return Sh("grep -aF" + pats + " " + from.LogPath() + " | tail -n 60");
}

}  // namespace

ScaleResult RunScale(const ScaleOptions& opts) {
  ScaleResult r;
  r.Nodes = opts.Nodes;
  Mesh m({.Tag = opts.Tag, .Net = opts.Net, .Wait = 120 * base::Second});
  if (!m.Setup()) return r;

  // One daemon alone: its footprint with no peers is the baseline of the per-node memory.
  const auto t0 = Clock::now();
  m.AddNodes(1);
  if (!m.UpAll()) {
    r.Logs = m.Logs();
    return r;
  }
  // Measured as the mesh's nodes are below, after the same idle window.
  const NodeUsage lone = MeasureIdle(m.Nodes(), opts.IdleWindowSeconds).front();
  r.LoneRssMiB = lone.RssMiB;
  r.LoneAnonMiB = lone.AnonMiB;

  // All but the last in parallel.
  m.AddNodes(opts.Nodes - 2);
  if (!m.UpAll()) {
    r.Logs = m.Logs();
    return r;
  }
  r.UpSeconds = Since(t0);

  // The last node joins while every other watches its own peer list for it; the coordination
  // server tells how long its streams took to carry the newcomer to all of them.
  std::vector<Node*> others = m.Nodes();
  Node* last = m.AddNode();
  const std::string want = std::to_string(opts.Nodes - 1);
  std::atomic<bool> started = false;
  std::thread joiner([&] {
    const std::string key = m.AuthKey();
    if (!last->Start() || !last->Up(key)) return;
    started = true;
    m.PushRelayMap(*last);
  });
  std::vector<uint8_t> seen(others.size());  // one byte per node: written in parallel
  m.Parallel(others, [&](Node& n) {
    seen[size_t(n.Index())] =
        nt::Eventually([&] { return n.Status("[.Peer[]?] | length") == want; }, 90 * base::Second);
  });
  joiner.join();
  // "<peers> <seconds>" of the newcomer's fan-out; the server notes a stream's message once it
  // has sent it, so it may lag a node's status.
  std::string got;
  bool carried = false;
  if (started) {
    const std::string query = "http://coord/nodes | jq -j '.[] | select(.Node.Machine == \"" +
                              last->MachineKey() +
                              "\") | \"\\(.FanOut.Peers) \\(.FanOut.Seconds)\"'";
    carried = nt::Eventually(
        [&] {
          got = m.Admin(query);
          return got.starts_with(want + " ");
        },
        30 * base::Second);
  }
  if (carried && std::find(seen.begin(), seen.end(), 0) == seen.end()) {
    r.FanOutSeconds = std::strtod(got.c_str() + want.size() + 1, nullptr);
  } else {
    // Say which side of the fan-out never happened, for a run that cannot be repeated.
    std::string why;
    if (!started) why += last->Name() + " never came up\n";
    if (started && !carried)
      why += "the coordination server's streams carried " + last->Name() + " to fewer than " +
             want + " nodes (its peers and seconds now: " + got + ")\n";
    for (Node* n : others)
      if (!seen[size_t(n->Index())])
        why += n->Name() + " never listed " + want +
               " peers (now: " + n->Status("[.Peer[]?] | length") + ")\n";
    r.Logs = why + m.Logs(20);
  }
  r.Up = m.WaitPeers();
  if (!r.Up) {
    r.Logs = m.Logs();
    return r;
  }

  // Every node pings a random sample of the others, all nodes at once.
  std::vector<std::string> ip;
  for (Node* n : m.Nodes()) ip.push_back(n->MeshIP());
  const uint32_t seed = uint32_t(::getpid());
  std::printf("scale: ping sample seed %u\n", seed);
  std::mt19937 rng(seed);
  std::vector<std::vector<int>> sample(size_t(opts.Nodes));
  const int k = std::min(opts.Sample, opts.Nodes - 1);
  for (int i = 0; i < opts.Nodes; i++) {
    std::vector<int> others;
    for (int j = 0; j < opts.Nodes; j++)
      if (j != i) others.push_back(j);
    std::shuffle(others.begin(), others.end(), rng);
    sample[size_t(i)].assign(others.begin(), others.begin() + k);
  }
  std::mutex mu;  // guards r.Unreached, silent and r.Pings
  std::vector<std::pair<int, int>> silent;
  m.Parallel(m.Nodes(), [&](Node& n) {
    for (int j : sample[size_t(n.Index())]) {
      // The first echo of a pair waits for its WireGuard handshake.
      const bool ok = n.Ping(ip[size_t(j)], 30 * base::Second);
      std::lock_guard lk(mu);
      r.Pings++;
      if (!ok) {
        r.Unreached.push_back(n.Name() + " -> " + m[j].Name());
        silent.emplace_back(n.Index(), j);
      }
    }
  });
  if (!r.Unreached.empty()) {
    // Each silent pair's own history first (its sender's lines that name the peer), then every
    // node's last lines.
    std::string pairs;
    for (const auto& [from, to] : silent)
      pairs += "---- " + m[from].Name() + " about " + m[to].Name() + "\n" +
               LinesAbout(m[from], m[to], ip[size_t(to)]) + "\n";
    r.Logs = pairs + m.Logs(20);
  }

  r.Usage = MeasureIdle(m.Nodes(), opts.IdleWindowSeconds);
  return r;
}

void PrintScale(const ScaleResult& r) {
  std::printf("scale: %d daemons, up in %.1f s, lone daemon RSS %.1f MiB (anonymous %.1f MiB)\n",
              r.Nodes, r.UpSeconds, r.LoneRssMiB, r.LoneAnonMiB);
  if (r.FanOutSeconds >= 0)
    std::printf(
        "scale: coordination server map fan-out of a newcomer to %d nodes: %.3f s (from its "
        "registration to the last stream that carried it)\n",
        r.Nodes - 1, r.FanOutSeconds);
  else
    std::printf("scale: the newcomer did not reach every node's map\n");
  std::vector<double> rss, anon, cpu;
  for (const auto& u : r.Usage) {
    std::printf("scale:   %-5s RSS %6.1f MiB (anonymous %6.1f MiB), idle CPU %5.2f%%\n",
                u.Name.c_str(), u.RssMiB, u.AnonMiB, u.IdleCPUPercent);
    rss.push_back(u.RssMiB);
    anon.push_back(u.AnonMiB);
    cpu.push_back(u.IdleCPUPercent);
  }
  if (!r.Usage.empty())
    std::printf(
        "scale: per daemon RSS median %.1f MiB, max %.1f MiB; anonymous median %.1f MiB, max "
        "%.1f MiB; idle CPU median %.2f%%, max %.2f%%\n",
        Median(rss), *std::max_element(rss.begin(), rss.end()), Median(anon),
        *std::max_element(anon.begin(), anon.end()), Median(cpu),
        *std::max_element(cpu.begin(), cpu.end()));
  std::printf("scale: %d pings, %zu unanswered\n", r.Pings, r.Unreached.size());
  for (const auto& u : r.Unreached) std::printf("scale:   unreached %s\n", u.c_str());
  std::fflush(stdout);
}

}  // namespace e2e
