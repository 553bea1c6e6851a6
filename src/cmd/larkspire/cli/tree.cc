// The command tree: the root, its flags and the engine's commands in their fixed order.
#include <memory>

#include "base/time.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/diag.h"
#include "cmd/larkspire/cli/ffcomplete/ffcomplete.h"
#include "cmd/larkspire/cli/profiles.h"
#include "cmd/larkspire/cli/setget.h"
#include "cmd/larkspire/cli/status.h"
#include "cmd/larkspire/cli/up.h"
#include "cmd/larkspire/cli/whois.h"

namespace cmd::larkspire::cli {
namespace {

using CommandPtr = std::shared_ptr<Command>;

// The run function of a command whose action this build does not have yet.
RunFunc unavailable(std::string path) {
  return [path](const base::Context&, const std::vector<std::string>&) {
    return base::Errorf("%s: not available in this build", path);
  };
}

struct dnsArgs {
  bool statusAll = false, statusJSON = false, queryJSON = false;
};

CommandPtr dnsCmd() {
  static dnsArgs a;
  auto status = std::make_shared<Command>();
  status->Name = "status";
  status->ShortUsage = "larkspire dns status [--all] [--json]";
  status->ShortHelp = "Print the current DNS status and configuration";
  status->LongHelp =
      "The 'larkspire dns status' subcommand prints the current DNS status and configuration,\n"
      "including the DNS settings of this node, the resolvers in use, the split DNS routes,\n"
      "the search domains and the DNS configuration received from the coordination server.";
  status->Flags = newFlagSet("status", StartStderr);
  status->Flags->BoolVar(&a.statusAll, "all", false, "outputs advanced debugging information");
  status->Flags->BoolVar(&a.statusJSON, "json", false, "output in JSON format");
  status->Exec = unavailable("larkspire dns status");

  auto query = std::make_shared<Command>();
  query->Name = "query";
  query->ShortUsage = "larkspire dns query [--json] <name> [type]";
  query->ShortHelp = "Perform a DNS query";
  query->LongHelp =
      "The 'larkspire dns query' subcommand asks the internal DNS forwarder (100.100.100.100)\n"
      "for the given name, for an A record unless a record type follows the name.";
  query->Flags = newFlagSet("query", StartStderr);
  query->Flags->BoolVar(&a.queryJSON, "json", false, "output in JSON format");
  query->Exec = unavailable("larkspire dns query");

  auto c = std::make_shared<Command>();
  c->Name = "dns";
  c->ShortUsage = status->ShortUsage + "\n" + query->ShortUsage;
  c->ShortHelp = "Diagnose the internal DNS forwarder";
  c->LongHelp =
      "The 'larkspire dns' subcommand diagnoses the internal DNS forwarder (100.100.100.100)\n"
      "of this node.\n\nFor more information about the DNS functionality of Larkspire, visit\n"
      "https://larkspire.com/kb/dns";
  c->Usage = usageFuncNoDefaultValues;
  c->Subcommands = {status, query};
  return c;
}

CommandPtr ncCmd() {
  auto c = std::make_shared<Command>();
  c->Name = "nc";
  c->ShortUsage = "larkspire nc <hostname-or-IP> <port>";
  c->ShortHelp = "Connect to a port on a host, connected to stdin/stdout";
  c->Exec = unavailable("larkspire nc");
  ffcomplete::Args(c, completeHostArg);
  return c;
}

CommandPtr sshCmd() {
  auto c = std::make_shared<Command>();
  c->Name = "ssh";
  c->ShortUsage = "larkspire ssh [user@]<host> [args...]";
  c->ShortHelp = "SSH to a Larkspire machine";
  c->LongHelp =
      "The 'larkspire ssh' command is a wrapper around the system 'ssh' command that\n"
      "connects to a Larkspire machine by its name or address.";
  c->Exec = unavailable("larkspire ssh");
  return c;
}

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
  for (CommandPtr c : {upCmd(),      downCmd(),     setCmd(),      getCmd(),    loginCmd(),
                       logoutCmd(),  switchCmd(),   netcheckCmd(), ipCmd(),     dnsCmd(),
                       statusCmd(),  metricsCmd(),  pingCmd(),     ncCmd(),     sshCmd(),
                       versionCmd(), exitNodeCmd(), whoisCmd(),    whoamiCmd(), waitCmd()})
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
