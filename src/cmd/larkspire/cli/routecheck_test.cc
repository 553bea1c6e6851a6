/*
 * Checks the route report printer against literal expected text, and the command's flags by
 * parsing argument lists. The fixture pins the time zone to UTC and builds a report in which
 * sorting by name and sorting by ID give different orders, so the table and JSON tests can tell
 * them apart. Printing goes to a memory buffer, with the error text handed back separately.
 */
#include "cmd/larkspire/cli/routecheck.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/io/io.h"
#include "cmd/larkspire/cli/ffcli.h"
#include "cmd/larkspire/cli/withheld.h"

namespace cmd::larkspire::cli {
namespace {

namespace rcheck = net::routecheck;

// The parsed prefix is dereferenced without a check, so routes must hold valid prefix text.
rcheck::Node router(int64_t id, std::string name, std::string addr,
                    std::vector<std::string> routes) {
  rcheck::Node n{larkcfg::NodeID(id), std::move(name), base::netip::MustParseAddr(addr), {}};
  for (const auto& r : routes) n.Routes.push_back(*base::netip::ParsePrefix(r));
  return n;
}

// Returns what was written even when printing fails, which lets a test check that a failed call
// wrote nothing.
std::string print(const rcheck::Report* r, const std::string& format, std::string* err = nullptr) {
  base::io::Buffer out;
  base::Error e = printRouteCheckReport(out, r, format);
  if (err) *err = e ? e.String() : "";
  return out.String();
}

class RouteCheckCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The half second is there to show the difference between the outputs: JSON keeps it and the
    // table drops it.
    report.Done = *base::ParseRFC3339("2026-03-04T05:06:07.5Z");
    // Three routers offer 10.0.0.0/24; the run reached two of them (IDs 9 and 3).
    for (rcheck::Node n : {router(9, "alpha.example.", "100.64.0.9", {"10.0.0.0/24", "fd00::/64"}),
                           router(3, "zulu.example.", "100.64.0.3", {"10.0.0.0/24", "10.1.0.0/24"}),
                           router(5, "solo", "fd7a::5", {"fd00::/64", "10.2.0.0/16"})}) {
      report.Reachable.Nodes[n.ID] = n;
    }
  }
  rcheck::Report report;
};

TEST_F(RouteCheckCmd, TableListsSharedPrefixesWithTheirRoutersByName) {
  std::string err;
  EXPECT_EQ(print(&report, "", &err),
            "\n"
            "Reachable routers at 2026-03-04 05:06:07Z:\n"
            "\n"
            " PREFIX          IP             HOSTNAME\n"
            " 10.0.0.0/24     100.64.0.9     alpha.example\n"
            " 10.0.0.0/24     100.64.0.3     zulu.example\n"
            " fd00::/64       100.64.0.9     alpha.example\n"
            " fd00::/64       fd7a::5        solo\n");
  EXPECT_EQ(err, "");
}

// Here zulu, ID 3, comes before alpha, ID 9. Each node still lists all its routes, including
// unshared ones, and names keep the final dot that the table trims.
TEST_F(RouteCheckCmd, JSONKeepsOnlySharedPrefixesSortedByID) {
  EXPECT_EQ(print(&report, "json-line"),
            R"({"done":"2026-03-04T05:06:07.5Z","routes":{)"
            R"("10.0.0.0/24":[{"id":3,"name":"zulu.example.","addr":"100.64.0.3",)"
            R"("routes":["10.0.0.0/24","10.1.0.0/24"]},{"id":9,"name":"alpha.example.",)"
            R"("addr":"100.64.0.9","routes":["10.0.0.0/24","fd00::/64"]}],)"
            R"("fd00::/64":[{"id":5,"name":"solo","addr":"fd7a::5","routes":["fd00::/64",)"
            R"("10.2.0.0/16"]},{"id":9,"name":"alpha.example.","addr":"100.64.0.9",)"
            R"("routes":["10.0.0.0/24","fd00::/64"]}]}})"
            "\n\n");
  std::string indented = print(&report, "json");
  EXPECT_TRUE(indented.starts_with("{\n\t\"done\": \"2026-03-04T05:06:07.5Z\",\n\t\"routes\": {\n"))
      << indented;
  EXPECT_TRUE(indented.ends_with("}\n\n")) << indented;
}

// With one router no prefix is shared: JSON prints an empty routes object and the table only its
// heading. The last case is wrong in both ways and expects the format error, which pins the order
// of the checks.
TEST_F(RouteCheckCmd, NoSharedPrefixAbsentReportAndBadFormat) {
  rcheck::Report lone;
  lone.Done = report.Done;
  lone.Reachable.Nodes[larkcfg::NodeID(3)] = report.Reachable.Nodes[larkcfg::NodeID(3)];
  EXPECT_EQ(print(&lone, "json-line"), "{\"done\":\"2026-03-04T05:06:07.5Z\",\"routes\":{}}\n\n");
  EXPECT_EQ(print(&lone, ""),
            "\nReachable routers at 2026-03-04 05:06:07Z:\n\n PREFIX     IP        HOSTNAME\n");
  struct {
    const rcheck::Report* r;
    std::string format, want;
  } cases[] = {{nullptr, "", "routecheck: report unavailable"},
               {nullptr, "json", "routecheck: report unavailable"},
               {&report, "xml", "unknown output format \"xml\""},
               {nullptr, "xml", "unknown output format \"xml\""}};
  for (auto& c : cases) {
    std::string err;
    EXPECT_EQ(print(c.r, c.format, &err), "");
    EXPECT_EQ(err, c.want) << c.format;
  }
}

// POSIX zone strings count west as positive, so "XYZ-05:30" lies east of UTC and 05:06:07 becomes
// 10:36:07. The zone is process-wide, so it is set back afterwards.
TEST_F(RouteCheckCmd, LocalTimeCarriesTheOffset) {
  ::setenv("TZ", "XYZ-05:30", 1);
  ::tzset();
  EXPECT_EQ(localTimeSeconds(report.Done), "2026-03-04 10:36:07+05:30");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

// The last flag wins: "--format json --json=false" ends empty and "--json --format xml" ends as
// "xml", since parsing does not check the format name. Each case builds a new command.
TEST(RouteCheckFlags, JSONIsTheBooleanViewOfFormat) {
  std::shared_ptr<Command> c = routecheckCmd();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->LongHelp.starts_with("HIDDEN: "));
  c->Flags->SetHandling(ErrorHandling::kContinue);
  struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {{{"--format", "json", "--json=false"}, ""},
               {{"--json"}, "json"},
               {{"--format=json-line"}, "json-line"},
               {{"--json", "--format", "xml"}, "xml"}};
  for (auto& tc : cases) {
    std::shared_ptr<Command> fresh = routecheckCmd();
    fresh->Flags->SetHandling(ErrorHandling::kContinue);
    ASSERT_EQ(fresh->Flags->Parse(tc.args), nullptr);
    EXPECT_EQ(fresh->Flags->Lookup("format")->value->String(), tc.want);
  }
  std::shared_ptr<Command> bad = routecheckCmd();
  // With kContinue the parse error comes back as a value instead of ending the test process, and
  // Discard hides the expected complaint.
  bad->Flags->SetHandling(ErrorHandling::kContinue);
  bad->Flags->SetOutput(&base::io::Discard);
  EXPECT_NE(bad->Flags->Parse({"--json=maybe"}), nullptr);
}

}  // namespace
}  // namespace cmd::larkspire::cli
