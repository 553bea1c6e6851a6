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
  // The lines so far that contain sub.
  std::vector<std::string> Matching(std::string_view sub) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.find(sub) != std::string::npos) out.push_back(l);
    }
    return out;
  }
};

}  // namespace types::logger::testing
