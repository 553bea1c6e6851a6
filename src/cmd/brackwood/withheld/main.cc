// ostrel-withheld: a test program. The same command tree and output rebranding as ostrel, but
// without the root hook, so the commands ostrel withholds from its command line can be run.
#include <string>
#include <vector>

#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/diag.h"
#include "envknob/envknob.h"
#include "panel/bwcli/bwcli.h"

int main(int argc, char** argv) {
  namespace cli = cmd::larkspire::cli;
  envknob::MarkMainStarted();
  cli::setSelfPath(argv[0]);
  return cli::Main(std::vector<std::string>(argv + 1, argv + argc), panel::bwcli::Hooks(),
                   cli::ProcessStdout(), cli::ProcessStderr());
}
