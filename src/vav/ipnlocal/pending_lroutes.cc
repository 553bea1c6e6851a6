// The backend operations behind the LocalAPI's peer, DNS, certificate, service and diagnostic
// routes: DNS queries through the node's resolver, and what the others do while their subsystems
// have nothing more to offer (no certificate provider).
#include "base/json/json.h"
#include "base/rand.h"
#include "lkd/lkd.h"
#include "net/dns/config.h"
#include "net/dns/dnsmessage/dnsmessage.h"
#include "net/dns/manager.h"
#include "net/dns/resolver/resolver.h"
#include "util/dnsname/dnsname.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/profile_manager.h"

namespace ipnlocal {

base::Result<net::dns::OSConfig> LocalBackend::GetDNSOSConfig() {
  if (sys_ == nullptr || !sys_->DNSManager.IsSet()) {
    return std::unexpected(base::NewError("DNS manager not available"));
  }
  const auto& m = sys_->DNSManager.Get();
  if (!m) return std::unexpected(base::NewError("DNS manager not available"));
  return m->GetBaseConfig();
}

namespace {

// The DNS query for name and type, or the error building it.
base::Result<std::string> buildQuery(const util::dnsname::FQDN& fqdn, uint16_t queryType) {
  auto qname = net::dns::dnsmessage::Name::FromText(fqdn.String());
  if (!qname) return std::unexpected(qname.error());
  std::string query;
  net::dns::dnsmessage::Header h;
  h.ID = uint16_t(base::RandUint32());
  h.RecursionDesired = true;
  net::dns::dnsmessage::Builder b(query, h, false);
  base::Error err = b.StartQuestions();
  if (!err) err = b.AddQuestion({*qname, queryType, net::dns::dnsmessage::kClassINET});
  if (!err) err = b.Finish();
  if (err) return std::unexpected(err);
  return query;
}

}  // namespace

base::Result<std::pair<std::vector<uint8_t>, larkcfg::ResolverList>> LocalBackend::QueryDNS(
    const base::Context& ctx, const std::string& name, uint16_t queryType) {
  if (sys_ == nullptr || !sys_->DNSManager.IsSet() || !sys_->DNSManager.Get()) {
    return std::unexpected(base::NewError("DNS manager not available"));
  }
  const auto& m = sys_->DNSManager.Get();
  auto fqdn = util::dnsname::ToFQDN(name);
  if (!fqdn) {
    logf_("DNSQuery: failed to parse FQDN %q: %v", name, fqdn.error());
    return std::unexpected(fqdn.error());
  }
  const std::shared_ptr<net::dns::resolver::Resolver>& res = m->Resolver();
  // Whether the resolver answers the name from its own records, forwarding nothing.
  auto answeredLocally = [&](const util::dnsname::FQDN& n) {
    if (!res) return false;
    const uint8_t rcode = queryType == net::dns::dnsmessage::kTypePTR
                              ? res->resolveLocalReverse(n.String()).second
                              : res->resolveLocal(n.String(), queryType).second;
    return rcode != net::dns::dnsmessage::kRCodeRefused;
  };
  // A single label is tried under each search domain first, as a stub resolver does; the first
  // name the mesh's own records hold is the one asked.
  if (fqdn->NumLabels() == 1 && !answeredLocally(*fqdn)) {
    if (auto nm = NetMapNoPeers(); nm && nm->DNS.Domains) {
      for (const std::string& d : *nm->DNS.Domains) {
        auto candidate = util::dnsname::ToFQDN(fqdn->WithoutTrailingDot() + "." + d);
        if (candidate && answeredLocally(*candidate)) {
          fqdn = std::move(candidate);
          break;
        }
      }
    }
  }
  auto query = buildQuery(*fqdn, queryType);
  if (!query) {
    logf_("DNSQuery: failed to build query for %q: %v", name, query.error());
    return std::unexpected(query.error());
  }
  const bool local = answeredLocally(*fqdn);
  auto resp = m->Query(
      ctx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(query->data()), query->size()),
      "tcp", base::netip::AddrPortFrom(base::netip::AddrFrom4({127, 0, 0, 1}), 0));
  if (!resp) {
    logf_("DNSQuery: failed to query %q: %v", name, resp.error());
    return std::unexpected(resp.error());
  }
  // An answer from the resolver's own records names no upstream resolver.
  larkcfg::ResolverList used;
  if (res && !local)
    for (auto& r : res->GetUpstreamResolvers(*fqdn)) used.emplace_back(std::move(r));
  return std::make_pair(std::vector<uint8_t>(resp->begin(), resp->end()), std::move(used));
}

}  // namespace ipnlocal
