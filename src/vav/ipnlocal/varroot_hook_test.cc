// The state directory as extensions see it from the hooks the backend runs with its lock held.
#include <gtest/gtest.h>

#include "vav/ipnlocal/state_fakes_test.h"

namespace ipnlocal::statetest {
namespace {

TEST_F(BackendTest, HooksUnderTheBackendLockReadTheStateDirectory) {
  b->SetVarRoot("/var/lib/ostrel");
  std::string seen;
  b->Extensions().Hooks().NewControlClient.Add(
      [&](control::controlclient::Client&, const vav::LoginProfileView&) {
        seen = b->LarkspireVarRoot();
        return std::function<void()>();
      });
  ASSERT_EQ(b->Start(vav::Options{}), nullptr);
  EXPECT_EQ(seen, "/var/lib/ostrel");
}

}  // namespace
}  // namespace ipnlocal::statetest
