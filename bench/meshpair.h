// Two ostreld daemons up with each other in the end-to-end tests' mesh, for the tunnel
// benchmarks: either on the direct UDP path or, with every UDP packet dropped in both
// namespaces, through the test VARU server.
#pragma once

#include <chrono>
#include <string>

#include "base/format.h"
#include "mesh_fixture.h"

namespace bench {

// Two daemons up with each other and a first ping through the tunnel answered. With blockUDP
// both namespaces drop all UDP, leaving the VARU server's TCP: the nodes then find their home
// region by ICMP, which needs a STUN port in the relay map (its probes are dropped).
inline bool BuildMeshPair(e2e::Mesh& m, bool blockUDP) {
  namespace nt = ::testing::nettest;
  if (!m.Setup()) return false;
  auto n = m.AddNodes(2);
  if (!blockUDP) return m.UpAll() && n[0]->Ping(n[1]->MeshIP(), 40 * base::Second);
  if (!m.StartRelay()) return false;
  const std::string key = m.AuthKey();
  std::string relayMap = m.RelayMapJSON();
  relayMap.replace(relayMap.find("\"STUNPort\":-1"), 13, "\"STUNPort\":3478");
  for (e2e::Node* x : n) {
    x->Nft("add rule inet @T out meta l4proto udp drop\nadd rule inet @T in meta l4proto udp drop");
    if (!x->Start() || !x->Up(key)) return false;
    std::string mk;
    if (!nt::Eventually([&] { return (mk = x->MachineKey()).starts_with("mkey:"); },
                        30 * base::Second))
      return false;
    m.Admin("-X POST --data-binary '" + relayMap + "' 'http://coord/push?machine=" + mk + "'");
  }
  return m.WaitPeers() && n[0]->Ping(n[1]->MeshIP(), 40 * base::Second);
}

// Lets the pair's two daemons send each other files and waits until the first lists the second
// among its file targets; the second's node ID, or "" when it never came.
inline std::string FileTargets(e2e::Mesh& m) {
  namespace nt = ::testing::nettest;
  for (e2e::Node* n : m.Nodes())
    if (!m.SetCapMap(*n, R"({"https://larkspire.com/cap/file-sharing":null})")) return "";
  e2e::Node& a = m[0];
  std::string id;
  const bool listed = nt::Eventually(
      [&] {
        id = a.Status("[.Peer[]][0].ID // empty");
        return !id.empty() && a.Run("curl -sS --unix-socket " + a.Pipe() +
                                    " http://larkspire-localapi/localapi/v0/file-targets")
                                      .second.find(id) != std::string::npos;
      },
      30 * base::Second);
  return listed ? id : "";
}

// A shell command on a that sends a.Root()/big.bin by ostrel file cp to target (a peer's mesh
// address) under name, with version as the daemon's IPC version; with terminal on a
// pseudo-terminal (script), so that the progress line is drawn as it goes.
inline std::string FileCpCommand(const e2e::Node& a, const std::string& name,
                                 const std::string& target, const std::string& version,
                                 bool terminal) {
  const std::string cp = base::Sprintf("%s file cp %s %s:", e2e::BinPath("ostrel"), name, target);
  return base::Sprintf(
      "cd %s && ln -sf big.bin %s && LK_WINAPI_ROOT=%s LK_DEBUG_FAKE_IPC_VERSION=%s %s; rc=$?; "
      "rm -f %s; exit $rc",
      a.Root(), name, a.Root(), version,
      terminal ? "script -qefc '" + cp + "' /dev/null >/dev/null" : cp + " 2>&1", name);
}

// A command run on a node and timed.
struct TimedResult {
  int rc;
  std::string out;
  double secs;
};
inline TimedResult TimedRun(const e2e::Node& n, const std::string& cmd) {
  const auto start = std::chrono::steady_clock::now();
  auto [rc, out] = n.Run(cmd);
  return {rc, std::move(out),
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

// Whether b's inbox holds a file of this name and size, which is deleted after.
inline bool ReceivedAndDeleted(e2e::Node& b, const std::string& name, int64_t size) {
  const std::string api = "curl -sS --unix-socket " + b.Pipe() + " ";
  auto [rc, got] = b.Run(api + "http://larkspire-localapi/localapi/v0/files/ | jq -r '.[] | " +
                         "select(.Name == \"" + name + "\") | .Size'");
  b.Run(api + "-X DELETE http://larkspire-localapi/localapi/v0/files/" + name);
  return rc == 0 && got == std::to_string(size) + "\n";
}

}  // namespace bench
