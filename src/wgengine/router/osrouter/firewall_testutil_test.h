// Shared by the firewall tests: a log that keeps its lines, and the roles of this test binary.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "testing/nettest/nettest.h"
#include "types/logger/logger.h"

namespace wgengine::router::osrouter {

namespace nettest = ::testing::nettest;

// With this variable set to a directory, "/firewall <GUID>" runs a stand-in child that records
// into <dir>/child-<pid>; without it, the real kill-switch child runs.
inline constexpr char kFakeChildEnv[] = "LK_OSROUTER_TEST_CHILD";

// A netsh that records each run's arguments (one line, "|" after each) and fails, printing
// "netsh says no", for a run whose line holds the text of the file "fail"; "slow" holds seconds
// to sleep per run.
inline constexpr char kFakeNetsh[] = R"SH(#!/bin/sh
d=$(dirname "$0")
line=$(printf '%s|' "$@")
echo "$line" >> "$d/calls"
[ -f "$d/slow" ] && sleep "$(cat "$d/slow")"
if [ -f "$d/fail" ] && case "$line" in *"$(cat "$d/fail")"*) true;; *) false;; esac; then
  echo "netsh says no"; exit 1
fi
exit 0
)SH";

// The formatted lines of a log, each with a line break; shared so that tasks which outlive a
// test still log into something alive.
class LogLines : public std::enable_shared_from_this<LogLines> {
 public:
  types::logger::Logf Logf() {
    return [self = shared_from_this()](std::string_view format,
                                       std::span<const types::logger::Arg> args) {
      std::string line = types::logger::FormatLine(format, args);
      if (!line.ends_with('\n')) line += '\n';
      std::lock_guard<std::mutex> lock(self->mu_);
      self->lines_.push_back(std::move(line));
    };
  }
  bool Has(const std::string& text) { return Count(text) > 0; }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    return int(std::count_if(lines_.begin(), lines_.end(),
                             [&](const std::string& l) { return l.find(text) != l.npos; }));
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

}  // namespace wgengine::router::osrouter
