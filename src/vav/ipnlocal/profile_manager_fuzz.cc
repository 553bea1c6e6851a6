// The state store is read back at every start: whatever it holds, constructing the profile
// manager either succeeds or fails with an error, and what it loaded can be switched to, saved
// and deleted without the process stopping.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "vav/ipnlocal/profile_manager.h"
#include "vav/store/mem/mem.h"
#include "vav/store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> entries;
  if (vav::store::DecodeStateFile(in, &entries) != nullptr) return 0;
  auto st = std::make_shared<vav::store::mem::Store>();
  for (const auto& [k, v] : entries) (void)st->WriteState(vav::StateKey(k), v);
  auto pm = ipnlocal::newProfileManagerWithGOOS(st, types::logger::Discard, nullptr, "windows");
  if (!pm) return 0;
  auto& m = **pm;
  for (const auto& p : m.allProfilesFor(vav::WindowsUserID())) {
    auto [cur, changed, err] = m.SwitchToProfile(p);
    if (err) continue;
    (void)m.SetPrefs(m.CurrentPrefs(), cur.NetworkProfile());
    // No user: a hostile SID must not send the fuzzer into a real home directory.
    (void)m.DefaultUserProfile(vav::WindowsUserID());
  }
  (void)m.DeleteProfile(m.CurrentProfile().ID());
  (void)m.DeleteAllProfilesForUser();
  return 0;
}
