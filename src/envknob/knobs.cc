// Knobs this package reads itself, and the named knob functions.
#include <cstdlib>

#include "envknob/envknob.h"
#include "version/version.h"

namespace envknob {
namespace {

// Registered at program start, like the knobs of other packages.
const Knob<types::opt::Bool> crashOnUnexpected = RegisterOptBool("LK_DEBUG_CRASH_ON_UNEXPECTED");

// A value set in the knob wins, false included; unstable decides only while the knob is unset.
bool CrashOnUnexpectedWith(bool unstable) { return crashOnUnexpected().Get().value_or(unstable); }

}  // namespace

std::string App() {
  // Reads the environment directly, so this call records nothing for LogCurrent.
  const char* v = std::getenv("LK_INTERNAL_APP");
  if (v == nullptr) return "";
  std::string_view app = v;
  for (std::string_view known :
       {"k8s-operator-connector-resource", "k8s-operator-egress-proxy",
        "k8s-operator-ingress-proxy", "k8s-operator-ingress-resource",
        "k8s-operator-proxygroup-egress", "k8s-operator-proxygroup-ingress"}) {
    // Only a whole-name match counts, and the result is a copy that does not depend on the
    // environment's storage.
    if (app == known) return std::string(app);
  }
  return "";
}

bool CrashOnUnexpected() { return CrashOnUnexpectedWith(version::IsUnstableBuild()); }

std::string GOOS() {
  std::string v = String("LK_DEBUG_FAKE_GOOS");
  // String gives "" both for an unset and for an empty variable, so either one yields "windows".
  return v.empty() ? "windows" : v;
}
bool NoLogsNoSupport() { return Bool("LK_NO_LOGS_NO_SUPPORT"); }
void SetNoLogsNoSupport() { Setenv("LK_NO_LOGS_NO_SUPPORT", "true"); }
// The variable disables, so leaving it unset allows the server; CanRuzodovu is inverted in the
// same way.
bool CanSSHD() { return !Bool("LK_DISABLE_SSH_SERVER"); }
std::string SSHPolicyFile() { return String("LK_DEBUG_SSH_POLICY_FILE"); }
bool SSHIgnoreLarknetPolicy() { return Bool("LK_DEBUG_SSH_IGNORE_LARKNET_POLICY"); }
bool LKASkipSignatureCheck() { return Bool("LK_UNSAFE_SKIP_NKS_VERIFICATION"); }
bool IsCertShareReadOnlyMode() { return String("LK_CERT_SHARE_MODE") == "ro"; }
bool CanRuzodovu() { return !Bool("LK_DISABLE_RUZODOVU"); }
bool AssumeNetworkUp() { return Bool("LK_ASSUME_NETWORK_UP_FOR_TEST"); }

namespace detail {
// Taking the version as an argument lets tests try both kinds of build, while the knob still
// overrides as in CrashOnUnexpected.
bool CrashOnUnexpectedFor(std::string_view short_version) {
  return CrashOnUnexpectedWith(version::detail::IsUnstable(short_version));
}
}  // namespace detail

}  // namespace envknob
