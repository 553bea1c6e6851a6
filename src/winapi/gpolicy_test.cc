/*
 * Exercises the policy sections with handles in one process, with a second process under an
 * unprivileged user, and with lock files planted by such a user. The fixture supplies a private
 * root directory; the two-user test passes it to a helper run of this same binary through the
 * environment. The two processes then keep step through files in a sig directory: the helper
 * writes held, root times its own read, and root writes release. The tests that apply machine
 * policy or switch users skip unless run as root.
 */
#include "winapi/gpolicy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/format.h"
#include "winapi/errors.h"
#include "winapi/machinedirs.h"
#include "winapi/sid.h"
#include "winapi/testutil_test.h"
#include "winapi/token.h"

namespace winapi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An error that carries no code yields 0, so a comparison with a nonzero Windows code fails
// instead of passing by accident.
uint32_t Code(const base::Error& err) { return ErrnoOf(err).value_or(0); }

class PolicySectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root_.empty()); }
  // Must stay declared before root_, which is initialised from it; members are initialised in
  // declaration order.
  testutil::ScopedRoot scoped_;
  const std::string& root_ = scoped_.path();
};

// Readers share the section; applying policy excludes them and they it, each wait bounded.
TEST_F(PolicySectionTest, ReadersShareApplyingExcludes) {
  if (geteuid() != 0) GTEST_SKIP() << "the machine's section is applied by root only";
  auto r1 = EnterCriticalPolicySection(true);
  ASSERT_TRUE(r1) << r1.error().String();
  // With no time to wait, this succeeds only if the second reader is admitted beside r1.
  auto r2 = EnterPolicySection(true, false, base::Duration(0));
  ASSERT_TRUE(r2) << r2.error().String();
  // Taken before the attempt, so the elapsed time covers the whole wait and a timeout reported
  // early fails the check below.
  auto start = std::chrono::steady_clock::now();
  auto apply = EnterPolicySection(true, true, 100 * base::Millisecond);
  ASSERT_FALSE(apply);
  EXPECT_EQ(Code(apply.error()), ERROR_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  ASSERT_FALSE(LeaveCriticalPolicySection(*r1));
  ASSERT_FALSE(LeaveCriticalPolicySection(*r2));

  auto applying = EnterExclusivePolicySection(true);
  ASSERT_TRUE(applying);
  auto read = EnterPolicySection(true, false, 50 * base::Millisecond);
  ASSERT_FALSE(read);
  EXPECT_EQ(Code(read.error()), ERROR_TIMEOUT);
  // This reader uses the default ten-minute wait and so needs its own thread. Still being blocked
  // after 50 ms shows that it waits, and being ready once the applier leaves shows that the
  // release wakes it.
  auto waiting = std::async(std::launch::async, [] { return EnterCriticalPolicySection(true); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  ASSERT_FALSE(LeaveCriticalPolicySection(*applying));
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto got = waiting.get();
  ASSERT_TRUE(got);
  EXPECT_FALSE(LeaveCriticalPolicySection(*got));
  EXPECT_EQ(Code(LeaveCriticalPolicySection(0)), ERROR_INVALID_HANDLE);
}

// The helper of UsersCannotHoldTheMachineSection: as an unprivileged user, takes every hold of
// Machine.lock it can get, reports what it got, and keeps them until told to let go.
TEST(PolicySectionHelper, HoldMachineSection) {
  // The variable is set by the two-user test alone, so an ordinary run of the whole binary skips
  // this body.
  const char* sig = std::getenv("LK_WINAPI_TEST_GP");
  if (sig == nullptr) GTEST_SKIP() << "runs only as the helper of the two-user tests";
  std::string lock = std::string(std::getenv("LK_WINAPI_ROOT")) + "/GroupPolicy/Machine.lock";
  int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  int wfd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
  // Zeroed fields give a lock from offset 0 with length 0, which means the whole file, and leave
  // l_pid at 0 as F_OFD_SETLK requires.
  struct flock wr {};
  wr.l_type = F_WRLCK;
  // A write lock needs a descriptor open for writing, so on the read-only fd this reports EBADF.
  int ofd_write = fcntl(fd, F_OFD_SETLK, &wr) == 0 ? 0 : errno;
  struct flock rd {};
  rd.l_type = F_RDLCK;
  int ofd_read = fcntl(fd, F_OFD_SETLK, &rd) == 0 ? 0 : errno;
  // flock locks and fcntl record locks are separate on Linux, so this can be granted beside the
  // read lock just taken on fd.
  int flock_ex = flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
  auto apply = EnterPolicySection(true, true, base::Duration(0));
  auto read = EnterCriticalPolicySection(true);
  std::printf("open=%d openrw=%d ofdwrite=%d ofdread=%d flock=%d apply=%u read=%s\n", fd >= 0,
              wfd >= 0, ofd_write, ofd_read, flock_ex, apply ? 0 : Code(apply.error()),
              read ? "ok" : read.error().String().c_str());
  // Written after the attempts and the report, so root starts timing when the holds are in place.
  // The descriptors stay open until the process ends, which keeps the locks.
  std::ofstream(std::string(sig) + "/held").put('1');
  // 1500 rounds of 10 ms keep the holds for about 15 s at most, longer than the 3 s in which
  // root's read has to finish.
  for (int i = 0; i < 1500 && !fs::exists(std::string(sig) + "/release"); i++) {
    std::this_thread::sleep_for(10ms);
  }
}

// An unprivileged user can neither apply machine policy nor, by holding its lock file in any
// way it can, keep root from reading it.
TEST_F(PolicySectionTest, UsersCannotHoldTheMachineSection) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a user and switch to it";
  ASSERT_TRUE(testutil::EnsureUser("lkwinapi")) << "useradd lkwinapi failed";
  // Root enters once beforehand so that Machine.lock exists; the helper opens it without O_CREAT.
  auto made = EnterCriticalPolicySection(true);
  ASSERT_TRUE(made) << made.error().String();
  ASSERT_FALSE(LeaveCriticalPolicySection(*made));
  std::string sig = root_ + "/sig";
  ASSERT_TRUE(fs::create_directory(sig));
  // A separate chmod is not cut down by the umask. The helper's user has to create held in this
  // directory, which root owns.
  chmod(sig.c_str(), 01777);
  auto helper = std::async(std::launch::async, [&] {
    return testutil::RunSelfAs("lkwinapi",
                               base::Sprintf("LK_WINAPI_ROOT=%s LK_WINAPI_TEST_GP=%s", root_, sig),
                               "PolicySectionHelper.HoldMachineSection");
  });
  for (int i = 0; i < 1000 && !fs::exists(sig + "/held"); i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(sig + "/held")) << "the helper never took its holds";
  // Run on its own thread because a blocked entry could wait ten minutes, while the test wants its
  // verdict after 3 s.
  auto read = std::async(std::launch::async, [] { return EnterCriticalPolicySection(true); });
  bool prompt = read.wait_for(3s) == std::future_status::ready;
  // Let the helper go before checking anything, so that it ends promptly whether or not the read
  // was quick.
  std::ofstream(sig + "/release").put('1');
  auto [rc, out] = helper.get();
  EXPECT_EQ(rc, 0) << out;
  EXPECT_TRUE(prompt) << "a user's hold stalled root's read of machine policy\n" << out;
  auto got = read.get();
  ASSERT_TRUE(got) << got.error().String();
  EXPECT_FALSE(LeaveCriticalPolicySection(*got));
  // The helper could open the file for reading only, got the read lock and the flock, and was
  // refused the apply with 5, ERROR_ACCESS_DENIED.
  EXPECT_NE(out.find(base::Sprintf(
                "open=1 openrw=0 ofdwrite=%d ofdread=0 flock=0 apply=5 read=ok\n", EBADF)),
            std::string::npos)
      << out;
}

// A lock file another user puts under a user's name in the shared directory is refused, and
// root, whose own section it would deny, replaces it.
TEST_F(PolicySectionTest, PlantedUserLockFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a user and switch to it";
  ASSERT_TRUE(testutil::EnsureUser("lkwinapi")) << "useradd lkwinapi failed";
  internal::MakeSharedDirs(root_);  // the tree as root leaves it
  std::string users = root_ + "/GroupPolicy/Users/";
  // Dropping uid, gid and supplementary groups makes the planted entries the user's own: a plain
  // file under root's SID and a symbolic link under the SID of uid 65534.
  auto [rc, out] = testutil::Shell(
      base::Sprintf("setpriv --reuid=lkwinapi --regid=lkwinapi --clear-groups sh -c "
                    "'touch %sS-1-5-18.lock && ln -s /etc/passwd %s%s.lock' 2>&1",
                    users, users, UserSID(65534).String()));
  ASSERT_EQ(rc, 0) << out;
  // Acting as another user, the planted file is that user's; root never follows the link.
  ASSERT_FALSE(ImpersonateLoggedOnUser(Token(65534, 65534, {})));
  auto theirs = EnterPolicySection(false, false, base::Duration(0));
  // Reverts before theirs is checked, since a failing ASSERT returns at once and would leave the
  // thread impersonating.
  ASSERT_FALSE(RevertToSelf());
  ASSERT_TRUE(theirs) << theirs.error().String();
  EXPECT_FALSE(LeaveCriticalPolicySection(*theirs));
  EXPECT_FALSE(fs::is_symlink(users + UserSID(65534).String() + ".lock"));
  auto mine = EnterCriticalPolicySection(false);
  ASSERT_TRUE(mine) << mine.error().String();
  EXPECT_FALSE(LeaveCriticalPolicySection(*mine));
  struct stat st;
  // The planted file belonged to lkwinapi, so owner 0 shows that root did not merely lock what it
  // found.
  ASSERT_EQ(stat((users + "S-1-5-18.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
}  // namespace winapi
