/*
 * Checks the exact text of the status output for serve and funnel, the warnings beside it, and the
 * prompt that gets a feature enabled. The table test builds a configuration and hands it straight
 * to the tree printer through trees(), while the subcommand test runs whole commands through
 * Harness and reads its two buffers. Those buffers keep growing from run to run, so a test that
 * runs twice on one Harness resets them in between. The feature tests instead load the fake
 * client's feature reply and notification bus before calling enableFeatureInteractive, then look
 * at the output and the recorded counters.
 */
#include <gtest/gtest.h>

#include "cmd/larkspire/cli/serve.h"
#include "cmd/larkspire/cli/serve_testutil.h"
#include "cmd/larkspire/cli/serveedit.h"

namespace cmd::larkspire::cli {
namespace {

std::shared_ptr<vav::HTTPHandler> handler(std::string path, std::string proxy, std::string text) {
  auto h = std::make_shared<vav::HTTPHandler>();
  h->Path = std::move(path);
  h->Proxy = std::move(proxy);
  h->Text = std::move(text);
  return h;
}

// The error text is appended to whatever was already printed, so one string shows both how far the
// printing got and why it stopped.
std::string trees(const ServeConfig& sc) {
  base::io::Buffer b;
  fakeClient fc;
  base::Error err = printServeStatusTrees(&b, sc, fc.status);
  return b.String() + (err ? "ERR " + err.String() : "");
}

TEST(ServeStatus, TreesTable) {
  const std::string host = "node-a.example.ts.net";
  struct Case {
    std::string name;
    std::function<void(ServeConfig&)> build;
    std::string want;
  } cases[] = {
      {"https 443 with two mounts",
       [&](ServeConfig& sc) {
         // The mount column is as wide as the longest mount, here the four characters of /api, and
         // the handler kind is padded to five, the length of "proxy". Port 443 is the https
         // default and so is absent from the URL.
         SetWebHandler(sc, handler("/srv", "", ""), host, 443, "/", true, "");
         SetWebHandler(sc, handler("", "http://127.0.0.1:3000", ""), host, 443, "/api", true, "");
       },
       "https://node-a.example.ts.net (larknet only)\n"
       "|-- /    path  /srv\n"
       "|-- /api proxy http://127.0.0.1:3000\n\n"},
      {"http 80 prints the short name first",
       [&](ServeConfig& sc) {
         // The 25 characters are cut to 17 plus three dots, 20 in total.
         SetWebHandler(sc, handler("", "", std::string(25, 't')), host, 80, "/", false, "");
       },
       "http://node-a (larknet only)\n"
       "http://node-a.example.ts.net (larknet only)\n"
       "|-- / text  \"" +
           std::string(17, 't') + "...\"\n\n"},
      {"https 8443 with ingress",
       [&](ServeConfig& sc) {
         SetWebHandler(sc, handler("", "", "hi"), host, 8443, "/", true, "");
         // Ingress for this host and port is what switches the label from "larknet only". Port
         // 8443 is not the https default, so it stays in the URL.
         SetFunnel(sc, host, 8443, true);
       },
       "https://node-a.example.ts.net:8443 (Rurazo on)\n|-- / text  \"hi\"\n\n"},
      {"node TCP tree, unix target",
       [&](ServeConfig& sc) { SetTCPForwarding(sc, 22, "unix:/run/s", true, 0, host); },
       "|-- tcp://node-a.example.ts.net:22 (TLS-terminated TCP, larknet only)\n"
       "|-- tcp://100.64.0.1:22\n"
       "|--> unix:/run/s\n\n"},
      {"service TCP tree writes tcp:// before a unix target",
       [&](ServeConfig& sc) {
         SetTCPForwardingForService(sc, 22, "unix:/run/s", false, larkcfg::ServiceName("svc:db"), 0,
                                    "example.ts.net");
       },
       "tcp://db.example.ts.net:22 (larknet only) (svc:db)\n|--> tcp://unix:/run/s\n\n"},
      {"service tun",
       [&](ServeConfig& sc) {
         // The entry must be created before Tun is set, because the map holds shared pointers and
         // a new element would be null.
         sc.Services[larkcfg::ServiceName("svc:vpn")] = std::make_shared<vav::ServiceConfig>();
         sc.Services[larkcfg::ServiceName("svc:vpn")]->Tun = true;
       },
       "tun (L3 forwarding) (svc:vpn)\n\n"},
      {"service web",
       [&](ServeConfig& sc) {
         // The svc: prefix in the host argument files the handler under the service, and the
         // suffix in the last argument completes its printed name.
         SetWebHandler(sc, handler("", "http://127.0.0.1:8080", ""), "svc:web", 443, "/", true,
                       "example.ts.net");
       },
       "https://web.example.ts.net (larknet only) (svc:web)\n"
       "|-- / proxy http://127.0.0.1:8080\n\n"},
      {"port 0 ends the printing",
       [&](ServeConfig& sc) { sc.Web[host + ":0"] = std::make_shared<vav::WebServerConfig>(); },
       "ERR port number must be non-zero"},
  };
  // Every case starts from an empty configuration, so handlers of one case cannot show up in the
  // next.
  for (const auto& c : cases) {
    ServeConfig sc;
    c.build(sc);
    EXPECT_EQ(trees(sc), c.want) << c.name;
  }
}

TEST(ServeStatus, SubcommandAndIngressBlock) {
  Harness h;
  // A base::Error is true when it holds an error, so ASSERT_FALSE here means the command
  // succeeded.
  ASSERT_FALSE(h(serveMode::serve, {"status"}));
  EXPECT_EQ(h.out.String(), "No serve config\n");

  // Ingress on only in a foreground configuration: the block, empty, then no config.
  auto fg = std::make_shared<ServeConfig>();
  fg->AllowFunnel["x:443"] = true;
  h.lc->config.Foreground["s"] = fg;
  h.out.Reset();
  ASSERT_FALSE(h(serveMode::funnel, {"status"}));
  EXPECT_EQ(h.out.String(), "\n# Rurazo on:\n\nNo serve config\n");

  Harness j;
  const std::string host = "node-a.example.ts.net";
  SetTCPForwarding(j.lc->config, 443, "127.0.0.1:22", false, 0, host);
  SetFunnel(j.lc->config, host, 443, true);
  SetFunnel(j.lc->config, host, 8443, true);
  SetFunnel(j.lc->config, host, 9000, true);
  // An entry that is present but false counts as off: it appears neither in the block nor among
  // the warnings.
  j.lc->config.AllowFunnel["off:1"] = false;
  ASSERT_FALSE(j(serveMode::serve, {"status"}));
  // Only the start is compared, because the status trees follow the block.
  EXPECT_TRUE(
      j.out.String().starts_with("\n# Rurazo on:\n"
                                 "#     - tcp://node-a.example.ts.net:443\n"
                                 "#     - https://node-a.example.ts.net:8443\n"
                                 "#     - https://node-a.example.ts.net:9000\n\n"))
      << j.out.String();
  // The help hint comes once, after the last warning, and not once per port.
  EXPECT_EQ(j.err.String(),
            "\nWarning: funnel=on for node-a.example.ts.net:8443, but no serve config\n"
            "\nWarning: funnel=on for node-a.example.ts.net:9000, but no serve config\n"
            "         run: `larkspire serve --help` to see how to configure handlers\n");

  j.out.Reset();
  ASSERT_FALSE(j(serveMode::serve, {"status", "--json"}));
  // Eleven characters cover the brace, the newline, the two-space indent, the quoted TCP key, the
  // colon and the blank.
  EXPECT_EQ(j.out.String().substr(0, 11), "{\n  \"TCP\": ");
  EXPECT_EQ(j.out.String().find("ETag"), std::string::npos);
}

TEST(ServeStatus, IngressBlockOnTheWebPort443) {
  fakeClient fc;
  SetWebHandler(fc.config, handler("", "", "x"), "h.ts", 443, "/", true, "");
  SetFunnel(fc.config, "h.ts", 443, true);
  base::io::Buffer b;
  printFunnelStatusWith(&b, base::Background(), fc);
  EXPECT_EQ(b.String(), "\n# Rurazo on:\n#     - https://h.ts\n\n");
}

TEST(ServeFeature, AlreadyEnabledAsksNothing) {
  Harness h;
  serveEnv e;
  e.lc = h.lc;
  e.testStdout = &h.out;
  // The daemon's reply would say the feature is incomplete, yet the empty output and counters show
  // that no prompt was reached.
  h.lc->feature.Complete = false;
  ASSERT_FALSE(e.enableFeatureInteractive(base::Background(), "serve", {"https"}));
  EXPECT_EQ(h.out.String(), "");
  EXPECT_TRUE(h.lc->counters.empty());
}

TEST(ServeFeature, WaitsForTheCapabilities) {
  Harness h;
  serveEnv e;
  e.lc = h.lc;
  e.testStdout = &h.out;
  h.lc->feature = {
      .Complete = false, .Text = "Enable it.", .URL = "https://x/y", .ShouldWait = true};
  vav::Notify without, with;
  without.SelfChange = std::make_shared<larkcfg::Node>();
  with.SelfChange = std::make_shared<larkcfg::Node>();
  with.SelfChange->CapMap["funnel"] = std::nullopt;
  with.SelfChange->CapMap["https"] = std::nullopt;
  // Three notifications arrive in turn: one without a node, one whose node lacks the capabilities,
  // and one with both. The last is the one that satisfies the wait.
  h.lc->bus = {vav::Notify{}, without, with};
  ASSERT_FALSE(e.enableFeatureInteractive(base::Background(), "funnel", {"https", "funnel"}));
  EXPECT_EQ(h.out.String(), "\nEnable it.\n\n         https://x/y\n\nSuccess.\n");
  EXPECT_EQ(h.lc->counters,
            (std::vector<std::string>{"funnel_awaiting_enablement", "funnel_enabled"}));
}

// When the daemon says not to wait nothing was enabled: the command must fail, not succeed
// having done nothing.
TEST(ServeFeatureDeathTest, NotWaitingEndsWithStatusOne) {
  // The threadsafe style runs the test binary again for the child process instead of continuing
  // from a bare fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    Harness h;
    // Without this the node could already hold the capability, and the call would return before it
    // asks for the feature.
    h.lc->status.Self->CapMap.clear();
    h.lc->feature = {.Complete = false,
                     .Text = "HTTPS is not enabled.",
                     .URL = "https://admin/enable",
                     .ShouldWait = false};
    serveEnv e;
    e.lc = h.lc;
    // EXPECT_EXIT matches against the child's stderr, so the prompt is written to descriptor 2
    // instead of a buffer that would vanish with the child.
    FdWriter out(2);
    e.testStdout = &out;
    (void)e.enableFeatureInteractive(base::Background(), "serve", {"https"});
    // A distinct code makes a call that returns fail the test, since 7 is not the expected 1.
    std::exit(7);  // not reached
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(1),
              "\nHTTPS is not enabled.\n\n         https://admin/enable\n\n$");
}

}  // namespace
}  // namespace cmd::larkspire::cli
