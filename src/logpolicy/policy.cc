/*
 * Closes a logging policy by shutting down its uploader, if any.
 */
#include "logpolicy/policy.h"

#include "base/context.h"

namespace logpolicy {

void Policy::Close() {
  if (!Loglark) return;
  Logf("flushing log.");
  Loglark->Shutdown(base::Background());
}

}  // namespace logpolicy
