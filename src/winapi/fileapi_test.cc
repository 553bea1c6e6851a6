/*
 * Exercises the file functions against real directories under a temporary root and checks the
 * modes left on disk. Each case first sets up a state that is accepted, then spoils it by a wider
 * mode or a link and expects a refusal.
 */
#include "winapi/fileapi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "winapi/errors.h"
#include "winapi/testutil_test.h"

namespace winapi {
namespace {

// Uses lstat so that a link is not mistaken for its target. A missing path gives 0, which equals
// none of the modes expected below.
mode_t HeldModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(FileAPI, CheckFileName) {
  for (const char* ok : {"pkg.msi", "Ostrel 1.2.0 (1).msi", "a+b", ".hidden"}) {
    EXPECT_FALSE(CheckFileName(ok)) << ok;
  }
  for (const char* bad : {"", "pkg.msi?sig=1", "a:b", "a*", "a|b", "a\"b", "a<b", "a>b", "a/b",
                          "a\\b", "trailing.", "trailing ", "tab\there"}) {
    EXPECT_EQ(ErrnoOf(CheckFileName(bad)), ERROR_INVALID_NAME) << bad;
  }
}

TEST(FileAPI, TempPathIsTheUsersOwnPrivateFolder) {
  testutil::ScopedRoot root;
  ASSERT_FALSE(root.path().empty());
  std::filesystem::create_directories(root.path() + "/Users");
  // World-writable with the sticky bit, so the profile folders can be made under it whichever user
  // runs the test.
  chmod((root.path() + "/Users").c_str(), 01777);
  auto tmp = GetTempPath();
  ASSERT_TRUE(tmp) << tmp.error().String();
  EXPECT_TRUE(tmp->starts_with(KnownFolder("LocalAppData"))) << *tmp;
  EXPECT_EQ(HeldModeOf(*tmp), 0700u);
  // The second call finds the folder already there and must accept it.
  EXPECT_EQ(GetTempPath().value_or(""), *tmp);
  // Its parents may be open to reading, as other programs make them.
  chmod(KnownFolder("LocalAppData").c_str(), 0755);
  EXPECT_EQ(GetTempPath().value_or(""), *tmp);

  // Opened to others, or replaced by a link, it is refused rather than used.
  chmod(tmp->c_str(), 0777);
  EXPECT_EQ(GetTempPath().error(), ErrAccessDenied);
  std::filesystem::remove(*tmp);
  std::filesystem::create_directory_symlink("/tmp", *tmp);
  EXPECT_EQ(GetTempPath().error(), ErrAccessDenied);
}

TEST(FileAPI, SystemDirectoryMustBeTrusted) {
  testutil::ScopedRoot root;
  ASSERT_FALSE(root.path().empty());
  std::string sys = KnownFolder("System");
  EXPECT_FALSE(GetSystemDirectory());  // missing
  std::filesystem::create_directories(sys);
  // create_directories makes its folders subject to the umask, so each level from the system
  // folder up to the root, the root excluded, is set to 0755 explicitly.
  for (std::string d = sys; d.size() > root.path().size(); d = d.substr(0, d.rfind('/'))) {
    chmod(d.c_str(), 0755);
  }
  EXPECT_EQ(GetSystemDirectory().value_or(""), sys);
  chmod(sys.c_str(), 0777);
  EXPECT_EQ(GetSystemDirectory().error(), ErrAccessDenied);
}

TEST(FileAPI, SharedReadFileBarsWritersUntilClosed) {
  testutil::ScopedRoot root;
  ASSERT_FALSE(root.path().empty());
  std::string dir = root.path() + "/d";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::string file = dir + "/pkg.msi";
  std::string data = "package bytes";
  ASSERT_FALSE(CreateFileForWrite(
      file, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0600));
  // CREATE_NEW: an existing file is not overwritten.
  EXPECT_TRUE(CreateFileForWrite(file, {}, 0600));
  // The question mark is refused by the name check, before anything is created.
  EXPECT_EQ(ErrnoOf(CreateFileForWrite(dir + "/a?b", {}, 0600)), ERROR_INVALID_NAME);

  {
    auto f = SharedReadFile::Open(file);
    ASSERT_TRUE(f) << f.error().String();
    EXPECT_EQ(HeldModeOf(file), 0400u);
    EXPECT_EQ(HeldModeOf(dir), 0500u);
    auto got = f->ReadAll();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), data);
    // Without the power to override modes (root's is dropped), writing and removing fail.
    std::string as = geteuid() == 0 ? "setpriv --bounding-set=-all " : "";
    // The shell gets the file as $0 and tries to append, then to remove it. The exit code is
    // nonzero only when both fail, so this one command covers the file's mode and the folder's.
    auto [rc, out] =
        testutil::Shell(as + "sh -c 'echo x >> \"$0\" || rm -f \"$0\"' " + file + " 2>&1");
    EXPECT_NE(rc, 0);
    EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
  }
  // The handle went out of scope above, so its destructor has restored the modes the file and
  // folder had before Open.
  EXPECT_EQ(HeldModeOf(file), 0600u);
  EXPECT_EQ(HeldModeOf(dir), 0700u);

  // A link is not followed.
  std::filesystem::create_symlink(file, dir + "/link.msi");
  EXPECT_FALSE(SharedReadFile::Open(dir + "/link.msi"));
  // The refused open must leave the link's target untouched.
  EXPECT_EQ(HeldModeOf(file), 0600u);
}

}  // namespace
}  // namespace winapi
