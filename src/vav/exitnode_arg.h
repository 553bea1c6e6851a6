// The --exit-node argument of the command line resolved against a status.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/netip/netip.h"
#include "vav/ipnstate/ipnstate.h"

namespace vav {

// The argument names one of this node's own addresses.
class ExitNodeLocalIPError final : public base::ErrorBase {
 public:
  explicit ExitNodeLocalIPError(std::string hostOrIP) : hostOrIP(std::move(hostOrIP)) {}
  std::string Message() const override;
  std::string hostOrIP;
};

// The mesh address of the exit node that arg names: an address (checked against the peers only
// while the backend runs) or a peer's DNS name, full or base, in any letter case.
base::Result<base::netip::Addr> ExitNodeIPOfArg(std::string_view arg, const ipnstate::Status& st);

// The admin base URL used for the built-in coordination URLs.
inline constexpr std::string_view kDefaultAdminBaseURL = "https://login.larkspire.invalid";

}  // namespace vav
