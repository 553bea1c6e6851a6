// The debug command: its own profile and waiting-file flags, and the subcommands that send one
// request (or do one local thing) and print the answer.
#include "cmd/larkspire/cli/debug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>

#include "base/buildinfo.h"
#include "base/json/json.h"
#include "base/net/lookup.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/diag.h"
#include "cmd/larkspire/cli/risks.h"
#include "hostinfo/hostinfo.h"
#include "vav/prefs.h"

// Builds the command tree under "larkspire debug" and implements its simpler leaves. Small factory
// functions each return a Command whose Exec closure makes one call through localClient(), or does
// one local lookup, and prints the answer; debugCmd gathers them together with the commands
// declared here and in debug.h. With no subcommand, runDebug acts on the flags held in the global
// debugArgs: profiles first, then the waiting-file action. Flag targets are globals or
// function-level statics because parsing writes them after the factory has returned and Exec reads
// them later still. Errors go back to the caller, with output passing through debugWrite.
extern char** environ;

namespace cmd::larkspire::cli {

// Declared by the files of the live views and the bus views.
std::shared_ptr<Command> debugLocalAPICmd();
std::shared_ptr<Command> debugLocalCredsCmd();
std::shared_ptr<Command> debugWatchVAVCmd();
std::shared_ptr<Command> debugMetricsCmd();
std::shared_ptr<Command> debugDaemonLogsCmd();
std::shared_ptr<Command> debugBusEventsCmd();
std::shared_ptr<Command> debugBusGraphCmd();
std::shared_ptr<Command> debugBusQueuesCmd();

// The usage line is built before name is moved into the command; the other order would read a
// moved-from string. Callers that need flags or arguments overwrite ShortUsage and set Flags and
// Exec themselves.
std::shared_ptr<Command> newDebugSub(std::string name, std::string shortHelp) {
  auto c = std::make_shared<Command>();
  c->ShortUsage = "larkspire debug " + name;
  c->Name = std::move(name);
  c->ShortHelp = std::move(shortHelp);
  return c;
}

namespace {

using CommandPtr = std::shared_ptr<Command>;
using Args = std::vector<std::string>;

base::Error writeTo(base::io::Writer& w, std::string_view s) { return debugWrite(w, s); }
// Dereferences Stdout on each call, so the text goes to whatever writer it points to at that
// moment, while rawOut asks ProcessStdout() for its writer.
base::Error out(std::string_view s) { return debugWrite(*Stdout, s); }
base::Error rawOut(std::string_view s) { return debugWrite(ProcessStdout(), s); }

template <class... A>
void logLine(std::string_view format, const A&... args) {
  stdLogf("")(format, args...);
}

// The user types name, while action is what the daemon receives. They usually match, but
// varu-set-on-demand sends varu-set-homeless, so renaming a command must leave its action string
// alone.
CommandPtr actionSub(std::string name, std::string action, std::string shortHelp) {
  auto c = newDebugSub(std::move(name), std::move(shortHelp));
  c->Exec = [action](const base::Context& ctx, const Args& args) -> base::Error {
    if (!args.empty()) return base::NewError("unexpected arguments");
    return localClient().DebugAction(ctx, action);
  };
  return c;
}

// The JSON answer of a debug action indented again.
RunFunc resultJSONSub(std::string action, std::string indent, base::Duration limit = {}) {
  // Everything is captured by value because the returned function runs long after this factory's
  // parameters are gone.
  return [action, indent, limit](const base::Context& parent, const Args& args) -> base::Error {
    // Only current-netmap tolerates stray arguments, which it ignores; the other actions refuse
    // them before contacting the daemon.
    if (action != "current-netmap" && !args.empty()) return base::NewError("unexpected arguments");
    base::Context ctx = parent;
    base::CancelFunc cancel;
    // A zero limit, the default, leaves ctx equal to parent and cancel empty, which is why cancel
    // is tested before it is called. The netmap command passes five seconds here.
    if (limit > base::Duration()) std::tie(ctx, cancel) = base::WithTimeout(parent, limit);
    auto v = localClient().DebugResultJSON(ctx, action);
    if (cancel) cancel();
    if (!v) return v.error();
    std::string s;
    // The answer goes to Indent as received rather than through a typed value, so this works for
    // whatever JSON shape an action returns. Nothing is printed if indenting fails.
    if (base::Error err = base::json::Indent(s, v->bytes(), "", indent)) return err;
    return rawOut(s + "\n");
  };
}

// Marshals the whole value before writing, so a marshalling error leaves no partial output. The
// newline flag exists because hostinfo and build-info end their output without one.
template <class T>
base::Error printJSON(base::io::Writer& w, const T& v, std::string_view indent, bool newline) {
  auto s = base::json::MarshalIndent(v, "", indent);
  if (!s) return s.error();
  return writeTo(w, newline ? *s + "\n" : *s);
}

// Renders the file type and the nine permission bits; a type not tested below, such as a regular
// file, keeps '-'. A directory with mode 0755 gives "drwxr-xr-x" and a regular file with 0644
// gives "-rw-r--r--".
std::string modeString(mode_t m) {
  char t = '-';
  if (S_ISDIR(m))
    t = 'd';
  else if (S_ISLNK(m))
    t = 'L';
  else if (S_ISFIFO(m))
    t = 'p';
  else if (S_ISSOCK(m))
    t = 'S';
  else if (S_ISBLK(m))
    t = 'D';
  else if (S_ISCHR(m))
    t = 'c';
  std::string s(1, t);
  const char* rwx = "rwxrwxrwx";
  // Walks from bit 8 (owner read) down to bit 0 (execute for others), so i = 0 tests 0400 and i =
  // 8 tests 0001, in step with the letters in rwx.
  for (int i = 0; i < 9; i++) s += (m & (1u << (8 - i))) ? rwx[i] : '-';
  return s;
}

// Writes a profile to out ("-") or a new owner-only file.
base::Error writeProfile(const std::string& path, const std::string& data) {
  if (path == "-") return out(data);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("open %s: %s", path, strerror(errno));
  FdWriter w(fd);
  base::Error err = writeTo(w, data);
  // A failed close can be the first sign that data was not stored, so it is reported too, but it
  // never replaces an earlier write error.
  if (::close(fd) != 0 && !err) err = base::Errorf("close %s: %s", path, strerror(errno));
  return err;
}

// Holds the values of the debug command's own flags. An empty string means that the flag was not
// given, and for the two profile files "-" selects standard output.
struct debugArgsT {
  std::string file, cpuFile, memFile;
  // Kept as 64 bits for IntVar; runDebug narrows it. The 15 matches the flag's default in
  // debugCmd.
  int64_t cpuSec = 15;
};
// The flag set keeps pointers into this object, so it has to outlive the command, and every tree
// built by debugCmd shares it.
debugArgsT debugArgs;

// Runs for "debug" itself, so a remaining argument is a subcommand name that was not recognised. A
// CPU profile, a memory profile and a file action may be combined in one call; they run in that
// order and the first failure stops the rest.
base::Error runDebug(const base::Context& ctx, const Args& args) {
  if (!args.empty()) return base::Errorf("larkspire debug: unknown subcommand: %s", args[0]);
  bool did = false;
  // Fetches one profile and stores it. The did flag is set only after the write succeeds, and it
  // is what lets a call without --file end without the "flag required" error.
  const auto profile = [&](const std::string& path, std::string_view name,
                           int secs) -> base::Error {
    auto p = localClient().Pprof(ctx, name, secs);
    if (!p) return p.error();
    if (base::Error err = writeProfile(path, *p)) return err;
    did = true;
    return nullptr;
  };
  if (!debugArgs.cpuFile.empty()) {
    logLine("Capturing CPU profile for %v seconds ...", debugArgs.cpuSec);
    const int64_t s = debugArgs.cpuSec;
    // Clamps to -1..301 while the value is still 64 bits wide, so that narrowing to int cannot
    // wrap: 4294967296 becomes 301, not 0, and -50 becomes -1.
    const int secs = s < -1 ? -1 : s > 301 ? 301 : int(s);
    if (base::Error err = profile(debugArgs.cpuFile, "profile", secs)) return err;
    logLine("CPU profile written to %s", debugArgs.cpuFile == "-" ? "stdout" : debugArgs.cpuFile);
  }
  if (!debugArgs.memFile.empty()) {
    logLine("Capturing memory profile ...");
    if (base::Error err = profile(debugArgs.memFile, "heap", 0)) return err;
    logLine("Memory profile written to %s",
            debugArgs.memFile == "-" ? "stdout" : debugArgs.memFile);
  }
  const std::string& f = debugArgs.file;
  // The --file value is tried as the word "get", then as a "delete:" prefix, then as a plain name,
  // so waiting files whose names look like the first two forms cannot be fetched through this
  // flag.
  if (f == "get") {
    auto wfs = localClient().AwaitWaitingFiles(ctx, base::Duration());
    // The dereference on the next line relies on fatalf not returning.
    if (!wfs) fatalf("%v\n", wfs.error());
    return printJSON(*Stdout, *wfs, "\t", true);
  }
  // Skips the seven characters of "delete:", so "delete:a.txt" deletes a.txt.
  if (f.starts_with("delete:")) return localClient().DeleteWaitingFile(ctx, f.substr(7));
  if (!f.empty()) {
    auto got = localClient().GetWaitingFile(ctx, f);
    if (!got) return got.error();
    // The reader has to be closed here once the copy is over. The copy's error is the one
    // returned, and the result of the close is dropped.
    auto& [rc, size] = *got;
    logLine("Size: %v\n", size);
    auto r = base::io::Copy(*Stdout, *rc);
    (void)rc->Close();
    return r.err;
  }
  // Reached only with an empty --file, so it fires when no profile was written either.
  if (!did) return base::NewError("larkspire debug: subcommand or flag required");
  return nullptr;
}

CommandPtr varuMapCmd() {
  auto c = newDebugSub("varu-map", "Print VARU map");
  c->Exec = [](const base::Context& ctx, const Args&) -> base::Error {
    auto m = localClient().CurrentVARUMap(ctx);
    if (!m)
      return base::Errorf("failed to get local varu map, instead `curl %s/varumap/default`: %w",
                          vav::kDefaultControlURL, m.error());
    return printJSON(*Stdout, *m, "\t", true);
  };
  return c;
}

// Supplies the usage text only: the command does not check its argument against this list but
// sends the name to the daemon as typed.
const std::vector<std::string>& debuggableComponents() {
  static const std::vector<std::string> v{"magicsock", "sockstats", "syspolicy"};
  return v;
}

// Joins the names with '|' before all but the first, giving "larkspire debug component-logs
// [magicsock|sockstats|syspolicy]".
std::string componentUsage() {
  std::string s = "larkspire debug component-logs [";
  for (size_t i = 0; i < debuggableComponents().size(); i++)
    s += (i ? "|" : "") + debuggableComponents()[i];
  return s + "]";
}

CommandPtr componentLogsCmd() {
  // Static so that the flag set's pointer stays valid after this function returns, and so that the
  // captureless Exec lambda can read it. The other commands with flags follow the same pattern.
  static base::Duration forDur;
  auto c = newDebugSub("component-logs", "Enable/disable debug logs for a component");
  c->ShortUsage = componentUsage();
  c->Flags = newFlagSet("component-logs", StartStderr);
  c->Flags->DurationVar(&forDur, "for", base::Hour,
                        "how long to enable debug logs for; zero or negative means to disable");
  c->Exec = [](const base::Context& ctx, const Args& args) -> base::Error {
    if (args.size() != 1) return base::NewError("usage: " + componentUsage());
    const base::Duration d = forDur;
    if (base::Error err = localClient().SetComponentDebugLogging(ctx, args[0], d)) return err;
    // The duration is sent whatever its sign; only the message depends on it. With --for=0 the
    // request still goes out and "Disabled" is printed.
    if (d > base::Duration())
      return rawOut(base::Sprintf("Enabled debug logs for component %q for %v\n", args[0], d));
    return rawOut(base::Sprintf("Disabled debug logs for component %q\n", args[0]));
  };
  return c;
}

CommandPtr daemonTasksCmd() {
  auto c = newDebugSub("daemon-tasks", "Print a dump of the daemon's threads");
  c->Exec = [](const base::Context& ctx, const Args&) -> base::Error {
    auto d = localClient().Goroutines(ctx);
    if (!d) return d.error();
    return out(*d);
  };
  return c;
}

CommandPtr envCmd() {
  auto c = newDebugSub("env", "Print cmd/larkspire environment");
  c->Exec = [](const base::Context&, const Args&) -> base::Error {
    std::vector<std::string> env;
    // environ can itself be null, for example after clearenv, hence the test of e before *e.
    for (char** e = environ; e && *e; e++) env.emplace_back(*e);
    return out(formatDebugEnv(env));
  };
  return c;
}

CommandPtr statCmd() {
  auto c = newDebugSub("stat", "Stat a file");
  c->ShortUsage = "larkspire debug stat <files...>";
  c->Exec = [](const base::Context&, const Args& args) -> base::Error {
    // A path that cannot be examined yields a text line rather than an error, so the remaining
    // paths are still shown; only a failed write ends the loop.
    for (const auto& p : args)
      if (base::Error err = out(debugStatText(p))) return err;
    return nullptr;
  };
  return c;
}

// The record is computed in this process by hostinfo::New(), without asking the daemon.
CommandPtr hostinfoCmd() {
  auto c = newDebugSub("hostinfo", "Print hostinfo");
  c->Exec = [](const base::Context&, const Args&) {
    return printJSON(*Stdout, hostinfo::New(), "  ", false);
  };
  return c;
}

CommandPtr forcePreferVARUCmd() {
  auto c = newDebugSub("force-prefer-varu",
                       "Prefer the given region ID if reachable (until restart, or 0 to clear)");
  c->Exec = [](const base::Context& ctx, const Args& args) -> base::Error {
    if (args.size() != 1) return base::NewError("expected exactly one integer argument");
    int64_t n = 0;
    const std::string& a = args[0];
    // The whole argument must be consumed: "12x" stops at the x and is refused, as are "+12" and "
    // 12", while "-1" parses. A number too large for 64 bits is reported through ec, with the same
    // message.
    auto [p, ec] = std::from_chars(a.data(), a.data() + a.size(), n);
    if (a.empty() || ec != std::errc() || p != a.data() + a.size())
      return base::Errorf("expected exactly one integer argument: %w",
                          base::Errorf("strconv.Atoi: parsing %q: invalid syntax", a));
    // The region travels as a JSON number in the request body, so region 12 is sent as the two
    // bytes "12".
    auto body = base::json::Marshal(n);
    if (!body) return base::Errorf("failed to marshal VARU region: %w", body.error());
    if (base::Error err = localClient().DebugActionBody(ctx, "force-prefer-varu", *body))
      return base::Errorf("failed to force preferred VARU: %w", err);
    return nullptr;
  };
  return c;
}

// Has three outcomes: an error when the request fails, a message with success when the daemon
// reloaded, and a message with exit status 1 when it reports no config mode.
CommandPtr reloadConfigCmd() {
  auto c = newDebugSub("reload-config", "Reload config");
  c->Exec = [](const base::Context& ctx, const Args&) -> base::Error {
    auto ok = localClient().ReloadConfig(ctx);
    if (!ok) return ok.error();
    if (*ok) return out("config reloaded\n");
    out("config mode not in use\n");
    // Carries the status without a further message, since the explanation has just been printed.
    // Scripts can thus tell this case from a real reload.
    return base::MakeError<exitStatusError>(1);
  };
  return c;
}

CommandPtr prefsCmd() {
  static bool pretty = false;
  auto c = newDebugSub("prefs", "Print prefs");
  c->Flags = newFlagSet("prefs", StartStderr);
  c->Flags->BoolVar(&pretty, "pretty", false, "if true, pretty-print output");
  c->Exec = [](const base::Context& ctx, const Args&) -> base::Error {
    auto p = localClient().GetPrefs(ctx);
    if (!p) return p.error();
    // The argument is the fixed word "windows" on every platform, so the pretty form does not vary
    // with the system this runs on.
    if (pretty) return out(p->Pretty("windows") + "\n");
    return printJSON(*Stdout, *p, "\t", true);
  };
  return c;
}

CommandPtr netmapCmd() {
  auto c = newDebugSub("netmap", "Print the current network map");
  c->Flags = newFlagSet("netmap", StartStderr);
  c->Exec = resultJSONSub("current-netmap", "\t", 5 * base::Second);
  return c;
}

CommandPtr setExpireCmd() {
  static base::Duration in;
  auto c = newDebugSub("set-expire", "Manipulate node key expiry for testing");
  c->ShortUsage = "larkspire debug set-expire --in=1m";
  c->Flags = newFlagSet("set-expire", StartStderr);
  c->Flags->DurationVar(&in, "in", base::Duration(),
                        "if non-zero, set node key to expire this duration from now");
  c->Exec = [](const base::Context& ctx, const Args& args) -> base::Error {
    // Zero is both the flag's default and the sign that it was not given, so an explicit --in=0
    // also gets the usage error. Negative durations are passed on to the daemon.
    if (!args.empty() || in == base::Duration())
      return base::NewError("usage: larkspire debug set-expire --in=<duration>");
    return localClient().DebugSetExpireIn(ctx, in);
  };
  return c;
}

CommandPtr devStoreSetCmd() {
  static bool danger = false;
  auto c = newDebugSub("dev-store-set", "Set a key/value pair during development");
  c->Flags = newFlagSet("dev-store-set", StartStderr);
  c->Flags->BoolVar(&danger, "danger", false, "accept danger");
  c->Exec = [](const base::Context& ctx, const Args& args) -> base::Error {
    // The argument count is checked before --danger, and both checks come before standard input is
    // read, so a refused call never waits for input.
    if (args.size() != 2)
      return base::NewError("usage: larkspire debug dev-store-set --danger <key> <value>");
    if (!danger) return base::NewError("this command is dangerous; use --danger to proceed");
    std::string value = args[1];
    // Input is taken whole, including a trailing newline: piping "x" from echo stores "x" plus the
    // newline. A value that is literally "-" can be given only this way.
    if (value == "-") {
      auto in = readAllStdin();
      if (!in) return in.error();
      value = std::move(*in);
    }
    return localClient().SetDevStoreKeyValue(ctx, args[0], value);
  };
  return c;
}

CommandPtr varuCmd() {
  auto c = newDebugSub("varu", "Test a VARU configuration");
  c->Exec = [](const base::Context& ctx, const Args& args) -> base::Error {
    if (args.size() != 1) return base::NewError("usage: larkspire debug varu <region>");
    auto r = localClient().DebugVARURegion(ctx, args[0]);
    if (!r) return r.error();
    return printJSON(ProcessStdout(), *r, " ", true);
  };
  return c;
}

CommandPtr resolveCmd() {
  static std::string network;
  auto c = newDebugSub("resolve", "Does a DNS lookup");
  c->ShortUsage = "larkspire debug resolve <hostname>";
  c->Flags = newFlagSet("resolve", StartStderr);
  c->Flags->StringVar(&network, "net", "ip", "network type to resolve (ip, ip4, ip6)");
  c->Exec = [](const base::Context& parent, const Args& args) -> base::Error {
    if (args.size() != 1) return base::NewError("usage: larkspire debug resolve <hostname>");
    // The lookup runs in this process, not in the daemon, and may take at most five seconds. The
    // --net value goes to LookupIP unchecked.
    auto [ctx, cancel] = base::WithTimeout(parent, 5 * base::Second);
    auto ips = base::net::LookupIP(ctx, network, args[0]);
    // Called before the result is examined so that both the error path and the normal path release
    // the timeout.
    cancel();
    if (!ips) return ips.error();
    std::string s;
    for (const auto& ip : *ips) s += ip.String() + "\n";
    return rawOut(s);
  };
  return c;
}

// The build record in JSON form.
struct buildSetting {
  std::string Key, Value;
  LK_RECORD(buildSetting, LK_FIELD(Key), LK_FIELD(Value));
};
// A local mirror of the build record in a form printJSON can marshal; buildInfoCmd copies the
// fields over one by one, so a new field has to be added in both places.
struct buildInfoJSON {
  std::string Path, Main;
  std::vector<buildSetting> Settings;
  LK_RECORD(buildInfoJSON, LK_FIELD(Path), LK_FIELD(Main), LK_FIELD(Settings));
};

CommandPtr buildInfoCmd() {
  auto c = newDebugSub("build-info", "Print the program's build record");
  c->Exec = [](const base::Context&, const Args&) -> base::Error {
    const auto& rec = base::ReadBuildRecord();
    if (!rec) return base::NewError("no build info embedded in this program");
    buildInfoJSON j{rec->Path, rec->MainModule, {}};
    for (const auto& [k, v] : rec->Settings) j.Settings.push_back({k, v});
    return printJSON(ProcessStdout(), j, "\t", false);
  };
  return c;
}

CommandPtr testRiskCmd() {
  static std::string accept;
  auto c = newDebugSub("test-risk", "Do a fake risky action");
  c->Flags = newFlagSet("test-risk", StartStderr);
  c->Flags->StringVar(&accept, "accept-risk", "", "comma-separated list of accepted risks");
  c->Exec = [](const base::Context&, const Args& args) -> base::Error {
    if (!args.empty()) return base::NewError("unexpected arguments");
    // An error here, such as a risk that was not accepted, ends the command before the line below
    // is printed, so that line shows that the check let the action through.
    if (base::Error err = presentRiskToUser("test-risk", "This is a test risky action.", accept))
      return err;
    return rawOut("did-test-risky-action\n");
  };
  return c;
}

CommandPtr statedirCmd() {
  auto c = newDebugSub("statedir", "Print the location of the state directory (if any)");
  c->Exec = [](const base::Context& ctx, const Args& args) -> base::Error {
    if (!args.empty()) return base::NewError("unexpected arguments");
    auto v = localClient().DebugResultJSON(ctx, "statedir");
    if (!v) return v.error();
    std::string dir;
    // Unmarshal yields an error, so the branch is taken on failure. The raw bytes go into the
    // message because the answer was not the JSON string expected.
    if (base::json::Unmarshal(v->bytes(), dir))
      return base::Errorf("got unexpected response from debug API: %v", v->bytes());
    // An empty string is turned into an error, so a successful run always prints a non-empty path.
    if (dir.empty()) return base::NewError("no statedir is set");
    return rawOut(dir + "\n");
  };
  return c;
}

}  // namespace

// Reads descriptor 0 until end of input with no size limit, keeping every byte, zero bytes
// included. On a read error the data gathered so far is discarded.
base::Result<std::string> readAllStdin() {
  std::string s;
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    // A signal can interrupt the read before data arrives; that is retried and not treated as a
    // failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Unexpected(base::NewError(strerror(errno)));
    if (n == 0) return s;
    s.append(buf, size_t(n));
  }
}

base::Error debugWrite(base::io::Writer& w, std::string_view s) {
  if (auto r = w.WriteString(s); r.err) return r.err;
  return nullptr;
}

std::string formatDebugEnv(const std::vector<std::string>& env) {
  std::string s;
  for (const auto& e : env) {
    // An entry without '=' makes find return npos, so the whole entry counts as the name.
    const std::string_view name = std::string_view(e).substr(0, e.find('='));
    // The comparison covers the full name: "OSTREL_JOIN_KEY=abc" prints as
    // "OSTREL_JOIN_KEY=[redacted]", while a longer name that merely starts the same way goes to
    // MaskAuthKeys like any other entry.
    if (name == "OSTREL_JOIN_KEY" || name == "BRACKWOOD_JOIN_KEY")
      s += std::string(name) + "=[redacted]\n";
    else
      s += MaskAuthKeys(e) + "\n";
  }
  return s;
}

std::string debugStatText(const std::string& path) {
  struct stat st {};
  // lstat describes a symbolic link itself, so a link to a directory is shown as a link and its
  // target is not listed.
  if (::lstat(path.c_str(), &st) != 0) {
    // The errno text is copied at once, before later calls can change errno. Its first letter is
    // then lowered, turning "No such file" into "no such file".
    std::string why = strerror(errno);
    if (!why.empty()) why[0] = char(std::tolower(uint8_t(why[0])));
    return base::Sprintf("%s: lstat %s: %s\n", path, path, why);
  }
  std::string s = base::Sprintf("%s: %s, %d\n", path, modeString(st.st_mode), int64_t(st.st_size));
  if (!S_ISDIR(st.st_mode)) return s;
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overloads keep an unreadable directory from throwing; the listing ends there
  // and the names read so far are still printed.
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // Directory iteration has no defined order, so sorting makes the output repeatable and decides
  // which names survive the cut below.
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i < names.size(); i++) {
    // Index 25 exists only when there are more than 25 names: exactly 25 are listed in full, while
    // 26 give 25 names and the "..." line.
    if (i == 25) return s + "  ...\n";
    s += "  - " + names[i] + "\n";
  }
  return s;
}

std::shared_ptr<Command> debugCmd() {
  auto c = std::make_shared<Command>();
  c->Name = "debug";
  c->ShortUsage = "larkspire debug <debug-flags | subcommand>";
  c->ShortHelp = "Debug commands";
  c->LongHelp =
      "HIDDEN: \"larkspire debug\" contains misc debug facilities; it is not a stable interface.";
  // Clears values left by an earlier parse, so that a newly built tree does not inherit them. This
  // also affects a tree built before, since both share debugArgs.
  debugArgs = debugArgsT{};
  c->Flags = newFlagSet("debug", StartStderr);
  c->Flags->StringVar(&debugArgs.file, "file", "", "get, delete:NAME, or NAME");
  c->Flags->StringVar(&debugArgs.cpuFile, "cpu-profile", "",
                      "if non-empty, grab a CPU profile for --profile-seconds seconds and write "
                      "it to this file; - for stdout");
  c->Flags->StringVar(
      &debugArgs.memFile, "mem-profile", "",
      "if non-empty, grab a memory profile and write it to this file; - for stdout");
  c->Flags->IntVar(&debugArgs.cpuSec, "profile-seconds", 15,
                   "number of seconds to run a CPU profile for, when --cpu-profile is non-empty");
  c->Exec = runDebug;

  // Built ahead of the list below because its Exec has to be assigned after newDebugSub returns,
  // which an initializer list entry cannot do inline.
  auto controlKnobs = newDebugSub("control-knobs", "See current control knobs");
  controlKnobs->Exec = resultJSONSub("control-knobs", "  ");
  auto peerRelayServers =
      newDebugSub("peer-relay-servers", "Print the current set of candidate peer relay servers");
  peerRelayServers->Exec = resultJSONSub("peer-relay-servers", "  ");

  c->Subcommands = {
      varuMapCmd(),
      componentLogsCmd(),
      daemonTasksCmd(),
      debugDaemonLogsCmd(),
      debugBusEventsCmd(),
      debugBusGraphCmd(),
      debugBusQueuesCmd(),
      debugMetricsCmd(),
      envCmd(),
      statCmd(),
      hostinfoCmd(),
      debugLocalCredsCmd(),
      debugLocalAPICmd(),
      actionSub("restun", "restun", "Force a magicsock restun"),
      actionSub("rebind", "rebind", "Force a magicsock rebind"),
      actionSub("rotate-disco-key", "rotate-disco-key", "Rotate the discovery key"),
      actionSub("varu-set-on-demand", "varu-set-homeless",
                "Enable VARU on-demand mode (breaks reachability)"),
      actionSub("varu-unset-on-demand", "varu-unset-homeless", "Disable VARU on-demand mode"),
      actionSub("break-tcp-conns", "break-tcp-conns",
                "Break any open TCP connections from the daemon"),
      actionSub("break-varu-conns", "break-varu-conns",
                "Break any open VARU connections from the daemon"),
      actionSub("pick-new-varu", "pick-new-varu",
                "Switch to some other random VARU home region for a short time"),
      forcePreferVARUCmd(),
      actionSub("force-netmap-update", "force-netmap-update",
                "Force a full no-op netmap update (for load testing)"),
      reloadConfigCmd(),
      controlKnobs,
      prefsCmd(),
      debugWatchVAVCmd(),
      netmapCmd(),
      debugViaCmd(),
      debugLK2021Cmd(),
      setExpireCmd(),
      devStoreSetCmd(),
      varuCmd(),
      debugCaptureCmd(),
      debugPortmapCmd(),
      debugPeerEndpointChangesCmd(),
      debugDialTypesCmd(),
      resolveCmd(),
      buildInfoCmd(),
      peerRelayServers,
      testRiskCmd(),
      statedirCmd(),
      debugPeerRelaySessionsCmd(),
      actionSub("clear-netmap-cache", "clear-netmap-cache",
                "Remove and discard cached network maps (if any)"),
  };
  return c;
}

}  // namespace cmd::larkspire::cli
