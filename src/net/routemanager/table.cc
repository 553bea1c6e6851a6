#include "net/routemanager/table.h"

#include <algorithm>

namespace net::routemanager {

const PeerRoute* Table::Lookup(const base::netip::Addr& addr) const {
  const auto& buckets = addr.Is4() ? v4_ : v6_;
  if (!addr.IsValid() || addr.Zone() != "") return nullptr;
  for (const auto& b : buckets) {
    auto masked = addr.Prefix(b.bits);
    if (!masked) continue;
    auto it = b.routes.find(masked->Addr());
    if (it != b.routes.end()) return it->second.get();
  }
  return nullptr;
}

const PeerRoute* Table::Get(const base::netip::Prefix& p) const {
  const auto& buckets = p.Addr().Is4() ? v4_ : v6_;
  for (const auto& b : buckets) {
    if (b.bits != p.Bits()) continue;
    auto it = b.routes.find(p.Masked().Addr());
    return it == b.routes.end() ? nullptr : it->second.get();
  }
  return nullptr;
}

TableBuilder::TableBuilder(const Table& from) {
  for (const auto* bs : {&from.v4_, &from.v6_}) {
    for (const auto& b : *bs) {
      for (const auto& [a, r] : b.routes) routes_[base::netip::PrefixFrom(a, b.bits)] = r;
    }
  }
}

void TableBuilder::Insert(const base::netip::Prefix& p, std::shared_ptr<const PeerRoute> r) {
  if (p.IsValid()) routes_[p.Masked()] = std::move(r);
}

void TableBuilder::Delete(const base::netip::Prefix& p) { routes_.erase(p.Masked()); }

std::shared_ptr<const Table> TableBuilder::Build() const {
  auto t = std::make_shared<Table>();
  for (const auto& [p, r] : routes_) {
    auto& buckets = p.Addr().Is4() ? t->v4_ : t->v6_;
    auto it = std::find_if(buckets.begin(), buckets.end(),
                           [&](const Table::Bucket& b) { return b.bits == p.Bits(); });
    if (it == buckets.end()) {
      buckets.push_back({p.Bits(), {}});
      it = buckets.end() - 1;
    }
    it->routes[p.Addr()] = r;
  }
  for (auto* bs : {&t->v4_, &t->v6_}) {
    std::sort(bs->begin(), bs->end(), [](const auto& a, const auto& b) { return a.bits > b.bits; });
  }
  t->size_ = routes_.size();
  return t;
}

}  // namespace net::routemanager
