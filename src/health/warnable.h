// Warnables: the named kinds of health problem the daemon reports to its users, the registry
// that keeps their codes unique, the built-in and legacy Warnables, and the UnhealthyState
// record a client receives for one shown warning.
//
//   const health::Warnable* kMyWarnable = health::Register(new health::Warnable{
//       .Code = "my-problem", .Title = "My problem", .Text = health::StaticMessage("..."),
//       .Severity = health::kSeverityMedium});
//
// Warnables are created during program start, never change, and are compared by identity.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/reflect.h"
#include "base/time.h"

namespace health {

// The stable identifier of a Warnable; the key under which clients see it.
using WarnableCode = std::string;
// "low", "medium" or "high".
using Severity = std::string;
inline constexpr const char* kSeverityLow = "low";
inline constexpr const char* kSeverityMedium = "medium";
inline constexpr const char* kSeverityHigh = "high";

// The name of one text argument, and a set of arguments by name.
using Arg = std::string;
using Args = std::map<Arg, std::string>;

// Argument names used by the built-in Warnables.
inline constexpr const char* ArgError = "error";
inline constexpr const char* ArgCurrentVersion = "current-version";
inline constexpr const char* ArgAvailableVersion = "available-version";
inline constexpr const char* ArgVARURegionID = "varu-region-id";
inline constexpr const char* ArgVARURegionName = "varu-region-name";
inline constexpr const char* ArgDuration = "duration";
inline constexpr const char* ArgServerName = "server-name";
inline constexpr const char* ArgMagicsockFunctionName = "magicsock-function-name";

struct warningState;
struct UnhealthyState;

// One kind of health problem.
struct Warnable {
  WarnableCode Code{};
  // Empty for the legacy Warnables.
  std::string Title{};
  // The user-facing text built from the arguments (an empty map when raised without any).
  std::function<std::string(const Args&)> Text{};
  health::Severity Severity{};
  // While any of these is effectively unhealthy, this Warnable is suppressed.
  std::vector<const Warnable*> DependsOn{};
  // A flag sent to the coordination server while this Warnable is unhealthy; empty for none.
  std::string MapDebugFlag{};
  bool ImpactsConnectivity = false;
  // How long the problem must last before it is shown; 0 shows it at once.
  base::Duration TimeToVisible{};

  // Whether a problem in state ws is shown now: ws absent, TimeToVisible 0, or lasting at
  // least TimeToVisible.
  bool IsVisible(const warningState* ws, base::Clock& clock) const;
  // The client record of this Warnable in state ws (no PrimaryAction, no ETag).
  UnhealthyState unhealthyState(const warningState& ws) const;
};

// A Text function returning msg whatever the arguments.
std::function<std::string(const Args&)> StaticMessage(std::string msg);

// Enters w under its code in the process-wide registry and returns it. A second Warnable with
// the same code stops the process: "health: a Warnable with code %q was already registered".
const Warnable* Register(const Warnable* w);

// The recorded state of one unhealthy Warnable.
struct warningState {
  // When the current unhealthy period began.
  base::Time BrokenSince;
  // The arguments of the latest report; absent when raised without arguments.
  std::optional<health::Args> Args;
};

// Same instant and same arguments (an absent Args equals an empty one); two absent states are
// equal, an absent and a present one are not.
bool Equal(const warningState* a, const warningState* b);

// A link the client may offer with a warning.
struct UnhealthyStateAction {
  std::string URL;
  std::string Label;

  bool operator==(const UnhealthyStateAction&) const = default;
  LK_RECORD(UnhealthyStateAction, LK_FIELD(URL), LK_FIELD(Label));
};

// What a client receives for one shown warning.
struct UnhealthyState {
  health::WarnableCode WarnableCode;
  health::Severity Severity;
  std::string Title;
  std::string Text;
  std::optional<base::Time> BrokenSince;
  std::optional<health::Args> Args;
  std::vector<std::string> DependsOn;
  bool ImpactsConnectivity = false;
  std::optional<UnhealthyStateAction> PrimaryAction;
  // SHA-256 (hex) of the record's JSON form with an empty ETag; see withETag.
  std::string ETag;

  LK_RECORD(UnhealthyState, LK_FIELD(WarnableCode), LK_FIELD(Severity), LK_FIELD(Title),
            LK_FIELD(Text), LK_FIELD(BrokenSince, ",omitempty"), LK_FIELD(Args, ",omitempty"),
            LK_FIELD(DependsOn, ",omitempty"), LK_FIELD(ImpactsConnectivity, ",omitempty"),
            LK_FIELD(PrimaryAction, ",omitempty"), LK_FIELD(ETag, ",omitempty"));
};

// The record with its ETag computed.
UnhealthyState withETag(UnhealthyState s);

// A legacy error slot: "router", "dns", "dns-manager" or "larknet-lock".
using Subsystem = std::string;
inline constexpr const char* SysRouter = "router";
inline constexpr const char* SysDNS = "dns";
inline constexpr const char* SysDNSManager = "dns-manager";
inline constexpr const char* SysLKA = "larknet-lock";

// The legacy Warnable of a subsystem (code = the name, text = the "LegacyError" argument). A
// name without one stops the process: "health: no Warnable for Subsystem %q".
const Warnable* WarnableOf(std::string_view subsystem);

// The built-in Warnables (not entered in the registry).
extern const Warnable updateAvailableWarnable;
extern const Warnable securityUpdateAvailableWarnable;
extern const Warnable unstableWarnable;
extern const Warnable NetworkStatusWarnable;
extern const Warnable IPNStateWarnable;  // wantrunning-false
extern const Warnable localLogWarnable;
extern const Warnable LoginStateWarnable;
extern const Warnable notInMapPollWarnable;
extern const Warnable noVARUHomeWarnable;
extern const Warnable noVARUConnectionWarnable;
extern const Warnable varuTimeoutWarnable;
extern const Warnable varuRegionErrorWarnable;
extern const Warnable noUDP4BindWarnable;
extern const Warnable mapResponseTimeoutWarnable;
extern const Warnable tlsConnectionFailedWarnable;
extern const Warnable magicsockReceiveFuncWarnable;
extern const Warnable testWarnable;
extern const Warnable applyDiskConfigWarnable;
extern const Warnable warmingUpWarnable;
extern const Warnable IPForwardingWarnable;

// The getter of the knob LK_DEBUG_FAKE_HEALTH_ERROR.
std::string debugFakeHealthError();

}  // namespace health
