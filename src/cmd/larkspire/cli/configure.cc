// Not built yet: the tree leaves the entry out.
#include "cmd/larkspire/cli/withheld.h"

namespace cmd::larkspire::cli {

std::shared_ptr<Command> configureCmd() { return nullptr; }

}  // namespace cmd::larkspire::cli
