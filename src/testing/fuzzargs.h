// Fuzz input as an argument vector: the bytes split at NUL bytes (an input without one is one
// argument; an empty input is one empty argument).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testing::fuzzargs {

inline std::vector<std::string> SplitAtNUL(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0)
      args.emplace_back();
    else
      args.back() += char(data[i]);
  }
  return args;
}

}  // namespace testing::fuzzargs
