// The LocalAPI client library against a real ostreld: every call in one table, in an order that
// builds on the calls before it (route, status, result or exact error as the client makes it of
// the daemon's answer); a stale serve-config tag; a disconnect reason that reaches the
// coordination server's audit log through the daemon; the version-mismatch handler; the VAV bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/format.h"
#include "base/io/io.h"
#include "base/net/net.h"
#include "client/local/local.h"
#include "mesh_fixture.h"
#include "safesocket/safesocket.h"
#include "testing/nettest/nettest.h"
#include "testing/testusers.h"

namespace e2e {
namespace {

namespace lc = ::client::local;
namespace nt = ::testing::nettest;

// A call's outcome as one text: "error: <text>" or what the row picks of the result.
template <class T, class F>
std::string OutBy(const base::Result<T>& r, F f) {
  if (!r) return "error: " + r.error().String();
  return base::Sprintf("%v", f(*r));
}
std::string Out(const base::Error& err) { return err ? "error: " + err.String() : "ok"; }
// A route check report's text with the time it was made replaced by "<time>".
std::string untimedReport(const auto& r) {
  std::string s = r.String();
  const std::string key = "\"done\":\"";
  if (size_t p = s.find(key); p != std::string::npos) {
    const size_t from = p + key.size();
    if (size_t e = s.find('"', from); e != std::string::npos) s.replace(from, e - from, "<time>");
  }
  return s;
}

TEST(LocalClient, EveryCallAgainstTheDaemon) {
  LK_MESH_REQUIRE("curl", "jq");
  Mesh m({.Tag = "lcli", .Net = "10.77.5"});
  ASSERT_TRUE(m.Setup());
  Node* a = m.AddNode("alpha");
  Node* b = m.AddNode("bravo");
  ASSERT_TRUE(m.UpAll());
  const std::string ipB = b->MeshIP();
  ASSERT_FALSE(ipB.empty());

  ClientRoot root(a->Root());
  safesocket::testing::SetClockForTest(nullptr, base::Now().Add(-base::Hour));
  lc::Client c;
  const base::Context ctx = base::Background();

  std::string originalID;
  vav::ServeConfig serve;
  using Call = std::function<std::string()>;
  struct Row {
    const char* name;
    Call call;
    std::string want;
  };
  auto prefsEdit = [](auto set) {
    vav::MaskedPrefs mp;
    set(mp);
    return mp;
  };
  const std::vector<Row> rows = {
      {"status",
       [&] {
         return OutBy(c.Status(ctx), [](auto& s) {
           return s.BackendState + " " + std::to_string(s.Peer ? s.Peer->size() : 0);
         });
       },
       "Running 1"},
      {"status without peers",
       [&] {
         return OutBy(c.StatusWithoutPeers(ctx), [](auto& s) {
           return s.BackendState + " " + std::to_string(s.Peer ? s.Peer->size() : 0);
         });
       },
       "Running 0"},
      {"watch",
       [&] {
         auto w = c.WatchVAVBus(ctx, vav::NotifyInitialState);
         if (!w) return Out(w.error());
         return OutBy((*w)->Next(),
                      [](auto& n) { return n.State ? vav::String(*n.State) : "none"; });
       },
       "Running"},
      {"prefs", [&] { return OutBy(c.GetPrefs(ctx), [](auto& p) { return p.Hostname; }); },
       "alpha"},
      {"edit prefs",
       [&] {
         return OutBy(c.EditPrefs(ctx, prefsEdit([](auto& mp) {
                                    mp.Hostname = "alpha2";
                                    mp.HostnameSet = true;
                                  })),
                      [](auto& p) { return p.Hostname; });
       },
       "alpha2"},
      {"edit prefs refused",
       [&] {
         return OutBy(c.EditPrefs(ctx, prefsEdit([](auto& mp) {
                                    mp.AdvertiseRoutes = {*base::netip::ParsePrefix("10.0.0.1/8")};
                                    mp.AdvertiseRoutesSet = true;
                                  })),
                      [](auto& p) { return p.Hostname; });
       },
       "error: route 10.0.0.1/8 has non-address bits set; expected 10.0.0.0/8"},
      {"check prefs",
       [&] {
         auto p = c.GetPrefs(ctx);
         return p ? Out(c.CheckPrefs(ctx, *p)) : Out(p.error());
       },
       "ok"},
      {"check prefs refused",
       [&] {
         auto r = c.GetPrefs(ctx);
         if (!r) return Out(r.error());
         auto p = *r;
         p.Hostname = "badhostname.larkspire.";
         return Out(c.CheckPrefs(ctx, p));
       },
       "error: bad hostname [test]"},
      {"check ip forwarding", [&] { return Out(c.CheckIPForwarding(ctx)); }, "ok"},
      {"start", [&] { return Out(c.Start(ctx, vav::Options{})); }, "ok"},
      {"whois peer",
       [&] {
         return OutBy(c.WhoIsProto(ctx, "tcp", ipB + ":22"),
                      [](auto& w) { return w.Node ? w.Node->Name : "none"; });
       },
       "bravo.test.example."},
      {"whois unknown",
       [&] {
         return OutBy(c.WhoIsProto(ctx, "tcp", "100.99.99.99:22"),
                      [](auto& w) { return w.Node ? w.Node->Name : "none"; });
       },
       "error: peer not found"},
      {"services", [&] { return OutBy(c.GetServices(ctx), [](auto& s) { return s.size(); }); },
       "0"},
      {"app connector routes",
       [&] {
         return OutBy(c.GetAppConnectorRouteInfo(ctx),
                      [](auto& r) { return base::json::Marshal(r).value_or(""); });
       },
       "{}"},
      {"suggest exit node",
       [&] { return OutBy(c.SuggestExitNode(ctx), [](auto& s) { return s.Name; }); },
       "error: no preferred VARU, try again later"},
      {"suggest exit node with probe",
       [&] { return OutBy(c.SuggestExitNodeWithProbe(ctx), [](auto& s) { return s.Name; }); },
       "error: no preferred VARU, try again later"},
      {"use exit node", [&] { return Out(c.SetUseExitNode(ctx, true)); },
       "error: 500 Internal Server Error: no exit node IP to enable & prior exit node IP was never "
       "resolved an a node"},
      {"query feature",
       [&] { return OutBy(c.QueryFeature(ctx, "serve"), [](auto& q) { return q.Text; }); },
       "error: error 404 Not Found: not found: "},
      {"reload config", [&] { return OutBy(c.ReloadConfig(ctx), [](bool r) { return r; }); },
       "false"},
      // A mesh without subnet routers: an empty report, stamped with the time it was made.
      {"route check",
       [&] { return OutBy(c.RouteCheck(ctx), [](auto& r) { return untimedReport(r); }); },
       "{\"done\":\"<time>\",\"reachable\":null}"},
      {"route check probe",
       [&] { return OutBy(c.RouteCheckProbe(ctx), [](auto& r) { return untimedReport(r); }); },
       "{\"done\":\"<time>\",\"reachable\":null}"},
      {"serve config",
       [&] {
         auto r = c.GetServeConfig(ctx);
         if (r) serve = *r;
         return OutBy(r, [](auto& s) { return s.TCP.empty() && !s.ETag.empty(); });
       },
       "true"},
      {"set serve config", [&] { return Out(c.SetServeConfig(ctx, &serve)); }, "ok"},
      {"set serve config stale",
       [&] {
         base::Error err = c.SetServeConfig(ctx, &serve);
         return Out(err) + (lc::IsPreconditionsFailedError(err) ? " [precondition]" : "");
       },
       "error: sending serve config: Preconditions failed: etag mismatch [precondition]"},
      {"counter", [&] { return Out(c.IncrementCounter(ctx, "lclient_test_counter", 3)); }, "ok"},
      {"negative counter", [&] { return Out(c.IncrementCounter(ctx, "lclient_test_counter", -1)); },
       "error: negative delta not allowed"},
      {"metrics",
       [&] {
         return OutBy(c.DaemonMetrics(ctx), [](auto& t) {
           return t.find("lclient_test_counter 3") != std::string::npos;
         });
       },
       "true"},
      {"user metrics",
       [&] {
         return OutBy(c.UserMetrics(ctx), [](auto& t) { return t.empty() ? "empty" : "text"; });
       },
       "text"},
      {"profiles",
       [&] {
         auto r = c.ProfileStatus(ctx);
         if (r) originalID = r->first.ID.String();
         return OutBy(r, [](auto& p) {
           return std::to_string(p.second.size()) + " " + (p.first.ID.IsZero() ? "no-id" : "id");
         });
       },
       "1 id"},
      {"switch to unknown profile",
       [&] { return Out(c.SwitchProfile(ctx, vav::ProfileID("no/such"))); },
       "error: 500 Internal Server Error: profile not found"},
      {"delete unknown profile", [&] { return Out(c.DeleteProfile(ctx, vav::ProfileID("nope"))); },
       "ok"},
      {"empty profile", [&] { return Out(c.SwitchToEmptyProfile(ctx)); }, "ok"},
      {"profiles after",
       [&] {
         return OutBy(c.ProfileStatus(ctx), [](auto& p) {
           return std::to_string(p.second.size()) + " " + (p.first.ID.IsZero() ? "no-id" : "id");
         });
       },
       "1 no-id"},
      {"switch back", [&] { return Out(c.SwitchProfile(ctx, vav::ProfileID(originalID))); }, "ok"},
      {"login interactive", [&] { return Out(c.StartLoginInteractive(ctx)); }, "ok"},
      {"bus events",
       [&] {
         // A preference edit publishes on the bus while the stream waits for its first event.
         auto [tctx, cancel] = base::WithTimeout(ctx, 20 * base::Second);
         std::thread edit([&] {
           std::this_thread::sleep_for(std::chrono::milliseconds(500));
           (void)c.EditPrefs(ctx, prefsEdit([](auto& mp) {
                               mp.Hostname = "alpha3";
                               mp.HostnameSet = true;
                             }));
         });
         std::string got;
         // The daemon's greeting first, then routed events.
         c.StreamBusEvents(tctx, [&](const lc::DebugEvent& ev, const base::Error& err) {
           if (err) {
             got += "error: " + err.String();
             return false;
           }
           got += ev.Type.empty() ? ev.Event.String() : "a routed event";
           got += ";";
           return !ev.Type.empty() ? false : true;
         });
         edit.join();
         cancel();
         return got;
       },
       "\"[event listener connected]\\n\";a routed event;"},
      {"version mismatch",
       [&] {
         std::string seen;
         lc::SetVersionMismatchHandler([&](std::string_view mine, std::string_view daemon) {
           seen += base::Sprintf("%s/%s;", mine, daemon);
         });
         setenv("LK_DEBUG_FAKE_IPC_VERSION", "0.0.1-fake", 1);
         auto st = c.StatusWithoutPeers(ctx);
         unsetenv("LK_DEBUG_FAKE_IPC_VERSION");
         (void)c.StatusWithoutPeers(ctx);
         lc::SetVersionMismatchHandler(nullptr);
         // This test binary's own version may differ from the daemon's too: the second call.
         return st && seen.starts_with("0.0.1-fake/" + st->Version + ";") ? "the daemon's version"
                                                                          : seen;
       },
       "the daemon's version"},
      // Root's own requests made the profile (it has no owner), so root may log it out.
      {"logout", [&] { return Out(c.Logout(ctx)); }, "ok"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.call(), r.want);
  }
}

// The diagnostic, file, drive, DNS, certificate, policy and network-lock calls whose routes the
// daemon has, in one table (result or exact error as the client makes it of the daemon's
// answer); a dial through the mesh to bravo's socat echo, and the Dial-Self answer for an
// address outside the mesh, which the client dials itself.
TEST(LocalClient, FurtherCallsAgainstTheDaemon) {
  LK_MESH_REQUIRE("curl", "jq", "socat");
  Mesh m({.Tag = "h5a", .Net = "10.85.1"});
  ASSERT_TRUE(m.Setup());
  Node* a = m.AddNode("alpha");
  Node* b = m.AddNode("bravo");
  ASSERT_TRUE(m.UpAll());
  const std::string ipB = b->MeshIP();
  ASSERT_FALSE(ipB.empty());
  // An echo on bravo's mesh address.
  constexpr int kEchoPort = 7107;
  auto echo = b->Ns().Start(
      base::Sprintf("exec socat TCP-LISTEN:%d,bind=%s,reuseaddr,fork EXEC:cat", kEchoPort, ipB));
  ASSERT_TRUE(echo);

  ClientRoot root(a->Root());
  safesocket::testing::SetClockForTest(nullptr, base::Now().Add(-base::Hour));
  lc::Client c;
  const base::Context ctx = base::Background();
  auto size = [](const auto& v) { return std::to_string(v.size()); };
  // Writes line on conn and reads it back.
  auto roundTrip = [](base::Result<std::unique_ptr<base::net::Conn>> conn,
                      const std::string& line) -> std::string {
    if (!conn) return "error: " + conn.error().String();
    (*conn)->SetDeadline(base::Now().Add(10 * base::Second));
    if (auto w = (*conn)->WriteString(line); w.err) return "write: " + w.err.String();
    std::string got;
    uint8_t buf[256];
    while (got.size() < line.size()) {
      auto r = (*conn)->Read(buf);
      got.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) break;
    }
    (void)(*conn)->Close();
    return got;
  };
  // A listener of this process on loopback, for the dial the client makes itself.
  auto local = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(local);
  std::thread serveLocal([&] {
    auto conn = (*local)->Accept();
    if (!conn) return;
    (*conn)->SetDeadline(base::Now().Add(10 * base::Second));
    uint8_t buf[256];
    auto r = (*conn)->Read(buf);
    (void)(*conn)->Write(std::span(buf, r.n));
    (void)(*conn)->Close();
  });
  const uint16_t localPort = (*local)->LocalAddr().IP.Port();

  using Call = std::function<std::string()>;
  struct Row {
    const char* name;
    Call call;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"goroutines",
       [&] {
         return OutBy(c.Goroutines(ctx), [](auto& t) { return t.empty() ? "empty" : "stacks"; });
       },
       "stacks"},
      {"pprof out of range", [&] { return OutBy(c.Pprof(ctx, "heap", 301), size); },
       "error: duration out of range"},
      {"debug action unknown", [&] { return Out(c.DebugAction(ctx, "no-such-action")); },
       "error: error 400 Bad Request: unknown action \"no-such-action\": "},
      // The daemon's profiler knows no heap profile; the control server issues no identity
      // tokens; this build has no capture route.
      {"pprof heap",
       [&] {
         return OutBy(c.Pprof(ctx, "heap", 0),
                      [](auto& t) { return t.empty() ? "empty" : "a profile"; });
       },
       "error: 404 Not Found: Unknown profile: heap"},
      {"bug report",
       [&] {
         return OutBy(c.BugReport(ctx, "from the test"), [](auto& t) { return t.substr(0, 4); });
       },
       "BUG-"},
      {"component logging",
       [&] { return Out(c.SetComponentDebugLogging(ctx, "magicsock", base::Second)); }, "ok"},
      {"unknown component",
       [&] { return Out(c.SetComponentDebugLogging(ctx, "no-such", base::Second)); },
       "error: unknown component \"no-such\""},
      {"dev store", [&] { return Out(c.SetDevStoreKeyValue(ctx, "k", "v")); }, "ok"},
      // The test coordination server's unsigned token naming the audience, itself and the node.
      {"id token", [&] { return OutBy(c.IDToken(ctx, "aud"), [](auto& t) { return t.IDToken; }); },
       "eyJhbGciOiJub25lIn0.eyJhdWQiOiJhdWQiLCJpc3MiOiJodHRwczovL2Nvb3JkLnRlc3QuZXhhbXBsZSIsInN1Yi"
       "I6ImFscGhhLnRlc3QuZXhhbXBsZS4ifQ."},
      {"event bus queues",
       [&] { return OutBy(c.EventBusQueues(ctx), [](auto& t) { return t.substr(0, 1); }); }, "{"},
      {"capture",
       [&] {
         auto r = c.StreamDebugCapture(ctx);
         if (r) (void)(*r)->Close();
         return r ? std::string("a stream") : "error: " + r.error().String();
       },
       "a stream"},
      {"portmap probe",
       [&] {
         lc::DebugPortmapOpts o;
         o.Duration = base::Second;
         auto r = c.DebugPortmap(ctx, &o);
         if (!r) return "error: " + r.error().String();
         auto all = base::io::ReadAll(**r);
         (void)(*r)->Close();
         return std::string(all && !all->empty() ? "a log" : "nothing");
       },
       "a log"},
      {"relay region",
       [&] {
         return OutBy(c.DebugVARURegion(ctx, "1"), [](auto& r) {
           const size_t n = (r.Info ? r.Info->size() : 0) + (r.Errors ? r.Errors->size() : 0);
           return n > 0 ? "a report" : "empty";
         });
       },
       "a report"},
      {"peer relay sessions",
       [&] {
         return OutBy(c.DebugPeerRelaySessions(ctx),
                      [](auto& s) { return s.UDPPort ? "a server" : "none"; });
       },
       "none"},
      {"expiry sooner", [&] { return Out(c.DebugSetExpireIn(ctx, base::Hour)); }, "ok"},
      {"device policy",
       [&] { return OutBy(c.GetEffectivePolicy(ctx, {}), [](auto& sn) { return sn.Len(); }); },
       "0"},
      {"policy reload",
       [&] { return OutBy(c.ReloadEffectivePolicy(ctx, {}), [](auto& sn) { return sn.Len(); }); },
       "0"},
      {"lock force local disable", [&] { return Out(c.LarknetLockForceLocalDisable(ctx)); },
       "error: error: 400 Bad Request: larknet-lock local disable failed: larknet-lock is not "
       "active"},
      {"event bus graph",
       [&] {
         return OutBy(c.EventBusGraph(ctx), [](auto& t) {
           return t.starts_with("{") || t.starts_with("[") ? "json" : t;
         });
       },
       "json"},
      {"log tap",
       [&] {
         auto r = c.LarkDaemonLogs(ctx);
         return r ? std::string("a stream") : "error: " + r.error().String();
       },
       "error: 404 Not Found"},
      {"relay map",
       [&] {
         return OutBy(c.CurrentVARUMap(ctx),
                      [](auto& vm) { return std::to_string(vm.Regions ? vm.Regions->size() : 0); });
       },
       "1"},
      {"ping bravo",
       [&] {
         return OutBy(c.PingWithOpts(ctx, *base::netip::ParseAddr(ipB), "disco", 0),
                      [](auto& p) { return p.Err.empty() ? p.NodeName : "error " + p.Err; });
       },
       "bravo"},
      {"dns config",
       [&] {
         return OutBy(c.DNSConfig(ctx), [](auto& d) {
           return base::json::Marshal(d.Domains).value_or("") + (d.Proxied ? " proxied" : "");
         });
       },
       "[\"test.example\"] proxied"},
      {"os dns config", [&] { return OutBy(c.GetDNSOSConfig(ctx), [](auto&) { return "ok"; }); },
       "ok"},
      {"dns query for bravo",
       [&] {
         return OutBy(c.QueryDNS(ctx, "bravo.test.example.", "A"),
                      [](auto& r) { return r.first.empty() ? "empty" : "an answer"; });
       },
       "an answer"},
      {"cert for an unknown domain",
       [&] {
         auto r = c.CertPair(ctx, "elsewhere.example");
         return r ? std::string("a pair") : "error: " + r.error().String();
       },
       "error: 500 Internal Server Error: your Larkspire account does not support getting TLS "
       "certs"},
      {"drive shares", [&] { return OutBy(c.DriveShareList(ctx), size); },
       "error: Access denied: zurovuvaz sharing not enabled, please add the attribute "
       "\"drive:share\" to this node in your ACLs' \"nodeAttrs\" section"},
      {"lock status",
       [&] { return OutBy(c.LarknetLockStatus(ctx), [](auto& s) { return s.Enabled; }); }, "false"},
      {"lock log", [&] { return OutBy(c.LarknetLockLog(ctx, 0), size); },
       "error: error 500 Internal Server Error: reading log failed: larknet-lock is not active: "},
      {"lock modify while off", [&] { return Out(c.LarknetLockModify(ctx, {}, {})); },
       "error: error: 500 Internal Server Error: larknet-lock modify failed: modify larknet-lock "
       "keys: larknet-lock is not active"},
      {"dial bravo through the mesh",
       [&] { return roundTrip(c.DialTCP(ctx, ipB, kEchoPort), "hello bravo\n"); }, "hello bravo\n"},
      {"dial outside the mesh: the client dials itself",
       [&] { return roundTrip(c.DialTCP(ctx, "127.0.0.1", localPort), "hello self\n"); },
       "hello self\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.call(), r.want);
  }
  (void)(*local)->Close();
  serveLocal.join();
}

// Two users of the test coordination server on one machine: a second profile logs in with an
// auth key of another user; each profile, and the status of the one in use, names its own user,
// also after switching back.
TEST(LocalClient, ProfilesOfTwoUsers) {
  LK_MESH_REQUIRE("curl", "jq");
  Mesh m({.Tag = "h5c", .Net = "10.85.3"});
  ASSERT_TRUE(m.Setup());
  Node* a = m.AddNode("alpha");
  ASSERT_TRUE(m.UpAll());
  const std::string self = ".User[.Self.UserID | tostring].LoginName";
  EXPECT_EQ(a->Status(self), "test@example.com");
  ClientRoot root(a->Root());
  safesocket::testing::SetClockForTest(nullptr, base::Now().Add(-base::Hour));
  lc::Client c;
  const base::Context ctx = base::Background();
  auto first = c.ProfileStatus(ctx);
  ASSERT_TRUE(first) << first.error().String();
  const vav::ProfileID firstID = first->first.ID;

  ASSERT_EQ(Out(c.SwitchToEmptyProfile(ctx)), "ok");
  ASSERT_TRUE(a->Up(m.AuthKey("alice@example.com")));
  EXPECT_TRUE(
      nt::Eventually([&] { return a->Status(self) == "alice@example.com"; }, 30 * base::Second))
      << a->Status(".") << m.CoordLog();
  EXPECT_EQ(a->Status(".User[.Self.UserID | tostring].DisplayName"), "alice");
  auto both = c.ProfileStatus(ctx);
  ASSERT_TRUE(both) << both.error().String();
  std::vector<std::string> users;
  for (const auto& p : both->second) users.push_back(p.UserProfile.LoginName);
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (std::vector<std::string>{"alice@example.com", "test@example.com"}));

  ASSERT_EQ(Out(c.SwitchProfile(ctx, firstID)), "ok");
  EXPECT_TRUE(
      nt::Eventually([&] { return a->Status(self) == "test@example.com"; }, 30 * base::Second))
      << a->Status(".");
  EXPECT_EQ(m.Admin("http://coord/users | jq -r '[.[].LoginName] | join(\" \")'"),
            "test@example.com alice@example.com");
}

// What a helper printed between "<tag><" and ">".
std::string Printed(const std::string& out, const std::string& tag) {
  size_t b = out.find(tag + "<");
  if (b == std::string::npos) return "nothing: " + out;
  b += tag.size() + 1;
  return out.substr(b, out.find(">\n", b) - b);
}

// Runs as the test's user (LocalClient.ReasonReachesTheAuditLog): logs in, or disconnects
// without and then with a reason, printing each outcome.
TEST(LocalClient, HelperAsUser) {
  const char* role = getenv("LK_LOCALCLIENT_ROLE");
  if (role == nullptr) GTEST_SKIP() << "skipped: a helper of LocalClient.ReasonReachesTheAuditLog";
  safesocket::testing::SetClockForTest(nullptr, base::Now().Add(-base::Hour));
  lc::Client c;
  const base::Context ctx = base::Background();
  if (std::string(role) == "login") {
    vav::Options o;
    o.AuthKey = getenv("LK_LOCALCLIENT_AUTHKEY");
    o.UpdatePrefs = std::make_shared<vav::Prefs>();
    o.UpdatePrefs->ControlURL = getenv("LK_LOCALCLIENT_CONTROL");
    o.UpdatePrefs->WantRunning = true;
    o.UpdatePrefs->ForceDaemon = true;
    o.UpdatePrefs->Hostname = "charlie";
    std::printf("START<%s>\n", Out(c.Start(ctx, o)).c_str());
    std::printf("LOGIN<%s>\n", Out(c.StartLoginInteractive(ctx)).c_str());
    return;
  }
  vav::MaskedPrefs off;
  off.WantRunning = false;
  off.WantRunningSet = true;
  auto r = c.EditPrefs(ctx, off);
  std::printf("BARE<%s>\n", r ? "ok" : r.error().String().c_str());
  const base::Context why =
      client::larkspire::apitype::RequestReasonKey.WithValue(ctx, "planned maintenance: ü");
  r = c.EditPrefs(why, off);
  std::printf("REASON<%s>\n", r ? "ok" : r.error().String().c_str());
  std::printf("LOGOUT<%s>\n", Out(c.Logout(why)).c_str());
}

// The caller's reason travels in its header to the daemon, whose always-on policy lets a
// disconnect through only with one, and records it in the audit log at the coordination server.
TEST(LocalClient, ReasonReachesTheAuditLog) {
  LK_MESH_REQUIRE("curl", "jq", "setpriv", "useradd");
  ::testing::SweepTestUsers("lcli");
  const std::string user = base::Sprintf("lcli%d", int(getpid()));
  // In the administrators' group, the only one besides root that may open the daemon's pipe.
  Sh("useradd -M -G sudo -s /usr/sbin/nologin " + user + " 2>&1");
  struct Gone {
    std::string u;
    ~Gone() { Sh("userdel " + u + " 2>/dev/null"); }
  } gone{user};
  ASSERT_FALSE(Sh("id -u " + user + " 2>/dev/null").empty()) << "useradd " << user << " failed";
  Mesh m({.Tag = "lclr", .Net = "10.77.6"});
  ASSERT_TRUE(m.Setup());
  Node* n = m.AddNode("charlie");
  const std::string policy = m.Dir() + "/syspolicy.json";
  Sh("echo '{\"AlwaysOn.Enabled\": true, \"AlwaysOn.OverrideWithReason\": true}' > " + policy);
  ASSERT_TRUE(n->Start("--syspolicy-file=" + policy));
  Sh(base::Sprintf("chmod o+x %s %s", m.Dir(), n->Root()));
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  auto asUser = [&](const std::string& env) {
    return Sh(
        base::Sprintf("%s LK_WINAPI_ROOT=%s timeout 60 setpriv --reuid=%s --regid=%s "
                      "--init-groups %s --gtest_filter=LocalClient.HelperAsUser 2>&1",
                      env, n->Root(), user, user, self));
  };
  std::string out =
      asUser(base::Sprintf("LK_LOCALCLIENT_ROLE=login LK_LOCALCLIENT_AUTHKEY=%s "
                           "LK_LOCALCLIENT_CONTROL=%s",
                           m.AuthKey(), m.ControlURL()));
  EXPECT_EQ(Printed(out, "START"), "ok") << out;
  EXPECT_EQ(Printed(out, "LOGIN"), "ok") << out;
  ASSERT_TRUE(m.PushRelayMap(*n));
  ASSERT_TRUE(
      nt::Eventually([&] { return n->Status(".BackendState") == "Running"; }, 30 * base::Second))
      << n->Log();

  out = asUser("LK_LOCALCLIENT_ROLE=disconnect");
  EXPECT_EQ(Printed(out, "BARE"), "disconnect not allowed: reason required") << out;
  EXPECT_EQ(Printed(out, "REASON"), "ok") << out;
  EXPECT_EQ(Printed(out, "LOGOUT"), "ok") << out;
  std::string audit;
  EXPECT_TRUE(nt::Eventually(
      [&] {
        audit = m.Admin("http://coord/audit | jq -r '.[] | .Details'");
        return audit.find("\\" + user + "\": planned maintenance: ü") != std::string::npos;
      },
      20 * base::Second))
      << audit << "\n"
      << n->Log();
}

}  // namespace
}  // namespace e2e
