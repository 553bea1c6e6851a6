#include "net/dns/publicdns/publicdns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/http/url.h"

namespace net::dns::publicdns {
namespace {

using base::netip::MustParseAddr;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

std::vector<Addr> Addrs(std::initializer_list<const char*> l) {
  std::vector<Addr> out;
  for (const char* s : l) out.push_back(MustParseAddr(s));
  return out;
}

// The public resolvers' addresses, one row per DoH service variant, with the row's URL path.
struct Row {
  std::vector<Addr> addrs;
  const char* path;
};
const std::vector<Row>& Rows() {
  static const std::vector<Row> r = {
      {Addrs({"1.1.1.1", "1.0.0.1", "2606:4700:4700::1111", "2606:4700:4700::1001"}), "/dns-query"},
      {Addrs({"1.1.1.2", "1.0.0.2", "2606:4700:4700::1112", "2606:4700:4700::1002"}), "/dns-query"},
      {Addrs({"1.1.1.3", "1.0.0.3", "2606:4700:4700::1113", "2606:4700:4700::1003"}), "/dns-query"},
      {Addrs({"8.8.8.8", "8.8.4.4", "2001:4860:4860::8888", "2001:4860:4860::8844"}), "/dns-query"},
      {Addrs({"9.9.9.9", "149.112.112.112", "2620:fe::fe", "2620:fe::9"}), "/dns-query"},
      {Addrs({"9.9.9.11", "149.112.112.11", "2620:fe::11", "2620:fe::fe:11"}), "/dns-query"},
      {Addrs({"9.9.9.10", "149.112.112.10", "2620:fe::10", "2620:fe::fe:10"}), "/dns-query"},
      {Addrs({"194.242.2.2", "2a07:e340::2"}), "/dns-query"},
      {Addrs({"194.242.2.3", "2a07:e340::3"}), "/dns-query"},
      {Addrs({"194.242.2.4", "2a07:e340::4"}), "/dns-query"},
      {Addrs({"194.242.2.5", "2a07:e340::5"}), "/dns-query"},
      {Addrs({"194.242.2.6", "2a07:e340::6"}), "/dns-query"},
      {Addrs({"194.242.2.9", "2a07:e340::9"}), "/dns-query"},
      {Addrs({"185.71.138.138", "2001:67c:930::1"}), "/dns-query"},
      {Addrs({"76.76.2.0", "76.76.10.0", "2606:1a40::", "2606:1a40:1::"}), "/p0"},
      {Addrs({"76.76.2.1", "76.76.10.1", "2606:1a40::1", "2606:1a40:1::1"}), "/p1"},
      {Addrs({"76.76.2.2", "76.76.10.2", "2606:1a40::2", "2606:1a40:1::2"}), "/p2"},
      {Addrs({"76.76.2.3", "76.76.10.3", "2606:1a40::3", "2606:1a40:1::3"}), "/p3"},
      {Addrs({"76.76.2.4", "76.76.10.4", "2606:1a40::4", "2606:1a40:1::4"}), "/family"},
      {Addrs({"149.112.121.10", "149.112.122.10", "2620:10a:80bb::10", "2620:10a:80bc::10"}),
       "/dns-query"},
      {Addrs({"149.112.121.20", "149.112.122.20", "2620:10a:80bb::20", "2620:10a:80bc::20"}),
       "/dns-query"},
      {Addrs({"149.112.121.30", "149.112.122.30", "2620:10a:80bb::30", "2620:10a:80bc::30"}),
       "/dns-query"},
  };
  return r;
}

// Every address of a row maps to one base that is an https URL with the row's path; the base
// maps back to the row's addresses in order; no two rows share a base, and only the filtering
// resolver's free profiles (rows 15 to 19) share a host.
TEST(PublicDNS, TableRoundTrip) {
  std::set<std::string> bases;
  std::map<std::string, int> rowsOfHost;
  for (size_t i = 0; i < Rows().size(); i++) {
    const Row& row = Rows()[i];
    SCOPED_TRACE(testing::Message() << "row " << i + 1);
    DoHEndpoint first = DoHEndpointFromIP(row.addrs.front());
    ASSERT_TRUE(first.Known);
    for (const Addr& a : row.addrs) {
      DoHEndpoint ep = DoHEndpointFromIP(a);
      EXPECT_TRUE(ep.Known) << a.String();
      EXPECT_FALSE(ep.DoHOnly) << a.String();
      EXPECT_EQ(ep.Base, first.Base) << a.String();
    }
    auto u = base::http::ParseURL(first.Base);
    ASSERT_TRUE(u) << first.Base;
    EXPECT_EQ(u->Scheme, "https");
    EXPECT_EQ(u->Path, row.path);
    EXPECT_TRUE(u->RawQuery.empty());
    rowsOfHost[u->Host]++;
    EXPECT_TRUE(bases.insert(first.Base).second) << "duplicate base " << first.Base;
    EXPECT_THAT(DoHIPsOfBase(first.Base), ElementsAreArray(row.addrs));
  }
  std::string freeHost = base::http::ParseURL(DoHEndpointFromIP(Rows()[14].addrs[0]).Base)->Host;
  for (const auto& [host, n] : rowsOfHost) EXPECT_EQ(n, host == freeHost ? 5 : 1) << host;
}

TEST(PublicDNS, EndpointFromIP) {
  const std::string p(kProfilePrefix);
  struct Case {
    const char* ip;
    std::string base;  // "row N" names the base of that row
    bool dohOnly;
    bool known;
  };
  const Case cases[] = {
      {"1.1.1.1", "row 1", false, true},
      {"2a07:a8c0::ab:c123", p + "abc123", true, true},
      {"2a07:a8c1::ab:c123", p + "abc123", true, true},
      {"2a07:a8c0:0:0:1200:ab:0:c1", p + "120000ab000000c1", true, true},  // inner zeros stay
      {"2a07:a8c0:7fff:ffff:ffff:ffff:ffff:ffff", p + "7fffffffffffffffffffffff", true, true},
      {"2a07:a8c0::", p, true, true},
      {"2a07:a8c0:8000::1", "", false, false},  // outside the /33
      {"45.90.28.7", "", false, false},         // DoH-only, but IPv4 ranges are not mapped
      {"76.76.2.2", "row 17", false, true},
      {"2606:1a40::2", "row 17", false, true},
      {"76.76.2.22", "", false, false},
      {"::ffff:1.1.1.1", "", false, false},
      {"192.0.2.1", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    std::string want = c.base;
    if (want.starts_with("row ")) {
      want = DoHEndpointFromIP(Rows()[std::stoi(want.substr(4)) - 1].addrs[0]).Base;
    }
    DoHEndpoint ep = DoHEndpointFromIP(MustParseAddr(c.ip));
    EXPECT_EQ(ep.Base, want);
    EXPECT_EQ(ep.DoHOnly, c.dohOnly);
    EXPECT_EQ(ep.Known, c.known);
  }
}

TEST(PublicDNS, IPsOfProfileAndCustomerBases) {
  const std::string p(kProfilePrefix);
  const auto profile =
      Addrs({"45.90.28.0", "45.90.30.0", "2a07:a8c0::ab:c123", "2a07:a8c1::ab:c123"});
  struct Case {
    std::string base;
    std::vector<Addr> want;
  };
  const Case cases[] = {
      {p + "abc123", profile},
      {p + "abc123/dev-1", profile},
      {p + "abc123?x=1", profile},
      {p + "ABC123", profile},
      {p + "ffffffffffffffffffffffff",
       Addrs({"45.90.28.0", "45.90.30.0", "2a07:a8c0:ffff:ffff:ffff:ffff:ffff:ffff",
              "2a07:a8c1:ffff:ffff:ffff:ffff:ffff:ffff"})},
      {p, {}},
      {p + "/abc123", {}},
      {p + "ffffffffffffffffffffffff00", {}},  // 13 bytes
      {p + "abc12", {}},
      {p + "abcxyz", {}},
      {std::string(kFilteringCustomerPrefix) + "abcd1234",
       Addrs({"76.76.2.22", "76.76.10.22", "2606:1a40::22", "2606:1a40:1::22"})},
      {"https://resolver.invalid/dns-query", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_THAT(DoHIPsOfBase(c.base), ElementsAreArray(c.want));
  }
  // A profile address's base leads back to it.
  EXPECT_THAT(DoHIPsOfBase(DoHEndpointFromIP(MustParseAddr("2a07:a8c0::ab:c123")).Base),
              ElementsAreArray(profile));
}

TEST(PublicDNS, DoHOnly) {
  const char* yes[] = {"2a07:a8c0::1",    "2a07:a8c1:7fff::1", "45.90.28.0",
                       "45.90.28.7",      "45.90.30.255",      "185.71.138.138",
                       "2001:67c:930::1", "2606:1a40::2",      "2606:1a40:1:ff::1",
                       "76.76.2.22",      "76.76.10.22",       "2606:1a40::22"};
  const char* no[] = {"1.1.1.1",           "9.9.9.9",           "76.76.2.2",      "76.76.2.23",
                      "45.90.29.1",        "2a07:a8c0:8000::1", "2606:1a40:2::1", "2001:67c:930::2",
                      "::ffff:45.90.28.1", "192.0.2.1"};
  for (const char* s : yes) EXPECT_TRUE(IPIsDoHOnlyServer(MustParseAddr(s))) << s;
  for (const char* s : no) EXPECT_FALSE(IPIsDoHOnlyServer(MustParseAddr(s))) << s;
}

}  // namespace
}  // namespace net::dns::publicdns
