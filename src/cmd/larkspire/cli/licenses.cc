// licenses: where the open-source licence information is.
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/withheld.h"

namespace cmd::larkspire::cli {

namespace {

constexpr std::string_view kLicensesURL = "https://larkspire.com/licenses/windows";

base::Error runLicenses(const base::Context&, const std::vector<std::string>&) {
  // The text is fixed, so the command makes no call to the daemon. The context and the arguments
  // are not used, so extra arguments are ignored rather than refused.
  Stdout->WriteString(
      "\nLarkspire wouldn't be possible without the contributions of thousands of open\n"
      "source developers. To see the open source packages included in Larkspire and\n"
      "their respective license information, visit:\n\n    " +
      std::string(kLicensesURL) + "\n");
  return nullptr;
}

}  // namespace

std::shared_ptr<Command> licensesCmd() {
  auto c = std::make_shared<Command>();
  c->Name = "licenses";
  c->ShortUsage = "larkspire licenses";
  c->ShortHelp = "Get open source license information";
  // The long help repeats the short one; jsonDocsWalk would fall back to ShortHelp anyway, so both
  // routes give the same description.
  c->LongHelp = c->ShortHelp;
  c->Exec = runLicenses;
  return c;
}

}  // namespace cmd::larkspire::cli
