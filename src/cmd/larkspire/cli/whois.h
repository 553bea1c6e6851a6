// Small read-only commands: whois and whoami (the machine and user behind a mesh address),
// wait (until the node's address can be bound), version and metrics.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/netip/netip.h"
#include "client/larkspire/apitype/apitype.h"
#include "cmd/larkspire/cli/cli.h"
#include "vav/ipnstate/ipnstate.h"

namespace cmd::larkspire::cli {

// Prints a who-is answer on Stdout: as JSON (with the current network when given) or as text.
base::Error printWhoIs(const client::larkspire::apitype::WhoIsResponse& who,
                       const std::shared_ptr<vav::ipnstate::LarknetStatus>& larknet, bool json);

// Success when an OS interface holds the address; else "no interface has IP %v".
base::Error checkForInterfaceIP(const base::netip::Addr& ip);

std::shared_ptr<Command> whoisCmd();
std::shared_ptr<Command> whoamiCmd();
std::shared_ptr<Command> waitCmd();
std::shared_ptr<Command> versionCmd();
std::shared_ptr<Command> metricsCmd();

}  // namespace cmd::larkspire::cli
