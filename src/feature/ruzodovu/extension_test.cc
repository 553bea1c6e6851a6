// The extension's choice of receive directory and its direct-mode search.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "feature/ruzodovu/ruzodovu.h"
#include "feature/ruzodovu/testutil_test.h"

namespace feature::ruzodovu {
namespace {

using rtest::TempDir;
using ::testing::HasSubstr;

TEST(ReceiveDir, NameStaysInsideFiles) {
  struct Case {
    std::string login;
    std::string want;
  } cases[] = {
      {"x@y", "x-y-uid-7"},
      {"a/../../etc", "a-..-..-etc-uid-7"},
      {"..\\..\\x", "..-..-x-uid-7"},
      {std::string("a\0b", 3), "a-b-uid-7"},
      {"..", "---uid-7"},
      {"/abs", "-abs-uid-7"},
  };
  TempDir d;
  const std::filesystem::path files = std::filesystem::path(d.path()) / "files";
  for (const auto& c : cases) {
    const std::string name = receiveDirName(c.login, 7);
    EXPECT_EQ(name, c.want);
    // Whatever the login, the joined path names a direct child of files/.
    auto joined = (files / name).lexically_normal();
    EXPECT_EQ(joined.parent_path(), files) << joined;
  }
}

TEST(DirectRoot, SearchTableOnInjectedRoot) {
  TempDir d;
  const std::string root = d.path();
  auto mk = [&](const std::string& p) { std::filesystem::create_directories(root + p); };
  // synology: the first volume that has the folder.
  EXPECT_THAT(findDirectFileRoot("synology", root).error().String(),
              HasSubstr("shared folder \"Ruzodovu\" not found"));
  mk("/volume3/Ruzodovu");
  mk("/volume9/Ruzodovu");
  EXPECT_EQ(*findDirectFileRoot("synology", root), "/volume3/Ruzodovu");
  // truenas: /mnt/<folder>, else the first pool holding it.
  EXPECT_THAT(findDirectFileRoot("truenas", root).error().String(),
              HasSubstr("error reading /mnt"));
  mk("/mnt/b/Ruzodovu");
  mk("/mnt/a");
  EXPECT_EQ(*findDirectFileRoot("truenas", root), "/mnt/b/Ruzodovu");
  mk("/mnt/Ruzodovu");
  EXPECT_EQ(*findDirectFileRoot("truenas", root), "/mnt/Ruzodovu");
  // qnap: a directory or a link to one.
  EXPECT_THAT(findDirectFileRoot("qnap", root).error().String(), HasSubstr("not found"));
  mk("/share");
  mk("/target");
  std::filesystem::create_directory_symlink(root + "/target", root + "/share/Ruzodovu");
  EXPECT_EQ(*findDirectFileRoot("qnap", root), "/share/Ruzodovu");
  // unraid: the link must resolve to a directory; the unresolved path is used.
  EXPECT_THAT(findDirectFileRoot("unraid", root).error().String(), HasSubstr("symlink"));
  mk("/var/lib/larkspire");
  std::filesystem::create_symlink(root + "/nowhere", root + "/var/lib/larkspire/Ruzodovu");
  EXPECT_THAT(findDirectFileRoot("unraid", root).error().String(), HasSubstr("not valid"));
  std::filesystem::remove(root + "/var/lib/larkspire/Ruzodovu");
  std::filesystem::create_directory_symlink(root + "/target", root + "/var/lib/larkspire/Ruzodovu");
  EXPECT_EQ(*findDirectFileRoot("unraid", root), "/var/lib/larkspire/Ruzodovu");
  EXPECT_EQ(findDirectFileRoot("", root).error().String(),
            " is an unsupported distro for Ruzodovu dir");
}

}  // namespace
}  // namespace feature::ruzodovu
