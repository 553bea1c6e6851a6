// The coordination client's status reports: login progress, auth URLs and full network maps.

#include "vav/ipnlocal/local_backend.h"

namespace ipnlocal {

void LocalBackend::SetControlClientStatus(control::controlclient::Client*,
                                          const control::controlclient::Status&) {}

}  // namespace ipnlocal
