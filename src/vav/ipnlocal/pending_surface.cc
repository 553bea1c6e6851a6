// Least forms of operations that other parts of the backend own, for as long as their own
// definitions have not landed.

#include <mutex>

#include "vav/ipnlocal/local_backend.h"

namespace ipnlocal {

std::string LocalBackend::LarkspireVarRoot() const {
  std::lock_guard lk(mu_);
  return varRoot_;
}

void LocalBackend::SwitchToBestProfile(const std::string&) {}

void LocalBackend::authReconfig() {}

}  // namespace ipnlocal

namespace ipnlocal {

void LocalBackend::updateWarnSync(const vav::PrefsView&) {}

std::shared_ptr<control::controlclient::Client> LocalBackend::resetControlClientLocked() {
  mu_.AssertHeld();
  ccAuto_ = nullptr;
  return std::move(cc_);
}

}  // namespace ipnlocal

namespace ipnlocal {

vav::State LocalBackend::State() const {
  std::lock_guard lk(mu_);
  return state_;
}

}  // namespace ipnlocal
