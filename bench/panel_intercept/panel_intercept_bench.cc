// Extension::interceptInbound, as the network stack calls it for each inbound packet, over 1, 16
// and 256 TCP Services plus a web Service (so the web router takes :80 of the own addresses),
// for hits and misses of IPv4 and IPv6 destinations, against a lookup in a hash set of the
// addresses it takes (the Service addresses and the own addresses). Target per line: ratio <= 2,
// and no allocation in the measured loops.
#include <array>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/json/json.h"
#include "base/netip/netip.h"
#include "bench.h"
#include "net/packet/allocs_test.h"
#include "panel/bwconfig/bwconfig.h"
#include "panel/bwext/bwext.h"
#include "types/logger/logger.h"

namespace {

using base::netip::Addr;
using base::netip::AddrPort;

constexpr uint8_t kTCP = 6, kUDP = 17, kICMP = 1;

Addr MustAddr(const std::string& s) {
  auto a = base::netip::ParseAddr(s);
  if (!a) {
    std::fprintf(stderr, "bad address %s\n", s.c_str());
    std::exit(2);
  }
  return *a;
}

std::string ServiceAddr(size_t i) {
  return "100.96." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200);
}

// A Panel configuration with n TCP Services and one web Service.
std::string ConfigJSON(size_t n) {
  std::string j = R"({"device_id":"d","services":[)";
  for (size_t i = 0; i < n; ++i) {
    j += R"({"id":"t)" + std::to_string(i) +
         R"(","name":"","kind":"tcp","target":"127.0.0.1:9","address":")" + ServiceAddr(i) +
         R"(","allowed_sources":["100.64.0.2"]},)";
  }
  j += R"({"id":"w","name":"","kind":"web","hostnames":["a.example"],"target":"127.0.0.1:9",)"
       R"("allowed_sources":[]}]})";
  return j;
}

AddrPort AP(const Addr& a, int port) { return base::netip::AddrPortFrom(a, uint16_t(port)); }

struct Query {
  AddrPort dst;
  uint8_t proto;
};

}  // namespace

int main() {
  const Addr self4 = MustAddr("100.64.0.1"), self6 = MustAddr("fd7a:115c:a1e0::1");
  bool ok = true;
  for (size_t n : {1u, 16u, 256u}) {
    auto e = std::make_unique<panel::bwext::Extension>(
        types::logger::Logf(), nullptr);
    e->setSelf({self4, self6});
    panel::bwconfig::EngineConfig cfg;
    if (base::Error err = base::json::Unmarshal(ConfigJSON(n), cfg)) {
      std::fprintf(stderr, "config: %s\n", err.String().c_str());
      return 2;
    }
    if (base::Error err = e->applier().Apply(cfg)) {
      std::fprintf(stderr, "apply: %s\n", err.String().c_str());
      return 2;
    }

    // The baseline's set holds what the extension takes, as the packet carries it.
    std::unordered_set<Addr> set{self4, self6};
    std::vector<Addr> svc;
    for (size_t i = 0; i < n; ++i) {
      svc.push_back(MustAddr(ServiceAddr(i)));
      set.insert(svc.back());
    }

    // 64 queries per line, spread over the table.
    auto fill = [](auto gen) {
      std::array<Query, 64> q{};
      for (size_t i = 0; i < q.size(); ++i) q[i] = gen(i);
      return q;
    };
    auto mapped = [](const Addr& a) { return base::netip::AddrFrom16(a.As16()); };
    const uint8_t protos[] = {kTCP, kTCP, kUDP, kICMP};
    struct Line {
      const char* name;
      std::array<Query, 64> q;
      bool want;
    } lines[] = {
        // Service addresses over TCP, UDP and ICMP, and the own address at :80.
        {"IPv4 hits", fill([&](size_t i) {
           return i % 4 == 3 ? Query{AP(self4, 80), kTCP}
                             : Query{AP(svc[(i * 37) % n], uint16_t(1 + i)), protos[i % 4]};
         }),
         true},
        // Unused Service addresses, a peer at :80, the own address on other ports and over UDP.
        {"IPv4 misses", fill([&](size_t i) {
           switch (i % 4) {
             case 0: return Query{AP(MustAddr(ServiceAddr(n + i)), 80), kTCP};
             case 1: return Query{AP(MustAddr("100.64.0.2"), 80), kTCP};
             case 2: return Query{AP(self4, uint16_t(8000 + i)), kTCP};
             default: return Query{AP(self4, 80), kUDP};
           }
         }),
         false},
        // The own IPv6 address at :80 and IPv4-mapped Service addresses.
        {"IPv6 hits", fill([&](size_t i) {
           return i % 2 ? Query{AP(self6, 80), kTCP}
                        : Query{AP(mapped(svc[(i * 37) % n]), uint16_t(1 + i)), protos[i % 4]};
         }),
         true},
        // A peer's IPv6 address at :80, the own IPv6 address on other ports, at :443 while
        // HTTPS is off, and over UDP.
        {"IPv6 misses", fill([&](size_t i) {
           switch (i % 4) {
             case 0: return Query{AP(MustAddr("fd7a:115c:a1e0::2"), 80), kTCP};
             case 1: return Query{AP(self6, uint16_t(8000 + i)), kTCP};
             case 2: return Query{AP(self6, 443), kTCP};
             default: return Query{AP(self6, 80), kUDP};
           }
         }),
         false},
    };

    for (const Line& l : lines) {
      // Every query must answer as the line says, or the line measures the wrong path.
      for (const Query& q : l.q) {
        if (e->interceptInbound(q.dst, q.proto) != l.want) {
          std::fprintf(stderr, "%zu Services, %s: %s/%u answers %d\n", n, l.name,
                       q.dst.String().c_str(), unsigned(q.proto), int(!l.want));
          return 2;
        }
      }
      long allocs = 0;
      auto candidate = [&](int64_t iters) {
        const long before = net::packet::testing::Allocations();
        int hits = 0;
        for (int64_t i = 0; i < iters; ++i) {
          const Query& q = l.q[i & 63];
          hits += e->interceptInbound(q.dst, q.proto);
        }
        allocs += net::packet::testing::Allocations() - before;
        bench::DoNotOptimize(hits);
      };
      auto baseline = [&](int64_t iters) {
        int hits = 0;
        for (int64_t i = 0; i < iters; ++i) hits += set.contains(l.q[i & 63].dst.Addr());
        bench::DoNotOptimize(hits);
      };
      const bench::Alternated m = bench::AlternateRounds(
          9, [&] { return bench::NsPerOp(candidate, 3, 20); },
          [&] { return bench::NsPerOp(baseline, 3, 20); });
      const std::string name =
          "interceptInbound, " + std::to_string(n) + " Services, " + l.name;
      ok &= bench::Report(name + " vs hash set", "ns", m.candidate, m.baseline, m.ratio, true, 2);
      std::printf("%s: %ld allocations (target 0): %s\n", name.c_str(), allocs,
                  allocs == 0 ? "ok" : "MISSED");
      ok &= allocs == 0;
    }
  }
  return ok ? 0 : 1;
}
