// Decode, copy and compare of a 10,000-peer MapResponse, against RapidJSON's plain parse of the
// same bytes; also the heap bytes a decoded peer holds.
#include <rapidjson/document.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "base/format.h"
#include "base/json/json.h"
#include "base/reflect.h"
#include "bench.h"
#include "larkcfg/map.h"
#include "types/views/clone.h"

namespace {

std::atomic<size_t> g_bytes{0};
std::atomic<bool> g_count{false};

std::string Hex64(int i, int salt) {
  std::string s;
  for (int k = 0; k < 8; k++) s += base::Sprintf("%08x", uint32_t(i * 2654435761u + salt * 97 + k));
  return s;
}

std::string MakeResponse(int peers) {
  std::string s = R"({"Seq":7,"Peers":[)";
  for (int i = 0; i < peers; i++) {
    if (i) s += ',';
    int a = i / 250, b = i % 250 + 1;
    s += base::Sprintf(
        R"({"ID":%d,"StableID":"n%dCNTRL","Name":"host-%d.example.ts.net.","User":%d,)"
        R"("Key":"nodekey:%s","KeyExpiry":"2027-06-01T00:00:00Z",)"
        R"("Machine":"mkey:%s","DiscoKey":"discokey:%s",)"
        R"("Addresses":["100.64.%d.%d/32","fd7a:115c:a1e0::%x/128"],)"
        R"("AllowedIPs":["100.64.%d.%d/32","fd7a:115c:a1e0::%x/128"],)"
        R"("Endpoints":["198.51.100.%d:41641","[2001:db8::%x]:41641"],)"
        R"("HomeVARU":%d,"Created":"2026-01-02T03:04:05Z","Cap":148,)"
        R"("Tags":["tag:server"],"Online":true,"MachineAuthorized":true,)"
        R"("LastSeen":"2026-12-01T10:00:00.123456789Z"})",
        i + 1, i + 1, i, 1000 + i % 7, Hex64(i, 1), Hex64(i, 2), Hex64(i, 3), a, b, i + 1, a, b,
        i + 1, i % 250 + 1, i + 1, 1 + i % 20);
  }
  s += "]}";
  return s;
}

}  // namespace

// Counts heap bytes requested through operator new while g_count is set. (GCC sees the free()
// of new'd memory below as a mismatch; here new is malloc.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (g_count.load(std::memory_order_relaxed)) g_bytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

// With an argument N, only decodes N times (for profiling).
int main(int argc, char** argv) {
  constexpr int kPeers = 10000;
  const std::string json = MakeResponse(kPeers);
  larkcfg::MapResponse probe;
  if (base::Error err = base::json::Unmarshal(json, probe)) {
    std::fprintf(stderr, "decode: %s\n", err.String().c_str());
    return 1;
  }
  if (!probe.Peers || probe.Peers->size() != size_t(kPeers)) return 1;
  if (argc > 1) {
    for (int i = 0, n = std::atoi(argv[1]); i < n; i++) {
      larkcfg::MapResponse r;
      base::Error err = base::json::Unmarshal(json, r);
      bench::DoNotOptimize(err);
    }
    return 0;
  }

  double decode = bench::NsPerOp(
      [&](int64_t n) {
        for (int64_t i = 0; i < n; i++) {
          larkcfg::MapResponse r;
          base::Error err = base::json::Unmarshal(json, r);
          bench::DoNotOptimize(err);
        }
      },
      5, 300);
  double parse = bench::NsPerOp(
      [&](int64_t n) {
        for (int64_t i = 0; i < n; i++) {
          rapidjson::Document d;
          d.Parse(json.data(), json.size());
          bench::DoNotOptimize(d.HasParseError());
        }
      },
      5, 300);
  double copy = bench::NsPerOp(
      [&](int64_t n) {
        for (int64_t i = 0; i < n; i++) {
          larkcfg::MapResponse c = types::views::DeepCopy(probe);
          bench::DoNotOptimize(c.Seq);
        }
      },
      5, 300);
  larkcfg::MapResponse other = types::views::DeepCopy(probe);
  double equal = bench::NsPerOp(
      [&](int64_t n) {
        for (int64_t i = 0; i < n; i++) bench::DoNotOptimize(base::reflect::Equal(probe, other));
      },
      5, 300);

  g_bytes = 0;
  g_count = true;
  {
    larkcfg::MapResponse r;
    base::Error err = base::json::Unmarshal(json, r);
    g_count = false;
    bench::DoNotOptimize(err);
  }
  double per_peer = double(g_bytes.load()) / kPeers;

  bench::Report("MapResponse decode (10k peers) vs plain parse", "ms", decode / 1e6, parse / 1e6,
                decode / parse, true, 2.5);
  std::printf(
      "MapResponse deep copy: %.3f ms; Equal: %.3f ms; heap allocated while decoding: "
      "%.0f bytes per peer (%zu bytes of JSON per peer)\n",
      copy / 1e6, equal / 1e6, per_peer, json.size() / kPeers);
}
