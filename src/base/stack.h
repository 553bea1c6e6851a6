// Stack dumps as text, for fatal errors and the debug handlers.
#pragma once

#include <cstddef>
#include <string>

namespace base {

// The calling thread's stack, innermost frame first, one frame per line.
std::string CurrentStack();

// As CurrentStack, cut at a frame boundary so the text holds at most max_bytes; a cut stack ends
// in a line "...".
std::string CurrentStack(size_t max_bytes);

// The stacks of every thread of the process, each headed "thread <tid> [<name>]:" and separated
// by blank lines; the caller's own is marked "(current)". Each other thread is interrupted in
// turn with the real-time signal SIGRTMIN+5, which this installs and reserves for the purpose;
// a thread that does not answer within 100 ms (it blocks the signal, or is stopped) is listed
// with "no answer". Interrupted system calls in those threads may return EINTR. Dumps from
// concurrent callers are serialised.
std::string AllStacks();

}  // namespace base
