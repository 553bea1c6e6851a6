#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "testing/nettest/nettest.h"
#include "xnet/webdav/davserver_testutil.h"

namespace xnet::webdav {
namespace {

using testing::nettest::Shell;

// The litmus checks this server fails by design, with the rule behind each.
const std::map<std::string, std::string> kLitmusExpected = {
    // No file system here stores dead properties: every PROPPATCH is refused per property (403).
    {"props/propset", "dead properties are not stored"},
    {"props/propmanyns", "dead properties are not stored"},
    {"props/propget", "reads back the dead properties propmanyns set"},
    {"locks/owner_modify", "PROPPATCH sets a dead property"},
    // Only exclusive write locks exist.
    {"locks/lock_shared", "shared locks are refused with 501"},
};

TEST(Litmus, AllSuitesOverDir) {
  DavServer s;
  auto [rc, out] = Shell("cd " + s.Root() + " && timeout 120 litmus -k " + s.URL() + "/ 2>&1");
  std::istringstream in(out);
  std::string line, suite;
  int summaries = 0;
  const std::regex running(R"(-> running `(\w+)':)");
  const std::regex fail(R"(^\s*\d+\. (\w+)\.+ .*FAIL)");
  for (std::smatch m; std::getline(in, line);) {
    if (std::regex_search(line, m, running)) suite = m[1];
    if (line.starts_with("<- summary for")) summaries++;
    if (std::regex_search(line, m, fail)) {
      std::string name = suite + "/" + std::string(m[1]);
      EXPECT_TRUE(kLitmusExpected.contains(name)) << "unexpected litmus failure: " << line;
    }
  }
  EXPECT_EQ(summaries, 5) << out;
}

}  // namespace
}  // namespace xnet::webdav
