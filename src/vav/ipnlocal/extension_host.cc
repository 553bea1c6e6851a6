#include "vav/ipnlocal/extension_host.h"

#include <mutex>

namespace ipnlocal {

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
