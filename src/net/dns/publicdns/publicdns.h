// The DNS-over-HTTPS endpoints of well-known public resolvers, keyed by their plain addresses,
// and the addresses that answer only over DNS-over-HTTPS.
//
//   auto ep = publicdns::DoHEndpointFromIP(MustParseAddr("1.1.1.1"));
//   if (ep.Known) dial(publicdns::DoHIPsOfBase(ep.Base), ep.Base);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/netip/netip.h"

namespace net::dns::publicdns {

using base::netip::Addr;

// The answer of DoHEndpointFromIP.
struct DoHEndpoint {
  std::string Base;      // the DoH base URL; empty when unknown
  bool DoHOnly = false;  // the address offers no plain DNS on port 53
  bool Known = false;    // the address belongs to a public resolver of the table
};

// The DoH base URL for a resolver address: from the table, or built from the profile ID inside
// a profile resolver's IPv6 address.
DoHEndpoint DoHEndpointFromIP(const Addr& ip);

// The addresses to dial for a DoH base URL, in table order; empty when the base is unknown.
std::vector<Addr> DoHIPsOfBase(std::string_view base);

// Whether the address belongs to a resolver that answers only over DoH.
bool IPIsDoHOnlyServer(const Addr& ip);

// The profile resolver's base URL prefix; a profile ID in hexadecimal follows it.
inline constexpr std::string_view kProfilePrefix = "https://dns.nextdns.io/";
// The filtering resolver's per-customer base URL prefix; a customer path follows it.
inline constexpr std::string_view kFilteringCustomerPrefix = "https://dns.controld.com/";

}  // namespace net::dns::publicdns
