// The deletion queue of a received-file store: a queued name (a partial file, or a ".deleted"
// marker standing for itself and the file it marks) is removed one hour after it was queued;
// failures are retried an hour later. At start-up leftovers of earlier runs are queued again.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/sync.h"
#include "feature/ruzodovu/fileops.h"
#include "types/logger/logger.h"

namespace feature::ruzodovu {

class fileDeleter {
 public:
  // Whether the store has a transfer in progress for (client ID, name); the scan skips those.
  using InProgressFn = std::function<bool(std::string_view id, std::string_view name)>;

  fileDeleter() = default;
  ~fileDeleter() { Shutdown(); }
  fileDeleter(const fileDeleter&) = delete;
  fileDeleter& operator=(const fileDeleter&) = delete;

  // Takes the store's log function, clock and file layer; scans the directory on a task of its
  // own when scan is true (the node has received a file before).
  void Init(types::logger::Logf logf, base::Clock& clock, std::shared_ptr<FileOps> fs, bool scan,
            InProgressFn inProgress);
  void Insert(const std::string& name);
  void Remove(const std::string& name);
  // Stops the queue and waits for its tasks; Insert does nothing afterwards.
  void Shutdown();

  // The queued names, front first (for tests).
  std::vector<std::string> queued();

 private:
  struct state;
  void scan(InProgressFn inProgress);

  std::shared_ptr<state> st_;
  std::jthread scanTask_;
};

}  // namespace feature::ruzodovu
