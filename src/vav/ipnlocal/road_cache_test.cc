// Deltas and the disk cache on the real road: complete backends logged in to the test
// coordination server get peer patches, upserts and removals as deltas, follow a peer whose
// socket moved, and start again from the cached map while the server stays silent.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "larkcfg/nodecap/nodecap.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/road_fixture_test.h"

namespace ipnlocal::roadtest {
namespace {

namespace fs = std::filesystem;

// A UDP port on loopback that was free a moment ago.
uint16_t FreeUDPPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof sa;
  uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n) == 0) {
    port = ntohs(sa.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) out += base::Sprintf("%02x", ch);
  return out;
}

// The peer of n whose host name is host, from n's node state.
std::optional<larkcfg::NodeView> PeerNamed(RoadNode& n, const std::string& host) {
  for (const auto& p : n.b->currentNode()->Peers()) {
    if (p->Hostinfo.Valid() && p->Hostinfo->Hostname == host) return p;
  }
  return std::nullopt;
}

// Whether a message of w carried node id as a whole node satisfying pred.
template <class P>
bool SawNode(coretest::Watcher& w, larkcfg::NodeID id, P pred) {
  return w.WaitFor(
      [&](const vav::Notify& n) {
        if (!n.PeersChanged) return false;
        for (const auto& p : *n.PeersChanged) {
          if (p && p->ID == id && pred(*p)) return true;
        }
        return false;
      },
      10s);
}

TEST(Road, DeltasFollowAndTheCachedMapServesARestart) {
  Mesh mesh;
  ASSERT_TRUE(mesh.Start());
  Coord& coord = mesh.coord;
  ::testing::varuserver::Server& relay = mesh.relay;
  const std::string& key = mesh.key;
  const fs::path varRoot = fs::temp_directory_path() / ("cache-road-" + std::to_string(getpid()));
  fs::remove_all(varRoot);
  fs::create_directories(varRoot);
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{varRoot};

  RoadNode a, c, d;
  ASSERT_EQ(a.BuildWithRealClient("road-cache-a"), nullptr);
  a.b->SetVarRoot(varRoot.string());
  ASSERT_EQ(c.BuildWithRealClient("road-cache-c"), nullptr);
  ASSERT_EQ(d.BuildWithRealClient("road-cache-d"), nullptr);
  // Whole nodes only: patches reach this watcher as the patched nodes.
  auto peers = std::make_unique<coretest::Watcher>(*a.b, vav::NotifyPeerChanges);
  UpAndRun(coord, relay, key, a, "alpha");
  UpAndRun(coord, relay, key, c, "gamma");
  UpAndRun(coord, relay, key, d, "delta");
  // Unattended, so that a restart with no user connected comes back on this profile.
  vav::MaskedPrefs unattended;
  unattended.ForceDaemonSet = true;
  unattended.ForceDaemon = true;
  ASSERT_TRUE(a.b->EditPrefsAs(unattended, nullptr).has_value());
  const auto ma = a.b->machinePrivateKey().Public();
  larkcfg::NodeCapMap caps;
  caps.emplace(std::string(larkcfg::nodecap::kCacheNetworkMaps), std::nullopt);
  ASSERT_TRUE(coord.ctl.SetNodeCapMap(ma, caps));

  std::optional<larkcfg::NodeView> cNode, dNode;
  ASSERT_TRUE(WaitLong([&] {
    return (cNode = PeerNamed(a, "gamma")) && (dNode = PeerNamed(a, "delta"));
  })) << a.logs.All();
  const larkcfg::NodeID cID = (*cNode)->ID, dID = (*dNode)->ID;
  const fs::path cacheDir =
      varRoot / "profile-data" / a.b->CurrentProfile().ID().String() / "netmap-cache";
  const fs::path cFile = cacheDir / Hex("peer-" + (*cNode)->StableID.value());
  const fs::path dFile = cacheDir / Hex("peer-" + (*dNode)->StableID.value());
  ASSERT_TRUE(WaitLong([&] { return fs::exists(cFile) && fs::exists(dFile); })) << a.logs.All();

  // An Online patch: the node state follows and the watcher gets the whole node.
  larkcfg::MapResponse online;
  online.OnlineChange = std::map<larkcfg::NodeID, bool>{{cID, false}};
  ASSERT_TRUE(coord.ctl.PushMessage(ma, online));
  EXPECT_TRUE(SawNode(
      *peers, cID, [](const larkcfg::Node& n) { return n.Online == std::optional<bool>(false); }));
  EXPECT_EQ(a.b->currentNode()->PeerByID(cID).value()->Online, std::optional<bool>(false));

  // c's socket moves to another port; an endpoint patch moves a's path there, and pings pass.
  const uint16_t newPort = FreeUDPPort();
  ASSERT_NE(newPort, 0);
  auto conn = c.sys->MagicSock.Get();
  conn->SetPreferredPort(newPort);
  ASSERT_EQ(conn->LocalPort(), newPort) << c.logs.All();
  const auto newEP =
      base::netip::AddrPortFrom(base::netip::MustParseAddr("127.0.0.1"), conn->LocalPort());
  conn->SetStaticEndpoints({newEP});
  larkcfg::PeerChange pc;
  pc.NodeID = cID;
  pc.Endpoints = std::vector{newEP};
  larkcfg::MapResponse moved;
  moved.PeersChangedPatch = std::vector<std::optional<larkcfg::PeerChange>>{pc};
  ASSERT_TRUE(coord.ctl.PushMessage(ma, moved));
  ASSERT_TRUE(WaitLong([&] {
    auto n = a.b->currentNode()->PeerByID(cID);
    if (!n || !(*n)->Endpoints) return false;
    for (const auto& ep : *(*n)->Endpoints) {
      if (ep == newEP) return true;
    }
    return false;
  })) << a.logs.All();
  const base::netip::Addr cIP = (*cNode)->Addresses->front().Addr();
  auto r = PingUntilAnswered(a, cIP);
  ASSERT_TRUE(r) << r.error().String() << "\n" << a.logs.All();
  EXPECT_EQ(r->Err, "");
  // The answer comes from c's socket: on the port it moved to, or on the one c's engine picked
  // when a map of its own reconfigured it (it sets its configured port again, which moves the
  // socket to a system-picked one), before or just after the answer.
  const uint16_t cPort = conn->LocalPort();
  EXPECT_TRUE(r->Endpoint.ends_with(":" + std::to_string(cPort)) ||
              r->Endpoint.ends_with(":" + std::to_string(newPort)))
      << r->Endpoint << " (c's port " << cPort << ", moved to " << newPort << ")";

  // A node the server forgets is removed by a delta, and its cache entry goes with it.
  ASSERT_TRUE(coord.ctl.RemoveNode(d.b->machinePrivateKey().Public()));
  EXPECT_TRUE(peers->WaitFor(
      [&](const vav::Notify& n) {
        return n.PeersRemoved && std::find(n.PeersRemoved->begin(), n.PeersRemoved->end(), dID) !=
                                     n.PeersRemoved->end();
      },
      10s));
  EXPECT_FALSE(a.b->currentNode()->PeerByID(dID));
  EXPECT_TRUE(WaitLong([&] { return !fs::exists(dFile); }));

  // a starts again while the server answers nothing: its watchers get the cached peers.
  coord.ctl.SetUnavailable(503, 60);
  struct Restore {
    ::testing::coordserver::Control& ctl;
    ~Restore() { ctl.SetUnavailable(0, 0); }
  } restore{coord.ctl};
  peers.reset();
  auto store = a.store;
  a.watch.reset();
  a.b->Shutdown();
  RoadNode again;
  again.store = store;
  ASSERT_EQ(again.BuildWithRealClient("road-cache-a2"), nullptr);
  again.b->SetVarRoot(varRoot.string());
  coretest::Watcher cached(*again.b, vav::NotifyPeerChanges);
  ASSERT_EQ(again.b->Start(vav::Options{}), nullptr) << again.logs.All();
  EXPECT_TRUE(SawNode(cached, cID, [](const larkcfg::Node&) { return true; })) << again.logs.All();
  EXPECT_TRUE(again.logs.Has("loaded netmap from disk cache; 1 peers")) << again.logs.All();
  EXPECT_NE(again.b->State(), vav::State::NeedsLogin);
}

}  // namespace
}  // namespace ipnlocal::roadtest
