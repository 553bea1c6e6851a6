// The node state on the packet path and on a map install, at 10,000 peers.
//
// lookupPeerByIP and peerConfig against the same two hash-map finds done bare (target <= 2,
// no allocation beyond the returned list); installing a new map against the decode of the same
// MapResponse bytes (target <= 0.4); installing the same map again (target <= 0.1, no
// allocation in the index rebuild), and the same content decoded again into fresh views (target
// <= 0.1). An install is the whole path the backend runs for a full map from its coordination
// client: the status intake, the node state, the packet filter and the engine reconfiguration,
// over a fake engine that counts what it is given.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend_path.h"
#include "base/json/json.h"
#include "bench.h"
#include "heapbytes.h"
#include "larkcfg/map.h"
#include "mapjson.h"
#include "stages.h"
#include "types/netmap/netmap.h"
#include "vav/ipnlocal/node_backend.h"

namespace {

constexpr int kPeers = 10000;

}  // namespace

namespace ipnlocal {
struct nodeBackendTestPeer {
  // The heap bytes one index rebuild of the installed map requests.
  static size_t RebuildIndexes(nodeBackend& nb) {
    std::lock_guard lk(nb.mu_);
    bench::StartHeapCount();
    nb.rebuildIndexesLocked();
    return bench::StopHeapCount();
  }
};
}  // namespace ipnlocal

// With an argument N, only installs the two maps alternately N times, or with a second
// argument the same map N times, or with "fresh" the map and its second decode, or with
// "stages" prints the time of each stage of a new-map install (for profiling).
int main(int argc, char** argv) {
  bool ok = true;
  const std::string jsonA = bench::WithPacketFilter(bench::MapResponseJSON(kPeers, 41641), 22);
  auto mapA = bench::DecodeMapWithFilter(jsonA);
  // A second map of other nodes: every install of it replaces every peer, and its filter
  // differs in one port.
  std::string jsonB;
  jsonB.reserve(jsonA.size() + kPeers * 2);
  for (size_t from = 0, at; from < jsonA.size(); from = at) {
    at = jsonA.find("\"ID\":", from);
    if (at == std::string::npos)
      at = jsonA.size();
    else
      at += 5;
    jsonB.append(jsonA, from, at - from);
    if (at < jsonA.size()) jsonB += '9';
  }
  for (size_t at = 0; (at = jsonB.find("nodekey:", at)) != std::string::npos; at += 8) {
    jsonB[at + 8] = jsonB[at + 8] == 'f' ? 'e' : 'f';
  }
  jsonB = bench::WithPacketFilter(jsonB.substr(0, jsonB.find(",\"PacketFilter\"")) + "}", 2222);
  auto mapB = bench::DecodeMapWithFilter(jsonB);

  bench::BackendPath path;
  path.Install(mapA);
  if (argc > 2 && std::string_view(argv[2]) == "stages") {
    bench::PrintStages(std::max(2, std::atoi(argv[1])), path, mapA, mapB);
    return 0;
  }
  if (argc > 1) {
    // A second argument: the same map each time, or with "fresh" the same content decoded
    // again.
    bool same = argc > 2;
    auto other = argc > 2 && std::string_view(argv[2]) == "fresh"
                     ? bench::DecodeMapWithFilter(jsonA)
                 : same ? mapA
                        : mapB;
    for (int i = 0, k = std::atoi(argv[1]); i < k; i++) path.Install(i % 2 ? mapA : other);
    return 0;
  }
  ipnlocal::nodeBackend& nb = path.Node();

  // Addresses and keys of every peer, probed round robin.
  std::vector<base::netip::Addr> addrs;
  std::vector<types::key::NodePublic> keys;
  std::unordered_map<base::netip::Addr, larkcfg::NodeID> bareByAddr;
  std::unordered_map<larkcfg::NodeID, larkcfg::NodeView> barePeers;
  std::unordered_map<types::key::NodePublic, larkcfg::NodeID> bareByKey;
  std::unordered_map<larkcfg::NodeID, std::vector<base::netip::Prefix>> bareAllowed;
  for (const auto& p : mapA->Peers) {
    addrs.push_back(p->Addresses->front().Addr());
    keys.push_back(p->Key);
    bareByAddr.emplace(addrs.back(), p->ID);
    barePeers.emplace(p->ID, p);
    bareByKey.emplace(p->Key, p->ID);
    bareAllowed.emplace(p->ID, *p->AllowedIPs);
  }
  const size_t n = addrs.size();

  auto lookupBare = [&](int64_t iters) {
    for (int64_t i = 0; i < iters; i++) {
      auto it = bareByAddr.find(addrs[size_t(i) % n]);
      auto p = barePeers.find(it->second);
      bench::DoNotOptimize(p->second->Key);
    }
  };
  auto lookup = [&](int64_t iters) {
    for (int64_t i = 0; i < iters; i++) {
      auto k = ipnlocal::lookupPeerByIPIn(nb, addrs[size_t(i) % n]);
      bench::DoNotOptimize(k);
    }
  };
  auto configBare = [&](int64_t iters) {
    for (int64_t i = 0; i < iters; i++) {
      auto it = bareByKey.find(keys[size_t(i) % n]);
      std::vector<base::netip::Prefix> allowed = bareAllowed.find(it->second)->second;
      bench::DoNotOptimize(allowed);
    }
  };
  auto config = [&](int64_t iters) {
    for (int64_t i = 0; i < iters; i++) {
      auto c = ipnlocal::peerConfigIn(nb, keys[size_t(i) % n]);
      bench::DoNotOptimize(c);
    }
  };

  auto heapPerOp = [](const std::function<void(int64_t)>& op) {
    bench::StartHeapCount();
    op(1000);
    return double(bench::StopHeapCount()) / 1000;
  };

  auto r = bench::AlternateRounds(
      7, [&] { return bench::NsPerOp(lookup, 3, 30); },
      [&] { return bench::NsPerOp(lookupBare, 3, 30); });
  ok &= bench::Report("lookupPeerByIP at 10,000 peers vs two bare finds", "ns/op", r.candidate,
                      r.baseline, r.ratio, true, 2);
  double lookupHeap = heapPerOp(lookup);
  ok &=
      bench::Report("lookupPeerByIP heap bytes per call", "B", lookupHeap, 0, lookupHeap, true, 0);

  r = bench::AlternateRounds(
      7, [&] { return bench::NsPerOp(config, 3, 30); },
      [&] { return bench::NsPerOp(configBare, 3, 30); });
  ok &= bench::Report("peerConfig at 10,000 peers vs two bare finds and the list copy", "ns/op",
                      r.candidate, r.baseline, r.ratio, true, 2);
  double configHeap = heapPerOp(config), configBareHeap = heapPerOp(configBare);
  ok &= bench::Report("peerConfig heap bytes per call beyond the returned list", "B",
                      configHeap - configBareHeap, configBareHeap, configHeap - configBareHeap,
                      true, 0);

  // Installs, each against one decode of the same bytes.
  auto decodeNs = [&] {
    return bench::NsPerOp(
        [&](int64_t iters) {
          for (int64_t i = 0; i < iters; i++) {
            larkcfg::MapResponse resp;
            base::Error err = base::json::Unmarshal(jsonA, resp);
            bench::DoNotOptimize(err);
          }
        },
        3, 200);
  };
  // Installs x and y in turn (the same map twice when x is y) against one decode each, the best
  // round of each: an install reads every node of two maps from memory and spreads over worker
  // threads, so that what else the machine does lengthens it more than the decode (a full
  // benchmark run's medians: 0.42-0.44 for a new map where alone 0.34-0.40).
  using MapPtr = std::shared_ptr<types::netmap::NetworkMap>;
  auto installs = [&](const MapPtr& x, const MapPtr& y) {
    bool flip = false;
    return bench::AlternateBest(
        5,
        [&] {
          return bench::NsPerOp(
              [&](int64_t iters) {
                for (int64_t i = 0; i < iters; i++) {
                  flip = !flip;
                  path.Install(flip ? y : x);
                }
              },
              3, 200);
        },
        decodeNs);
  };
  const int reconfigs = path.Reconfigs(), filters = path.Filters();
  int newInstalls = 0;
  path.Install(mapB);
  newInstalls++;
  path.Install(mapA);
  newInstalls++;
  const bool each =
      path.Reconfigs() - reconfigs == newInstalls && path.Filters() - filters == newInstalls;
  std::printf("each new map reconfigured the engine and installed a filter: %s\n",
              each ? "ok" : "MISSED");
  ok &= each;
  r = installs(mapA, mapB);
  // A full map installs once per login, so a new map may take up to 0.4 of its decode.
  ok &= bench::Report("installing a new 10,000-peer map vs decoding it", "ns", r.candidate,
                      r.baseline, r.ratio, true, 0.4);

  path.Install(mapA);
  r = installs(mapA, mapA);
  ok &= bench::Report("installing the same 10,000-peer map again vs decoding it", "ns", r.candidate,
                      r.baseline, r.ratio, true, 0.1);
  // The same content decoded again, as a coordination server that resends the map gives it:
  // fresh node views, nothing changed.
  r = installs(mapA, bench::DecodeMapWithFilter(jsonA));
  ok &= bench::Report("installing the same 10,000-peer map decoded again vs decoding it", "ns",
                      r.candidate, r.baseline, r.ratio, true, 0.1);
  size_t rebuild = ipnlocal::nodeBackendTestPeer::RebuildIndexes(nb);
  ok &= bench::Report("index rebuild of the same map, heap bytes", "B", double(rebuild), 0,
                      double(rebuild), true, 0);
  return ok ? 0 : 1;
}
