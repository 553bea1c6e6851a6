#include "proxymap/proxymap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/format.h"

namespace proxymap {
namespace {

using base::netip::MustParseAddr;
using base::netip::ParseAddrPort;

TEST(MapperTest, RegisterUnregisterAndText) {
  Mapper m;
  EXPECT_EQ(m.String(), "no mappings");
  auto ap = *ParseAddrPort("127.0.0.1:5000");
  EXPECT_FALSE(m.RegisterIPPortIdentity("tcp", ap, MustParseAddr("100.64.0.1")));
  auto err = m.RegisterIPPortIdentity("tcp", ap, MustParseAddr("100.64.0.2"));
  EXPECT_EQ(err.String(),
            "proxymap: RegisterIPPortIdentity: already registered: tcp/127.0.0.1:5000=>100.64.0.1");
  EXPECT_FALSE(m.RegisterIPPortIdentity("udp", ap, MustParseAddr("100.64.0.3")));
  EXPECT_EQ(m.WhoIsIPPort("tcp", ap), MustParseAddr("100.64.0.1"));
  EXPECT_EQ(m.String(), "tcp/127.0.0.1:5000=>100.64.0.1\nudp/127.0.0.1:5000=>100.64.0.3\n");
  m.UnregisterIPPortIdentity("tcp", ap);
  m.UnregisterIPPortIdentity("tcp", ap);
  EXPECT_FALSE(m.RegisterIPPortIdentity("tcp", ap, MustParseAddr("100.64.0.2")));
}

TEST(MapperTest, WhoIsWaitsForALateRegistration) {
  Mapper m;
  // A registration 40 ms late is found by the fourth lookup, ~80 ms in, long before the fifth
  // at 180 ms. A loaded machine can oversleep either thread (a late third lookup finds it
  // before 80 ms, a late registration only at the fifth), so the timing counts when one of
  // three tries keeps it; the answer, and that nothing is found before it is there, count
  // every time.
  bool prompt = false;
  for (int port = 6000; port < 6003 && !prompt; port++) {
    auto ap = *ParseAddrPort(base::Sprintf("127.0.0.1:%d", port));
    auto t0 = std::chrono::steady_clock::now();
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      m.RegisterIPPortIdentity("tcp", ap, MustParseAddr("100.64.0.9"));
    });
    auto got = m.WhoIsIPPort("tcp", ap);
    auto took = std::chrono::steady_clock::now() - t0;
    late.join();
    EXPECT_EQ(got, MustParseAddr("100.64.0.9"));
    EXPECT_GE(took, std::chrono::milliseconds(40));
    prompt = took >= std::chrono::milliseconds(80) && took < std::chrono::milliseconds(180);
  }
  EXPECT_TRUE(prompt) << "not found by the fourth lookup in any of three tries";
  auto ap = *ParseAddrPort("127.0.0.1:6000");
  auto t1 = std::chrono::steady_clock::now();
  EXPECT_FALSE(m.WhoIsIPPort("udp", ap));
  EXPECT_GE(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(180));
}

}  // namespace
}  // namespace proxymap
