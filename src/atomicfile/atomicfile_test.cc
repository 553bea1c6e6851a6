/*
 * Exercises atomic replacement on a real directory, including writers that fail part-way or are
 * killed. Each test works in its own temporary directory, and the fixture's listing of stray names
 * shows whether a temporary was left behind. The failure tests fork: the child writes under a
 * limit or in an endless loop, and the parent waits for its end before it inspects the files.
 */
#include "atomicfile/atomicfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace atomicfile {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs apart; the removal clears what an earlier run
  // with the same id may have left.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("atomicfile-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file that cannot be opened reads as the empty string.
  std::string Read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Names in the directory other than the target itself.
  std::vector<std::string> Strays(const std::string& target) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() != target) out.push_back(e.path().filename().string());
    }
    return out;
  }

  fs::path dir_;
};

TEST_F(AtomicFileTest, CreatesAndReplaces) {
  std::string p = (dir_ / "state.conf").string();
  ASSERT_FALSE(WriteFile(p, "one", 0600));
  EXPECT_EQ(Read(p), "one");
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(WriteFile(p, "two", 0644));
  EXPECT_EQ(Read(p), "two");
  EXPECT_TRUE(Strays("state.conf").empty());
}

TEST_F(AtomicFileTest, RefusesNonRegularTarget) {
  fs::create_directory(dir_ / "d");
  std::string p = (dir_ / "d").string();
  base::Error err = WriteFile(p, "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(), p + " already exists and is not a regular file");
  // The link dangles: following it would report a missing file and let the write go ahead, so this
  // shows that the link itself is examined.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "link");
  EXPECT_TRUE(WriteFile((dir_ / "link").string(), "x", 0600));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_EQ(Strays("nothing").size(), 2u);  // only d and link
}

TEST_F(AtomicFileTest, FailedWriteLeavesOldContentAndNoTemporary) {
  std::string p = (dir_ / "f").string();
  ASSERT_FALSE(WriteFile(p, "old", 0600));
  // A file-size limit makes the write fail part-way, as a full disk would.
  pid_t pid = fork();
  if (pid == 0) {
    // By default, exceeding the limit kills the process with SIGXFSZ; ignored, it lets write fail
    // with EFBIG instead.
    signal(SIGXFSZ, SIG_IGN);
    // Of the 100000 bytes at most 4096 fit, so a later pass of the write loop gets the error after
    // a short write.
    rlimit rl{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &rl);
    base::Error err = WriteFile(p, std::string(100000, 'n'), 0600);
    // _exit ends the child without running the exit handlers inherited from the test process;
    // status 0 means that the write failed as wanted.
    _exit(err ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write should have failed";
  EXPECT_EQ(Read(p), "old");
  EXPECT_TRUE(Strays("f").empty());
}

// A writer killed at random points never leaves a partial target: each read sees one of the
// complete versions.
TEST_F(AtomicFileTest, KilledWriterLeavesCompleteFile) {
  std::string p = (dir_ / "big").string();
  // Each version repeats a single letter, so a mixture of two neighbouring versions shows up as a
  // character that differs from the first.
  auto version = [](int i) { return std::string(256 * 1024, char('a' + i % 26)); };
  ASSERT_FALSE(WriteFile(p, version(0), 0600));
  for (int round = 0; round < 30; round++) {
    pid_t pid = fork();
    if (pid == 0) {
      // Loops until the parent's SIGKILL, so the child never returns into the test framework.
      for (int i = 1;; i++) WriteFile(p, version(i), 0600);
    }
    // Spreads the kills over 500 to 5499 microseconds: round 0 waits 500, round 5 waits 5485 and
    // round 6 wraps to 1482.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + (round * 997) % 5000));
    kill(pid, SIGKILL);
    // Once the child is reaped it can no longer rename anything, so the read sees a settled state.
    waitpid(pid, nullptr, 0);
    std::string got = Read(p);
    ASSERT_EQ(got.size(), 256u * 1024) << "round " << round;
    EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos) << "mixed content";
  }
}

// A writer killed between creating its temporary and renaming it leaves the temporary behind;
// RemoveStaleTemps removes those of the target's own name and nothing else beside them.
TEST_F(AtomicFileTest, RemovesOnlyTheStaleTemporariesOfItsName) {
  std::string p = (dir_ / "state").string();
  const std::string content(256 * 1024, 's');
  ASSERT_FALSE(WriteFile(p, content, 0600));
  // Whether a kill lands between create and rename is chance, so rounds repeat until a stray
  // appears, at most 200 times.
  for (int round = 0; round < 200 && Strays("state").empty(); round++) {
    pid_t pid = fork();
    if (pid == 0) {
      for (;;) WriteFile(p, content, 0600);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300 + (round * 997) % 3000));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  std::vector<std::string> stale = Strays("state");
  ASSERT_FALSE(stale.empty()) << "no kill landed inside a write";

  // Names that are not WriteFile's temporaries of "state", or not regular files.
  for (const char* f : {"state.tmp", "state.tmpx1", "state.tmp12.bak", "other.tmp123",
                        "states.tmp5", "state.conf"}) {
    std::ofstream(dir_ / f) << "keep";
  }
  // These two names match the pattern fully, so only the file type check spares them.
  fs::create_directory(dir_ / "state.tmp77");
  fs::create_symlink(dir_ / "state.conf", dir_ / "state.tmp88");
  std::vector<std::string> removed = RemoveStaleTemps(p);
  std::vector<std::string> want;
  for (const auto& f : stale) want.push_back((dir_ / f).string());
  // Directory listings come in no fixed order, so both sides are sorted before comparing.
  std::sort(removed.begin(), removed.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  std::vector<std::string> left = Strays("state");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{"other.tmp123", "state.conf", "state.tmp", "state.tmp12.bak",
                                      "state.tmp77", "state.tmp88", "state.tmpx1", "states.tmp5"}));
  EXPECT_EQ(Read(p), content);
  // A directory that cannot be opened yields an empty list rather than an error.
  EXPECT_TRUE(RemoveStaleTemps((dir_ / "missing-dir" / "x").string()).empty());
}

TEST_F(AtomicFileTest, RenameReplaces) {
  std::string a = (dir_ / "a").string(), b = (dir_ / "b").string();
  std::ofstream(a) << "A";
  ASSERT_FALSE(Rename(a, b));  // no destination yet
  EXPECT_EQ(Read(b), "A");
  std::ofstream(a) << "A2";
  ASSERT_FALSE(Rename(a, b));
  EXPECT_EQ(Read(b), "A2");
  // The previous rename moved the source away, so a repeat has nothing to move and must report an
  // error.
  EXPECT_TRUE(Rename(a, b));  // source gone
}

}  // namespace
}  // namespace atomicfile
