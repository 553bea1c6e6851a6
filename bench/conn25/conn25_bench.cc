// The connector feature's hot paths against plain baselines in the same run:
//   - an established flow's packet hook against a hash-map find of its key plus the rewrite,
//     with no allocation per packet;
//   - a repeated DNS answer at 10,000 assignments against one at 10 (no full heap rebuild);
//   - the slowest connector lookup during a sweep of 100,000 expired mappings against the
//     sweep's duration.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench.h"
#include "feature/conn25/conn25.h"
#include "feature/conn25/datapath.h"
#include "heapbytes.h"
#include "larkcfg/nodecap/nodecap.h"
#include "net/packet/checksum/checksum.h"
#include "net/packet/packet.h"

namespace {

using namespace feature::conn25;
using base::netip::MustParseAddr;

// Plants the one app and the pools as raw JSON in a node's capability map and lets
// configFromNodeView parse them; the result is dereferenced at once, so pools must be JSON it
// accepts.
config makeConfig(const char* pools) {
  auto n = std::make_shared<larkcfg::Node>();
  n->CapMap[std::string(larkcfg::nodecap::kCapAppConnectorsExperimental)] =
      std::vector<larkcfg::RawMessage>{
          larkcfg::RawMessage(R"({"name":"app","domains":["app.example"]})")};
  n->CapMap[std::string(larkcfg::nodecap::kCapAppConnectorsExperimentalIPPools)] =
      std::vector<larkcfg::RawMessage>{larkcfg::RawMessage(pools)};
  return *configFromNodeView(larkcfg::NodeView(n));
}

// The transit range spans 65,536 addresses, enough for the 10,000 assignments repeatAt makes;
// sweepOnce needs more and brings its own pools.
constexpr const char* kPools =
    R"({"v4MagicIPPool":["100.80.0.0-100.95.255.255"],"v4TransitIPPool":["169.254.0.0-169.254.255.255"]})";

// An IPv4 UDP packet from 100.64.0.1:5000 to dst:53.
std::vector<uint8_t> udp(const Addr& dst) {
  // 20 bytes of IPv4 header, 8 of UDP header and 4 of payload; the total length in b[3] and the
  // UDP length in b[25] (8 + 4 = 12) must change with this size. Both checksums stay zero.
  std::vector<uint8_t> b(32, 0);
  b[0] = 0x45;
  b[3] = 32;
  b[8] = 64;
  b[9] = 17;
  std::array<uint8_t, 4> s{100, 64, 0, 1};
  auto d = dst.As4();
  std::copy(s.begin(), s.end(), b.begin() + 12);
  std::copy(d.begin(), d.end(), b.begin() + 16);
  b[20] = 5000 >> 8;
  b[21] = 5000 & 0xff;
  b[23] = 53;
  b[25] = 12;
  return b;
}

// Passes only if the ratio meets its target and the counted run allocates nothing.
bool flowHook() {
  base::FakeClock clock;
  Conn25 c(types::logger::Discard, clock);
  c.reconfig(makeConfig(kPools));
  datapathHandler dp(c, types::logger::Discard, clock);
  addrs a = *c.client_.reserveAddresses("app", *normalizeDNSName("app.example"),
                                        MustParseAddr("192.0.2.1"), base::Minute);
  std::vector<uint8_t> buf = udp(a.magic);
  net::packet::Parsed p;
  p.Decode(buf);
  (void)dp.HandlePacketFromTunDevice(p, nullptr);  // makes the flow
  // Each run puts the magic address back so that the hook always sees the flow's first key.
  auto candidate = [&](int64_t n) {
    for (int64_t i = 0; i < n; i++) {
      net::packet::checksum::UpdateDstAddr(p, a.magic);
      bench::DoNotOptimize(dp.HandlePacketFromTunDevice(p, nullptr));
    }
  };
  std::unordered_map<Tuple, PacketAction> m;
  // The key takes a.magic rather than p.Dst, because the hook call above has already rewritten the
  // packet's destination.
  m[net::flowtrack::MakeTuple(p.IPProto, p.Src, base::netip::AddrPortFrom(a.magic, 53))] =
      dnatAction(a.transit);
  auto baseline = [&](int64_t n) {
    for (int64_t i = 0; i < n; i++) {
      // The same restore as in the candidate, so that its cost falls on both sides and the find
      // sees the key that is in the map.
      net::packet::checksum::UpdateDstAddr(p, a.magic);
      auto it = m.find(net::flowtrack::MakeTuple(p.IPProto, p.Src, p.Dst));
      if (it != m.end()) net::packet::checksum::UpdateDstAddr(p, it->second.addr);
      bench::DoNotOptimize(it);
    }
  };
  // Counting starts after the first packet has made the flow, so the allocations of flow set-up
  // stay out of the figure.
  bench::StartHeapCount();
  candidate(10000);
  bench::StopHeapCount();
  size_t allocs = bench::HeapAllocs();
  auto r = bench::AlternateRounds(
      9, [&] { return bench::NsPerOp(candidate, 3, 20); },
      [&] { return bench::NsPerOp(baseline, 3, 20); });
  bool ok = bench::Report("established flow hook vs map find + rewrite", "ns", r.candidate,
                          r.baseline, r.ratio, true, 2.0);
  std::printf("established flow hook: %zu allocations in 10000 packets (target 0): %s\n", allocs,
              allocs == 0 ? "ok" : "MISSED");
  return ok && allocs == 0;
}

// The time to answer a repeated DNS answer with n assignments held.
double repeatAt(int n) {
  base::FakeClock clock;
  Conn25 c(types::logger::Discard, clock);
  c.reconfig(makeConfig(kPools));
  FQDN d = *normalizeDNSName("app.example");
  std::vector<Addr> dsts;
  for (int i = 0; i < n; i++) {
    Addr a = base::netip::AddrFrom4({198, uint8_t(18 + i / 65536), uint8_t(i / 256), uint8_t(i)});
    dsts.push_back(a);
    (void)c.client_.reserveAddresses("app", d, a,
                                     base::Duration(int64_t(i) * base::Second.Nanoseconds()));
    // Drains what the reservations queued, so that no backlog from set-up reaches the timed calls.
    while (c.client_.queue().TryRecv()) {
    }
  }
  // Lives outside the timed lambda, so the walk over the n destinations carries on from one batch
  // to the next.
  int64_t k = 0;
  return bench::NsPerOp(
      [&](int64_t iters) {
        for (int64_t i = 0; i < iters; i++) {
          auto r = c.client_.reserveAddresses("app", d, dsts[size_t(k++ % n)], base::Hour);
          bench::DoNotOptimize(r);
          while (c.client_.queue().TryRecv()) {
          }
        }
      },
      3, 20);
}

// Each round builds both sizes afresh, outside the timed part. Work proportional to the number of
// assignments would give a ratio near 1,000, far over the target of 3.
bool repeatedAnswer() {
  auto r = bench::AlternateRounds(
      5, [] { return repeatAt(10000); }, [] { return repeatAt(10); });
  return bench::Report("repeated DNS answer at 10000 assignments vs at 10", "ns", r.candidate,
                       r.baseline, r.ratio, true, 3.0);
}

// One sweep: (slowest lookup, sweep duration) in seconds.
std::pair<double, double> sweepOnce() {
  base::FakeClock clock;
  Conn25 c(types::logger::Discard, clock);
  // The transit range spans two /16s, 131,072 addresses, to cover the 100,000 mappings requested
  // below.
  c.reconfig(makeConfig(
      R"({"v4MagicIPPool":["100.80.0.0-100.80.255.255"],"v4TransitIPPool":["169.254.0.0-169.255.255.255"]})"));
  auto peer = std::make_shared<larkcfg::Node>();
  peer->Addresses = std::vector<Prefix>{*base::netip::ParsePrefix("100.64.0.2/32")};
  larkcfg::PeerCapMap caps{{appPeerCap("app"), std::nullopt}};
  std::vector<TransitIPRequest> reqs;
  for (int i = 0; i < 100000; i++) {
    // The second octet carries past 65,535: i = 99,999 gives 169.255.134.159.
    reqs.push_back(
        {base::netip::AddrFrom4({169, uint8_t(254 + i / 65536), uint8_t(i / 256), uint8_t(i)}),
         MustParseAddr("192.0.2.1"), "app"});
  }
  (void)c.handleConnectorTransitIPRequest(larkcfg::NodeView(peer), caps, {}, reqs);
  std::atomic<bool> done{false};
  std::atomic<int64_t> slowest{0};
  std::thread looker([&] {
    Addr src = MustParseAddr("100.64.0.2"), t = reqs[99999].TransitIP;
    while (!done.load()) {
      auto t0 = std::chrono::steady_clock::now();
      bench::DoNotOptimize(c.connector_.realIPForTransitIPConnection(src, t));
      int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now() - t0)
                       .count();
      int64_t cur = slowest.load();
      // Keeps a running maximum: a failed exchange reloads cur, so the loop ends once ns is stored
      // or no longer larger.
      while (ns > cur && !slowest.compare_exchange_weak(cur, ns)) {
      }
    }
  });
  // Gives the lookup thread time to get going; the reset after it drops the slow first lookups
  // from the maximum.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  slowest = 0;
  double sweep = bench::SecondsOf([&] {
    // Passes a time two hours ahead instead of moving the fake clock, so that the mappings have
    // expired for this sweep.
    bench::DoNotOptimize(c.connector_.expireTransitIPs(clock.Now().Add(2 * base::Hour)));
  });
  done = true;
  // The thread uses this function's locals by reference, so it must end before they go, and before
  // the maximum is read.
  looker.join();
  return {double(slowest.load()) / 1e9, sweep};
}

// The median over five sweeps, so that one preemption of the machine does not decide.
bool sweepLookups() {
  std::vector<std::pair<double, double>> runs;
  for (int i = 0; i < 5; i++) runs.push_back(sweepOnce());
  // Sorts by ratio, so runs[2] is the middle of the five and its two times come from the same
  // sweep. A 50 ms sweep allows a slowest lookup of 0.5 ms.
  std::sort(runs.begin(), runs.end(),
            [](const auto& a, const auto& b) { return a.first / a.second < b.first / b.second; });
  for (const auto& [s, w] : runs) std::printf("  sweep run: slowest %.3g s of %.3g s\n", s, w);
  auto [slow, sweep] = runs[2];
  return bench::Report("slowest connector lookup during a 100000-mapping sweep vs the sweep", "s",
                       slow, sweep, slow / sweep, true, 0.01);
}

}  // namespace

int main() {
  bool ok = flowHook();
  // `&=` does not short-circuit, so the later benchmarks still run and print after a miss.
  ok &= repeatedAnswer();
  ok &= sweepLookups();
  return ok ? 0 : 1;
}
