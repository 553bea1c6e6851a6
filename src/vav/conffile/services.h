// The services configuration file: for each named service, which source ports are forwarded to
// which local destination. HuJSON, version "0.0.1"; a file without a version is read as the
// legacy form, the raw serve configuration that `serve status --json` prints.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json/json.h"
#include "base/reflect.h"
#include "larkcfg/filter.h"
#include "larkcfg/services.h"
#include "vav/serve.h"

namespace vav::conffile {

// How a target is reached; compared with letter case.
using ServiceProtocol = std::string;
inline constexpr std::string_view kProtoTUN = "TUN";
inline constexpr std::string_view kProtoTCP = "tcp";
inline constexpr std::string_view kProtoTLSTerminatedTCP = "tls-terminated-tcp";
inline constexpr std::string_view kProtoHTTP = "http";
inline constexpr std::string_view kProtoHTTPS = "https";
inline constexpr std::string_view kProtoHTTPSInsecure = "https+insecure";
inline constexpr std::string_view kProtoFile = "file";

// One endpoint's destination; a JSON string such as "tcp://127.0.0.1:8000-8002", "TUN",
// "file:///var/www" or "http://unix:/run/app.sock".
struct Target {
  ServiceProtocol Protocol;
  // The cleaned path for "file", the whole "unix:..." reference for a socket, else the host.
  std::string Destination;
  larkcfg::PortRange DestinationPorts;

  // Reads the target's text form (the JSON string's content).
  base::Error UnmarshalText(std::string_view text);
  base::Error UnmarshalJSON(std::string_view raw);
  base::Result<std::string> MarshalText() const;
  base::Result<std::string> MarshalJSON() const;

  friend bool operator==(const Target&, const Target&) = default;
};

// One service of the file. Endpoints are keyed by source range text ("tcp:443", "*").
struct ServiceDetailsFile {
  std::string Version;
  std::optional<std::map<std::string, Target>> Endpoints;
  // Unset (absent or null) means advertised.
  std::optional<bool> Advertised;

  LK_RECORD(ServiceDetailsFile, LK_FIELD(Version, "version,omitempty"),
            LK_FIELD(Endpoints, "endpoints"), LK_FIELD(Advertised, "advertised,omitempty"));
};

inline constexpr std::string_view kServicesConfigVersion = "0.0.1";

struct ServicesConfigFile {
  std::string Version;
  std::map<larkcfg::ServiceName, ServiceDetailsFile> Services;
  // Set only when the legacy form was loaded ("version" is then "0.0.0"); never in JSON.
  std::shared_ptr<ServeConfig> Legacy;

  LK_RECORD(ServicesConfigFile, LK_FIELD(Version, "version"),
            LK_FIELD(Services, "services,omitempty"), LK_FIELD(Legacy, "-"));
};

// Reads and checks the file at path. With a valid service name a version-0.0.1 file is that one
// service's entry; otherwise it is a whole services file.
base::Result<ServicesConfigFile> LoadServicesConfig(const std::string& path,
                                                    std::string_view service);
// As LoadServicesConfig, from the file's content.
base::Result<ServicesConfigFile> ParseServicesConfig(std::string content, std::string_view service);
// The version-0.0.1 reader, given standard JSON.
base::Result<ServicesConfigFile> loadConfigV0(std::string_view json, std::string_view service);

}  // namespace vav::conffile
