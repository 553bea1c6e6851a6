// ostreld: the mesh daemon. One executable with several roles, chosen from the command line:
// an administrative subcommand, the service host's children ("/subproc", "/firewall"), the
// service host itself, or the console daemon.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "cmd/larkspired/assembly.h"
#include "cmd/larkspired/entry.h"
#include "cmd/larkspired/flags.h"
#include "envknob/envknob.h"
#include "version/version.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return cmd::larkspired::Main(args);
}
