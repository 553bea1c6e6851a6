// The "debug-capture" route served on a Unix socket and read with curl and capinfos.
#include "feature/capture/route.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/http/server.h"
#include "base/net/net.h"
#include "testing/nettest/nettest.h"
#include "vav/ipnlocal/local_backend.h"

namespace feature::capture {
namespace {

namespace nettest = ::testing::nettest;

class CaptureRouteTest : public ::testing::Test {
 protected:
  void Serve(bool permitWrite) {
    // Links the route's file, whose start-up code registers it.
    ASSERT_NE(&serveLocalAPIDebugCapture, nullptr);
    ASSERT_NE(localapi::Find("debug-capture"), nullptr);
    path_ = "/tmp/lkcapture-" + std::to_string(getpid()) + ".sock";
    ::unlink(path_.c_str());
    auto l = base::net::Listen("unix", path_);
    ASSERT_TRUE(l.has_value());
    listener_ = std::move(*l);
    handler_ = std::make_unique<localapi::Handler>(localapi::NewHandler(nullptr, &lb_, {}, {}));
    handler_->PermitWrite = permitWrite;
    srv_ = std::make_unique<base::http::Server>();
    srv_->Handler = [this](base::http::ResponseWriter& w, base::http::Request& r) {
      localapi::ServeHTTP(*handler_, w, r);
    };
    thread_ = std::thread([this] { (void)srv_->Serve(*listener_); });
  }
  void TearDown() override {
    if (srv_) (void)srv_->Close();
    if (thread_.joinable()) thread_.join();
    srv_.reset();
    ::unlink(path_.c_str());
  }
  std::string Curl(const std::string& args) {
    return nettest::Shell("curl -s -w ' %{http_code}' --unix-socket " + path_ + " " + args +
                          " http://larkspire-localapi/localapi/v0/debug-capture")
        .second;
  }

  ipnlocal::LocalBackend lb_{ipnlocal::LocalBackend::Options{}};
  std::string path_;
  std::unique_ptr<base::net::Listener> listener_;
  std::unique_ptr<localapi::Handler> handler_;
  std::unique_ptr<base::http::Server> srv_;
  std::thread thread_;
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
  const std::string out = "/tmp/lkcapture-" + std::to_string(getpid()) + ".pcap";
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
