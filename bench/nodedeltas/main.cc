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

}  // namespace

int main() {
  const std::string json = bench::MapResponseJSON(kPeers + 1);
  // Two decodes of the same content: each install of the other one is a full install (fresh
  // node views, so the index rebuild is not skipped), as a full map from the server is.
  auto mapA = bench::DecodeNetworkMap(json), mapB = bench::DecodeNetworkMap(json);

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
