// Least forms of operations that other parts of the backend own, for as long as their own
// definitions have not landed.

#include <mutex>

#include "vav/ipnlocal/local_backend.h"

namespace ipnlocal {

std::string LocalBackend::LarkspireVarRoot() const {
  std::lock_guard lk(mu_);
  return varRoot_;
}

}  // namespace ipnlocal
