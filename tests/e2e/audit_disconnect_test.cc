// A real ostreld under the always-on policy (with override by reason): a disconnect through the
// LocalAPI needs a reason, and one with a reason reaches the test coordination server as an
// audit transaction "DISCONNECT_NODE" carrying the time it was queued. One queued while the
// server refuses audit entries stays in the daemon's queue file through kill -9 and arrives
// after the restart.
#include <gtest/gtest.h>

#include <fstream>

#include "base/format.h"
#include "mesh_fixture.h"
#include "testing/testusers.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;

// A user of this machine for the test, removed with it. It is in the administrators' group,
// the only one besides root that may open the daemon's protected pipe.
struct TestUser {
  std::string name = base::Sprintf("audit%d", int(::getpid()));
  TestUser() {
    ::testing::SweepTestUsers("audit");
    Sh("useradd -M -G sudo -s /usr/sbin/nologin " + name + " 2>&1");
  }
  ~TestUser() { Sh("userdel " + name + " 2>/dev/null"); }
  bool Exists() const { return !Sh("id -u " + name + " 2>/dev/null").empty(); }
};

// A LocalAPI request as user over n's pipe (curl arguments, path under /localapi/v0/); the body
// and, on the last line, the status code.
std::string AsUser(const Node& n, const TestUser& u, const std::string& args,
                   const std::string& path) {
  return Sh(base::Sprintf(
      "setpriv --reuid=%s --regid=%s --init-groups curl -sS --max-time 10 -w '\\n%%{http_code}' "
      "--unix-socket '%s' %s http://larkspire-localapi/localapi/v0/%s",
      u.name, u.name, n.Pipe(), args, path));
}

// Whether an AsUser answer has a 2xx status.
bool OK(const std::string& out) {
  const size_t nl = out.rfind('\n');
  return nl != std::string::npos && out.compare(nl + 1, 1, "2") == 0 && out.size() == nl + 4;
}

// Sets WantRunning as user; a disconnect carries reason (base64, as the header wants) unless
// it is empty.
std::string SetWantRunning(const Node& n, const TestUser& u, bool on, const std::string& reason) {
  std::string hdr;
  if (!reason.empty()) {
    hdr = "-H \"X-Larkspire-Reason: $(printf %s '" + reason + "' | base64 -w0)\" ";
  }
  return AsUser(n, u,
                base::Sprintf("-X PATCH %s-d '{\"WantRunningSet\":true,\"WantRunning\":%s}'", hdr,
                              on ? "true" : "false"),
                "prefs");
}

// The server's audit records whose details mention what, as "Action|Details|Timestamp" lines.
std::string Received(const Mesh& m, const std::string& what) {
  return m.Admin("http://coord/audit | jq -r '.[] | select(.Details | contains(\"" + what +
                 "\")) | \"\\(.Action)|\\(.Details)|\\(.Timestamp)\"'");
}

// The enqueue times of the entries pending in the daemon's audit queue file.
std::string Pending(const Node& n) {
  return Sh("jq -r 'to_entries[] | select(.key | startswith(\"auditlog-\")) | .value' " + n.Root() +
            "/state/audit-log.json 2>/dev/null | base64 -d | jq -r '.[].TimeStamp'");
}

TEST(AuditDisconnect, ReachesTheServerAndSurvivesKill) {
  LK_MESH_REQUIRE("curl", "jq", "base64", "setpriv", "useradd");
  TestUser user;
  ASSERT_TRUE(user.Exists()) << "useradd " << user.name << " failed";
  Mesh m({.Tag = "audit", .Net = "10.74.1"});
  ASSERT_TRUE(m.Setup());
  Node* n = m.AddNode("alpha");
  const std::string policy = m.Dir() + "/syspolicy.json";
  std::ofstream(policy) << R"({"AlwaysOn.Enabled": true, "AlwaysOn.OverrideWithReason": true})";
  const std::string flags = "--syspolicy-file=" + policy;
  ASSERT_TRUE(n->Start(flags));
  // The user reaches the pipe below the node's root (the socket's own rights still apply).
  Sh(base::Sprintf("chmod o+x %s %s", m.Dir(), n->Root()));
  // The user logs in, so the profile is theirs; ForceDaemon keeps it after they leave.
  std::string out =
      AsUser(*n, user,
             base::Sprintf("-X POST -d '{\"AuthKey\":\"%s\",\"UpdatePrefs\":{\"ControlURL\":\"%s\","
                           "\"WantRunning\":true,\"ForceDaemon\":true,\"Hostname\":\"alpha\"}}'",
                           m.AuthKey(), m.ControlURL()),
             "start");
  ASSERT_TRUE(OK(out)) << out << "\n" << n->Log();
  out = AsUser(*n, user, "-X POST", "login-interactive");
  ASSERT_TRUE(OK(out)) << out << "\n" << n->Log();
  ASSERT_TRUE(m.PushRelayMap(*n));
  auto running = [&] {
    return nt::Eventually([&] { return n->Status(".BackendState") == "Running"; },
                          30 * base::Second);
  };
  ASSERT_TRUE(running()) << n->Log();

  // Always-on: no reason, no disconnect.
  out = SetWantRunning(*n, user, false, "");
  EXPECT_NE(out.find("disconnect not allowed: reason required"), std::string::npos) << out;

  const std::string before = Sh("date -u +%Y-%m-%dT%H:%M:%S");
  out = SetWantRunning(*n, user, false, "planned maintenance");
  const std::string after = Sh("date -u +%Y-%m-%dT%H:%M:%S");
  ASSERT_TRUE(OK(out)) << out << "\n" << n->Log();
  std::string got;
  ASSERT_TRUE(nt::Eventually([&] { return !(got = Received(m, "planned maintenance")).empty(); },
                             20 * base::Second))
      << n->Log() << "\n"
      << m.CoordLog();
  // The profile (its login name) and the Windows user who disconnected it, with the reason.
  EXPECT_TRUE(got.starts_with("DISCONNECT_NODE|\"test@example.com\" is being disconnected by \""))
      << got;
  EXPECT_NE(got.find("\\\\" + user.name + "\": planned maintenance|"), std::string::npos) << got;
  // The enqueue time travels with the entry: the moment of the edit, not of the send.
  const std::string stamp = got.substr(got.rfind('|') + 1);
  EXPECT_GE(stamp, before) << got;
  EXPECT_LE(stamp.substr(0, after.size()), after) << got;

  // Back on; the server now refuses audit entries, so the next one waits in the queue file.
  out = SetWantRunning(*n, user, true, "");
  ASSERT_TRUE(OK(out)) << out;
  ASSERT_TRUE(running()) << n->Log();
  EXPECT_EQ(m.Admin("-X POST 'http://coord/audit/refuse?code=503'"), "{}");
  out = SetWantRunning(*n, user, false, "kill survivor");
  ASSERT_TRUE(OK(out)) << out << "\n" << n->Log();
  std::string queued;
  ASSERT_TRUE(nt::Eventually([&] { return !(queued = Pending(*n)).empty(); }, 10 * base::Second))
      << n->Log();
  // A send was refused by now; the entry is still queued.
  ASSERT_TRUE(nt::Eventually([&] { return Sh("grep -c 'retrying after' " + n->LogPath()) != "0"; },
                             10 * base::Second))
      << n->Log();
  EXPECT_EQ(Pending(*n), queued);
  n->Kill();
  EXPECT_TRUE(Received(m, "kill survivor").empty());

  EXPECT_EQ(m.Admin("-X POST 'http://coord/audit/refuse?code=0'"), "{}");
  ASSERT_TRUE(n->Start(flags));
  // The stored profile stays off; turning it on starts its coordination client, whose logger
  // finds the entry in the queue file and sends it.
  out = SetWantRunning(*n, user, true, "");
  ASSERT_TRUE(OK(out)) << out << "\n" << n->Log();
  ASSERT_TRUE(nt::Eventually([&] { return !(got = Received(m, "kill survivor")).empty(); },
                             30 * base::Second))
      << n->Log() << "\n"
      << m.CoordLog();
  EXPECT_TRUE(got.starts_with("DISCONNECT_NODE|")) << got;
  EXPECT_EQ(got.substr(got.rfind('|') + 1), queued) << got;
  EXPECT_TRUE(nt::Eventually([&] { return Pending(*n).empty(); }, 10 * base::Second));
}

}  // namespace
}  // namespace e2e
