// Completion of host arguments from the peers the daemon knows.
#include "cmd/larkspire/cli/cli.h"

namespace cmd::larkspire::cli {

namespace {

// The DNS names, without their trailing dot, of the peers the daemon knows (of only those that
// offer to be exit nodes, when asked), with file completion off.
base::Result<ffcomplete::Candidates> completePeerNames(bool exitNodesOnly) {
  auto st = localClient().Status(base::Background());
  if (!st) return base::Unexpected(st.error());
  ffcomplete::Candidates c;
  c.directive = ffcomplete::compshell::ShellCompDirectiveNoFileComp;
  if (st->Peer) {
    for (const auto& [key, p] : *st->Peer) {
      if (!p || (exitNodesOnly && !p->ExitNodeOption)) continue;
      std::string name = p->DNSName;
      if (name.ends_with('.')) name.pop_back();
      if (!name.empty()) c.words.push_back(std::move(name));
    }
  }
  return c;
}

}  // namespace

base::Result<ffcomplete::Candidates> completeHostOrIP(const std::vector<std::string>&) {
  return completePeerNames(false);
}

base::Result<ffcomplete::Candidates> completeExitNode(const std::vector<std::string>&) {
  return completePeerNames(true);
}

base::Result<ffcomplete::Candidates> completeHostArg(const std::vector<std::string>& args) {
  if (args.size() > 1) {
    ffcomplete::Candidates none;
    none.directive = ffcomplete::compshell::ShellCompDirectiveNoFileComp;
    return none;
  }
  return completeHostOrIP(args);
}

}  // namespace cmd::larkspire::cli
