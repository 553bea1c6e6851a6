// Edition tests of the running Windows.
#pragma once

namespace util::winutil::winenv {

// True on server and domain-controller editions, and whenever the system does not confirm a
// workstation.
bool IsWindowsServer();

}  // namespace util::winutil::winenv
