#include "vav/ipnlocal/extension_host.h"

#include <mutex>

namespace ipnlocal {

void ExtensionHost::Init(ipnext::Host& host, const types::logger::Logf& logf,
                         std::vector<std::shared_ptr<ipnext::Extension>> exts) {
  {
    std::lock_guard lk(mu_);
    if (initStarted_) return;
    initStarted_ = true;
  }
  // Init runs without the lock: an extension may look up the ones started before it.
  for (auto& e : exts) {
    if (!e) continue;
    base::Error err = e->Init(host);
    if (base::Is(err, ipnext::ErrSkipExtension)) {
      logf("%q: %v", e->Name(), err);
    } else if (err) {
      logf("%q init failed: %v", e->Name(), err);
    } else {
      AddActive(std::move(e));
    }
  }
}

base::Error ExtensionHost::Shutdown() {
  std::vector<std::shared_ptr<ipnext::Extension>> active;
  {
    std::lock_guard lk(mu_);
    active.swap(active_);
  }
  std::vector<base::Error> errs;
  for (auto it = active.rbegin(); it != active.rend(); ++it) {
    if (base::Error err = (*it)->Shutdown()) errs.push_back(err);
  }
  return base::Join(std::move(errs));
}

void ExtensionHost::AddActive(std::shared_ptr<ipnext::Extension> ext) {
  if (!ext) return;
  std::lock_guard lk(mu_);
  active_.push_back(std::move(ext));
}

std::vector<std::shared_ptr<ipnext::Extension>> ExtensionHost::Active() const {
  std::lock_guard lk(mu_);
  return active_;
}

std::shared_ptr<ipnext::Extension> ExtensionHost::FindExtensionByName(std::string_view name) {
  for (auto& e : Active()) {
    if (e->Name() == name) return e;
  }
  return nullptr;
}

bool ExtensionHost::FindMatchingExtension(
    const std::function<bool(const std::shared_ptr<ipnext::Extension>&)>& match) {
  // Matched on a copy, so that match may call back into the host.
  for (const auto& e : Active()) {
    if (match(e)) return true;
  }
  return false;
}

}  // namespace ipnlocal
