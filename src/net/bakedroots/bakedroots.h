// The root certificates built into the daemon, trusted after the system's and the caller's
// roots so that a machine with a stale root store still reaches the system's own servers.
#pragma once

#include <string_view>

#include "base/tls/tls.h"

namespace net::bakedroots {

// The built-in roots, parsed on first use into one pool shared by the whole process. A PEM
// text that parses to nothing stops the process with "bogus PEM: %q".
const base::tls::CertPool& Get();

// The PEM text of the built-in roots.
std::string_view PEM();

// Makes Get return a copy of p from now on (null: the built-in roots again). The previous pool
// stays alive, as references to it may still be held. Tests only.
void ResetForTest(const base::tls::CertPool* p);

}  // namespace net::bakedroots
