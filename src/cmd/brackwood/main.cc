// ostrel: the command-line client.
#include <memory>
#include <string>
#include <vector>

#include "cmd/larkspire/cli/cli.h"
#include "envknob/envknob.h"
#include "panel/bwcli/bwcli.h"

int main(int argc, char** argv) {
  namespace cli = cmd::larkspire::cli;
  // Knob lookups from here on are main's: none of them keeps a stack for the start-up check.
  envknob::MarkMainStarted();
  cli::rootCmdHook = panel::bwcli::Install;
  return cli::Main(std::vector<std::string>(argv + 1, argv + argc), panel::bwcli::Hooks(),
                   cli::ProcessStdout(), cli::ProcessStderr());
}
