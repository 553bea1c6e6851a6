#include "lktime/lktime.h"

#include <cstdint>

#include "base/rand.h"

namespace lktime {

base::Error GoDuration::AppendText(std::string& dst) const {
  dst += Duration.String();
  return nullptr;
}

base::Error GoDuration::UnmarshalText(std::string_view text) {
  base::Result<base::Duration> d = base::ParseDuration(text);
  if (!d) return d.error();
  Duration = *d;
  return nullptr;
}

base::Duration RandomDurationBetween(base::Duration min, base::Duration max) {
  if (min > max) base::Fatal("invalid argument to N");
  if (min == max) return min;
  // The span may exceed the int64 range (a negative min), so draw in unsigned arithmetic.
  uint64_t span = uint64_t(max.Nanoseconds()) - uint64_t(min.Nanoseconds());
  uint64_t off;
  if (span <= uint64_t(INT64_MAX)) {
    off = uint64_t(base::RandInt63n(int64_t(span)));
  } else {
    // More than half of all values are below span, so this ends quickly.
    do {
      off = base::RandUint64();
    } while (off >= span);
  }
  return base::Duration(int64_t(uint64_t(min.Nanoseconds()) + off));
}

}  // namespace lktime
