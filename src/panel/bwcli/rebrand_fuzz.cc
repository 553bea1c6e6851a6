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
  for (client::local::Client* c : {&panel::bwcli::productClient(), &cli::localClient()}) {
    c->Socket = "/nonexistent/ostrel-fuzz.sock";
    c->UseSocketOnly = true;
  }
  // The ordinary up and login need a daemon (and stop the program on some inputs); the product
  // layer's own steps run over a stand-in that fails.
  cli::rootCmdHook = [](cli::Command& root) {
    for (auto& c : root.Subcommands)
      if (c->Name == "up" || c->Name == "login")
        c->Exec = [](const base::Context&, const std::vector<std::string>&) {
          return base::NewError("no daemon here");
        };
    panel::bwcli::Install(root);
  };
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
