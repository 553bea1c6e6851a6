/*
 * Maps each Reachability value to its name and ends the process on a number outside the three.
 */
#include "net/routecheck/peernode/peernode.h"

#include "base/errors.h"
#include "base/format.h"

namespace net::routecheck::peernode {

std::string String(Reachability r) {
  switch (r) {
    case Reachability::Unknown:
      return "Unknown";
    case Reachability::Reachable:
      return "Reachable";
    case Reachability::Unreachable:
      return "Unreachable";
  }
  // Reached by a cast such as Reachability(3).
  base::Fatal(base::Sprintf("unknown %#v", int(r)));
}

}  // namespace net::routecheck::peernode
