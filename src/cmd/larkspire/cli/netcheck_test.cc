/*
 * Checks the parts of netcheck that turn given values into text, with no sockets and no daemon.
 * Bind strings and the port mapping line are compared directly, while whole reports go through the
 * print helper, which feeds a hand-built Report and a three-region map to printNetCheckReport and
 * captures the output in a buffer. Failures are folded into the same string with an "err:" prefix,
 * so one comparison covers both outcomes.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/io/io.h"
#include "base/json/json.h"
#include "cmd/larkspire/cli/diag.h"

namespace cmd::larkspire::cli {
namespace {

using net::netcheck::Report;

// Covers the precedence of address, port and knob, and the rejected values on both sides of the
// port range. Flags count as given through their own booleans, so a row can hold a value that must
// be ignored.
TEST(Netcheck, BindString) {
  const struct {
    std::string addr;
    bool addrGiven;
    int64_t port;
    bool portGiven;
    std::string knob, want;
  } cases[] = {
      {"", false, 70000, true, "", "err:invalid bind port number: 70000"},
      {"", false, -1, true, "", "err:invalid bind port number: -1"},
      {"::1", true, 5000, true, "", "[::1]:5000"},
      {"", false, 5000, true, "", ":5000"},
      {"10.0.0.1", true, 0, false, "", "10.0.0.1:0"},
      {"", false, 0, false, "", ":0"},
      {"", false, 0, false, "127.0.0.1:9", "127.0.0.1:9"},
      {"", false, 7, true, "127.0.0.1:9", ":7"},  // the knob only without either flag
      {"foo", true, 0, false, "", "err:invalid bind address: \"foo\""},
  };
  for (const auto& c : cases) {
    auto got = createNetcheckBindString(c.addr, c.addrGiven, c.port, c.portGiven, c.knob);
    EXPECT_EQ(got ? *got : "err:" + got.error().String(), c.want) << c.addr << " " << c.port;
  }
}

// One Report is carried through all steps, so each expectation depends on the values set before
// it.
TEST(Netcheck, PortMappingLine) {
  Report r;
  EXPECT_EQ(portMapping(r), "not checked");
  r.UPnP.Set(true);
  // PCP is still unset here: a refusal and a missing answer are both left out of the list.
  r.PMP.Set(false);
  EXPECT_EQ(portMapping(r), "UPnP");
  r.UPnP.Set(false);
  r.PCP.Set(false);
  EXPECT_EQ(portMapping(r), "none");  // checked, and no protocol answered
  r.UPnP.Set(true);
  r.PMP.Set(true);
  r.PCP.Set(true);
  EXPECT_EQ(portMapping(r), "UPnP, NAT-PMP, PCP");
}

// Regions with IDs 1 to 3. The tests give 1 and 2 latencies and leave 3 unmeasured, to show where
// such a region is sorted.
larkcfg::VARUMap threeRegions() {
  larkcfg::VARUMap dm;
  dm.Regions.emplace();
  auto add = [&](int id, std::string code, std::string name) {
    larkcfg::VARURegion r;
    r.RegionID = larkcfg::VARURegionID(id);
    r.RegionCode = std::move(code);
    r.RegionName = std::move(name);
    (*dm.Regions)[r.RegionID] = r;
  };
  add(1, "fra", "Frankfurt");
  add(2, "nyc", "New York");
  add(3, "syd", "Sydney");
  return dm;
}

// The default map is a temporary that lives until the call ends, which suffices because the result
// is a string of its own.
std::string print(const Report& r, const std::string& format, bool verbose = false,
                  const larkcfg::VARUMap& dm = threeRegions()) {
  base::io::Buffer out;
  base::Error err = printNetCheckReport(out, dm, r, format, verbose);
  return err ? "err:" + err.String() : out.String();
}

// The zone is pinned to UTC because the Time line prints local time; with offset zero the text
// keeps its "Z".
TEST(Netcheck, TextReport) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Report r;
  r.Now = base::Time::Unix(1700000000, 120000000);
  r.UDP = true;
  r.GlobalV4 = *base::netip::ParseAddrPort("198.51.100.7:41641");
  r.OSHasIPv6 = true;
  r.MappingVariesByDestIP.Set(false);
  r.UPnP.Set(true);
  r.PreferredVARU = larkcfg::VARURegionID(2);
  // Region 2 is preferred yet slower than region 1, so the expected order shows that sorting goes
  // by latency and not by preference. 850,040 ns lies just past the midpoint and rounds up to
  // 900µs.
  r.RegionLatency[larkcfg::VARURegionID(2)] = base::Duration(12'345'678);
  r.RegionLatency[larkcfg::VARURegionID(1)] = base::Duration(850'040);
  const std::string head =
      "\nReport:\n"
      "\t* Time: 2023-11-14 22:13:20.12Z\n"
      "\t* UDP: true\n"
      "\t* IPv4: yes, 198.51.100.7:41641\n"
      "\t* IPv6: no, but OS has support\n"
      "\t* MappingVariesByDestIP: false\n"
      "\t* PortMapping: UPnP\n";
  // Measured regions first, by latency; the unmeasured one last with an empty latency.
  EXPECT_EQ(print(r, ""), head +
                              "\t* Nearest VARU: New York\n"
                              "\t* VARU latency:\n"
                              "\t\t- fra: 900µs   (Frankfurt)\n"
                              "\t\t- nyc: 12.3ms  (New York)\n"
                              "\t\t- syd:         (Sydney)\n");
  EXPECT_NE(print(r, "", true).find("\t\t- fra: 900µs   (varu1, Frankfurt)\n"), std::string::npos);
  // No region has ID 9, so the bare number is expected in place of a name.
  r.PreferredVARU = larkcfg::VARURegionID(9);
  EXPECT_NE(print(r, "").find("\t* Nearest VARU: 9 (region not found in map)\n"),
            std::string::npos);
  r.PreferredVARU = larkcfg::VARURegionID(0);
  EXPECT_NE(print(r, "").find("\t* Nearest VARU: [none]\n"), std::string::npos);
  // PreferredVARU is still 0 here, yet the "unknown" line is expected and not "[none]": missing
  // latencies are tested first.
  r.RegionLatency.clear();
  EXPECT_EQ(print(r, ""), head + "\t* Nearest VARU: unknown (no response to latency probes)\n");
  EXPECT_EQ(print(r, "xml"), "err:unknown output format \"xml\"");
}

TEST(Netcheck, JSONReport) {
  Report r;
  r.UDP = true;
  r.RegionLatency[larkcfg::VARURegionID(2)] = base::Duration(5);
  const std::string line = print(r, "json-line");
  ASSERT_TRUE(line.ends_with("}\n")) << line;
  // The first newline is also the last character, so the object fits on one line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_TRUE(line.starts_with("{\"Now\":")) << line;
  // Region IDs become string keys and durations plain nanosecond counts.
  EXPECT_NE(line.find("\"RegionLatency\":{\"2\":5}"), std::string::npos) << line;
  const std::string indented = print(r, "json");
  EXPECT_TRUE(indented.starts_with("{\n\t\"Now\": ")) << indented;
  std::string compact;
  // Compact returns an error, so false means success. Stripping the whitespace shows that both
  // formats carry the same data.
  ASSERT_FALSE(base::json::Compact(compact, indented));
  EXPECT_EQ(compact + "\n", line);
}

}  // namespace
}  // namespace cmd::larkspire::cli
