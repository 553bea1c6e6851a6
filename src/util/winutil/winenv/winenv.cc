/*
 * Answers the server-edition question by negating the system's workstation product-type check.
 */
#include "util/winutil/winenv/winenv.h"

#include "winapi/sysinfo.h"

namespace util::winutil::winenv {

bool IsWindowsServer() { return !winapi::VerifyProductType(winapi::VER_NT_WORKSTATION); }

}  // namespace util::winutil::winenv
