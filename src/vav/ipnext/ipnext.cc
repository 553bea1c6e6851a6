#include "vav/ipnext/ipnext.h"

#include <unordered_map>

#include "base/format.h"

namespace ipnext {

namespace {

// Filled during program start, read once by the host; never shrinks.
struct Registry {
  std::unordered_map<std::string, std::unique_ptr<Definition>> byName;
  std::vector<const Definition*> order;
};
Registry& Reg() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

base::Result<std::shared_ptr<Extension>> Definition::MakeExtension(types::logger::Logf logf,
                                                                   SafeBackend& sb) const {
  base::Result<std::shared_ptr<Extension>> ext = newFn_(std::move(logf), sb);
  if (!ext) return ext;
  std::string actual = (*ext)->Name();
  if (actual != name_) {
    return base::Unexpected(
        base::Errorf("extension name mismatch: registered %q; actual %q", name_, actual));
  }
  return ext;
}

void RegisterExtension(std::string_view name, NewExtensionFn newExt) {
  // A vetoed feature installs nothing. The veto follows the feature registry, not the bare name,
  // so an extension without a feature of its own is never vetoed.
  if (feature::Vetoed(name)) return;
  if (!newExt) base::Fatal(base::Sprintf("ipnext: newExt is nil: %q", name));
  Registry& r = Reg();
  std::string key(name);
  if (r.byName.contains(key))
    base::Fatal(base::Sprintf("ipnext: duplicate extension name %q", name));
  auto def = std::make_unique<Definition>(key, std::move(newExt));
  r.order.push_back(def.get());
  r.byName.emplace(std::move(key), std::move(def));
}

std::vector<const Definition*> Extensions() { return Reg().order; }

}  // namespace ipnext
