// Runs the real ostrel program of the build and collects what it prints.
#pragma once

#include <sys/wait.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/tmpdir.h"

namespace ostreltest {

struct Outcome {
  int status;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the sh command line, its standard error collected apart.
inline Outcome run(std::string cmd);

// Runs ostrel with args (each single-quoted for sh) and the given environment assignments.
inline Outcome ostrel(const std::string& env, const std::vector<std::string>& args) {
  std::string cmd = "env " + env + " " + std::string(LK_BINDIR) + "/ostrel";
  for (const auto& a : args) {
    std::string q = "'";
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += " " + q + "'";
  }
  return run(cmd);
}

inline Outcome run(std::string cmd) {
  ::testing::TmpName errPath("ostrel_errXXXXXX");
  int fd = mkstemp(errPath);
  close(fd);
  cmd += " 2>" + std::string(errPath);
  Outcome r;
  FILE* p = popen(cmd.c_str(), "r");
  std::array<char, 4096> buf;
  for (size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;) r.out.append(buf.data(), n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  FILE* e = fopen(errPath, "r");
  for (size_t n; (n = fread(buf.data(), 1, buf.size(), e)) > 0;) r.err.append(buf.data(), n);
  fclose(e);
  unlink(errPath);
  return r;
}

// One row of a usage table: the arguments, the exit status and the whole standard error.
struct UsageCase {
  std::vector<std::string> args;
  int status;
  std::string err;
};
// Runs each row for both effective OSes; nothing may reach standard output.
inline void ExpectUsageTable(const std::vector<UsageCase>& cases) {
  for (const char* goos : {"windows", "linux"}) {
    for (const UsageCase& c : cases) {
      std::string label = std::string(goos);
      for (auto& a : c.args) label += " " + a;
      SCOPED_TRACE(label);
      Outcome r = ostrel(std::string("LK_DEBUG_UP_FLAG_GOOS=") + goos, c.args);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, "");
    }
  }
}

}  // namespace ostreltest
