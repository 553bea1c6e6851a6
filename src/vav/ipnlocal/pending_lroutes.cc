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
  auto qname = net::dns::dnsmessage::Name::FromText(fqdn->String());
  if (!qname) {
    logf_("DNSQuery: failed to parse name %q: %v", name, qname.error());
    return std::unexpected(qname.error());
  }
  std::string query;
  net::dns::dnsmessage::Header h;
  h.ID = uint16_t(base::RandUint32());
  h.RecursionDesired = true;
  net::dns::dnsmessage::Builder b(query, h, false);
  base::Error err = b.StartQuestions();
  if (!err) err = b.AddQuestion({*qname, queryType, net::dns::dnsmessage::kClassINET});
  if (!err) err = b.Finish();
  if (err) {
    logf_("DNSQuery: failed to build query: %v", err);
    return std::unexpected(err);
  }
  auto resp = m->Query(
      ctx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(query.data()), query.size()),
      "tcp", base::netip::AddrPortFrom(base::netip::AddrFrom4({127, 0, 0, 1}), 0));
  if (!resp) {
    logf_("DNSQuery: failed to query %q: %v", name, resp.error());
    return std::unexpected(resp.error());
  }
  larkcfg::ResolverList used;
  if (m->Resolver())
    for (auto& r : m->Resolver()->GetUpstreamResolvers(*fqdn)) used.emplace_back(std::move(r));
  return std::make_pair(std::vector<uint8_t>(resp->begin(), resp->end()), std::move(used));
}

}  // namespace ipnlocal
