// Tracking of background tasks, and task dumps fit to leave the machine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace util::goroutines {

// Counts the tasks a component starts and tells listeners each time one ends. Each task runs
// on a thread of its own, so it may run for as long as it likes. Safe for concurrent use; the
// tracker may be destroyed while its tasks still run.
class Tracker {
 public:
  Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;
  ~Tracker();

  // Runs fn on a new thread. When fn returns, the running count drops by one and every done
  // callback is started, each as a task of its own on the shared worker pool.
  void Go(std::function<void()> fn);
  // Registers fn to be started after each tracked task ends (not only when none are left; a
  // listener reads RunningGoroutines itself). The returned function removes exactly this
  // callback; calling it again does nothing. Either may be called from a callback.
  std::function<void()> AddDoneCallback(std::function<void()> fn);

  // The number of tasks running now.
  int64_t RunningGoroutines() const;
  // The number of tasks ever started.
  int64_t StartedGoroutines() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// A stack dump of the calling thread (all false) or of every thread (all true), at most 1 MiB,
// with every "0x" hexadecimal token but 0x0 replaced by a stable token of the same length, so
// the dump keeps its layout but reveals no addresses.
std::string ScrubbedGoroutineDump(bool all);

namespace detail {
// Scrubs dump in place: the first distinct token text becomes "v1%<value mod 8>", the next
// "v2%...", each cut to the token's length and padded with '_'; a token that is not a 64-bit
// number becomes "?" and '_'.
void ScrubHex(std::string& dump);
}  // namespace detail

}  // namespace util::goroutines
