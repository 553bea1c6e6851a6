// The device token store: one JSON file per login profile below the state directory
// (<dir>/ostrel-devices/<profile>.json, 0600 in a 0700 directory), the pseudo-profile "pending"
// for a token that arrived before its profile had an identifier, its binding once the login
// completes, and the one-time migration of the single token file of earlier releases.
//
// Every operation checks the profile key before it touches a file. An empty state directory
// stores nothing. A missing token is told by IsNotExist on LoadProfile's error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/reflect.h"
#include "base/time.h"

namespace panel::bwconfig {

// A device token record. Its printed form leaves the token out.
struct Stored {
  std::string panel_url;  // no trailing "/"
  std::string device_id;
  std::string device_token;  // secret
  std::string client;
  std::string coordinator_url;
  base::Time stored_at;
  // A record is complete with a token and a Panel address.
  bool Complete() const { return !device_token.empty() && !panel_url.empty(); }
  std::string String() const;
  LK_RECORD(Stored, LK_FIELD(panel_url), LK_FIELD(device_id), LK_FIELD(device_token),
            LK_FIELD(client, ",omitempty"), LK_FIELD(coordinator_url, ",omitempty"),
            LK_FIELD(stored_at, ",omitzero"));
};

// The key of a token that has no login profile yet.
inline constexpr std::string_view kPendingProfile = "pending";
// How long a pending token waits for its login before it is retired.
inline constexpr base::Duration kPendingLifetime = 15 * base::Minute;

inline const base::Error& ErrIncompleteToken = base::Sentinel("stored Device token is incomplete");

// Whether err says that no token is stored.
bool IsNotExist(const base::Error& err);
// Whether key is 1 to 32 ASCII letters, digits, "_" or "-".
bool ValidProfileKey(std::string_view key);

// A store that replaces the token files.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual base::Result<Stored> Load(std::string_view profile) = 0;
  virtual base::Error Save(std::string_view profile, const Stored& s) = 0;
  virtual base::Error Delete(std::string_view profile) = 0;
};

// A store that also holds the legacy single record.
class LegacyStore : public TokenStore {
 public:
  virtual base::Result<Stored> LoadLegacy() = 0;
  virtual base::Error DeleteLegacy() = 0;
};

// Fills (or, with null, empties) the process-wide alternative store slot.
void SetAlternativeStore(std::shared_ptr<TokenStore> store);
// The alternative store, or null.
std::shared_ptr<TokenStore> currentStore();

// The complete record of profile.
base::Result<Stored> LoadProfile(std::string_view dir, std::string_view profile);
// Writes s unchanged (the caller sets stored_at) as profile's record.
base::Error SaveProfile(std::string_view dir, std::string_view profile, const Stored& s);
// Removes profile's record; a missing one is no error.
base::Error DeleteProfile(std::string_view dir, std::string_view profile);
// Moves the legacy record to profile unless profile has one; reports whether it moved.
base::Result<bool> MigrateLegacy(std::string_view dir, std::string_view profile);

struct BindResult {
  std::optional<Stored> bound;     // the pending record, now profile's
  std::optional<Stored> replaced;  // a device to remove from the Panel
  base::Error err;
};
// Binds the pending record to profile when it was made for coordURL's coordination server;
// a pending record older than kPendingLifetime is dropped and returned as replaced.
BindResult BindPending(std::string_view dir, std::string_view profile, std::string_view coordURL,
                       base::Time now);

}  // namespace panel::bwconfig
