// The set and get commands: set changes only the preferences named on its command line; get
// prints them under the same names (its catalogue is the set flag set) as a table, as JSON or as
// set arguments that reproduce them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/netip/netip.h"
#include "cmd/larkspire/cli/cli.h"
#include "vav/ipnstate/ipnstate.h"
#include "vav/prefs.h"

namespace cmd::larkspire::cli {

// What the set flags wrote; each flag writes one field.
struct setArgsT {
  std::string profileName;
  bool acceptRoutes = false;
  bool acceptDNS = false;
  std::string exitNodeIP;
  bool exitNodeAllowLANAccess = false;
  bool shieldsUp = false;
  bool runSSH = false;
  std::string hostname;
  std::string advertiseRoutes;
  bool advertiseDefaultRoute = false;
  bool advertiseConnector = false;
  bool updateCheck = false;
  bool updateApply = false;
  bool reportPosture = false;
  bool runWebClient = false;
  bool remoteConfig = false;
  bool sync = false;
  std::string relayServerPort;
  std::string relayServerStaticEndpoints;
  std::string opUser;
  bool snat = false;
  bool statefulFiltering = false;
  std::string netfilterMode;
  bool forceDaemon = false;
  std::string acceptedRisks;
};

std::unique_ptr<FlagSet> newSetFlagSet(std::string_view goos, setArgsT* args);

// The advertised routes a set asks for, from which of the two route flags were given.
base::Result<std::optional<std::vector<base::netip::Prefix>>> calcAdvertiseRoutesForSet(
    bool exitGiven, bool routesGiven, const vav::Prefs& cur, const setArgsT& args);

// One setting of get: a flag name and a boolean or text value.
struct getSetting {
  std::string name;
  std::variant<bool, std::string> value;
};

struct selectedSettings {
  std::vector<getSetting> settings;
  bool all = false;
};
base::Result<selectedSettings> selectSettings(const vav::Prefs& prefs,
                                              const vav::ipnstate::Status& st,
                                              std::string_view goos,
                                              const std::vector<std::string>& args);
std::vector<getSetting> getSettingsFromPrefs(const vav::Prefs& prefs,
                                             const vav::ipnstate::Status& st, std::string_view goos,
                                             bool includeHidden);
// The value of one setting; nullopt for a name that is no setting.
std::optional<std::variant<bool, std::string>> prefValue(std::string_view name,
                                                         const vav::Prefs& prefs,
                                                         const vav::ipnstate::Status& st);

base::Error getOutputTable(const std::vector<getSetting>& s);
base::Error getOutputJSON(const std::vector<getSetting>& s);
base::Error getOutputSetFlags(const std::vector<getSetting>& s);

std::shared_ptr<Command> setCmd();
std::shared_ptr<Command> getCmd();

}  // namespace cmd::larkspire::cli
