// The "debug-portmap" LocalAPI route of a real ostreld, read with curl --no-buffer on its pipe.
// The test port-mapping gateway runs in the hub namespace, the daemon's default gateway, with a
// WAN address of its own: each type gets its mapping (installed as DNAT there) and releases it
// when the run ends; fixed addresses replace the monitor's; UPnP HTTP traffic is logged on
// request; a run that gets no mapping ends at its time limit, on the stream or, when the caller
// has gone, in the daemon's log.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/format.h"
#include "mesh_fixture.h"
#include "testing/nettest/natlan.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;

constexpr const char* kWan = "10.45.9.1";

class DebugPortmap : public ::testing::Test {
 protected:
  // The mesh without login: the LocalAPI route needs none.
  void SetUp() override {
    LK_MESH_REQUIRE("curl", "nft");
    mesh_ = std::make_unique<Mesh>(MeshOptions{.Tag = "dpmp", .Net = "10.77.4", .Relay = false});
    ASSERT_TRUE(mesh_->Setup());
    node_ = mesh_->AddNode();
    ASSERT_TRUE(node_->Start());
    // The gateway's WAN address; nothing is sent to it.
    mesh_->Hub().MustRun(base::Sprintf("ip addr add %s/32 dev lo", kWan));
  }

  // Starts the test gateway in the hub with extra flags, once it is ready.
  void StartGateway(const std::string& flags) {
    gw_ = nt::StartPortmapGateway(mesh_->Hub(), BinPath("ostrel-testportmapgw"), mesh_->HubIP(),
                                  kWan, flags);
    ASSERT_TRUE(gw_);
  }

  // The route's whole answer ("-w" adds the status on a last line) for a query, curl streaming.
  std::string Run(const std::string& query, int maxTime = 20) {
    return Sh(base::Sprintf(
        "curl -sS --no-buffer --max-time %d -w '\\nstatus %%{http_code}' --unix-socket '%s' "
        "'http://larkspire-localapi/localapi/v0/debug-portmap?%s'",
        maxTime, node_->Pipe(), query));
  }

  // The external port of "cb: mapping: WAN:PORT" in a run's answer, or "".
  static std::string MappedPort(const std::string& out) {
    std::smatch m;
    return std::regex_search(out, m, std::regex(std::string("cb: mapping: ") + kWan + ":(\\d+)"))
               ? m[1].str()
               : "";
  }

  std::string DNAT() { return mesh_->Hub().MustRun("nft list table ip testportmapgw"); }

  std::unique_ptr<Mesh> mesh_;
  Node* node_ = nullptr;
  std::unique_ptr<nt::Proc> gw_;
};

TEST_F(DebugPortmap, EachTypeMapsAndReleasesAtTheEnd) {
  StartGateway("--serve pmp,pcp,upnp");
  if (HasFatalFailure()) return;
  const std::string gwSelf = base::Sprintf("gw=%s; self=%s\n", mesh_->HubIP(), node_->LinkIP());
  struct Case {
    std::string type, probe, kind;
  } cases[] = {
      {"pmp", "Probe: {PCP:false PMP:true UPnP:false}", "pmp"},
      {"pcp", "Probe: {PCP:true PMP:false UPnP:false}", "pcp"},
      {"upnp", "Probe: {PCP:false PMP:false UPnP:true}", "upnp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string out = Run("duration=15s&type=" + c.type);
    // The private monitor's own line comes first, with its prefix once.
    EXPECT_TRUE(out.starts_with("monitor: ")) << out;
    EXPECT_EQ(out.find("monitor: monitor: "), std::string::npos) << out;
    EXPECT_NE(out.find("\n" + gwSelf), std::string::npos) << out;
    EXPECT_NE(out.find(c.probe + "\n"), std::string::npos) << out;
    // The callback's three lines, in order (the run's own "no mapping" line may fall between
    // them when the mapping comes back fast), then the stream ends with the run.
    const auto changed = out.find("portmapping changed.\n");
    const auto have = out.find("\nhave mapping: true\n", changed);
    EXPECT_NE(changed, std::string::npos) << out;
    EXPECT_NE(have, std::string::npos) << out;
    EXPECT_NE(out.find("\ncb: mapping: ", have), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("\nstatus 200")) << out;
    const std::string port = MappedPort(out);
    ASSERT_FALSE(port.empty()) << out;
    // The run's own socket (the daemon's port mapper may hold a mapping of its own port too).
    std::smatch internal;
    ASSERT_TRUE(std::regex_search(out, internal, std::regex("internal:[0-9.]+:(\\d+)"))) << out;
    // The gateway made it by that protocol, and the end of the run deleted it again (the
    // release's datagram may reach the gateway a moment after the stream ends).
    const std::string to = node_->LinkIP() + ":" + internal[1].str();
    const std::string made = base::Sprintf("map %s UDP %s -> %s", c.kind, port, to);
    EXPECT_NE(gw_->Output().find(made), std::string::npos) << gw_->Output() << out;
    EXPECT_TRUE(nt::Eventually([&] { return gw_->Output().find("un" + made) != std::string::npos; },
                               3 * base::Second))
        << gw_->Output() << out;
    EXPECT_EQ(DNAT().find("dnat to " + to + "\n"), std::string::npos) << DNAT();
  }
}

TEST_F(DebugPortmap, FixedAddressesHttpLogAndErrors) {
  StartGateway("--serve pmp,upnp");
  if (HasFatalFailure()) return;
  // Fixed addresses are used in place of the monitor's: a gateway that is not there gets
  // nothing back, the real one its mapping.
  const std::string nowhere =
      Run("duration=5s&type=pmp&gateway_and_self=10.77.4.99/" + node_->LinkIP());
  EXPECT_TRUE(nowhere.starts_with("gw=10.77.4.99; self=" + node_->LinkIP() + "\n")) << nowhere;
  EXPECT_NE(nowhere.find("Probe: {PCP:false PMP:false UPnP:false}\n"
                         "no portmapping services available\n"),
            std::string::npos)
      << nowhere;
  const std::string fixed = Run(base::Sprintf("duration=5s&type=pmp&gateway_and_self=%s/%s",
                                              mesh_->HubIP(), node_->LinkIP()));
  EXPECT_FALSE(MappedPort(fixed).empty()) << fixed;

  // log_http shows the description fetch with its answer.
  const std::string http = Run("duration=15s&type=upnp&log_http=1");
  EXPECT_NE(http.find("portmapper: request[1]: GET \"http://" + mesh_->HubIP()), std::string::npos)
      << http;
  EXPECT_NE(http.find("portmapper: response[1]: 200 body=\""), std::string::npos) << http;
  EXPECT_FALSE(MappedPort(http).empty()) << http;
  EXPECT_EQ(Run("duration=5s&type=upnp").find("request["), std::string::npos)
      << "no HTTP log unless asked";

  // Parameter errors answer 400 with their text before anything is streamed.
  EXPECT_EQ(Run("duration=1s&type=nat"), "unknown portmap debug type\n\nstatus 400");
  const std::string bad = Run("duration=1s&gateway_and_self=10.77.4.1/myself");
  EXPECT_TRUE(bad.starts_with("invalid gateway_and_self \"10.77.4.1/myself\": ")) << bad;
  EXPECT_TRUE(bad.ends_with("\nstatus 400")) << bad;
  const std::string noDuration = Run("type=pmp");
  EXPECT_TRUE(noDuration.ends_with("\nstatus 400")) << noDuration;
  EXPECT_EQ(noDuration.find("gw="), std::string::npos) << noDuration;
}

TEST_F(DebugPortmap, TimeLimitOnTheStreamOrInTheDaemonLog) {
  // The gateway takes the SOAP mapping request and never answers it: no mapping comes.
  StartGateway("--serve upnp --stall AddPortMapping,AddAnyPortMapping");
  if (HasFatalFailure()) return;
  const std::string out = Run("duration=2s&type=upnp");
  // The probe's line, then (after any of the client's own log lines) that no mapping came.
  const size_t probe = out.find("Probe: {PCP:false PMP:false UPnP:true}\n");
  EXPECT_NE(probe, std::string::npos) << out;
  EXPECT_NE(out.find("\nno mapping\n", probe), std::string::npos) << out;
  EXPECT_NE(out.find("serveDebugPortmap: context done: "), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\nstatus 200")) << out;

  // The caller leaves after 1 s of a 30 s run: the last line goes to the daemon's log.
  const std::string before = Sh("grep -c 'serveDebugPortmap: context done' " + node_->LogPath());
  int rc = 0;
  Sh(base::Sprintf("curl -sS --no-buffer --max-time 1 --unix-socket '%s' "
                   "'http://larkspire-localapi/localapi/v0/debug-portmap?duration=30s&type=upnp'",
                   node_->Pipe()),
     &rc);
  EXPECT_EQ(rc, 28) << "curl's own time limit";
  EXPECT_TRUE(nt::Eventually(
      [&] { return Sh("grep -c 'serveDebugPortmap: context done' " + node_->LogPath()) != before; },
      5 * base::Second))
      << node_->Log();
  EXPECT_TRUE(node_->Running()) << node_->Log();
}

}  // namespace
}  // namespace e2e
