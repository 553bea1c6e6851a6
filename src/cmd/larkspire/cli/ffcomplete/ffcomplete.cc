/*
 * Keeps the completers registered for commands and flags, and adds the "completion" command to a
 * tree. Args and Flag fill two process-wide maps, which the engine reads through argCompleter and
 * flagCompleter. The per-shell subcommands print a script holding a request line; the script later
 * runs the program with that line, which reaches "__complete", calls Complete on the same root and
 * prints the candidates and a directive. Flags must be defined before a completer is attached to
 * them, and the root must outlive the commands that Inject adds, since they keep a plain pointer
 * to it.
 */
#include "cmd/larkspire/cli/ffcomplete/ffcomplete.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/io/io.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/ffcomplete/internal.h"

namespace cmd::larkspire::cli::ffcomplete {
namespace {

struct argEntry {
  std::weak_ptr<Command> alive;  // a later command built at the same address is not this one
  CompleteFunc f;
};
// Keyed by address, which may be reused, so an entry counts only after its weak pointer has been
// checked. The map has no lock.
std::map<const Command*, argEntry>& argCompleters() {
  static std::map<const Command*, argEntry> m;
  return m;
}
// Flags are held by unique_ptr, so there is no shared owner to watch; the token inside
// trackedValue stands in for one.
struct flagEntry {
  std::weak_ptr<void> alive;  // expires with the flag
  CompleteFunc f;
};
std::map<const cli::Flag*, flagEntry>& flagCompleters() {
  static std::map<const cli::Flag*, flagEntry> m;
  return m;
}

// Drops the entries of commands and flags that are gone: a tree built again registers anew.
template <class M>
void pruneExpired(M& m) {
  // Runs at each registration, so the maps don't grow as trees are built and dropped.
  std::erase_if(m, [](const auto& e) { return e.second.alive.expired(); });
}

// The flag's value, unchanged, carrying a token that lives as long as the flag.
class trackedValue final : public cli::Value {
 public:
  explicit trackedValue(std::unique_ptr<cli::Value> v) : v_(std::move(v)) {}
  base::Error Set(std::string_view text) override { return v_->Set(text); }
  std::string String() const override { return v_->String(); }
  bool IsBoolFlag() const override { return v_->IsBoolFlag(); }
  std::string KindWord() const override { return v_->KindWord(); }
  // The map holds only a weak pointer to it, so it expires as soon as this value is destroyed,
  // with its flag or when the flag's value is replaced.
  std::shared_ptr<void> token = std::make_shared<char>();

 private:
  std::unique_ptr<cli::Value> v_;
};

// Open only while a "__complete" request runs; -1 means debug lines are dropped.
int debugFD = -1;

struct compOpts {
  bool showFlags = true;
  bool showDescs = true;
};

// The flags write through pointers into o, so o must live as long as the set is used. The callers
// ensure this by capturing the shared options in the command's Exec.
std::unique_ptr<FlagSet> optsFlagSet(const std::string& name, compOpts& o) {
  auto fs = std::make_unique<FlagSet>(name, ErrorHandling::kContinue);
  fs->BoolVar(&o.showFlags, "flags", true, "Suggest flag completions with subcommands");
  fs->BoolVar(&o.showDescs, "descs", true,
              "Include flag, subcommand, and other descriptions in completions");
  return fs;
}

// The request a script sends: the request command and the generator's flags as generated.
std::string compCmd(FlagSet& fs) {
  // Sorted goes by name, so --descs comes before --flags. The closing "--" ends the request's own
  // flags; without it a word to complete such as "--host" would be parsed as a flag of
  // "__complete".
  std::string s = "completion __complete";
  for (cli::Flag* f : fs.Sorted()) s += " --" + f->Name + "=" + f->value->String();
  return s + " --";
}

// n is the root's name when Inject runs; a later rename doesn't change this text, though it does
// change the scripts.
std::string longHelp(const std::string& n) {
  return "To load completions:\n"
         "\n"
         "Bash:\n"
         "\n"
         "  $ . <( " +
         n +
         " completion bash )\n"
         "\n"
         "  # To load completions for each session, execute once:\n"
         "  # Linux:\n"
         "  $ " +
         n + " completion bash > /etc/bash_completion.d/" + n +
         "\n"
         "  # macOS:\n"
         "  $ " +
         n + " completion bash > $(brew --prefix)/etc/bash_completion.d/" + n +
         "\n"
         "\n"
         "Zsh:\n"
         "\n"
         "  # If shell completion is not already enabled in your environment,\n"
         "  # you will need to enable it.  You can execute the following once:\n"
         "\n"
         "  $ echo \"autoload -U compinit; compinit\" >> ~/.zshrc\n"
         "\n"
         "  # To load completions for each session, execute once:\n"
         "  $ " +
         n + " completion zsh > \"${fpath[1]}/_" + n +
         "\"\n"
         "\n"
         "  # You will need to start a new shell for this setup to take effect.\n"
         "\n"
         "fish:\n"
         "\n"
         "  $ " +
         n +
         " completion fish | source\n"
         "\n"
         "  # To load completions for each session, execute once:\n"
         "  $ " +
         n + " completion fish > ~/.config/fish/completions/" + n +
         ".fish\n"
         "\n"
         "PowerShell:\n"
         "\n"
         "  PS> " +
         n +
         " completion powershell | Out-String | Invoke-Expression\n"
         "\n"
         "  # To load completions for every new session, run:\n"
         "  PS> " +
         n + " completion powershell > " + n +
         ".ps1\n"
         "  # and source this file from your PowerShell profile.";
}

using scriptFunc = base::Error (*)(base::io::Writer&, const std::string& name,
                                   const std::string& varName, const std::string& req);

}  // namespace

namespace internal {

// The pointer leads into the map and holds until the entry is replaced or pruned, so it should be
// used at once and not stored.
const CompleteFunc* argCompleter(const Command* c) {
  auto it = argCompleters().find(c);
  // lock() gives null for a command that is gone, which never equals a live c, so a new command at
  // a reused address doesn't inherit the old completer.
  if (it == argCompleters().end() || it->second.alive.lock().get() != c) return nullptr;
  return &it->second.f;
}

const CompleteFunc* flagCompleter(const cli::Flag* f) {
  auto it = flagCompleters().find(f);
  if (it == flagCompleters().end() || it->second.alive.expired()) return nullptr;
  return &it->second.f;
}

// Lets Parse report a failure as a plain error, without printing into the user's prompt. The
// settings are not restored, so the set stays silent for the rest of its life.
void prepareForCompletion(FlagSet& fs) {
  fs.SetHandling(ErrorHandling::kContinue);
  fs.SetOutput(&base::io::Discard);
  fs.Usage = nullptr;
}

void debugLine(const std::source_location& at, std::string_view msg) {
  if (debugFD < 0) return;
  std::string_view file = at.file_name();
  if (auto s = file.rfind('/'); s != std::string_view::npos) file.remove_prefix(s + 1);
  std::string line = "debug: " + std::string(file) + ":" + std::to_string(at.line()) + ": ";
  line += msg;
  // back() is valid because the line holds at least the "debug: " prefix.
  if (line.back() != '\n') line += '\n';
  (void)!::write(debugFD, line.data(), line.size());
}

}  // namespace internal

// Needs the shared pointer, not a reference, to be able to watch the command's lifetime. A second
// call for the same command replaces its completer.
void Args(const std::shared_ptr<Command>& cmd, CompleteFunc f) {
  pruneExpired(argCompleters());
  argCompleters()[cmd.get()] = argEntry{cmd, std::move(f)};
}

// The flag must already be in fs. An unknown name is a mistake in building the tree, so the
// program stops at once instead of quietly completing nothing.
void Flag(FlagSet& fs, std::string_view name, CompleteFunc f) {
  cli::Flag* fl = fs.Lookup(name);
  if (!fl) {
    ProcessStderr().WriteString("ffcomplete.Flag: flag " + std::string(name) + " not found\n");
    std::abort();
  }
  // The original value moves inside the wrapper, which forwards each call to it, so parsing and
  // usage text behave as before. Attaching again wraps once more, and the newer completer wins.
  auto tracked = std::make_unique<trackedValue>(std::move(fl->value));
  // Taken before the wrapper is moved into the flag, as tracked is null afterwards.
  std::weak_ptr<void> alive = tracked->token;
  fl->value = std::move(tracked);
  pruneExpired(flagCompleters());
  flagCompleters()[fl] = flagEntry{std::move(alive), std::move(f)};
}

std::string LastArg(const std::vector<std::string>& args) {
  return args.empty() ? std::string() : args.back();
}

// The words live in the returned function, and their order is kept. With {"on", "off"}, "o" offers
// both, "of" only "off", and a blank word everything. The match is case-sensitive.
CompleteFunc Fixed(std::vector<std::string> words) {
  return [words = std::move(words)](const std::vector<std::string>& args) {
    Candidates c;
    c.directive = compshell::ShellCompDirectiveNoFileComp;
    const std::string last = LastArg(args);
    for (const auto& w : words)
      if (w.starts_with(last)) c.words.push_back(w);
    return base::Result<Candidates>(std::move(c));
  };
}

// Call it on a root that already has its name, as the help texts copy it here; the generated
// scripts read it again when they run.
void Inject(Command& root, const std::function<void(Command&)>& hide, UsageFunc usage) {
  const std::string name = root.Name;
  Command* rootp = &root;

  auto completion = std::make_shared<Command>();
  completion->Name = "completion";
  completion->ShortUsage = name + " completion <shell> [--flags] [--descs]";
  completion->ShortHelp = "Shell tab-completion scripts";
  completion->LongHelp = longHelp(name);
  // Lists the script generators only: the request command is for the scripts.
  completion->Usage = [usage](const Command& c) {
    Command shown;
    shown.Name = c.Name;
    shown.ShortUsage = c.ShortUsage;
    shown.ShortHelp = c.ShortHelp;
    shown.LongHelp = c.LongHelp;
    for (const auto& s : c.Subcommands)
      if (!s->Name.starts_with("__")) shown.Subcommands.push_back(s);
    return usage(shown);
  };
  // A plain pointer, because a shared one stored in the command's own Exec would form a cycle and
  // keep the command alive for good.
  completion->Exec = [c = completion.get()](const base::Context&,
                                            const std::vector<std::string>&) -> base::Error {
    Stderr->WriteString(c->Usage(*c) + "\n");
    return nullptr;
  };

  struct shell {
    const char* name;
    std::string usage;
    const char* help;
    scriptFunc write;
  };
  // The small functions give the four writers one signature: bash and zsh ignore the variable
  // name, and fish takes it ahead of the program name.
  const shell shells[] = {
      {"bash", ". <( " + name + " completion bash )", "Generate bash shell completion script",
       [](base::io::Writer& w, const std::string& n, const std::string&, const std::string& r) {
         return compshell::ScriptBash(w, n, r);
       }},
      {"zsh", ". <( " + name + " completion zsh )", "Generate zsh shell completion script",
       [](base::io::Writer& w, const std::string& n, const std::string&, const std::string& r) {
         return compshell::ScriptZsh(w, n, r);
       }},
      {"fish", name + " completion fish | source", "Generate fish shell completion script",
       [](base::io::Writer& w, const std::string& n, const std::string& v, const std::string& r) {
         return compshell::ScriptFish(w, v, n, r);
       }},
      {"powershell", name + " completion powershell | Out-String | Invoke-Expression",
       "Generate powershell completion script",
       [](base::io::Writer& w, const std::string& n, const std::string& v, const std::string& r) {
         return compshell::ScriptPowershell(w, n, v, r);
       }},
  };
  for (const shell& sh : shells) {
    // Fresh options for each shell, so a flag given to one generator doesn't affect another.
    auto opts = std::make_shared<compOpts>();
    auto c = std::make_shared<Command>();
    c->Name = sh.name;
    c->ShortUsage = sh.usage;
    c->ShortHelp = sh.help;
    c->Usage = usage;
    c->Flags = optsFlagSet(sh.name, *opts);
    // opts is captured only to keep alive the variables that the flags point to; their values are
    // read through the flag set. c is a plain pointer to avoid a cycle.
    c->Exec = [opts, c = c.get(), rootp, write = sh.write](const base::Context&,
                                                           const std::vector<std::string>&) {
      // Named as the program is when the script is made, after rebranding: a script's
      // functions and variables carry the name users know.
      std::string varName = rootp->Name;
      // "my-tool" becomes "my_tool"; characters other than "-" and ":" pass unchanged.
      for (char& ch : varName)
        if (ch == '-' || ch == ':') ch = '_';
      // Reads the flags at run time, so a choice such as --descs=false given here is written into
      // the script and sent with each of its requests.
      return write(ProcessStdout(), rootp->Name, varName, compCmd(*c->Flags));
    };
    completion->Subcommands.push_back(std::move(c));
  }

  auto opts = std::make_shared<compOpts>();
  auto req = std::make_shared<Command>();
  req->Name = "__complete";
  req->ShortUsage = name + " completion __complete -- <args to complete...>";
  req->ShortHelp = "Tab-completion suggestions for interactive shells";
  req->Usage = usage;
  req->Flags = optsFlagSet("completion", *opts);
  req->Exec = [opts, rootp](const base::Context&,
                            const std::vector<std::string>& args) -> base::Error {
    // Debug output goes to a file because standard output is the answer the script reads. An unset
    // or empty variable turns it off.
    if (const char* path = std::getenv("BASH_COMP_DEBUG_FILE"); path && *path) {
      // Appends, since each request is a new process and its lines should follow the earlier ones.
      // A new file is readable and writable by its owner only.
      int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0)
        return base::Errorf("opening debug file: %w",
                            base::NewError(std::string(path) + ": " + std::strerror(errno)));
      debugFD = fd;
    }
    internal::debugf("request: %d words", int(args.size()));
    auto r = Complete(*rootp, args, opts->showFlags, opts->showDescs);
    std::string out;
    if (r) {
      // One candidate per line, then the directive after a colon: "on" and "off" with directive 4
      // are sent as "on\noff\n:4\n". Complete has already removed line breaks from the candidates,
      // so each stays on its line.
      for (const auto& w : r->words) out += w + "\n";
      out += ":" + std::to_string(r->directive) + "\n";
      internal::debugf("%d candidates, %s", int(r->words.size()),
                       compshell::DirectiveString(r->directive));
    } else {
      // A failed request still sends a directive line, ":1", so the script is told to offer
      // nothing; the error itself is returned below, after the output is written.
      out += ":" + std::to_string(compshell::ShellCompDirectiveError) + "\n";
      internal::debugf("failed: %v", r.error());
    }
    auto w = ProcessStdout().WriteString(out);
    if (debugFD >= 0) {
      ::close(debugFD);
      // Reset together with the close, or a later debug line would go to a closed descriptor.
      debugFD = -1;
    }
    // The completion error takes precedence over a failed write.
    if (!r) return r.error();
    return w.err;
  };
  // Must run before the move below, which leaves req null.
  hide(*req);
  completion->Subcommands.push_back(std::move(req));
  root.Subcommands.push_back(std::move(completion));
}

}  // namespace cmd::larkspire::cli::ffcomplete
