/*
 * Tests the extension with fake event sources, and the two handlers through whole HTTP exchanges.
 * The fakes keep the installed callback, so a test can fire events by hand and later see that the
 * callback is gone. Handler results are matched as substrings of the raw response, which covers
 * status line, headers and body alike.
 */
#include "feature/connreject/connreject.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/http/server_test_util.h"

namespace feature::connreject {
namespace {

using testing::HasSubstr;

// Stands in for the engine as well as the TUN wrapper, as both take the same interface.
struct FakeTun : ConnRejectCallbacker {
  net::connreject::Callback cb;
  void SetConnRejectCallback(net::connreject::Callback c) override { cb = std::move(c); }
};

// "Connection: close" asks the server to end the connection after this one response.
std::string Get(base::http::Handler h, std::string method = "GET") {
  base::http::PipeServer s(std::move(h));
  return s.Exchange(method +
                    " /x HTTP/1.1\r\nHost: l\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

TEST(Extension, FollowsTheAttributeAndServes) {
  std::vector<std::string> logs;
  // Collects finished lines, so the expected texts include the prefix that the Extension adds.
  Extension ext([&](std::string_view f, std::span<const types::logger::Arg> a) {
    std::string s;
    base::fmt_detail::Format(s, f, a, nullptr);
    logs.push_back(s);
  });
  FakeTun tun, engine;
  ASSERT_EQ(ext.Init(&tun, &engine), nullptr);
  ASSERT_TRUE(tun.cb && engine.cb);
  net::connreject::Event e;
  e.Direction = "incoming";
  e.Src = *base::netip::ParseAddrPort("100.64.0.5:99");
  tun.cb(e);  // attribute absent: dropped
  EXPECT_TRUE(ext.Agg().Incoming().empty());

  auto caps = [](std::string_view c) { return c == kNodeAttrConnReject; };
  ext.OnSelfChange(caps);
  // The repeated call must stay silent: four OnSelfChange calls in this test lead to only three
  // log lines.
  ext.OnSelfChange(caps);
  tun.cb(e);
  // Switches recording off through the missing self node. The event noted just before is still
  // expected in the response below, so going off and on again must keep the records.
  ext.OnSelfChange(std::nullopt);
  ext.OnSelfChange(caps);
  EXPECT_EQ(logs, (std::vector<std::string>{"connreject: enabled via NodeAttrConnReject",
                                            "connreject: disabled via NodeAttrConnReject",
                                            "connreject: enabled via NodeAttrConnReject"}));
  std::string out = Get([&](auto& w, auto& r) { ServeDebugRejects(true, &ext, w, r); });
  EXPECT_THAT(out, HasSubstr("200 OK"));
  EXPECT_THAT(out, HasSubstr("Content-Type: application/json"));
  EXPECT_THAT(out, HasSubstr("{\"Enabled\":true,\"Outgoing\":[],\"Incoming\":[{\"First\":"));
  EXPECT_THAT(out, HasSubstr("\"Src\":\"100.64.0.5:99\""));

  ASSERT_EQ(ext.Shutdown(), nullptr);
  EXPECT_FALSE(tun.cb || engine.cb);
  EXPECT_FALSE(ext.Agg().Enabled());
}

// Several rows fail more than one check, which shows the order. A POST without permission gets 403
// on the LocalAPI route, but 405 on the control-to-node route, where permit is not passed on.
TEST(Handlers, ChecksInOrder) {
  // An empty logger will do, because nothing in this test makes the extension log.
  Extension ext(types::logger::Logf{});
  struct {
    bool permit;
    Extension* ext;
    std::string method;
    bool c2n;
    std::string want;
  } cases[] = {
      {false, &ext, "POST", false, "403 Forbidden"},
      {true, &ext, "POST", false, "405 Method Not Allowed"},
      {true, nullptr, "GET", false, "500 Internal Server Error"},
      {false, &ext, "POST", true, "405 Method Not Allowed"},
      {false, nullptr, "GET", true, "connreject extension unavailable"},
      {false, &ext, "GET", true, "{\"Enabled\":false,\"Outgoing\":[],\"Incoming\":[]}\n"},
  };
  for (auto& c : cases) {
    std::string out = Get(
        [&](auto& w, auto& r) {
          if (c.c2n) {
            HandleC2NDebugRejects(c.ext, w, r);
          } else {
            ServeDebugRejects(c.permit, c.ext, w, r);
          }
        },
        c.method);
    EXPECT_THAT(out, HasSubstr(c.want)) << c.method << " " << c.permit;
  }
  // The table matches only the status for a refusal; this adds the body text, with GET as the
  // default method.
  EXPECT_THAT(Get([&](auto& w, auto& r) { ServeDebugRejects(false, &ext, w, r); }),
              HasSubstr("debug-rejects access denied"));
}

}  // namespace
}  // namespace feature::connreject
