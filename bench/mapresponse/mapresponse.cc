// Decode, copy and compare of a 10,000-peer MapResponse, against RapidJSON's plain parse of the
// same bytes; also the heap bytes a decoded peer holds.
#include <rapidjson/document.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/format.h"
#include "base/json/json.h"
#include "base/reflect.h"
#include "bench.h"
#include "heapbytes.h"
#include "larkcfg/map.h"
#include "mapjson.h"
#include "types/views/clone.h"

namespace {

// Times four operations on one generated 10,000-peer response: decoding into a
// larkcfg::MapResponse, RapidJSON's parse into a generic document, a deep copy and an equality
// check. main first decodes the text into probe and checks its peer count, then reuses probe as
// the source for the copy and compare timings. Once that check passes, only the ratio of decode to
// parse decides the exit code; the copy, compare and heap figures are just printed.
std::string MakeResponse(int peers) {
  std::string s = R"({"Seq":7,"Peers":[)";
  for (int i = 0; i < peers; i++) {
    if (i) s += ',';
    s += bench::PeerJSON(i);
  }
  s += "]}";
  return s;
}

}  // namespace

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
  // A non-numeric argument makes atoi give 0, so nothing is decoded beyond probe and the exit code
  // is 0.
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
          // A fresh r each pass keeps out state from an earlier decode, and its destruction is
          // timed along with the decode.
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
  // The two operands hold equal values, so the comparison cannot stop early at a difference.
  larkcfg::MapResponse other = types::views::DeepCopy(probe);
  double equal = bench::NsPerOp(
      [&](int64_t n) {
        for (int64_t i = 0; i < n; i++) bench::DoNotOptimize(base::reflect::Equal(probe, other));
      },
      5, 300);

  size_t heapBytes = 0;
  bench::StartHeapCount();
  {
    larkcfg::MapResponse r;
    base::Error err = base::json::Unmarshal(json, r);
    // Read while r is still alive, so freeing its peers falls outside the counted span.
    heapBytes = bench::StopHeapCount();
    bench::DoNotOptimize(err);
  }
  double per_peer = double(heapBytes) / kPeers;

  const bool ok = bench::Report("MapResponse decode (10k peers) vs plain parse", "ms", decode / 1e6,
                                parse / 1e6, decode / parse, true, 2.5);
  std::printf(
      "MapResponse deep copy: %.3f ms; Equal: %.3f ms; heap allocated while decoding: "
      "%.0f bytes per peer (%zu bytes of JSON per peer)\n",
      copy / 1e6, equal / 1e6, per_peer, json.size() / kPeers);
  return ok ? 0 : 1;
}
