/*
 * Forwards reads to another reader while keeping a running byte total and the time of the last
 * report. The callback runs inside Read, on the caller's thread, so a slow callback delays the
 * data.
 */
#include "util/progresstracking/progresstracking.h"

namespace util::progresstracking {

namespace {

class reader final : public base::io::Reader {
 public:
  reader(base::io::Reader& r, base::Duration interval, ProgressFunc onProgress)
      : Reader_(&r), interval_(interval), onProgress_(std::move(onProgress)) {}

  base::io::IoResult Read(std::span<uint8_t> p) override {
    base::io::IoResult res = Reader_->Read(p);
    // Added before the report, so bytes that arrive together with an error are included in its
    // total.
    totalRead_ += static_cast<int64_t>(res.n);
    // lastTracked_ starts at the zero time, so the first read always reports.
    base::Time now = base::Now();
    if (now.Sub(lastTracked_) > interval_ || res.err) {
      if (onProgress_) onProgress_(totalRead_, res.err);
      // Taken before the callback ran, so the time it spends counts towards the next interval.
      lastTracked_ = now;
    }
    return res;
  }

 private:
  base::io::Reader* Reader_;
  base::Duration interval_;
  ProgressFunc onProgress_;
  base::Time lastTracked_;
  int64_t totalRead_ = 0;
};

}  // namespace

std::unique_ptr<base::io::Reader> NewReader(base::io::Reader& r, base::Duration interval,
                                            ProgressFunc onProgress) {
  return std::make_unique<reader>(r, interval, std::move(onProgress));
}

}  // namespace util::progresstracking
