// Small waits and reads over the mesh fixture that the fault and LocalAPI tests share.
#pragma once

#include <string>
#include <vector>

#include "base/format.h"
#include "mesh_fixture.h"

namespace e2e {

// jq -r expr applied to a GET answer of the node's LocalAPI ("" when it does not answer).
inline std::string Get(const Node& n, const std::string& path, const std::string& jqExpr) {
  return Sh(
      base::Sprintf("curl -sf --max-time 5 --unix-socket '%s' "
                    "http://larkspire-localapi/localapi/v0/%s 2>/dev/null | "
                    "jq -r '%s' 2>/dev/null",
                    n.Pipe(), path, jqExpr));
}

// The node's key once the backend has read its stored profile ("" after 10 s).
inline std::string StoredNodeKey(const Node& n) {
  std::string key;
  testing::nettest::Eventually(
      [&] {
        key = n.NodeKey();
        return key.starts_with("nodekey:") && key != "nodekey:" + std::string(64, '0');
      },
      10 * base::Second);
  return key;
}

// Has the coordination server carry the test relay's map in every full map, so that a
// restarted daemon has its home relay at once rather than after a push.
inline bool ServeRelayMap(const Mesh& m) {
  const std::string vm = Sh("echo '" + m.RelayMapJSON() + "' | jq -c .VARUMap");
  return m.Admin("-X POST --data-binary '" + vm + "' http://coord/varumap") == "{}";
}

// Makes the mesh with the relay map in every full map (so that a killed node finds its home
// relay again at once) and logs two nodes in; the nodes, or none (with a failure) on an error.
inline std::vector<Node*> UpRestartablePair(Mesh& m) {
  if (!m.Setup() || !ServeRelayMap(m)) return {};
  auto nodes = m.AddNodes(2);
  return m.UpAll() ? nodes : std::vector<Node*>{};
}

// Whether n lists a peer named host within limit.
inline bool SeesPeer(const Node& n, const std::string& host,
                     base::Duration limit = 30 * base::Second) {
  return testing::nettest::Eventually(
      [&] {
        return n.Status(base::Sprintf("[.Peer[]? | select(.HostName == \"%s\")] | length", host)) ==
               "1";
      },
      limit);
}

}  // namespace e2e
