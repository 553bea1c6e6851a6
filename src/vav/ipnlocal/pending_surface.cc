// Least forms of operations that other parts of the backend own, for as long as their own
// definitions have not landed.

#include <mutex>

#include "vav/ipnlocal/local_backend.h"

namespace ipnlocal {

void LocalBackend::SwitchToBestProfile(const std::string&) {}

}  // namespace ipnlocal

namespace ipnlocal {

}  // namespace ipnlocal
