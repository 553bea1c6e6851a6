// The vocabulary of the filtering-platform binding: identifier types, enumerations with their
// texts, the value kind of each layer field, and the names of well-known platform GUIDs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/errors.h"
#include "winapi/fwpuclnt.h"
#include "winapi/guid.h"

namespace wfp {

using FieldID = winapi::GUID;
using LayerID = winapi::GUID;
using SublayerID = winapi::GUID;
using ProviderID = winapi::GUID;
using RuleID = winapi::GUID;
using CalloutID = winapi::GUID;

// Orders identifiers, for maps keyed by them.
struct IDLess {
  bool operator()(const winapi::GUID& a, const winapi::GUID& b) const {
    return std::tie(a.data1, a.data2, a.data3, a.data4) < std::tie(b.data1, b.data2, b.data3, b.data4);
  }
};

// The name from the GUID table (ALE_AUTH_CONNECT_V4, IP_REMOTE_ADDRESS, ...), else the braced
// upper-case registry form.
std::string String(const winapi::GUID& id);
// True for a missing identifier or the all-zero GUID.
bool IsZero(const FieldID* id);
inline bool IsZero(const FieldID& id) { return id == FieldID{}; }

// The layers and condition fields the kill switch uses.
inline const LayerID& LayerALEAuthConnectV4 = winapi::fwp::FWPM_LAYER_ALE_AUTH_CONNECT_V4;
inline const LayerID& LayerALEAuthConnectV6 = winapi::fwp::FWPM_LAYER_ALE_AUTH_CONNECT_V6;
inline const LayerID& LayerALEAuthRecvAcceptV4 = winapi::fwp::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4;
inline const LayerID& LayerALEAuthRecvAcceptV6 = winapi::fwp::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6;
inline const FieldID& FieldALEAppID = winapi::fwp::FWPM_CONDITION_ALE_APP_ID;
inline const FieldID& FieldFlags = winapi::fwp::FWPM_CONDITION_FLAGS;
inline const FieldID& FieldIPLocalAddress = winapi::fwp::FWPM_CONDITION_IP_LOCAL_ADDRESS;
inline const FieldID& FieldIPLocalInterface = winapi::fwp::FWPM_CONDITION_IP_LOCAL_INTERFACE;
inline const FieldID& FieldIPLocalPort = winapi::fwp::FWPM_CONDITION_IP_LOCAL_PORT;
inline const FieldID& FieldIPProtocol = winapi::fwp::FWPM_CONDITION_IP_PROTOCOL;
inline const FieldID& FieldIPRemoteAddress = winapi::fwp::FWPM_CONDITION_IP_REMOTE_ADDRESS;
inline const FieldID& FieldIPRemotePort = winapi::fwp::FWPM_CONDITION_IP_REMOTE_PORT;

// A filter's action (FWP_ACTION_TYPE).
enum class Action : uint32_t {
  Block = winapi::fwp::FWP_ACTION_BLOCK,
  Permit = winapi::fwp::FWP_ACTION_PERMIT,
  CalloutTerminating = winapi::fwp::FWP_ACTION_CALLOUT_TERMINATING,
  CalloutInspection = winapi::fwp::FWP_ACTION_CALLOUT_INSPECTION,
  CalloutUnknown = winapi::fwp::FWP_ACTION_CALLOUT_UNKNOWN,
};
std::string String(Action a);

// How a condition compares (FWP_MATCH_TYPE).
enum class MatchType : uint32_t {
  Equal = 0,
  Greater = 1,
  Less = 2,
  GreaterOrEqual = 3,
  LessOrEqual = 4,
  Range = 5,
  FlagsAllSet = 6,
  FlagsAnySet = 7,
  FlagsNoneSet = 8,
  EqualCaseInsensitive = 9,
  NotEqual = 10,
  Prefix = 11,
  NotPrefix = 12,
};
std::string String(MatchType m);

// Bits of the FLAGS field.
enum class ConditionFlag : uint32_t {
  IsLoopback = 0x1,
  IsIPSecSecured = 0x2,
  IsReauthorize = 0x4,
  IsWildcardBind = 0x8,
  IsRawEndpoint = 0x10,
  IsFragment = 0x20,
  IsFragmentGroup = 0x40,
  IsIPSecNATTReclassify = 0x80,
  IsRequiresALEClassify = 0x100,
  IsImplicitBind = 0x200,
  IsReassembled = 0x400,
  IsNameAppSpecified = 0x4000,
  IsPromiscuous = 0x8000,
  IsAuthFW = 0x10000,
  IsReclassify = 0x20000,
  IsOutboundPassThru = 0x40000,
  IsInboundPassThru = 0x80000,
  IsConnectionRedirected = 0x100000,
};
std::string String(ConditionFlag f);

// IP protocol numbers.
enum class IPProto : uint8_t { ICMP = 1, TCP = 6, UDP = 17, ICMPV6 = 58 };
std::string String(IPProto p);

// FWP_DATA_TYPE.
enum class DataType : uint32_t {};
std::string String(DataType t);

// The form standing for the token-information kind; no value is accepted for it.
struct TokenInformation {};

// The kind of value that conditions on a field take.
enum class ValueKind {
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  ByteArray16,
  ByteBlob,
  AppIDText,
  SID,
  SecurityDescriptor,
  TokenInformation,
  HardwareAddr,
  IPAddr,
  Prefix,
  Range,
};
std::string String(ValueKind k);

// The kind a field of data type t takes, or none.
std::optional<ValueKind> KindOf(DataType t);
// The kind of one layer field, from its field type and data type.
base::Result<ValueKind> fieldType(const winapi::fwp::FWPM_FIELD0& f);

}  // namespace wfp
