// The "debug-portmap" route's refusals, served on a Unix socket and read with curl: they all
// come before anything is streamed. The runs themselves, against a gateway, are in
// tests/e2e/debug_portmap_test.cc.
#include "feature/debugportmapper/debugportmapper.h"

#include <gtest/gtest.h>

#include "testing/nettest/nettest.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/localapi/routeserver_test.h"

namespace feature::debugportmapper {
namespace {

namespace nettest = ::testing::nettest;

class DebugPortmapRouteTest : public ::testing::Test {
 protected:
  void Serve(bool permitWrite) {
    ASSERT_NE(localapi::Find("debug-portmap"), nullptr) << "registered at start";
    srv_.reset();
    srv_ = std::make_unique<localapi::testutil::RouteServer>(&lb_, permitWrite, "lkdebugportmap");
  }
  // The body and status of a request with these query parameters (or curl arguments).
  std::string Curl(const std::string& query, const std::string& args = "") {
    return srv_->Curl("--max-time 5 " + args, "debug-portmap" + query);
  }

  ipnlocal::LocalBackend lb_{ipnlocal::LocalBackend::Options{}};
  std::unique_ptr<localapi::testutil::RouteServer> srv_;
};

TEST_F(DebugPortmapRouteTest, ReadersAreRefusedBeforeAnyParameterIsRead) {
  if (nettest::Shell("command -v curl").first != 0) GTEST_SKIP() << "skipped: needs curl";
  Serve(false);
  EXPECT_EQ(Curl("?type=bogus"), "debug access denied\n 403");
}

TEST_F(DebugPortmapRouteTest, BadParametersAnswer400BeforeStreaming) {
  if (nettest::Shell("command -v curl").first != 0) GTEST_SKIP() << "skipped: needs curl";
  Serve(true);
  const std::string noDuration = std::string(base::ParseDuration("").error().String());
  const std::string badDuration = std::string(base::ParseDuration("5 s").error().String());
  struct Case {
    std::string query, args, want;
  } cases[] = {
      {"", "", noDuration + "\n 400"},
      {"?duration=5%20s", "", badDuration + "\n 400"},
      {"?duration=1s&type=nat", "", "unknown portmap debug type\n 400"},
      // A form body counts as well as the query.
      {"", "--data type=pmp --data duration=1x",
       std::string(base::ParseDuration("1x").error().String()) + "\n 400"},
      {"", "--data duration=1s --data type=tcp", "unknown portmap debug type\n 400"},
      // Fixed addresses are checked before the run: the client would ask for them again later.
      {"?duration=1s&gateway_and_self=192.168.1.1/me", "",
       "invalid gateway_and_self \"192.168.1.1/me\": "},
      {"?duration=1s&gateway_and_self=/192.168.1.2", "",
       "invalid gateway_and_self \"/192.168.1.2\": "},
  };
  for (const auto& c : cases) {
    const std::string got = Curl(c.query, c.args);
    if (c.want.ends_with(" 400")) {
      EXPECT_EQ(got, c.want) << c.query << c.args;
    } else {
      EXPECT_TRUE(got.starts_with(c.want) && got.ends_with("\n 400")) << c.query << ": " << got;
    }
  }
}

}  // namespace
}  // namespace feature::debugportmapper
