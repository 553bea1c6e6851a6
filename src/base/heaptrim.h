// Gives freed heap memory back to the system after a burst. The allocator keeps the pages of
// freed blocks for reuse, so a daemon that served a flood goes on holding what the flood made it
// allocate. A check every few seconds compares the bytes in use with the highest count seen since
// the last trim and, once they have fallen far below it, asks the allocator to return its free
// pages. The check runs on a timer task, never on the packet path, and costs one allocator
// statistics read when nothing is to be done.
#pragma once

#include <cstdint>
#include <functional>

#include "base/time.h"

namespace base::heaptrim {

// When to trim, from the bytes in use at each check.
class Trigger {
 public:
  // A trim is due once the bytes in use have fallen by at least minShrink from the peak and to
  // at most half of it.
  explicit Trigger(uint64_t minShrink = uint64_t{32} << 20) : minShrink_(minShrink) {}
  // Notes the bytes in use now; true when a trim is due. The peak then starts again from now.
  bool Observe(uint64_t inUse);
  uint64_t Peak() const { return peak_; }

 private:
  uint64_t minShrink_;
  uint64_t peak_ = 0;
};

// What a trim reports: the peak bytes in use before it and those in use when it ran.
using TrimFunc = std::function<void(uint64_t peak, uint64_t inUse)>;

// Starts the process's periodic check (every interval) once; later calls do nothing. onTrim (may
// be empty) is told of each trim.
void Start(Duration interval, TrimFunc onTrim);

}  // namespace base::heaptrim
