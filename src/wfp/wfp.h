// The binding to the filtering platform: a session on the filter engine, providers, sublayers
// and rules, and application IDs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/time.h"
#include "winapi/fwpuclnt.h"
#include "winapi/guid.h"

namespace wfp {

using LayerID = winapi::GUID;
using FieldID = winapi::GUID;
using ProviderID = winapi::GUID;
using SublayerID = winapi::GUID;
using RuleID = winapi::GUID;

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

// A filter's action; its text is "Block" or "Permit".
enum class Action : uint32_t {
  Block = winapi::fwp::FWP_ACTION_BLOCK,
  Permit = winapi::fwp::FWP_ACTION_PERMIT,
};
std::string String(Action a);

// How a condition compares.
enum class MatchType : uint32_t {
  Equal = winapi::fwp::FWP_MATCH_EQUAL,
  FlagsAllSet = winapi::fwp::FWP_MATCH_FLAGS_ALL_SET,
};

// IP protocol numbers.
enum class IPProto : uint8_t { ICMP = 1, TCP = 6, UDP = 17, ICMPV6 = 58 };
// Flags of the FLAGS field.
enum class ConditionFlag : uint32_t { IsLoopback = winapi::fwp::FWP_CONDITION_FLAG_IS_LOOPBACK };

// A condition value: numbers (ports 16-bit, protocols 8-bit, flags 32-bit, the LUID 64-bit),
// text (an application ID), an address or a prefix.
using Value = winapi::fwp::Value;
inline Value ValueOf(IPProto p) { return uint8_t(p); }
inline Value ValueOf(ConditionFlag f) { return uint32_t(f); }

// One condition of a rule.
struct Match {
  FieldID Field;
  MatchType Op = MatchType::Equal;
  wfp::Value Value;
};

struct SessionOptions {
  std::string Name;
  std::string Description;
  bool Dynamic = false;  // the session's objects go when it ends
  base::Duration TransactionTimeout;
};

struct Provider {
  ProviderID ID;
  std::string Name;
  std::string Description;
  bool Persistent = false;
};

struct Sublayer {
  SublayerID ID;
  std::string Name;
  std::string Description;
  bool Persistent = false;
  ProviderID Provider;
  uint16_t Weight = 0;
};

// One filter.
struct Rule {
  RuleID ID;
  uint64_t KernelID = 0;
  std::string Name;
  std::string Description;
  LayerID Layer;
  SublayerID Sublayer;
  uint64_t Weight = 0;
  std::vector<Match> Conditions;
  wfp::Action Action = wfp::Action::Block;
  ProviderID Provider;
};

// An open session with the filter engine; it stays open until it is destroyed (in the system,
// when the process ends).
class Session {
 public:
  // Opens a session; null options count as empty ones.
  static base::Result<std::unique_ptr<Session>> New(const SessionOptions* opts);

  // Registers a provider; a zero ID is refused with "Provider.ID cannot be zero".
  base::Error AddProvider(const Provider& p);
  // Adds a sublayer; a zero ID is refused with "Sublayer.ID cannot be zero".
  base::Error AddSublayer(const Sublayer& s);
  // Adds one filter; a zero ID is refused.
  base::Error AddRule(const Rule& r);
  // Deletes one filter by its key; a zero GUID is refused with "GUID cannot be zero".
  base::Error DeleteRule(const RuleID& id);
  // The engine's session (its table and filters in force).
  const winapi::fwp::Engine& Engine() const { return *engine_; }

 private:
  std::unique_ptr<winapi::fwp::Engine> engine_;
};

// The application ID of an executable file.
base::Result<std::string> AppID(const std::string& path);

}  // namespace wfp
