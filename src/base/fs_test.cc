/*
 * Runs the directory and file helpers against real paths under the test's temporary directory.
 * Names carry the process id, so that parallel runs stay apart, and the checks cover both the
 * errno and the exact message.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "base/errno.h"

namespace base {
namespace {

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(MkdirAll, MakesMissingParentsAndNamesTheFailingPath) {
  const std::string root = testing::TempDir() + "/mkdirall." + std::to_string(getpid());
  // Modes depend on the process's umask, so it is fixed here: 0750 without the bits of 022 is
  // still 0750.
  const mode_t old = umask(022);
  ASSERT_EQ(MkdirAll(root + "/a/b/c/", 0750), nullptr);
  EXPECT_EQ(ModeOf(root + "/a"), 0750u);
  EXPECT_EQ(ModeOf(root + "/a/b/c"), 0750u);
  EXPECT_EQ(MkdirAll(root + "/a/b", 0700), nullptr) << "an existing directory is success";
  EXPECT_EQ(ModeOf(root + "/a/b"), 0750u) << "and keeps its mode";

  std::ofstream(root + "/file") << "x";
  // For file/sub/deeper the recursion climbs two levels before stat finds the plain file, so both
  // inputs must name the same path.
  for (const std::string& p : {root + "/file", root + "/file/sub/deeper"}) {
    Error err = MkdirAll(p, 0755);
    const auto* pe = As<PathError>(err);
    ASSERT_NE(pe, nullptr) << p;
    EXPECT_EQ(pe->path, root + "/file");
    EXPECT_EQ(ErrnoOf(err), ENOTDIR);
    EXPECT_EQ(err.String(), "mkdir " + root + "/file: not a directory");
  }
  umask(old);
}

TEST(ReadWholeFile, ContentErrorsAndFlags) {
  const std::string root = testing::TempDir() + "/readwhole." + std::to_string(getpid());
  ASSERT_EQ(MkdirAll(root, 0700), nullptr);
  // At 16384 bytes a read, 100000 bytes take at least seven.
  std::string big(100000, 'z');  // more than one read
  std::ofstream(root + "/f") << big;
  auto got = ReadWholeFile(root + "/f");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, big);

  auto missing = ReadWholeFile(root + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
  EXPECT_EQ(missing.error().String(), "open " + root + "/none: no such file or directory");

  ASSERT_EQ(symlink((root + "/f").c_str(), (root + "/link").c_str()), 0);
  EXPECT_TRUE(ReadWholeFile(root + "/link"));
  // The same link opened without the flag, so this failure shows that openFlags reaches open.
  auto refused = ReadWholeFile(root + "/link", O_NOFOLLOW);
  ASSERT_FALSE(refused);
  EXPECT_EQ(ErrnoOf(refused.error()), ELOOP);
  unlink((root + "/link").c_str());
  unlink((root + "/f").c_str());
  rmdir(root.c_str());
}

}  // namespace
}  // namespace base
