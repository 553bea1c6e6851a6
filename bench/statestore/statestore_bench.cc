// WriteState of a changed 1 KiB value in a 100-key file store, against atomicfile::WriteFile of
// the same file bytes (the store's own floor: it rewrites the whole file); and an unchanged
// write, which must not touch the file at all.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "bench.h"
#include "vav/store/store.h"

int main() {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("lk-bench-statestore-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string path = (dir / "state.conf").string();
  auto st = vav::store::NewFileStore({}, path);
  if (!st) {
    std::fprintf(stderr, "NewFileStore: %s\n", st.error().String().c_str());
    return 1;
  }
  vav::StateStore& s = **st;
  std::map<std::string, std::string> entries;
  for (int i = 0; i < 100; i++) {
    std::string k = "profile-" + std::to_string(1000 + i);
    std::string v(1024, char('a' + i % 26));
    entries[k] = v;
    (void)s.WriteState(vav::StateKey(k), v);
  }
  const vav::StateKey key("profile-1050");
  std::string a(1024, 'A'), b(1024, 'B');
  entries["profile-1050"] = a;
  std::string bytes = vav::store::EncodeStateFile(entries);
  std::string raw_path = (dir / "raw.conf").string();
  // Both write a file of the same size and sync it; alternate them so that the disk's drift
  // falls on both, and compare medians.
  int64_t flip = 0;
  std::vector<double> store_runs, raw_runs;
  for (int r = 0; r < 7; r++) {
    store_runs.push_back(bench::NsPerOp(
        [&](int64_t n) {
          for (int64_t i = 0; i < n; i++) {
            if (s.WriteState(key, (flip++ & 1) ? a : b)) std::abort();
          }
        },
        1, 100));
    raw_runs.push_back(bench::NsPerOp(
        [&](int64_t n) {
          for (int64_t i = 0; i < n; i++) {
            if (atomicfile::WriteFile(raw_path, std::string_view(bytes), 0600)) std::abort();
          }
        },
        1, 100));
  }
  std::sort(store_runs.begin(), store_runs.end());
  std::sort(raw_runs.begin(), raw_runs.end());
  double store_ns = store_runs[3], raw_ns = raw_runs[3];
  double same_ns = bench::NsPerOp([&](int64_t n) {
    for (int64_t i = 0; i < n; i++) {
      if (vav::WriteState(s, key, a)) std::abort();
    }
  });
  fs::remove_all(dir);
  bool ok = bench::Report("statestore changed WriteState vs atomicfile.WriteFile", "ns/op",
                          store_ns, raw_ns, store_ns / raw_ns, true, 1.2);
  ok &= bench::Report("statestore unchanged WriteState (ratio = ns / 1000 ns)", "ns/op", same_ns,
                      1000, same_ns / 1000, true, 1.0);
  return ok ? 0 : 1;
}
