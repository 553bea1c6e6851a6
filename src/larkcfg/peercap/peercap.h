// Peer capability names: what a peer may do to this node, granted by packet-filter rules.
#pragma once

#include <string>

namespace larkcfg::peercap {

// A peer capability name.
using Cap = std::string;

}  // namespace larkcfg::peercap
