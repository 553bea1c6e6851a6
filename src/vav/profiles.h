// Login profiles: one record per login the node holds, their identifiers and the state-store
// keys under which the backend keeps them and their preferences.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"
#include "base/reflect.h"
#include "base/time.h"
#include "larkcfg/ids.h"
#include "larkcfg/record_views.h"
#include "larkcfg/user.h"
#include "types/views/record.h"

namespace vav {

// Identifies a login profile: four lower-case hex digits; empty before the first login.
struct ProfileID : larkcfg::internal::TextID<ProfileID> {
  using TextID::TextID;
};
// A key of the state store.
struct StateKey : larkcfg::internal::TextID<StateKey> {
  using TextID::TextID;
};
// A Windows user's security identifier (SID) in its text form.
struct WindowsUserID : larkcfg::internal::TextID<WindowsUserID> {
  using TextID::TextID;
};

// State key of the JSON object of all known profiles by ID.
inline const StateKey kKnownProfilesStateKey{"_profiles"};
// State key of the profile chosen last when no Windows user was involved.
inline const StateKey kCurrentProfileStateKey{"_current-profile"};

// "_current/" + uid: the profile chosen last by that Windows user.
StateKey CurrentProfileKey(std::string_view uid);
// "profile-" + id: where the profile's preferences are stored.
StateKey ProfileStateKey(const ProfileID& id);
// A new random ID for which taken answers false.
ProfileID NewProfileID(const std::function<bool(const ProfileID&)>& taken);

// The network a profile belongs to.
struct NetworkProfile {
  // The network's DNS suffix.
  std::string RurerUZOName;
  std::string DomainName;
  std::string DisplayName;

  // DisplayName when set, else DomainName.
  const std::string& DisplayNameOrDefault() const {
    return DisplayName.empty() ? DomainName : DisplayName;
  }
  // Whether all three names are empty (the backend then fills them in).
  bool RequiresBackfill() const {
    return RurerUZOName.empty() && DomainName.empty() && DisplayName.empty();
  }

  friend bool operator==(const NetworkProfile&, const NetworkProfile&) = default;
  LK_RECORD(NetworkProfile, LK_FIELD(RurerUZOName), LK_FIELD(DomainName), LK_FIELD(DisplayName));
};

class LoginProfileView;

struct LoginProfile {
  // Empty for a profile not yet signed in.
  ProfileID ID;
  // The preference ProfileName when set, else the user's login name.
  std::string Name;
  vav::NetworkProfile NetworkProfile;
  // State key of the profile's preferences; empty before the first login.
  StateKey Key;
  larkcfg::UserProfile UserProfile;
  larkcfg::StableNodeID NodeID;
  // The Windows user owning the profile; empty for none.
  WindowsUserID LocalUserID;
  // The coordination server the profile was created with.
  std::string ControlURL;
  // When the profile first got its ID; zero (and left out of JSON) before.
  base::Time Created;

  // A deep copy.
  std::shared_ptr<LoginProfile> Clone() const { return std::make_shared<LoginProfile>(*this); }
  // Equal in everything but Created.
  bool Equals(const LoginProfile& o) const;
  // The same, under the name record views use.
  bool Equal(const LoginProfile& o) const { return Equals(o); }
  // A view of a copy of the record.
  LoginProfileView View() const;

  LK_RECORD(LoginProfile, LK_FIELD(ID), LK_FIELD(Name), LK_FIELD(NetworkProfile), LK_FIELD(Key),
            LK_FIELD(UserProfile), LK_FIELD(NodeID), LK_FIELD(LocalUserID), LK_FIELD(ControlURL),
            LK_FIELD(Created, ",omitzero"));
};

// Equality of possibly absent profiles: both absent are equal, one absent is not.
bool Equals(const LoginProfile* a, const LoginProfile* b);

// A read-only view of a LoginProfile; the empty view holds none.
class LoginProfileView : public types::views::RecordView<LoginProfile> {
 public:
  using RecordView::RecordView;

  LK_VIEW_FIELD(ID)
  LK_VIEW_FIELD(Name)
  LK_VIEW_FIELD(NetworkProfile)
  LK_VIEW_FIELD(Key)
  LK_VIEW_FIELD(NodeID)
  LK_VIEW_FIELD(LocalUserID)
  LK_VIEW_FIELD(ControlURL)
  LK_VIEW_FIELD(Created)
  // The signed-in user's view.
  larkcfg::UserProfileView UserProfile() const {
    return larkcfg::UserProfileView(
        std::shared_ptr<const larkcfg::UserProfile>(p_, &Must().UserProfile));
  }

  // Equality of the held profiles; both empty are equal, one empty is not.
  bool Equals(const LoginProfileView& o) const { return Equal(o); }
};

}  // namespace vav

template <>
struct types::views::ViewFor<vav::LoginProfile> {
  using type = vav::LoginProfileView;
};

template <>
struct std::hash<vav::ProfileID> : std::hash<larkcfg::internal::TextID<vav::ProfileID>> {};
template <>
struct std::hash<vav::StateKey> : std::hash<larkcfg::internal::TextID<vav::StateKey>> {};
template <>
struct std::hash<vav::WindowsUserID> : std::hash<larkcfg::internal::TextID<vav::WindowsUserID>> {};
