#include "util/multierr/multierr.h"

namespace util::multierr {

namespace {

// Chains are built by our own code and are shallow; the bound only stops a custom error that
// unwraps to itself from recursing without end.
constexpr int kMaxDepth = 10000;

bool Walk(const base::Error& err, const std::function<bool(const base::Error&)>& fn, int depth) {
  if (!err || depth > kMaxDepth) return true;
  if (!fn(err)) return false;
  if (base::Error next = err.Impl()->Unwrap()) return Walk(next, fn, depth + 1);
  for (const base::Error& e : err.Impl()->UnwrapAll()) {
    if (!Walk(e, fn, depth + 1)) return false;
  }
  return true;
}

}  // namespace

bool Range(const base::Error& err, const std::function<bool(const base::Error&)>& fn) {
  return Walk(err, fn, 0);
}

}  // namespace util::multierr
