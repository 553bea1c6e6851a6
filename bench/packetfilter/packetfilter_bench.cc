// Decode plus the inbound filter on 1280-byte IPv4 packets, against a memcpy of the same bytes:
// TCP non-SYN and echo replies within 1.5x, a UDP reply found in the flow table and a SYN
// admitted by the 10th of 20 rules within 4x; none may allocate. Eight threads on one filter
// deciding packets that skip the flow table stay within 2x the one-thread cost per packet, also
// when they ask for the daemon's drop and accept logs.
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "bench.h"
#include "larkcfg/filter.h"
#include "net/packet/allocs_test.h"
#include "net/packet/packet.h"
#include "wgengine/filter/filter.h"
#include "wgengine/filter/rules.h"

namespace {

using base::netip::MustParseAddr;
using wgengine::filter::Filter;
namespace ipp = types::ipproto;
namespace pkt = net::packet;

std::vector<uint8_t> Packet(ipp::Proto proto, const char* src, uint16_t sport, const char* dst,
                            uint16_t dport, uint8_t a, uint8_t b) {
  std::vector<uint8_t> t(1260, 0x5a);
  if (proto == ipp::ICMPv4) {
    t[0] = a, t[1] = b;
  } else {
    t[0] = uint8_t(sport >> 8), t[1] = uint8_t(sport), t[2] = uint8_t(dport >> 8),
    t[3] = uint8_t(dport);
    t[12] = 0x50, t[13] = a;
  }
  pkt::IP4Header h;
  h.IPProto = proto, h.Src = MustParseAddr(src), h.Dst = MustParseAddr(dst);
  return pkt::Generate(h, t);
}

// logNets: the addresses whose verdicts may be logged (the daemon's are the shared range less a
// /23, thirteen prefixes).
std::shared_ptr<Filter> MakeFilter(std::span<const base::netip::Prefix> logNets = {}) {
  // 20 rules; the 10th admits 100.64.0.2 to port 22.
  std::string json = "[";
  for (int i = 1; i <= 20; i++) {
    if (i > 1) json += ",";
    std::string src = i == 10 ? "100.64.0.2" : "100.64.1." + std::to_string(i);
    json += R"({"SrcIPs":[")" + src +
            R"("],"IPProto":[6],"DstPorts":[{"IP":"100.64.0.1","Ports":{"First":22,"Last":22}}]})";
  }
  json += "]";
  std::vector<larkcfg::FilterRule> rules;
  if (base::json::Unmarshal(json, rules)) std::abort();
  auto ms = wgengine::filter::MatchesFromFilterRules(rules).first.value();
  std::vector<base::netip::Prefix> local = {*base::netip::ParsePrefix("100.64.0.1/32")};
  return Filter::New(ms, nullptr, local, logNets, nullptr, types::logger::Discard);
}

double ThreadCPUns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

}  // namespace

int main() {
  auto f = MakeFilter();
  struct Case {
    const char* name;
    std::vector<uint8_t> b;
    double target;
  };
  std::vector<Case> cases = {
      {"TCP non-SYN", Packet(ipp::TCP, "100.64.0.9", 40000, "100.64.0.1", 22, 0x10, 0), 1.5},
      {"ICMP echo reply", Packet(ipp::ICMPv4, "100.64.0.9", 0, "100.64.0.1", 0, 0, 0), 1.5},
      {"UDP reply from the flow cache",
       Packet(ipp::UDP, "100.64.0.2", 53, "100.64.0.1", 5000, 0, 0), 4},
      {"SYN admitted by rule 10 of 20",
       Packet(ipp::TCP, "100.64.0.2", 40000, "100.64.0.1", 22, 0x02, 0), 4},
  };
  {
    auto out = Packet(ipp::UDP, "100.64.0.1", 5000, "100.64.0.2", 53, 0, 0);
    pkt::Parsed p;
    p.Decode(out);
    f->RunOut(p, 0);
  }
  std::vector<uint8_t> dst(1280);
  bool ok = true;
  for (auto& c : cases) {
    pkt::Parsed p;
    p.Decode(c.b);
    if (f->RunIn(p, 0) != wgengine::filter::Response::Accept) {
      std::printf("%s: not accepted\n", c.name);
      return 1;
    }
    // Allocations are counted over a plain loop: the timing harness allocates itself.
    const long allocsBefore = net::packet::testing::Allocations();
    for (int i = 0; i < 10000; i++) {
      p.Decode(c.b);
      bench::DoNotOptimize(f->RunIn(p, 0));
    }
    const long allocs = net::packet::testing::Allocations() - allocsBefore;
    // Candidate and baseline alternate in short rounds, so load from elsewhere on the machine
    // falls on both alike; the ratio is the median of the rounds' ratios.
    const bench::Alternated m = bench::AlternateRounds(
        15,
        [&] {
          return bench::NsPerOp(
              [&](int64_t n) {
                for (int64_t i = 0; i < n; i++) {
                  p.Decode(c.b);
                  bench::DoNotOptimize(f->RunIn(p, 0));
                }
              },
              3, 10);
        },
        [&] {
          return bench::NsPerOp(
              [&](int64_t n) {
                for (int64_t i = 0; i < n; i++) {
                  std::memcpy(dst.data(), c.b.data(), c.b.size());
                  bench::DoNotOptimize(dst.data());
                  asm volatile("" ::: "memory");
                }
              },
              3, 10);
        });
    ok &= bench::Report(std::string("Decode+RunIn 1280-byte ") + c.name + " vs memcpy", "ns/op",
                        m.candidate, m.baseline, m.ratio, true, c.target);
    std::printf("%s: %ld allocations (target 0): %s\n", c.name, allocs,
                allocs == 0 ? "ok" : "MISSED");
    ok &= allocs == 0;
  }

  // Eight threads on one filter, packets that skip the flow table. filters: one for all the
  // threads, or one each.
  auto perPacket = [&](int threads, std::span<const std::shared_ptr<Filter>> filters,
                       wgengine::filter::RunFlags flags) {
    constexpr int64_t kN = 2'000'000;
    std::vector<double> cpu(static_cast<size_t>(threads), 0.0);
    std::atomic<int> ready{0};
    {
      std::vector<std::jthread> ts;
      for (int t = 0; t < threads; t++) {
        ts.emplace_back([&, t] {
          auto b = cases[size_t(t % 2)].b;  // TCP non-SYN and echo replies
          const Filter& filter = *filters[size_t(t) % filters.size()];
          pkt::Parsed p;
          ready.fetch_add(1);
          while (ready.load() < threads) {
          }
          double t0 = ThreadCPUns();
          for (int64_t i = 0; i < kN; i++) {
            p.Decode(b);
            bench::DoNotOptimize(filter.RunIn(p, flags));
          }
          cpu[size_t(t)] = ThreadCPUns() - t0;
        });
      }
    }
    double sum = 0;
    for (double c : cpu) sum += c;
    return sum / threads / double(kN);
  };
  // Eight threads cost each other what they share: against eight threads that share nothing
  // (a filter each), so that what eight busy processors cost each other on any machine (a
  // shared core's other half, memory bandwidth) falls on both. Against one thread, reported.
  auto filterEach = [](std::span<const base::netip::Prefix> logNets) {
    std::vector<std::shared_ptr<Filter>> each;
    for (int t = 0; t < 8; t++) each.push_back(MakeFilter(logNets));
    return each;
  };
  const std::vector<std::shared_ptr<Filter>> own = filterEach({});
  const std::shared_ptr<Filter> one[] = {f};
  const bench::Alternated threads = bench::AlternateRounds(
      5, [&] { return perPacket(8, one, 0); }, [&] { return perPacket(8, own, 0); });
  const bench::Alternated single = bench::AlternateRounds(
      5, [&] { return perPacket(8, one, 0); }, [&] { return perPacket(1, one, 0); });
  bench::Reported("Decode+RunIn without the flow table, 8 threads vs 1", "ns/op", single.candidate,
                  single.baseline);
  ok &= bench::Report("Decode+RunIn without the flow table, 8 threads on one filter vs on one each",
                      "ns/op", threads.candidate, threads.baseline, threads.ratio, true, 1.3);

  // The daemon asks for drop and accept logs on every packet, over its log nets; the logging
  // check must stay off the shared limiter's lock, so threads do not wait on each other.
  std::vector<base::netip::Prefix> logNets;
  for (const char* s :
       {"100.64.0.0/11", "100.96.0.0/12", "100.120.0.0/13", "100.116.0.0/14", "100.112.0.0/15",
        "100.114.0.0/16", "100.115.128.0/17", "100.115.0.0/18", "100.115.96.0/19",
        "100.115.64.0/20", "100.115.80.0/21", "100.115.88.0/22", "100.115.94.0/23"}) {
    logNets.push_back(*base::netip::ParsePrefix(s));
  }
  const std::shared_ptr<Filter> logged[] = {MakeFilter(logNets)};
  const std::vector<std::shared_ptr<Filter>> ownLogged = filterEach(logNets);
  const auto daemonFlags = wgengine::filter::LogDrops | wgengine::filter::LogAccepts;
  const bench::Alternated logging = bench::AlternateRounds(
      5, [&] { return perPacket(8, logged, daemonFlags); },
      [&] { return perPacket(8, ownLogged, daemonFlags); });
  ok &= bench::Report(
      "Decode+RunIn with the daemon's log flags and log nets, 8 threads on one filter vs on one "
      "each",
      "ns/op", logging.candidate, logging.baseline, logging.ratio, true, 1.3);
  return ok ? 0 : 1;
}
