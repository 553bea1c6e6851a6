// The product layer's profile and device commands: switch and switch remove, logout (which
// also removes the device on the Panel) and device (who this device is on the Panel).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "client/local/local.h"
#include "cmd/larkspire/cli/ffcli.h"
#include "panel/bwconfig/bwconfig.h"

namespace panel::bwcli {

// The one profile ID that arg names among the Panel route's profiles: by id, else network, else
// account; a name two profiles share fails.
base::Result<std::string> matchProfile(const std::vector<bwconfig::Profile>& profiles,
                                       std::string_view arg);

void wrapSwitch(cmd::larkspire::cli::Command& c, client::local::Client& lc);
void wrapLogout(cmd::larkspire::cli::Command& c, client::local::Client& lc);
std::shared_ptr<cmd::larkspire::cli::Command> deviceCmd(client::local::Client& lc);

}  // namespace panel::bwcli
