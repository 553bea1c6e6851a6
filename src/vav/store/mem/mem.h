// An in-memory state store: the provider of "mem:" paths, and the store the daemon falls back
// to when its state file cannot be opened.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "types/logger/logger.h"
#include "vav/state_store.h"

namespace vav::store::mem {

// A state store held in memory; it lists nothing (not an ExportableStore).
class Store final : public StateStore {
 public:
  base::Result<std::string> ReadState(const StateKey& id) override;
  // Always succeeds; std::nullopt deletes the key.
  base::Error WriteState(const StateKey& id, std::optional<std::string_view> bs) override;
  std::string String() const override { return "mem.Store"; }

 private:
  std::mutex mu_;
  // Guarded by mu_; made on the first write.
  std::optional<std::map<StateKey, std::string>> cache_;
};

// The "mem:" provider: a new empty store whatever the arguments; never fails.
base::Result<std::unique_ptr<StateStore>> New(types::logger::Logf logf, const std::string& path);

}  // namespace vav::store::mem
