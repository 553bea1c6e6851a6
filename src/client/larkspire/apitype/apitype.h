// Records that LocalAPI routes write as JSON answers or read as JSON bodies, and the context key
// that carries a caller's reason for a request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/reflect.h"
#include "larkcfg/capmap.h"
#include "larkcfg/dns.h"
#include "larkcfg/ids.h"
#include "larkcfg/node.h"
#include "larkcfg/user.h"
#include "larkcfg/views.h"
#include "util/ctxkey/ctxkey.h"

namespace client::larkspire::apitype {

// The name of the request-reason context key and of the HTTP header that carries it (as
// standard base64).
inline constexpr std::string_view kRequestReasonHeader = "X-Larkspire-Reason";
// The caller's reason for a request; empty by default.
extern const util::ctxkey::Key<std::string> RequestReasonKey;

// The owner of a queried address, and what it may do to this node.
struct WhoIsResponse {
  std::optional<larkcfg::Node> Node;
  std::optional<larkcfg::UserProfile> UserProfile;
  std::optional<larkcfg::PeerCapMap> CapMap;

  LK_RECORD(WhoIsResponse, LK_FIELD(Node), LK_FIELD(UserProfile), LK_FIELD(CapMap));
};

// A peer that can receive files.
struct FileTarget {
  std::optional<larkcfg::Node> Node;
  std::string PeerAPIURL;  // base address of the peer's peer API

  LK_RECORD(FileTarget, LK_FIELD(Node), LK_FIELD(PeerAPIURL));
};

// A received file waiting to be picked up.
struct WaitingFile {
  std::string Name;
  int64_t Size = 0;

  LK_RECORD(WaitingFile, LK_FIELD(Name), LK_FIELD(Size));
};

struct SetPushDeviceTokenRequest {
  std::string PushDeviceToken;

  LK_RECORD(SetPushDeviceTokenRequest, LK_FIELD(PushDeviceToken));
};

struct ReloadConfigResponse {
  bool Reloaded = false;
  std::string Err;

  LK_RECORD(ReloadConfigResponse, LK_FIELD(Reloaded), LK_FIELD(Err));
};

struct ExitNodeSuggestionResponse {
  larkcfg::StableNodeID ID;
  std::string Name;
  larkcfg::LocationView Location;

  LK_RECORD(ExitNodeSuggestionResponse, LK_FIELD(ID), LK_FIELD(Name),
            LK_FIELD(Location, ",omitzero"));
};

// The operating system's DNS settings.
struct DNSOSConfig {
  std::optional<std::vector<std::string>> Nameservers;
  std::optional<std::vector<std::string>> SearchDomains;
  std::optional<std::vector<std::string>> MatchDomains;

  LK_RECORD(DNSOSConfig, LK_FIELD(Nameservers), LK_FIELD(SearchDomains),
            LK_FIELD(MatchDomains));
};

struct DNSQueryResponse {
  std::optional<std::vector<uint8_t>> Bytes;  // the raw DNS answer
  std::optional<larkcfg::ResolverList> Resolvers;

  LK_RECORD(DNSQueryResponse, LK_FIELD(Bytes), LK_FIELD(Resolvers));
};

// The optional features of this build.
struct OptionalFeatures {
  std::optional<std::map<std::string, bool>> Features;
  std::vector<std::string> Disabled;  // vetoed by the environment

  LK_RECORD(OptionalFeatures, LK_FIELD(Features), LK_FIELD(Disabled, ",omitempty"));
};

struct ServiceClientPrefRequest {
  std::string Key;
  std::string Client;
  std::string Username;
  std::string DatabaseName;

  LK_RECORD(ServiceClientPrefRequest, LK_FIELD(Key), LK_FIELD(Client, ",omitzero"),
            LK_FIELD(Username, ",omitzero"), LK_FIELD(DatabaseName, ",omitzero"));
};

}  // namespace client::larkspire::apitype
