// Network-lock state in map responses, the network-lock requests, and the other small requests
// a node sends the coordination server (DNS records, device attributes, identity tokens,
// feature queries, audit-log entries).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/reflect.h"
#include "base/time.h"
#include "larkcfg/capver.h"
#include "larkcfg/ids.h"
#include "types/key/node.h"
#include "types/lkatype/lkatype.h"

namespace larkcfg {

// Byte lists in these records that are written as null when absent.
using OptionalBytes = std::optional<std::vector<uint8_t>>;

// Network-lock state of the network, in a map response.
struct LKAInfo {
  std::string Head;  // text form of the latest update's hash
  bool Disabled = false;

  LK_RECORD(LKAInfo, LK_FIELD(Head, ",omitempty"), LK_FIELD(Disabled, ",omitempty"));
};

// Paths of the network-lock requests (each a GET carrying a JSON body).
inline constexpr std::string_view kLKAInitBeginPath = "/machine/lka/init/begin";
inline constexpr std::string_view kLKAInitFinishPath = "/machine/lka/init/finish";
inline constexpr std::string_view kLKABootstrapPath = "/machine/lka/bootstrap";
inline constexpr std::string_view kLKASyncOfferPath = "/machine/lka/sync/offer";
inline constexpr std::string_view kLKASyncSendPath = "/machine/lka/sync/send";
inline constexpr std::string_view kLKADisablePath = "/machine/lka/disable";
inline constexpr std::string_view kLKASignPath = "/machine/lka/sign";
inline constexpr std::string_view kLKAAffectedSigsPath = "/machine/lka/affected-sigs";
// Paths of the other requests.
inline constexpr std::string_view kSetDNSPath = "/machine/set-dns";                  // POST
inline constexpr std::string_view kSetDeviceAttrPath = "/machine/set-device-attr";   // PATCH
inline constexpr std::string_view kIDTokenPath = "/machine/id-token";                // POST
inline constexpr std::string_view kFeatureQueryPath = "/machine/feature/query";      // POST
inline constexpr std::string_view kAuditLogPath = "/machine/audit-log";              // POST

// One node whose key must be signed when the lock is created.
struct LKASignInfo {
  larkcfg::NodeID NodeID;
  types::key::NodePublic NodePublic;
  OptionalBytes RotationPubkey;

  LK_RECORD(LKASignInfo, LK_FIELD(NodeID), LK_FIELD(NodePublic), LK_FIELD(RotationPubkey));
};

struct LKAInitBeginRequest {
  CapabilityVersion Version = 0;
  types::key::NodePublic NodeKey;
  OptionalBytes GenesisAUM;  // a serialized genesis update

  LK_RECORD(LKAInitBeginRequest, LK_FIELD(Version), LK_FIELD(NodeKey), LK_FIELD(GenesisAUM));
};

struct LKAInitBeginResponse {
  std::optional<std::vector<LKASignInfo>> NeedSignatures;

  LK_RECORD(LKAInitBeginResponse, LK_FIELD(NeedSignatures));
};

struct LKAInitFinishRequest {
  CapabilityVersion Version = 0;
  types::key::NodePublic NodeKey;
  // A serialized node-key signature per node.
  std::optional<std::map<NodeID, types::lkatype::MarshaledSignature>> Signatures;
  std::vector<uint8_t> SupportDisablement;

  LK_RECORD(LKAInitFinishRequest, LK_FIELD(Version), LK_FIELD(NodeKey), LK_FIELD(Signatures),
            LK_FIELD(SupportDisablement, ",omitempty"));
};

struct LKAInitFinishResponse {
  LK_RECORD(LKAInitFinishResponse);
};

struct LKABootstrapRequest {
  CapabilityVersion Version = 0;
  types::key::NodePublic NodeKey;
  std::string Head;  // the node's current head, or empty

  LK_RECORD(LKABootstrapRequest, LK_FIELD(Version), LK_FIELD(NodeKey), LK_FIELD(Head));
};

struct LKABootstrapResponse {
  std::vector<uint8_t> GenesisAUM;
  std::vector<uint8_t> DisablementSecret;

  LK_RECORD(LKABootstrapResponse, LK_FIELD(GenesisAUM, ",omitempty"),
            LK_FIELD(DisablementSecret, ",omitempty"));
};

struct LKASyncOfferRequest {
  CapabilityVersion Version = 0;
  types::key::NodePublic NodeKey;
  std::string Head;
  std::optional<std::vector<std::string>> Ancestors;  // hashes of earlier updates

  LK_RECORD(LKASyncOfferRequest, LK_FIELD(Version), LK_FIELD(NodeKey), LK_FIELD(Head),
            LK_FIELD(Ancestors));
};

struct LKASyncOfferResponse {
  std::string Head;
  std::optional<std::vector<std::string>> Ancestors;
  // Serialized updates the node lacks.
  std::optional<std::vector<types::lkatype::MarshaledAUM>> MissingAUMs;

  LK_RECORD(LKASyncOfferResponse, LK_FIELD(Head), LK_FIELD(Ancestors), LK_FIELD(MissingAUMs));
};

struct LKASyncSendRequest {
  CapabilityVersion Version = 0;
  types::key::NodePublic NodeKey;
  std::string Head;
  // Serialized updates the server lacks.
  std::optional<std::vector<types::lkatype::MarshaledAUM>> MissingAUMs;
  bool Interactive = false;

  LK_RECORD(LKASyncSendRequest, LK_FIELD(Version), LK_FIELD(NodeKey), LK_FIELD(Head),
            LK_FIELD(MissingAUMs), LK_FIELD(Interactive));
};

struct LKASyncSendResponse {
  std::string Head;

  LK_RECORD(LKASyncSendResponse, LK_FIELD(Head));
};

struct LKADisableRequest {
  CapabilityVersion Version = 0;
  types::key::NodePublic NodeKey;
  std::string Head;
  OptionalBytes DisablementSecret;

  LK_RECORD(LKADisableRequest, LK_FIELD(Version), LK_FIELD(NodeKey), LK_FIELD(Head),
            LK_FIELD(DisablementSecret));
};

struct LKADisableResponse {
  LK_RECORD(LKADisableResponse);
};

struct LKASubmitSignatureRequest {
  CapabilityVersion Version = 0;
  types::key::NodePublic NodeKey;
  std::optional<types::lkatype::MarshaledSignature> Signature;

  LK_RECORD(LKASubmitSignatureRequest, LK_FIELD(Version), LK_FIELD(NodeKey),
            LK_FIELD(Signature));
};

struct LKASubmitSignatureResponse {
  LK_RECORD(LKASubmitSignatureResponse);
};

struct LKASignaturesUsingKeyRequest {
  CapabilityVersion Version = 0;
  types::key::NodePublic NodeKey;
  std::optional<types::lkatype::KeyID> KeyID;

  LK_RECORD(LKASignaturesUsingKeyRequest, LK_FIELD(Version), LK_FIELD(NodeKey), LK_FIELD(KeyID));
};

struct LKASignaturesUsingKeyResponse {
  std::optional<std::vector<types::lkatype::MarshaledSignature>> Signatures;

  LK_RECORD(LKASignaturesUsingKeyResponse, LK_FIELD(Signatures));
};

// A DNS record the server is to publish, such as an ACME challenge record.
struct SetDNSRequest {
  CapabilityVersion Version = 0;
  types::key::NodePublic NodeKey;
  std::string Name;
  std::string Type;
  std::string Value;

  LK_RECORD(SetDNSRequest, LK_FIELD(Version), LK_FIELD(NodeKey), LK_FIELD(Name), LK_FIELD(Type),
            LK_FIELD(Value));
};

struct SetDNSResponse {
  LK_RECORD(SetDNSResponse);
};

// Attribute names to any JSON values.
using AttrUpdate = std::map<std::string, base::json::Value>;

struct SetDeviceAttributesRequest {
  CapabilityVersion Version = 0;
  types::key::NodePublic NodeKey;
  std::optional<AttrUpdate> Update;

  LK_RECORD(SetDeviceAttributesRequest, LK_FIELD(Version), LK_FIELD(NodeKey), LK_FIELD(Update));
};

// A request for an identity token; the version field is CapVersion here.
struct TokenRequest {
  CapabilityVersion CapVersion = 0;
  types::key::NodePublic NodeKey;
  std::string Audience;

  LK_RECORD(TokenRequest, LK_FIELD(CapVersion), LK_FIELD(NodeKey), LK_FIELD(Audience));
};

// A feature query; no version field.
struct QueryFeatureRequest {
  std::string Feature;
  types::key::NodePublic NodeKey;

  LK_RECORD(QueryFeatureRequest, LK_FIELD(Feature, ",omitzero"), LK_FIELD(NodeKey, ",omitzero"));
};

// An audit-log action.
using ClientAuditAction = std::string;
inline constexpr std::string_view kAuditNodeDisconnect = "DISCONNECT_NODE";

struct AuditLogRequest {
  CapabilityVersion Version = 0;
  types::key::NodePublic NodeKey;
  ClientAuditAction Action;
  std::string Details;
  base::Time Timestamp;

  LK_RECORD(AuditLogRequest, LK_FIELD(Version, ",omitzero"), LK_FIELD(NodeKey, ",omitzero"),
            LK_FIELD(Action, ",omitzero"), LK_FIELD(Details, ",omitzero"),
            LK_FIELD(Timestamp, ",omitzero"));
};

}  // namespace larkcfg
