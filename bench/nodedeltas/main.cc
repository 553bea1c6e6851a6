// Patches against full maps on the node state, at 10,000 peers: a delta of 100 Online
// mutations against installing the same map content in full (target <= 0.02).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "bench.h"
#include "larkcfg/map.h"
#include "mapjson.h"
#include "types/netmap/netmap.h"
#include "vav/ipnlocal/node_backend.h"

namespace {

constexpr int kPeers = 10000;
constexpr int kPatches = 100;

std::shared_ptr<types::netmap::NetworkMap> Decode(const std::string& json) {
  larkcfg::MapResponse r;
  if (base::Error err = base::json::Unmarshal(json, r)) {
    std::fprintf(stderr, "decode: %s\n", err.String().c_str());
    std::exit(1);
  }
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

}  // namespace

int main() {
  std::string json = R"({"Seq":7,"Peers":[)";
  for (int i = 0; i < kPeers + 1; i++) json += (i ? "," : "") + bench::PeerJSON(i);
  json += "]}";
  // Two decodes of the same content: each install of the other one is a full install (fresh
  // node views, so the index rebuild is not skipped), as a full map from the server is.
  auto mapA = Decode(json), mapB = Decode(json);

  auto nb =
      std::make_shared<ipnlocal::nodeBackend>(base::Background(), types::logger::Logf(), nullptr);
  nb->SetNetMap(mapA);

  // 100 peers spread over the map, toggled online and offline.
  std::vector<types::netmap::NodeMutation> on, off;
  for (int i = 0; i < kPatches; i++) {
    larkcfg::NodeID id = mapA->Peers[size_t(i) * (kPeers / kPatches)]->ID;
    on.push_back(types::netmap::NodeMutationOnline{id, true});
    off.push_back(types::netmap::NodeMutationOnline{id, false});
  }
  bool flip = false;
  auto patch = [&](int64_t iters) {
    for (int64_t i = 0; i < iters; i++) {
      flip = !flip;
      auto res = nb->UpdateNetmapDelta(flip ? off : on);
      if (!res.applied) std::abort();
      bench::DoNotOptimize(res);
    }
  };
  bool which = false;
  auto install = [&](int64_t iters) {
    for (int64_t i = 0; i < iters; i++) {
      which = !which;
      auto ch = nb->SetNetMap(which ? mapB : mapA);
      bench::DoNotOptimize(ch);
    }
  };
  auto r = bench::AlternateRounds(
      5, [&] { return bench::NsPerOp(patch, 3, 100); },
      [&] { return bench::NsPerOp(install, 3, 200); });
  bool ok = bench::Report("100 Online patches vs installing the same 10,000-peer map", "ns",
                          r.candidate, r.baseline, r.ratio, true, 0.02);
  return ok ? 0 : 1;
}
