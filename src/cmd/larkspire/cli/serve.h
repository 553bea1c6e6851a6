// The serve and funnel commands: their state, argument grammar, the run that edits and sends
// the daemon's serve configuration, the status trees, and the services configuration
// subcommands.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/io/io.h"
#include "client/local/local.h"
#include "cmd/larkspire/cli/ffcli.h"
#include "larkcfg/services.h"
#include "vav/ipnstate/ipnstate.h"
#include "vav/notify.h"
#include "vav/prefs.h"
#include "vav/serve.h"

namespace cmd::larkspire::cli {

enum class serveMode { serve = 0, funnel = 1 };

enum class serveType { https = 0, http = 1, tcp = 2, tlsTerminatedTCP = 3, tun = 4 };
std::string serveTypeString(serveType t);

// An open VAV-bus watch of the serve commands.
class serveBusWatcher {
 public:
  virtual ~serveBusWatcher() = default;
  virtual base::Result<vav::Notify> Next() = 0;
  virtual base::Error Close() = 0;
};

// The LocalAPI operations the serve commands use.
class localServeClient {
 public:
  virtual ~localServeClient() = default;
  virtual base::Result<vav::Prefs> EditPrefs(const base::Context& ctx,
                                             const vav::MaskedPrefs& mp) = 0;
  virtual base::Result<vav::Prefs> GetPrefs(const base::Context& ctx) = 0;
  virtual base::Result<vav::ServeConfig> GetServeConfig(const base::Context& ctx) = 0;
  virtual base::Error IncrementCounter(const base::Context& ctx, std::string_view name,
                                       int64_t delta) = 0;
  virtual base::Result<client::local::QueryFeatureResponse> QueryFeature(
      const base::Context& ctx, std::string_view feature) = 0;
  virtual base::Error SetServeConfig(const base::Context& ctx, const vav::ServeConfig* sc) = 0;
  virtual base::Result<vav::ipnstate::Status> StatusWithoutPeers(const base::Context& ctx) = 0;
  virtual base::Result<std::unique_ptr<serveBusWatcher>> WatchVAVBus(const base::Context& ctx,
                                                                     vav::NotifyWatchOpt mask) = 0;
};

// The program's shared LocalAPI client as a localServeClient.
std::shared_ptr<localServeClient> sharedServeClient();

struct bgBoolFlag {
  bool Value = false;
  bool IsSet = false;
};

struct serveEnv {
  bool json = false;
  bgBoolFlag bg;
  std::string setPath;
  uint64_t https = 0;
  uint64_t http = 0;
  uint64_t tcp = 0;
  uint64_t tlsTerminatedTCP = 0;
  uint64_t proxyProtocol = 0;
  serveMode subcmd = serveMode::serve;
  bool yes = false;
  larkcfg::ServiceName service;
  bool tun = false;
  bool allServices = false;
  std::vector<std::string> acceptAppCaps;
  std::shared_ptr<localServeClient> lc;
  base::io::Writer* testFlagOut = nullptr;
  base::io::Writer* testStdout = nullptr;
  base::io::Writer* testStderr = nullptr;
  // Asks a yes/no question; the terminal prompt when unset.
  std::function<bool(std::string_view question, bool dflt)> testPrompt;

  base::io::Writer* stdout_() const;
  base::io::Writer* stderr_() const;
  std::unique_ptr<FlagSet> newFlags(std::string name) const;

  base::Error validateArgs(const std::vector<std::string>& args) const;
  base::Result<vav::ipnstate::Status> getLocalClientStatusWithoutPeers(const base::Context& ctx);
  base::Error enableFeatureInteractive(const base::Context& ctx, std::string_view feature,
                                       const std::vector<std::string>& caps);
  base::Error verifyFunnelEnabled(const base::Context& ctx, uint16_t port);
  base::Error addServiceToPrefs(const base::Context& ctx, const larkcfg::ServiceName& svc);
  base::Error removeServiceFromPrefs(const base::Context& ctx, const larkcfg::ServiceName& svc);

  base::Error setServe(vav::ServeConfig& sc, const std::string& host, serveType t, uint16_t port,
                       const std::string& mount, const std::string& target, bool allowFunnel,
                       const std::string& suffix, const std::vector<std::string>& caps,
                       int proxyProtocol);
  base::Error unsetServe(vav::ServeConfig& sc, const std::string& host, serveType t, uint16_t port,
                         const std::string& mount, const std::string& suffix);
  base::Error applyWebServe(vav::ServeConfig& sc, const std::string& host, uint16_t port,
                            bool useTLS, const std::string& mount, const std::string& target,
                            const std::string& suffix, const std::vector<std::string>& caps);
  base::Error applyTCPServe(vav::ServeConfig& sc, const std::string& host, serveType t,
                            uint16_t port, const std::string& target, int proxyProtocol,
                            const std::string& suffix);
  void applyFunnel(vav::ServeConfig& sc, const std::string& host, uint16_t port, bool allow);
  base::Error removeWebServe(vav::ServeConfig& sc, const std::string& host, uint16_t port,
                             const std::string& mount, const std::string& suffix);
  base::Error removeTCPServe(vav::ServeConfig& sc, const std::string& host, uint16_t port);
  std::string messageForPort(const vav::ServeConfig& sc, const vav::ipnstate::Status& st,
                             const std::string& host, serveType t, uint16_t port) const;

  base::Error runServe(const base::Context& ctx, const std::vector<std::string>& args);
  base::Error runServeStatus(const base::Context& ctx);
  base::Error runServeReset(const base::Context& ctx, const std::vector<std::string>& args);
  base::Error runServeAdvertise(const base::Context& ctx, const std::vector<std::string>& args);
  base::Error runServeDrain(const base::Context& ctx, const std::vector<std::string>& args);
  base::Error runServeClear(const base::Context& ctx, const std::vector<std::string>& args);
  base::Error runServeGetConfig(const base::Context& ctx, const std::vector<std::string>& args);
  base::Error runServeSetConfig(const base::Context& ctx, const std::vector<std::string>& args);
};

// The serve or funnel command for env; env outlives it.
std::shared_ptr<Command> newServeV2Command(std::shared_ptr<serveEnv> env, serveMode mode);

// The usage hint of a mode: "try `larkspire serve --help` for usage info".
base::Error usageHint(serveMode mode);

// A suggested new command line and whether args are in the older argument syntax.
std::pair<std::string, bool> isLegacyInvocation(serveMode mode,
                                                const std::vector<std::string>& args);
base::Result<std::pair<serveType, uint16_t>> srvTypeAndPortFromFlags(const serveEnv& e);
base::Result<std::string> cleanURLPath(std::string_view path);
base::Result<std::string> cleanMountPoint(std::string_view mount);
std::string cleanMinGWPathConversionIfNeeded(std::string_view path);
base::Result<uint16_t> parseServePort(std::string_view text);

// The status trees of a serve configuration, on w.
base::Error printServeStatusTrees(base::io::Writer* w, const vav::ServeConfig& sc,
                                  const vav::ipnstate::Status& st);
// The block of ports open to the internet, on w, from lc's serve configuration.
void printFunnelStatusWith(base::io::Writer* w, const base::Context& ctx, localServeClient& lc);
// The warning for ingress entries with nothing to serve, on w.
void printFunnelWarning(base::io::Writer* w, const vav::ServeConfig& sc);

}  // namespace cmd::larkspire::cli
