#include "net/netutil/routes.h"

#include <gtest/gtest.h>

namespace net::netutil {
namespace {

std::string routesText(const base::Result<std::optional<std::vector<base::netip::Prefix>>>& r) {
  if (!r) return "error: " + r.error().String();
  if (!*r) return "absent";
  std::string s;
  for (const auto& p : **r) s += (s.empty() ? "" : " ") + p.String();
  return s;
}

TEST(CalcAdvertiseRoutes, Table) {
  struct Case {
    std::string text;
    bool exitNode;
    std::string want;
  };
  const Case cases[] = {
      {"", false, "absent"},
      {"", true, "0.0.0.0/0 ::/0"},
      {"0.0.0.0/0,::/0", false, "0.0.0.0/0 ::/0"},
      {"10.0.0.0/8,192.168.1.0/24,10.0.0.0/8", false, "10.0.0.0/8 192.168.1.0/24"},
      // Length first, then address with IPv4 before IPv6.
      {"fd00::/64,192.168.1.0/24,10.0.0.0/8", true,
       "0.0.0.0/0 ::/0 10.0.0.0/8 192.168.1.0/24 fd00::/64"},
      {"10.0.0.0/8,", false, "error: \"\" is not a valid IP address or CIDR prefix"},
      {"192.168.1.1", false, "error: \"192.168.1.1\" is not a valid IP address or CIDR prefix"},
      {"192.168.1.1/24", false,
       "error: 192.168.1.1/24 has non-address bits set; expected 192.168.1.0/24"},
      {"0.0.0.0/0", false,
       "error: 0.0.0.0/0 advertised without its IPv6 counterpart, please also advertise ::/0"},
      {"::/0", true,
       "error: ::/0 advertised without its IPv4 counterpart, please also advertise 0.0.0.0/0"},
      {"fd7a:115c:a1e0:b1a:0:1:a00:0/120", false, "fd7a:115c:a1e0:b1a:0:1:a00:0/120"},
      {"fd7a:115c:a1e0:b1a::/64", false,
       "error: fd7a:115c:a1e0:b1a::/64 4-in-6 prefix must be at least a /96"},
      {"fd7a:115c:a1e0:b1a:1:0:a00:0/120", false,
       "error: route fd7a:115c:a1e0:b1a:1:0:a00:0/120 contains invalid site ID 00010000; must be "
       "0xffff or less"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(routesText(CalcAdvertiseRoutes(c.text, c.exitNode)), c.want);
  }
  EXPECT_EQ(ValidateViaPrefix(base::netip::ParsePrefix("10.0.0.0/8").value()).String(),
            "10.0.0.0/8 is not a 4-in-6 prefix");
}

}  // namespace
}  // namespace net::netutil
