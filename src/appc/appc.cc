#include "appc/appc.h"

#include <algorithm>
#include <set>

#include "net/dns/dnsmessage/dnsmessage.h"

namespace appc {

namespace {

namespace dm = net::dns::dnsmessage;
using base::netip::Addr;
using base::netip::Prefix;

// s lower-cased (ASCII) without a trailing dot.
std::string normalizeName(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out.back() == '.') out.pop_back();
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

Prefix hostPrefix(const Addr& a) {
  Addr u = a.WithZone("");
  return base::netip::PrefixFrom(u, u.BitLen());
}

bool coveredBy(const std::vector<Prefix>& routes, const Addr& a) {
  return std::any_of(routes.begin(), routes.end(), [&](const Prefix& r) { return r.Contains(a); });
}

}  // namespace

std::shared_ptr<AppConnector> NewAppConnector(Config c) {
  if (!c.Logf) base::Fatal("appc: NewAppConnector without a logger");
  if (!c.EventBus) base::Fatal("appc: NewAppConnector without an event bus");
  return std::shared_ptr<AppConnector>(new AppConnector(std::move(c)));
}

AppConnector::AppConnector(Config c) : logf_(std::move(c.Logf)), storeRoutes_(c.HasStoredRoutes) {
  client_ = c.EventBus->Client("appc.AppConnector");
  updatePub_ = util::eventbus::Publish<RouteUpdate>(client_);
  infoPub_ = util::eventbus::Publish<RouteInfo>(client_);
  if (c.RouteInfo) {
    domains_ = std::move(c.RouteInfo->Domains);
    controlRoutes_ = std::move(c.RouteInfo->Control);
    wildcards_ = std::move(c.RouteInfo->Wildcards);
  }
}

AppConnector::~AppConnector() { Close(); }

void AppConnector::Close() {
  closeOnce_.Do([this] {
    queue_.Shutdown();
    // Closing the client releases a publish in flight, so the running item can return.
    client_->Close();
    (void)queue_.ShutdownAndWait(base::Background());
  });
}

void AppConnector::UpdateDomainsAndRoutes(std::vector<std::string> domains,
                                          std::vector<Prefix> routes) {
  queue_.Add([this, domains = std::move(domains), routes = std::move(routes)]() mutable {
    updateRoutes(std::move(routes));
    updateDomains(std::move(domains));
  });
}

void AppConnector::updateRoutes(std::vector<Prefix> routes) {
  RouteUpdate u;
  {
    std::lock_guard lk(mu_);
    for (const Prefix& old : controlRoutes_) {
      if (std::find(routes.begin(), routes.end(), old) == routes.end()) {
        u.Unadvertise.push_back(old);
      }
    }
    // Learned addresses that a control route now covers need no route of their own.
    for (auto& [domain, addrs] : domains_) {
      std::erase_if(addrs, [&](const Addr& a) {
        if (!coveredBy(routes, a)) return false;
        u.Unadvertise.push_back(hostPrefix(a));
        return true;
      });
    }
    controlRoutes_ = routes;
    u.Advertise = std::move(routes);
  }
  updatePub_->Publish(std::move(u));
}

void AppConnector::updateDomains(std::vector<std::string> domains) {
  RouteUpdate u;
  RouteInfo info;
  {
    std::lock_guard lk(mu_);
    std::map<std::string, std::vector<Addr>> next;
    std::vector<std::string> wild;
    for (const std::string& d : domains) {
      std::string n = normalizeName(d);
      if (n.starts_with("*.")) {
        wild.push_back(n.substr(2));
        continue;
      }
      next.emplace(std::move(n), std::vector<Addr>{});
    }
    std::sort(wild.begin(), wild.end());
    wild.erase(std::unique(wild.begin(), wild.end()), wild.end());
    wildcards_ = std::move(wild);
    for (auto& [d, addrs] : domains_) {
      if (auto it = next.find(d); it != next.end()) {
        it->second = std::move(addrs);
        continue;
      }
      // A name learned through a wildcard stays while the wildcard does.
      if (matchesWildcardLocked(d)) {
        next.emplace(d, std::move(addrs));
        continue;
      }
      if (storeRoutes_) {
        for (const Addr& a : addrs) u.Unadvertise.push_back(hostPrefix(a));
      }
    }
    domains_ = std::move(next);
    if (storeRoutes_) info = RouteInfo{controlRoutes_, domains_, wildcards_};
  }
  if (!u.Unadvertise.empty()) updatePub_->Publish(std::move(u));
  if (storeRoutes_) infoPub_->Publish(std::move(info));
}

bool AppConnector::matchesWildcardLocked(std::string_view name) const {
  for (const std::string& w : wildcards_) {
    if (name.size() > w.size() + 1 && name.ends_with(w) &&
        name[name.size() - w.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string AppConnector::configuredDomainLocked(std::string_view name) const {
  if (domains_.contains(std::string(name)) || matchesWildcardLocked(name)) return std::string(name);
  return "";
}

base::Error AppConnector::ObserveDNSResponse(std::string_view msg) {
  dm::Parser p;
  dm::Header h;
  if (base::Error err = p.Start(
          std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), h)) {
    return err;
  }
  if (!h.Response || h.RCode != 0) return nullptr;
  if (base::Error err = p.SkipQuestions()) return err;

  // The answer's address and alias records, parsed here; matched against the configuration
  // on the queue, after the configuration changes queued before.
  std::vector<answerRecord> recs;
  for (;;) {
    dm::ResourceHeader rh;
    base::Error err = p.NextResource(rh);
    if (err == dm::ErrSectionDone || (!err && p.RecordSection() != dm::Section::Answers)) break;
    if (err) return err;
    if (rh.Class != dm::kClassINET ||
        (rh.Type != dm::kTypeCNAME && rh.Type != dm::kTypeA && rh.Type != dm::kTypeAAAA)) {
      if (base::Error err = p.SkipBody()) return err;
      continue;
    }
    dm::ResourceBody body;
    if (base::Error err = p.Body(rh, body)) return err;
    answerRecord r{normalizeName(rh.Name.String()), {}, {}};
    switch (rh.Type) {
      case dm::kTypeCNAME:
        r.target = normalizeName(body.Target.String());
        break;
      case dm::kTypeA:
        r.addr = base::netip::AddrFrom4({body.Addr[0], body.Addr[1], body.Addr[2], body.Addr[3]});
        break;
      default:
        r.addr = base::netip::AddrFrom16(body.Addr);
        break;
    }
    recs.push_back(std::move(r));
  }
  if (!recs.empty()) queue_.Add([this, recs = std::move(recs)] { learnFrom(recs); });
  return nullptr;
}

void AppConnector::learnFrom(const std::vector<answerRecord>& recs) {
  // Owner names that belong to a configured domain, CNAME targets included.
  std::map<std::string, std::string> owner;
  std::map<std::string, std::vector<Addr>> found;
  {
    std::lock_guard lk(mu_);
    for (const answerRecord& r : recs) {
      std::string domain;
      if (auto it = owner.find(r.name); it != owner.end()) {
        domain = it->second;
      } else {
        domain = configuredDomainLocked(r.name);
      }
      if (domain.empty()) continue;
      if (!r.target.empty()) {
        owner.emplace(r.target, domain);
      } else if (r.addr.IsValid()) {
        found[domain].push_back(r.addr);
      }
    }
  }
  for (const auto& [domain, addrs] : found) learn(domain, addrs);
}

void AppConnector::learn(const std::string& domain, const std::vector<Addr>& addrs) {
  RouteUpdate u;
  RouteInfo info;
  {
    std::lock_guard lk(mu_);
    std::vector<Addr>& known = domains_[domain];
    for (const Addr& a : addrs) {
      if (std::find(known.begin(), known.end(), a) != known.end()) continue;
      if (coveredBy(controlRoutes_, a)) continue;
      known.push_back(a);
      u.Advertise.push_back(hostPrefix(a));
    }
    if (u.Advertise.empty()) return;
    if (storeRoutes_) info = RouteInfo{controlRoutes_, domains_, wildcards_};
  }
  updatePub_->Publish(std::move(u));
  if (storeRoutes_) infoPub_->Publish(std::move(info));
}

std::map<std::string, std::vector<Addr>> AppConnector::DomainRoutes() {
  std::lock_guard lk(mu_);
  return domains_;
}

std::vector<std::string> AppConnector::Domains() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [d, _] : domains_) out.push_back(d);
  return out;
}

base::Error AppConnector::ClearRoutes() {
  RouteInfo info;
  {
    std::lock_guard lk(mu_);
    for (auto& [d, addrs] : domains_) addrs.clear();
    controlRoutes_.clear();
    info.Wildcards = wildcards_;
  }
  infoPub_->Publish(std::move(info));
  return nullptr;
}

}  // namespace appc
