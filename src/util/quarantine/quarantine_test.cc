/*
 * Marks a new temporary file through its descriptor and reads the attribute back by path. The
 * expected name and text are written out here, so a change to the header's constants fails the
 * test.
 */
#include "util/quarantine/quarantine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace util::quarantine {
namespace {

TEST(Quarantine, MarksTheOpenFileWithTheInternetZone) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/quarantineXXXXXX";
  // mkdtemp replaces the X characters in dir itself, so the path below uses the final name.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/f";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(SetQuarantineAttr(fd), nullptr);
  char buf[64] = {};
  ssize_t n = ::getxattr(path.c_str(), "user.Zone.Identifier", buf, sizeof buf);
  // A failed getxattr returns -1, which is turned into an empty string, not a huge length.
  EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "[ZoneTransfer]\r\nZoneId=3");
  ::close(fd);
  // A closed descriptor is an error, not a crash.
  EXPECT_NE(SetQuarantineAttr(fd), nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace util::quarantine
