// ostrel: the command-line client.
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "cmd/larkspire/cli/cli.h"
#include "panel/bwcli/bwcli.h"

int main(int argc, char** argv) {
  namespace cli = cmd::larkspire::cli;
  std::vector<std::string> args(argv + 1, argv + argc);
  cli::rootCmdHook = panel::bwcli::Install;
  static panel::bwcli::Writer errW(&cli::ProcessStderr());
  static panel::bwcli::Writer outW(&cli::ProcessStdout());
  cli::Stderr = &errW;
  std::string joined;
  for (auto& a : args) joined += a + " ";
  if (joined.find("json") == std::string::npos) cli::Stdout = &outW;
  base::Error err = cli::RunWithContext(base::Background(), args);
  if (!err) return 0;
  if (auto code = cli::ExitStatus(err)) return *code;
  // Keys given on the command line may be quoted back in an error: masked like flag errors.
  cli::ProcessStderr().WriteString(cli::MaskAuthKeys(panel::bwcli::Rebrand(err.String())) + "\n");
  return 1;
}
