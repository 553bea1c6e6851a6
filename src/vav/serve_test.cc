/*
 * Checks the JSON form, copying, searches, funnel and unix queries and port merging of the serve
 * configuration. FullConfig supplies the broad sample for the JSON and clone tests, while the
 * other tests build small configurations that each show a rule or two. Some of them query the
 * object itself and others a view, and the difference matters: ServeConfig::View takes a deep
 * copy, whereas a view built straight from a shared pointer follows later edits.
 */
#include "vav/serve.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "vav/testutil_test.h"

namespace vav {
namespace {

using testing::JQSorted;
using testing::ReadFixture;

std::shared_ptr<TCPPortHandler> Fwd(std::string target) {
  auto h = std::make_shared<TCPPortHandler>();
  h->TCPForward = std::move(target);
  return h;
}

// Sets every field of ServeConfig, and between its entries every field of the TCP and HTTP
// handlers, so that a renamed or lost JSON field shows up against the fixture. A field added to
// those types should be given a value here too.
ServeConfig FullConfig() {
  ServeConfig sc;
  sc.TCP[443] = std::make_shared<TCPPortHandler>(TCPPortHandler{.HTTPS = true});
  sc.TCP[80] = std::make_shared<TCPPortHandler>(TCPPortHandler{.HTTP = true});
  auto web = std::make_shared<WebServerConfig>();
  web->Handlers.emplace();
  (*web->Handlers)["/"] = std::make_shared<HTTPHandler>(
      HTTPHandler{.Proxy = "http://127.0.0.1:3000", .AcceptAppCaps = {"example.com/cap/app"}});
  (*web->Handlers)["/static/"] = std::make_shared<HTTPHandler>(HTTPHandler{.Path = "/srv/www"});
  (*web->Handlers)["/hello"] = std::make_shared<HTTPHandler>(HTTPHandler{.Text = "hi"});
  (*web->Handlers)["/old"] =
      std::make_shared<HTTPHandler>(HTTPHandler{.Redirect = "301:https://${HOST}/new"});
  sc.Web["node.example:443"] = web;
  // Handlers stays unset here, which puts its absent form into the JSON as well; that field has no
  // omitempty.
  sc.Web["node.example:80"] = std::make_shared<WebServerConfig>();
  auto svc = std::make_shared<ServiceConfig>();
  svc->TCP[5432] = std::make_shared<TCPPortHandler>(TCPPortHandler{
      .TCPForward = "127.0.0.1:5432", .TerminateTLS = "db.example", .ProxyProtocol = 2});
  svc->Tun = true;
  sc.Services[larkcfg::ServiceName("svc:db")] = svc;
  sc.AllowFunnel["node.example:443"] = true;
  auto fg = std::make_shared<ServeConfig>();
  fg->TCP[8443] = Fwd("unix:/run/app.sock");
  sc.Foreground["sess-1"] = fg;
  sc.ETag = "etag-1";
  return sc;
}

TEST(ServeConfigJSONTest, GoldenWithoutETag) {
  std::string got = *base::json::Marshal(FullConfig());
  EXPECT_EQ(got.find("ETag"), std::string::npos);
  std::string want = JQSorted(ReadFixture("serve_full.json"));
  // If JQSorted gave nothing for both texts, the comparison below would pass on two empty strings,
  // so an empty result stops the test first.
  ASSERT_FALSE(want.empty()) << "jq is needed";
  EXPECT_EQ(JQSorted(got), want);

  // The lower-case keys must still reach TCP and TCPForward, while the ETag member is ignored
  // without an error.
  ServeConfig back;
  ASSERT_EQ(base::json::Unmarshal(R"({"tcp":{"22":{"tcpforward":"x:22"}},"ETag":"e"})", back),
            nullptr);
  EXPECT_EQ(back.ETag, "") << "decoding filled ETag";
  ASSERT_EQ(back.TCP.count(22), 1u);
  EXPECT_EQ(back.TCP[22]->TCPForward, "x:22");
  EXPECT_EQ(*base::json::Marshal(ServeConfig{}), "{}");
}

TEST(ServeConfigTest, CloneSharesNothing) {
  ServeConfig sc = FullConfig();
  auto c = sc.Clone();
  // ETag is left out of the JSON, so a copy made by encoding and decoding would lose it and fail
  // here.
  EXPECT_EQ(c->ETag, "etag-1");
  EXPECT_NE(c->TCP[443].get(), sc.TCP[443].get());
  EXPECT_NE(c->Foreground["sess-1"].get(), sc.Foreground["sess-1"].get());
  EXPECT_NE(c->Web["node.example:443"]->Handlers->at("/").get(),
            sc.Web["node.example:443"]->Handlers->at("/").get());
  // The edit is made two levels down, where a copy of the outer maps alone would still share the
  // handler.
  c->Foreground["sess-1"]->TCP[8443]->TCPForward = "changed";
  EXPECT_EQ(sc.Foreground["sess-1"]->TCP[8443]->TCPForward, "unix:/run/app.sock");
}

TEST(ServeConfigViewTest, Finds) {
  ServeConfig sc;
  // Port 443 exists both here and in the foreground, and port 22 just here, so the searches below
  // can tell precedence from fallback.
  sc.TCP[443] = Fwd("own:443");
  sc.TCP[22] = Fwd("own:22");
  auto fg = std::make_shared<ServeConfig>();
  fg->TCP[443] = Fwd("fg:443");
  fg->Web["h:443"] = std::make_shared<WebServerConfig>();
  sc.Foreground["s"] = fg;
  auto svc = std::make_shared<ServiceConfig>();
  svc->TCP[80] = Fwd("svc:80");
  svc->Web["svc.h:80"] = std::make_shared<WebServerConfig>();
  sc.Services[larkcfg::ServiceName("svc:a")] = svc;
  ServeConfigView v = sc.View();

  auto [h, ok] = v.FindTCP(443);
  ASSERT_TRUE(ok);
  EXPECT_EQ(h->TCPForward, "fg:443") << "the foreground handler wins";
  EXPECT_EQ(v.FindTCP(22).first->TCPForward, "own:22");
  EXPECT_FALSE(v.FindTCP(23).second);
  // Port 22 is held by the configuration itself, and this search does not fall back to it.
  EXPECT_FALSE(v.FindForegroundTCP(22).second);
  EXPECT_TRUE(v.FindWeb("h:443").second);
  EXPECT_FALSE(v.FindWeb("h:80").second);
  EXPECT_EQ(v.FindServiceTCP(larkcfg::ServiceName("svc:a"), 80).first->TCPForward, "svc:80");
  EXPECT_FALSE(v.FindServiceTCP(larkcfg::ServiceName("svc:none"), 80).second);
  EXPECT_TRUE(v.FindServiceWeb(larkcfg::ServiceName("svc:a"), "svc.h:80").second);

  std::vector<uint16_t> ports;
  v.TCPs([&](uint16_t p, const TCPPortHandlerView&) { return ports.push_back(p), true; });
  // Own ports come in map order, 22 before 443, and the second 443 shows that a port hidden from
  // FindTCP is still visited.
  EXPECT_EQ(ports, (std::vector<uint16_t>{22, 443, 443})) << "own ports, then the foreground's";
  std::vector<std::string> webs;
  v.Webs([&](const HostPort& hp, const WebServerConfigView&) { return webs.push_back(hp), true; });
  // The configuration has no Web entries of its own, so the foreground's entry comes first and the
  // service's second.
  EXPECT_EQ(webs, (std::vector<std::string>{"h:443", "svc.h:80"}));
  int n = 0;
  // The visitor returns true at n = 1 and false at n = 2, both among the own ports. Were the stop
  // limited to one map, the foreground's 443 would raise n to 3.
  v.TCPs([&](uint16_t, const TCPPortHandlerView&) { return ++n < 2; });
  EXPECT_EQ(n, 2) << "the visitor stops the walk";
}

TEST(ServeConfigTest, FunnelAndUnixQueries) {
  ServeConfig off;
  // A single false entry separates the three queries: the map is not empty, yet nothing is on.
  off.AllowFunnel["a:443"] = false;
  EXPECT_TRUE(off.View().HasAllowFunnel());
  EXPECT_FALSE(off.View().IsFunnelOn());
  EXPECT_FALSE(off.View().HasFunnelForTarget("a:443"));

  ServeConfig deep;
  auto fg = std::make_shared<ServeConfig>();
  auto fg2 = std::make_shared<ServeConfig>();
  fg2->AllowFunnel["b:443"] = true;
  fg->Foreground["inner"] = fg2;
  deep.Foreground["outer"] = fg;
  EXPECT_TRUE(deep.IsFunnelOn()) << "a foreground config at any depth counts";
  EXPECT_FALSE(IsFunnelOn(nullptr));

  ServeConfig unix_fg;
  auto f = std::make_shared<ServeConfig>();
  f->TCP[1] = Fwd("unix:/x.sock");
  unix_fg.Foreground["s"] = f;
  EXPECT_TRUE(unix_fg.IsServingUnixAny());
  ServeConfig later;
  later.TCP[1] = Fwd("tcp:unix:/x");
  EXPECT_FALSE(later.IsServingUnixAny()) << "only a leading unix: counts";
  EXPECT_FALSE(IsServingUnixAny(nullptr));
  ServeConfig proxy;
  auto svc = std::make_shared<ServiceConfig>();
  auto w = std::make_shared<WebServerConfig>();
  w->Handlers.emplace();
  (*w->Handlers)["/"] = std::make_shared<HTTPHandler>(HTTPHandler{.Proxy = "unix:/p.sock"});
  svc->Web["s:80"] = w;
  proxy.Services[larkcfg::ServiceName("svc:x")] = svc;
  EXPECT_TRUE(proxy.IsServingUnixAny());
  EXPECT_FALSE(proxy.HasPathHandler());
  (*w->Handlers)["/f"] = std::make_shared<HTTPHandler>(HTTPHandler{.Path = "/srv"});
  // The service holds the same w, so the handler just added is seen without storing anything
  // again.
  EXPECT_TRUE(proxy.HasPathHandler());
}

TEST(ServiceConfigViewTest, ServicePortRange) {
  auto svc = std::make_shared<ServiceConfig>();
  // The ports are given out of order and the map sorts them: 0 is dropped, 80 to 82 merge, and 443
  // and 8443 stand alone.
  for (uint16_t p : {443, 80, 81, 82, 8443, 0}) svc->TCP[p] = Fwd("x");
  ServiceConfigView v{std::shared_ptr<const ServiceConfig>(svc)};
  std::vector<std::string> got;
  for (const auto& r : v.ServicePortRange()) got.push_back(r.String());
  EXPECT_EQ(got, (std::vector<std::string>{"tcp:80-82", "tcp:443", "tcp:8443"}));
  // The view wraps svc itself, not a copy, so this change reaches v. Tun then takes precedence
  // over the TCP entries still in the map.
  svc->Tun = true;
  auto tun = v.ServicePortRange();
  ASSERT_EQ(tun.size(), 1u);
  EXPECT_EQ(tun[0].Proto, 0);
  EXPECT_EQ(tun[0].Ports.First, 0);
  EXPECT_EQ(tun[0].Ports.Last, 65535);
  EXPECT_TRUE(
      ServiceConfigView(std::make_shared<const ServiceConfig>()).ServicePortRange().empty());
}

TEST(ServeConfigViewTest, DecodingTwiceFails) {
  ServeConfigView v;
  ASSERT_EQ(v.UnmarshalJSON(R"({"TCP":{"1":{}}})"), nullptr);
  EXPECT_TRUE(v.Valid());
  // The text is valid JSON, so the error comes from the view being filled already.
  EXPECT_NE(v.UnmarshalJSON("{}"), nullptr);
  EXPECT_EQ(ServeConfigKey(ProfileID("ab12")).String(), "_serve/ab12");
}

}  // namespace
}  // namespace vav
