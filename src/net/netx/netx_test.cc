#include "net/netx/netx.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/format.h"
#include "base/net/pipe.h"

namespace net::netx {
namespace {

using base::netip::AddrPort;
using base::netip::MustParseAddr;
using ConnResult = base::Result<std::unique_ptr<base::net::Conn>>;

// Records when (on the fake clock) and how each address was dialled; each attempt then does
// what the test scripted for its address: fail at once, succeed, or wait for cancellation.
struct Script {
  base::FakeClock clock;
  std::mutex mu;  // guards the fields below
  std::vector<std::pair<std::string, base::Duration>> attempts;
  std::vector<std::string> networks;
  std::map<std::string, std::string> plan;  // address → "fail", "ok" or "" (hang)
  base::Time start = clock.Now();

  DialFunc Dial() {
    return [this](const base::Context& ctx, std::string_view network,
                  std::string_view addr) -> ConnResult {
      std::string what;
      {
        std::lock_guard lk(mu);
        attempts.emplace_back(std::string(addr), clock.Now().Sub(start));
        networks.emplace_back(network);
        what = plan[std::string(addr)];
      }
      if (what == "fail") return base::Unexpected(base::Errorf("refused %s", addr));
      if (what == "ok") return std::move(base::net::Pipe().first);
      ctx.Wait();
      return base::Unexpected(ctx.Err());
    };
  }
  size_t Attempts() {
    std::lock_guard lk(mu);
    return attempts.size();
  }
  bool WaitAttempts(size_t n) {
    for (int i = 0; i < 500 && Attempts() < n; i++) usleep(2000);
    return Attempts() >= n;
  }
};

std::vector<AddrPort> Addrs(std::initializer_list<const char*> ips) {
  std::vector<AddrPort> out;
  for (const char* ip : ips) out.push_back(base::netip::AddrPortFrom(MustParseAddr(ip), 443));
  return out;
}

// IPv6 first, then one attempt per delay on the fake clock; the caller's network is passed.
TEST(RaceDial, StaggersInterleavedAddresses) {
  Script s;
  s.plan["192.0.2.2:443"] = "ok";
  ConnResult res;
  std::thread t([&] {
    res = RaceDial(base::Background(), "udp", Addrs({"192.0.2.1", "192.0.2.2", "2001:db8::1"}),
                   300 * base::Millisecond, s.Dial(), &s.clock);
  });
  ASSERT_TRUE(s.WaitAttempts(1));
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(s.clock.BlockUntil(1, 5 * base::Second));
    s.clock.Advance(300 * base::Millisecond);
    ASSERT_TRUE(s.WaitAttempts(2 + i));
  }
  t.join();
  ASSERT_TRUE(res) << res.error().String();
  std::lock_guard lk(s.mu);
  ASSERT_EQ(s.attempts.size(), 3u);
  EXPECT_EQ(s.attempts[0], std::make_pair(std::string("[2001:db8::1]:443"), base::Duration(0)));
  EXPECT_EQ(s.attempts[1], std::make_pair(std::string("192.0.2.1:443"), 300 * base::Millisecond));
  EXPECT_EQ(s.attempts[2], std::make_pair(std::string("192.0.2.2:443"), 600 * base::Millisecond));
  for (const auto& n : s.networks) EXPECT_EQ(n, "udp");
}

// A failure starts the next attempt at once; when all fail, the first error is returned.
TEST(RaceDial, FailureSkipsTheDelay) {
  Script s;
  for (const char* a : {"[2001:db8::1]:443", "192.0.2.1:443", "192.0.2.2:443"}) s.plan[a] = "fail";
  auto res = RaceDial(base::Background(), "tcp", Addrs({"192.0.2.1", "192.0.2.2", "2001:db8::1"}),
                      300 * base::Millisecond, s.Dial(), &s.clock);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().String().starts_with("refused ")) << res.error().String();
  std::lock_guard lk(s.mu);
  ASSERT_EQ(s.attempts.size(), 3u);
  for (const auto& [addr, at] : s.attempts) EXPECT_EQ(at, base::Duration(0)) << addr;
}

// Cancelling the caller's context ends the race with its error and stops further launches.
TEST(RaceDial, ContextEnds) {
  Script s;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread t([&, cancel = cancel] {
    s.WaitAttempts(1);
    cancel();
  });
  auto res = RaceDial(ctx, "tcp", Addrs({"192.0.2.1", "192.0.2.2"}), 300 * base::Millisecond,
                      s.Dial(), &s.clock);
  t.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), base::Canceled));
  EXPECT_EQ(s.Attempts(), 1u);
}

TEST(NetworkAllows, Families) {
  auto v4 = MustParseAddr("192.0.2.1"), v6 = MustParseAddr("2001:db8::1"),
       mapped = MustParseAddr("::ffff:192.0.2.1");
  EXPECT_TRUE(NetworkAllows("tcp4", v4));
  EXPECT_TRUE(NetworkAllows("udp4", mapped));
  EXPECT_FALSE(NetworkAllows("tcp4", v6));
  EXPECT_TRUE(NetworkAllows("udp6", v6));
  EXPECT_FALSE(NetworkAllows("tcp6", mapped));
  EXPECT_TRUE(NetworkAllows("tcp", v6));
  EXPECT_TRUE(NetworkAllows("udp", v4));
}

}  // namespace
}  // namespace net::netx
