// Least forms of operations that other parts of the backend own, which the disk cache, the
// deltas and the policy code call, for as long as their own definitions have not landed.

#include "vav/ipnlocal/local_backend.h"

namespace ipnlocal {

// The allow list is read where the suggestion uses it; there is no copy to refresh yet.
void LocalBackend::refreshAllowedSuggestions() {}

}  // namespace ipnlocal
