// The resolver's local answer to an A query for a mesh name (parse, table lookup, reply written
// into a reused buffer), against ldns parsing the same query and packing the same reply. The
// local answer must also allocate nothing once warm.
#include <cstdio>
#include <string>

#include "bench.h"
#include "health/tracker.h"
#include "heapbytes.h"
#include "net/dns/dnsmessage/dnsmessage.h"
#include "net/dns/resolver/resolver.h"
#include "net/lkdial/lkdial.h"
#include "net/netmon/netmon.h"
#include "util/eventbus/bus.h"

#include "ldnsbaseline.h"

namespace {
namespace dm = net::dns::dnsmessage;
using net::dns::resolver::FQDN;

std::string Query() {
  std::string q;
  dm::Header h;
  h.ID = 0x1234;
  h.RecursionDesired = true;
  dm::Builder b(q, h, false);
  (void)b.StartQuestions();
  (void)b.AddQuestion({dm::Name::FromText("node-42.mesh.example.").value(), dm::kTypeA,
                       dm::kClassINET});
  (void)b.Finish();
  return q;
}
}  // namespace

int main() {
  auto bus = util::eventbus::New();
  auto dialer = std::make_shared<net::lkdial::Dialer>();
  dialer->SetNetMon(net::netmon::Monitor::NewStatic());
  auto r = net::dns::resolver::Resolver::New({}, nullptr, dialer, health::NewTracker(bus), nullptr);
  net::dns::resolver::Config cfg;
  for (int i = 0; i < 1000; i++) {
    std::string name = "node-" + std::to_string(i) + ".mesh.example.";
    cfg.Hosts[FQDN(name)] = {base::netip::AddrFrom4({100, 64, uint8_t(i >> 8), uint8_t(i)}),
                             base::netip::MustParseAddr("fd7a:115c:a1e0::1")};
  }
  cfg.LocalDomains = {FQDN("mesh.example.")};
  (void)r->SetConfig(cfg);

  const std::string query = Query();
  const auto qb = std::span(reinterpret_cast<const uint8_t*>(query.data()), query.size());
  std::string out;
  if (base::Error e = r->respond(qb, out)) {
    std::fprintf(stderr, "respond: %s\n", e.String().c_str());
    return 1;
  }
  const std::string reply = out;

  bench::StartHeapCount();
  for (int i = 0; i < 1000; i++) (void)r->respond(qb, out);
  bench::StopHeapCount();
  const size_t allocs = bench::HeapAllocs();

  double ours = bench::NsPerOp([&](int64_t n) {
    for (int64_t i = 0; i < n; i++) {
      base::Error e = r->respond(qb, out);
      bench::DoNotOptimize(e);
    }
  });
  double theirs = bench::LdnsParsePackNsPerOp(query, reply);
  if (theirs < 0) {
    std::fprintf(stderr, "ldns: cannot parse our reply\n");
    return 1;
  }
  bool ok = bench::Report("dns respond local A vs ldns parse+pack", "ns/op", ours, theirs,
                          ours / theirs, true, 0.5);
  // Baseline: the query count, so the ratio is the allocations per query.
  ok &= bench::Report("dns respond local A allocations in 1000 queries", "allocs",
                      double(allocs), 1000, double(allocs) / 1000, true, 0);
  return ok ? 0 : 1;
}
