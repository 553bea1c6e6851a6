/*
 * Decides whether a risky change may go ahead: the --accept-risk text is checked first, and the
 * user is asked at the console only when that text does not cover the risk. The flag's help is
 * built from the same list of types that callers can read.
 */
#include "cmd/larkspire/cli/risks.h"

#include <unistd.h>

#include <cctype>
#include <iostream>

#include "base/format.h"
#include "cmd/larkspire/cli/cli.h"

namespace cmd::larkspire::cli {

const std::vector<std::string>& riskTypes() {
  static const std::vector<std::string> types = {
      std::string(riskLoseSSH), std::string(riskMacAppConnector), std::string(riskAll)};
  return types;
}

void registerAcceptRiskFlag(FlagSet& fs, std::string* accepted) {
  std::string joined;
  for (const auto& t : riskTypes()) joined += (joined.empty() ? "" : ",") + t;
  fs.StringVar(accepted, "accept-risk", "",
               "accept risk and skip confirmation for risk types: " + joined);
}

// Pieces are compared whole and untrimmed, and unknown ones are skipped: "x,all" accepts every
// risk, while "lose-ssh2" does not accept lose-ssh.
bool isRiskAccepted(std::string_view risk, std::string_view accepted) {
  if (accepted.empty()) return false;
  for (size_t pos = 0;;) {
    size_t comma = accepted.find(',', pos);
    std::string_view piece = accepted.substr(
        pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (piece == risk || piece == riskAll) return true;
    if (comma == std::string_view::npos) return false;
    pos = comma + 1;
  }
}

base::Error presentRiskToUser(std::string_view risk, std::string_view message,
                              std::string_view accepted) {
  if (isRiskAccepted(risk, accepted)) return nullptr;
  Stdout->WriteString(std::string(message) + "\n");
  Stdout->WriteString(base::Sprintf("To skip this warning, use --accept-risk=%s\n", risk));
  if (YesNo("Continue?", false)) return nullptr;
  return base::NewError("aborted, no changes made");
}

// Both standard input and output must be terminals. Only the first word counts, in any case: "Yes
// please" is a yes, "ok" is a no, and end of input gives dflt.
bool YesNo(std::string_view question, bool dflt) {
  if (!isatty(0) || !isatty(1)) return dflt;
  ProcessStdout().WriteString(std::string(question) + (dflt ? " [Y/n] " : " [y/N] "));
  std::string line;
  std::getline(std::cin, line);
  size_t a = line.find_first_not_of(" \t\r");
  std::string word;
  if (a != std::string::npos) word = line.substr(a, line.find_first_of(" \t\r", a) - a);
  // The cast matters because tolower is undefined for negative values other than EOF.
  for (char& c : word) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (word.empty()) return dflt;
  return word == "y" || word == "yes" || word == "sure";
}

}  // namespace cmd::larkspire::cli
