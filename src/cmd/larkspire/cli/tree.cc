// The command tree: the root, its flags and the engine's commands in their fixed order.
#include <memory>

#include "base/time.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/debug.h"
#include "cmd/larkspire/cli/diag.h"
#include "cmd/larkspire/cli/ffcomplete/ffcomplete.h"
#include "cmd/larkspire/cli/profiles.h"
#include "cmd/larkspire/cli/setget.h"
#include "cmd/larkspire/cli/status.h"
#include "cmd/larkspire/cli/up.h"
#include "cmd/larkspire/cli/whois.h"
#include "cmd/larkspire/cli/withheld.h"

namespace cmd::larkspire::cli {
namespace {

using CommandPtr = std::shared_ptr<Command>;

}  // namespace

std::unique_ptr<Command> newRootCmd() {
  auto root = std::make_unique<Command>();
  static bool jsonDocs = false;
  jsonDocs = false;
  root->Flags = std::make_unique<FlagSet>("larkspire", ErrorHandling::kExit, Stderr);
  root->Flags->Func("socket", "path to larkspired socket", [](std::string_view path) {
    localClient().Socket = std::string(path);
    localClient().UseSocketOnly = true;
    return base::Error();
  });
  root->Flags->Lookup("socket")->DefValue = localClient().Socket.empty()
                                                ? std::string(client::local::kDefaultPipePath)
                                                : localClient().Socket;
  root->Flags->BoolVar(&jsonDocs, "json-docs", false,
                       "HIDDEN: print JSON-encoded docs for all subcommands and flags");

  // The engine's root list; entries this build lacks (or whose builder hook is unset) are left
  // out, the rest keep their order.
  for (CommandPtr c :
       {upCmd(),     downCmd(),      setCmd(),       getCmd(),      loginCmd(),      logoutCmd(),
        switchCmd(), configureCmd(), syspolicyCmd(), netcheckCmd(), routecheckCmd(), ipCmd(),
        dnsCmd(),    statusCmd(),    metricsCmd(),   pingCmd(),     ncCmd(),         sshCmd(),
        funnelCmd(), serveCmd(),     serviceCmd(),   versionCmd(),  fileCmd(),       bugreportCmd(),
        certCmd(),   lockCmd(),      licensesCmd(),  exitNodeCmd(), whoisCmd(),      whoamiCmd(),
        debugCmd(),  driveCmd(),     idTokenCmd(),   systrayCmd(),  appcRoutesCmd(), waitCmd()})
    if (c) root->Subcommands.push_back(std::move(c));

  root->Name = "larkspire";
  root->ShortUsage = "larkspire [flags] <subcommand> [command flags]";
  root->ShortHelp = "The easiest, most secure way to use WireGuard.";
  root->LongHelp =
      "For help on subcommands, add --help after: \"larkspire status --help\".\n\n"
      "This CLI is still under active development. Commands and flags will\n"
      "change in the future.";
  root->Exec = [r = root.get()](const base::Context&,
                                const std::vector<std::string>& args) -> base::Error {
    if (jsonDocs) return printJSONDocs(*r);
    if (args.empty()) return ErrHelp;
    return base::Errorf("larkspire: unknown subcommand: %s", args.front());
  };

  wrapTreeOutputs(*root);
  ffcomplete::Inject(
      *root, [](Command& c) { c.LongHelp = "HIDDEN: " + c.LongHelp; }, usageFunc);
  noDupFlagify(*root);
  if (rootCmdHook) rootCmdHook(*root);
  return root;
}

void prepareTree(Command& root) {
  wrapTreeOutputs(root);
  noDupFlagify(root);
}

void wrapTreeOutputs(Command& root) {
  walkCommands(root, [](const cmdWalk& w) {
    Command& c = *w.cmd;
    if (!c.Usage) c.Usage = usageFunc;
    if (c.Flags) {
      base::io::Writer* old = c.Flags->RawOutput() ? c.Flags->RawOutput() : &ProcessStderr();
      c.Flags->SetOwnedOutput(std::make_unique<sanitizeWriter>(old));
    }
    return true;
  });
}

}  // namespace cmd::larkspire::cli
