#include "base/heaptrim.h"

#include <malloc.h>

#include <algorithm>
#include <mutex>

#include "base/clock.h"
#include "base/workerpool.h"

namespace base::heaptrim {

bool Trigger::Observe(uint64_t inUse) {
  peak_ = std::max(peak_, inUse);
  if (peak_ - inUse < minShrink_ || inUse > peak_ / 2) return false;
  peak_ = inUse;
  return true;
}

namespace {

// The bytes of the allocator's arenas in use (blocks served from their own mappings go back to
// the system when freed and are not counted).
uint64_t ArenaBytesInUse() {
  struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks;
}

struct TrimChecker {
  TrimChecker(Duration interval, TrimFunc onTrim) : interval(interval), onTrim(std::move(onTrim)) {}

  Duration interval;
  TrimFunc onTrim;
  std::mutex mu;  // guards trigger and timer
  Trigger trigger;
  Timer timer;

  void Check() {
    uint64_t peak, now;
    bool due;
    {
      std::lock_guard lock(mu);
      now = ArenaBytesInUse();
      peak = std::max(trigger.Peak(), now);
      due = trigger.Observe(now);
      timer.Reset(interval);
    }
    if (!due) return;
    // Trimming walks the free lists and returns pages a few at a time: a task of its own, so
    // that a large heap holds up no timer.
    SharedPool().Submit([this, peak, now] {
      ::malloc_trim(0);
      if (onTrim) onTrim(peak, now);
    });
  }
};

}  // namespace

void Start(Duration interval, TrimFunc onTrim) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // Lives as long as the process: the timer may fire during static destruction.
    auto* c = new TrimChecker(interval, std::move(onTrim));
    std::lock_guard lock(c->mu);
    c->timer = RealClock().AfterFunc(interval, [c] { c->Check(); });
  });
}

}  // namespace base::heaptrim
