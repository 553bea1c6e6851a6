// How reachable a peer node is, as the route check finds it.
#pragma once

#include <string>

namespace net::routecheck::peernode {

enum class Reachability : int { Unknown = 0, Reachable = 1, Unreachable = 2 };

// "Unknown", "Reachable" or "Unreachable"; any other value stops the process.
std::string String(Reachability r);

// True for Reachable only.
inline bool IsReachable(Reachability r) { return r == Reachability::Reachable; }

}  // namespace net::routecheck::peernode
