// The description of this machine that the node sends to the coordination server, and the
// single host questions other components ask: OS version, hosting environment, host name.
#pragma once

#include <functional>
#include <string>

#include "base/errors.h"
#include "larkcfg/hostinfo.h"

namespace hostinfo {

// A fresh description of this machine, owned by the caller. Never fails: a fact that cannot be
// read is left empty. Registered hooks run last, in registration order.
larkcfg::Hostinfo New();

// Amends each record New builds. Register during start-up only; the list is not locked.
void RegisterHostinfoNewHook(std::function<void(larkcfg::Hostinfo&)> hook);

// Records the application name New reports in App.
void SetApp(std::string app);

// "major.minor.build", with ".UBR" appended on Windows 10 and 11. Computed once.
std::string GetOSVersion();

// Short code of the hosting environment ("kn", "lm", "hr", "az", "fg", "fly", "k8s", "dde",
// "repl", "haao"), or empty. Detected at the first call; later changes are not seen.
using EnvType = std::string;
EnvType GetEnvType();

// The operating system's host name, whole (not cut at the first dot).
base::Result<std::string> Hostname();

// Whether the device model is "copy-v86"; computed once.
bool IsInVM86();

// The firewall mode recorded for the host: nothing records one here, so always empty.
std::string FirewallMode();

namespace detail {
// The uncached computations behind the values above, for tests.
std::string ComputeOSVersion();
std::string ComputePackageType();
// Looks variables up through getenv, which returns "" for an unset one.
EnvType ComputeEnvType(const std::function<std::string(const char*)>& getenv);
// The instruction-set level this program was compiled for ("v1" to "v4"), or empty.
std::string ArchLevel();
// The compiler toolchain that built this program, such as "gcc12.2.0".
std::string ToolchainVersion();
}  // namespace detail

}  // namespace hostinfo
