/*
 * Logs nothing itself; RunChecks turns the returned error into a line.
 */
#include "doctor/routetable/routetable.h"

namespace doctor::routetable {

base::Error Check::Run(const base::Context&, types::logger::Logf) {
  return base::Errorf("cannot get route table on platform %s", kOS);
}

}  // namespace doctor::routetable
