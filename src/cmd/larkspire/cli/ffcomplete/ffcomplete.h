// Tab completion of the command line: the completion command and its script generators, the
// hidden request command the scripts call, the registry of argument and flag-value completers,
// and the engine that walks the tree to compute one request's candidates.
//
//   ffcomplete::Args(cmd, ffcomplete::Fixed({"a", "b"}));  // at program start
//   auto r = ffcomplete::Complete(root, {"ping", "--"}, true, true);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "cmd/larkspire/cli/ffcli.h"
#include "cmd/larkspire/cli/ffcomplete/compshell/compshell.h"

namespace cmd::larkspire::cli::ffcomplete {

using compshell::ShellCompDirective;

// Candidates are words, each optionally followed by a tab and a description.
struct Candidates {
  std::vector<std::string> words;
  ShellCompDirective directive = compshell::ShellCompDirectiveDefault;
};
// Takes the positional arguments followed by the word to complete (for a flag: only its value).
using CompleteFunc = std::function<base::Result<Candidates>(const std::vector<std::string>&)>;

// Records the completer of the command's positional arguments.
void Args(const std::shared_ptr<Command>& cmd, CompleteFunc f);
// Records the completer of the value of the set's flag; an unknown name stops the program.
void Flag(FlagSet& fs, std::string_view name, CompleteFunc f);
// Offers the words that begin with the last argument, in the given order, without file names.
CompleteFunc Fixed(std::vector<std::string> words);
// The last argument, or "" for none.
std::string LastArg(const std::vector<std::string>& args);

// Appends the completion command to root; hide is applied to the request command, usage is the
// usage function of the generators and the request command.
void Inject(Command& root, const std::function<void(Command&)>& hide, UsageFunc usage);

// The candidates for the last of args, the words before it typed after the program name.
base::Result<Candidates> Complete(Command& root, std::vector<std::string> args, bool showFlags,
                                  bool showDescs);

}  // namespace cmd::larkspire::cli::ffcomplete
