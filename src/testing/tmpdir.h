// Where tests, fuzzers and benchmarks put their temporary files: $TMPDIR when it is set (the test
// driver gives each run its own directory there and removes it afterwards), else /tmp.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace testing {

// The directory, without a trailing slash.
inline std::string TmpDir() {
  const char* d = std::getenv("TMPDIR");
  std::string dir = d && *d ? d : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// "<TmpDir()>/<name>" as a string that also stands where a mkdtemp/mkstemp template (a writable
// char*) is wanted:
//   TmpName tmpl("store-XXXXXX"); mkdtemp(tmpl); dir_ = tmpl;
class TmpName : public std::string {
 public:
  explicit TmpName(std::string_view name) : std::string(TmpDir() + "/" + std::string(name)) {}
  operator char*() { return data(); }
  const std::string& str() const { return *this; }
};

}  // namespace testing
