// What a user meets on ostrel's command line against two real daemons, read from the real
// program's output: exit nodes (list, suggest, the IP-forwarding health and traffic to the hub's
// network through one), DNS queries answered from the mesh's own records, the netcheck report's
// lines, metrics written to a file, the refused web interface, a socket that nothing serves,
// names and addresses that are no peer, failures in the user's words, short pings and the file
// progress line, and ostrel ssh through the pipe's socket to a real sshd.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "mesh_fixture.h"
#include "ostrel_script.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;

class OstrelAnswers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (getuid() != 0 ||
        !MissingTools({"curl", "jq", "nft", "tmux", "sshd", "ssh-keygen", "tcpdump"}).empty())
      return;
    m_ = new Mesh({.Tag = "h7u", .Net = "10.87.23"});
    if (!m_->Setup()) return;
    a_ = m_->AddNode("alpha");
    b_ = m_->AddNode("bravo");
    ready_ = m_->UpAll();
  }
  static void TearDownTestSuite() {
    delete m_;
    m_ = nullptr;
  }
  void SetUp() override {
    LK_MESH_REQUIRE("curl", "jq", "nft", "tmux", "sshd", "ssh-keygen", "tcpdump");
    ASSERT_TRUE(ready_) << (m_ ? m_->Logs() : "no mesh");
  }

  // ostrel (args through sh) on n; with bounded, each run is cut at 30 s.
  static Outcome O(const Node& n, const std::string& args, bool bounded = true) {
    return Script(*m_, n, "$O " + args, n.Status(".Version"), bounded);
  }
  // Seconds that fn took.
  static double Took(const std::function<void()>& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  static inline Mesh* m_ = nullptr;
  static inline Node *a_ = nullptr, *b_ = nullptr;
  static inline bool ready_ = false;
};

// b offers an exit; a is offered it, lists it and reaches the hub's network through it once b
// shares that network (an exit alone leaves b's own network to b). A node that routes for peers
// through the kernel's forwarding says in its health when that is off.
TEST_F(OstrelAnswers, ExitNodeListSuggestTrafficAndForwardingHealth) {
  Node& a = *a_;
  Node& b = *b_;
  const std::string bip = b.MeshIP(), bname = DNSName(b);
  ASSERT_TRUE(m_->SetCapMap(b, R"({"suggest-exit-node":null})"));
  ASSERT_TRUE(b.AdvertiseExitNode(true));
  ASSERT_TRUE(nt::Eventually(
      [&] { return a.Status("[.Peer[]? | select(.ExitNodeOption)] | length") == "1"; },
      30 * base::Second))
      << m_->Logs();

  // One online candidate is the suggestion, though no relay report names a preferred region
  // (the test relay serves no STUN).
  Outcome o = O(a, "exit-node suggest");
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out, "Suggested exit node: " + bname +
                       ".\nTo accept this suggestion, use `ostrel set --exit-node=" + bname +
                       ".`.\n")
      << o.err;

  // Selected and online, though idle: "selected"; its row is found by its address.
  ASSERT_TRUE(a.UseExitNode(bip));
  auto statusCell = [&] {
    o = O(a, "exit-node list");
    std::istringstream in(o.out);
    for (std::string l; std::getline(in, l);) {
      if (l.find(" " + bip + " ") == std::string::npos) continue;
      std::istringstream f(l);
      std::vector<std::string> cells;
      for (std::string c; f >> c;) cells.push_back(c);
      std::string rest;
      for (size_t i = 4; i < cells.size(); i++) rest += (i > 4 ? " " : "") + cells[i];
      return rest;
    }
    return std::string("(no row) ") + o.out + o.err;
  };
  EXPECT_EQ(statusCell(), "selected") << a.Status(".Peer[] | [.Online, .Active]");

  // b shares the hub's network beside the exit: a's traffic to the hub crosses b end to end
  // (b's own stack dials it: no kernel forwarding needed, and none is on).
  const std::string net = m_->Options().Net;
  b.Run("sysctl -qw net.ipv4.ip_forward=0");
  o = O(b, "set --advertise-exit-node --advertise-routes=" + net + ".0/24");
  ASSERT_EQ(o.rc, 0) << o.err;
  ASSERT_TRUE(m_->ApproveRoutes(b));
  const std::string url = base::Sprintf("http://%s:%d/", m_->HubIP(), Mesh::kControlPort);
  auto fetch = [&] { return a.Run("curl -s -o /dev/null -m 3 -w '%{http_code}' " + url).second; };
  EXPECT_TRUE(nt::Eventually([&] { return fetch() != "000"; }, 30 * base::Second))
      << a.Run("ip route get " + m_->HubIP()).second << "\n"
      << b.Log(30);
  // The hub is reached from b's address: the connection went through b.
  auto cap =
      nt::Capture::Start(b.Ns(), "eth0", "tcp and dst port " + std::to_string(Mesh::kControlPort));
  ASSERT_TRUE(cap);
  EXPECT_NE(fetch(), "000");
  const std::string seen = Sh("tcpdump -nr " + cap->Stop() + " 2>/dev/null");
  EXPECT_NE(seen.find(b.LinkIP() + "."), std::string::npos) << seen;
  EXPECT_EQ(b.Status(".Health | join(\"\\n\")").find("IP forwarding"), std::string::npos)
      << b.Status(".Health");
  ASSERT_TRUE(a.UseExitNode(""));
  ASSERT_TRUE(b.AdvertiseExitNode(false));

  // Routed by the kernel, an exit needs its forwarding: off, the health says so; on, it clears.
  Node& c = *m_->AddNode("charlie");
  c.SetEnv("LK_DEBUG_NETSTACK_SUBNETS=false");
  c.Run("sysctl -qw net.ipv4.ip_forward=0 net.ipv6.conf.all.forwarding=0");
  ASSERT_TRUE(m_->UpWith(c, ""));
  ASSERT_TRUE(c.AdvertiseExitNode(true));
  auto forwardingWarned = [&] {
    return c.Status(".Health | join(\"\\n\")").find("IP forwarding is disabled") !=
           std::string::npos;
  };
  EXPECT_TRUE(nt::Eventually(forwardingWarned, 10 * base::Second)) << c.Status(".Health");
  c.Run("sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1");
  o = O(c, "set --advertise-exit-node --advertise-routes=" + net + ".0/24");
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_TRUE(nt::Eventually([&] { return !forwardingWarned(); }, 10 * base::Second))
      << c.Status(".Health");
  c.Stop();
}

// dns query: a mesh name answered from the resolver's own records, a single label under the
// search domain, and a refusal in the daemon's words.
TEST_F(OstrelAnswers, DNSQuerySourcesSearchDomainAndFailures) {
  Node& a = *a_;
  Node& b = *b_;
  const std::string bip = b.MeshIP(), bname = DNSName(b);
  Outcome o = O(a, "dns query " + bname);
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_NE(o.out.find("Answered by the internal resolver from its own records\n"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("Forwarding to resolver"), std::string::npos) << o.out;

  const std::string label = bname.substr(0, bname.find('.'));
  double secs = Took([&] { o = O(a, "dns query " + label); });
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_LT(secs, 5) << o.out;
  EXPECT_TRUE(std::regex_search(o.out, std::regex(bname + "\\. +[0-9]+ +ClassINET +TypeA +" + bip)))
      << o.out;

  // What the daemon refuses is said in its words, not as an HTTP status.
  o = O(a, "dns query " + bname + " XYZ");
  EXPECT_EQ(o.rc, 1) << o.out;
  EXPECT_EQ(o.err, "failed to query DNS: unknown DNS message type: XYZ\n");
}

// The report's lines carry a value each; the monitor's and the sockets' closing lines stay out.
TEST_F(OstrelAnswers, NetcheckLinesHaveValues) {
  Node& a = *a_;
  Outcome o = O(a, "netcheck");
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_TRUE(
      std::regex_search(o.out, std::regex("\n\t\\* MappingVariesByDestIP: (true|false|unknown)\n")))
      << o.out;
  EXPECT_TRUE(std::regex_search(o.out, std::regex("\n\t\\* PortMapping: [^ \n][^\n]*\n"))) << o.out;
  EXPECT_EQ(o.err, "");
  o = O(a, "netcheck --verbose");
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.err.find("ReadFrom"), std::string::npos) << o.err;
}

// metrics write and print name the same metrics; set --webclient=true changes nothing.
TEST_F(OstrelAnswers, MetricsWriteAndWebClient) {
  Node& a = *a_;
  const std::string file = m_->Dir() + "/metrics.prom";
  Outcome o = O(a, "metrics write " + q(file));
  ASSERT_EQ(o.rc, 0) << o.err;
  const std::string printed = m_->WriteFile("printed.prom", O(a, "metrics print").out);
  const std::string names = " | grep -v '^#' | grep -o '^[a-z_]*' | sort -u";
  EXPECT_EQ(Sh("cat " + q(file) + names), Sh("cat " + q(printed) + names));
  EXPECT_EQ(Sh("grep -c larkspire " + q(file)), "0") << Sh("grep larkspire " + q(file));
  EXPECT_NE(Sh("grep -c '^ostreld_' " + q(file)), "0");

  o = O(a, "set --webclient=true");
  EXPECT_EQ(o.rc, 1) << o.out;
  EXPECT_NE(o.err.find("not available"), std::string::npos) << o.err;
  EXPECT_EQ(o.out.find("Web interface"), std::string::npos) << o.out;
  EXPECT_EQ(Sh("printf %s " + q(a.API("GET", "prefs")) + " | jq .RunWebClient"), "false");
}

// A socket nothing serves: the answer at once, naming no other run's daemon and no TCP dial.
TEST_F(OstrelAnswers, SocketThatNothingServes) {
  Node& a = *a_;
  const std::string pipe = a.Pipe();
  const std::string absent = pipe.substr(0, pipe.rfind('/')) + "/brackwood%5Cnobody";
  for (const char* cmd : {"status", "whois 100.64.0.1"}) {
    Outcome o;
    const double secs = Took([&] { o = O(a, "--socket=" + q(absent) + " " + cmd); });
    EXPECT_EQ(o.rc, 1) << cmd;
    EXPECT_LT(secs, 2) << cmd << ": " << o.err;
    EXPECT_EQ(o.err.find("pid"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("tcp"), std::string::npos) << o.err;
  }
  Outcome o = O(a, "--socket=" + q(absent) + " whois 100.64.0.1");
  EXPECT_NE(o.err.find("dial pipe " + absent + ": "), std::string::npos) << o.err;
  // A socket file left behind, which nobody listens on, while the mesh's daemons run: none of
  // them is named.
  const std::string stale = pipe.substr(0, pipe.rfind('/')) + "/brackwood%5Cstale";
  ASSERT_EQ(Sh("python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' " +
               q(stale) + " && echo ok"),
            "ok");
  o = O(a, "--socket=" + q(stale) + " status");
  Sh("rm -f " + q(stale));
  EXPECT_EQ(o.rc, 1);
  EXPECT_EQ(o.err.find("appears to be running"), std::string::npos) << o.err;
}

// What is no peer fails at once, in the user's words; a peer's name works where an address does.
TEST_F(OstrelAnswers, NoPeerNamesAndAddressesAndFailureWords) {
  Node& a = *a_;
  Node& b = *b_;
  const std::string bname = DNSName(b), label = bname.substr(0, bname.find('.'));
  a.Run("printf x > " + q(m_->Dir() + "/x.txt"));
  const struct {
    std::string args, err;
  } cases[] = {
      {"ip nosuch", "no matching peer for \"nosuch\"\n"},
      {"ping -c 1 nosuch", "no matching peer for \"nosuch\"\n"},
      {"nc nosuch 80 </dev/null", "no matching peer for \"nosuch\"\n"},
      {"nc nosuch." + bname.substr(bname.find('.') + 1) + " 80 </dev/null",
       "no matching peer for \"nosuch." + bname.substr(bname.find('.') + 1) + "\"\n"},
      {"nc 100.64.0.99 80 </dev/null", "no matching peer\n"},
      {"file cp " + q(m_->Dir() + "/x.txt") + " nosuch:", "no matching peer for \"nosuch\"\n"},
  };
  for (const auto& c : cases) {
    Outcome o;
    const double secs = Took([&] { o = O(a, c.args); });
    EXPECT_EQ(o.rc, 1) << c.args;
    EXPECT_EQ(o.err, c.err) << c.args;
    EXPECT_LT(secs, 3) << c.args;
  }

  Outcome o = O(a, "whois " + label);
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_NE(o.out.find("  Name:"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(bname), std::string::npos) << o.out;
  o = O(a, "nc " + label + " 81 </dev/null");
  EXPECT_EQ(o.rc, 1);
  EXPECT_EQ(o.err, "cannot connect to " + label + " port 81: connection refused\n");
}

// A direct pong under a millisecond shows its microseconds; the progress line moves during a
// transfer and its rate is that of the transfer, not of a meter still warming up.
TEST_F(OstrelAnswers, ShortPingsAndFileProgress) {
  Node& a = *a_;
  Node& b = *b_;
  const std::string bip = b.MeshIP();
  ASSERT_TRUE(a.Ping(bip));
  Outcome o = O(a, "ping --until-direct=false -c 3 " + bip);
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out.find(" in 0s\n"), std::string::npos) << o.out;

  // Files go between devices that may share them.
  ASSERT_TRUE(m_->SetCapMap(a, R"({"https://larkspire.com/cap/file-sharing":null})"));
  ASSERT_TRUE(m_->SetCapMap(
      b, R"({"https://larkspire.com/cap/file-sharing":null,"suggest-exit-node":null})"));
  ASSERT_TRUE(
      nt::Eventually([&] { return O(a, "file cp --targets").out.find(bip) != std::string::npos; },
                     20 * base::Second))
      << O(a, "file cp --targets").err;
  const std::string va = a.Status(".Version");
  const std::string sock = m_->Dir() + "/tmux.sock", slow = m_->Dir() + "/slow.bin";
  a.Run("head -c 8000 /dev/urandom > " + q(slow));
  a.Run("tmux -S " + q(sock) + " -f /dev/null new-session -d -x 160 -y 10 " +
        q(ostrelEnv(a, va) + "LK_DEBUG_SLOW_PUSH=true $O file cp --update-interval=100ms " +
          q(slow) + " " + bip + ": ; echo cp-rc=$?; sleep 60"));
  std::vector<std::string> panes;
  std::string pane;
  EXPECT_TRUE(nt::Eventually(
      [&] {
        pane = a.Run("tmux -S " + q(sock) + " capture-pane -p").second;
        panes.push_back(pane);
        return pane.find("cp-rc=") != std::string::npos;
      },
      30 * base::Second))
      << pane;
  a.Run("tmux -S " + q(sock) + " kill-server");
  EXPECT_NE(pane.find("cp-rc=0"), std::string::npos) << pane;
  // A count between nothing and the whole file was shown while it went.
  bool between = false;
  const std::regex count("slow\\.bin +([0-9.]+)(B|KiB) ");
  for (const auto& p : panes) {
    std::smatch sm;
    if (!std::regex_search(p, sm, count)) continue;
    const std::string v = sm[1].str() + sm[2].str();
    between = between || (v != "0.00B" && v != "7.81KiB");
  }
  EXPECT_TRUE(between) << pane;
  // 4 KiB at once, then 1 KiB a second: about 2 KiB a second over the whole file.
  std::smatch sm;
  ASSERT_TRUE(std::regex_search(pane, sm, std::regex("7\\.81KiB +([0-9.]+)(B|KiB)/s"))) << pane;
  const double rate = std::stod(sm[1].str()) * (sm[2].str() == "KiB" ? 1024 : 1);
  // A meter still warming up showed about 1.1 KiB a second for it.
  EXPECT_GT(rate, 1536) << pane;
  EXPECT_LT(rate, 4000) << pane;
}

// ostrel ssh through a socket file whose name holds a %, to sshd on b's mesh address with its
// own host key, which a trusts as b's advertised key.
TEST_F(OstrelAnswers, SSHThroughThePipesSocket) {
  Node& a = *a_;
  Node& b = *b_;
  const std::string bip = b.MeshIP(), dir = m_->Dir() + "/ssh";
  ASSERT_EQ(Sh("mkdir -p " + q(dir) + " && chmod 700 " + q(dir) +
               " && ssh-keygen -q -t ed25519 -N '' -f " + q(dir + "/host") +
               " && ssh-keygen -q -t ed25519 -N '' -f " + q(dir + "/client") + " && cp " +
               q(dir + "/client.pub") + " " + q(dir + "/authorized_keys") + " && echo ok"),
            "ok");
  m_->WriteFile("ssh/sshd_config",
                base::Sprintf("Port 2222\nListenAddress %s\nHostKey %s/host\nAuthorizedKeysFile "
                              "%s/authorized_keys\nStrictModes no\nUsePAM no\nPermitRootLogin "
                              "yes\nPasswordAuthentication no\nPidFile %s/sshd.pid\n",
                              bip, dir, dir, dir));
  // sshd wants its privilege separation folder under /run: a /run of its own, in a mount
  // namespace of its own.
  auto sshd = b.Ns().Start(
      "exec unshare -m sh -c 'mount -t tmpfs none /run && mkdir /run/sshd && "
      "exec /usr/sbin/sshd -D -e -f " +
      dir + "/sshd_config'");
  ASSERT_TRUE(sshd);
  ASSERT_TRUE(nt::Eventually(
      [&] { return sshd->Output().find("Server listening on") != std::string::npos; },
      10 * base::Second))
      << sshd->Output();
  // b's host key as the coordination server would advertise it, pushed to a.
  const std::string hostKey = Sh("cut -d' ' -f1,2 " + q(dir + "/host.pub"));
  const std::string node = m_->Admin("http://coord/nodes | jq -c --arg k " + q(hostKey) +
                                     " '[.[] | select(.Node.Hostinfo.Hostname == \"bravo\") | "
                                     ".Node | .Hostinfo.sshHostKeys = [$k]]'");
  ASSERT_TRUE(m_->Push(a, "{\"PeersChanged\":" + node + "}")) << node;
  ASSERT_TRUE(nt::Eventually(
      [&] { return a.Status("[.Peer[] | .sshHostKeys // [] | length] | add") == "1"; },
      10 * base::Second))
      << a.Status(".Peer");

  Outcome o =
      O(a, "--socket=" + q(a.Pipe()) + " ssh root@" + bip + " -p 2222 -i " + q(dir + "/client") +
               " -o IdentitiesOnly=yes -o BatchMode=yes echo via-%-pipe");
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out, "via-%-pipe\n") << o.err;
}

}  // namespace
}  // namespace e2e
