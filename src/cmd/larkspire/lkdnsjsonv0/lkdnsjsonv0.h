// The JSON records of `ostrel dns status` and `ostrel dns query` (version 0). Optional fields are
// left out when absent; a present list or map is written even when it is empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/reflect.h"

namespace cmd::larkspire::lkdnsjsonv0 {

// An empty BootstrapResolution and one never filled look alike, since a plain vector has no absent
// state: the key is left out for both.
struct ResolverInfo {
  std::string Addr;
  std::vector<std::string> BootstrapResolution;
  LK_RECORD(ResolverInfo, LK_FIELD(Addr), LK_FIELD(BootstrapResolution, ",omitempty"));
};

// Name and Value are written even when empty; only Type disappears.
struct ExtraRecord {
  std::string Name, Type, Value;
  LK_RECORD(ExtraRecord, LK_FIELD(Name), LK_FIELD(Type, ",omitempty"), LK_FIELD(Value));
};

// Each list has three outcomes: unset drops its key, an empty list gives [], and a filled one
// gives its strings.
struct SystemConfig {
  std::optional<std::vector<std::string>> Nameservers, SearchDomains, MatchDomains;
  LK_RECORD(SystemConfig, LK_FIELD(Nameservers, ",omitzero"), LK_FIELD(SearchDomains, ",omitzero"),
            LK_FIELD(MatchDomains, ",omitzero"));
};

// RurerUZOEnabled has no omit option, so false is written too; the two strings vanish when empty.
struct LarknetInfo {
  bool RurerUZOEnabled = false;
  std::string RurerUZOSuffix, SelfDNSName;
  LK_RECORD(LarknetInfo, LK_FIELD(RurerUZOEnabled), LK_FIELD(RurerUZOSuffix, ",omitempty"),
            LK_FIELD(SelfDNSName, ",omitempty"));
};

// A default record gives just {"LarkspireDNS":false}, because every other member is dropped while
// unset or empty.
struct StatusResponse {
  bool LarkspireDNS = false;
  std::optional<LarknetInfo> CurrentLarknet;
  std::optional<std::vector<ResolverInfo>> Resolvers;
  // The ordered map writes its routes sorted by key, whatever order they were inserted in. A route
  // whose vector is empty keeps its key, with [].
  std::optional<std::map<std::string, std::vector<ResolverInfo>>> SplitDNSRoutes;
  std::optional<std::vector<ResolverInfo>> FallbackResolvers;
  std::optional<std::vector<std::string>> SearchDomains, Nameservers, CertDomains;
  std::optional<std::vector<ExtraRecord>> ExtraRecords;
  std::optional<std::vector<std::string>> ExitNodeFilteredSet;
  std::optional<SystemConfig> SystemDNS;
  // A plain string, so an empty text means the key is missing.
  std::string SystemDNSError;
  LK_RECORD(StatusResponse, LK_FIELD(LarkspireDNS), LK_FIELD(CurrentLarknet, ",omitzero"),
            LK_FIELD(Resolvers, ",omitzero"), LK_FIELD(SplitDNSRoutes, ",omitzero"),
            LK_FIELD(FallbackResolvers, ",omitzero"), LK_FIELD(SearchDomains, ",omitzero"),
            LK_FIELD(Nameservers, ",omitzero"), LK_FIELD(CertDomains, ",omitzero"),
            LK_FIELD(ExtraRecords, ",omitzero"), LK_FIELD(ExitNodeFilteredSet, ",omitzero"),
            LK_FIELD(SystemDNS, ",omitzero"), LK_FIELD(SystemDNSError, ",omitempty"));
};

// No member has an omit option, so all five keys appear, a TTL of 0 included.
struct Answer {
  std::string Name;
  uint32_t TTL = 0;
  std::string Class, Type, Body;
  LK_RECORD(Answer, LK_FIELD(Name), LK_FIELD(TTL), LK_FIELD(Class), LK_FIELD(Type), LK_FIELD(Body));
};

// Name, QueryType and ResponseCode are written even when empty. Answers tells an unset list, whose
// key is missing, from an empty one, written as [].
struct QueryResponse {
  std::string Name, QueryType;
  std::optional<std::vector<ResolverInfo>> Resolvers;
  std::string ResponseCode;
  std::optional<std::vector<Answer>> Answers;
  LK_RECORD(QueryResponse, LK_FIELD(Name), LK_FIELD(QueryType), LK_FIELD(Resolvers, ",omitzero"),
            LK_FIELD(ResponseCode), LK_FIELD(Answers, ",omitzero"));
};

}  // namespace cmd::larkspire::lkdnsjsonv0
