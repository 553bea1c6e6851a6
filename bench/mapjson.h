// Peers of a large network map in their JSON form, shared by the map benchmarks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/format.h"
#include "base/json/json.h"
#include "larkcfg/map.h"
#include "types/netmap/netmap.h"

namespace bench {

// 64 hex digits, distinct per (i, salt).
inline std::string Hex64(int i, int salt) {
  std::string s;
  for (int k = 0; k < 8; k++) s += base::Sprintf("%08x", uint32_t(i * 2654435761u + salt * 97 + k));
  return s;
}

// Peer i (ID i + 1) as the server sends it, its first endpoint on port.
inline std::string PeerJSON(int i, int port = 41641) {
  int a = i / 250, b = i % 250 + 1;
  return base::Sprintf(
      R"({"ID":%d,"StableID":"n%dCNTRL","Name":"host-%d.example.mesh.test.","User":%d,)"
      R"("Key":"nodekey:%s","KeyExpiry":"2027-06-01T00:00:00Z",)"
      R"("Machine":"mkey:%s","DiscoKey":"discokey:%s",)"
      R"("Addresses":["100.64.%d.%d/32","fd7a:115c:a1e0::%x/128"],)"
      R"("AllowedIPs":["100.64.%d.%d/32","fd7a:115c:a1e0::%x/128"],)"
      R"("Endpoints":["198.51.100.%d:%d","[2001:db8::%x]:41641"],)"
      R"("HomeVARU":%d,"Created":"2026-01-02T03:04:05Z","Cap":148,)"
      R"("Tags":["tag:server"],"Online":true,"MachineAuthorized":true,)"
      R"("LastSeen":"2026-12-01T10:00:00.123456789Z"})",
      i + 1, i + 1, i, 1000 + i % 7, Hex64(i, 1), Hex64(i, 2), Hex64(i, 3), a, b, i + 1, a, b,
      i + 1, i % 250 + 1, port, i + 1, 1 + i % 20);
}

// A map response of peers peers (IDs 1 to peers), their first endpoints on port.
inline std::string MapResponseJSON(int peers, int port = 41641) {
  std::string s = R"({"Seq":7,"Peers":[)";
  for (int i = 0; i < peers; i++) {
    if (i) s += ',';
    s += PeerJSON(i, port);
  }
  return s + "]}";
}

// The network map of a decoded response: its first peer as the self node, the others as
// peers (moved out of r).
inline std::shared_ptr<types::netmap::NetworkMap> NetworkMapFrom(larkcfg::MapResponse& r) {
  auto nm = std::make_shared<types::netmap::NetworkMap>();
  for (auto& p : *r.Peers) {
    auto v = larkcfg::NodeView(std::make_shared<const larkcfg::Node>(std::move(*p)));
    if (!nm->SelfNode.Valid()) {
      nm->SelfNode = v;
    } else {
      nm->Peers.push_back(v);
    }
  }
  return nm;
}

// The network map of a decoded response (NetworkMapFrom). Exits the program when json does not
// decode.
inline std::shared_ptr<types::netmap::NetworkMap> DecodeNetworkMap(const std::string& json) {
  larkcfg::MapResponse r;
  if (base::Error err = base::json::Unmarshal(json, r)) {
    std::fprintf(stderr, "decode: %s\n", err.String().c_str());
    std::exit(1);
  }
  return NetworkMapFrom(r);
}

}  // namespace bench
