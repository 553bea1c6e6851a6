// Least forms of operations that other parts of the backend own, for as long as their own
// definitions have not landed.

#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/profile_manager.h"

namespace ipnlocal {

}  // namespace ipnlocal
