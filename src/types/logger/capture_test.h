// Test support: a logger that keeps every line it is given.
#pragma once

#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/logger/logger.h"

namespace types::logger::testing {

// Collects formatted lines; Logf may be called from several threads. Read lines once the
// writers are done.
struct Capture {
  std::mutex mu;
  std::vector<std::string> lines;
  types::logger::Logf Logf() {
    return [this](std::string_view f, std::span<const Arg> a) {
      std::lock_guard lk(mu);
      lines.push_back(FormatLine(f, a));
    };
  }
};

}  // namespace types::logger::testing
