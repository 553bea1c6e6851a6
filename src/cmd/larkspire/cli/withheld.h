// Builders of the commands the tree holds beyond the account commands: the diagnostic
// commands kept on the command line (routecheck, file) and the commands the product layer
// withholds from it. Each lives in its own file; a builder that returns nothing gives no entry.
#pragma once

#include <memory>

#include "cmd/larkspire/cli/ffcli.h"

namespace cmd::larkspire::cli {

std::shared_ptr<Command> configureCmd();
std::shared_ptr<Command> syspolicyCmd();
std::shared_ptr<Command> routecheckCmd();
std::shared_ptr<Command> funnelCmd();
std::shared_ptr<Command> serveCmd();
std::shared_ptr<Command> serviceCmd();
std::shared_ptr<Command> fileCmd();
std::shared_ptr<Command> bugreportCmd();
std::shared_ptr<Command> certCmd();
std::shared_ptr<Command> lockCmd();
std::shared_ptr<Command> licensesCmd();
std::shared_ptr<Command> driveCmd();
// The drive group's guide.
std::string buildShareLongHelp();
std::shared_ptr<Command> idTokenCmd();
std::shared_ptr<Command> systrayCmd();
std::shared_ptr<Command> appcRoutesCmd();

}  // namespace cmd::larkspire::cli
