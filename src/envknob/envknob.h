// Environment knobs: typed configuration read from LK_-prefixed environment variables.
//
// A registered knob is read once, kept in a cell and refreshed when Setenv (or the environment
// file) sets it; a lookup reads the environment on every call. Every knob seen with a value is
// recorded and LogCurrent prints the record sorted by name. A malformed value is never guessed
// around: the process writes one line to standard error and exits with status 1.
//
// Start-up initialisers: C++ runs static initialisers before main, where Go runs package init
// functions. Lookups (Bool, BoolDefaultTrue, LookupBool, LookupInt, LookupUintSized) made
// before the entry point calls MarkMainStarted (or PanicIfAnyEnvCheckedInInit, which marks it
// first) record the caller's stack, at most 1024 bytes, and PanicIfAnyEnvCheckedInInit then
// stops the process. Registrations are meant for initialisers and are never flagged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"
#include "base/time.h"
#include "types/opt/opt.h"

namespace envknob {

namespace detail {
struct Cell;
}  // namespace detail

// The getter of a registered knob; T is std::string, bool, types::opt::Bool, base::Duration or
// int64_t. Reading takes no lock. Copies share the knob's one cell.
template <class T>
class Knob {
 public:
  // The knob's current value.
  T operator()() const;

 private:
  friend struct KnobAccess;
  explicit Knob(const detail::Cell* cell) : cell_(cell) {}
  const detail::Cell* cell_;
};

// Registration: the first registration of a name reads the variable; later ones share its cell.
Knob<std::string> RegisterString(std::string_view name);
Knob<bool> RegisterBool(std::string_view name);
Knob<types::opt::Bool> RegisterOptBool(std::string_view name);
Knob<base::Duration> RegisterDuration(std::string_view name);
Knob<int64_t> RegisterInt(std::string_view name);

// The variable's text ("" when unset), recorded.
std::string String(std::string_view name);
// The boolean knob, false when unset.
bool Bool(std::string_view name);
// The boolean knob, true when unset.
bool BoolDefaultTrue(std::string_view name);
// The boolean knob, or nullopt when unset (not recorded).
std::optional<bool> LookupBool(std::string_view name);
// The signed decimal knob, or nullopt when unset.
std::optional<int64_t> LookupInt(std::string_view name);
// The unsigned knob in the given base (0 reads a 0x/0o/0b/0 prefix) and bit size, or nullopt.
std::optional<uint64_t> LookupUintSized(std::string_view name, int base, int bit_size);

// Sets the process environment variable (inherited by children started later), the record and
// every registered cell of that name. Meant for start-up and the daemon's own flags.
void Setenv(std::string_view name, std::string_view value);

// Writes every recorded knob, sorted by name in byte order, as "envknob: %s=%q" through logf.
template <class LogfT>
void LogCurrent(const LogfT& logf);

// Applies the environment file: $LK_DEBUG_ENV_FILE when set, else
// %ProgramData%/Larkspire/larkspired-env.txt (missing: success). When the process runs as root,
// the default file and the directories up to %ProgramData% must be owned by root and not
// writable by group or others, or the file is refused. Errors are kept for DiskConfigError.
base::Error ApplyDiskConfig();
// The error of the last failed ApplyDiskConfig, or null.
base::Error DiskConfigError();

// Marks the end of start-up initialisation; lookups after it are not flagged.
void MarkMainStarted();
// Stops the process when a lookup ran during start-up initialisers. Called first by main.
void PanicIfAnyEnvCheckedInInit();

// LK_INTERNAL_APP when it is one of the known app names, else "".
std::string App();
// LK_DEBUG_CRASH_ON_UNEXPECTED when set, else whether this is an unstable build.
bool CrashOnUnexpected();

// Named knobs.
std::string GOOS();              // LK_DEBUG_FAKE_GOOS, or "windows"
bool NoLogsNoSupport();          // LK_NO_LOGS_NO_SUPPORT
void SetNoLogsNoSupport();       // sets LK_NO_LOGS_NO_SUPPORT to "true"
bool CanSSHD();                  // not LK_DISABLE_SSH_SERVER
std::string SSHPolicyFile();     // LK_DEBUG_SSH_POLICY_FILE
bool SSHIgnoreLarknetPolicy();   // LK_DEBUG_SSH_IGNORE_LARKNET_POLICY
bool LKASkipSignatureCheck();    // LK_UNSAFE_SKIP_NKS_VERIFICATION
bool IsCertShareReadOnlyMode();  // LK_CERT_SHARE_MODE is "ro"
bool CanRuzodovu();              // not LK_DISABLE_RUZODOVU
bool AssumeNetworkUp();          // LK_ASSUME_NETWORK_UP_FOR_TEST

namespace detail {
// The recorded knobs, sorted by name.
std::map<std::string, std::string> Seen();
// Receives each accepted KEY=VALUE line of an environment file.
using Setter = std::function<void(std::string_view key, std::string_view value)>;
// Parses environment-file text, calling set for each accepted line in order; stops at the first
// bad line. Touches no process state.
base::Error ParseEnvFile(std::string_view data, const Setter& set);
// Reads a double-quoted string with backslash escapes; "invalid syntax" on any fault.
base::Result<std::string> Unquote(std::string_view s);
// Trims Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);
// Opens programdata/Larkspire/larkspired-env.txt, refusing a file or directory on the way that
// is not owned by `owner` or is writable by group or others. Returns the descriptor, -1 when the
// file does not exist, or the refusal.
base::Result<int> OpenProtected(const std::string& programdata, unsigned owner);
// CrashOnUnexpected for a build with the given short version.
bool CrashOnUnexpectedFor(std::string_view short_version);
// The recorded stack of a start-up lookup ("" when none).
std::string InitCheckStack();
}  // namespace detail

template <class LogfT>
void LogCurrent(const LogfT& logf) {
  for (const auto& [name, value] : detail::Seen()) logf("envknob: %s=%q", name, value);
}

}  // namespace envknob
