#include "vav/profiles.h"

#include <array>
#include <cstdint>

#include "base/rand.h"

namespace vav {

StateKey CurrentProfileKey(std::string_view uid) {
  return StateKey("_current/" + std::string(uid));
}

StateKey ProfileStateKey(const ProfileID& id) { return StateKey("profile-" + id.value()); }

ProfileID NewProfileID(const std::function<bool(const ProfileID&)>& taken) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (;;) {
    std::array<uint8_t, 2> b{};
    base::CryptoRandom(b);
    std::string s;
    for (uint8_t c : b) {
      s.push_back(kHex[c >> 4]);
      s.push_back(kHex[c & 15]);
    }
    ProfileID id(std::move(s));
    if (!taken || !taken(id)) return id;
  }
}

bool LoginProfile::Equals(const LoginProfile& o) const {
  return ID == o.ID && Name == o.Name && NetworkProfile == o.NetworkProfile && Key == o.Key &&
         UserProfile.Equal(o.UserProfile) && NodeID == o.NodeID && LocalUserID == o.LocalUserID &&
         ControlURL == o.ControlURL;
}

bool Equals(const LoginProfile* a, const LoginProfile* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return a->Equals(*b);
}

LoginProfileView LoginProfile::View() const {
  return LoginProfileView(std::shared_ptr<const LoginProfile>(Clone()));
}

}  // namespace vav
