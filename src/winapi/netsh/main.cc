// netsh: the Windows tool's "advfirewall firewall add|delete|show rule" over the machine's
// firewall rules (winapi/firewallrules.h). Installed as <System folder>/netsh.exe.
#include <cstdio>
#include <string>
#include <vector>

#include "winapi/firewallrules.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out;
  int rc = winapi::firewall::RunNetsh(args, out);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return rc;
}
