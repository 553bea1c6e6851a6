// Helpers of the tests that run the built ostreld: reading what it wrote and running commands.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace cmd::larkspired::testutil {

// The whole file at path; "" when it cannot be read.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs cmd with sh -c; its standard output without trailing line breaks.
inline std::string Sh(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace cmd::larkspired::testutil
