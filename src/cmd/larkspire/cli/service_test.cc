/*
 * Checks the service listing from its helper functions up to the whole command. The first test
 * calls serviceActionTypes and serviceHostname directly; the second runs serviceCmd through
 * runList, which puts a fakeLister in the context and captures Stdout. The fake is filled step by
 * step, so the later expectations depend on the services added before them.
 */
#include "cmd/larkspire/cli/service.h"

#include <gtest/gtest.h>

#include "base/io/io.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/withheld.h"

namespace cmd::larkspire::cli {
namespace {

// The parse result is dereferenced unchecked, so the text has to be a valid range.
larkcfg::ProtoPortRange ppr(std::string_view s) { return *larkcfg::ParseProtoPortRange(s); }

larkcfg::ServiceDetails details(std::vector<std::string> ports) {
  larkcfg::ServiceDetails d;
  for (auto& p : ports) d.Ports.push_back(ppr(p));
  return d;
}

TEST(ServiceList, ActionTypesTable) {
  // The rows cover two ports sharing one type, the singular and plural of the remainder, a range
  // and a UDP port that yield nothing, a port without a protocol, and no ports.
  struct Case {
    std::vector<std::string> ports;
    std::string want;
  } cases[] = {
      {{"tcp:22", "tcp:80", "tcp:443"}, "ssh, http"},
      {{"tcp:22", "tcp:80", "tcp:5432"}, "ssh, http, 1 other"},
      {{"tcp:22", "tcp:80", "tcp:5432", "tcp:3306"}, "ssh, http, 2 others"},
      {{"tcp:80-443", "udp:22"}, "-"},
      {{"22"}, "ssh"},
      {{}, "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(serviceActionTypes(details(c.ports)), c.want);
  auto d = details({"tcp:22"});
  larkcfg::ServiceAction web;
  web.Type = "web";
  // The tcp:22 port would give ssh, so the expected "web" shows that actions take precedence and
  // that a repeated type is listed once.
  d.Actions = std::vector<larkcfg::ServiceAction>{web, web};
  EXPECT_EQ(serviceActionTypes(d), "web");

  EXPECT_EQ(serviceHostname(larkcfg::ServiceName("svc:db"), "example.ts.net."),
            "db.example.ts.net");
  EXPECT_EQ(serviceHostname(larkcfg::ServiceName("svc:db"), ""), "");
  EXPECT_EQ(serviceHostname(larkcfg::ServiceName("db"), "x"), "");
}

class fakeLister final : public serviceLister {
 public:
  // Public so that a test can change the data between runs; both calls return copies of it.
  std::map<larkcfg::ServiceName, larkcfg::ServiceDetails> svcs;
  vav::ipnstate::Status st;
  base::Result<std::map<larkcfg::ServiceName, larkcfg::ServiceDetails>> GetServices(
      const base::Context&) override {
    return svcs;
  }
  base::Result<vav::ipnstate::Status> Status(const base::Context&) override { return st; }
};

// Returns what the command printed, followed by the error text if parsing or running failed.
std::string runList(std::shared_ptr<fakeLister> l, std::vector<std::string> args) {
  base::io::Buffer out;
  base::io::Writer* saved = Stdout;
  Stdout = &out;
  auto cmd = serviceCmd();
  args.insert(args.begin(), "list");
  base::Error err = cmd->Parse(args);
  // The key is typed for the base class, so the fake is converted to shared_ptr<serviceLister>
  // before it is stored.
  if (!err)
    err = cmd->Run(
        base::WithValue(base::Background(), serviceListerKey, std::shared_ptr<serviceLister>(l)));
  // Stdout is global and would otherwise keep pointing at the local buffer after this function
  // returns.
  Stdout = saved;
  return out.String() + (err ? "ERR " + err.String() : "");
}

TEST(ServiceList, TableAndJSON) {
  auto l = std::make_shared<fakeLister>();
  // No larknet is set yet, and the empty list still succeeds in both formats.
  EXPECT_EQ(runList(l, {}), "No Larkspire Services are available to this node.\n");
  EXPECT_EQ(runList(l, {"--json"}), "[]\n");
  EXPECT_EQ(runList(l, {"x"}), "ERR usage: larkspire service list");

  l->st.CurrentLarknet = std::make_shared<vav::ipnstate::LarknetStatus>();
  l->st.CurrentLarknet->RurerUZOSuffix = "example.ts.net";
  auto db = details({"tcp:5432"});
  db.Name = larkcfg::ServiceName("svc:db");
  db.DisplayName = "Database";
  db.Addrs = {*base::netip::ParseAddr("100.100.0.5")};
  l->svcs[db.Name] = db;
  // No address, display name or ports, so the table fills those cells with "-" and the JSON leaves
  // the keys out. It sorts before svc:db although it was added later.
  auto bare = details({});
  bare.Name = larkcfg::ServiceName("svc:bare");
  l->svcs[bare.Name] = bare;
  // Cells at least 10 wide, 5 blanks after the widest.
  EXPECT_EQ(
      runList(l, {}),
      "\n"
      " IP              HOSTNAME                DISPLAY NAME     ENDPOINTS     TYPE           \n"
      " -               bare.example.ts.net     -                -             -              \n"
      " 100.100.0.5     db.example.ts.net       Database         tcp:5432      postgresql     \n");
  EXPECT_EQ(runList(l, {"--json"}),
            "[\n"
            "  {\n    \"Name\": \"svc:bare\",\n    \"Hostname\": \"bare.example.ts.net\"\n  },\n"
            "  {\n    \"Name\": \"svc:db\",\n    \"DisplayName\": \"Database\",\n    \"Addrs\": [\n"
            "      \"100.100.0.5\"\n    ],\n    \"Ports\": [\n      \"tcp:5432\"\n    ],\n"
            "    \"Hostname\": \"db.example.ts.net\"\n  }\n]\n");
}

}  // namespace
}  // namespace cmd::larkspire::cli
