/*
 * Keeps state in a map under one mutex, copying bytes in and out so callers never share the
 * store's buffers.
 */
#include "vav/store/mem/mem.h"

namespace vav::store::mem {

base::Result<std::string> Store::ReadState(const StateKey& id) {
  std::lock_guard lock(mu_);
  if (!cache_) return base::Unexpected(ErrStateMissing);
  auto it = cache_->find(id);
  if (it == cache_->end()) return base::Unexpected(ErrStateMissing);
  return it->second;
}

base::Error Store::WriteState(const StateKey& id, std::optional<std::string_view> bs) {
  std::lock_guard lock(mu_);
  // Deleting from a fresh store makes the map too, so erase has something to work on.
  if (!cache_) cache_.emplace();
  if (!bs) {
    cache_->erase(id);
  } else {
    (*cache_)[id] = std::string(*bs);
  }
  return nullptr;
}

base::Result<std::unique_ptr<StateStore>> New(types::logger::Logf, const std::string&) {
  return std::make_unique<Store>();
}

}  // namespace vav::store::mem
