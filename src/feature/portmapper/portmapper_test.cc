#include "feature/portmapper/portmapper.h"

#include <gtest/gtest.h>

#include <atomic>

#include "feature/feature.h"
#include "net/netmon/netmon.h"
#include "net/portmapper/portmapper.h"
#include "util/eventbus/bus.h"

namespace feature::portmapper {
namespace {

// Registration installs the hook; the TCP-443-only reader switches every operation off, asked
// at each use.
TEST(PortMapperFeature, HookMakesClientThatFollowsTCP443Flag) {
  // Links the registration in, as the daemon's whole-archive link does.
  volatile auto keep = &newPortMapper;
  (void)keep;
  ASSERT_TRUE(feature::IsRegistered("portmapper"));
  auto hook = net::portmapper::portmappertype::HookNewPortMapper.GetOk();
  ASSERT_TRUE(hook.has_value());
  auto bus = util::eventbus::New();
  auto only443 = std::make_shared<std::atomic<bool>>(true);
  auto pm = (*hook)(types::logger::Discard, bus, net::netmon::Monitor::NewStatic(), nullptr,
                    [only443] { return only443->load(); });
  ASSERT_NE(pm, nullptr);
  auto r = pm->Probe(base::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), net::portmapper::ErrDisabled);
  only443->store(false);
  r = pm->Probe(base::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error(), net::portmapper::ErrDisabled);
  EXPECT_FALSE(pm->HaveMapping());
  EXPECT_EQ(pm->Close(), nullptr);
  bus->Close();
}

}  // namespace
}  // namespace feature::portmapper
