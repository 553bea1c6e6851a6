#include "feature/remoteconfig/remoteconfig.h"

#include <gtest/gtest.h>

#include "base/io/io.h"
#include "base/json/json.h"
#include "envknob/envknob.h"
#include "feature/c2n/c2n.h"
#include "tempfork/httprec/httprec.h"
#include "vav/ipnlocal/c2n.h"
#include "vav/ipnlocal/core_fixture_test.h"
#include "vav/ipnlocal/road_fixture_test.h"

namespace feature::remoteconfig {
namespace {

using ipnlocal::CoreTestPeer;

struct Answer {
  int code = 0;
  std::string type, body;
};

// A started backend on the recording coordination client, whose control-to-node handler is
// the one the backend handed to that client.
struct Node : ipnlocal::coretest::Node {
  explicit Node(bool remoteConfig) {
    EXPECT_TRUE(Registered());
    EXPECT_EQ(Build(), nullptr) << logs.All();
    auto p = vav::NewPrefs();
    p->ControlURL = "https://control.example";
    p->Hostname = "before";
    p->RemoteConfig = remoteConfig;
    CoreTestPeer::SavePrefs(*b, p->View());
    EXPECT_EQ(CoreTestPeer::Start(*b, {}), nullptr);
  }
  // The answer of the backend's control-to-node handler to a request in wire form.
  Answer C2N(std::string_view wire) {
    auto r = c2n::detail::ReadRequest(wire);
    EXPECT_TRUE(r) << wire;
    if (!r) return {};
    auto rec = tempfork::httprec::NewRecorder();
    Client(0)->opts.C2NHandler(rec, *r);
    auto& res = rec.Result();
    return {res.StatusCode, res.Header.Get("Content-Type"),
            base::io::ReadAll(*res.Body).value_or("?")};
  }
};

TEST(C2NDispatch, ExactRowsThenPrefixesThenKnownPaths) {
  ASSERT_TRUE(Registered());
  Node n(false);
  struct Case {
    std::string_view wire;
    int code;
    std::string_view body;
  } cases[] = {
      {"PUT /echo HTTP/1.1\r\nHost: n\r\nContent-Length: 3\r\n\r\nabc", 200, "abc"},
      {"POST /sockstats HTTP/1.1\r\nHost: n\r\n\r\n", 500, "no sockstatLogger\n"},
      {"GET /sockstats HTTP/1.1\r\nHost: n\r\n\r\n", 405, "bad method\n"},
      {"GET /nowhere HTTP/1.1\r\nHost: n\r\n\r\n", 400, "unknown c2n path\n"},
      // The prefix row, whatever the method; not its parent.
      {"DELETE /remoteapi/localapi/v0/x HTTP/1.1\r\nHost: n\r\n\r\n", 403,
       "remote config not enabled by local machine\n"},
      {"GET /remoteapi/localapi HTTP/1.1\r\nHost: n\r\n\r\n", 400, "unknown c2n path\n"},
  };
  for (const auto& c : cases) {
    Answer a = n.C2N(c.wire);
    EXPECT_EQ(a.code, c.code) << c.wire;
    EXPECT_EQ(a.body, c.body) << c.wire;
  }
}

TEST(C2NDispatchDeathTest, BadPrefixStops) {
  auto h = [](ipnlocal::LocalBackend&, base::http::ResponseWriter&, base::http::Request&) {};
  EXPECT_DEATH(ipnlocal::RegisterC2NPrefix("/no-slash", h),
               "c2n: prefix \"/no-slash\" must be non-empty and end with /");
  EXPECT_DEATH(ipnlocal::RegisterC2NPrefix("", h), "must be non-empty");
}

TEST(RemoteConfigFeatureDeathTest, VetoedFeatureRegistersNoRoute) {
  // A fresh process, so the veto is read before anything registers.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        envknob::Setenv("LK_DISABLE_FEATURE", "remoteconfig");
        const bool routed =
            Registered() || ipnlocal::LookupC2NWithPrefix("GET", "/remoteapi/localapi/v0/status");
        std::_Exit(routed ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RemoteAPI, WithoutConsentEveryRequestIsRefused) {
  Node n(false);
  for (std::string_view wire :
       {"GET /remoteapi/localapi/v0/prefs HTTP/1.1\r\nHost: larkspire-localapi\r\n\r\n",
        "PATCH /remoteapi/localapi/v0/prefs HTTP/1.1\r\nHost: larkspire-localapi\r\n"
        "Content-Length: 2\r\n\r\n{}"}) {
    Answer a = n.C2N(wire);
    EXPECT_EQ(a.code, 403);
    EXPECT_EQ(a.body, "remote config not enabled by local machine\n");
  }
  EXPECT_EQ(n.b->Prefs().Hostname(), "before");
}

TEST(RemoteAPI, WithConsentServesTheLocalAPIWithReadAndWriteRights) {
  Node n(true);
  Answer get =
      n.C2N("GET /remoteapi/localapi/v0/prefs HTTP/1.1\r\nHost: larkspire-localapi\r\n\r\n");
  ASSERT_EQ(get.code, 200) << get.body;
  EXPECT_EQ(get.type, "application/json");
  vav::Prefs got;
  ASSERT_EQ(base::json::Unmarshal(get.body, got), nullptr) << get.body;
  EXPECT_TRUE(got.RemoteConfig);
  EXPECT_EQ(got.Hostname, "before");

  const std::string edit = R"({"Hostname":"after","HostnameSet":true})";
  Answer patch = n.C2N(
      "PATCH /remoteapi/localapi/v0/prefs HTTP/1.1\r\nHost: larkspire-localapi"
      "\r\nContent-Length: " +
      std::to_string(edit.size()) + "\r\n\r\n" + edit);
  EXPECT_EQ(patch.code, 200) << patch.body;
  EXPECT_EQ(n.b->Prefs().Hostname(), "after");

  // The frame's own checks still hold: another Host is refused, an unknown route is 404.
  EXPECT_EQ(n.C2N("GET /remoteapi/localapi/v0/prefs HTTP/1.1\r\nHost: evil.example\r\n\r\n").code,
            403);
  EXPECT_EQ(
      n.C2N("GET /remoteapi/localapi/v0/none HTTP/1.1\r\nHost: larkspire-localapi\r\n\r\n").code,
      404);
}

TEST(RemoteAPI, PathOutsideThePrefix) {
  Node n(true);
  auto r = c2n::detail::ReadRequest("GET /remoteapi/other HTTP/1.1\r\nHost: n\r\n\r\n");
  ASSERT_TRUE(r);
  auto rec = tempfork::httprec::NewRecorder();
  handleC2NRemoteAPI(*n.b, rec, *r);
  EXPECT_EQ(rec.Result().StatusCode, 400);
  EXPECT_EQ(*rec.Body, "unexpected remote-config path\n");
  EXPECT_EQ(r->URL.Path, "/remoteapi/other");
}

// The whole road: the test coordination server sends a logged-in node control-to-node pings in
// its map stream, and the node posts the answers back through its channel.
TEST(C2NRoad, PingsAreAnsweredThroughTheCoordinationChannel) {
  ASSERT_TRUE(c2n::Registered());
  ASSERT_TRUE(Registered());
  ipnlocal::roadtest::Mesh mesh;
  ASSERT_TRUE(mesh.Start());
  ipnlocal::roadtest::RoadNode node;
  ASSERT_EQ(node.BuildWithRealClient("c2n-road"), nullptr) << node.logs.All();
  ipnlocal::roadtest::UpAndRun(mesh.coord, mesh.relay, mesh.key, node, "c2n-node");
  const auto m = node.b->machinePrivateKey().Public();

  auto echo = mesh.coord.ctl.C2NPing(
      m, "POST /echo HTTP/1.1\r\nHost: n\r\nContent-Length: 10\r\n\r\nhello node",
      10 * base::Second);
  ASSERT_TRUE(echo) << echo.error().String() << "\n" << node.logs.All();
  EXPECT_EQ(*echo,
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "\r\nhello node");

  // Without the local consent the remote LocalAPI refuses; the node's preferences allow it
  // only through a local edit.
  const std::string status =
      "GET /remoteapi/localapi/v0/status HTTP/1.1\r\nHost: larkspire-localapi\r\n\r\n";
  auto refused = mesh.coord.ctl.C2NPing(m, status, 10 * base::Second);
  ASSERT_TRUE(refused) << refused.error().String();
  EXPECT_TRUE(refused->starts_with("HTTP/1.1 403 Forbidden\r\n")) << *refused;
  EXPECT_TRUE(refused->ends_with("\r\n\r\nremote config not enabled by local machine\n"));

  vav::MaskedPrefs mp;
  mp.RemoteConfig = true;
  mp.RemoteConfigSet = true;
  std::shared_ptr<vav::ipnauth::Actor> self(std::shared_ptr<void>(), &vav::ipnauth::SelfActor());
  ASSERT_TRUE(node.b->EditPrefsAs(mp, self)) << node.logs.All();
  auto served = mesh.coord.ctl.C2NPing(m, status, 10 * base::Second);
  ASSERT_TRUE(served) << served.error().String();
  EXPECT_TRUE(served->starts_with("HTTP/1.1 200 OK\r\n")) << *served;
  EXPECT_NE(served->find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(served->find("\"Running\""), std::string::npos) << *served;
}

}  // namespace
}  // namespace feature::remoteconfig
