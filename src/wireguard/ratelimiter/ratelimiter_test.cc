#include "wireguard/ratelimiter/ratelimiter.h"

#include <gtest/gtest.h>

namespace wireguard::ratelimiter {
namespace {

base::netip::Addr Ip(const char* s) {
  base::netip::Addr a;
  EXPECT_FALSE(a.UnmarshalText(s));
  return a;
}

// A new address gets its first message free and then 3 more: 4 in a row, not 5. Another address
// is independent; after a second of silence the cleanup forgets the entry.
TEST(Ratelimiter, BurstRefillAndCleanup) {
  base::FakeClock clock;
  Ratelimiter r;
  r.Init(&clock);
  for (const char* ip : {"192.0.2.1", "2001:db8::1"}) {
    for (int i = 0; i < 4; i++) EXPECT_TRUE(r.Allow(Ip(ip))) << ip << " " << i;
    EXPECT_FALSE(r.Allow(Ip(ip))) << ip;
  }
  // 50 ms of credit is left: one more millisecond allows one, and the credit drops to 1 ms;
  // 49 ms later it is exactly one cost, which the strictly-greater test refuses.
  clock.Advance(base::Millisecond);
  EXPECT_TRUE(r.Allow(Ip("192.0.2.1")));
  clock.Advance(49 * base::Millisecond);
  EXPECT_FALSE(r.Allow(Ip("192.0.2.1")));
  EXPECT_EQ(r.Len(), 2u);
  clock.Advance(3 * base::Second);
  EXPECT_EQ(r.Len(), 0u);
  for (int i = 0; i < 4; i++) EXPECT_TRUE(r.Allow(Ip("192.0.2.1")));
  EXPECT_FALSE(r.Allow(Ip("192.0.2.1")));
  // Full credit after long silence is capped at 5 costs: again 4 allowed.
  clock.Advance(500 * base::Millisecond);
  for (int i = 0; i < 4; i++) EXPECT_TRUE(r.Allow(Ip("192.0.2.1")));
  EXPECT_FALSE(r.Allow(Ip("192.0.2.1")));
  r.Close();
  EXPECT_EQ(clock.Armed(), 0u);
}

}  // namespace
}  // namespace wireguard::ratelimiter
