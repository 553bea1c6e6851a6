// systray: the tray app is not part of this client build.
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/withheld.h"

namespace cmd::larkspire::cli {

namespace {

constexpr std::string_view kTrayNote =
    "The Larkspire systray app is not included in this client build.\n"
    "To run it manually, see https://github.com/larkspire/larkspire/tree/main/cmd/systray";

}  // namespace

std::shared_ptr<Command> systrayCmd() {
  auto c = std::make_shared<Command>();
  c->Name = "systray";
  c->ShortUsage = "larkspire systray";
  c->ShortHelp = "Not available in this client build";
  c->LongHelp = "HIDDEN: " + std::string(kTrayNote);
  c->Exec = [](const base::Context&, const std::vector<std::string>&) {
    ProcessStdout().WriteString(std::string(kTrayNote) + "\n");
    return base::Error();
  };
  return c;
}

}  // namespace cmd::larkspire::cli
