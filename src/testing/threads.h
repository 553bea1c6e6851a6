// The number of threads of the calling process, from /proc/self/status; -1 when it cannot be
// read. For tests and benchmarks that check what waiting work holds.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace testing {

inline int ThreadCount() {
  std::ifstream st("/proc/self/status");
  for (std::string line; std::getline(st, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

}  // namespace testing
