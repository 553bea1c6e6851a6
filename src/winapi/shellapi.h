// The shell's open verb.
#pragma once

#include <string>

#include "base/errors.h"

namespace winapi {

// ShellExecute(NULL, "open", target, ...): hands target to the desktop's opener (xdg-open, or
// $LK_WINAPI_OPENER for tests) as one argument, without a shell, and does not wait for it.
base::Error ShellExecuteOpen(const std::string& target);

}  // namespace winapi
