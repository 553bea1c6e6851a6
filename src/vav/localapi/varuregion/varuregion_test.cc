// The relay-region check's decisions that need no network: which region a value names and the
// lines that end the check before any node is probed.
#include <gtest/gtest.h>

#include "vav/localapi/varuregion/varuregion.h"

namespace localapi::varuregion {
namespace {

using Lines = std::optional<std::vector<std::string>>;

larkcfg::VARURegion region(int64_t id, std::string code, bool withNode) {
  larkcfg::VARURegion r;
  (void)r.RegionID.UnmarshalText(std::to_string(id));
  r.RegionCode = std::move(code);
  if (withNode) {
    // A STUN-only node with no usable IPv4 address: the check adds its line and probes nothing.
    larkcfg::VARUNode n;
    n.Name = n.HostName = "n" + std::to_string(id);
    n.IPv4 = "none";
    n.STUNOnly = true;
    r.Nodes.emplace().push_back(n);
  }
  return r;
}

larkcfg::VARUMap mapOf(std::vector<larkcfg::VARURegion> rs) {
  larkcfg::VARUMap m;
  m.Regions.emplace();
  for (auto& r : rs) (*m.Regions)[r.RegionID] = r;
  return m;
}

TEST(CheckVARURegion, ChoosesTheRegionAndEndsEarly) {
  const std::string kSingle =
      "Having only a single VARU region (i.e. removing the default Larkspire-provided regions) "
      "is a single point of failure and could hamper connectivity";
  larkcfg::VARUMap two = mapOf({region(1, "nyc", true), region(2, "12", true)});
  larkcfg::VARUMap one = mapOf({region(7, "fra", false)});
  (*one.Regions)[(*one.Regions).begin()->first]->Avoid = true;
  struct Case {
    const char* name;
    const larkcfg::VARUMap* dm;
    std::string region;
    Lines info, warnings, errors;
  } cases[] = {
      {"no map", nullptr, "1", {}, {}, Lines{{"no VARU map (not connected?)"}}},
      // A number never falls back to codes: region 2's code "12" is not found by "12".
      {"unknown ID", &two, "12", {}, {}, Lines{{"no such region \"12\" in VARU map"}}},
      {"empty value is a code", &two, "", {}, {}, Lines{{"no such region \"\" in VARU map"}}},
      {"by ID",
       &two,
       "2",
       Lines{{"Region 2 == \"12\"", "Node \"n2\" is marked STUNOnly; skipped non-STUN checks"}},
       {},
       {}},
      {"by code",
       &two,
       "nyc",
       Lines{{"Region 1 == \"nyc\"", "Node \"n1\" is marked STUNOnly; skipped non-STUN checks"}},
       {},
       {}},
      {"single, avoided, no nodes", &one, "7", Lines{{"Region 7 == \"fra\""}},
       Lines{{kSingle, "Region is marked with Avoid bit"}}, Lines{{"Region has no nodes defined"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rep = CheckVARURegion(base::Background(), c.dm, c.region, {});
    EXPECT_EQ(rep.Info, c.info);
    EXPECT_EQ(rep.Warnings, c.warnings);
    EXPECT_EQ(rep.Errors, c.errors);
  }
}

}  // namespace
}  // namespace localapi::varuregion
