/*
 * Exercises the configuration edits on records built in memory and the port and target checks on
 * tables of inputs. Edits are judged by looking into the maps or by comparing the whole record as
 * JSON, which also shows up leftovers in maps the test did not think of. The refusals are compared
 * by message text, so rewording an error in the code under test means changing the tables here.
 */
#include "cmd/larkspire/cli/serveedit.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace cmd::larkspire::cli {
namespace {

using vav::HTTPHandler;
using vav::ServeConfig;

// Empty maps are left out of the JSON, so "{}" proves that a removal left nothing behind.
std::string J(const ServeConfig& sc) { return *base::json::Marshal(sc); }

std::shared_ptr<HTTPHandler> proxy(std::string p) {
  auto h = std::make_shared<HTTPHandler>();
  h->Proxy = std::move(p);
  return h;
}

// The empty name selects the node's own maps in the functions that take a service.
const larkcfg::ServiceName kNone;
const larkcfg::ServiceName kWeb("svc:web");

TEST(ServeEdit, TrailingSlashMountsReplaceEachOther) {
  ServeConfig sc;
  SetWebHandler(sc, proxy("a"), "n.ts", 443, "/docs", true, "ts");
  SetWebHandler(sc, proxy("b"), "n.ts", 443, "/docs/api", true, "ts");
  SetWebHandler(sc, proxy("c"), "n.ts", 443, "/docs/", true, "ts");
  // The reference stays good through the later calls, because SetWebHandler reuses the existing
  // server entry and its handler table for the same host and port.
  auto& h = *sc.Web.at("n.ts:443")->Handlers;
  // Three mounts were set, but "/docs/" pushed out "/docs"; the longer "/docs/api" is a different
  // mount and stays.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.at("/docs/")->Proxy, "c");
  EXPECT_EQ(h.at("/docs/api")->Proxy, "b");
  // The same rule in the other direction: now the form without the slash is the newer one.
  SetWebHandler(sc, proxy("d"), "n.ts", 443, "/docs", true, "ts");
  EXPECT_FALSE(h.contains("/docs/"));
  // Plain HTTP on the port turns the whole port to HTTP.
  SetWebHandler(sc, proxy("e"), "n.ts", 443, "/x", false, "ts");
  EXPECT_TRUE(sc.TCP.at(443)->HTTP);
  EXPECT_FALSE(sc.TCP.at(443)->HTTPS);
}

TEST(ServeEdit, RemovalsEmptyTheirMaps) {
  ServeConfig sc;
  SetWebHandler(sc, proxy("a"), "n.ts", 443, "/", true, "ts");
  SetFunnel(sc, "n.ts", 443, true);
  SetFunnel(sc, "n.ts", 8443, false);  // never set: no change
  EXPECT_EQ(sc.AllowFunnel.size(), 1u);
  // "/" was the only mount and cleanup is requested, so the Web, TCP and AllowFunnel entries all
  // go in this one call.
  RemoveWebHandler(sc, "n.ts", 443, {"/"}, true);
  EXPECT_EQ(J(sc), "{}");

  SetTCPForwarding(sc, 22, "127.0.0.1:22", false, 0, "n.ts");
  SetFunnel(sc, "n.ts", 22, true);
  RemoveTCPForwarding(sc, kNone, 22);
  EXPECT_EQ(J(sc), R"({"AllowFunnel":{"n.ts:22":true}})");  // the ingress entry stays

  ServeConfig s2;
  // The host "svc:web" sends the edit to the service's maps, where the key uses the derived host
  // "web.ts.net".
  SetWebHandler(s2, proxy("a"), "svc:web", 443, "/", true, "ts.net");
  SetTCPForwardingForService(s2, 5432, "127.0.0.1:5432", true, kWeb, 2, "ts.net");
  EXPECT_EQ(s2.Services.at(kWeb)->TCP.at(5432)->TerminateTLS, "web.ts.net");
  EXPECT_TRUE(s2.Services.at(kWeb)->Web.contains("web.ts.net:443"));
  RemoveServiceWebHandler(s2, kWeb, "web.ts.net", 443, {"/"});
  // The forwarder on 5432 still holds the service; it disappears only when that goes too.
  EXPECT_TRUE(s2.Services.contains(kWeb));
  RemoveTCPForwarding(s2, kWeb, 5432);
  EXPECT_EQ(J(s2), "{}");
}

TEST(ServeEdit, ServingQueries) {
  ServeConfig sc;
  auto ph = std::make_shared<vav::TCPPortHandler>();
  // Both a web flag and a forward address are set, to show that the flag wins.
  ph->HTTPS = true;
  ph->TCPForward = "127.0.0.1:1";
  sc.TCP[443] = ph;
  // A handler with no field set still counts as forwarding, since neither web flag is on.
  sc.TCP[22] = std::make_shared<vav::TCPPortHandler>();
  EXPECT_TRUE(IsServingWeb(&sc, 443, kNone));
  EXPECT_FALSE(IsTCPForwardingOnPort(&sc, 443, kNone));
  EXPECT_TRUE(IsTCPForwardingOnPort(&sc, 22, kNone));
  // The service is not in the record, so the node's port 22 must not answer for it.
  EXPECT_FALSE(IsTCPForwardingOnPort(&sc, 22, kWeb));
  EXPECT_FALSE(IsTCPForwardingOnPort(nullptr, 22, kNone));
  EXPECT_FALSE(IsServingWeb(nullptr, 443, kNone));
}

// Builds a node whose capabilities have no values; the checks under test look at the keys alone.
vav::ipnstate::PeerStatus withCaps(std::vector<std::string> caps) {
  vav::ipnstate::PeerStatus ps;
  for (auto& c : caps) ps.CapMap[c] = std::nullopt;
  return ps;
}

TEST(ServeEdit, FunnelPortsTable) {
  auto self = withCaps(
      {"https", "funnel", "https://larkspire.com/cap/funnel-ports?ports=443,8443,10000-10010"});
  // Covers single ports, both ends of the range and a port inside it; 10011 below is the first one
  // past the end.
  for (uint16_t p : {443, 8443, 10000, 10005, 10010}) {
    EXPECT_FALSE(CheckFunnelPort(p, &self)) << p;
  }
  EXPECT_EQ(CheckFunnelPort(10011, &self).String(),
            "port 10011 is not allowed for funnel; allowed ports are: 443,8443,10000-10010");
  // An empty err means the port is allowed. The space in "443, 8443" makes the second element "
  // 8443", which does not match, yet the list is still quoted. An empty list or a different path
  // gives the message without a list.
  struct Case {
    std::string cap;
    std::string err;
  } cases[] = {
      {"https://larkspire.com/cap/funnel-ports?ports=443, 8443",
       "port 8443 is not allowed for funnel; allowed ports are: 443, 8443"},
      {"https://larkspire.com/cap/funnel-ports?ports=", "port 8443 is not allowed for funnel"},
      {"https://larkspire.com/cap/funnel-portsX?ports=8443", "port 8443 is not allowed for funnel"},
      {"https://larkspire.com/cap/funnel-ports?ports=x-9000,08443,8000-9000", ""},
      {"https://larkspire.com/cap/funnel-ports?ports=a-b,,8443", ""},
  };
  for (const auto& c : cases) {
    auto s = withCaps({c.cap});
    base::Error err = CheckFunnelPort(8443, &s);
    EXPECT_EQ(err ? err.String() : "", c.err) << c.cap;
  }
  auto none = withCaps({});
  EXPECT_EQ(CheckFunnelPort(443, &none).String(), "port 443 is not allowed for funnel");

  // Each node lacks one capability, so the two refusals are told apart by their opening words.
  auto noHTTPS = withCaps({"funnel"});
  EXPECT_TRUE(CheckFunnelAccess(443, &noHTTPS)
                  .String()
                  .starts_with("Rurazo not available; HTTPS must be enabled. See "));
  auto noFunnel = withCaps({"https"});
  EXPECT_TRUE(CheckFunnelAccess(443, &noFunnel)
                  .String()
                  .starts_with("Rurazo not available; \"funnel\" node attribute not set. See "));
  EXPECT_FALSE(CheckFunnelAccess(443, &self));
}

TEST(ServeEdit, ExpandProxyTargetTable) {
  const std::vector<std::string> web = {"http", "https", "https+insecure", "unix"};
  const std::vector<std::string> tcp = {"tcp", "unix"};
  // isTCP picks the scheme list and the default scheme. The rows with "03000" and "080" pin the
  // port rewriting, and "0" differs from "localhost:0" because a bare number takes the earlier
  // path.
  struct Case {
    std::string in;
    bool isTCP;
    std::string want;  // or the error
    bool ok;
  } cases[] = {
      {"3000", false, "http://127.0.0.1:3000", true},
      {"0", false, "http://127.0.0.1:0", true},
      {"3000", true, "tcp://127.0.0.1:3000", true},
      {"localhost:0", false, "invalid port \"0\"", false},
      {"localhost", false, "port required for localhost target \"http://localhost\"", false},
      {"localhost:03000", false, "http://localhost:3000", true},
      {"http://localhost:3000/foo", false, "http://localhost:3000/foo", true},
      {"https+insecure://localhost:8443", false, "https+insecure://localhost:8443", true},
      {"example.com:8080", false,
       "non-localhost target \"http://example.com:8080\" must include a scheme", false},
      {"http://example.com", false, "http://example.com", true},
      {"ftp://localhost:21", false,
       "must be a URL starting with one of the supported schemes: [http https https+insecure unix]",
       false},
      {"unix:/tmp/s.sock", false, "unix socket serve target is not supported on Windows", false},
      {"unix:/tmp/s.sock", true, "unix socket serve target is not supported on Windows", false},
      {"", false, "empty target", false},
      {"http://bad_host!:80", false, "invalid hostname or IP address \"bad_host!\"", false},
      {"http://[::1]:080", false, "http://[::1]:80", true},
  };
  for (const auto& c : cases) {
    auto r = ExpandProxyTargetValue(c.in, c.isTCP ? tcp : web, c.isTCP ? "tcp" : "http");
    if (c.ok) {
      // ASSERT leaves the test at once, so *r is not read when there is no value.
      ASSERT_TRUE(r) << c.in << ": " << r.error().String();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in << " gave " << *r;
      EXPECT_EQ(r.error().String(), c.want) << c.in;
    }
  }
  // "unix" is missing from the schemes here, so the target type's refusal comes before the
  // platform's.
  auto r = ExpandProxyTargetValue("unix:/s", {"http"}, "http");
  EXPECT_EQ(r.error().String(), "unix sockets are not supported for this target type");
}

}  // namespace
}  // namespace cmd::larkspire::cli
