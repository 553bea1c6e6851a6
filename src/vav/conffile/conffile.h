// The daemon's declarative configuration file (--config): HuJSON holding one "alpha0" object,
// read from a file or, for the path "vm:user-data", from the cloud VM's instance metadata
// service (IMDSv2). The backend turns the parsed record into a preference edit with ToPrefs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/netip/netip.h"
#include "base/reflect.h"
#include "base/time.h"
#include "types/opt/opt.h"
#include "vav/prefs.h"
#include "vav/serve.h"

namespace vav::conffile {

// Wraps every failure to read the configuration's content; test with base::Is.
inline const base::Error& ErrNoConfigPresent = base::Sentinel("no config present");

// The path that reads the configuration from the VM's user data.
inline constexpr std::string_view kVMUserDataPath = "vm:user-data";

// The "alpha0" configuration. Optional booleans are JSON true, false or null ("unset").
struct ConfigVAlpha {
  std::string Version;
  // Unless false, clients may not change preferences or the serve config while it is in use.
  types::opt::Bool Locked;
  std::optional<std::string> ServerURL;
  // A secret: "file:" + path names a file holding the key. Never printed.
  std::optional<std::string> AuthKey;
  types::opt::Bool Enabled;
  std::optional<std::string> OperatorUser;
  std::optional<std::string> Hostname;
  types::opt::Bool AcceptDNS;
  types::opt::Bool AcceptRoutes;
  // An IP address or a stable node ID.
  std::optional<std::string> ExitNode;
  types::opt::Bool AllowLANWhileUsingExitNode;
  std::optional<std::vector<base::netip::Prefix>> AdvertiseRoutes;
  types::opt::Bool AdvertiseExitNode;
  types::opt::Bool DisableSNAT;
  std::optional<std::vector<std::string>> AdvertiseServices;
  std::optional<AppConnectorPrefs> AppConnector;
  // "off", "nodivert" or "on".
  std::optional<std::string> NetfilterMode;
  types::opt::Bool NoStatefulFiltering;
  types::opt::Bool PostureChecking;
  types::opt::Bool RunSSHServer;
  types::opt::Bool RunWebClient;
  types::opt::Bool ShieldsUp;
  types::opt::Bool RemoteConfig;
  std::optional<AutoUpdatePrefs> AutoUpdate;
  // Read with the file and applied nowhere.
  std::shared_ptr<ServeConfig> ServeConfigTemp;
  // Extra endpoints of this node, for the magic socket.
  std::optional<std::vector<base::netip::AddrPort>> StaticEndpoints;
  std::optional<uint16_t> RelayServerPort;
  std::optional<std::vector<base::netip::AddrPort>> RelayServerStaticEndpoints;

  // The preference edit the file asks for; on error the partial edit is to be discarded.
  base::Result<MaskedPrefs> ToPrefs() const;
  // A text for logs that leaves the auth key out.
  std::string String() const;

  LK_RECORD(ConfigVAlpha, LK_FIELD(Version, ",omitempty"), LK_FIELD(Locked, ",omitzero"),
            LK_FIELD(ServerURL, ",omitempty"), LK_FIELD(AuthKey, ",omitempty"),
            LK_FIELD(Enabled, ",omitzero"), LK_FIELD(OperatorUser, ",omitempty"),
            LK_FIELD(Hostname, ",omitempty"), LK_FIELD(AcceptDNS, "acceptDNS,omitzero"),
            LK_FIELD(AcceptRoutes, "acceptRoutes,omitzero"),
            LK_FIELD(ExitNode, "exitNode,omitempty"),
            LK_FIELD(AllowLANWhileUsingExitNode, "allowLANWhileUsingExitNode,omitzero"),
            LK_FIELD(AdvertiseRoutes, ",omitempty"), LK_FIELD(AdvertiseExitNode, ",omitzero"),
            LK_FIELD(DisableSNAT, ",omitzero"), LK_FIELD(AdvertiseServices, ",omitempty"),
            LK_FIELD(AppConnector, ",omitempty"), LK_FIELD(NetfilterMode, ",omitempty"),
            LK_FIELD(NoStatefulFiltering, ",omitzero"), LK_FIELD(PostureChecking, ",omitzero"),
            LK_FIELD(RunSSHServer, ",omitzero"), LK_FIELD(RunWebClient, ",omitzero"),
            LK_FIELD(ShieldsUp, ",omitzero"), LK_FIELD(RemoteConfig, ",omitzero"),
            LK_FIELD(AutoUpdate, ",omitempty"), LK_FIELD(ServeConfigTemp, ",omitempty"),
            LK_FIELD(StaticEndpoints, ",omitempty"), LK_FIELD(RelayServerPort, ",omitempty"),
            LK_FIELD(RelayServerStaticEndpoints, ",omitempty"));
};

// A loaded configuration.
struct Config {
  // The path given to Load, or "vm:user-data".
  std::string Path;
  // The content as read, and as plain JSON after HuJSON standardisation.
  std::string Raw;
  std::string Std;
  // Always "alpha0".
  std::string Version;
  ConfigVAlpha Parsed;

  // "config file " + Path; the content (which may hold the auth key) is never shown.
  std::string String() const;
};

// Reads and checks the configuration at path ("vm:user-data" for the VM's user data).
base::Result<Config> Load(const std::string& path);
// As Load; the metadata requests also end with ctx.
base::Result<Config> Load(const base::Context& ctx, const std::string& path);

// Where the instance metadata service is and how long each of its two requests may take. The
// defaults are the documented link-local address and 5 seconds.
void SetMetadataService(std::string host_port, base::Duration per_request_timeout);

}  // namespace vav::conffile
