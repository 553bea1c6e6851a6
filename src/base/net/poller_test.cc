#include "base/net/poller.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/net/net.h"
#include "base/net/netfd.h"

namespace base::net {
namespace {

struct SocketPair {
  int fd[2];
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
};

TEST(Poller, ReadyTimeoutAndCancel) {
  Poller p(2);
  SocketPair s;
  // Readiness: nothing fires until a byte arrives.
  std::promise<Poller::Event> got;
  p.Wait(s.fd[0], true, Time(), [&](Poller::Event ev) { got.set_value(ev); });
  auto f = got.get_future();
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_EQ(write(s.fd[1], "x", 1), 1);
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get(), Poller::Event::kReady);

  // A deadline fires on a quiet descriptor; a write wait on a writable one fires at once.
  char c;
  ASSERT_EQ(read(s.fd[0], &c, 1), 1);
  std::promise<Poller::Event> timed, writable;
  auto start = std::chrono::steady_clock::now();
  p.Wait(s.fd[0], true, Now().Add(30 * Millisecond),
         [&](Poller::Event ev) { timed.set_value(ev); });
  p.Wait(s.fd[0], false, Time(), [&](Poller::Event ev) { writable.set_value(ev); });
  EXPECT_EQ(writable.get_future().get(), Poller::Event::kReady);
  EXPECT_EQ(timed.get_future().get(), Poller::Event::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

  // A cancelled wait never runs; a moved deadline is kept.
  std::atomic<int> ran{0};
  auto id = p.Wait(s.fd[0], true, Time(), [&](Poller::Event) { ran++; });
  EXPECT_TRUE(p.Cancel(id));
  EXPECT_FALSE(p.Cancel(id));
  ASSERT_EQ(write(s.fd[1], "y", 1), 1);
  std::promise<Poller::Event> moved;
  ASSERT_EQ(read(s.fd[0], &c, 1), 1);
  id = p.Wait(s.fd[0], true, Now().Add(Hour), [&](Poller::Event ev) { moved.set_value(ev); });
  EXPECT_TRUE(p.Reset(id, Now().Add(10 * Millisecond)));
  EXPECT_EQ(moved.get_future().get(), Poller::Event::kTimeout);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(p.Pending(), 0u);
  p.Forget(s.fd[0]);
}

TEST(Poller, CancelWaitsForARunningCallbackAndMayRunInside) {
  Poller p(1);
  SocketPair s;
  std::promise<void> entered, release;
  auto rel = release.get_future().share();
  std::atomic<bool> finished{false};
  auto id = p.Wait(s.fd[0], false, Time(), [&](Poller::Event) {
    entered.set_value();
    rel.wait();
    finished = true;
  });
  entered.get_future().wait();
  auto cancel = std::async(std::launch::async, [&] { return p.Cancel(id); });
  EXPECT_EQ(cancel.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_FALSE(cancel.get());
  EXPECT_TRUE(finished.load());

  // A callback may cancel its own wait and start the next one.
  std::promise<int> chain;
  std::function<void(int)> next = [&](int left) {
    auto self = std::make_shared<std::atomic<Poller::WaitID>>(0);
    *self = p.After(Now().Add(Millisecond), [&, left, self](Poller::Event) {
      while (self->load() == 0) std::this_thread::yield();  // After has not returned yet
      EXPECT_FALSE(p.Cancel(self->load()));
      if (left == 0) {
        chain.set_value(7);
      } else {
        next(left - 1);
      }
    });
  };
  next(3);
  EXPECT_EQ(chain.get_future().get(), 7);
  p.Forget(s.fd[0]);
}

int Threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST(Poller, ManyWaitsHoldNoThreads) {
  Poller p(2);
  const int before = Threads();
  constexpr int kN = 400;
  std::vector<SocketPair> pairs(kN);
  std::atomic<int> fired{0};
  for (auto& s : pairs) p.Wait(s.fd[0], true, Time(), [&](Poller::Event) { fired++; });
  EXPECT_EQ(p.Pending(), size_t(kN));
  EXPECT_EQ(Threads(), before);
  for (int i = 0; i < kN; i += 2) ASSERT_EQ(write(pairs[i].fd[1], "z", 1), 1);
  for (int i = 0; i < 500 && fired.load() < kN / 2; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fired.load(), kN / 2);
  EXPECT_EQ(p.Pending(), size_t(kN / 2));
}

// NetFD's readiness wait: fired by data, a deadline or Close, and re-armable from its callback.
// A NetFD on one end of a new socket pair (null on failure), and the other end's descriptor.
std::pair<std::shared_ptr<NetFD>, int> NetFDPair() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return {nullptr, -1};
  auto nfd = NetFD::New(sv[0]);
  if (!nfd) return {nullptr, sv[1]};
  return {*nfd, sv[1]};
}

TEST(NetFD, NotifyReady) {
  auto [fd, peer] = NetFDPair();
  ASSERT_TRUE(fd);

  std::promise<void> data;
  ASSERT_FALSE(fd->NotifyReady(NetFD::kRead, [&] { data.set_value(); }));
  ASSERT_EQ(write(peer, "a", 1), 1);
  data.get_future().wait();
  char c;
  auto r = fd->Run(
      NetFD::kRead, [&](int f) { return ::read(f, &c, 1); }, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1);

  std::promise<void> timed;
  ASSERT_FALSE(fd->NotifyReady(NetFD::kRead, [&] { timed.set_value(); }));
  fd->SetDeadline(NetFD::kRead, Now().Add(20 * Millisecond));
  timed.get_future().wait();
  r = fd->Run(
      NetFD::kRead, [&](int f) { return ::read(f, &c, 1); }, 1);
  EXPECT_FALSE(r);
  fd->SetDeadline(NetFD::kRead, Time());

  std::atomic<bool> closed{false};
  ASSERT_FALSE(fd->NotifyReady(NetFD::kRead, [&] { closed = true; }));
  fd->Close();
  EXPECT_TRUE(closed.load());  // ran before Close returned
  EXPECT_TRUE(fd->NotifyReady(NetFD::kRead, [] { ADD_FAILURE() << "ran after close"; }));
  close(peer);
}

// A deadline moved while nothing waits on the descriptor is read by the next wait itself: that
// wait is not cut short by a wake-up meant for a waiter that was not there (a keep-alive
// connection moves its read deadline several times per request). A deadline moved while a wait
// is in progress still reaches it.
TEST(NetFD, DeadlineMovedWithNoWaiterLeavesTheNextWaitAlone) {
  auto [fd, peer] = NetFDPair();
  ASSERT_TRUE(fd);
  // A first wait, ended by its deadline, gives the descriptor its wake-up descriptor.
  fd->SetDeadline(NetFD::kRead, Now().Add(5 * Millisecond));
  EXPECT_TRUE(IsTimeout(fd->WaitReady(NetFD::kRead)));

  for (int i = 0; i < 3; i++) fd->SetDeadline(NetFD::kRead, Now().Add(100 * Millisecond));
  const int64_t start = MonoNanos();
  Error err = fd->WaitReady(NetFD::kRead);  // nothing arrives: the wait lasts to the deadline
  EXPECT_TRUE(IsTimeout(err)) << (err ? err.String() : "returned early, with no error");
  EXPECT_GE(MonoNanos() - start, 90 * Millisecond.Nanoseconds());

  fd->SetDeadline(NetFD::kRead, Time());
  auto waiter = std::async(std::launch::async, [&] { return fd->WaitReady(NetFD::kRead); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  fd->SetDeadline(NetFD::kRead, Now().Add(10 * Millisecond));
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Woken to re-check (nil) or already past the new deadline: either way it returned.
  err = waiter.get();
  EXPECT_TRUE(!err || IsTimeout(err)) << err.String();
  fd->Close();
  close(peer);
}

}  // namespace
}  // namespace base::net
