// The command-line frame: the writers commands print through, the shared LocalAPI client,
// argument clean-up, the command tree and its usage texts, and the run that turns a command's
// outcome into messages and exit statuses.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/io/io.h"
#include "client/local/local.h"
#include "cmd/larkspire/cli/ffcli.h"
#include "cmd/larkspire/cli/ffcomplete/ffcomplete.h"
#include "feature/feature.h"

namespace cmd::larkspire::cli {

// The frame's writers; main replaces them before RunWithContext.
extern base::io::Writer* Stdout;
extern base::io::Writer* Stderr;
// The LocalAPI client the commands share.
client::local::Client& localClient();

// Called with the finished root command.
extern std::function<void(Command&)> rootCmdHook;

// Rewords a LocalAPI call's failure to reach the daemon (whether a daemon process runs, whether
// its pipe is missing); set at program start. fixLarkspiredConnectError passes err through it
// when it is set and otherwise returns err unchanged.
extern feature::Hook<base::Error(const base::Error&)> HookFixLarkspiredConnectError;
base::Error fixLarkspiredConnectError(const base::Error& err);

// The writer for output that may carry colour sequences, and whether colour is allowed: only
// when Stdout is the process's standard output itself (not the rebranding writer), NO_COLOR is
// unset or empty, and standard output is a terminal.
std::pair<base::io::Writer*, bool> colorableOutput();

// The auth-key prefix that key masking looks for.
inline constexpr std::string_view kAuthKeyPrefix = "lkauth-";
// Masks every auth key in s (the prefix stays, the key's characters become "X").
std::string MaskAuthKeys(std::string_view s);

// Passes each write on with its auth keys masked.
class sanitizeWriter final : public base::io::Writer {
 public:
  explicit sanitizeWriter(base::io::Writer* w) : w_(w) {}
  base::io::IoResult Write(std::span<const uint8_t> p) override;

 private:
  base::io::Writer* w_;
};

// Rewrites legacy flag names.
std::vector<std::string> CleanUpArgs(const std::vector<std::string>& args);
// Runs the arguments (without the program name). An exit status that a parse asks for comes
// back as an error ExitStatus reads.
base::Error RunWithContext(const base::Context& ctx, std::vector<std::string> args);

// The program's start: sets the frame's writers (standard error always through rebrand,
// standard output only when no argument holds "json"), runs the arguments and prints a failure's
// error line through rebrandText on procErr. Returns the exit status.
struct MainHooks {
  std::function<std::unique_ptr<base::io::Writer>(base::io::Writer*)> rebrandWriter;
  std::function<std::string(std::string_view)> rebrandText;
};
int Main(const std::vector<std::string>& args, const MainHooks& hooks, base::io::Writer& procOut,
         base::io::Writer& procErr);

// s in the product's words, as the program's standard output shows it (s unchanged before Main
// set the hooks): for what a command writes elsewhere than on Stdout.
std::string rebrandOutput(std::string_view s);

// Prints the message (auth keys masked) on the process's standard error and exits 1.
[[noreturn]] void fatalMessage(std::string msg);
// Runs once, after the message and before the exit, when set: undoes what a command layered on
// another had done before the inner command stopped the program.
extern std::function<void()> beforeFatalExit;
template <class... A>
[[noreturn]] void fatalf(std::string_view format, const A&... args) {
  fatalMessage(base::Sprintf(format, args...));
}

std::string usageFunc(const Command& c);
std::string usageFuncNoDefaultValues(const Command& c);

struct cmdWalk {
  Command* cmd;
  std::vector<Command*> parents;
};
void walkCommands(Command& root, const std::function<bool(const cmdWalk&)>& visit);
std::string fullCmd(Command& root, const Command& c);

// Wraps a flag's value so that it may be given once.
class onceFlagValue final : public Value {
 public:
  explicit onceFlagValue(std::unique_ptr<Value> v) : v_(std::move(v)) {}
  base::Error Set(std::string_view text) override;
  std::string String() const override { return v_->String(); }
  bool IsBoolFlag() const override { return v_->IsBoolFlag(); }
  bool set = false;

 private:
  std::unique_ptr<Value> v_;
};
void noDupFlagify(Command& root);

// The root of the command tree.
std::unique_ptr<Command> newRootCmd();
// Gives every command of the tree a usage function, routes every flag set's output through
// key masking and wraps every flag value in onceFlagValue.
void prepareTree(Command& root);
// The first half of prepareTree: usage functions and key-masking outputs.
void wrapTreeOutputs(Command& root);

// Writes the engine-form docs of the tree (visible commands and flags, compact JSON) to the
// process's standard output.
base::Error printJSONDocs(Command& root);

// The completer of the first argument of nc and ping: the peers' DNS names.
base::Result<ffcomplete::Candidates> completeHostOrIP(const std::vector<std::string>& args);
base::Result<ffcomplete::Candidates> completeHostArg(const std::vector<std::string>& args);
// The completer of set's --exit-node: the DNS names of the peers that offer to be exit nodes.
base::Result<ffcomplete::Candidates> completeExitNode(const std::vector<std::string>& args);

// The standard error that commands defined at program start write their flag errors and usage
// to: the process's, before main replaces Stderr.
extern base::io::Writer* StartStderr;
// A flag set with "exit" handling; commands defined at start pass StartStderr, commands built
// with the root the current Stderr.
std::unique_ptr<FlagSet> newFlagSet(std::string name, base::io::Writer* out);
// A subcommand built with the root: its usage, help and action, and flags that report to the
// current Stderr.
std::shared_ptr<Command> subCmd(std::string name, std::string usage, std::string help, RunFunc f);

}  // namespace cmd::larkspire::cli
