// Stack dumps as text, for fatal errors and the debug handlers.
#pragma once

#include <string>

namespace base {

// The calling thread's stack, innermost frame first, one frame per line.
std::string CurrentStack();

}  // namespace base
