// A real backend against the test coordination server: the peer-API services it advertises,
// the DNS record it publishes, a disco-key rotation, and app-connector routes learned from DNS
// answers made with scapy, stored per profile and advertised again after a restart.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "appc/appc.h"
#include "base/format.h"
#include "control/controlknobs/controlknobs.h"
#include "envknob/envknob.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"
#include "vav/ipnlocal/peerapi.h"
#include "vav/ipnlocal/road_fixture_test.h"

namespace ipnlocal {
namespace {

using namespace roadtest;
using testing::nettest::Shell;

base::netip::Prefix MustParsePrefix(std::string_view s) { return *base::netip::ParsePrefix(s); }

// A logged-in node in Running, with its server and relay.
struct Mesh {
  Coord coord;
  testing::varuserver::Server relay;
  std::string key;
  struct ResetKnob {
    ~ResetKnob() { envknob::Setenv("LK_DEBUG_USE_VARU_HTTP", ""); }
  } resetKnob;

  Mesh() {
    // The daemon's start-up installs the control knobs' constructor; systems built after this
    // carry knobs that the coordination client updates from the node's attributes.
    auto& prov = lkd::SubsystemProviders();
    if (!prov.NewControlKnobs) {
      prov.NewControlKnobs = [] { return std::make_shared<control::controlknobs::Knobs>(); };
    }
    envknob::Setenv("LK_DEBUG_USE_VARU_HTTP", "true");
    EXPECT_EQ(relay.Start(), nullptr);
    key = coord.ctl.CreateAuthKey();
  }
  // Builds n (its store kept when set), starts it with prefs and waits for Running.
  void Join(RoadNode& n, const std::function<void(vav::Prefs&)>& prefs = {}) {
    ASSERT_EQ(n.BuildWithRealClient("peerapi-road"), nullptr);
    vav::Options o;
    o.AuthKey = key;
    o.UpdatePrefs = vav::NewPrefs();
    o.UpdatePrefs->ControlURL = coord.url;
    o.UpdatePrefs->WantRunning = true;
    o.UpdatePrefs->Hostname = "alpha";
    if (prefs) prefs(*o.UpdatePrefs);
    ASSERT_EQ(n.b->Start(o), nullptr);
    ASSERT_EQ(n.b->StartLoginInteractive(base::Background()), nullptr);
    Running(n);
  }
  // Gives n its relay region and waits for Running.
  void Running(RoadNode& n) {
    // The relay map is pushed again until it lands: the stream of a backend just shut down may
    // take a push before it notices that its client left.
    const auto m = n.b->machinePrivateKey().Public();
    bool running = false;
    for (int i = 0; i < 10 && !running; ++i) {
      (void)coord.ctl.PushMessage(m, RelayMap(relay));
      running = WaitFor([&] { return n.b->State() == vav::State::Running; }, 1s);
    }
    ASSERT_TRUE(running) << n.logs.All();
  }
  // The server's record of n.
  std::optional<testing::coordserver::NodeRecord> Record(RoadNode& n) {
    const auto m = n.b->machinePrivateKey().Public();
    for (auto& r : coord.ctl.Nodes()) {
      if (r.node.Machine == m) return r;
    }
    return std::nullopt;
  }
  // The services of the Hostinfo the server last got from n, as "proto:port" texts.
  std::vector<std::string> Services(RoadNode& n) {
    std::vector<std::string> out;
    auto r = Record(n);
    if (!r || !r->node.Hostinfo.Valid() || !r->node.Hostinfo->Services) return out;
    for (const auto& s : *r->node.Hostinfo->Services) {
      out.push_back(s.Proto + ":" + std::to_string(s.Port));
    }
    return out;
  }
  std::vector<base::netip::Prefix> RoutableIPs(RoadNode& n) {
    auto r = Record(n);
    if (!r || !r->node.Hostinfo.Valid() || !r->node.Hostinfo->RoutableIPs) return {};
    return *r->node.Hostinfo->RoutableIPs;
  }
};

// The services, the easter egg, the DNS record and the disco rotation. In a network namespace of
// its own no other process holds a port, so the listener must take exactly the port derived from
// the address; elsewhere another process may hold that port (it lies in the ephemeral range) and
// the listener then moves along the candidates.
void ServicesEggDNSRecordAndDiscoRotation(bool ownNamespace) {
  Mesh mesh;
  RoadNode n;
  ASSERT_NO_FATAL_FAILURE(mesh.Join(n));

  // The fake TUN device makes the node netstack-only: the first address's listener takes the
  // port derived from it on every address, and the second shares that port.
  auto self = n.b->NetMapNoPeers()->SelfNode;
  ASSERT_TRUE(self.Valid() && self->Addresses && self->Addresses->size() == 2);
  const auto a4 = (*self->Addresses)[0].Addr(), a6 = (*self->Addresses)[1].Addr();
  ASSERT_TRUE(a4.Is4() && a6.Is6());
  const auto candidates = peerAPIPortCandidates(a4);
  const uint16_t port = n.b->GetPeerAPIPort(a4).value_or(0);
  if (ownNamespace) {
    EXPECT_EQ(port, candidates[0]);
  } else {
    EXPECT_NE(std::find(candidates.begin(), candidates.end(), port), candidates.end()) << port;
  }
  EXPECT_EQ(n.b->GetPeerAPIPort(a6), port);
  const std::string p = std::to_string(port);
  const std::vector<std::string> want = {"peerapi4:" + p, "peerapi6:" + p, "peerapi-dns-proxy:1"};
  EXPECT_TRUE(WaitLong([&] { return mesh.Services(n) == want; }))
      << testing::PrintToString(mesh.Services(n));

  // The listener is real, and closes a connection from an address of no known node
  // unanswered (curl: empty reply or a reset).
  auto [rc, body] = Shell("curl -sS -m 5 http://127.0.0.1:" + p + "/");
  EXPECT_TRUE(rc == 52 || rc == 56) << rc << " " << body;
  EXPECT_TRUE(n.logs.Has("peerapi: unknown peer 127.0.0.1:"));

  // The easter-egg edit adds "egg" after the others, from then on.
  vav::MaskedPrefs egg;
  egg.EggSet = true;
  ASSERT_TRUE(n.b->EditPrefsAs(egg, nullptr));
  auto withEgg = want;
  withEgg.push_back("egg:1");
  EXPECT_TRUE(WaitLong([&] { return mesh.Services(n) == withEgg; }))
      << testing::PrintToString(mesh.Services(n));

  // A TXT record reaches the server with the node's key.
  ASSERT_EQ(n.b->SetDNS(base::Background(), "_acme-challenge.alpha.test.example", "tok-42"),
            nullptr);
  auto rec = mesh.Record(n);
  ASSERT_TRUE(rec);
  const std::string sent = rec->small["/machine/set-dns"];
  EXPECT_NE(sent.find(R"("Name":"_acme-challenge.alpha.test.example")"), std::string::npos) << sent;
  EXPECT_NE(sent.find(R"("Value":"tok-42")"), std::string::npos) << sent;
  EXPECT_NE(sent.find(R"("Type":"TXT")"), std::string::npos) << sent;
  EXPECT_NE(sent.find(n.b->NodeKey().String()), std::string::npos) << sent;

  // Rotating the disco key restarts the connection: Stopped, then Running again, and the
  // server learns the new key.
  const auto oldDisco = rec->node.DiscoKey;
  const size_t seen = n.States().size();
  ASSERT_EQ(n.b->DebugRotateDiscoKey(), nullptr);
  const auto newDisco = n.sys->MagicSock.Get()->DiscoPublicKey();
  EXPECT_NE(newDisco, oldDisco);
  EXPECT_TRUE(WaitLong([&] {
    auto r = mesh.Record(n);
    return r && r->node.DiscoKey == newDisco;
  }));
  ASSERT_TRUE(WaitLong([&] {
    auto s = n.States();
    return s.size() > seen + 1 && s.back() == vav::State::Running;
  })) << Names(n.States());
  auto states = n.States();
  EXPECT_EQ(states[seen], vav::State::Stopped) << Names(states);
}

// Set in the copy of the test binary that runs the test inside its own namespace.
constexpr char kInOwnNamespace[] = "LK_PEERAPI_ROAD_IN_OWN_NETNS";

TEST(PeerAPIRoad, ServicesReachTheServerThenEggAndDNSRecordAndDiscoRotation) {
  if (getenv(kInOwnNamespace)) return ServicesEggDNSRecordAndDiscoRotation(true);
  if (!testing::nettest::MissingPrerequisite().empty()) {
    return ServicesEggDNSRecordAndDiscoRotation(false);
  }
  // The whole process moves: timers and the shared worker pool open sockets on threads of their
  // own, which a thread entering the namespace would leave outside.
  char exe[4096];
  const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(len, 0);
  exe[len] = 0;
  auto ns = testing::nettest::Netns::New("bechecks-peerapi");
  ASSERT_TRUE(ns);
  // A link with a default route, so that the network monitor sees a network that is up.
  const std::string link = "bc" + std::to_string(getpid());
  ns->MustRun(
      base::Sprintf("ip link add %sa type veth peer name %sb && ip link set %sb up && "
                    "ip addr add 10.86.0.1/24 dev %sa && ip link set %sa up && "
                    "ip route add default via 10.86.0.2 dev %sa",
                    link, link, link, link, link, link));
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto [rc, out] = ns->Run(
      base::Sprintf("exec env -u GTEST_OUTPUT -u GTEST_SHARD_INDEX -u GTEST_TOTAL_SHARDS %s=1 %s "
                    "--gtest_filter=%s.%s",
                    kInOwnNamespace, exe, info->test_suite_name(), info->name()));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
}

// The hex form of DNS answers made by scapy, one per line.
std::vector<std::string> ScapyAnswers() {
  auto [rc, out] = Shell(R"(/usr/bin/python3 -c "
from scapy.all import DNS, DNSQR, DNSRR
def ans(q, rrs):
    an = None
    for (n, t, d) in rrs:
        r = DNSRR(rrname=n, type=t, rdata=d, ttl=60)
        an = r if an is None else an / r
    print(bytes(DNS(id=7, qr=1, rd=1, ra=1, qd=DNSQR(qname=q), an=an)).hex())
ans('app.example', [('app.example', 'A', '192.0.2.10'), ('app.example', 'A', '127.0.0.1'),
                    ('app.example', 'A', '10.1.2.3')])
ans('www.wild.example', [('www.wild.example', 'CNAME', 'edge.cdn.test'),
                         ('edge.cdn.test', 'AAAA', '2001:db8::7')])
ans('other.example', [('other.example', 'A', '198.51.100.1')])
" 2>/dev/null)");
  EXPECT_EQ(rc, 0) << out;
  std::vector<std::string> msgs;
  std::string cur;
  for (char c : out) {
    if (c == '\n') {
      std::string bin;
      for (size_t i = 0; i + 1 < cur.size(); i += 2) {
        bin.push_back(char(std::stoi(cur.substr(i, 2), nullptr, 16)));
      }
      msgs.push_back(std::move(bin));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return msgs;
}

bool Has(const std::vector<base::netip::Prefix>& l, std::string_view p) {
  return std::find(l.begin(), l.end(), MustParsePrefix(p)) != l.end();
}

TEST(PeerAPIRoad, AppConnectorRoutesFromDNSAnswersAreStoredAndAdvertisedAgainAfterRestart) {
  const auto answers = ScapyAnswers();
  ASSERT_EQ(answers.size(), 3u);
  Mesh mesh;
  auto n = std::make_unique<RoadNode>();
  // Unattended, so that the profile is picked again at the restart with no user connected.
  ASSERT_NO_FATAL_FAILURE(mesh.Join(*n, [](vav::Prefs& p) {
    p.AppConnector.Advertise = true;
    p.ForceDaemon = true;
  }));

  // The server makes the node the connector of one app and turns route storage on.
  larkcfg::NodeCapMap caps;
  caps[std::string(appc::kAppConnectorsCap)] = std::vector<larkcfg::RawMessage>{
      larkcfg::RawMessage(R"({"name":"web","domains":["app.example","*.wild.example"],)"
                          R"("routes":["10.0.0.0/8"],"connectors":["*"]})")};
  caps["store-appc-routes"] = std::nullopt;
  ASSERT_TRUE(mesh.coord.ctl.SetNodeCapMap(n->b->machinePrivateKey().Public(), caps));
  ASSERT_TRUE(WaitLong([&] {
    auto ac = n->b->AppConnector();
    return ac && ac->ShouldStoreRoutes() &&
           ac->Domains() == std::vector<std::string>{"app.example"} &&
           Has(mesh.RoutableIPs(*n), "10.0.0.0/8");
  })) << "knob "
      << n->sys->ControlKnobs()->AppCStoreRoutes.load() << " connector "
      << (n->b->AppConnector() ? testing::PrintToString(n->b->AppConnector()->Domains()) : "none");

  for (const auto& m : answers) EXPECT_EQ(n->b->ObserveDNSResponse(m), nullptr);
  // The learned addresses become routes; loopback, covered and unconfigured ones do not.
  ASSERT_TRUE(WaitLong([&] {
    auto r = mesh.RoutableIPs(*n);
    return Has(r, "192.0.2.10/32") && Has(r, "2001:db8::7/128");
  })) << testing::PrintToString(mesh.RoutableIPs(*n))
      << n->logs.All();
  for (auto skipped : {"127.0.0.1/32", "10.1.2.3/32", "198.51.100.1/32"}) {
    EXPECT_FALSE(Has(mesh.RoutableIPs(*n), skipped)) << skipped;
  }

  // The learned routes are stored under the profile's key.
  const std::string storeKey = n->b->CurrentProfile()->Key.String() + "||_routeInfo";
  std::string stored;
  ASSERT_TRUE(WaitLong([&] {
    auto v = n->store->ReadState(vav::StateKey{storeKey});
    if (!v || v->find("2001:db8::7") == std::string::npos) return false;
    stored = *v;
    return true;
  })) << storeKey;
  ::testing::TmpName tmpl("peerapi-routeinfo-XXXXXX");
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, stored.data(), stored.size()), ssize_t(stored.size()));
  close(fd);
  auto [rc, jq] =
      Shell(std::string("jq -c '[.Domains[\"app.example\"], .Domains[\"www.wild.example\"],"
                        " .Control]' ") +
            tmpl);
  unlink(tmpl);
  EXPECT_EQ(rc, 0) << jq;
  // The connector learns every address of a configured name, in address order, those under a
  // control route too; the backend's route rules, not the connector, keep loopback out of the
  // advertised routes.
  EXPECT_EQ(jq, R"([["10.1.2.3","127.0.0.1","192.0.2.10"],["2001:db8::7"],["10.0.0.0/8"]])"
                "\n");

  // With the connector off, withdrawing the routes leaves them withdrawn; after a restart
  // the connector comes back from the stored routes and advertises them again.
  vav::MaskedPrefs off;
  off.AppConnector.Advertise = false;
  off.AppConnectorSet = true;
  ASSERT_TRUE(n->b->EditPrefsAs(off, nullptr));
  ASSERT_EQ(n->b->UnadvertiseRoute(
                {MustParsePrefix("192.0.2.10/32"), MustParsePrefix("2001:db8::7/128")}),
            nullptr);
  ASSERT_TRUE(WaitLong([&] {
    auto r = mesh.RoutableIPs(*n);
    return !Has(r, "192.0.2.10/32") && !Has(r, "2001:db8::7/128");
  })) << testing::PrintToString(mesh.RoutableIPs(*n));
  auto store = n->store;
  n.reset();
  auto again = std::make_unique<RoadNode>();
  again->store = store;
  ASSERT_EQ(again->BuildWithRealClient("peerapi-road-2"), nullptr);
  ASSERT_EQ(again->b->Start(vav::Options{}), nullptr);
  ASSERT_NO_FATAL_FAILURE(mesh.Running(*again));
  vav::MaskedPrefs on = off;
  on.AppConnector.Advertise = true;
  ASSERT_TRUE(again->b->EditPrefsAs(on, nullptr));
  EXPECT_TRUE(WaitLong([&] {
    auto r = mesh.RoutableIPs(*again);
    return Has(r, "192.0.2.10/32") && Has(r, "2001:db8::7/128");
  })) << testing::PrintToString(mesh.RoutableIPs(*again))
      << again->logs.All();
}

}  // namespace
}  // namespace ipnlocal
