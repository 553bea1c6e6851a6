// The policy log: lines prefixed "syspolicy: ", verbose lines "syspolicy: [v2] " unless the
// policy debug switch is on.
#pragma once

#include "types/logger/logger.h"

namespace util::syspolicy::internal::loggerx {

// Writes a line with the prefix "syspolicy: ".
template <class... A>
void Printf(std::string_view format, const A&... args);
// Writes a verbose line: "syspolicy: " while the debug switch is on, else "syspolicy: [v2] ".
template <class... A>
void Verbosef(std::string_view format, const A&... args);

// The policy debug switch (off at start).
void SetDebugLoggingEnabled(bool enabled);
bool DebugLoggingEnabled();

// The process's standard logger that the policy log writes through; standard error by default.
// Returns the previous one. Tests only.
types::logger::Logf SetStdLogfForTest(types::logger::Logf logf);

namespace detail {
const types::logger::Logf& PrintLogf();
const types::logger::Logf& VerboseLogf();
}  // namespace detail

template <class... A>
void Printf(std::string_view format, const A&... args) {
  detail::PrintLogf()(format, args...);
}

template <class... A>
void Verbosef(std::string_view format, const A&... args) {
  if (DebugLoggingEnabled()) {
    detail::PrintLogf()(format, args...);
  } else {
    detail::VerboseLogf()(format, args...);
  }
}

}  // namespace util::syspolicy::internal::loggerx
