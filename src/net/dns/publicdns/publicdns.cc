#include "net/dns/publicdns/publicdns.h"

#include <array>
#include <mutex>
#include <unordered_map>

#include "base/encoding.h"
#include "base/errors.h"

namespace net::dns::publicdns {
namespace {

using base::netip::Prefix;

// One DoH service variant: its base URL and its addresses, IPv4 first.
struct Row {
  const char* base;
  std::vector<const char*> addrs;
};

// The free filtering profiles share one host and differ only in the path.
#define FILTERING_FREE "https://freedns.controld.com/"

const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      // Global CDN operator: standard service, then two filtering variants.
      {"https://cloudflare-dns.com/dns-query",
       {"1.1.1.1", "1.0.0.1", "2606:4700:4700::1111", "2606:4700:4700::1001"}},
      {"https://security.cloudflare-dns.com/dns-query",
       {"1.1.1.2", "1.0.0.2", "2606:4700:4700::1112", "2606:4700:4700::1002"}},
      {"https://family.cloudflare-dns.com/dns-query",
       {"1.1.1.3", "1.0.0.3", "2606:4700:4700::1113", "2606:4700:4700::1003"}},
      // Search company.
      {"https://dns.google/dns-query",
       {"8.8.8.8", "8.8.4.4", "2001:4860:4860::8888", "2001:4860:4860::8844"}},
      // Non-profit resolver, three variants.
      {"https://dns.quad9.net/dns-query",
       {"9.9.9.9", "149.112.112.112", "2620:fe::fe", "2620:fe::9"}},
      {"https://dns11.quad9.net/dns-query",
       {"9.9.9.11", "149.112.112.11", "2620:fe::11", "2620:fe::fe:11"}},
      {"https://dns10.quad9.net/dns-query",
       {"9.9.9.10", "149.112.112.10", "2620:fe::10", "2620:fe::fe:10"}},
      // VPN operator, six variants.
      {"https://dns.mullvad.net/dns-query", {"194.242.2.2", "2a07:e340::2"}},
      {"https://adblock.dns.mullvad.net/dns-query", {"194.242.2.3", "2a07:e340::3"}},
      {"https://base.dns.mullvad.net/dns-query", {"194.242.2.4", "2a07:e340::4"}},
      {"https://extended.dns.mullvad.net/dns-query", {"194.242.2.5", "2a07:e340::5"}},
      {"https://family.dns.mullvad.net/dns-query", {"194.242.2.6", "2a07:e340::6"}},
      {"https://all.dns.mullvad.net/dns-query", {"194.242.2.9", "2a07:e340::9"}},
      // Encyclopedia foundation.
      {"https://wikimedia-dns.org/dns-query", {"185.71.138.138", "2001:67c:930::1"}},
      // Filtering resolver: free profiles 0 to 3 and the family profile.
      {FILTERING_FREE "p0", {"76.76.2.0", "76.76.10.0", "2606:1a40::", "2606:1a40:1::"}},
      {FILTERING_FREE "p1", {"76.76.2.1", "76.76.10.1", "2606:1a40::1", "2606:1a40:1::1"}},
      {FILTERING_FREE "p2", {"76.76.2.2", "76.76.10.2", "2606:1a40::2", "2606:1a40:1::2"}},
      {FILTERING_FREE "p3", {"76.76.2.3", "76.76.10.3", "2606:1a40::3", "2606:1a40:1::3"}},
      {FILTERING_FREE "family", {"76.76.2.4", "76.76.10.4", "2606:1a40::4", "2606:1a40:1::4"}},
      // National internet registry, three variants.
      {"https://private.canadianshield.cira.ca/dns-query",
       {"149.112.121.10", "149.112.122.10", "2620:10a:80bb::10", "2620:10a:80bc::10"}},
      {"https://protected.canadianshield.cira.ca/dns-query",
       {"149.112.121.20", "149.112.122.20", "2620:10a:80bb::20", "2620:10a:80bc::20"}},
      {"https://family.canadianshield.cira.ca/dns-query",
       {"149.112.121.30", "149.112.122.30", "2620:10a:80bb::30", "2620:10a:80bc::30"}},
  };
  return r;
}

#undef FILTERING_FREE

Prefix mustPrefix(std::string_view s) {
  auto p = base::netip::ParsePrefix(s);
  if (!p) base::Fatal("publicdns: bad prefix constant " + std::string(s));
  return *p;
}

// The fixed address sets; immutable once built.
struct FixedSets {
  Prefix profile6A = mustPrefix("2a07:a8c0::/33");
  Prefix profile6B = mustPrefix("2a07:a8c1::/33");
  Prefix profile4A = mustPrefix("45.90.28.0/24");
  Prefix profile4B = mustPrefix("45.90.30.0/24");
  std::array<Addr, 2> encyclopedia = {base::netip::MustParseAddr("185.71.138.138"),
                                      base::netip::MustParseAddr("2001:67c:930::1")};
  std::array<Prefix, 2> filtering6 = {mustPrefix("2606:1a40::/48"), mustPrefix("2606:1a40:1::/48")};
  std::array<Addr, 4> filteringCustomer = {
      base::netip::MustParseAddr("76.76.2.22"), base::netip::MustParseAddr("76.76.10.22"),
      base::netip::MustParseAddr("2606:1a40::22"), base::netip::MustParseAddr("2606:1a40:1::22")};
};

const FixedSets& fixed() {
  static const FixedSets f;
  return f;
}

// Built at program start so that a bad constant stops the process before anything runs.
[[maybe_unused]] const bool kFixedParsed = (fixed(), true);

struct Tables {
  std::unordered_map<Addr, std::string> dohBaseOfIP;
  std::unordered_map<std::string, std::vector<Addr>> ipsOfDoHBase;
};

Tables* tables = nullptr;  // written once under populateOnce, read without a lock afterwards
std::once_flag populateOnce;

void addDoH(Tables& t, std::string_view ip, const std::string& base) {
  Addr a = base::netip::MustParseAddr(ip);
  t.dohBaseOfIP[a] = base;
  t.ipsOfDoHBase[base].push_back(a);
}

void populate() {
  auto* t = new Tables;
  for (const Row& r : rows()) {
    for (const char* ip : r.addrs) addDoH(*t, ip, r.base);
  }
  tables = t;
}

const Tables& table() {
  std::call_once(populateOnce, populate);
  return *tables;
}

}  // namespace

DoHEndpoint DoHEndpointFromIP(const Addr& ip) {
  const Tables& t = table();
  if (auto it = t.dohBaseOfIP.find(ip); it != t.dohBaseOfIP.end()) {
    return {it->second, false, true};
  }
  const FixedSets& f = fixed();
  if (ip.Is6() && (f.profile6A.Contains(ip) || f.profile6B.Contains(ip))) {
    // The profile ID sits in bytes 4..15, without its leading zero bytes.
    std::array<uint8_t, 16> b = ip.As16();
    std::string base(kProfilePrefix);
    size_t i = 4;
    while (i < b.size() && b[i] == 0) i++;
    for (; i < b.size(); i++) base::AppendHexByte(base, b[i]);
    return {std::move(base), true, true};
  }
  return {};
}

std::vector<Addr> DoHIPsOfBase(std::string_view base) {
  const Tables& t = table();
  if (auto it = t.ipsOfDoHBase.find(std::string(base));
      it != t.ipsOfDoHBase.end() && !it->second.empty()) {
    return it->second;
  }
  const FixedSets& f = fixed();
  if (base.starts_with(kProfilePrefix)) {
    std::string_view id = base.substr(kProfilePrefix.size());
    id = id.substr(0, id.find_first_of("/?"));
    auto bytes = base::HexDecode(id);
    if (bytes && !bytes->empty() && bytes->size() <= 12) {
      auto withID = [&](std::string_view net) {
        std::array<uint8_t, 16> a = base::netip::MustParseAddr(net).As16();
        std::copy(bytes->begin(), bytes->end(), a.end() - bytes->size());
        return base::netip::AddrFrom16(a);
      };
      return {f.profile4A.Addr(), f.profile4B.Addr(), withID("2a07:a8c0::"), withID("2a07:a8c1::")};
    }
    return {};
  }
  if (base.starts_with(kFilteringCustomerPrefix)) {
    return {f.filteringCustomer.begin(), f.filteringCustomer.end()};
  }
  return {};
}

bool IPIsDoHOnlyServer(const Addr& ip) {
  const FixedSets& f = fixed();
  for (const Prefix& p :
       {f.profile6A, f.profile6B, f.profile4A, f.profile4B, f.filtering6[0], f.filtering6[1]}) {
    if (p.Contains(ip)) return true;
  }
  for (const Addr& a : f.encyclopedia) {
    if (a == ip) return true;
  }
  return ip == f.filteringCustomer[0] || ip == f.filteringCustomer[1];
}

}  // namespace net::dns::publicdns
