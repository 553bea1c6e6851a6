// Ordinary local users against a daemon that root set up in server mode, as "./setup.sh run"
// does: two accounts made for the test (useradd, removed on every way out) talk to the node's
// pipe with curl and Python as themselves. None of them can take root's node down: a read-only
// request is refused and leaves the node Running with its TUN address, a reset of the
// authentication keeps the machine key, and a user's flood of idle connections does not keep
// root's requests from being answered; nor can a user who owns the current profile of a node
// not in server mode drop the machine key. Two users' logins on one daemon are two nodes at the
// coordination server, and a third user's ostrel up is told who holds the daemon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "base/format.h"
#include "mesh_fixture.h"
#include "testing/testusers.h"

namespace e2e {
namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

// Local accounts for one test, removed when it ends however it ends.
class LocalAccounts {
 public:
  explicit LocalAccounts(const std::vector<std::string>& names) {
    for (const auto& n : names) {
      int rc = 0;
      std::string out = Sh("useradd -r -M -s /usr/sbin/nologin " + n + " 2>&1", &rc);
      if (rc != 0) {
        ADD_FAILURE() << "useradd " << n << ": " << out;
        continue;
      }
      made_.push_back(n);
    }
  }
  ~LocalAccounts() {
    for (const auto& n : made_) Sh("userdel " + n + " 2>/dev/null");
  }
  LocalAccounts(const LocalAccounts&) = delete;
  LocalAccounts& operator=(const LocalAccounts&) = delete;

 private:
  std::vector<std::string> made_;
};

// What a LocalAPI request on a node's pipe got: status and body.
struct Answer {
  int code = 0;
  std::string body;
};

// A LocalAPI request on n's pipe as the local account user.
Answer As(const Node& n, const std::string& user, const std::string& args,
          const std::string& path) {
  std::string out = Sh(base::Sprintf(
      "setpriv --reuid=%s --regid=%s --clear-groups curl -sS --max-time 10 --unix-socket '%s' "
      "-w '\\n%%{http_code}' %s 'http://larkspire-localapi/localapi/v0/%s' 2>&1",
      user, user, n.Pipe(), args, path));
  size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return {0, out};
  return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
}

// A session of user on n's pipe: a VAV-bus watch, opened again when the daemon ends it (as the
// tray GUI does; a watch that came while another request was in flight is told the daemon is in
// use and ended once it is free), at most rounds times, until the returned process stops.
std::unique_ptr<testing::nettest::Proc> WatchAs(const Node& n, const std::string& user, int rounds,
                                                int maxSeconds) {
  return testing::nettest::StartHere(base::Sprintf(
      "for i in $(seq %d); do setpriv --reuid=%s --regid=%s --clear-groups curl -sN "
      "--max-time %d --unix-socket '%s' http://larkspire-localapi/localapi/v0/watch-vav-bus; "
      "sleep 0.2; done",
      rounds, user, user, maxSeconds, n.Pipe()));
}

// The IPv4 addresses on n's TUN device.
std::string TunAddrs(const Node& n) {
  return n.Run("ip -4 -o addr show dev " + n.Tun() + " | awk '{print $4}'").second;
}

// A fingerprint of the stored machine key; the key itself is never printed.
std::string MachineKeyHash(const Node& n) {
  return Sh("jq -er '._machinekey' '" + n.StateFile() + "' | sha256sum | cut -c1-16");
}

TEST(LocalUsers, UsersCannotTakeRootsServerModeNodeDown) {
  LK_MESH_REQUIRE("curl", "jq", "setpriv", "useradd", "userdel", "sha256sum");
  Mesh m({.Tag = "lusr", .Net = "10.76.7"});
  ASSERT_TRUE(m.Setup());
  Node& n = *m.AddNode("rootnode");
  ASSERT_TRUE(m.UpAll());  // root's node: started with ForceDaemon, logged in, Running
  // Local users reach the pipe as they would below /run: only the scratch directory is private.
  ASSERT_EQ(Sh("chmod 0711 " + m.Dir() + " && echo ok"), "ok");
  ::testing::SweepTestUsers("lu");
  const std::string userA = base::Sprintf("lu%da", int(::getpid()));
  const std::string userB = base::Sprintf("lu%db", int(::getpid()));
  LocalAccounts accounts({userA, userB});
  ASSERT_FALSE(testing::Test::HasFailure());

  const std::string addrs = TunAddrs(n);
  ASSERT_THAT(addrs, HasSubstr(n.MeshIP()));
  const std::string key = MachineKeyHash(n);
  ASSERT_EQ(key.size(), 16u) << "no machine key stored";
  auto expectRefused = [&](const Answer& a, const std::string& user) {
    EXPECT_EQ(a.code, 401) << a.body;
    EXPECT_THAT(a.body, StartsWith(R"(Larkspire running in server mode ("NT AUTHORITY\\SYSTEM"); )"
                                   R"(connection from ")"));
    EXPECT_THAT(a.body, EndsWith("\\\\" + user + "\" not allowed\n"));
  };
  auto expectUp = [&](const char* after) {
    EXPECT_EQ(n.Status(".BackendState"), "Running") << after << "\n" << n.Log();
    EXPECT_EQ(TunAddrs(n), addrs) << after;
  };

  // A read-only request, and a reset of the authentication: refused, and nothing changes.
  expectRefused(As(n, userB, "", "status"), userB);
  expectUp("B's status");
  expectRefused(As(n, userB, "-X POST", "reset-auth"), userB);
  EXPECT_EQ(MachineKeyHash(n), key) << "the machine key changed";
  expectUp("B's reset-auth");
  EXPECT_EQ(Sh("grep -c 'disconnecting Larkspire' " + n.LogPath()), "0") << n.Log();

  // B opens 300 connections and sends nothing on them: the daemon keeps a few dozen of B's,
  // closes the others at once, and answers root and A all the while.
  const std::string script = base::Sprintf(
      "import socket, time, select\n"
      "ss = []\n"
      "for i in range(300):\n"
      "    s = socket.socket(socket.AF_UNIX); s.connect('%s'); ss.append(s)\n"
      "time.sleep(1)\n"
      "r, _, _ = select.select(ss, [], [], 0)\n"
      "closed = sum(1 for s in r if s.recv(1, socket.MSG_DONTWAIT) == b'')\n"
      "print('open=%%d' %% (len(ss) - closed), flush=True)\n"
      "time.sleep(4)\n",
      n.Pipe());
  FILE* flood = popen(base::Sprintf("setpriv --reuid=%s --regid=%s --clear-groups timeout 30 "
                                    "/usr/bin/python3 -c \"%s\" 2>&1",
                                    userB, userB, script)
                          .c_str(),
                      "r");
  ASSERT_NE(flood, nullptr);
  char line[256] = {};
  const std::string held = fgets(line, sizeof line, flood) ? line : "";
  int answered = 0;
  for (int i = 0; i < 20; i++) answered += n.Status(".BackendState") == "Running";
  const Answer a = As(n, userA, "", "status");
  pclose(flood);
  EXPECT_EQ(held, "open=64\n");
  EXPECT_EQ(answered, 20) << n.Log();
  expectRefused(a, userA);
  expectUp("B's connections");
}

// Two users log in on one daemon that is not in server mode, each while a session of theirs
// (a VAV-bus watch, as the tray GUI holds) is open: each login is a node of its own at the
// coordination server, and the first user's coming back finds that user's node again.
TEST(LocalUsers, TwoUsersLoginsOnOneDaemonAreTwoNodes) {
  LK_MESH_REQUIRE("curl", "jq", "setpriv", "useradd", "userdel");
  Mesh m({.Tag = "lprf", .Net = "10.76.8"});
  ASSERT_TRUE(m.Setup());
  Node& n = *m.AddNode("shared");
  ASSERT_TRUE(n.Start());
  ASSERT_EQ(Sh("chmod 0711 " + m.Dir() + " && echo ok"), "ok");
  ::testing::SweepTestUsers("lp");
  const std::string userA = base::Sprintf("lp%da", int(::getpid()));
  const std::string userB = base::Sprintf("lp%db", int(::getpid()));
  LocalAccounts accounts({userA, userB});
  ASSERT_FALSE(testing::Test::HasFailure());

  // A session of user (root's status polls here are the requests a watch may meet in flight).
  auto session = [&](const std::string& user) { return WatchAs(n, user, 300, 120); };
  // Waits until the node runs as node id (any node when empty); its ID.
  auto waitRunning = [&](const std::string& id) {
    std::string state, self;
    for (int i = 0; i < 600; i++) {
      state = n.Status(".BackendState");
      self = n.Status(".Self.ID");
      if (state == "Running" && (id.empty() || self == id)) return self;
      usleep(100 * 1000);
    }
    ADD_FAILURE() << "not Running as " << id << " but " << state << " as " << self << "\n"
                  << n.Log();
    return std::string();
  };
  // Waits until the daemon has seen a stopped session go: the node leaves that user's profile.
  // The next user's connection would otherwise race the release and be told the daemon is in use.
  auto waitLeft = [&] {
    for (int i = 0; i < 100; i++) {
      if (n.Status(".BackendState") != "Running") return;
      usleep(100 * 1000);
    }
    ADD_FAILURE() << "the node still runs after its user left\n" << n.Log();
  };
  auto logIn = [&](const std::string& user) {
    const std::string up = base::Sprintf(
        R"({"AuthKey":"%s","UpdatePrefs":{"ControlURL":"%s","WantRunning":true,"Hostname":"%s"}})",
        m.AuthKey(), m.ControlURL(), n.Name());
    EXPECT_EQ(As(n, user, "-X POST -H 'Content-Type: application/json' --data-binary '" + up + "'",
                 "start")
                  .code,
              204);
    EXPECT_EQ(As(n, user, "-X POST", "login-interactive").code, 204);
  };

  auto sessionA = session(userA);
  logIn(userA);
  ASSERT_TRUE(m.PushRelayMap(n));
  const std::string idA = waitRunning("");
  ASSERT_FALSE(idA.empty());
  const std::string ipA = n.MeshIP();
  sessionA->Stop();  // A leaves: no server mode, so the node leaves A's profile
  waitLeft();

  auto sessionB = session(userB);
  logIn(userB);
  ASSERT_TRUE(m.PushRelayMap(n));
  const std::string idB = waitRunning("");
  EXPECT_NE(idB, idA);
  EXPECT_NE(n.MeshIP(), ipA);
  sessionB->Stop();
  waitLeft();

  // A comes back: A's own node again, without a new login.
  sessionA = session(userA);
  EXPECT_EQ(waitRunning(idA), idA);
  EXPECT_EQ(n.MeshIP(), ipA);
}

// On a daemon that is not in server mode, a user who logged in and owns the current profile
// still may not reset the authentication: the machine key is every profile's, and only root
// (LocalSystem) may drop it.
TEST(LocalUsers, ResetAuthNeedsLocalSystemOrAnAdmin) {
  LK_MESH_REQUIRE("curl", "jq", "setpriv", "useradd", "userdel", "sha256sum");
  Mesh m({.Tag = "fx1", .Net = "10.78.40"});
  ASSERT_TRUE(m.Setup());
  Node& n = *m.AddNode("owned");
  ASSERT_TRUE(n.Start());
  ASSERT_EQ(Sh("chmod 0711 " + m.Dir() + " && echo ok"), "ok");
  const std::string user = base::Sprintf("fx%da", int(::getpid()));
  LocalAccounts accounts({user});
  ASSERT_FALSE(testing::Test::HasFailure());

  // The user's session and login: the current profile is the user's own.
  auto session = WatchAs(n, user, 100, 60);
  const std::string up = base::Sprintf(
      R"({"AuthKey":"%s","UpdatePrefs":{"ControlURL":"%s","WantRunning":true,"Hostname":"%s"}})",
      m.AuthKey(), m.ControlURL(), n.Name());
  Answer started;
  ASSERT_TRUE(testing::nettest::Eventually(
      [&] {
        started =
            As(n, user, "-X POST -H 'Content-Type: application/json' --data-binary '" + up + "'",
               "start");
        return started.code == 204;
      },
      20 * base::Second))
      << started.code << " " << started.body << "\n"
      << n.Log();
  EXPECT_EQ(As(n, user, "-X POST", "login-interactive").code, 204);
  ASSERT_TRUE(m.PushRelayMap(n));
  std::string key;
  ASSERT_TRUE(testing::nettest::Eventually(
      [&] {
        key = MachineKeyHash(n);
        return n.Status(".BackendState") == "Running";
      },
      30 * base::Second))
      << n.Log();
  ASSERT_EQ(key.size(), 16u) << "no machine key stored";

  const Answer a = As(n, user, "-X POST", "reset-auth");
  EXPECT_EQ(a.code, 403) << a.body;
  EXPECT_EQ(a.body, "reset-auth modify access denied\n");
  EXPECT_EQ(MachineKeyHash(n), key) << "the machine key changed";
  EXPECT_EQ(n.Status(".BackendState"), "Running") << n.Log();
  session->Stop();
}

// While user B's session holds a daemon that is not in server mode, user C's ostrel up is refused
// with the daemon's in-use text naming B, in the product's words, and exits 1.
TEST(LocalUsers, AnotherUsersUpIsToldTheDaemonIsInUse) {
  LK_MESH_REQUIRE("curl", "setpriv", "useradd", "userdel");
  Mesh m({.Tag = "linu", .Net = "10.76.10", .Relay = false});
  ASSERT_TRUE(m.Setup());
  Node& n = *m.AddNode("held");
  ASSERT_TRUE(n.Start());
  ASSERT_EQ(Sh("chmod 0711 " + m.Dir() + " && echo ok"), "ok");
  ::testing::SweepTestUsers("li");
  const std::string userB = base::Sprintf("li%db", int(::getpid()));
  const std::string userC = base::Sprintf("li%dc", int(::getpid()));
  LocalAccounts accounts({userB, userC});
  ASSERT_FALSE(testing::Test::HasFailure());

  auto watchB = WatchAs(n, userB, 100, 60);
  const std::string prefix = "Larkspire already in use by ";
  Answer refused;
  ASSERT_TRUE(testing::nettest::Eventually(
      [&] {
        refused = As(n, userC, "", "status");
        return refused.body.starts_with(prefix);
      },
      20 * base::Second))
      << refused.code << " " << refused.body << "\n"
      << n.Log();
  EXPECT_EQ(refused.code, 401);
  const std::string holder = refused.body.substr(prefix.size());  // "HOST\\B, pid N\n"
  const size_t sep = holder.find("\\" + userB + ", pid ");
  ASSERT_TRUE(sep != std::string::npos && sep > 0 && holder.ends_with("\n")) << holder;
  EXPECT_GT(std::atoi(holder.c_str() + sep + userB.size() + 7), 0) << holder;

  // A bare up first asks for the Panel device record; an up with a coordination server goes
  // straight to the engine's status read, whose failure names an ostreld process found (some
  // daemon's pid, shown here as N).
  const std::string inUse = "401 Unauthorized: Ostrel already in use by " + holder;
  const struct {
    std::string arg, want;
  } rows[] = {
      {"", "ostreld: " + inUse},
      {"--login-server=" + m.ControlURL(),
       "failed to connect to local ostreld (which appears to be running as ostreld, pid N). Got "
       "error: " +
           inUse},
  };
  const std::string version = n.Status(".Version");
  for (const auto& r : rows) {
    const std::string cmd = base::Sprintf(
        "setpriv --reuid=%s --regid=%s --clear-groups env -i LK_WINAPI_ROOT='%s' "
        "PATH=/usr/bin:/bin USER=%s LK_DEBUG_FAKE_IPC_VERSION='%s' '%s' up %s",
        userC, userC, n.Root(), userC, version, BinPath("ostrel"), r.arg);
    int rc = -1;
    const std::string err = Sh(cmd + " 2>&1 >/dev/null </dev/null", &rc) + "\n";
    EXPECT_EQ(rc, 1) << cmd << "\n" << err;
    EXPECT_EQ(std::regex_replace(err, std::regex(", pid [0-9]+\\)"), ", pid N)"), r.want) << cmd;
  }
  watchB->Stop();
}

}  // namespace
}  // namespace e2e
