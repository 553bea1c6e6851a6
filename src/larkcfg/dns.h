// The DNS configuration the coordination server sends.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/netip/netip.h"
#include "base/reflect.h"
#include "types/dnstype/dnstype.h"

namespace larkcfg {

// A list of resolvers in which a null element stays null.
using ResolverList = std::vector<std::optional<types::dnstype::Resolver>>;

// An extra record the node's resolver serves.
struct DNSRecord {
  std::string Name;
  std::string Type;  // empty: "A" or "AAAA" according to the address
  std::string Value;

  LK_RECORD(DNSRecord, LK_FIELD(Name), LK_FIELD(Type, ",omitzero"), LK_FIELD(Value));
};

// How the node resolves names.
struct DNSConfig {
  std::optional<ResolverList> Resolvers;  // the default resolvers
  // Split DNS by suffix; a null or empty list is answered by the node's own resolver.
  std::optional<std::map<std::string, std::optional<ResolverList>>> Routes;
  std::optional<ResolverList> FallbackResolvers;
  std::optional<std::vector<std::string>> Domains;  // search domains, in order
  bool Proxied = false;                             // mesh DNS on
  std::optional<std::vector<base::netip::Addr>> Nameservers;  // older list; carried only
  std::optional<std::vector<std::string>> CertDomains;
  std::optional<std::vector<DNSRecord>> ExtraRecords;
  std::optional<std::vector<std::string>> ExitNodeFilteredSet;
  std::string TempCorpIssue13969;  // carried only

  LK_RECORD(DNSConfig, LK_FIELD(Resolvers, ",omitempty"), LK_FIELD(Routes, ",omitempty"),
            LK_FIELD(FallbackResolvers, ",omitempty"), LK_FIELD(Domains, ",omitempty"),
            LK_FIELD(Proxied, ",omitzero"), LK_FIELD(Nameservers, ",omitempty"),
            LK_FIELD(CertDomains, ",omitempty"), LK_FIELD(ExtraRecords, ",omitempty"),
            LK_FIELD(ExitNodeFilteredSet, ",omitempty"),
            LK_FIELD(TempCorpIssue13969, ",omitzero"));
};

}  // namespace larkcfg
