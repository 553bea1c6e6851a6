// ostrel: the command-line client.
#include <memory>
#include <string>
#include <vector>

#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/diag.h"
#include "envknob/envknob.h"
#include "panel/bwcli/bwcli.h"
#include "panel/bwcli/reference.h"

int main(int argc, char** argv) {
  namespace cli = cmd::larkspire::cli;
  // Knobs read from here on are read by the program itself: no start-up stack is kept for them
  // (symbolizing one costs more than most commands).
  envknob::MarkMainStarted();
  if (argc == 2 && std::string_view(argv[1]) == "--json-docs") {
    if (base::Error err = panel::bwcli::WriteDocs(cli::ProcessStdout())) {
      cli::ProcessStderr().WriteString(err.String() + "\n");
      return 1;
    }
    return 0;
  }
  cli::setSelfPath(argv[0]);
  cli::rootCmdHook = panel::bwcli::Install;
  return cli::Main(std::vector<std::string>(argv + 1, argv + argc), panel::bwcli::Hooks(),
                   cli::ProcessStdout(), cli::ProcessStderr());
}
