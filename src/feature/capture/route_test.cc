// The "debug-capture" route served on a Unix socket and read with curl and capinfos.
#include "feature/capture/route.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/localapi/routeserver_test.h"

namespace feature::capture {
namespace {

namespace nettest = ::testing::nettest;

class CaptureRouteTest : public ::testing::Test {
 protected:
  void Serve(bool permitWrite) {
    // Links the route's file, whose start-up code registers it.
    ASSERT_NE(&serveLocalAPIDebugCapture, nullptr);
    ASSERT_NE(localapi::Find("debug-capture"), nullptr);
    srv_.reset();
    srv_ = std::make_unique<localapi::testutil::RouteServer>(&lb_, permitWrite, "lkcapture");
  }
  void TearDown() override { srv_.reset(); }
  std::string Curl(const std::string& args) { return srv_->Curl(args, "debug-capture"); }

  ipnlocal::LocalBackend lb_{ipnlocal::LocalBackend::Options{}};
  std::unique_ptr<localapi::testutil::RouteServer> srv_;
};

TEST_F(CaptureRouteTest, RefusesReadersAndOtherMethods) {
  Serve(false);
  EXPECT_EQ(Curl("-X POST --max-time 5"), "debug access denied\n 403");
  TearDown();
  Serve(true);
  EXPECT_EQ(Curl("-X GET --max-time 5"), "POST required\n 405");
}

TEST_F(CaptureRouteTest, StreamsPacketsUntilTheClientLeaves) {
  if (nettest::Shell("command -v capinfos").first != 0) GTEST_SKIP() << "capinfos missing";
  Serve(true);
  const std::string out = ::testing::TmpDir() + "/lkcapture-" + std::to_string(getpid()) + ".pcap";
  std::thread client([&] { Curl("-X POST --max-time 2 -o " + out); });
  // The route installs the backend's sink and registers the response as its output.
  std::shared_ptr<Sink> sink;
  ASSERT_TRUE(nettest::Eventually(
      [&] {
        auto s = std::dynamic_pointer_cast<Sink>(lb_.GetOrSetCaptureSink(
            []() -> std::shared_ptr<net::packet::CaptureSink> { return nullptr; }));
        if (s && s->NumOutputs() == 1) sink = s;
        return sink != nullptr;
      },
      5 * base::Second));
  std::vector<uint8_t> pkt(28, 0);
  pkt[0] = 0x45, pkt[3] = 28, pkt[8] = 64, pkt[9] = 17;
  for (int i = 0; i < 5; i++)
    sink->LogPacket(net::packet::CapturePath::FromLocal, base::Now(), pkt, {});
  client.join();
  auto [rc, info] = nettest::Shell("capinfos -c -E " + out);
  EXPECT_EQ(rc, 0) << info;
  EXPECT_NE(info.find("Number of packets:   5"), std::string::npos) << info;
  EXPECT_NE(info.find("USER 0"), std::string::npos) << info;  // link type 147
  ::unlink(out.c_str());
  // The client left: the output is gone and the backend dropped the sink.
  sink.reset();
  EXPECT_TRUE(nettest::Eventually(
      [&] {
        bool none = false;
        lb_.GetOrSetCaptureSink([&]() -> std::shared_ptr<net::packet::CaptureSink> {
          none = true;
          return nullptr;
        });
        return none;
      },
      5 * base::Second));
}

}  // namespace
}  // namespace feature::capture
