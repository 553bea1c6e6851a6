/*
 * Holds the process-wide log sink and two prefixed loggers derived from it, built on first use and
 * rebuilt whenever the sink is swapped. Callers reach them through thread-local copies refreshed
 * under the mutex, so the line itself is written without holding it. The debug switch is a
 * separate atomic and needs no lock.
 */
#include "util/syspolicy/internal/loggerx/loggerx.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace util::syspolicy::internal::loggerx {
namespace {

std::atomic<bool> debugEnabled{false};

std::mutex mu;  // guards stdLogf and the two prefixed loggers
types::logger::Logf stdLogf;
types::logger::Logf printLogf;
types::logger::Logf verboseLogf;

types::logger::Logf StdErrLogf() {
  return types::logger::Logf([](std::string_view format, std::span<const types::logger::Arg> a) {
    std::string line = types::logger::FormatLine(format, a);
    // The empty test comes first because back() on an empty string is undefined.
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
  });
}

// The caller must hold mu.
void InitLocked() {
  if (!stdLogf) stdLogf = StdErrLogf();
  printLogf = types::logger::WithPrefix(stdLogf, "syspolicy: ");
  verboseLogf = types::logger::WithPrefix(stdLogf, "syspolicy: [v2] ");
}

// Loggers are copied out under the lock, so a test swapping them never races a writer.
struct Loggers {
  types::logger::Logf print, verbose;
};
Loggers Current() {
  std::lock_guard lk(mu);
  if (!printLogf) InitLocked();
  return {printLogf, verboseLogf};
}

}  // namespace

void SetDebugLoggingEnabled(bool enabled) { debugEnabled.store(enabled); }
bool DebugLoggingEnabled() { return debugEnabled.load(); }

types::logger::Logf SetStdLogfForTest(types::logger::Logf logf) {
  std::lock_guard lk(mu);
  types::logger::Logf old = stdLogf;
  stdLogf = std::move(logf);
  // The prefixed loggers wrap the previous sink until rebuilt. An empty logf selects standard
  // error again, so handing back an empty old value restores the default.
  InitLocked();
  return old;
}

namespace detail {
const types::logger::Logf& PrintLogf() {
  thread_local types::logger::Logf l;
  // Refreshed on each call, so a swapped sink takes effect at this thread's next line.
  l = Current().print;
  return l;
}
const types::logger::Logf& VerboseLogf() {
  thread_local types::logger::Logf l;
  l = Current().verbose;
  return l;
}
}  // namespace detail

}  // namespace util::syspolicy::internal::loggerx
