#include "larkcfg/user.h"

namespace larkcfg {

bool UserProfile::Equal(const UserProfile& other) const {
  return ID == other.ID && LoginName == other.LoginName && DisplayName == other.DisplayName &&
         ProfilePicURL == other.ProfilePicURL && Groups == other.Groups;
}

bool Equal(const UserProfile* a, const UserProfile* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equal(*b);
}

}  // namespace larkcfg
