// The client side of transit-IP registration against a python3 stub connector: connector
// choice, the request and its answers, and the bound on one request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/format.h"
#include "base/http/client.h"
#include "feature/conn25/conn25.h"
#include "feature/conn25/extension.h"
#include "larkcfg/nodecap/nodecap.h"
#include "testing/nettest/nettest.h"
#include "vav/notify.h"
#include "vav/prefs.h"
#include "vav/profiles.h"

namespace feature::conn25 {
namespace {

// Answers by the registration's app: "ok" {}, "denied" code 6, "http500" status 500, "hang"
// never. Prints its port first.
constexpr const char* kStub = R"PY(
import http.server, json, socketserver, sys, time
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_POST(self):
        n = int(self.headers.get('Content-Length') or 0)
        req = json.loads(self.rfile.read(n))
        app = req['transitIPs'][0]['app']
        if app == 'hang':
            time.sleep(60)
        if app == 'http500':
            self.send_response(500); self.end_headers(); return
        body = b'{}' if app == 'ok' else json.dumps({'transitIPs': [{'code': 6, 'message': 'You do not have permission to use this App'}]}).encode()
        self.send_response(200); self.send_header('Content-Length', str(len(body))); self.end_headers()
        self.wfile.write(body)
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
s.daemon_threads = True
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

// Runs the extension's real predicate over a fixed peer list, so the test exercises the actual
// filter. Only k1 has a peer API address; the others return an empty base, which the connector
// choice must skip.
class Nodes : public ipnext::NodeBackend {
 public:
  std::vector<larkcfg::NodeView> AppendMatchingPeers(
      std::vector<larkcfg::NodeView> base,
      const std::function<bool(const larkcfg::NodeView&)>& pred) override {
    for (const auto& p : peers) {
      if (pred(p)) base.push_back(p);
    }
    return base;
  }
  bool CollectServices() override { return false; }
  larkcfg::VARUMapView VARUMap() override { return {}; }
  std::string PeerAPIBase(const larkcfg::NodeView& p) override {
    return p->Name == "k1.ts.net." ? base : "";
  }
  larkcfg::PeerCapMap PeerCaps(base::netip::Addr) override { return {}; }
  bool PeerHasCap(const larkcfg::NodeView&, std::string_view) override { return false; }
  bool PeerHasPeerAPI(const larkcfg::NodeView&) override { return true; }
  std::vector<larkcfg::NodeView> Peers() override { return peers; }
  larkcfg::NodeView Self() override { return self; }
  std::vector<larkcfg::NodeView> peers;
  larkcfg::NodeView self;
  std::string base;
};

class Profiles : public ipnext::ProfileServices {
 public:
  vav::PrefsView CurrentPrefs() override { return {}; }
  std::pair<vav::LoginProfileView, vav::PrefsView> CurrentProfileState() override { return {}; }
  void SwitchToBestProfileAsync(std::string) override {}
};

class NoExts : public ipnext::ExtensionServices {
 public:
  std::shared_ptr<ipnext::Extension> FindExtensionByName(std::string_view) override {
    return nullptr;
  }
  bool FindMatchingExtension(
      const std::function<bool(const std::shared_ptr<ipnext::Extension>&)>&) override {
    return false;
  }
};

// Counts reconfiguration requests instead of carrying them out, which lets the test tell a
// completed registration from a failed one.
class Host : public ipnext::Host {
 public:
  ipnext::AuditLogFunc AuditLogger() override { return {}; }
  void AuthReconfigAsync() override { reconfigs++; }
  ipnext::ExtensionServices& Extensions() override { return exts; }
  ipnext::Hooks& Hooks() override { return hooks; }
  ipnext::NodeBackend& NodeBackend() override { return nodes; }
  ipnext::ProfileServices& Profiles() override { return profiles; }
  void SendNotifyAsync(vav::Notify) override {}
  NoExts exts;
  ipnext::Hooks hooks;
  Nodes nodes;
  conn25::Profiles profiles;
  std::atomic<int> reconfigs{0};
};

// With no system, Init would fail while installing hooks and httpClient would return null. The
// test therefore supplies the host and the HTTP client directly.
class NoSys : public ipnext::SafeBackend {
 public:
  base::Clock& Clock() override { return base::RealClock(); }
  lkd::System* Sys() override { return nullptr; }
  std::string LarkspireVarRoot() override { return ""; }
};

// Builds a peer with just the fields that the connector choice looks at.
larkcfg::NodeView connector(std::string name, int id, bool online, bool flag,
                            std::vector<std::string> tags) {
  auto n = std::make_shared<larkcfg::Node>();
  n->ID = larkcfg::NodeID(id);
  n->Name = name;
  std::array<uint8_t, 32> raw{};
  // The ID becomes the first key byte, so peers with different small IDs have different keys.
  raw[0] = uint8_t(id);
  n->Key = types::key::NodePublicFromRaw32(raw);
  n->Online = online;
  n->Tags = tags;
  auto hi = std::make_shared<larkcfg::Hostinfo>();
  // Without the flag the field stays unset rather than false, which the choice must also treat as
  // not a connector.
  if (flag) hi->AppConnector.Set(true);
  n->Hostinfo = larkcfg::HostinfoView(hi);
  return larkcfg::NodeView(n);
}

// Calls the assignment handler directly rather than through the queue, so each outcome can be
// checked as soon as the call returns.
TEST(Conn25Send, RegistrationAgainstStubConnector) {
  // The quoted heredoc marker stops the shell from expanding anything in the Python source.
  auto py = testing::nettest::StartHere(std::string("/usr/bin/python3 -c \"$(cat <<'EOF'\n") +
                                        kStub + "\nEOF\n)\"");
  // The stub prints its port only after binding the socket, so output means that connections can
  // be accepted.
  ASSERT_TRUE(
      testing::nettest::Eventually([&] { return !py->Output().empty(); }, 10 * base::Second))
      << "stub did not start";
  std::string port = py->Output().substr(0, py->Output().find('\n'));

  Host host;
  host.nodes.base = "http://127.0.0.1:" + port;
  // Each peer before k1 fails exactly one condition, so choosing k1 shows that all of them are
  // applied. k1 stands last so that the test can remove it with pop_back.
  host.nodes.peers = {connector("k0.ts.net.", 9, false, true, {"tag:k"}),  // offline
                      connector("k2.ts.net.", 8, true, false, {"tag:k"}),  // no flag
                      connector("k3.ts.net.", 7, true, true, {"tag:other"}),
                      connector("k4.ts.net.", 6, true, true, {"tag:k"}),  // no peer API
                      connector("k1.ts.net.", 5, true, true, {"tag:k"})};
  NoSys sb;
  extension e(types::logger::Discard, sb);
  e.useHostForTest(host);
  e.setHTTPClient(std::make_shared<base::http::Client>());
  // Shortened from the default of ten seconds to keep the hanging case quick.
  e.registrationTimeout = 1 * base::Second;
  auto n = std::make_shared<larkcfg::Node>();
  std::vector<larkcfg::RawMessage> apps;
  // The app names select the stub's behaviour, and all four apps share one connector tag.
  for (const char* a : {"ok", "denied", "http500", "hang"}) {
    apps.emplace_back(
        base::Sprintf(R"({"name":"%s","domains":["%s.example"],"connectors":["tag:k"]})", a, a));
  }
  n->CapMap[std::string(larkcfg::nodecap::kCapAppConnectorsExperimental)] = apps;
  // Each pool holds nine addresses, more than the five reservations made below.
  n->CapMap[std::string(larkcfg::nodecap::kCapAppConnectorsExperimentalIPPools)] = std::vector<
      larkcfg::RawMessage>{larkcfg::RawMessage(
      R"({"v4MagicIPPool":["100.80.0.1-100.80.0.9"],"v4TransitIPPool":["169.254.10.1-169.254.10.9"]})")};
  e.core().reconfig(*configFromNodeView(larkcfg::NodeView(n)));

  auto [node, url] = e.pickConnectorURLBase(e.core().cfg()->appsByName.at("ok"));
  EXPECT_EQ(url, host.nodes.base);
  ASSERT_TRUE(node.Valid());
  EXPECT_EQ(node->Name, "k1.ts.net.");
  auto scheme = e.schemeHandler("larkspire-app:ok");
  EXPECT_EQ(*scheme, host.nodes.base + "/dns-query?app=ok");

  // Reserves addresses for the app's example domain and sends the registration synchronously; an
  // empty error means success.
  auto reg = [&](const char* app) {
    auto a =
        e.core().client_.reserveAddresses(app, *normalizeDNSName(std::string(app) + ".example"),
                                          base::netip::MustParseAddr("192.0.2.1"), {});
    EXPECT_TRUE(a);
    return e.handleAddressAssignment(base::Background(), *a);
  };
  // The stub answers {} here, so a reply without any results has to count as success.
  EXPECT_FALSE(reg("ok"));
  EXPECT_EQ(host.reconfigs.load(), 1);
  // The accepted transit IP must now appear as one extra allowed prefix under the chosen
  // connector's key.
  EXPECT_THAT(e.core().client_.extraWireGuardAllowedIPs(node->Key), ::testing::SizeIs(1));
  // The stub replies with status 200 and a non-zero code, so this error comes from the result
  // inside the body, unlike the next one, which comes from the HTTP status.
  EXPECT_EQ(reg("denied").String(), "connector error: You do not have permission to use this App");
  EXPECT_EQ(reg("http500").String(), "connector returned HTTP 500");
  // A connector that never answers holds up the queue for one bounded request only.
  base::Time start = base::RealClock().Now();
  base::Error hung = reg("hang");
  EXPECT_THAT(hung.String(), ::testing::HasSubstr("sending request"));
  // The limit is one second and the stub sleeps for sixty, so five seconds leaves room for a slow
  // machine and still proves that the timeout fired.
  EXPECT_LT(base::RealClock().Since(start), 5 * base::Second);
  // Still one: none of the three failed registrations asked for a reconfiguration.
  EXPECT_EQ(host.reconfigs.load(), 1);

  // Removes k1. k4 still passes the filter but has no peer API address, so no usable connector is
  // left: registration reports an error, while the scheme handler returns an empty URL without
  // one.
  host.nodes.peers.pop_back();
  EXPECT_EQ(reg("ok").String(), "no connector peer found to handle address assignment");
  EXPECT_EQ(*e.schemeHandler("larkspire-app:ok"), "");
  py->Stop();
}

// Checks that location priority decides first and that the order of equals does not depend on the
// input order.
TEST(Conn25Send, PreferenceOrder) {
  auto self = std::make_shared<larkcfg::Node>();
  self->ID = larkcfg::NodeID(100);
  auto withPriority = [](larkcfg::NodeView v, int prio) {
    // The node and its host information are copied before the change, because a view gives access
    // to a shared object.
    auto n = std::make_shared<larkcfg::Node>(*v.AsStruct());
    auto hi = std::make_shared<larkcfg::Hostinfo>(*n->Hostinfo.AsStruct());
    hi->Location = larkcfg::Location{};
    hi->Location->Priority = prio;
    n->Hostinfo = larkcfg::HostinfoView(hi);
    return larkcfg::NodeView(n);
  };
  std::vector<larkcfg::NodeView> nodes{connector("a", 1, true, true, {}),
                                       withPriority(connector("b", 2, true, true, {}), 5),
                                       connector("c", 3, true, true, {})};
  sortByPreference(larkcfg::NodeView(self), nodes);
  EXPECT_EQ(nodes[0]->Name, "b");  // the higher priority first for every client
  // Feeds the sorted result back in reverse. If the first sort gave b, x, y, the input is now y,
  // x, b, and a sort that merely kept equals in input order would give b, y, x and fail the checks
  // below.
  std::vector<larkcfg::NodeView> again{nodes[2], nodes[1], nodes[0]};
  sortByPreference(larkcfg::NodeView(self), again);
  EXPECT_EQ(again[1]->Name, nodes[1]->Name);  // a stable order of its own among equals
  EXPECT_EQ(again[2]->Name, nodes[2]->Name);
}

}  // namespace
}  // namespace feature::conn25
