// Two real ostreld processes, each in a network namespace of its own with its own stand-in root,
// state directory and TUN, and the test coordination server on a bridge between them. Both log
// in with an auth key through the LocalAPI on their pipes (curl --unix-socket), and a ping from
// A's namespace reaches B's mesh address through the tunnel: on the wire only WireGuard passes.
// Then A is killed with SIGKILL at random moments while preference edits run, and restarted:
// its state file stays whole and holds the last edit acknowledged or the one in flight.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "base/format.h"
#include "testing/nettest/nettest.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;
using namespace std::chrono_literals;

constexpr const char* kHubIP = "10.83.0.1";
const char* const kLinkIP[2] = {"10.83.0.2", "10.83.0.3"};
const char* const kHost[2] = {"alpha", "bravo"};

std::string bin(const std::string& name) { return std::string(LK_BINDIR) + "/" + name; }

// Runs cmd in the test's own namespace; its output, trimmed.
std::string sh(const std::string& cmd, int* rc = nullptr) {
  auto [status, out] = nt::Shell(cmd);
  if (rc) *rc = status;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// One daemon: its namespace, stand-in root and process.
struct Daemon {
  std::unique_ptr<nt::Netns> ns;
  std::string root, tun;
  std::unique_ptr<nt::Proc> proc;

  std::string Pipe() const { return root + "/pipe-protected/brackwood%5Cbrackwoodd"; }
  std::string StateFile() const { return root + "/state/larkspired.state"; }

  void Start() {
    proc =
        ns->Start(base::Sprintf("exec env LK_WINAPI_ROOT=%s LK_DEBUG_USE_VARU_HTTP=true %s "
                                "--tun=%s --statedir=%s/state --port=41641 >>%s/log 2>&1",
                                root, bin("ostreld"), tun, root, root));
  }
  // A LocalAPI request through the pipe: "-X METHOD" and data as curl takes them.
  std::string API(const std::string& method, const std::string& path, const std::string& body = "",
                  int* rc = nullptr) const {
    std::string cmd = base::Sprintf(
        "curl -sS --max-time 10 --unix-socket '%s' -X %s http://larkspire-localapi/localapi/v0/%s",
        Pipe(), method, path);
    if (!body.empty())
      cmd += " -H 'Content-Type: application/json' --data-binary @- <<'EOF'\n" + body + "\nEOF";
    return sh(cmd, rc);
  }
  // A field of the status answer, as jq prints it (raw).
  std::string Status(const std::string& jqExpr) const {
    return sh(
        base::Sprintf("curl -s --max-time 5 --unix-socket '%s' "
                      "http://larkspire-localapi/localapi/v0/status 2>/dev/null | "
                      "jq -r '%s' 2>/dev/null",
                      Pipe(), jqExpr));
  }
  std::string Log() const { return sh("tail -n 60 " + root + "/log"); }
};

class DaemonMesh : public ::testing::Test {
 protected:
  void SetUp() override {
    LK_NETTEST_REQUIRE_ROOT();
    for (const char* tool : {"curl", "jq", "tshark", "ping"}) {
      if (sh(std::string("command -v ") + tool).empty()) GTEST_SKIP() << "skipped: needs " << tool;
    }
    hub_ = nt::Netns::New("dmnh");
    ASSERT_TRUE(hub_);
    nt::Bridge(*hub_, "br0");
    hub_->MustRun(base::Sprintf("ip addr add %s/24 dev br0", kHubIP));
    tmp_ = sh("mktemp -d /tmp/daemon-e2e-XXXXXX");
    ASSERT_FALSE(tmp_.empty());
    for (int i = 0; i < 2; i++) {
      d_[i].ns = nt::Netns::New("dmn" + std::string(1, char('a' + i)));
      ASSERT_TRUE(d_[i].ns);
      nt::Attach(*hub_, "br0", *d_[i].ns, "eth0", std::string(kLinkIP[i]) + "/24");
      d_[i].ns->MustRun(base::Sprintf("ip route add default via %s", kHubIP));
      d_[i].root = tmp_ + "/" + kHost[i];
      d_[i].tun = base::Sprintf("dmn%d%c", int(::getpid() % 100000), char('a' + i));
      std::filesystem::create_directories(d_[i].root);
    }
    coord_ = hub_->Start(base::Sprintf("exec %s --listen %s:8080 --admin-socket %s/admin.sock",
                                       bin("ostrel-testcoord"), kHubIP, tmp_));
    ASSERT_TRUE(nt::Eventually([&] { return std::filesystem::exists(tmp_ + "/admin.sock"); },
                               10 * base::Second))
        << coord_->Output();
    // Every node may reach every other.
    Admin(
        "-X POST --data-binary "
        "'[{\"SrcIPs\":[\"*\"],\"DstPorts\":[{\"IP\":\"*\",\"Ports\":{\"First\":0,"
        "\"Last\":65535}}]}]' http://coord/packetfilter");
    // The test relay, the nodes' home region: with a relay map they look for their endpoints.
    relay_ = hub_->Start(
        base::Sprintf("exec %s --plain --listen %s:8443", bin("ostrel-testvaru"), kHubIP));
  }

  // A request to the coordination server's admin API; its answer.
  std::string Admin(const std::string& curlArgs) {
    return sh(base::Sprintf("curl -sS --unix-socket %s/admin.sock %s", tmp_, curlArgs));
  }

  // Sends the relay map to every node the coordination server knows, once n are known.
  void PushRelayMap(int n) {
    ASSERT_TRUE(
        nt::Eventually([&] { return Admin("http://coord/nodes | jq length") == std::to_string(n); },
                       30 * base::Second));
    const std::string m = base::Sprintf(
        R"({"VARUMap":{"Regions":{"1":{"RegionID":1,"RegionCode":"e2e","Nodes":[{"Name":"1a",)"
        R"("RegionID":1,"HostName":"%s","IPv4":"%s","IPv6":"none","STUNPort":-1,)"
        R"("VARUPort":8443}]}}}})",
        kHubIP, kHubIP);
    for (const auto& machine : {0, 1}) {
      const std::string mk =
          Admin(base::Sprintf("http://coord/nodes | jq -r '.[%d].Node.Machine'", machine));
      Admin("-X POST --data-binary '" + m + "' 'http://coord/push?machine=" + mk + "'");
    }
  }

  void TearDown() override {
    for (auto& d : d_) d.proc.reset();
    coord_.reset();
    relay_.reset();
    for (auto& d : d_) d.ns.reset();
    hub_.reset();
    if (!tmp_.empty()) std::filesystem::remove_all(tmp_);
  }

  std::string AuthKey() { return Admin("-X POST http://coord/authkey | jq -r .AuthKey"); }

  // Starts the daemon and waits for its pipe.
  void Boot(Daemon& d) {
    d.Start();
    ASSERT_TRUE(
        nt::Eventually([&] { return !d.proc->Running() || !d.Status(".BackendState").empty(); },
                       30 * base::Second))
        << d.Log();
    ASSERT_TRUE(d.proc->Running()) << d.Log();
  }

  // Start with the auth key and the control URL, then the interactive login that the key
  // answers, as the command line's "up" does.
  void Up(Daemon& d, const std::string& host, const std::string& key) {
    int rc = 0;
    std::string out = d.API(
        "POST", "start",
        base::Sprintf(R"({"AuthKey":"%s","UpdatePrefs":{"ControlURL":)"
                      R"("http://%s:8080","WantRunning":true,"ForceDaemon":true,"Hostname":"%s"}})",
                      key, kHubIP, host),
        &rc);
    ASSERT_EQ(rc, 0) << out;
    out = d.API("POST", "login-interactive", "", &rc);
    ASSERT_EQ(rc, 0) << out;
  }

  // The first mesh address of d, once it has one.
  std::string MeshIP(Daemon& d) {
    std::string ip;
    EXPECT_TRUE(nt::Eventually(
        [&] {
          ip = d.Status(".Self.LarkspireIPs[0] // empty");
          return !ip.empty() && ip.find('.') != std::string::npos;
        },
        30 * base::Second))
        << d.Log();
    return ip;
  }

  std::unique_ptr<nt::Netns> hub_;
  std::unique_ptr<nt::Proc> coord_, relay_;
  Daemon d_[2];
  std::string tmp_;
};

TEST_F(DaemonMesh, TwoDaemonsPingThroughTheTunnelAndSurviveKills) {
  const std::string key = AuthKey();
  ASSERT_TRUE(key.starts_with("lkauth-")) << key;
  for (int i = 0; i < 2; i++) {
    ASSERT_NO_FATAL_FAILURE(Boot(d_[i]));
    ASSERT_NO_FATAL_FAILURE(Up(d_[i], kHost[i], key));
  }
  ASSERT_NO_FATAL_FAILURE(PushRelayMap(2));
  for (auto& d : d_) {
    EXPECT_TRUE(
        nt::Eventually([&] { return d.Status(".BackendState") == "Running"; }, 30 * base::Second))
        << d.Log();
  }
  const std::string ipB = MeshIP(d_[1]);
  ASSERT_FALSE(ipB.empty());
  ASSERT_FALSE(MeshIP(d_[0]).empty());
  // A sees B as a peer before it pings.
  ASSERT_TRUE(nt::Eventually(
      [&] { return d_[0].Status("[.Peer[]? | select(.HostName == \"bravo\")] | length") == "1"; },
      30 * base::Second))
      << d_[0].Log();

  auto cap = nt::Capture::Start(*d_[0].ns, "eth0", "udp");
  ASSERT_TRUE(cap);
  int rc = -1;
  std::string out;
  // The first echo waits for the WireGuard handshake, which retries every 5 s.
  nt::Eventually([&] { return d_[0].ns->Run("ping -c 1 -W 1 " + ipB).first == 0; },
                 30 * base::Second);
  std::tie(rc, out) = d_[0].ns->Run("ping -c 3 -i 0.2 -W 3 " + ipB);
  EXPECT_EQ(rc, 0) << out << "\nA:\n" << d_[0].Log() << "\nB:\n" << d_[1].Log();
  const std::string pcap = cap->Stop();
  const std::string wg =
      sh("tshark -r " + pcap + " -d udp.port==41641,wg -Y wg 2>/dev/null | wc -l");
  const std::string icmp = sh("tshark -r " + pcap + " -Y icmp 2>/dev/null | wc -l");
  EXPECT_GT(std::stoi(wg), 0) << "no WireGuard on A's link";
  EXPECT_EQ(icmp, "0") << "ICMP in the clear on A's link";

  // kill -9 at random moments while preference edits run; the store is never torn and holds
  // the last acknowledged edit or the one in flight.
  const std::string nodeKey = d_[0].Status(".Self.PublicKey");
  ASSERT_TRUE(nodeKey.starts_with("nodekey:")) << nodeKey;
  std::mt19937 rng(uint32_t(::getpid()));
  constexpr int kRounds = 10;
  for (int round = 1; round <= kRounds; round++) {
    SCOPED_TRACE(base::Sprintf("round %d", round));
    // Edits run in the background, each acknowledged one recorded in order.
    const std::string acked = tmp_ + "/acked";
    std::filesystem::remove(acked);
    auto editor = nt::StartHere(base::Sprintf(
        "for n in $(seq 1 200); do h=r%d-$n; "
        "curl -sf --max-time 5 --unix-socket '%s' -X PATCH "
        "-d '{\"HostnameSet\":true,\"Hostname\":\"'$h'\"}' "
        "http://larkspire-localapi/localapi/v0/prefs >/dev/null && echo $h >>%s || exit 0; done",
        round, d_[0].Pipe(), acked));
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 400));
    ::kill(d_[0].proc->Pid(), SIGKILL);
    editor->Stop();
    d_[0].proc->Stop();
    const std::string last = sh("tail -n 1 " + acked + " 2>/dev/null");

    // The state file parses, and its profile holds the last acknowledged edit or the next.
    EXPECT_EQ(sh("jq -e . " + d_[0].StateFile() + " >/dev/null && echo ok"), "ok");
    ASSERT_NO_FATAL_FAILURE(Boot(d_[0]));
    // The stored profile brings its node key back once the backend has read it.
    std::string keyNow;
    nt::Eventually(
        [&] {
          keyNow = d_[0].Status(".Self.PublicKey");
          return keyNow.starts_with("nodekey:") &&
                 keyNow != std::string("nodekey:") + std::string(64, '0');
        },
        10 * base::Second);
    EXPECT_EQ(keyNow, nodeKey) << d_[0].Log();
    const std::string host = sh(base::Sprintf(
        "curl -sS --max-time 5 --unix-socket '%s' http://larkspire-localapi/localapi/v0/prefs "
        "| jq -r .Hostname",
        d_[0].Pipe()));
    if (!last.empty()) {
      const int n = std::stoi(last.substr(last.find('-') + 1));
      const std::string next = base::Sprintf("r%d-%d", round, n + 1);
      EXPECT_TRUE(host == last || host == next) << host << " after " << last;
    }
    if (round % 5 == 0) {
      int prc = -1;
      for (int attempt = 0; attempt < 5 && prc != 0; attempt++) {
        prc = d_[0].ns->Run("ping -c 1 -W 3 " + ipB).first;
      }
      EXPECT_EQ(prc, 0) << "B does not answer after round " << round << "\n" << d_[0].Log();
    }
  }
}

}  // namespace
}  // namespace e2e
