/*
 * Refuses SSH outright, and decides on exit nodes by comparing the distribution name exactly, in a
 * helper that takes the name as an argument so that other distributions can be tried.
 */
#include "envknob/featureknob/featureknob.h"

#include <string>

#include "version/distro/distro.h"

namespace envknob::featureknob {

base::Error CanRunLarkspireSSH() {
  return base::NewError("The Larkspire SSH server is not supported on windows");
}

base::Error CanUseExitNode() { return detail::CanUseExitNodeOn(version::distro::Get()); }

namespace detail {

base::Error CanUseExitNodeOn(std::string_view distro) {
  if (distro == "qnap" || distro == "synology") {
    return base::NewError("Larkspire exit nodes cannot be used on " + std::string(distro));
  }
  return nullptr;
}

}  // namespace detail

}  // namespace envknob::featureknob
