// The user record that the network map carries for every user whose nodes appear in it.
#pragma once

#include <string>
#include <vector>

#include "base/reflect.h"
#include "larkcfg/ids.h"

namespace larkcfg {

struct UserProfile {
  UserID ID;
  std::string LoginName;
  std::string DisplayName;
  std::string ProfilePicURL;
  std::vector<std::string> Groups;

  // The same ID, names, picture address and groups in the same order.
  bool Equal(const UserProfile& other) const;

  LK_RECORD(UserProfile, LK_FIELD(ID), LK_FIELD(LoginName), LK_FIELD(DisplayName),
            LK_FIELD(ProfilePicURL, ",omitzero"), LK_FIELD(Groups, ",omitempty"));
};

// Equality of two possibly absent profiles: both absent are equal, one absent is not.
bool Equal(const UserProfile* a, const UserProfile* b);

}  // namespace larkcfg
