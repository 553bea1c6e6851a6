// The "debug-portmap" route's refusals, served on a Unix socket and read with curl: they all
// come before anything is streamed. The runs themselves, against a gateway, are in
// tests/e2e/debug_portmap_test.cc.
#include "feature/debugportmapper/debugportmapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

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

// A port-mapping client that counts the cache calls and can hold one until released.
struct countingClient final : net::portmapper::portmappertype::Client {
  std::atomic<int> cacheCalls = 0;
  std::optional<std::shared_future<void>> hold;
  std::promise<void> entered;
  std::optional<base::netip::AddrPort> GetCachedMappingOrStartCreatingOne() override {
    if (hold) {
      entered.set_value();
      hold->wait();
    }
    cacheCalls++;
    return base::netip::ParseAddrPort("10.45.9.1:1024").value();
  }
  bool HaveMapping() override { return true; }
  void SetLocalPort(uint16_t) override {}
  void NoteNetworkDown() override {}
  base::Result<net::portmapper::portmappertype::ProbeResult> Probe(const base::Context&) override {
    return net::portmapper::portmappertype::ProbeResult{};
  }
  base::Error Close() override { return nullptr; }
};

struct callbackFixture {
  std::shared_ptr<countingClient> client = std::make_shared<countingClient>();
  base::Chan<bool> done{1};
  std::mutex mu;
  std::string lines;
  ChangeCallback cb{[this](std::string_view f, std::span<const types::logger::Arg> a) {
                      std::lock_guard lk(mu);
                      lines += types::logger::FormatLine(std::string(f) + "\n", a);
                    },
                    done};
  callbackFixture() { cb.SetClient(client); }
};

TEST(ChangeCallbackTest, SignalsTheRunUntilItEnds) {
  callbackFixture f;
  f.cb.Run();
  EXPECT_EQ(f.lines, "portmapping changed.\nhave mapping: true\ncb: mapping: 10.45.9.1:1024\n");
  EXPECT_EQ(f.client->cacheCalls, 1);
  EXPECT_TRUE(f.done.TryRecv().has_value());
  // A mapping renewed after the run's end must not make the closed client start another one.
  f.cb.End();
  f.cb.Run();
  EXPECT_EQ(f.client->cacheCalls, 1);
  EXPECT_FALSE(f.done.TryRecv().has_value());
}

TEST(ChangeCallbackTest, EndWaitsForACallInProgress) {
  callbackFixture f;
  std::promise<void> release;
  f.client->hold = release.get_future().share();
  std::jthread run([&] { f.cb.Run(); });
  f.client->entered.get_future().wait();
  auto ended = std::async(std::launch::async, [&] { f.cb.End(); });
  EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "End returned while the callback was still asking the client";
  release.set_value();
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace feature::debugportmapper
