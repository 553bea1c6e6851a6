/*
 * Exercises the policy lock and the change watcher against a throwaway root directory. The lock
 * tests mostly swap in section functions that count their calls and can block, so sharing, closing
 * and token release can be read off the totals and the lock count. The last two tests use the
 * winapi section and the watcher themselves, with futures and promises fixing the order of events
 * between threads.
 */
#include "util/winutil/gp/gp.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>

#include "testing/tmpdir.h"
#include "winapi/registry.h"

namespace util::winutil::gp {
namespace {

using namespace std::chrono_literals;

class GPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::TmpName tmpl("gptest.XXXXXX");
    root_ = mkdtemp(tmpl);
    setenv("LK_WINAPI_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("LK_WINAPI_ROOT");
    std::filesystem::remove_all(root_);
  }
  std::string root_;
};

// Section functions that count enters and leaves and can be made to block.
struct FakeSection {
  // Atomic because an enter that was held up finishes on another thread while the test polls the
  // totals.
  std::atomic<int> enters{0}, leaves{0};
  std::promise<void> release;
  std::shared_future<void> gate;
  bool block = false;
  void Install(PolicyLock& l) {
    // A promise hands out its future once, so Install may run once per FakeSection.
    gate = release.get_future().share();
    l.SetSectionFnsForTest(
        [this](bool) -> base::Result<winapi::PolicySectionHandle> {
          if (block) gate.wait();
          enters++;
          return winapi::PolicySectionHandle(42);
        },
        [this](winapi::PolicySectionHandle) -> base::Error {
          leaves++;
          return nullptr;
        });
  }
};

TEST_F(GPTest, RestrictionAndSharing) {
  auto l = PolicyLock::NewMachinePolicyLock();
  FakeSection fs;
  fs.Install(*l);
  auto release = RestrictPolicyLocks();
  EXPECT_EQ(l->Lock(), ErrLockRestricted);
  // A refused Lock leaves the count at 1, open with no holder; a holder left behind would make it
  // 3.
  EXPECT_EQ(l->LockCountForTest(), 1);
  release();
  release();  // only the first call counts
  ASSERT_FALSE(l->Lock());
  ASSERT_FALSE(l->Lock());
  EXPECT_EQ(fs.enters, 1);
  l->Unlock();
  EXPECT_EQ(fs.leaves, 0);
  l->Unlock();
  EXPECT_EQ(fs.leaves, 1);
  ASSERT_FALSE(l->Close());
  EXPECT_EQ(l->Lock(), ErrLockNotOpen);
  EXPECT_EQ(l->LockCountForTest(), 0);
}

TEST_F(GPTest, CloseReleasesTokenAtLastUnlock) {
  winapi::Token t = winapi::Token::Process();
  auto l = PolicyLock::NewUserPolicyLock(&t);
  ASSERT_TRUE(l);
  // With no holder, Close itself drops the token. In the second half a holder is present, so the
  // token has to survive Close and go at Unlock.
  ASSERT_FALSE((*l)->Close());
  EXPECT_FALSE((*l)->HasTokenForTest());

  l = PolicyLock::NewUserPolicyLock(&t);
  FakeSection fs;
  fs.Install(**l);
  ASSERT_FALSE((*l)->Lock());
  ASSERT_FALSE((*l)->Close());
  EXPECT_TRUE((*l)->HasTokenForTest());
  (*l)->Unlock();
  EXPECT_FALSE((*l)->HasTokenForTest());
  EXPECT_EQ(fs.leaves, 1);
}

TEST_F(GPTest, CloseInterruptsAWaitingLock) {
  auto l = PolicyLock::NewMachinePolicyLock();
  FakeSection fs;
  fs.block = true;
  fs.Install(*l);
  auto fut = std::async(std::launch::async, [&] { return l->Lock(); });
  // The timeout shows that Lock is held at the gate, so the Close below meets a waiting Lock.
  ASSERT_EQ(fut.wait_for(100ms), std::future_status::timeout);
  ASSERT_FALSE(l->Close());
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fut.get(), ErrLockNotOpen);
  fs.release.set_value();  // the section is entered late and left again at once
  // Lock has already returned, so nothing else signals the late enter and leave; poll for up to
  // about five seconds. The installed functions reach fs through a pointer, so it has to outlive
  // both calls.
  for (int i = 0; i < 1000 && fs.leaves == 0; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fs.enters, 1);
  EXPECT_EQ(fs.leaves, 1);
}

TEST_F(GPTest, RealSectionExcludesReadersWhileApplying) {
  auto h1 = winapi::EnterExclusivePolicySection(true);  // Group Policy is "applying"
  ASSERT_TRUE(h1) << h1.error().String();
  auto fut =
      std::async(std::launch::async, [] { return winapi::EnterCriticalPolicySection(true); });
  EXPECT_EQ(fut.wait_for(100ms), std::future_status::timeout);
  ASSERT_FALSE(winapi::LeaveCriticalPolicySection(*h1));
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto h2 = fut.get();
  ASSERT_TRUE(h2);
  EXPECT_FALSE(winapi::LeaveCriticalPolicySection(*h2));
}

TEST_F(GPTest, WatcherSeesNotificationsAndRegistryEdits) {
  auto key = winapi::Key::Create(winapi::HKEY::kLocalMachine, "SOFTWARE\\Policies\\Brackwood",
                                 winapi::KEY_ALL_ACCESS);
  ASSERT_TRUE(key);
  std::atomic<int> calls{0};
  std::promise<void> entered, proceed;
  auto proceedF = proceed.get_future().share();
  bool first = true;
  // The first call parks until the test lets it go; entered can be set once, and a second
  // set_value would throw. The watcher is declared after everything the handler captures, so it is
  // destroyed before them.
  auto w = ChangeWatcher::New(Scope::Machine, [&] {
    if (first) {
      first = false;
      entered.set_value();
      proceedF.wait();
    }
    calls++;
  });
  ASSERT_TRUE(w);
  ASSERT_FALSE(NotifyMachinePolicyChange());
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  // A burst while the handler runs merges into one further call.
  for (int i = 0; i < 3; i++) ASSERT_FALSE(NotifyMachinePolicyChange());
  proceed.set_value();
  for (int i = 0; i < 1000 && calls < 2; i++) std::this_thread::sleep_for(5ms);
  // The parked call plus one merged call for the three notifications gives 2. The pause lets a
  // surplus call show up before the check.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls, 2);
  ASSERT_FALSE(key->SetDWordValue("AlwaysOn.Enabled", 1));
  for (int i = 0; i < 1000 && calls < 3; i++) std::this_thread::sleep_for(5ms);
  // A lower bound, as one registry edit may lead to more than one call.
  EXPECT_GE(calls, 3);
  ASSERT_FALSE((*w)->Close());
  int after = calls;
  ASSERT_FALSE(NotifyMachinePolicyChange());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls, after);
}

}  // namespace
}  // namespace util::winutil::gp
