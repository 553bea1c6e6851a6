// The product layer of the command line: output in the product's words and the tree hook.
#pragma once

#include <string>
#include <string_view>

#include "base/io/io.h"
#include "client/local/local.h"
#include "cmd/larkspire/cli/cli.h"

namespace panel::bwcli {

// The engine's words and documentation links in the product's words.
std::string Rebrand(std::string_view s);

// Rebrands each write by itself before passing it on.
class Writer final : public base::io::Writer {
 public:
  explicit Writer(base::io::Writer* w) : W(w) {}
  base::io::IoResult Write(std::span<const uint8_t> p) override;
  base::io::Writer* W;
};

// The link every engine documentation link becomes.
std::string CLIDocsURL();

void rebrandTree(cmd::larkspire::cli::Command& root);
// The root-command hook.
void Install(cmd::larkspire::cli::Command& root);

// The frame's rebranding writer and text.
cmd::larkspire::cli::MainHooks Hooks();

// The product layer's own LocalAPI client.
client::local::Client& productClient();

}  // namespace panel::bwcli
