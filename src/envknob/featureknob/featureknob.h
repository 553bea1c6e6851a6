// Platform gates for features the backend may refuse: the SSH server and exit nodes.
#pragma once

#include <string_view>

#include "base/errors.h"

namespace envknob::featureknob {

// Always an error on this platform: "The Larkspire SSH server is not supported on windows".
base::Error CanRunLarkspireSSH();
// An error on the "qnap" and "synology" distributions; none elsewhere (and on this platform the
// distribution is always empty).
base::Error CanUseExitNode();

namespace detail {
// CanUseExitNode for the given distribution name.
base::Error CanUseExitNodeOn(std::string_view distro);
}  // namespace detail

}  // namespace envknob::featureknob
