// Which Linux distribution the program runs on; this system is built for Windows, where there
// is none.
#pragma once

#include <string>

namespace version::distro {

// The distribution's name; always "" on this platform.
inline std::string Get() { return ""; }

}  // namespace version::distro
