// The daemon's command line: one process-wide flag set parsed once, the values derived from it
// (state path, state directory, login flags, TPM switches), the subcommand and child-mode
// tables, and the standard log through which start-up failures end the process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace cmd::larkspired {

// ---- flag parsing ----

// One flag's value: parses the text given on the command line and prints itself.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Stores the parsed text; an error is the flag's parse failure.
  virtual base::Error Set(std::string_view text) = 0;
  // The current value as text.
  virtual std::string String() const = 0;
  // Whether the bare flag means "true".
  virtual bool IsBoolFlag() const { return false; }
  // The type word the usage prints after the flag's name ("" for booleans).
  virtual std::string TypeName() const { return "value"; }
};

// A set of flags parsed from arguments in the conventional way: "--name=value", "--name value"
// or a bare boolean "--name" (one or two hyphens); parsing stops at the first non-flag argument
// or after "--".
class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers a flag; a name registered twice stops the process.
  void Var(std::unique_ptr<FlagValue> v, std::string name, std::string usage);
  void BoolVar(bool* p, std::string name, bool def, std::string usage);
  void StringVar(std::string* p, std::string name, std::string def, std::string usage);
  void IntVar(int64_t* p, std::string name, int64_t def, std::string usage);
  void PortVar(uint16_t* p, std::string name, uint16_t def, std::string usage);

  // The outcome of Parse.
  enum class Result { kOK, kHelp, kError };
  // Parses args (without the program name). On kError, *msg holds the parser's message.
  Result Parse(const std::vector<std::string>& args, std::string* msg);
  // Parse with the exit-on-error policy: a bad flag prints the message and the usage to
  // standard error and exits 2, a help request prints the usage and exits 0.
  void ParseOrExit(const std::vector<std::string>& args);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag was given on the command line.
  bool Given(std::string_view name) const;
  // Whether a flag of that name is registered.
  bool Has(std::string_view name) const { return flags_.contains(std::string(name)); }
  // Sets a flag's value as if given (Given stays as it was).
  base::Error SetValue(std::string_view name, std::string_view text);
  // The usage: a first line and each flag with its type, usage text and non-zero default.
  std::string Usage() const;

 private:
  struct Flag {
    std::unique_ptr<FlagValue> value;
    std::string usage;
    std::string defText;
  };
  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> given_;
  std::vector<std::string> rest_;
};

// The three-state boolean flag: unset until given, then true or false.
struct boolFlag {
  bool set = false;
  bool v = false;
  // "unset", "true" or "false".
  std::string String() const;
  // Parses a boolean ("1", "t", "T", "TRUE", "true", "True", "0", "f", ...) and sets both fields.
  base::Error Set(std::string_view text);
};

// How the daemon is being run: "" (the service, or an administrator standing in for it) or
// "dev" (a developer running it by hand).
using WindowsMode = std::string;

// The values of the daemon's flags.
struct Flags {
  int64_t verbose = 0;
  bool cleanup = false;
  std::string debug;
  std::string tunname;
  uint16_t port = 0;
  std::string statepath;
  boolFlag encryptState;
  std::string statedir;
  std::string socketpath;
  WindowsMode windowsMode;
  std::string birdSocket;
  bool printVersion = false;
  bool disableLogs = false;
  std::string confFile;
  boolFlag hardwareAttestation;
  std::string syspolicyFile;
};

// The process-wide flag set and the values it fills.
FlagSet& CommandLine();
Flags& args();

// Registers the flags of the daemon in CommandLine(), in their usage order, then calls the
// outbound-proxy flag hook when it is set. Called once by the entry point.
void RegisterFlags();
// Forgets every registration and value (tests only).
void ResetFlagsForTest();

// ---- derived values ----

// The default pipe of the service.
inline constexpr std::string_view kDefaultSocket =
    "\\\\.\\pipe\\ProtectedPrefix\\Administrators\\Brackwood\\brackwoodd";

// The UDP port of the engine when --port is not given: $PORT, else 41641 (0 on a platform
// other than windows).
uint16_t defaultPort();
// Checks --windows-mode against --socket; "dev" defaults the socket to the user's own pipe.
base::Error applyWindowsMode();
// The state store path: --state, or <statedir>/larkspired.state, with "tpmseal:" in front when
// state encryption is on.
std::string statePathOrDefault();

// What the backend is given of the command line.
struct vavServerSettings {
  std::string varRoot;      // the backend's state directory; may be empty
  uint32_t loginFlags = 0;  // 4 for an ephemeral node
};
vavServerSettings vavServerOpts();

// Settles --hardware-attestation and --encrypt-state against the device and the policy; a flag
// the device cannot honour ends the process.
void handleTPMFlags();
base::Error canUseHardwareAttestation();
base::Error canEncryptState();
// Whether a state store at path can move between machines.
bool isPortableStore(std::string_view path);

// ---- subcommands and child modes ----

using Subcommand = std::function<base::Error(const std::vector<std::string>& args)>;
// The subcommand table, keyed by the first argument.
std::map<std::string, Subcommand, std::less<>>& Subcommands();
// The child-mode table of "be-child"; empty in this program.
std::map<std::string, Subcommand, std::less<>>& ChildModes();
// The "be-child" subcommand: runs the named child mode with the rest of args.
base::Error beChild(const std::vector<std::string>& args);

}  // namespace cmd::larkspired
