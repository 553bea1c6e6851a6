// Completion of host arguments against a real daemon: nc and ping offer the peers' DNS names,
// through the request protocol and through fish and bash with the generated scripts; switch
// offers the profiles.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/format.h"
#include "mesh_fixture.h"
#include "testing/testusers.h"

namespace {

class OstrelComplete : public ::testing::Test {
 protected:
  void SetUp() override {
    LK_MESH_REQUIRE("jq");
    ASSERT_TRUE(m_.Setup());
    nodes_ = m_.AddNodes(2);
    ASSERT_TRUE(m_.UpAll());
  }

  // A shell command line run with ostrel on PATH and pointed at node n's daemon.
  std::string Run(const e2e::Node& n, const std::string& cmd, int* rc = nullptr) {
    const std::string bin = e2e::BinPath("ostrel");
    const std::string dir = bin.substr(0, bin.rfind('/'));
    return e2e::Sh(base::Sprintf("env LK_WINAPI_ROOT='%s' LK_DEBUG_FAKE_IPC_VERSION='%s' "
                                 "PATH='%s':/usr/bin:/bin HOME='%s' %s",
                                 n.Root(), n.Status(".Version"), dir, n.Root(), cmd),
                   rc);
  }

  e2e::Mesh m_{{.Tag = "h8a", .Net = "10.88.1"}};
  std::vector<e2e::Node*> nodes_;
};

TEST_F(OstrelComplete, HostArgumentsOfferPeerNames) {
  e2e::Node& a = *nodes_[0];
  ASSERT_EQ(a.Status(".Peer | length"), "1");
  std::string name = a.Status(".Peer[].DNSName");
  ASSERT_TRUE(name.ends_with(".")) << name;
  name.pop_back();

  // Without flag names, an empty word gets only the peers.
  int rc = -1;
  EXPECT_EQ(Run(a, "ostrel completion __complete --flags=false -- ping ''", &rc), name + "\n:4");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Run(a, "ostrel completion __complete -- NC ''", &rc), name + "\n:4");
  // A later argument: nothing, and no file names.
  EXPECT_EQ(Run(a, "ostrel completion __complete -- nc " + name + " ''", &rc), ":4");
  EXPECT_EQ(Run(a, "ostrel completion __complete --flags=false -- ping -c 3 ''", &rc),
            name + "\n:4");
  // A word with dashes gets the flags and the peers together.
  const std::string flags = Run(a, "ostrel completion __complete --descs=false -- ping --v", &rc);
  EXPECT_EQ(flags, "--verbose\n" + name + "\n:4");

  if (e2e::Sh("command -v fish") != "") {
    EXPECT_EQ(Run(a,
                  "fish --no-config -c \"ostrel completion fish --flags=false | source; complete "
                  "-C 'ostrel "
                  "ping '\""),
              name);
  }
  if (e2e::Sh("test -f /usr/share/bash-completion/bash_completion && echo y") == "y") {
    const std::string script = a.Root() + "/complete.bash";
    std::ofstream(script) << "source /usr/share/bash-completion/bash_completion\n"
                             "source <(ostrel completion bash --flags=false)\n"
                             "COMP_LINE='ostrel ping '; COMP_POINT=12\n"
                             "COMP_WORDS=(ostrel ping ''); COMP_CWORD=2\n"
                             "__ostrel_complete\n"
                             "printf '%s|' \"${COMPREPLY[@]}\"\n";
    EXPECT_EQ(Run(a, "bash --norc --noprofile " + script), name + "|");
  }
}

// switch: a command name completed from its first letters, then the profiles: each ID, then each
// network name, then each account name, a value given once, through the protocol and the shells.
TEST_F(OstrelComplete, SwitchOffersTheProfiles) {
  e2e::Node& a = *nodes_[0];
  auto api = [&](const std::string& expr) {
    return e2e::Sh(
        base::Sprintf("curl -s --max-time 5 --unix-socket '%s' "
                      "http://larkspire-localapi/localapi/v0/profiles/current | jq -r '%s'",
                      a.Pipe(), expr));
  };
  const std::string id = api(".ID"), net = api(".NetworkProfile.DomainName"), acct = api(".Name");
  ASSERT_FALSE(id.empty());
  const std::string desc = base::Sprintf("\tid: %s, Network: %s, account: %s", id, net, acct);
  std::string want;
  for (const std::string& v : {id, net, acct}) {
    if (!v.empty() && want.find(v + "\t") == std::string::npos) want += v + desc + "\n";
  }
  int rc = -1;
  // The subcommand first, then the profiles.
  EXPECT_EQ(Run(a, "ostrel completion __complete --flags=false -- switch ''", &rc),
            "remove\tSign out of a Network and forget it\n" + want + ":4");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Run(a, "ostrel completion __complete --descs=false -- sw", &rc), "switch\n:0");

  if (e2e::Sh("test -f /usr/share/bash-completion/bash_completion && echo y") == "y") {
    const std::string script = a.Root() + "/switch.bash";
    std::ofstream(script) << "source /usr/share/bash-completion/bash_completion\n"
                             "source <(ostrel completion bash --flags=false)\n"
                             "COMP_LINE='ostrel sw'; COMP_POINT=9\n"
                             "COMP_WORDS=(ostrel sw); COMP_CWORD=1\n"
                             "__ostrel_complete\n"
                             "printf '%s|' \"${COMPREPLY[@]}\"; echo\n"
                             "COMP_LINE='ostrel switch '; COMP_POINT=14\n"
                             "COMP_WORDS=(ostrel switch ''); COMP_CWORD=2\n"
                             "__ostrel_complete\n"
                             "printf '%s|' \"${COMPREPLY[@]}\"\n";
    // bash shows each candidate with its description: the first word is the value.
    std::string names = "remove|";
    for (const std::string& v : {id, net, acct})
      if (!v.empty() && names.find(v + "|") == std::string::npos) names += v + "|";
    const std::string got = Run(a, "bash --norc --noprofile " + script);
    ASSERT_TRUE(got.starts_with("switch|\n")) << got;
    std::string firstWords;
    std::istringstream items(got.substr(8));
    for (std::string item; std::getline(items, item, '|');) {
      firstWords += item.substr(0, item.find(' ')) + "|";
    }
    EXPECT_EQ(firstWords, names) << got;
  }
  if (e2e::Sh("command -v fish") != "") {
    EXPECT_EQ(Run(a,
                  "fish --no-config -c \"ostrel completion fish --flags=false | source; complete "
                  "-C 'ostrel switch ' | cut -f1 | head -1\""),
              id);
  }
}

// A local user that the daemon, running for another, refuses: the request fails in band, with
// the daemon's refusal as the error line.
TEST_F(OstrelComplete, RefusedUserGetsTheFailureInBand) {
  LK_MESH_REQUIRE("setpriv", "useradd");
  ::testing::SweepTestUsers("h8u");
  const std::string user = base::Sprintf("h8u%d", int(getpid()));
  struct Gone {
    std::string u;
    ~Gone() { e2e::Sh("userdel " + u + " 2>/dev/null"); }
  } gone{user};
  e2e::Sh("useradd -M -G sudo -s /usr/sbin/nologin " + user + " 2>&1");
  ASSERT_FALSE(e2e::Sh("id -u " + user + " 2>/dev/null").empty()) << "useradd " << user;
  e2e::Node& a = *nodes_[0];
  e2e::Sh(base::Sprintf("chmod o+x %s %s", m_.Dir(), a.Root()));
  const std::string errFile = m_.Dir() + "/refused.err";
  int rc = -1;
  const std::string out =
      Run(a,
          base::Sprintf("timeout 60 setpriv --reuid=%s --regid=%s --init-groups %s completion "
                        "__complete --flags=false -- ping '' 2>%s",
                        user, user, e2e::BinPath("ostrel"), errFile),
          &rc);
  EXPECT_EQ(out, ":1");
  EXPECT_EQ(rc, 1);
  const std::string err = e2e::Sh("cat " + errFile);
  EXPECT_TRUE(err.starts_with("completing ping args: 401 Unauthorized: ")) << err;
  EXPECT_NE(err.find(user), std::string::npos) << err;
}

}  // namespace
