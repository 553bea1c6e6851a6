// Reading litmus's output: the names of the tests it reports failed.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace testing {

// The failed tests of one litmus run ("NN. name.... FAIL (...)" lines), in order.
inline std::vector<std::string> LitmusFailures(const std::string& out) {
  std::vector<std::string> failed;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    const size_t fail = l.find("FAIL");
    if (fail == std::string::npos) continue;
    // A line shows the test twice, "NN. name..... NN. name..... FAIL": the first will do.
    const size_t num = l.find(". ");
    std::string name = num == std::string::npos ? l : l.substr(num + 2);
    failed.push_back(name.substr(0, name.find('.')));
  }
  return failed;
}

}  // namespace testing

namespace testing {

// One litmus suite and the tests of it that are expected to fail.
struct LitmusSuite {
  std::string name;
  std::vector<std::string> failing;
};

// litmus's five suites against a WebDAV server over the directory file system, with the
// failures that follow from what it offers:
//  - props: the directory file system keeps no dead properties, so a PROPPATCH that sets one is
//    refused (403 in its propstat): propset, propmanyns and the propget after them fail, and the
//    tests that read the set values back are skipped;
//  - locks: only exclusive write locks are offered, so lock_shared answers 501 and the tests on
//    the shared lock are skipped; owner_modify's PROPPATCH sets a dead property (above).
inline const std::vector<LitmusSuite>& DirLitmusSuites() {
  static const std::vector<LitmusSuite> suites = {
      {"basic", {}},
      {"copymove", {}},
      {"http", {}},
      {"props", {"propset", "propmanyns", "propget"}},
      {"locks", {"owner_modify", "lock_shared"}},
  };
  return suites;
}

// The failures in out (one run of s) that s does not expect.
inline std::vector<std::string> UnexpectedLitmusFailures(const LitmusSuite& s,
                                                         const std::string& out) {
  std::vector<std::string> bad;
  for (const std::string& f : LitmusFailures(out)) {
    bool expected = false;
    for (const std::string& e : s.failing) expected = expected || e == f;
    if (!expected) bad.push_back(f);
  }
  return bad;
}

}  // namespace testing
