// The pieces of the lock commands that work without the daemon: the shared argument grammar,
// a signature's text form and one log entry's description.
#pragma once

#include <string>
#include <vector>

#include "base/errors.h"
#include "lka/aum.h"
#include "lka/sig.h"
#include "vav/ipnstate/ipnstate.h"

namespace cmd::larkspire::cli {

struct parsedLockArgs {
  std::vector<lka::Key> keys;
  std::vector<std::vector<uint8_t>> disablements;
};

// Keys ("nlpub:"/"llpub:" hex, optional "?votes") and disablements ("disablement:" or
// "disablement-secret:" and hex), in argument order; each switch says whether the kind is taken.
base::Result<parsedLockArgs> parseNLArgs(const std::vector<std::string>& args, bool parseKeys,
                                         bool parseDisablements);

// The multi-line text of a signature, nested levels indented by two spaces.
std::string nksText(const lka::NodeKeySignature& s);

// One log entry as text, with a yellow header when color is on; fails "decoding: %w".
base::Result<std::string> nlDescribeUpdate(const vav::ipnstate::LarknetLockUpdate& u, bool color);

}  // namespace cmd::larkspire::cli
