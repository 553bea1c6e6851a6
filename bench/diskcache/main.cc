// The network-map disk cache at 10,000 peers, on real files: storing a map that did not
// change since the last Store against the first Store of it into an empty directory
// (target <= 0.35).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/json/json.h"
#include "bench.h"
#include "larkcfg/map.h"
#include "mapjson.h"
#include "types/netmap/netmap.h"
#include "vav/ipnlocal/netmapcache/netmapcache.h"

namespace {

namespace fs = std::filesystem;
using vav::ipnlocal::netmapcache::Cache;
using vav::ipnlocal::netmapcache::FileStore;

constexpr int kPeers = 10000;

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

void Must(const base::Error& err) {
  if (err) {
    std::fprintf(stderr, "store: %s\n", err.String().c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  std::string json = R"({"Seq":7,"Peers":[)";
  for (int i = 0; i < kPeers + 1; i++) json += (i ? "," : "") + bench::PeerJSON(i);
  json += "]}";
  auto nm = Decode(json);
  const fs::path root = fs::temp_directory_path() / ("bench-diskcache-" + std::to_string(getpid()));
  const fs::path first = root / "first", again = root / "again";
  fs::create_directories(first);
  fs::create_directories(again);
  const base::Context ctx = base::Background();

  // The first Store: a fresh cache over an emptied directory.
  auto firstStore = [&](int64_t iters) {
    for (int64_t i = 0; i < iters; i++) {
      fs::remove_all(first);
      fs::create_directories(first);
      Cache c(std::make_shared<FileStore>(first.string()));
      Must(c.Store(ctx, nm.get()));
    }
  };
  Cache warm(std::make_shared<FileStore>(again.string()));
  Must(warm.Store(ctx, nm.get()));
  auto unchanged = [&](int64_t iters) {
    for (int64_t i = 0; i < iters; i++) Must(warm.Store(ctx, nm.get()));
  };
  auto r = bench::AlternateRounds(
      5, [&] { return bench::NsPerOp(unchanged, 3, 200); },
      [&] { return bench::NsPerOp(firstStore, 3, 200); });
  bool ok = bench::Report("Store of an unchanged 10,000-peer map vs its first Store", "ns",
                          r.candidate, r.baseline, r.ratio, true, 0.35);
  fs::remove_all(root);
  return ok ? 0 : 1;
}
