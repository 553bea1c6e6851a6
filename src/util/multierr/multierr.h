// Walking an error and everything it wraps.
#pragma once

#include <functional>

#include "base/errors.h"

namespace util::multierr {

// Visits err and everything it wraps, depth first and parents before children. Returns false as
// soon as fn returns false (the walk stops there), true when the walk finishes. A null err gives
// true without calling fn.
bool Range(const base::Error& err, const std::function<bool(const base::Error&)>& fn);

}  // namespace util::multierr
