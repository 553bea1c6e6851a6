// Confirmation of risky changes: the --accept-risk flag and the console prompt.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "cmd/larkspire/cli/ffcli.h"

namespace cmd::larkspire::cli {

inline constexpr std::string_view riskLoseSSH = "lose-ssh";
inline constexpr std::string_view riskMacAppConnector = "mac-app-connector";
inline constexpr std::string_view riskAll = "all";
// The risk types in their fixed order.
const std::vector<std::string>& riskTypes();

// Clears *accepted and registers --accept-risk on fs.
void registerAcceptRiskFlag(FlagSet& fs, std::string* accepted);
// Whether the comma-separated accepted text names the risk or "all".
bool isRiskAccepted(std::string_view risk, std::string_view accepted);
// Success when the risk is accepted or the user says yes at the console; otherwise "aborted, no
// changes made". Without a console nothing is asked and the answer is no.
base::Error presentRiskToUser(std::string_view risk, std::string_view message,
                              std::string_view accepted);
// Asks question at the console; dflt without a console or on an empty answer.
bool YesNo(std::string_view question, bool dflt);

}  // namespace cmd::larkspire::cli
