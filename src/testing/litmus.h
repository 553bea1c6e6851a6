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
