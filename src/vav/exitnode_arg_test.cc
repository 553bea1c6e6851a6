#include "vav/exitnode_arg.h"

#include <gtest/gtest.h>

#include "vav/prefs.h"

namespace vav {
namespace {

using base::netip::MustParseAddr;

// A status whose own address is 100.64.0.1, with the given peers (name, address, exit node).
ipnstate::Status statusWith(std::string backend,
                            std::vector<std::tuple<std::string, std::string, bool>> peers) {
  ipnstate::Status st;
  st.BackendState = std::move(backend);
  st.LarkspireIPs = std::vector{MustParseAddr("100.64.0.1")};
  st.RurerUZOSuffix = "net.example";
  st.Peer.emplace();
  uint8_t n = 1;
  for (auto& [name, ip, exit] : peers) {
    auto ps = std::make_shared<ipnstate::PeerStatus>();
    ps->DNSName = name;
    if (!ip.empty()) ps->LarkspireIPs = std::vector{MustParseAddr(ip)};
    ps->ExitNodeOption = exit;
    std::array<uint8_t, 32> raw{};
    raw[0] = n++;
    (*st.Peer)[types::key::NodePublicFromRaw32(raw)] = ps;
  }
  return st;
}

TEST(ExitNodeIPOfArg, Table) {
  const auto running = statusWith("Running", {{"exit.net.example.", "100.64.0.2", true},
                                              {"plain.net.example.", "100.64.0.3", false},
                                              {"twin.net.example.", "100.64.0.4", true},
                                              {"TWIN.net.example.", "100.64.0.5", true},
                                              {"bare.net.example.", "", true},
                                              {"me.net.example.", "100.64.0.1", true}});
  const auto starting = statusWith("Starting", {});
  struct Case {
    const ipnstate::Status* st;
    std::string arg, want;
  };
  const Case cases[] = {
      {&running, "", "error: invalid argument"},
      {&running, "100.64.0.2", "100.64.0.2"},
      {&running, "100.64.0.1",
       "error: cannot use 100.64.0.1 as an exit node as it is a local IP "
       "address to this machine"},
      {&starting, "100.64.0.1",
       "error: cannot use 100.64.0.1 as an exit node as it is a local "
       "IP address to this machine"},
      {&starting, "100.64.0.9", "100.64.0.9"},
      {&running, "100.64.0.9", "error: no node found in netmap with IP 100.64.0.9"},
      {&running, "100.64.0.3", "error: node 100.64.0.3 is not advertising an exit node"},
      {&running, "EXIT", "100.64.0.2"},
      {&running, "exit.net.example", "100.64.0.2"},
      {&running, "Exit.Net.Example.", "100.64.0.2"},
      {&running, "plain", "error: node \"plain\" is not advertising an exit node"},
      {&running, "bare", "error: node \"bare\" has no Larkspire IP?"},
      {&running, "twin.net",
       "error: invalid value \"twin.net\" for --exit-node; must be IP or "
       "peer hostname"},
      {&running, "twin", "error: ambiguous exit node name \"twin\""},
      {&running, "me",
       "error: cannot use me as an exit node as it is a local IP address to this "
       "machine"},
      {&starting, "exit",
       "error: cannot resolve exit node by hostname while Larkspire is starting "
       "up; please use its Larkspire IP address instead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    auto ip = ExitNodeIPOfArg(c.arg, *c.st);
    EXPECT_EQ(ip ? ip->String() : "error: " + ip.error().String(), c.want);
  }
  EXPECT_NE(base::As<ExitNodeLocalIPError>(ExitNodeIPOfArg("me", running).error()), nullptr);
}

TEST(SetExitNodeIP, RefusedOverAnExitNodeIDAndUnchangedOnFailure) {
  const auto st = statusWith("Running", {{"exit.net.example.", "100.64.0.2", true}});
  Prefs p;
  EXPECT_TRUE(p.SetExitNodeIP("nope", st));
  EXPECT_FALSE(p.ExitNodeIP.IsValid());
  ASSERT_FALSE(p.SetExitNodeIP("exit", st));
  EXPECT_EQ(p.ExitNodeIP, MustParseAddr("100.64.0.2"));
  p.ExitNodeID = larkcfg::StableNodeID("n1");
  p.ExitNodeIP = {};
  EXPECT_EQ(p.SetExitNodeIP("exit", st).String(),
            "cannot set ExitNodeIP when ExitNodeID is already set");
  EXPECT_FALSE(p.ExitNodeIP.IsValid());
}

TEST(MaskedPrefsIsEmpty, OnlyTheFlagsCount) {
  EXPECT_TRUE(IsEmpty(nullptr));
  MaskedPrefs mp;
  mp.Hostname = "x";
  mp.WantRunning = true;
  EXPECT_TRUE(IsEmpty(&mp));
  mp.AutoUpdateSet.ApplySet = true;
  EXPECT_FALSE(IsEmpty(&mp));
  mp.AutoUpdateSet.ApplySet = false;
  mp.RelayServerStaticEndpointsSet = true;
  EXPECT_FALSE(IsEmpty(&mp));
}

}  // namespace
}  // namespace vav
