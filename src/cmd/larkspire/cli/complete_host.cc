// Completion of host arguments from the peers the daemon knows.
#include "cmd/larkspire/cli/cli.h"

namespace cmd::larkspire::cli {

base::Result<ffcomplete::Candidates> completeHostOrIP(const std::vector<std::string>&) {
  auto st = localClient().Status(base::Background());
  if (!st) return base::Unexpected(st.error());
  ffcomplete::Candidates c;
  c.directive = ffcomplete::compshell::ShellCompDirectiveNoFileComp;
  if (st->Peer) {
    for (const auto& [key, p] : *st->Peer) {
      if (!p) continue;
      std::string name = p->DNSName;
      if (name.ends_with('.')) name.pop_back();
      if (!name.empty()) c.words.push_back(std::move(name));
    }
  }
  return c;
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
