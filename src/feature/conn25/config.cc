#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "feature/conn25/conn25.h"
#include "larkcfg/nodecap/nodecap.h"

namespace feature::conn25 {

base::Result<FQDN> normalizeDNSName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return util::dnsname::ToFQDN(lower);
}

std::string appPeerCap(std::string_view app) {
  return std::string(larkcfg::nodecap::kCapConn25Prefix) + std::string(app);
}

base::Result<IPRange> parseIPRange(std::string_view s) {
  size_t dash = s.find('-');
  if (dash == std::string_view::npos) {
    return std::unexpected(base::Errorf("no hyphen in range %q", s));
  }
  auto from = base::netip::ParseAddr(s.substr(0, dash));
  if (!from) return std::unexpected(from.error());
  auto to = base::netip::ParseAddr(s.substr(dash + 1));
  if (!to) return std::unexpected(to.error());
  if (from->Is4() != to->Is4() || from->HasZone() || to->HasZone()) {
    return std::unexpected(base::Errorf("range %q mixes address families", s));
  }
  if (to->Compare(*from) < 0) return std::unexpected(base::Errorf("range %q is invalid", s));
  return IPRange{*from, *to};
}

namespace {

// The set of ranges, each of the pool's family.
base::Result<IPSet> poolSet(const std::vector<std::string>& ranges, bool v4, const char* name) {
  ipnlocal::IPSetBuilder b;
  for (const std::string& s : ranges) {
    auto r = parseIPRange(s);
    if (!r) return std::unexpected(r.error());
    // An assignment's magic, transit and real addresses share one family; a range of the
    // other family would break the address rewrite.
    if (r->From.Is4() != v4) {
      return std::unexpected(base::Errorf("%s pool holds range %q of the other family", name, s));
    }
    b.AddRange(*r);
  }
  return b.Build();
}

}  // namespace

base::Result<config> configFromNodeView(const larkcfg::NodeView& self) {
  if (!self.Valid()) return config{};
  auto apps = larkcfg::UnmarshalNodeCapViewJSON<Conn25Attr>(
      self->CapMap, larkcfg::nodecap::kCapAppConnectorsExperimental);
  if (!apps) return std::unexpected(apps.error());
  if (apps->empty()) return config{};
  auto pools = larkcfg::UnmarshalNodeCapViewJSON<Conn25PoolsAttr>(
      self->CapMap, larkcfg::nodecap::kCapAppConnectorsExperimentalIPPools);
  if (!pools) return std::unexpected(pools.error());
  if (pools->size() != 1) {
    return std::unexpected(base::NewError("must be one conn25 pools nodeattr"));
  }
  std::set<std::string, std::less<>> tags;
  if (self->Tags) tags.insert(self->Tags->begin(), self->Tags->end());

  config c;
  c.isConfigured = true;
  c.apps = std::move(*apps);
  for (const Conn25Attr& app : c.apps) {
    std::set<std::pair<bool, std::string>> seen;
    for (std::string_view d : app.Domains) {
      bool wc = d.size() > 1 && d.starts_with("*.");
      if (wc) d.remove_prefix(2);
      auto fq = normalizeDNSName(d);
      if (!fq) return std::unexpected(fq.error());
      if (!seen.emplace(wc, fq->String()).second) continue;
      auto& m = wc ? c.appNamesByWCDomain : c.appNamesByDomain;
      m[fq->String()].push_back(app.Name);
    }
    c.appsByName[app.Name] = app;
    for (const std::string& conn : app.Connectors) {
      if (tags.contains(conn)) {
        c.selfAppNames.insert(app.Name);
        break;
      }
    }
  }
  const Conn25PoolsAttr& p = (*pools)[0];
  struct {
    const std::vector<std::string>* ranges;
    bool v4;
    IPSet* out;
    const char* name;
  } sets[] = {
      {&p.V4MagicIPPool, true, &c.ipSets.v4Magic, "IPv4 magic"},
      {&p.V4TransitIPPool, true, &c.ipSets.v4Transit, "IPv4 transit"},
      {&p.V6MagicIPPool, false, &c.ipSets.v6Magic, "IPv6 magic"},
      {&p.V6TransitIPPool, false, &c.ipSets.v6Transit, "IPv6 transit"},
  };
  for (auto& s : sets) {
    auto set = poolSet(*s.ranges, s.v4, s.name);
    if (!set) return std::unexpected(set.error());
    *s.out = std::move(*set);
  }
  return c;
}

std::vector<std::string> config::getAppsForConnectorDomain(const FQDN& name,
                                                           bool advertising) const {
  const std::vector<std::string>* found = nullptr;
  if (auto it = appNamesByDomain.find(name.String()); it != appNamesByDomain.end()) {
    found = &it->second;
  } else {
    for (FQDN n = name; n.NumLabels() > 0; n = n.Parent()) {
      if (auto w = appNamesByWCDomain.find(n.String()); w != appNamesByWCDomain.end()) {
        found = &w->second;
        break;
      }
    }
  }
  if (found == nullptr) return {};
  if (advertising) {
    for (const std::string& a : *found) {
      if (selfAppNames.contains(a)) return {};
    }
  }
  return *found;
}

}  // namespace feature::conn25
