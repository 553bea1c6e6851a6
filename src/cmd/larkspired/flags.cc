/*
 * Turns command-line text into typed fields that the rest of the start-up reads. RegisterFlags
 * binds names to fields of the shared Flags object and writes the defaults, so it must run before
 * parsing; Parse then stores through those bindings. Afterwards applyWindowsMode may replace the
 * socket path, and handleTPMFlags settles the two TPM switches. statePathOrDefault and
 * vavServerOpts read the same fields, so their answers reflect encryption by policy once
 * handleTPMFlags has run. Most failures are returned as base::Error, while Var, ParseOrExit and
 * handleTPMFlags can end the process.
 */
#include "cmd/larkspired/flags.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "base/format.h"
#include "base/strings.h"
#include "cmd/larkspired/stdlog.h"
#include "envknob/envknob.h"
#include "feature/feature.h"
#include "feature/hooks.h"
#include "paths/paths.h"
#include "types/flagtype/flagtype.h"
#include "types/key/hardware_attestation.h"
#include "util/syspolicy/pkey/pkey.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "vav/store/store.h"

namespace cmd::larkspired {
namespace {

// Writes straight into a bool it does not own, so that variable must outlive the FlagSet. String()
// reads the current value, which right after registration is the default.
class boolValue : public FlagValue {
 public:
  explicit boolValue(bool* p) : p_(p) {}
  base::Error Set(std::string_view t) override;
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }
  std::string TypeName() const override { return ""; }

 private:
  bool* p_;
};

// The platform's boolean texts.
std::optional<bool> parseBool(std::string_view t) {
  // The match is exact: "yes", "on" or "tRUE" give nullopt, which the callers turn into a parse
  // error.
  for (std::string_view s : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (t == s) return true;
  }
  for (std::string_view s : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (t == s) return false;
  }
  return std::nullopt;
}

base::Error boolValue::Set(std::string_view t) {
  auto b = parseBool(t);
  // Returning before the write keeps the old value when the text is refused.
  if (!b) return base::NewError("parse error");
  *p_ = *b;
  return nullptr;
}

class stringValue : public FlagValue {
 public:
  explicit stringValue(std::string* p) : p_(p) {}
  base::Error Set(std::string_view t) override {
    *p_ = std::string(t);
    return nullptr;
  }
  std::string String() const override { return *p_; }
  std::string TypeName() const override { return "string"; }

 private:
  std::string* p_;
};

class intValue : public FlagValue {
 public:
  explicit intValue(int64_t* p) : p_(p) {}
  base::Error Set(std::string_view t) override {
    int64_t v = 0;
    // from_chars accepts no leading space or plus sign and reports overflow through ec. The end
    // check refuses trailing text: "12x" stops at the x and fails. Parsing into a local leaves the
    // target unchanged on failure.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
      return base::NewError("parse error");
    }
    *p_ = v;
    return nullptr;
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string TypeName() const override { return "int"; }

 private:
  int64_t* p_;
};

// Leaves parsing and the port range to portValue, whose error text Parse appends to its own
// message.
class portFlag : public FlagValue {
 public:
  explicit portFlag(uint16_t* p) : v_(p) {}
  base::Error Set(std::string_view t) override { return v_.Set(t); }
  std::string String() const override { return v_.String(); }
  std::string TypeName() const override { return "value"; }

 private:
  types::flagtype::portValue v_;
};

// Connects a boolFlag to the parser. As IsBoolFlag is true, a bare --encrypt-state means true and
// the next argument is left alone.
class boolFlagValue : public FlagValue {
 public:
  explicit boolFlagValue(boolFlag* p) : p_(p) {}
  base::Error Set(std::string_view t) override { return p_->Set(t); }
  std::string String() const override { return p_->String(); }
  bool IsBoolFlag() const override { return true; }
  std::string TypeName() const override { return ""; }

 private:
  boolFlag* p_;
};

}  // namespace

// ---- FlagSet ----

void FlagSet::Var(std::unique_ptr<FlagValue> v, std::string name, std::string usage) {
  // Replacing an entry would cut the first variable off from the command line, so a repeated name
  // ends the process instead.
  if (flags_.contains(name)) base::Fatal(base::Sprintf("flag redefined: %s", name));
  // The default text is taken from the value itself, before v is moved into the map. The typed
  // helpers below therefore write the default through the pointer before calling Var. Usage keeps
  // showing this text even after parsing has changed the value.
  std::string def = v->String();
  flags_[name] = Flag{std::move(v), std::move(usage), std::move(def)};
}

void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  Var(std::make_unique<boolValue>(p), std::move(name), std::move(usage));
}

void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  *p = std::move(def);
  Var(std::make_unique<stringValue>(p), std::move(name), std::move(usage));
}

void FlagSet::IntVar(int64_t* p, std::string name, int64_t def, std::string usage) {
  *p = def;
  Var(std::make_unique<intValue>(p), std::move(name), std::move(usage));
}

void FlagSet::PortVar(uint16_t* p, std::string name, uint16_t def, std::string usage) {
  *p = def;
  Var(std::make_unique<portFlag>(p), std::move(name), std::move(usage));
}

// Stores values as it walks, so flags ahead of a bad one keep their new values when an error is
// returned. For {"-tun", "a,b", "--cleanup", "/subproc", "x"}, tun consumes index 1, cleanup
// stands alone at index 2, and index 3 stops the loop, leaving {"/subproc", "x"} for Args().
FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args, std::string* msg) {
  // Help and errors return before rest_ is filled again, so Args() is empty after them.
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); i++) {
    std::string_view a = args[i];
    // An empty argument or a lone "-" is too short to be a flag and ends the flags like any other
    // word.
    if (a.size() < 2 || a[0] != '-') break;
    int minuses = a[1] == '-' ? 2 : 1;
    if (minuses == 2 && a.size() == 2) {  // "--" ends the flags
      i++;
      break;
    }
    std::string_view name = a.substr(minuses);
    // Refuses forms such as "---x" and "--=x", where no usable name follows the hyphens.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *msg = base::Sprintf("bad flag syntax: %s", a);
      return Result::kError;
    }
    std::optional<std::string_view> value;
    // The first '=' splits name from value, so "--config=a=b" gives "a=b". Nothing after the '='
    // still counts as a value: "--tun=" sets an empty string and does not take the next argument.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked after the lookup, so a registered flag named "help" or "h" would take precedence.
      if (name == "help" || name == "h") return Result::kHelp;
      *msg = base::Sprintf("flag provided but not defined: --%s", name);
      return Result::kError;
    }
    FlagValue& v = *it->second.value;
    if (v.IsBoolFlag()) {
      // Both boolean kinds accept the implied "true", so an error here means a text followed the
      // '=' and value can be dereferenced for the message.
      if (base::Error err = v.Set(value.value_or("true"))) {
        *msg = base::Sprintf("invalid boolean value %q for --%s: %v", *value, name, err);
        return Result::kError;
      }
    } else {
      if (!value) {
        if (i + 1 >= args.size()) {
          *msg = base::Sprintf("flag needs an argument: --%s", name);
          return Result::kError;
        }
        // Takes the next argument whatever it looks like: "--tun --cleanup" names the interface
        // "--cleanup". Advancing i keeps that text from being read again as a flag.
        value = args[++i];
      }
      if (base::Error err = v.Set(*value)) {
        *msg = base::Sprintf("invalid value %q for flag --%s: %v", *value, name, err);
        return Result::kError;
      }
    }
    // Recorded once Set has succeeded, and without hyphens, so "-tun" and "--tun" look the same to
    // Given. For a repeated flag the last value stands.
    given_.push_back(std::string(name));
  }
  // i is the first argument not consumed, or args.size() when none is left, which gives an empty
  // list.
  rest_.assign(args.begin() + std::ptrdiff_t(i), args.end());
  return Result::kOK;
}

void FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  std::string msg;
  switch (Parse(args, &msg)) {
    case Result::kOK:
      return;
    case Result::kHelp:
      std::fputs(Usage().c_str(), stderr);
      std::exit(0);
    case Result::kError:
      std::fprintf(stderr, "%s\n%s", msg.c_str(), Usage().c_str());
      std::exit(2);
  }
}

bool FlagSet::Given(std::string_view name) const {
  for (const auto& g : given_) {
    if (g == name) return true;
  }
  return false;
}

// Goes through the same Set as parsing, so the same texts are refused. As given_ is untouched,
// applyWindowsMode in dev mode would still replace a socket set this way. A boolFlag does become
// set, because that mark lives in the value itself.
base::Error FlagSet::SetValue(std::string_view name, std::string_view text) {
  auto it = flags_.find(name);
  if (it == flags_.end()) return base::Errorf("no such flag --%s", name);
  return it->second.value->Set(text);
}

std::string FlagSet::Usage() const {
  std::string out = base::Sprintf("Usage of %s:\n", program_);
  // The map is sorted, so flags print by name whatever order they were registered in.
  for (const auto& [name, f] : flags_) {
    std::string type = f.value->TypeName();
    out += "  --" + name + (type.empty() ? "" : " " + type) + "\n    \t";
    // Line breaks inside a usage text get the same indent as its first line.
    for (char c : f.usage) out += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    // Defaults that say nothing are left out; "unset" is how a boolFlag prints before it is given.
    // Others show as (default 41641), or in quotes for strings, as in (default "Brackwood").
    const bool zero =
        f.defText.empty() || f.defText == "0" || f.defText == "false" || f.defText == "unset";
    if (!zero) {
      out += type == "string" ? base::Sprintf(" (default %q)", f.defText)
                              : base::Sprintf(" (default %s)", f.defText);
    }
    out += "\n";
  }
  return out;
}

// ---- boolFlag ----

std::string boolFlag::String() const {
  if (!set) return "unset";
  return v ? "true" : "false";
}

base::Error boolFlag::Set(std::string_view text) {
  auto b = parseBool(text);
  if (!b) return base::NewError("parse error");
  // Both fields change after a successful parse, so a refused text leaves the flag as it was.
  // "false" gives set with v false, which differs from a flag not given.
  set = true;
  v = *b;
  return nullptr;
}

// ---- the process-wide flags ----

FlagSet& CommandLine() {
  // Allocated once and not freed, so the reference stays valid even while static objects are
  // destroyed at exit.
  static FlagSet* fs = new FlagSet("ostreld");
  return *fs;
}

Flags& args() {
  static Flags* f = new Flags;
  return *f;
}

void ResetFlagsForTest() {
  // Assigns over the existing objects, so references already taken from CommandLine() and args()
  // stay valid. The new set knows no flags, hence RegisterFlags must run again before the next
  // parse.
  CommandLine() = FlagSet("ostreld");
  args() = Flags{};
}

void RegisterFlags() {
  FlagSet& fs = CommandLine();
  Flags& a = args();
  // The environment is read at registration and supplies just the default; --verbose on the
  // command line overrides it.
  const int64_t verbosity = envknob::RegisterInt("LK_LOG_VERBOSITY")();
  fs.IntVar(&a.verbose, "verbose", verbosity,
            "log verbosity level; 0 is default, 1 or higher are increasingly verbose");
  fs.BoolVar(&a.cleanup, "cleanup", false, "clean up system state and exit");
  fs.StringVar(&a.debug, "debug", "", "listen address ([ip]:port) of optional debug server");
  fs.StringVar(&a.tunname, "tun", "Brackwood",
               "tunnel interface name; use \"userspace-networking\" (beta) to not use TUN");
  // defaultPort() runs here, so a valid $PORT also appears as the default in the usage, and --port
  // still wins over it.
  fs.PortVar(&a.port, "port", defaultPort(),
             "UDP port to listen on for WireGuard and peer-to-peer traffic; 0 means "
             "automatically select");
  fs.StringVar(&a.statepath, "state", "",
               "absolute path of state file; use 'kube:<secret-name>' to use Kubernetes secrets "
               "or 'arn:aws:ssm:...' to store in AWS SSM; use 'mem:' to not store state and "
               "register as an ephemeral node. If empty and --statedir is provided, the default "
               "is <statedir>/larkspired.state. Default: " +
                   paths::DefaultLarkspiredStateFile());
  // Registered through Var with no default argument: the flag has to start as "unset" so that
  // handleTPMFlags can tell whether the user decided.
  fs.Var(std::make_unique<boolFlagValue>(&a.encryptState), "encrypt-state",
         "encrypt the state file on disk; when not set encryption will be enabled if supported "
         "on this platform; uses TPM on Linux and Windows, on all other platforms this flag is "
         "not supported");
  fs.StringVar(&a.statedir, "statedir", "",
               "path to directory for storage of config state, TLS certs, temporary incoming "
               "received files, etc. If empty, it's derived from --state when possible.");
  fs.StringVar(&a.socketpath, "socket", std::string(kDefaultSocket),
               "path of the service unix socket");
  fs.StringVar(&a.windowsMode, "windows-mode", "",
               "how ostreld is being run: \"\" (the default) is the Ostrel service or an "
               "administrator standing in for it, which must use the default --socket; \"dev\" "
               "is a developer running brackwoodd by hand, which listens on "
               "\\\\.\\pipe\\brackwood-<user SID> by default and only accepts connections from "
               "that user");
  fs.StringVar(&a.birdSocket, "bird-socket", "", "path of the bird unix socket");
  fs.BoolVar(&a.printVersion, "version", false, "print version information and exit");
  fs.BoolVar(&a.disableLogs, "no-logs-no-support", false,
             "disable log uploads; this also disables any technical support");
  fs.StringVar(&a.confFile, "config", "",
               "path to config file, or 'vm:user-data' to use the VM's user-data (EC2); prefix "
               "with 'optional:' to boot unconfigured when the source is absent instead of "
               "failing");
  fs.Var(std::make_unique<boolFlagValue>(&a.hardwareAttestation), "hardware-attestation",
         "use hardware-backed keys to bind node identity to this device when supported\n"
         "by the OS and hardware. Uses TPM 2.0 on Linux and Windows; SecureEnclave on\n"
         "macOS and iOS; and Keystore on Android. Only supported for Ostrel nodes that\n"
         "store state on filesystem.");
  // The name may already be registered, and a second registration would end the process. In that
  // case a.syspolicyFile is not bound here.
  if (!fs.Has("syspolicy-file")) {
    const char* pd = std::getenv("ProgramData");
    fs.StringVar(&a.syspolicyFile, "syspolicy-file",
                 pd && *pd ? std::string(pd) + "/Brackwood/syspolicy.json" : "",
                 "path to a JSON syspolicy file applied as a device-scope policy source; empty "
                 "disables");
  }
  // Runs last, so a hook that reuses one of the names above ends the process in Var.
  if (auto f = feature::HookRegisterOutboundProxyFlags.GetOk()) (*f)();
}

// ---- derived values ----

uint16_t defaultPort() {
  const std::string p = envknob::String("PORT");
  if (!p.empty()) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    // The whole text must be a number in range. PORT=5000 is used, while "5000x", "-1" and "70000"
    // are ignored without an error and fall through to the platform default. PORT=0 is valid and
    // returned.
    if (ec == std::errc() && end == p.data() + p.size() && v <= 65535) return uint16_t(v);
  }
  if (envknob::GOOS() != "windows") return 0;
  return 41641;
}

base::Error applyWindowsMode() {
  Flags& a = args();
  if (a.windowsMode == "dev") {
    // Asks whether the flag was given rather than comparing its text, so a developer can choose
    // the service's default pipe explicitly. A given socket is not checked against the prefix in
    // this mode.
    if (CommandLine().Given("socket")) return nullptr;
    std::string sock = paths::WindowsDevLarkspiredSocket();
    if (sock.empty()) {
      return base::NewError(
          "--windows-mode=dev: can't determine the current user for the "
          "default --socket");
    }
    a.socketpath = sock;
    return nullptr;
  }
  // The comparison is exact, so "Dev" ends up here and is not taken for dev mode.
  if (!a.windowsMode.empty()) {
    return base::Errorf(
        "invalid --windows-mode=%q; valid values are %q (the default, for the "
        "Ostrel service) and %q",
        a.windowsMode, "", "dev");
  }
  // The default socket lies under the prefix, so a start without flags passes. The path must go
  // beyond the prefix; letter case does not matter.
  if (paths::IsWindowsProtectedPipe(a.socketpath)) return nullptr;
  return base::Errorf(
      "--socket=%q is not under %s, the prefix only administrators can create pipes in; the "
      "Ostrel service must use the default socket, and a developer running ostreld by hand must "
      "pass --windows-mode=dev",
      a.socketpath, "\\\\.\\pipe\\ProtectedPrefix\\Administrators\\");
}

namespace {

// The provider prefixes of state stores registered in this program.
bool hasProviderPrefix(std::string_view p) {
  return p.starts_with("mem:") || p.starts_with(vav::store::kTPMPrefix);
}

}  // namespace

std::string statePathOrDefault() {
  const Flags& a = args();
  std::string path = a.statepath;
  // An explicit --state wins; --statedir alone gives "/v/s/larkspired.state" for "/v/s". With
  // neither, the result is empty and no prefix is added below.
  if (path.empty() && !a.statedir.empty()) path = a.statedir + "/larkspired.state";
  // A path that already names a provider is left as it is, so "mem:" stays unencrypted and a
  // sealed path does not get its prefix twice.
  if (!path.empty() && !hasProviderPrefix(path) && a.encryptState.v) {
    return std::string(vav::store::kTPMPrefix) + path;
  }
  return path;
}

vavServerSettings vavServerOpts() {
  const Flags& a = args();
  vavServerSettings s;
  s.varRoot = a.statedir;
  // Without --statedir, the folder of an absolute --state path is used, but just when that folder
  // bears one of the known names; otherwise varRoot stays empty.
  if (s.varRoot.empty() && a.statepath.starts_with("/")) {
    const auto slash = a.statepath.rfind('/');
    // A slash at index 0 means the file sits in the root, and keeping one character gives "/"
    // rather than an empty folder.
    std::string dir = a.statepath.substr(0, slash == 0 ? 1 : slash);
    const std::string last = dir.substr(dir.rfind('/') + 1);
    for (std::string_view n : {"larkspire", "ostrel", "brackwood"}) {
      // "/v/Brackwood/x.conf" gives dir "/v/Brackwood" and last "Brackwood", which matches
      // "brackwood" without regard to case. The folder is stored as the user spelled it.
      if (base::EqualFoldASCII(last, n)) s.varRoot = dir;
    }
  }
  const std::string p = statePathOrDefault();
  if ((p.size() > 3 && p.starts_with("mem:")) || envknob::GOOS() == "js") s.loginFlags = 4;
  return s;
}

bool isPortableStore(std::string_view path) {
  if (path.starts_with("mem:")) return true;
  return path.starts_with("kube:") || path.starts_with("arn:");
}

base::Error canUseHardwareAttestation() {
  // An empty key object serves as the probe: none is returned when no implementation is available.
  if (!types::key::NewEmptyHardwareAttestationKey()) {
    return base::NewError(
        "--hardware-attestation is not supported on this platform or in this "
        "build of larkspired");
  }
  const std::string& st = args().statepath;
  // A hardware-bound key stays with its machine, so it is refused for state that could be moved to
  // another. An empty --state passes.
  if (!st.empty() && isPortableStore(st)) {
    return base::NewError(
        "--hardware-attestation cannot be used with portable state stores "
        "(kube:, arn:) because TPM-bound keys cannot be migrated between "
        "machines");
  }
  return nullptr;
}

base::Error canEncryptState() {
  if (!feature::TPMAvailable()) {
    return base::NewError(
        "--encrypt-state is not supported on this device or a TPM is not accessible");
  }
  const std::string& st = args().statepath;
  // With no --state, the path is either derived from --statedir, which is a local file, or still
  // undecided, so there is no prefix to object to.
  if (st.empty()) return nullptr;
  if (hasProviderPrefix(st)) {
    return base::NewError(
        "--encrypt-state can only be used with --state set to a local file "
        "path");
  }
  return nullptr;
}

// Both switches follow the same three cases. An explicit true the device cannot honour is fatal,
// an explicit false stands without asking the policy, and an unset flag takes the policy's wish if
// the device can meet it. Writing v here leaves set false, so the flag still counts as not given.
void handleTPMFlags() {
  Flags& a = args();
  auto& pc = util::syspolicy::policyclient::Get();
  if (a.hardwareAttestation.v) {
    if (base::Error err = canUseHardwareAttestation()) stdlog::Fatal(err.String());
  } else if (!a.hardwareAttestation.set) {
    bool want = pc.GetBoolean(util::syspolicy::pkey::HardwareAttestation, false).first;
    if (want) {
      if (base::Error err = canUseHardwareAttestation()) {
        // A policy the device cannot meet is logged and dropped, so the daemon still starts; the
        // user's own flag would have ended it.
        stdlog::Output(
            base::Sprintf("[unexpected] policy requires hardware attestation, but device "
                          "does not support it: %v",
                          err));
        want = false;
      }
    }
    a.hardwareAttestation.v = want;
  }
  if (a.encryptState.v) {
    if (base::Error err = canEncryptState()) stdlog::Fatal(err.String());
  } else if (!a.encryptState.set) {
    // The device is asked only if the policy wants encryption. If it cannot encrypt, the state is
    // left unencrypted and nothing is logged here.
    a.encryptState.v =
        pc.GetBoolean(util::syspolicy::pkey::EncryptState, false).first && !canEncryptState();
  }
}

// ---- subcommands ----

std::map<std::string, Subcommand, std::less<>>& Subcommands() {
  // Built on first use, so code that runs during static initialization can add entries without
  // depending on the order of source files.
  static auto* m = new std::map<std::string, Subcommand, std::less<>>;
  return *m;
}

std::map<std::string, Subcommand, std::less<>>& ChildModes() {
  static auto* m = new std::map<std::string, Subcommand, std::less<>>;
  return *m;
}

base::Error beChild(const std::vector<std::string>& a) {
  if (a.empty()) return base::NewError("missing mode argument");
  auto it = ChildModes().find(a[0]);
  if (it == ChildModes().end()) return base::Errorf("unknown be-child mode %q", a[0]);
  // The mode name is dropped: {"echo", "1", "2"} calls the handler with {"1", "2"}. The handler's
  // error is returned unchanged.
  return it->second(std::vector<std::string>(a.begin() + 1, a.end()));
}

}  // namespace cmd::larkspired
