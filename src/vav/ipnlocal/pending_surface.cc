// Least forms of operations that other parts of the backend own, for as long as their own
// definitions have not landed.

#include <mutex>

#include "vav/ipnlocal/local_backend.h"

namespace ipnlocal {

void LocalBackend::SwitchToBestProfile(const std::string&) {}

void LocalBackend::authReconfig() {}

}  // namespace ipnlocal

namespace ipnlocal {

void LocalBackend::updateWarnSync(const vav::PrefsView&) {}

}  // namespace ipnlocal

namespace ipnlocal {

}  // namespace ipnlocal
