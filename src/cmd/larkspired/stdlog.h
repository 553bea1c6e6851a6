// The process's standard log: one line per message on standard error, each led by the local
// date and time ("2026/12/27 09:44:33 ") unless they were turned off.
//
//   stdlog::Logf()("subprocess exited: %v", err);
//   stdlog::Fatalf("ipnserver: %v", err);  // logs, then ends the process with status 1
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "types/logger/logger.h"

namespace cmd::larkspired::stdlog {

// A Logf writing to the standard log (adds the line break a message lacks).
types::logger::Logf Logf();
// A Logf writing to the standard log's output as is: no date, time or prefix.
types::logger::Logf Raw();
// Turns the date and time in front of each line on or off (on at start).
void SetDateTime(bool on);
// Writes one message.
void Output(std::string_view msg);
// Writes msg and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view msg);
// Formats, writes and ends the process with status 1.
template <class... A>
[[noreturn]] void Fatalf(std::string_view format, const A&... args) {
  Fatal(base::Sprintf(format, args...));
}

// Writes the lines to file descriptor fd from now on (2, standard error, at start).
void SetOutputFD(int fd);
// Sends the lines to w instead of standard error (none: back to standard error); tests only.
void SetOutputForTest(std::function<void(std::string_view line)> w);

}  // namespace cmd::larkspired::stdlog
