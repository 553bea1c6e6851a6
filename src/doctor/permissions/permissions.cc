/*
 * Logs one line and returns a null error, so RunChecks reports no failure.
 */
#include "doctor/permissions/permissions.h"

namespace doctor::permissions {

base::Error Check::Run(const base::Context&, types::logger::Logf logf) {
  logf("unsupported on %s/%s", kOS, kArch);
  return nullptr;
}

}  // namespace doctor::permissions
