// Reads the input as a host's cache file: the lookup must give addresses or nothing, never crash
// or over-read. What it found, persisted and verified again, reads back sorted and distinct.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "feature/dnsresolvecache/dnsresolvecache.h"
#include "testing/fuzzdir.h"

namespace {
const std::string& dir() { return testing::fuzz::TempDir("dnsresolvecache-fuzz"); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace rc = feature::dnsresolvecache;
  const std::string host = "fuzz.example";
  // A fresh start each run: the digest of an earlier run's write would skip this run's.
  rc::ResetForTest();
  rc::setCacheDir(dir(), {});
  {
    std::ofstream f(dir() + "/dns-" + host + ".json", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  auto [addrs, found] = rc::lookup(host);
  if (found != !addrs.empty()) std::abort();
  if (!found) return 0;
  for (const auto& a : addrs) {
    if (!a.IsValid()) std::abort();
  }
  rc::persist(host, "forward", addrs);
  rc::hostVerified(host, addrs.front());
  auto [again, found2] = rc::lookup(host);
  std::vector<rc::Addr> want = addrs;
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  std::stable_partition(want.begin(), want.end(), [](const rc::Addr& a) { return a.Is4(); });
  if (!found2 || again != want) std::abort();
  return 0;
}
