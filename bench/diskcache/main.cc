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

void Must(const base::Error& err) {
  if (err) {
    std::fprintf(stderr, "store: %s\n", err.String().c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  const std::string json = bench::MapResponseJSON(kPeers + 1);
  auto nm = bench::DecodeNetworkMap(json);
  // Memory-backed files where there are: each written entry is synced, and on a loaded disk
  // the syncs alone would make a first Store take minutes and hide what the cache does.
  const fs::path base =
      fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path root = base / ("bench-diskcache-" + std::to_string(getpid()));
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
  // A first Store writes 10,000 files: each round times single calls.
  auto r = bench::AlternateRounds(
      3, [&] { return bench::NsPerOp(unchanged, 1, 1); },
      [&] { return bench::NsPerOp(firstStore, 1, 1); });
  bool ok = bench::Report("Store of an unchanged 10,000-peer map vs its first Store", "ns",
                          r.candidate, r.baseline, r.ratio, true, 0.35);
  fs::remove_all(root);
  return ok ? 0 : 1;
}
