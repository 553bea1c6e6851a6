// Messages of the VAV bus (Notify), the watch mask that chooses them (NotifyWatchOpt), the
// backend states they carry (State), the engine statistics and file-transfer records inside
// them, and the start options of the LocalAPI's start request (Options).
//
// A Notify sets only the fields that carry news; the backend hands one record to every watcher
// and filters copies per watcher, so a sent record is never changed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/reflect.h"
#include "base/time.h"
#include "health/tracker.h"
#include "larkcfg/ids.h"
#include "larkcfg/map.h"
#include "larkcfg/node.h"
#include "larkcfg/user.h"
#include "types/key/node.h"
#include "util/syspolicy/setting/snapshot.h"
#include "vav/ipnstate/ipnstate.h"
#include "vav/prefs.h"
#include "vav/share.h"

namespace vav {

// The backend's state; a number in JSON.
enum class State : int {
  NoState = 0,
  InUseOtherUser = 1,
  NeedsLogin = 2,
  NeedsMachineAuth = 3,
  Stopped = 4,
  Starting = 5,
  Running = 6,
};

// The state's name; "State(N)" for a number outside the table.
std::string String(State s);

// What a watcher of the bus asks for: a set of bits.
enum class NotifyWatchOpt : uint64_t {};

inline constexpr NotifyWatchOpt operator|(NotifyWatchOpt a, NotifyWatchOpt b) {
  return NotifyWatchOpt(uint64_t(a) | uint64_t(b));
}
inline constexpr NotifyWatchOpt operator&(NotifyWatchOpt a, NotifyWatchOpt b) {
  return NotifyWatchOpt(uint64_t(a) & uint64_t(b));
}
// Whether every bit of bit is set in m.
inline constexpr bool Has(NotifyWatchOpt m, NotifyWatchOpt bit) { return (m & bit) == bit; }

inline constexpr NotifyWatchOpt NotifyWatchEngineUpdates{0x1};
inline constexpr NotifyWatchOpt NotifyInitialState{0x2};
inline constexpr NotifyWatchOpt NotifyInitialPrefs{0x4};
inline constexpr NotifyWatchOpt ObsoleteNotifyInitialNetMap{0x8};
inline constexpr NotifyWatchOpt NotifyNoPrivateKeys{0x10};
inline constexpr NotifyWatchOpt NotifyInitialDriveShares{0x20};
inline constexpr NotifyWatchOpt NotifyInitialOutgoingFiles{0x40};
inline constexpr NotifyWatchOpt NotifyInitialHealthState{0x80};
inline constexpr NotifyWatchOpt ObsoleteNotifyRateLimit{0x100};
inline constexpr NotifyWatchOpt NotifyHealthActions{0x200};
inline constexpr NotifyWatchOpt NotifyInitialSuggestedExitNode{0x400};
inline constexpr NotifyWatchOpt NotifyInitialClientVersion{0x800};
inline constexpr NotifyWatchOpt NotifyPeerChanges{0x1000};
inline constexpr NotifyWatchOpt NotifyNoNetMap{0x2000};
inline constexpr NotifyWatchOpt NotifyInitialStatus{0x4000};
inline constexpr NotifyWatchOpt NotifyPeerPatches{0x8000};
inline constexpr NotifyWatchOpt NotifyInProcessNoDisconnect{0x10000};
inline constexpr NotifyWatchOpt NotifySysPolicyChanges{0x20000};
inline constexpr NotifyWatchOpt NotifyPeerWireGuardState{0x40000};
inline constexpr NotifyWatchOpt NotifySuspendWhenBehind{0x80000};

// "vav.<Name>" per set bit in bit order, unnamed bits as "vav.NotifyWatchOpt(0x..)"; several
// items are joined by " | " inside parentheses.
std::string String(NotifyWatchOpt m);
// The mask as a decimal number (the "mask" parameter of watch-vav-bus).
std::string MarshalText(NotifyWatchOpt m);
// Appends the decimal number to out.
void AppendText(std::string& out, NotifyWatchOpt m);
// Parses a decimal unsigned 64-bit number; on error m is left unchanged.
base::Error UnmarshalText(NotifyWatchOpt& m, std::string_view text);
// The first applicable error of a watch mask: retired bits, then bad combinations.
base::Error ValidateNotifyWatchOpt(NotifyWatchOpt m);

// A peer's WireGuard session state; its name in JSON and text.
enum class PeerWireGuardState : uint8_t { None = 0, Handshake = 1, Established = 2, Expired = 3 };

// The name; "PeerWireGuardState(N)" above 3.
std::string String(PeerWireGuardState s);
std::string MarshalText(PeerWireGuardState s);
// Exactly one of the four names; else "unknown PeerWireGuardState %q".
base::Error UnmarshalText(PeerWireGuardState& s, std::string_view text);

struct PeerState {
  vav::PeerWireGuardState PeerWireGuardState = vav::PeerWireGuardState::None;
  // When that state was reached.
  base::Time PeerWireGuardStateAt;

  LK_RECORD(PeerState, LK_FIELD(PeerWireGuardState), LK_FIELD(PeerWireGuardStateAt));
};

// Engine statistics.
struct EngineStatus {
  int64_t RBytes = 0;
  int64_t WBytes = 0;
  // Peers that have completed a handshake.
  int NumLive = 0;
  // Live relay connections.
  int LiveVARUs = 0;
  std::map<types::key::NodePublic, ipnstate::PeerStatusLite> LivePeers;

  LK_RECORD(EngineStatus, LK_FIELD(RBytes), LK_FIELD(WBytes), LK_FIELD(NumLive),
            LK_FIELD(LiveVARUs), LK_FIELD(LivePeers));
};

// An incoming file transfer.
struct PartialFile {
  std::string Name;
  base::Time Started;
  int64_t DeclaredSize = 0;
  int64_t Received = 0;
  std::string PartialPath;
  std::string FinalPath;
  bool Done = false;

  LK_RECORD(PartialFile, LK_FIELD(Name), LK_FIELD(Started), LK_FIELD(DeclaredSize),
            LK_FIELD(Received), LK_FIELD(PartialPath, ",omitempty"),
            LK_FIELD(FinalPath, ",omitempty"), LK_FIELD(Done, ",omitempty"));
};

// An outgoing file transfer.
struct OutgoingFile {
  std::string ID;
  larkcfg::StableNodeID PeerID;
  std::string Name;
  base::Time Started;
  int64_t DeclaredSize = 0;
  int64_t Sent = 0;
  bool Finished = false;
  bool Succeeded = false;

  LK_RECORD(OutgoingFile, LK_FIELD(ID, ",omitempty"), LK_FIELD(PeerID, ",omitempty"),
            LK_FIELD(Name, ",omitempty"), LK_FIELD(Started), LK_FIELD(DeclaredSize), LK_FIELD(Sent),
            LK_FIELD(Finished), LK_FIELD(Succeeded));
};

// The body of the LocalAPI's start request.
struct Options {
  // The client's log ID, copied into the host information.
  std::string FrontendLogID;
  // Preferences that replace the current ones before starting.
  std::shared_ptr<Prefs> UpdatePrefs;
  // An auth key to log in with; a secret.
  std::string AuthKey;

  LK_RECORD(Options, LK_FIELD(FrontendLogID), LK_FIELD(UpdatePrefs), LK_FIELD(AuthKey));
};

// A record with no fields: its presence is the news (an empty JSON object).
struct EmptyStruct {
  friend bool operator==(const EmptyStruct&, const EmptyStruct&) = default;
  LK_RECORD(EmptyStruct);
};

// One message of the VAV bus.
struct Notify {
  // The daemon's long version; in every message.
  std::string Version;
  // The watch's ID, in the first message of a NotifyInitialState watcher.
  std::string SessionID;
  std::optional<std::string> ErrMessage;
  bool Suspended = false;
  std::optional<EmptyStruct> LoginFinished;
  std::optional<vav::State> State;
  // The current preferences, with Persist's private keys removed.
  PrefsView Prefs;
  std::shared_ptr<larkcfg::Node> SelfChange;
  std::shared_ptr<ipnstate::Status> InitialStatus;
  std::optional<std::vector<std::shared_ptr<larkcfg::PeerChange>>> PeerChangedPatch;
  std::optional<std::vector<std::shared_ptr<larkcfg::Node>>> PeersChanged;
  std::optional<std::vector<larkcfg::NodeID>> PeersRemoved;
  std::optional<std::map<larkcfg::UserID, larkcfg::UserProfile>> UserProfiles;
  std::optional<std::map<larkcfg::StableNodeID, vav::PeerState>> PeerState;
  std::optional<EngineStatus> Engine;
  // A URL for the user to open (interactive login); never shown in the text.
  std::optional<std::string> BrowseToURL;
  std::optional<EmptyStruct> FilesWaiting;
  std::optional<std::vector<PartialFile>> IncomingFiles;
  std::optional<std::vector<std::shared_ptr<OutgoingFile>>> OutgoingFiles;
  std::optional<uint16_t> LocalTCPPort;
  std::shared_ptr<larkcfg::ClientVersion> ClientVersion;
  std::optional<std::vector<Share>> DriveShares;
  std::shared_ptr<health::State> Health;
  std::optional<larkcfg::StableNodeID> SuggestedExitNode;
  std::shared_ptr<util::syspolicy::setting::Snapshot> Policy;

  // The one-line text for logs: "Notify{state=Running ...}".
  std::string String() const;

  LK_RECORD(Notify, LK_FIELD(Version), LK_FIELD(SessionID, ",omitempty"), LK_FIELD(ErrMessage),
            LK_FIELD(Suspended, ",omitempty"), LK_FIELD(LoginFinished), LK_FIELD(State),
            LK_FIELD(Prefs), LK_FIELD(SelfChange, ",omitempty"),
            LK_FIELD(InitialStatus, ",omitempty"), LK_FIELD(PeerChangedPatch, ",omitzero"),
            LK_FIELD(PeersChanged, ",omitzero"), LK_FIELD(PeersRemoved, ",omitzero"),
            LK_FIELD(UserProfiles, ",omitzero"), LK_FIELD(PeerState, ",omitzero"), LK_FIELD(Engine),
            LK_FIELD(BrowseToURL), LK_FIELD(FilesWaiting, ",omitzero"),
            LK_FIELD(IncomingFiles, ",omitzero"), LK_FIELD(OutgoingFiles, ",omitzero"),
            LK_FIELD(LocalTCPPort, ",omitempty"), LK_FIELD(ClientVersion, ",omitempty"),
            LK_FIELD(DriveShares), LK_FIELD(Health, ",omitempty"),
            LK_FIELD(SuggestedExitNode, ",omitempty"), LK_FIELD(Policy, ",omitempty"));
};

}  // namespace vav
