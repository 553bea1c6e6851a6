// The backend's extension host: starts and shuts down the extensions, keeps the active ones in
// activation order, and offers the lookups that the backend's handlers use to reach them.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/sync.h"
#include "types/logger/logger.h"
#include "vav/ipnext/ipnext.h"

namespace ipnlocal {

class ExtensionHost final : public ipnext::ExtensionServices {
 public:
  // Starts exts, in order, the first time it is called; later calls do nothing. Each extension
  // whose Init succeeds becomes active at once. One that declines (ErrSkipExtension) is logged
  // as "%q: %v" and dropped, one that fails as "%q init failed: %v"; neither is ever shut down.
  void Init(ipnext::Host& host, const types::logger::Logf& logf,
            std::vector<std::shared_ptr<ipnext::Extension>> exts);
  // Shuts the active extensions down, the last started first, and forgets them; returns their
  // errors joined.
  base::Error Shutdown();

  // Appends ext to the active extensions; a null ext is ignored.
  void AddActive(std::shared_ptr<ipnext::Extension> ext);
  // The active extensions, in activation order.
  std::vector<std::shared_ptr<ipnext::Extension>> Active() const;

  // The hook lists that extensions fill from Init and the backend runs.
  ipnext::Hooks& Hooks() { return hooks_; }

  // The active extension named name, or null.
  std::shared_ptr<ipnext::Extension> FindExtensionByName(std::string_view name) override;
  // Offers each active extension, in activation order, to match until it returns true.
  bool FindMatchingExtension(
      const std::function<bool(const std::shared_ptr<ipnext::Extension>&)>& match) override;

 private:
  ipnext::Hooks hooks_;
  mutable base::Mutex mu_;
  bool initStarted_ = false;                                // guarded by mu_
  std::vector<std::shared_ptr<ipnext::Extension>> active_;  // guarded by mu_
};

// Stores in *target the first active extension of h that is an I and reports whether there was
// one; a null host gives false. A null target stops the process ("ipnext: target cannot be
// nil").
template <class I>
bool FindMatchingExtension(ExtensionHost* h, std::shared_ptr<I>* target) {
  if (target == nullptr) base::Fatal("ipnext: target cannot be nil");
  if (h == nullptr) return false;
  return ipnext::FindMatchingExtension(*h, target);
}

}  // namespace ipnlocal
