// The debug-varu-region route over a Unix socket: permission before method, and the report as
// compact JSON with no line feed, null for empty lists, whatever the check found.
#include "vav/localapi/routes_peers_test.h"

namespace localapi::routetest {
namespace {

using VARURegionRoute = RoutesFixture;

// The fixture's map with a VARU map of one region, whose STUN-only node has no usable IPv4
// address: the check reports it without sending anything.
class VARURegionRouteWithMap : public RoutesFixture {
  void SetMap() override {
    using ipnlocal::testutil::MakeNode;
    auto nm = ipnlocal::testutil::Map(MakeNode({.id = 1}), {MakeNode({.id = 2})});
    auto dm = std::make_shared<larkcfg::VARUMap>();
    larkcfg::VARURegion r;
    (void)r.RegionID.UnmarshalText("1");
    r.RegionCode = "r1";
    larkcfg::VARUNode n;
    n.Name = n.HostName = "n1";
    n.IPv4 = "none";
    n.STUNOnly = true;
    r.Nodes.emplace().push_back(n);
    dm->Regions.emplace()[r.RegionID] = r;
    nm->VARUMap = dm;
    b_->SetNetMap(nm);
  }
};

TEST_F(VARURegionRoute, ChecksPermissionThenMethodAndReportsAMissingMap) {
  Run({
      {kReader, "GET", "debug-varu-region", "", 403, kText, "debug access denied\n"},
      {kUser, "GET", "debug-varu-region", "", 405, kText, "POST required\n"},
      {kUser, "POST", "debug-varu-region?region=1", "", 200, kJSON,
       R"j({"Info":null,"Warnings":null,"Errors":["no VARU map (not connected?)"]})j"},
  });
}

TEST_F(VARURegionRouteWithMap, ReportsTheRegionNamedByTheForm) {
  Run({
      {kSystem, "POST", "debug-varu-region", "-d region=999", 200, kJSON,
       R"j({"Info":null,"Warnings":null,"Errors":["no such region \"999\" in VARU map"]})j"},
      {kUser, "POST", "debug-varu-region", "-d region=r1", 200, kJSON,
       R"j({"Info":["Region 1 == \"r1\"","Node \"n1\" is marked STUNOnly; skipped non-STUN )j"
       R"j(checks"],"Warnings":["Having only a single VARU region (i.e. removing the default )j"
       R"j(Larkspire-provided regions) is a single point of failure and could hamper )j"
       R"j(connectivity"],"Errors":null})j"},
  });
}

}  // namespace
}  // namespace localapi::routetest
