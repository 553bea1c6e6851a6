#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cmd/larkspire/cli/serve.h"
#include "cmd/larkspire/cli/serve_testutil.h"
#include "cmd/larkspire/cli/serveedit.h"
#include "testing/tmpdir.h"

namespace cmd::larkspire::cli {
namespace {

class ServicesCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::TmpName tmpl("cli-svcconf-XXXXXX");
    dir_ = mkdtemp(tmpl);
    h_.lc->status.Self->Tags =
        std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"tag:server"});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(std::string_view content) {
    std::string p = dir_ + "/f" + std::to_string(n_++) + ".json";
    std::ofstream(p) << content;
    return p;
  }
  base::json::Value parsed(const std::string& s) {
    base::json::Value v;
    EXPECT_FALSE(base::json::Unmarshal(s, v)) << s;
    return v;
  }
  std::string dir_;
  int n_ = 0;
  Harness h_;
};

TEST_F(ServicesCmd, AdvertiseDrainClearArguments) {
  EXPECT_EQ(errText(h_(serveMode::serve, {"advertise"})), "error: missing service name argument");
  EXPECT_EQ(errText(h_(serveMode::serve, {"drain"})),
            "try `larkspire serve --help` for usage info");
  EXPECT_EQ(errText(h_(serveMode::serve, {"clear", "svc:a", "svc:b"})),
            "try `larkspire serve --help` for usage info");
  EXPECT_EQ(h_.err.String(), "error: invalid number of arguments\n\n");
  EXPECT_TRUE(
      errText(h_(serveMode::serve, {"advertise", "web"})).starts_with("invalid service name: "));

  ASSERT_FALSE(h_(serveMode::serve, {"advertise", "svc:web"}));
  ASSERT_FALSE(h_(serveMode::serve, {"advertise", "svc:web"}));
  EXPECT_EQ(h_.lc->edits, 1);  // already listed: no edit
  ASSERT_FALSE(h_(serveMode::serve, {"drain", "svc:other"}));
  EXPECT_EQ(h_.lc->edits, 1);
  ASSERT_FALSE(h_(serveMode::serve, {"drain", "svc:web"}));
  EXPECT_EQ(h_.lc->prefs.AdvertiseServices, std::vector<std::string>{});

  h_.err.Reset();
  ASSERT_FALSE(h_(serveMode::serve, {"clear", "svc:none"}));
  EXPECT_EQ(h_.err.String(), "service svc:none not found in serve config, nothing to clear\n");
  EXPECT_EQ(h_.lc->sets, 0);
  ASSERT_FALSE(h_(serveMode::serve, {"--service=svc:web", "3000"}));
  ASSERT_FALSE(h_(serveMode::serve, {"clear", "svc:web"}));
  EXPECT_EQ(h_.J(), "{}");
  EXPECT_EQ(h_.lc->prefs.AdvertiseServices, std::vector<std::string>{});
}

TEST_F(ServicesCmd, GetConfigShapes) {
  ASSERT_FALSE(h_(serveMode::serve, {"get-config", "--all"}));
  EXPECT_EQ(h_.out.String(), "{\n  \"version\": \"0.0.1\"\n}\n");
  h_.out.Reset();
  ASSERT_FALSE(h_(serveMode::serve, {"get-config", "--service=svc:none"}));
  EXPECT_EQ(h_.out.String(), "{}\n");
  EXPECT_EQ(errText(h_(serveMode::serve, {"get-config"})),
            "must specify either --service=svc:<service-name> or --all");
  EXPECT_EQ(errText(h_(serveMode::serve, {"get-config", "--all", "--service=svc:a"})),
            "cannot specify both --all and --service");
  EXPECT_EQ(errText(h_(serveMode::serve, {"set-config", "--all", "--service=svc:a", "missing"})),
            "cannot specify both --all and --service");
  EXPECT_EQ(errText(h_(serveMode::serve, {"set-config", "--all"})), "must specify filename");

  // A configured service that is not advertised is written as such.
  SetTCPForwardingForService(h_.lc->config, 22, "127.0.0.1:22", false,
                             larkcfg::ServiceName("svc:ssh"), 0, "example.ts.net");
  h_.out.Reset();
  ASSERT_FALSE(h_(serveMode::serve, {"get-config", "--service=svc:ssh"}));
  EXPECT_EQ(h_.out.String(),
            "{\n  \"version\": \"0.0.1\",\n  \"endpoints\": {\n    \"tcp:22\": "
            "\"tcp://127.0.0.1:22\"\n  },\n  \"advertised\": false\n}\n");
}

// An HTTPS port whose root proxies to a plain-HTTP backend has no form in the file: writing it
// as an "http" endpoint would make set-config serve that port without TLS.
TEST_F(ServicesCmd, GetConfigRefusesAnHTTPSPortWithAnHTTPRoot) {
  auto h = std::make_shared<vav::HTTPHandler>();
  h->Proxy = "http://127.0.0.1:3000";
  SetWebHandler(h_.lc->config, h, "svc:web", 443, "/", true, "example.ts.net");
  base::Error err = h_(serveMode::serve, {"get-config", "--all"});
  ASSERT_TRUE(err) << h_.out.String();
  EXPECT_NE(err.String().find("service \"svc:web\": port 443 serves HTTPS"), std::string::npos)
      << err.String();
  EXPECT_EQ(h_.out.String(), "");
  // Plain HTTP on the port is written as "http", and an https backend as "https".
  SetWebHandler(h_.lc->config, h, "svc:web", 443, "/", false, "example.ts.net");
  ASSERT_FALSE(h_(serveMode::serve, {"get-config", "--service=svc:web"}));
  EXPECT_NE(h_.out.String().find("\"tcp:443\": \"http://127.0.0.1:3000\""), std::string::npos);
}

TEST_F(ServicesCmd, SetThenGetGivesTheSameFile) {
  std::string www = dir_ + "/www";
  std::filesystem::create_directory(www);
  std::string file = R"({
    // every endpoint kind
    "version": "0.0.1",
    "services": {
      "svc:db": {"endpoints": {"tcp:8000-8002": "tcp://127.0.0.1:9000-9002",
                               "tcp:5432": "tls-terminated-tcp://[::1]:5432"}},
      "svc:site": {"endpoints": {"tcp:80": "file://)" +
                     www + R"(", "tcp:443": "https+insecure://localhost:8443"}},
      "svc:vpn": {"endpoints": {"*": "TUN"}, "advertised": false},
    },
  })";
  std::string path = write(file);
  base::Error e1 = h_(serveMode::serve, {"set-config", "--all", path});
  ASSERT_FALSE(e1) << e1.String();
  auto& sc = h_.lc->config;
  auto db = sc.Services.at(larkcfg::ServiceName("svc:db"));
  EXPECT_EQ(db->TCP.at(8001)->TCPForward, "127.0.0.1:9001");
  EXPECT_EQ(db->TCP.at(5432)->TerminateTLS, "db.example.ts.net");
  EXPECT_EQ(db->TCP.at(5432)->TCPForward, "[::1]:5432");
  EXPECT_TRUE(sc.Services.at(larkcfg::ServiceName("svc:vpn"))->Tun);
  EXPECT_EQ(h_.lc->prefs.AdvertiseServices, (std::vector<std::string>{"svc:db", "svc:site"}));

  ASSERT_FALSE(h_(serveMode::serve, {"get-config", "--all"}));
  base::json::Value want = parsed(R"({"version": "0.0.1", "services": {
      "svc:db": {"endpoints": {"tcp:8000": "tcp://127.0.0.1:9000", "tcp:8001":
        "tcp://127.0.0.1:9001", "tcp:8002": "tcp://127.0.0.1:9002",
        "tcp:5432": "tls-terminated-tcp://[::1]:5432"}},
      "svc:site": {"endpoints": {"tcp:80": "file://)" +
                                  www + R"(", "tcp:443": "https+insecure://localhost:8443"}},
      "svc:vpn": {"endpoints": {"*": "TUN"}, "advertised": false}}})");
  EXPECT_EQ(parsed(h_.out.String()), want) << h_.out.String();
  // The written file applies again to the same configuration.
  std::string again = write(h_.out.String());
  auto before = h_.J();
  ASSERT_FALSE(h_(serveMode::serve, {"set-config", "--all", again}));
  EXPECT_EQ(h_.J(), before);
}

TEST_F(ServicesCmd, SetConfigAdvertisingAndLegacy) {
  h_.lc->prefs.AdvertiseServices = std::vector<std::string>{"svc:a"};
  std::string one = write(
      R"({"version": "0.0.1", "endpoints": {"tcp:22": "tcp://localhost:22"}, "advertised": false})");
  ASSERT_FALSE(h_(serveMode::serve, {"set-config", "--service=svc:a", one}));
  EXPECT_EQ(h_.lc->prefs.AdvertiseServices, std::vector<std::string>{"svc:a"});
  std::string all = write(
      R"({"version": "0.0.1", "services": {"svc:a": {"endpoints": {"tcp:22": "tcp://localhost:22"},
          "advertised": false}}})");
  ASSERT_FALSE(h_(serveMode::serve, {"set-config", "--all", all}));
  EXPECT_EQ(h_.lc->prefs.AdvertiseServices, std::vector<std::string>{});

  std::string udp = write(
      R"({"version": "0.0.1", "services": {"svc:u": {"endpoints": {"udp:53": "tcp://h:53"}}}})");
  EXPECT_EQ(errText(h_(serveMode::serve, {"set-config", "--all", udp})),
            "service \"svc:u\": source ports must be TCP");
  EXPECT_TRUE(errText(h_(serveMode::serve, {"set-config", "--all", dir_ + "/nope"}))
                  .starts_with("could not read config from file \""));

  std::string legacy = write(R"({
    "TCP": {"443": {"HTTPS": true}},
    "Web": {"n:443": {"Handlers": {"/": {"Text": "x"}}}},
    "Services": {"svc:l": {"TCP": {"22": {"TCPForward": "127.0.0.1:22"}}}}})");
  h_.err.Reset();
  base::Error e2 = h_(serveMode::serve, {"set-config", "--all", legacy});
  ASSERT_FALSE(e2) << e2.String();
  EXPECT_NE(h_.err.String().find("is in the legacy raw serve config format"), std::string::npos);
  EXPECT_NE(
      h_.err.String().find("Warning: ignoring node-level fields not supported by set-config: TCP, "
                           "Web\n"),
      std::string::npos)
      << h_.err.String();
  EXPECT_TRUE(h_.lc->config.Services.contains(larkcfg::ServiceName("svc:l")));
  EXPECT_TRUE(h_.lc->config.Web.empty());
  EXPECT_EQ(errText(h_(serveMode::serve, {"set-config", "--service=svc:zz", legacy})),
            "service \"svc:zz\" not found in \"" + legacy + "\"");
}

}  // namespace
}  // namespace cmd::larkspire::cli
