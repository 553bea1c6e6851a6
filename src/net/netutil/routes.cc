#include "net/netutil/routes.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "net/lkaddr/lkaddr.h"

namespace net::netutil {

using base::netip::Prefix;

base::Error ValidateViaPrefix(const Prefix& p) {
  if (!net::lkaddr::IsViaPrefix(p)) return base::Errorf("%v is not a 4-in-6 prefix", p);
  if (p.Bits() < 96) return base::Errorf("%v 4-in-6 prefix must be at least a /%v", p, 96);
  // Bits 64 to 95 hold the site ID.
  const uint32_t site = uint32_t(p.Addr().Low64() >> 32);
  if (site > 0xffff)
    return base::Errorf("route %v contains invalid site ID %08x; must be 0xffff or less", p, site);
  return nullptr;
}

base::Result<std::optional<std::vector<Prefix>>> CalcAdvertiseRoutes(
    std::string_view advertiseRoutes, bool advertiseDefaultRoute) {
  const Prefix v4Default = base::netip::ParsePrefix("0.0.0.0/0").value();
  const Prefix v6Default = base::netip::ParsePrefix("::/0").value();
  std::vector<Prefix> routes;
  bool default4 = false, default6 = false;
  if (!advertiseRoutes.empty()) {
    for (size_t pos = 0;;) {
      size_t comma = advertiseRoutes.find(',', pos);
      std::string_view piece = advertiseRoutes.substr(
          pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
      auto p = base::netip::ParsePrefix(piece);
      if (!p)
        return base::Unexpected(
            base::Errorf("%q is not a valid IP address or CIDR prefix", std::string(piece)));
      if (*p != p->Masked())
        return base::Unexpected(
            base::Errorf("%s has non-address bits set; expected %s", *p, p->Masked()));
      if (net::lkaddr::IsViaPrefix(*p))
        if (base::Error err = ValidateViaPrefix(*p)) return base::Unexpected(err);
      default4 = default4 || *p == v4Default;
      default6 = default6 || *p == v6Default;
      routes.push_back(*p);
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
  }
  if (default4 && !default6)
    return base::Unexpected(
        base::Errorf("%s advertised without its IPv6 counterpart, please also advertise %s",
                     v4Default, v6Default));
  if (default6 && !default4)
    return base::Unexpected(
        base::Errorf("%s advertised without its IPv4 counterpart, please also advertise %s",
                     v6Default, v4Default));
  if (advertiseDefaultRoute) {
    routes.push_back(v4Default);
    routes.push_back(v6Default);
  }
  if (routes.empty()) return std::optional<std::vector<Prefix>>();
  std::sort(routes.begin(), routes.end(), [](const Prefix& a, const Prefix& b) {
    if (a.Bits() != b.Bits()) return a.Bits() < b.Bits();
    return a.Addr().Compare(b.Addr()) < 0;
  });
  routes.erase(std::unique(routes.begin(), routes.end()), routes.end());
  return std::optional<std::vector<Prefix>>(std::move(routes));
}

}  // namespace net::netutil
