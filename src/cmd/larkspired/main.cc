// ostreld: the mesh daemon. One executable with several roles, chosen from the command line:
// an administrative subcommand, the service host's children ("/subproc", "/firewall"), the
// service host itself, or the console daemon.
#include <string>
#include <vector>

#include "cmd/larkspired/entry.h"

int main(int argc, char** argv) {
  return cmd::larkspired::Main(std::vector<std::string>(argv, argv + argc));
}
