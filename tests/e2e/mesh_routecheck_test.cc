// Route checks between real daemons: routers r1 and r2 share a subnet route and offer
// themselves as exit nodes, r3 alone routes another subnet. r1's UDP and its relay connection
// are dropped (only the coordination server still reaches it), so no disco ping reaches it; the
// client's route check then lists r2 only, the exit-node suggestion picks r2, and the watcher
// follows the client's capabilities.
#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "mesh_fixture.h"
#include "ostrel_script.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;

constexpr const char* kCaps =
    R"({"client-side-reachability":null,"client-side-reachability-routecheck":null,)"
    R"("traffic-steering":null})";

std::string Jq(const std::string& json, const std::string& expr) {
  return Sh("printf %s " + q(json) + " | jq -r " + q(expr));
}

// n keeps its coordination stream (so it stays online) and loses every other path.
void Isolate(Node& n) {
  n.Nft(
      "add rule inet @T out oif lo accept\n"
      "add rule inet @T out ip daddr 10.105.1.1 tcp dport 8080 accept\n"
      "add rule inet @T out drop\n"
      "add rule inet @T in iif lo accept\n"
      "add rule inet @T in ip saddr 10.105.1.1 tcp sport 8080 accept\n"
      "add rule inet @T in drop");
}

TEST(MeshRouteCheck, ProbeSkipsTheSilentRouterAndSuggestsTheReachableExitNode) {
  LK_MESH_REQUIRE("curl", "jq", "nft");
  Mesh m({.Tag = "rf1", .Net = "10.105.1"});
  ASSERT_TRUE(m.Setup());
  auto nodes = m.AddNodes(4);
  Node& c = *nodes[0];
  Node& r1 = *nodes[1];
  Node& r2 = *nodes[2];
  Node& r3 = *nodes[3];
  c.SetEnv("LK_DEBUG_ROUTECHECK=true");
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  for (Node* r : {&r1, &r2, &r3}) ASSERT_TRUE(m.ApproveRoutes(*r));
  for (Node* r : {&r1, &r2}) ASSERT_TRUE(m.SetCapMap(*r, R"({"suggest-exit-node":null})"));
  const std::string shared = R"(["10.200.0.0/24","0.0.0.0/0","::/0"])";
  for (auto [r, routes] : {std::pair{&r1, shared}, {&r2, shared}, {&r3, R"(["10.201.0.0/24"])"}}) {
    int rc = 0;
    r->API("PATCH", "prefs",
           base::Sprintf(R"({"AdvertiseRoutesSet":true,"AdvertiseRoutes":%s})", routes), &rc);
    ASSERT_EQ(rc, 0) << r->Log();
  }
  ASSERT_TRUE(nt::Eventually(
      [&] { return c.Status("[.Peer[]? | select((.AllowedIPs | length) > 2)] | length") == "3"; },
      30 * base::Second))
      << c.Status(".Peer") << m.Logs();
  const std::string r1ID = r1.Status(".Self.ID"), r2ID = r2.Status(".Self.ID");
  const std::string r2Node = r2.Status(".Self.HostName");
  ASSERT_TRUE(c.Ping(r1.MeshIP())) << m.Logs();
  ASSERT_TRUE(c.Ping(r2.MeshIP())) << m.Logs();
  Isolate(r1);

  // Without the capabilities the client still probes on request.
  std::string probe = c.API("POST", "routecheck?probe=true&timeout=3s");
  EXPECT_EQ(Jq(probe, "[.reachable[]?.name] | length"), "1") << probe << c.Log();
  EXPECT_EQ(Jq(probe, ".reachable[0].name | split(\".\")[0]"), r2Node) << probe;
  EXPECT_EQ(Jq(probe, ".reachable[0].addr"), r2.MeshIP()) << probe;
  EXPECT_EQ(Jq(probe, ".reachable[0].routes | sort | join(\",\")"), "0.0.0.0/0,10.200.0.0/24,::/0")
      << probe;
  int rc = 0;
  c.API("GET", "routecheck", "", &rc);
  EXPECT_EQ(rc, 22) << "a GET is refused";

  // Capabilities start the watcher, whose run drops r1; the suggestion then skips r1.
  ASSERT_TRUE(m.SetCapMap(c, kCaps));
  EXPECT_TRUE(nt::Eventually(
      [&] { return c.Log(400).find("routecheck: report needs refresh") != std::string::npos; },
      30 * base::Second))
      << c.Log(200);
  std::string suggestion = c.API("POST", "suggest-exit-node?probe=true&timeout=3s", "", &rc);
  ASSERT_EQ(rc, 0) << suggestion << c.Log();
  EXPECT_EQ(Jq(suggestion, ".ID"), r2ID) << suggestion << " r1=" << r1ID;
  // The other way round, so that the order the suggestion prefers without a report cannot
  // pass for the check.
  r1.NftClear();
  Isolate(r2);
  EXPECT_TRUE(c.Ping(r1.MeshIP())) << m.Logs();
  suggestion = c.API("POST", "suggest-exit-node?probe=true&timeout=3s");
  EXPECT_EQ(Jq(suggestion, ".ID"), r1ID) << suggestion;
  probe = c.API("POST", "routecheck");
  EXPECT_EQ(Jq(probe, "[.reachable[]?.addr] | join(\",\")"), r1.MeshIP()) << probe;

  // ostrel routecheck once r3 also routes the shared prefix: two of its three routers answer.
  int rc3 = 0;
  r3.API("PATCH", "prefs",
         R"({"AdvertiseRoutesSet":true,"AdvertiseRoutes":["10.200.0.0/24","10.201.0.0/24"]})",
         &rc3);
  ASSERT_EQ(rc3, 0);
  ASSERT_TRUE(nt::Eventually(
      [&] {
        return c.Status("[.Peer[]? | select(.AllowedIPs | index(\"10.200.0.0/24\"))] | length") ==
               "3";
      },
      30 * base::Second));
  ASSERT_TRUE(c.Ping(r3.MeshIP())) << m.Logs();
  const std::string version = c.Status(".Version");
  Outcome o = Script(m, c, "$O routecheck --probe --json", version, true);
  ASSERT_EQ(o.rc, 0) << o.out << o.err;
  EXPECT_EQ(Jq(o.out, ".routes | keys | join(\",\")"), "10.200.0.0/24") << o.out;
  // In ascending ID order.
  EXPECT_EQ(Jq(o.out, ".routes[\"10.200.0.0/24\"] | map(.id) | . == sort"), "true") << o.out;
  EXPECT_EQ(Jq(o.out, ".routes[\"10.200.0.0/24\"] | map(.addr) | sort | join(\",\")"),
            std::min(r1.MeshIP(), r3.MeshIP()) + "," + std::max(r1.MeshIP(), r3.MeshIP()))
      << o.out;
  o = Script(m, c, "$O routecheck", version, true);
  ASSERT_EQ(o.rc, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("\n 10.200.0.0/24     " + r1.MeshIP()), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\n 10.200.0.0/24     " + r3.MeshIP()), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find(r2.MeshIP()), std::string::npos) << o.out;
  o = Script(m, c, "$O routecheck --format=xml", version, true);
  EXPECT_EQ(o.rc, 1);
  EXPECT_EQ(o.err, "unknown output format \"xml\"\n");

  // Taking one capability away stops the watcher.
  ASSERT_TRUE(m.SetCapMap(c, R"({"client-side-reachability":null})"));
  EXPECT_TRUE(nt::Eventually(
      [&] { return c.Log(400).find("routecheck: stopped tracking routers") != std::string::npos; },
      30 * base::Second))
      << c.Log(200);
}

}  // namespace
}  // namespace e2e
