// ShouldInterceptTCPPort, as the userspace network stack calls it for each inbound TCP packet
// (the atomic load of the current predicate included), for 1, 3, 16 and 17 intercepted ports,
// against a lookup in a hash set of the same ports. Target: ratio <= 1.5 for each.
#include <array>
#include <cstdio>
#include <unordered_set>
#include <vector>

#include "bench.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/peerapi_test_peer.h"

int main() {
  ipnlocal::LocalBackend::Options o;
  o.Logf = [](std::string_view, std::span<const types::logger::Arg>) {};
  ipnlocal::LocalBackend b(std::move(o));

  bool ok = true;
  for (size_t n : {1u, 3u, 16u, 17u}) {
    std::vector<uint16_t> ports;
    for (size_t i = 0; i < n; ++i) ports.push_back(uint16_t(1000 + 7 * i));
    ipnlocal::PeerAPITestPeer::SetIntercept(b, ports);
    const std::unordered_set<uint16_t> set(ports.begin(), ports.end());
    // Half of the queried ports are intercepted.
    std::array<uint16_t, 64> queries{};
    for (size_t i = 0; i < queries.size(); ++i) {
      queries[i] = i % 2 ? ports[i % ports.size()] : uint16_t(20000 + i);
    }
    auto candidate = [&](int64_t iters) {
      int hits = 0;
      for (int64_t i = 0; i < iters; ++i) hits += b.ShouldInterceptTCPPort(queries[i & 63]);
      bench::DoNotOptimize(hits);
    };
    auto baseline = [&](int64_t iters) {
      int hits = 0;
      for (int64_t i = 0; i < iters; ++i) hits += set.contains(queries[i & 63]);
      bench::DoNotOptimize(hits);
    };
    const bench::Alternated m = bench::AlternateRounds(
        9, [&] { return bench::NsPerOp(candidate, 3, 20); },
        [&] { return bench::NsPerOp(baseline, 3, 20); });
    ok &= bench::Report("ShouldInterceptTCPPort, " + std::to_string(n) + " ports, vs hash set",
                        "ns", m.candidate, m.baseline, m.ratio, true, 1.5);
  }
  return ok ? 0 : 1;
}
