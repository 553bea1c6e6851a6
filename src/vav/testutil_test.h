// Helpers shared by this directory's tests: fixtures and key-order-free JSON comparison.
#pragma once

#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testing/tmpdir.h"

namespace vav::testing {

inline std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(LK_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The text of json with sorted keys, one member a line (`jq -S .`); "" when jq fails.
inline std::string JQSorted(const std::string& json) {
  ::testing::TmpName path("vav-jq-XXXXXX");
  int fd = mkstemp(path);
  if (fd < 0) return "";
  FILE* f = fdopen(fd, "w");
  fwrite(json.data(), 1, json.size(), f);
  fclose(f);
  std::string out;
  if (FILE* p = popen(("jq -S . " + std::string(path) + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) out.clear();
  }
  remove(path);
  return out;
}

}  // namespace vav::testing
