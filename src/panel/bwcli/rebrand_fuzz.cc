// Any text rebrands without an abort, and text holding none of the engine's words comes back
// unchanged. The same bytes as an argument vector (split at NUL bytes) run through the program's
// start with the product layer installed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "panel/bwcli/bwcli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cli = cmd::larkspire::cli;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string out = panel::bwcli::Rebrand(text);
  if (text.find("arkspire") == std::string::npos && text.find("LARKSPIRE") == std::string::npos &&
      text.find("arknet") == std::string::npos && out != text)
    std::abort();

  static base::io::DiscardWriter discard;
  cli::StartStderr = &discard;
  cli::rootCmdHook = panel::bwcli::Install;
  std::vector<std::string> args(1);
  for (char c : text) {
    if (c == 0)
      args.emplace_back();
    else
      args.back() += c;
  }
  (void)cli::Main(args, panel::bwcli::Hooks(), discard, discard);
  return 0;
}
