/*
 * Builds the state-store keys, draws new profile IDs and compares profiles; the pointer form of
 * Equals relies on the member one.
 */
#include "vav/profiles.h"

#include <array>
#include <cstdint>

#include "base/encoding.h"
#include "base/rand.h"

namespace vav {

StateKey CurrentProfileKey(std::string_view uid) {
  return StateKey("_current/" + std::string(uid));
}

StateKey ProfileStateKey(const ProfileID& id) { return StateKey("profile-" + id.value()); }

ProfileID NewProfileID(const std::function<bool(const ProfileID&)>& taken) {
  // Two random bytes make four hex digits, 65536 possible IDs. The loop ends only when taken
  // answers false; without a function the first draw is accepted.
  for (;;) {
    std::array<uint8_t, 2> b{};
    base::CryptoRandom(b);
    ProfileID id(base::HexEncode(std::span<const uint8_t>(b)));
    if (!taken || !taken(id)) return id;
  }
}

bool LoginProfile::Equals(const LoginProfile& o) const {
  return ID == o.ID && Name == o.Name && NetworkProfile == o.NetworkProfile && Key == o.Key &&
         UserProfile.Equal(o.UserProfile) && NodeID == o.NodeID && LocalUserID == o.LocalUserID &&
         ControlURL == o.ControlURL;
}

bool Equals(const LoginProfile* a, const LoginProfile* b) {
  // Covers two nulls as well as one object compared with itself.
  if (a == b) return true;
  if (!a || !b) return false;
  return a->Equals(*b);
}

LoginProfileView LoginProfile::View() const {
  return LoginProfileView(std::shared_ptr<const LoginProfile>(Clone()));
}

}  // namespace vav
