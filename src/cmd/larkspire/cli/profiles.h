// The profile commands: switch (list the login profiles, switch to one), logout and down.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "cmd/larkspire/cli/cli.h"
#include "vav/profiles.h"

namespace cmd::larkspire::cli {

// The ID of the profile arg names: by ID, else network domain name, else profile name, else
// network display name; the first kind any profile matches decides, the first such profile in
// list order wins. Empty when none matches.
vav::ProfileID matchSwitchProfile(const std::vector<vav::LoginProfile>& all, std::string_view arg);

// The completion candidates of switch's argument: IDs, network names, profile names, each once,
// with a description.
std::vector<std::string> switchCompletions(const std::vector<vav::LoginProfile>& all);

std::shared_ptr<Command> downCmd();
std::shared_ptr<Command> logoutCmd();
std::shared_ptr<Command> switchCmd();

}  // namespace cmd::larkspire::cli
