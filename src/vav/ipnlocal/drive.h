// The network drive's log helper, apart from the backend so that tests and fuzzers reach it.
#pragma once

#include <string>
#include <string_view>

namespace ipnlocal {

// The extension of path's last element (after the last "/" or "\") for the access logs: from
// its last dot on, blanks removed; "unknown" without a dot, "removed" when it holds a '"'.
std::string parseDriveFileExtensionForLog(std::string_view path);

}  // namespace ipnlocal
