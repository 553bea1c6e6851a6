/*
 * Runs the command line from raw arguments to an exit code. Main installs the output writers and
 * calls RunWithContext, which normalises the arguments, builds a new command tree, parses and runs
 * it; Main then turns the returned error into a status. Commands share the global writers and the
 * one daemon client, so whoever redirects a writer must restore it before the replacement is
 * destroyed. The rest renders help, walks the tree, and masks auth keys in text that may quote
 * arguments.
 */
#include "cmd/larkspire/cli/cli.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "client/local/connect_error.h"
#include "envknob/envknob.h"

namespace cmd::larkspire::cli {

// Plain pointers that own nothing. Main points them at writers that live only as long as its call,
// and sets them back before returning.
base::io::Writer* Stdout = &ProcessStdout();
base::io::Writer* Stderr = &ProcessStderr();
std::function<void(Command&)> rootCmdHook;

feature::Hook<base::Error(const base::Error&)> HookFixLarkspiredConnectError;

namespace {
// Installs the default hook during static initialisation. The hook object is defined above in the
// same file, so it is already constructed by then.
const bool kConnectErrorHookSet = [] {
  HookFixLarkspiredConnectError.Set(client::local::fixLarkspiredConnectErrorImpl);
  return true;
}();
}  // namespace

base::Error fixLarkspiredConnectError(const base::Error& err) {
  if (auto f = HookFixLarkspiredConnectError.GetOk()) return (*f)(err);
  return err;
}

// The flag says whether colour may be used. A redirected Stdout, such as a test buffer or Main's
// rebranding writer, never gets colour, even on a terminal. An empty NO_COLOR counts as unset.
std::pair<base::io::Writer*, bool> colorableOutput() {
  if (Stdout != &ProcessStdout()) return {Stdout, false};
  const char* noColor = std::getenv("NO_COLOR");
  // A terminal needs no translation of colour sequences here: standard output itself is the
  // colour-capable writer.
  if ((noColor == nullptr || *noColor == '\0') && ::isatty(1)) return {Stdout, true};
  return {Stdout, false};
}

// One client for the whole process, created on first use; a change to it, such as a test's
// transport, affects all callers.
client::local::Client& localClient() {
  static client::local::Client c;
  return c;
}

namespace {

bool keyChar(char c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Marks a command or flag as left out of listings. A hidden command still shows its own help, with
// this prefix cut off.
constexpr std::string_view kHidden = "HIDDEN: ";

std::string usageFuncOpt(const Command& c, bool withDefaults) {
  std::string b;
  if (!c.ShortHelp.empty()) b += c.ShortHelp + "\n\n";
  b += "USAGE\n";
  if (c.ShortUsage.empty()) {
    b += "  " + c.Name + "\n";
  } else {
    b += "  ";
    for (char ch : c.ShortUsage) b += ch == '\n' ? std::string("\n  ") : std::string(1, ch);
    b += "\n";
  }
  b += "\n";
  std::string_view help = c.LongHelp;
  if (help.starts_with(kHidden)) help.remove_prefix(kHidden.size());
  if (!help.empty()) b += std::string(help) + "\n\n";
  if (!c.Subcommands.empty()) {
    b += "SUBCOMMANDS\n";
    std::string t;
    for (auto& s : c.Subcommands)
      if (!s->LongHelp.starts_with(kHidden)) t += "  " + s->Name + "\t" + s->ShortHelp + "\n";
    b += TabAlign(t) + "\n";
  }
  if (c.Flags && !c.Flags->Empty()) {
    b += "FLAGS\n";
    for (Flag* f : c.Flags->Sorted()) {
      if (f->Usage.starts_with(kHidden)) continue;
      std::string usage = f->Usage, word = "value";
      // A backquoted word in the usage names the flag's value: "the `path` to read" gives "--name
      // path" and the text "the path to read". Without a closing backquote the text stays
      // unchanged and the word is "value".
      if (auto a = usage.find('`'); a != std::string::npos) {
        if (auto e = usage.find('`', a + 1); e != std::string::npos) {
          word = usage.substr(a + 1, e - a - 1);
          usage = usage.substr(0, a) + word + usage.substr(e + 1);
        }
      }
      if (f->value->IsBoolFlag())
        b += "  --" + f->Name + ", --" + f->Name + "=false";
      else
        b += "  --" + f->Name + " " + word;
      b += "\n    \t";
      for (char ch : usage) b += ch == '\n' ? std::string("\n    \t") : std::string(1, ch);
      if (withDefaults && !f->DefValue.empty() &&
          !(f->Name == "socket" && f->DefValue.starts_with("\\\\.\\pipe\\ProtectedPrefix\\")))
        b += " (default " + f->DefValue + ")";
      b += "\n";
    }
    b += "\n";
  }
  return std::string(trimSpace(b));
}

// Visits a command before its subcommands. False from visit stops the whole walk, not just this
// branch; parents is then left unpopped, which is harmless because walkCommands discards it.
bool walk(Command& c, std::vector<Command*>& parents,
          const std::function<bool(const cmdWalk&)>& visit) {
  if (!visit(cmdWalk{&c, parents})) return false;
  parents.push_back(&c);
  for (auto& s : c.Subcommands)
    if (!walk(*s, parents, visit)) return false;
  parents.pop_back();
  return true;
}

}  // namespace

// Keeps the prefix and overwrites each following letter, digit or hyphen with X, so the length
// stays the same: "ab-1 z" after a prefix becomes "XXXX z". The search resumes after the masked
// run, so several keys in one text are all handled.
std::string MaskAuthKeys(std::string_view s) {
  std::string out(s);
  for (size_t i = out.find(kAuthKeyPrefix); i != std::string::npos;
       i = out.find(kAuthKeyPrefix, i)) {
    i += kAuthKeyPrefix.size();
    while (i < out.size() && keyChar(out[i])) out[i++] = 'X';
  }
  return out;
}

// Each write is masked separately, so a key has to arrive whole in one call. Masking keeps the
// length, so the byte count still fits the caller's input.
base::io::IoResult sanitizeWriter::Write(std::span<const uint8_t> p) {
  return w_->WriteString(MaskAuthKeys({reinterpret_cast<const char*>(p.data()), p.size()}));
}

// Rewrites old flag spellings with one or two dashes: "-authkey=abc" becomes "--auth-key=abc". An
// argument without a dash gets an empty name, which matches no row.
std::vector<std::string> CleanUpArgs(const std::vector<std::string>& args) {
  struct Row {
    std::string_view from, to;
  };
  static constexpr Row kRows[] = {{"authkey", "--auth-key"},
                                  {"posture-checking", "--report-posture"}};
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const std::string& a : args) {
    std::string r = a;
    std::string_view name = a;
    if (name.starts_with("--"))
      name.remove_prefix(2);
    else if (name.starts_with("-"))
      name.remove_prefix(1);
    else
      name = {};
    for (const Row& row : kRows) {
      if (name == row.from) {
        r = row.to;
        break;
      }
      // The "=" must follow directly, so a longer flag that merely begins with an old name is not
      // rewritten.
      if (name.starts_with(row.from) && name.size() > row.from.size() &&
          name[row.from.size()] == '=') {
        r = std::string(row.to) + std::string(name.substr(row.from.size()));
        break;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

namespace {
// The product's words for the fatal message, set by Main.
std::function<std::string(std::string_view)>& fatalRebrand() {
  static std::function<std::string(std::string_view)> f;
  return f;
}
}  // namespace

std::string rebrandOutput(std::string_view s) {
  return fatalRebrand() ? fatalRebrand()(s) : std::string(s);
}

int Main(const std::vector<std::string>& args, const MainHooks& hooks, base::io::Writer& procOut,
         base::io::Writer& procErr) {
  fatalRebrand() = hooks.rebrandText;
  std::unique_ptr<base::io::Writer> errW = hooks.rebrandWriter(&procErr), outW;
  Stderr = errW.get();
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  // The text "json" anywhere in the arguments, even in a file name, leaves standard output
  // unrebranded, so that machine-readable output is not altered.
  if (joined.find("json") == std::string::npos) {
    outW = hooks.rebrandWriter(&procOut);
    Stdout = outW.get();
  } else {
    Stdout = &procOut;
  }
  base::Error err = RunWithContext(base::Background(), args);
  // errW and outW are destroyed on return, so the globals must stop pointing at them first.
  Stdout = &ProcessStdout();
  Stderr = &ProcessStderr();
  if (!err) return 0;
  // An exit-status error sets only the code; no message is printed for it here.
  if (auto code = ExitStatus(err)) return *code;
  // Keys given on the command line may be quoted back in an error: masked like flag errors.
  procErr.WriteString(MaskAuthKeys(hooks.rebrandText(err.String())) + "\n");
  return 1;
}

std::function<void()> beforeFatalExit;

void fatalMessage(std::string msg) {
  if (msg.empty() || msg.back() != '\n') msg += '\n';
  // Keys first: the rebranded text could no longer be recognised as one.
  msg = MaskAuthKeys(msg);
  if (fatalRebrand()) msg = fatalRebrand()(msg);
  ProcessStderr().WriteString(msg);
  static std::atomic<bool> once{false};
  // The exchange lets the hook run once at most, even if two threads fail together or the hook
  // itself ends up here.
  if (beforeFatalExit && !once.exchange(true)) beforeFatalExit();
  std::exit(1);
}

std::string usageFunc(const Command& c) { return usageFuncOpt(c, true); }
std::string usageFuncNoDefaultValues(const Command& c) { return usageFuncOpt(c, false); }

void walkCommands(Command& root, const std::function<bool(const cmdWalk&)>& visit) {
  std::vector<Command*> parents;
  walk(root, parents, visit);
}

// Finds c by address, not by name, and joins its ancestors' names, as in "larkspire cert". A
// command outside the tree gives its bare name.
std::string fullCmd(Command& root, const Command& c) {
  std::string out = c.Name;
  walkCommands(root, [&](const cmdWalk& w) {
    if (w.cmd != &c) return true;
    out.clear();
    for (Command* p : w.parents) out += p->Name + " ";
    out += c.Name;
    return false;
  });
  return out;
}

base::Error onceFlagValue::Set(std::string_view text) {
  if (set) return base::NewError("flag provided multiple times");
  // Set before parsing, so a first value that fails to parse also counts as given.
  set = true;
  return v_->Set(text);
}

void noDupFlagify(Command& root) {
  walkCommands(root, [](const cmdWalk& w) {
    if (!w.cmd->Flags) return true;
    for (Flag* f : w.cmd->Flags->Sorted())
      f->value = std::make_unique<onceFlagValue>(std::move(f->value));
    return true;
  });
}

// Separate from Stderr, so Main's replacement of that writer doesn't reach flag sets built with
// this one.
base::io::Writer* StartStderr = &ProcessStderr();

std::unique_ptr<FlagSet> newFlagSet(std::string name, base::io::Writer* out) {
  return std::make_unique<FlagSet>(std::move(name), ErrorHandling::kExit, out);
}

std::shared_ptr<Command> subCmd(std::string name, std::string usage, std::string help, RunFunc f) {
  auto c = std::make_shared<Command>();
  c->Name = std::move(name);
  c->ShortUsage = std::move(usage);
  c->ShortHelp = std::move(help);
  // Uses c->Name because name has already been moved from.
  c->Flags = newFlagSet(c->Name, Stderr);
  c->Exec = std::move(f);
  return c;
}

base::Error RunWithContext(const base::Context& ctx, std::vector<std::string> args) {
  args = CleanUpArgs(args);
  // Applies only to a sole argument: "-V" becomes "version", but "up help" is left as it is.
  if (args.size() == 1) {
    if (args[0] == "help") args[0] = "--help";
    if (args[0] == "--version" || args[0] == "-V") args[0] = "version";
  }
  // Shared with the handler, which is kept after this call returns; it limits the warning to one
  // per run.
  auto warned = std::make_shared<std::atomic<bool>>(false);
  client::local::SetVersionMismatchHandler(
      [warned](std::string_view mine, std::string_view theirs) {
        if (warned->exchange(true)) return;
        Stderr->WriteString(base::Sprintf(
            "Warning: client version %q != larkspired server version %q\n", mine, theirs));
      });

  std::unique_ptr<Command> root = newRootCmd();
  if (auto err = root->Parse(args)) {
    Command* sel = root->selected;
    if (err == ErrHelp) return nullptr;
    if (auto* st = base::As<exitStatusError>(err)) return st->code == 0 ? nullptr : err;
    // A command without Exec only groups others, so the parse error is replaced by one that names
    // the unknown subcommand or lists the available ones.
    if (sel && !sel->Exec) {
      if (sel->Subcommands.empty()) return err;
      if (!root->selectedArgs.empty())
        return base::Errorf("%s: unknown subcommand: %s", fullCmd(*root, *sel),
                            root->selectedArgs.front());
      std::string names;
      for (auto& s : sel->Subcommands) names += (names.empty() ? "" : ", ") + s->Name;
      return base::Errorf("%s: missing subcommand: %s", fullCmd(*root, *sel), names);
    }
    if (sel && sel->Flags && sel->Flags->Handling() == ErrorHandling::kContinue)
      return base::Errorf("error parsing commandline arguments: %w", err);
    return err;
  }
  // Checked after parsing, so the arguments must be valid; help is then printed for the whole tree
  // and no command runs.
  if (envknob::Bool("LK_DUMP_HELP")) {
    walkCommands(*root, [](const cmdWalk& w) {
      Command& c = *w.cmd;
      if (!c.Flags) c.Flags = std::make_unique<FlagSet>(c.Name, ErrorHandling::kContinue);
      ProcessStdout().WriteString("===\n" + (c.Usage ? c.Usage(c) : DefaultUsageFunc(c)) + "\n");
      return true;
    });
    return nullptr;
  }
  base::Error err = root->Run(ctx);
  if (err == ErrHelp) return nullptr;
  return err;
}

}  // namespace cmd::larkspire::cli
