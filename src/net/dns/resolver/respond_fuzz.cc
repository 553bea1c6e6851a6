// Feeds arbitrary bytes to the resolver as a query: a reply or an error, never a crash or an
// over-read; every reply is a message ldns accepts and agrees with on header and question.
#include <cstdio>
#include <cstdlib>

#include "health/tracker.h"
#include "net/dns/resolver/resolver.h"
#include "net/lkdial/lkdial.h"
#include "net/netmon/netmon.h"
#include "util/eventbus/bus.h"

// Last: ldns defines macros that clash with libstdc++ internals.
#include "net/dns/dnsmessage/ldns_compare.h"

namespace {
using namespace net::dns::resolver;

Resolver* resolver() {
  static std::shared_ptr<Resolver> r = [] {
    static auto bus = util::eventbus::New();
    auto d = std::make_shared<net::lkdial::Dialer>();
    d->SetNetMon(net::netmon::Monitor::NewStatic());
    auto r = Resolver::New({}, nullptr, d, health::NewTracker(bus), nullptr);
    Config cfg;
    cfg.Hosts[FQDN("node.mesh.test.")] = {base::netip::MustParseAddr("100.64.0.1"),
                                           base::netip::MustParseAddr("fd7a:115c:a1e0::1")};
    cfg.LocalDomains = {FQDN("mesh.test."), FQDN("64.100.in-addr.arpa.")};
    cfg.SubdomainHosts = {FQDN("node.mesh.test.")};
    (void)r->SetConfig(cfg);
    return r;
  }();
  return r.get();
}
}  // namespace

// ldns leaks a replaced TSIG record on messages with several; its leaks are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libldns.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string out;
  auto err = resolver()->respond({data, size}, out);
  if (err) return 0;
  auto msg = std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size());
  auto ours = net::dns::dnsmessage::testing::ParseOurs(msg);
  if (!ours.ok) {
    std::fprintf(stderr, "reply does not parse\n");
    std::abort();
  }
  std::string diff = net::dns::dnsmessage::testing::CompareWithLdns(msg);
  if (!diff.empty()) {
    std::fprintf(stderr, "reply: ours and ldns disagree: %s\n", diff.c_str());
    std::abort();
  }
  return 0;
}
