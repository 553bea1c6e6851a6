// The process-wide hook variables whose function types need nothing beyond the base library.
// Hooks whose signatures carry types of later subsystems (HTTP requests, port mappers, the
// backend) are declared beside those types, once each, by the subsystems that own them.
#pragma once

#include <string>
#include <vector>

#include "base/errors.h"
#include "feature/feature.h"

namespace feature {

// Whether this build may update itself; nothing in the daemon installs it.
inline Hook<bool()> HookCanAutoUpdate;
// Whether a TPM can seal state; installed by "tpm".
inline Hook<bool()> HookTPMAvailable;
// Whether the daemon process runs; installed by the pipe package.
inline Hook<bool()> HookDaemonProcessRunning;
// Drops cached proxy settings after a link change; installed by "useproxy".
inline Hook<void()> HookProxyInvalidateCache;
// The proxy authorisation header for a URL; installed by "useproxy".
inline Hook<base::Result<std::string>(const std::string& url)> HookProxyGetAuthHeader;
// The addresses of the daemon's own outbound proxies; installed by "useproxy".
inline Hook<void(const std::vector<std::string>& proxies)> HookProxySetSelfProxy;
// Registers the outbound-proxy flags; installed and consulted by the daemon's start-up.
inline Hook<void()> HookRegisterOutboundProxyFlags;
// Loads the JSON policy file; installed and consulted by the daemon's start-up.
inline Hook<void()> HookLoadJSONPolicyFile;
// Turns runtime metrics on or off; installed by "runtimemetrics".
inline Hook<void(bool)> HookSetRuntimeMetricsEnabled;
// Run before the service is removed; added to by "ruzodovu".
inline Hooks<void()> UninstallHooks;

}  // namespace feature
