// The up and login commands: their shared flags and argument record, how the flags become a
// preference record, the rule that an up naming some flags must restate every other setting,
// the partial edit of a running node, and the run that brings the node up and follows its login.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/netip/netip.h"
#include "base/time.h"
#include "cmd/larkspire/cli/cli.h"
#include "vav/ipnstate/ipnstate.h"
#include "vav/prefs.h"

namespace cmd::larkspire::cli {

// What the up and login flags wrote; each flag writes one field.
struct upArgsT {
  bool qr = false;
  std::string qrFormat;
  bool reset = false;
  std::string server;
  bool acceptRoutes = false;
  bool acceptDNS = false;
  std::string exitNodeIP;
  bool exitNodeAllowLANAccess = false;
  bool shieldsUp = false;
  bool runSSH = false;
  bool runWebClient = false;
  bool forceReauth = false;
  bool forceDaemon = false;
  std::string advertiseRoutes;
  bool advertiseDefaultRoute = false;
  std::string advertiseTags;
  bool advertiseConnector = false;
  bool snat = false;
  bool statefulFiltering = false;
  std::string netfilterMode;
  std::string authKeyOrFile;
  std::string clientID;
  std::string audience;
  std::string clientSecretOrFile;
  std::string idTokenOrFile;
  std::string hostname;
  std::string opUser;
  bool json = false;
  base::Duration timeout;
  std::string acceptedRisks;
  std::string profileName;
  bool postureChecking = false;
};

// What the checks of an up look at besides the two preference records.
struct upCheckEnv {
  std::string goos;
  std::string user;
  // The up command's flag set (also for login, where none of its flags is given).
  FlagSet* flagSet = nullptr;
  upArgsT upArgs;
  std::string backendState;
  base::netip::Addr curExitNodeIP;
  std::string distro;
};

// The OS whose flags and rules the command line follows: LK_DEBUG_UP_FLAG_GOOS, else "windows".
std::string effectiveGOOS();

// The routing and access flags that up, login and set share: accept-routes (on by default for
// windows, android and ios), accept-dns, exit-node, exit-node-allow-lan-access, shields-up, ssh.
struct routingPrefFlags {
  bool* acceptRoutes;
  bool* acceptDNS;
  std::string* exitNode;
  bool* exitNodeAllowLANAccess;
  bool* shieldsUp;
  bool* runSSH;
};
void addRoutingPrefFlags(FlagSet& fs, std::string_view goos, const routingPrefFlags& targets);

// The platform-specific preference flags of up, login and set, for goos: operator,
// snat-subnet-routes, stateful-filtering, netfilter-mode, unattended.
struct platformPrefFlags {
  std::string* opUser;
  bool* snat;
  bool* statefulFiltering;
  std::string* netfilterMode;
  bool* forceDaemon;
};
void addPlatformPrefFlags(FlagSet& fs, std::string_view goos, const platformPrefFlags& targets);

// A flag set for "up" or "login" bound to *args, with the flags of goos.
std::unique_ptr<FlagSet> newUpFlagSet(std::string_view goos, upArgsT* args, std::string_view cmd);

// The value, or for "file:PATH" the file's content without surrounding white space.
base::Result<std::string> resolveValue(const base::Context& ctx, std::string_view value);

using warnFunc = std::function<void(const std::string&)>;
// The full preference record the flags ask for.
base::Result<vav::Prefs> prefsFromUpArgs(const warnFunc& warn, const vav::ipnstate::Status& st,
                                         std::string_view goos, const upArgsT& upArgs);

struct netfilterModeResult {
  types::preftype::NetfilterMode mode;
  std::string warning;
};
base::Result<netfilterModeResult> netfilterModeFromFlag(std::string_view v);
std::string defaultNetfilterMode();

struct updatePrefsResult {
  bool simpleUp = false;
  std::optional<vav::MaskedPrefs> justEditMP;
};
// Decides between a full start and a partial edit of the running node.
base::Result<updatePrefsResult> updatePrefs(vav::Prefs& prefs, const vav::Prefs& curPrefs,
                                            const upCheckEnv& env);
void applyImplicitPrefs(vav::Prefs& prefs, const vav::Prefs& oldPrefs, const upCheckEnv& env);
// The restate rule: true for a bare up of a signed-in node; an error naming the command to run
// when a setting would silently revert.
base::Result<bool> checkForAccidentalSettingReverts(const vav::Prefs& newPrefs,
                                                    const vav::Prefs& curPrefs,
                                                    const upCheckEnv& env);

// A flag's value as prefsToFlags gives it: no value, a boolean or a text.
using flagValue = std::variant<std::monostate, bool, std::string>;
std::map<std::string, flagValue> prefsToFlags(const upCheckEnv& env, const vav::Prefs& prefs);
// The command-line form of one flag, the value quoted for a POSIX shell.
std::string fmtFlagValueArg(std::string_view flagName, const flagValue& v);
// A word quoted for a POSIX shell.
std::string shellQuote(std::string_view word);

// Whether a flag of up, login or set maps to no preference (the Panel layer's flags alike).
bool noPrefFlag(std::string_view name);
// The Prefs field paths each flag of up, login and set controls.
const std::map<std::string, std::vector<std::string>, std::less<>>& flagPrefFields();
// Sets in mp the change marks of the fields the flag controls.
void updateMaskedPrefsFromUpOrSetFlag(vav::MaskedPrefs& mp, std::string_view flagName);

// "Warning: " and the text on standard output.
template <class... A>
void warnf(std::string_view format, const A&... args) {
  Stdout->WriteString("Warning: " + base::Sprintf(format, args...) + "\n");
}
void warnOnAdvertiseRoutes(const base::Context& ctx, const vav::Prefs& p);
void checkUpWarnings(const base::Context& ctx);
bool upWorthyWarning(std::string_view s);

// The run of up and login.
base::Error runUp(const base::Context& ctx, std::string_view cmd,
                  const std::vector<std::string>& args, upArgsT upArgs);

// Whether the daemon took the request of the last runUp: its Start, or its edit of the
// preferences, succeeded. A run that fails after that (a --timeout, an interrupt, a failed bus
// stream) leaves the daemon at the login, which may still complete.
bool upHandedToDaemon();

// The two commands, built with the tree.
std::shared_ptr<Command> upCmd();
std::shared_ptr<Command> loginCmd();
// The up command's flag set of the tree being run (what upCheckEnv holds).
FlagSet* upFlagSet();

}  // namespace cmd::larkspire::cli
