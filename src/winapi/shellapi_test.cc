/*
 * Checks that ShellExecuteOpen passes its target unchanged as one argument, using a script as the
 * opener that records what it was given, and that it refuses empty targets and options.
 */
#include "winapi/shellapi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "winapi/errors.h"
#include "winapi/testutil_test.h"

namespace winapi {
namespace {

TEST(ShellAPI, OpenPassesTheTargetAsOneArgument) {
  testutil::ScopedRoot root;
  ASSERT_FALSE(root.path().empty());
  std::string opener = root.path() + "/opener", out = root.path() + "/args";
  // The script writes to a temporary name and renames it, so once the file exists it is complete.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" << out << ".tmp'\nmv '"
                        << out << ".tmp' '" << out << "'\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  setenv("LK_WINAPI_OPENER", opener.c_str(), 1);

  // A shell would split this at the space and semicolon and run the touch, creating the pwned
  // file.
  std::string target = "https://panel.test/a b?x=1;$(touch " + root.path() + "/pwned)&y='2'";
  ASSERT_FALSE(ShellExecuteOpen(target));
  bool done = false;
  // ShellExecuteOpen does not wait for the opener, so poll for up to 500 * 10 ms = 5 seconds.
  for (int i = 0; i < 500 && !(done = std::filesystem::exists(out)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(done);
  std::stringstream got;
  got << std::ifstream(out).rdbuf();
  EXPECT_EQ(got.str(), "1|" + target + "|");
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/pwned"));

  // A target the opener would read as an option is refused.
  EXPECT_EQ(ErrnoOf(ShellExecuteOpen("--help")), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ErrnoOf(ShellExecuteOpen("")), ERROR_INVALID_PARAMETER);
  unsetenv("LK_WINAPI_OPENER");
}

}  // namespace
}  // namespace winapi
