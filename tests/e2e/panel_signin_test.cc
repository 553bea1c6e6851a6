// The Panel sign-in and device routes of a real daemon, driven with curl on its pipe against the
// test Panel in the hub: a daemon-run sign-in that the Panel approves ends with the device token
// stored for the new login profile and the node Running; and one local user cannot sign out
// another user's Panel device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "panel_fixture.h"
#include "testing/testusers.h"

namespace e2e {
namespace {

using testing::HasSubstr;
using testing::Not;

TEST(PanelSignIn, ApprovedSignInStoresTheTokenAndRuns) {
  LK_MESH_REQUIRE("curl", "jq", "stat");
  Mesh m({.Tag = "psgn", .Net = "10.76.50"});
  ASSERT_TRUE(m.Setup());
  TestPanel panel(m);
  const std::string authKey = m.AuthKey();
  panel.SetCredentials(m.ControlURL(), authKey);
  Node& n = *m.AddNode("pn");
  n.SetEnv("OSTREL_PANEL_ALLOW=" + panel.URL());
  ASSERT_TRUE(n.Start());

  Answer none = Call(n, "", "", "ostrel/sign-in");
  EXPECT_EQ(none.code, 200);
  EXPECT_EQ(none.body, "{\"state\":\"\"}\n");
  EXPECT_EQ(Call(n, "", "", "ostrel/device").body, "{\"signed_in\":false}\n");
  EXPECT_EQ(Call(n, "", JSONArgs("{"), "ostrel/sign-in").body, "bad request\n");

  Answer start =
      Call(n, "",
           JSONArgs(base::Sprintf(R"({"panel_url":"%s","client":"e2e","name":"pn"})", panel.URL())),
           "ostrel/sign-in");
  ASSERT_EQ(start.code, 200) << start.body;
  EXPECT_EQ(Jq(start.body, ".state"), "waiting");
  const std::string code = Jq(start.body, ".user_code");
  EXPECT_EQ(Jq(start.body, ".link"), panel.URL() + "/verify?code=" + code);

  // Every device's configuration turns SSH on (once now, once more below): one warning.
  const char* ssh = R"({"poll_seconds":1,"services":[%s],"ssh":{"enabled":true}})";
  panel.Admin("PUT", "/config", base::Sprintf(ssh, ""));
  EXPECT_EQ(panel.Admin("POST", "/sign-ins/approve?user_code=" + code), "");
  std::string state;
  ASSERT_TRUE(WaitFor([&] {
    state = Call(n, "", "", "ostrel/sign-in").body;
    return Jq(state, ".state") != "waiting";
  })) << state;
  ASSERT_EQ(Jq(state, ".state"), "signed_in") << state << "\n" << n.Log();
  const std::string device = Jq(state, ".device_id");
  ASSERT_TRUE(m.PushRelayMap(n));
  ASSERT_TRUE(WaitFor([&] { return n.Status(".BackendState") == "Running"; })) << n.Log();
  EXPECT_EQ(Jq(Call(n, "", "", "prefs").body, ".ShieldsUp, .Hostname"), "true\npn");

  const std::string warning = "the Panel turned SSH on, but this engine has no SSH server";
  ASSERT_TRUE(WaitFor([&] { return Sh("grep -c '" + warning + "' " + n.LogPath()) == "1"; }))
      << n.Log();
  panel.Admin("PUT", "/config",
              base::Sprintf(ssh, R"({"id":"t","name":"","kind":"tcp","target":"127.0.0.1:9",)"
                                 R"("address":"100.96.0.7","allowed_sources":[]})"));
  ASSERT_TRUE(WaitFor([&] {
    return Jq(Call(n, "", "", "prefs").body, ".AdvertiseRoutes // [] | index(\"100.96.0.7/32\")") !=
           "null";
  })) << n.Log();
  EXPECT_EQ(Sh("grep -c '" + warning + "' " + n.LogPath()), "1");
  std::string reports = panel.Admin("GET", "/reports");
  EXPECT_NE(Jq(reports, "length"), "0");
  EXPECT_EQ(Jq(reports, "map(has(\"traffic\")) | all"), "true") << reports;
  EXPECT_EQ(Jq(reports, "map(has(\"ssh\")) | any"), "false") << reports;

  // Bound to the login profile once the login completed: <state>/ostrel-devices/<id>.json.
  std::string profiles = Call(n, "", "", "ostrel/profiles").body;
  const std::string id = Jq(profiles, ".current");
  ASSERT_FALSE(id.empty()) << profiles;
  EXPECT_EQ(Jq(profiles, ".profiles | length"), "1");
  EXPECT_EQ(
      Jq(profiles, ".profiles[0] | \"\\(.active) \\(.signed_in) \\(.device_id) \\(.managed_by)\""),
      "true true " + device + " e2e");
  const std::string dir = n.Root() + "/state/ostrel-devices";
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir + "/" + id + ".json"); }))
      << Sh("ls -la " + dir);
  EXPECT_FALSE(std::filesystem::exists(dir + "/pending.json"));
  EXPECT_EQ(Sh(base::Sprintf("jq -r '.device_id, .client, .panel_url' %s/%s.json", dir, id)),
            device + "\ne2e\n" + panel.URL());
  EXPECT_EQ(Sh(base::Sprintf("stat -c %%a %s %s/%s.json", dir, dir, id)), "700\n600");
  EXPECT_EQ(Call(n, "", "", "ostrel/device").body,
            base::Sprintf(R"({"signed_in":true,"panel_url":"%s","device_id":"%s","profile":"%s",)"
                          R"("managed_by":"e2e"})"
                          "\n",
                          panel.URL(), device, id));
  EXPECT_EQ(Call(n, "", "", "brackwood/device").body, Call(n, "", "", "ostrel/device").body);

  // No answer and no log line carries the device token or the auth key.
  const std::string token = Sh(base::Sprintf("jq -r .device_token %s/%s.json", dir, id));
  ASSERT_FALSE(token.empty());
  for (const char* route : {"ostrel/sign-in", "ostrel/device", "ostrel/profiles"}) {
    std::string body = Call(n, "", "", route).body;
    EXPECT_THAT(body, Not(HasSubstr(token))) << route;
    EXPECT_THAT(body, Not(HasSubstr(authKey))) << route;
  }
  std::string log = Sh("cat " + n.LogPath());
  EXPECT_THAT(log, Not(HasSubstr(token)));
  EXPECT_THAT(log, Not(HasSubstr(authKey)));

  EXPECT_EQ(Call(n, "", "-X DELETE", "ostrel/device?profile=" + std::string(33, 'a')).body,
            "invalid profile\n");
  // Signing out removes the device at the Panel and the file here.
  Answer out = Call(n, "", "-X DELETE", "ostrel/device");
  EXPECT_EQ(out.body, "{\"was_signed_in\":true,\"removed\":true}\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "/" + id + ".json"));
  EXPECT_THAT(panel.Admin("GET", "/devices"), Not(HasSubstr(device)));
}

// Two local users on one daemon that is not in server mode: B, with write access to the daemon,
// can neither sign out nor delete A's login profile and its Panel device; A can.
TEST(PanelSignIn, OneUserCannotSignOutAnothersDevice) {
  LK_MESH_REQUIRE("curl", "jq", "setpriv", "useradd", "userdel");
  Mesh m({.Tag = "psgu", .Net = "10.76.51"});
  ASSERT_TRUE(m.Setup());
  TestPanel panel(m);
  Node& n = *m.AddNode("pu");
  n.SetEnv("OSTREL_PANEL_ALLOW=" + panel.URL());
  ASSERT_TRUE(n.Start());
  ASSERT_EQ(Sh("chmod 0711 " + m.Dir() + " && echo ok"), "ok");
  ::testing::SweepTestUsers("ps");
  const std::string userA = base::Sprintf("ps%da", int(::getpid()));
  const std::string userB = base::Sprintf("ps%db", int(::getpid()));
  std::vector<std::string> made;
  struct Cleanup {
    std::vector<std::string>& users;
    ~Cleanup() {
      for (const auto& u : users) Sh("userdel " + u + " 2>/dev/null");
    }
  } cleanup{made};
  for (const std::string& u : {userA, userB}) {
    int rc = 0;
    std::string out = Sh("useradd -r -M -s /usr/sbin/nologin " + u + " 2>&1", &rc);
    ASSERT_EQ(rc, 0) << out;
    made.push_back(u);
  }

  // A user's session: a VAV-bus watch held open, as the tray GUI holds one, reconnecting when
  // the daemon ends it.
  auto session = [&](const std::string& user) {
    return testing::nettest::StartHere(base::Sprintf(
        "for i in $(seq 300); do setpriv --reuid=%s --regid=%s --clear-groups curl -sN "
        "--max-time 120 --unix-socket '%s' http://larkspire-localapi/localapi/v0/watch-vav-bus; "
        "sleep 0.2; done",
        user, user, n.Pipe()));
  };
  // user's request, retried while the daemon is still held by the user before.
  auto asUser = [&](const std::string& user, const std::string& args, const std::string& path) {
    Answer a;
    WaitFor(
        [&] {
          a = Call(n, user, args, path);
          return a.code != 0 && a.body.find("in use") == std::string::npos;
        },
        20 * base::Second);
    return a;
  };

  auto sessionA = session(userA);
  const std::string up = base::Sprintf(
      R"({"AuthKey":"%s","UpdatePrefs":{"ControlURL":"%s","WantRunning":true,"Hostname":"pu"}})",
      m.AuthKey(), m.ControlURL());
  ASSERT_EQ(asUser(userA, JSONArgs(up), "start").code, 204);
  ASSERT_EQ(asUser(userA, "-X POST", "login-interactive").code, 204);
  ASSERT_TRUE(m.PushRelayMap(n));
  ASSERT_TRUE(WaitFor([&] { return n.Status(".BackendState") == "Running"; })) << n.Log();
  const std::string idA = Jq(asUser(userA, "", "ostrel/profiles").body, ".current");
  ASSERT_FALSE(idA.empty());
  const std::string stored = base::Sprintf(
      R"({"panel_url":"%s","device_id":"dev-a","device_token":"bwdt-a-secret","client":"gui"})",
      panel.URL());
  ASSERT_EQ(asUser(userA, JSONArgs(stored), "ostrel/device").code, 204);
  const std::string file = n.Root() + "/state/ostrel-devices/" + idA + ".json";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(Sh("setpriv --reuid=" + userB + " --regid=" + userB + " --clear-groups cat " + file +
               " >/dev/null 2>&1 || echo refused"),
            "refused")
      << "the token file is not readable by another user";
  sessionA->Stop();
  ASSERT_TRUE(WaitFor([&] { return n.Status(".BackendState") != "Running"; })) << n.Log();

  auto sessionB = session(userB);
  Answer signOut = asUser(userB, "-X DELETE", "ostrel/device?profile=" + idA);
  EXPECT_EQ(signOut.code, 404) << signOut.body;
  EXPECT_EQ(signOut.body, "no such profile\n");
  Answer del = asUser(userB, "-X DELETE", "ostrel/profiles?id=" + idA);
  EXPECT_EQ(del.code, 404) << del.body;
  EXPECT_THAT(asUser(userB, "", "ostrel/profiles").body, Not(HasSubstr(idA)));
  Answer sw =
      asUser(userB, JSONArgs(base::Sprintf(R"({"id":"%s"})", idA)), "ostrel/profiles/switch");
  EXPECT_EQ(sw.code, 404) << sw.body;
  EXPECT_TRUE(std::filesystem::exists(file)) << "A's token survived B's requests";
  sessionB->Stop();

  Answer own = asUser(userA, "-X DELETE", "ostrel/device?profile=" + idA);
  EXPECT_EQ(own.code, 200) << own.body;
  EXPECT_EQ(Jq(own.body, ".was_signed_in"), "true");
  EXPECT_FALSE(std::filesystem::exists(file));
  Answer drop = asUser(userA, "-X DELETE", "ostrel/profiles?id=" + idA);
  EXPECT_EQ(drop.body, "{\"was_signed_in\":false,\"removed\":false}\n");
  EXPECT_EQ(Jq(asUser(userA, "", "ostrel/profiles").body, ".profiles | length"), "0");
}

}  // namespace
}  // namespace e2e
