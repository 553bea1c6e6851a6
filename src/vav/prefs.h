// The user's preferences of one login profile (Prefs), partial edits of them (MaskedPrefs) and
// the read-only view handed to readers (PrefsView).
//
// The backend keeps one Prefs per profile and never changes a record that a view wraps: it edits
// a copy and publishes that. Prefs and MaskedPrefs declare their fields in the same order; the
// edit flag of field F is named F + "Set", which ApplyEdits and the edit's text rely on (checked
// at compile time).
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errno.h"
#include "base/errors.h"
#include "base/json/json.h"
#include "base/netip/netip.h"
#include "base/reflect.h"
#include "larkcfg/ids.h"
#include "types/opt/opt.h"
#include "types/persist/persist.h"
#include "types/preftype/netfiltermode.h"
#include "types/views/record.h"
#include "vav/share.h"

namespace util::syspolicy::policyclient {
class Client;
}

namespace vav {
namespace ipnstate {
struct Status;
}

// The coordination server a node uses when none is configured: a placeholder that never
// resolves, so nothing is contacted until a server is set.
inline constexpr std::string_view kDefaultControlURL = "https://controlplane.larkspire.invalid";

// An expression that picks the exit node automatically; empty for a manual choice.
struct ExitNodeExpression : larkcfg::internal::TextID<ExitNodeExpression> {
  using TextID::TextID;
  // Whether an expression is given.
  bool IsSet() const { return !IsZero(); }
};

// Any available exit node; the only expression the system produces.
inline const ExitNodeExpression kAnyExitNode{"any"};

// The expression after "auto:"; nullopt when text does not start with "auto:" or nothing
// follows it.
std::optional<ExitNodeExpression> ParseAutoExitNodeString(std::string_view text);

struct AutoUpdatePrefs {
  // Look for updates.
  bool Check = false;
  // Install them; unset while the user has not chosen.
  types::opt::Bool Apply;

  // Check equal, and Apply equal as true, false or neither ("" and "unset" are equal).
  bool Equals(const AutoUpdatePrefs& o) const;

  LK_RECORD(AutoUpdatePrefs, LK_FIELD(Check), LK_FIELD(Apply));
};

struct AppConnectorPrefs {
  // Run as an app connector.
  bool Advertise = false;

  // "appconnector=advertise " when advertising, else "".
  std::string Pretty() const;

  friend bool operator==(const AppConnectorPrefs&, const AppConnectorPrefs&) = default;
  LK_RECORD(AppConnectorPrefs, LK_FIELD(Advertise));
};

class PrefsView;
struct MaskedPrefs;

struct Prefs {
  std::string ControlURL;
  bool RouteAll = false;
  larkcfg::StableNodeID ExitNodeID;
  base::netip::Addr ExitNodeIP;
  ExitNodeExpression AutoExitNode;
  // Only the backend sets it: the exit node in use before it was switched off.
  larkcfg::StableNodeID InternalExitNodePrior;
  bool ExitNodeAllowLANAccess = false;
  bool CorpDNS = false;
  bool RunSSH = false;
  bool RunWebClient = false;
  bool WantRunning = false;
  bool LoggedOut = false;
  bool ShieldsUp = false;
  std::optional<std::vector<std::string>> AdvertiseTags;
  std::string Hostname;
  bool NotepadURLs = false;
  bool ForceDaemon = false;
  bool Egg = false;
  std::optional<std::vector<base::netip::Prefix>> AdvertiseRoutes;
  std::optional<std::vector<std::string>> AdvertiseServices;
  types::opt::Bool Sync;
  bool NoSNAT = false;
  types::opt::Bool NoStatefulFiltering;
  types::preftype::NetfilterMode NetfilterMode = types::preftype::NetfilterMode::NetfilterOff;
  std::string OperatorUser;
  std::string ProfileName;
  AutoUpdatePrefs AutoUpdate;
  AppConnectorPrefs AppConnector;
  bool PostureChecking = false;
  std::string NetfilterKind;
  bool RemoteConfig = false;
  std::optional<std::vector<std::optional<Share>>> DriveShares;
  std::optional<uint16_t> RelayServerPort;
  std::optional<std::vector<base::netip::AddrPort>> RelayServerStaticEndpoints;
  // The persisted login state; travels as "Config".
  std::shared_ptr<types::persist::Persist> Persist;

  // A deep copy.
  std::shared_ptr<Prefs> Clone() const;
  // Equality of everything the user chose; Egg is not compared.
  bool Equals(const Prefs& o) const;
  // The same, under the name record views use.
  bool Equal(const Prefs& o) const { return Equals(o); }
  // The one-line text of the record for the OS named os ("windows", "linux", ...).
  std::string Pretty(std::string_view os = "windows") const;
  // The JSON form indented with one tab per level.
  std::string ToBytes() const;
  // A view of a deep copy of the record.
  PrefsView View() const;

  // The coordination URL to use: the "LoginURL" policy setting over ControlURL, with the default
  // and its synonyms mapped to the default.
  std::string ControlURLOrDefault(util::syspolicy::policyclient::Client& polc) const;
  // Sets ExitNodeIP to the exit node that arg names (see ExitNodeIPOfArg); fails and changes
  // nothing when ExitNodeID is already set.
  base::Error SetExitNodeIP(std::string_view arg, const ipnstate::Status& st);
  // The admin page of the coordination server in use.
  std::string AdminPageURL(util::syspolicy::policyclient::Client& polc) const;
  // Drops every /0 route, then (when on) appends 0.0.0.0/0 and ::/0.
  void SetAdvertiseExitNode(bool on);
  // Whether AdvertiseRoutes holds both 0.0.0.0/0 and ::/0.
  bool AdvertisesExitNode() const;
  // Whether RunSSH holds and LK_DISABLE_SSH_SERVER is not true.
  bool ShouldSSHBeRunning() const;
  // Copies into this record every field whose flag is set in mp.
  void ApplyEdits(const MaskedPrefs& mp);

  LK_RECORD(Prefs, LK_FIELD(ControlURL), LK_FIELD(RouteAll), LK_FIELD(ExitNodeID),
            LK_FIELD(ExitNodeIP), LK_FIELD(AutoExitNode, ",omitzero"),
            LK_FIELD(InternalExitNodePrior), LK_FIELD(ExitNodeAllowLANAccess), LK_FIELD(CorpDNS),
            LK_FIELD(RunSSH), LK_FIELD(RunWebClient), LK_FIELD(WantRunning), LK_FIELD(LoggedOut),
            LK_FIELD(ShieldsUp), LK_FIELD(AdvertiseTags), LK_FIELD(Hostname), LK_FIELD(NotepadURLs),
            LK_FIELD(ForceDaemon, ",omitempty"), LK_FIELD(Egg, ",omitempty"),
            LK_FIELD(AdvertiseRoutes), LK_FIELD(AdvertiseServices), LK_FIELD(Sync),
            LK_FIELD(NoSNAT), LK_FIELD(NoStatefulFiltering, ",omitzero"), LK_FIELD(NetfilterMode),
            LK_FIELD(OperatorUser, ",omitempty"), LK_FIELD(ProfileName, ",omitempty"),
            LK_FIELD(AutoUpdate), LK_FIELD(AppConnector), LK_FIELD(PostureChecking),
            LK_FIELD(NetfilterKind), LK_FIELD(RemoteConfig), LK_FIELD(DriveShares),
            LK_FIELD(RelayServerPort, ",omitempty"),
            LK_FIELD(RelayServerStaticEndpoints, ",omitempty"), LK_FIELD(Persist, "Config"));
};

// A new record with the defaults: RouteAll, CorpDNS, netfilter on, stateful filtering off,
// update checks on with installing unset; everything else empty.
std::shared_ptr<Prefs> NewPrefs();
// Decodes JSON over *p; empty input changes nothing. On error *p may be partly decoded.
base::Error PrefsFromBytes(std::string_view b, Prefs* p);
// Reads the legacy preferences file at path over the defaults.
base::Result<std::shared_ptr<Prefs>> LoadPrefsWindows(const std::string& path);
// Whether u names the default coordination server or one of its older addresses.
bool IsLoginServerSynonym(std::string_view u);
// The system's "no such file" error under the text "file does not exist".
class NotExistError : public base::ErrnoError {
 public:
  NotExistError() : ErrnoError(ENOENT) {}
  std::string Message() const override { return "file does not exist"; }
};
// Returned by LoadPrefsWindows for a file that holds an escaped NUL, as for a missing file: like
// the error of a missing file it carries ENOENT, so base::ErrnoOf(err) == ENOENT covers both.
inline const base::Error& ErrNotExist = base::Sentinel(base::MakeError<NotExistError>());

// One edit flag per field of AutoUpdatePrefs.
struct AutoUpdatePrefsMask {
  bool CheckSet = false;
  bool ApplySet = false;

  // "Check=%v" and "Apply=%v" of a for the flags that are set, joined by a blank.
  std::string Pretty(const AutoUpdatePrefs& a) const;

  LK_RECORD(AutoUpdatePrefsMask, LK_FIELD(CheckSet, ",omitempty"),
            LK_FIELD(ApplySet, ",omitempty"));
};

// A partial edit: the new values and one flag per field saying whether to apply it.
struct MaskedPrefs : Prefs {
  bool ControlURLSet = false;
  bool RouteAllSet = false;
  bool ExitNodeIDSet = false;
  bool ExitNodeIPSet = false;
  bool AutoExitNodeSet = false;
  bool InternalExitNodePriorSet = false;
  bool ExitNodeAllowLANAccessSet = false;
  bool CorpDNSSet = false;
  bool RunSSHSet = false;
  bool RunWebClientSet = false;
  bool WantRunningSet = false;
  bool LoggedOutSet = false;
  bool ShieldsUpSet = false;
  bool AdvertiseTagsSet = false;
  bool HostnameSet = false;
  bool NotepadURLsSet = false;
  bool ForceDaemonSet = false;
  bool EggSet = false;
  bool AdvertiseRoutesSet = false;
  bool AdvertiseServicesSet = false;
  bool SyncSet = false;
  bool NoSNATSet = false;
  bool NoStatefulFilteringSet = false;
  bool NetfilterModeSet = false;
  bool OperatorUserSet = false;
  bool ProfileNameSet = false;
  AutoUpdatePrefsMask AutoUpdateSet;
  bool AppConnectorSet = false;
  bool PostureCheckingSet = false;
  bool NetfilterKindSet = false;
  bool RemoteConfigSet = false;
  bool DriveSharesSet = false;
  bool RelayServerPortSet = false;
  bool RelayServerStaticEndpointsSet = false;

  // Whether the edit sets a field only the backend may set (InternalExitNodePrior).
  bool SetsInternal() const { return InternalExitNodePriorSet; }
  // "MaskedPrefs{...}" with Field=value for each flag that is set, in field order.
  std::string Pretty() const;
  // A deep copy of the Prefs part.
  std::shared_ptr<Prefs> Clone() const { return Prefs::Clone(); }

  LK_RECORD(MaskedPrefs, LK_EMBED(Prefs), LK_FIELD(ControlURLSet, ",omitempty"),
            LK_FIELD(RouteAllSet, ",omitempty"), LK_FIELD(ExitNodeIDSet, ",omitempty"),
            LK_FIELD(ExitNodeIPSet, ",omitempty"), LK_FIELD(AutoExitNodeSet, ",omitempty"),
            LK_FIELD(InternalExitNodePriorSet, ",omitempty"),
            LK_FIELD(ExitNodeAllowLANAccessSet, ",omitempty"), LK_FIELD(CorpDNSSet, ",omitempty"),
            LK_FIELD(RunSSHSet, ",omitempty"), LK_FIELD(RunWebClientSet, ",omitempty"),
            LK_FIELD(WantRunningSet, ",omitempty"), LK_FIELD(LoggedOutSet, ",omitempty"),
            LK_FIELD(ShieldsUpSet, ",omitempty"), LK_FIELD(AdvertiseTagsSet, ",omitempty"),
            LK_FIELD(HostnameSet, ",omitempty"), LK_FIELD(NotepadURLsSet, ",omitempty"),
            LK_FIELD(ForceDaemonSet, ",omitempty"), LK_FIELD(EggSet, ",omitempty"),
            LK_FIELD(AdvertiseRoutesSet, ",omitempty"),
            LK_FIELD(AdvertiseServicesSet, ",omitempty"), LK_FIELD(SyncSet, ",omitempty"),
            LK_FIELD(NoSNATSet, ",omitempty"), LK_FIELD(NoStatefulFilteringSet, ",omitempty"),
            LK_FIELD(NetfilterModeSet, ",omitempty"), LK_FIELD(OperatorUserSet, ",omitempty"),
            LK_FIELD(ProfileNameSet, ",omitempty"), LK_FIELD(AutoUpdateSet, ",omitzero"),
            LK_FIELD(AppConnectorSet, ",omitempty"), LK_FIELD(PostureCheckingSet, ",omitempty"),
            LK_FIELD(NetfilterKindSet, ",omitempty"), LK_FIELD(RemoteConfigSet, ",omitempty"),
            LK_FIELD(DriveSharesSet, ",omitempty"), LK_FIELD(RelayServerPortSet, ",omitempty"),
            LK_FIELD(RelayServerStaticEndpointsSet, ",omitempty"));
};

// Whether no edit flag of mp is set; true for null.
bool IsEmpty(const MaskedPrefs* mp);

// Applies mp to *p; p must not be null.
void ApplyEdits(Prefs* p, const MaskedPrefs& mp);
// The text of an edit; "MaskedPrefs{<nil>}" for null.
std::string Pretty(const MaskedPrefs* mp);

// A read-only view of a Prefs; the empty view holds none.
class PrefsView : public types::views::RecordView<Prefs> {
 public:
  using RecordView::RecordView;

  LK_VIEW_FIELD(ControlURL)
  LK_VIEW_FIELD(RouteAll)
  LK_VIEW_FIELD(ExitNodeID)
  LK_VIEW_FIELD(ExitNodeIP)
  LK_VIEW_FIELD(AutoExitNode)
  LK_VIEW_FIELD(InternalExitNodePrior)
  LK_VIEW_FIELD(ExitNodeAllowLANAccess)
  LK_VIEW_FIELD(CorpDNS)
  LK_VIEW_FIELD(RunSSH)
  LK_VIEW_FIELD(RunWebClient)
  LK_VIEW_FIELD(WantRunning)
  LK_VIEW_FIELD(LoggedOut)
  LK_VIEW_FIELD(ShieldsUp)
  LK_VIEW_FIELD(AdvertiseTags)
  LK_VIEW_FIELD(Hostname)
  LK_VIEW_FIELD(NotepadURLs)
  LK_VIEW_FIELD(ForceDaemon)
  LK_VIEW_FIELD(Egg)
  LK_VIEW_FIELD(AdvertiseRoutes)
  LK_VIEW_FIELD(AdvertiseServices)
  LK_VIEW_FIELD(Sync)
  LK_VIEW_FIELD(NoSNAT)
  LK_VIEW_FIELD(NoStatefulFiltering)
  LK_VIEW_FIELD(NetfilterMode)
  LK_VIEW_FIELD(OperatorUser)
  LK_VIEW_FIELD(ProfileName)
  LK_VIEW_FIELD(AutoUpdate)
  LK_VIEW_FIELD(AppConnector)
  LK_VIEW_FIELD(PostureChecking)
  LK_VIEW_FIELD(NetfilterKind)
  LK_VIEW_FIELD(RemoteConfig)
  LK_VIEW_FIELD(DriveShares)
  LK_VIEW_FIELD(RelayServerPort)
  LK_VIEW_FIELD(RelayServerStaticEndpoints)
  LK_VIEW_FIELD(Persist)

  // A deep copy of the held record, made by Prefs::Clone so that the copy holds its own handle
  // of the attestation key; absent for the empty view.
  std::shared_ptr<Prefs> AsStruct() const { return p_ ? p_->Clone() : nullptr; }
  // Equality of the held records; both empty are equal, one empty is not.
  bool Equals(const PrefsView& o) const { return Equal(o); }
  // The held record's text for Windows.
  std::string Pretty() const { return Must().Pretty(); }
  // The held record's indented JSON.
  std::string ToBytes() const { return Must().ToBytes(); }
  std::string ControlURLOrDefault(util::syspolicy::policyclient::Client& polc) const {
    return Must().ControlURLOrDefault(polc);
  }
  bool AdvertisesExitNode() const { return p_ && p_->AdvertisesExitNode(); }
  bool ShouldSSHBeRunning() const { return Must().ShouldSSHBeRunning(); }
};

}  // namespace vav

template <>
struct types::views::ViewFor<vav::Prefs> {
  using type = vav::PrefsView;
};
