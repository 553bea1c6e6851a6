/*
 * Builds and drives the test mesh by running shell commands and child processes. MakeMesh lays out
 * the hub bridge, the daemons' namespaces and the two test servers; JoinAll then starts the
 * daemons and logs them in, so it has to come second. Requests to the daemons and to the
 * coordination server are curl commands over Unix sockets run through Sh, which hands back trimmed
 * text that callers compare or poll. State, logs and sockets live under one temporary directory,
 * which lets a process be stopped and started again on the same files until TearDown removes it.
 */
#include "tests/e2e/faults_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "base/format.h"

namespace e2e {

namespace nt = ::testing::nettest;

std::string Bin(const std::string& name) { return std::string(LK_BINDIR) + "/" + name; }

std::string Sh(const std::string& cmd, int* rc) {
  auto [status, out] = nt::Shell(cmd);
  if (rc) *rc = status;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The %5C stays literal in the file name. Callers pass this path as a Sprintf argument, not inside
// the format, where it would be read as a conversion.
std::string Daemon::Pipe() const { return root + "/pipe-protected/brackwood%5Cbrackwoodd"; }

void Daemon::Start() {
  // Both exec and env replace the process they run in, so the pid Kill signals is the daemon's and
  // not a shell's. Appending with >> keeps the log of earlier runs across a restart.
  proc =
      ns->Start(base::Sprintf("exec env LK_WINAPI_ROOT=%s LK_DEBUG_USE_VARU_HTTP=true %s "
                              "--tun=%s --statedir=%s/state --port=41641 %s >>%s/log 2>&1",
                              root, Bin("ostreld"), tun, root, flags, root));
}

void Daemon::Kill() {
  // Nothing to do before the first Start. The signal goes first so that the daemon has no chance
  // to shut down in order before Stop.
  if (!proc) return;
  ::kill(proc->Pid(), SIGKILL);
  proc->Stop();
}

std::string Daemon::API(const std::string& method, const std::string& path, const std::string& body,
                        int* rc) const {
  // Without -f, curl exits 0 on an HTTP error too: rc tells only whether the exchange worked, and
  // a refusal shows up in the returned body.
  std::string cmd = base::Sprintf(
      "curl -sS --max-time 10 --unix-socket '%s' -X %s http://larkspire-localapi/localapi/v0/%s",
      Pipe(), method, path);
  // The quoted 'EOF' keeps the shell from expanding $ or backquotes in the body. A body line that
  // is just EOF would end the input early.
  if (!body.empty())
    cmd += " -H 'Content-Type: application/json' --data-binary @- <<'EOF'\n" + body + "\nEOF";
  return Sh(cmd, rc);
}

std::string Daemon::Get(const std::string& jqExpr, const std::string& path) const {
  // A field missing from a valid answer comes back as "null", not "". The expression sits in
  // single quotes and so cannot contain one.
  return Sh(
      base::Sprintf("curl -sf --max-time 5 --unix-socket '%s' "
                    "http://larkspire-localapi/localapi/v0/%s 2>/dev/null | "
                    "jq -r '%s' 2>/dev/null",
                    Pipe(), path, jqExpr));
}

std::string Daemon::Log() const { return Sh("tail -n 60 " + root + "/log"); }

void MeshTest::MakeMesh(const std::string& tag, int octet, int n) {
  LK_NETTEST_REQUIRE_ROOT();
  for (const char* tool : {"curl", "jq", "ping"}) {
    if (Sh(std::string("command -v ") + tool).empty()) GTEST_SKIP() << "skipped: needs " << tool;
  }
  hubIP_ = base::Sprintf("10.76.%d.1", octet);
  hub_ = nt::Netns::New(tag + "h");
  ASSERT_TRUE(hub_);
  nt::Bridge(*hub_, "br0");
  hub_->MustRun(base::Sprintf("ip addr add %s/24 dev br0", hubIP_));
  tmp_ = Sh("mktemp -d /tmp/" + tag + "-e2e-XXXXXX");
  ASSERT_FALSE(tmp_.empty());
  d_.resize(n);
  for (int i = 0; i < n; i++) {
    Daemon& dm = d_[i];
    dm.host = base::Sprintf("%s%d", tag, i);
    // The hub holds .1, so hosts count from .2: octet 5 and i = 1 give 10.76.5.3.
    dm.linkIP = base::Sprintf("10.76.%d.%d", octet, i + 2);
    dm.ns = nt::Netns::New(base::Sprintf("%s%d", tag, i));
    ASSERT_TRUE(dm.ns);
    nt::Attach(*hub_, "br0", *dm.ns, "eth0", dm.linkIP + "/24");
    dm.ns->MustRun("ip route add default via " + hubIP_);
    dm.root = tmp_ + "/" + dm.host;
    // Linux allows 15 characters in an interface name; this uses at most 10. Tag "fltx", pid
    // 1234567 and i = 1 give "fltx34567b".
    dm.tun = base::Sprintf("%s%d%c", tag.substr(0, 4), int(::getpid() % 100000), char('a' + i));
    std::filesystem::create_directories(dm.root);
  }
  ASSERT_NO_FATAL_FAILURE(StartCoord());
  // Every node may reach every other.
  Admin(
      "-X POST --data-binary "
      "'[{\"SrcIPs\":[\"*\"],\"DstPorts\":[{\"IP\":\"*\",\"Ports\":{\"First\":0,"
      "\"Last\":65535}}]}]' http://coord/packetfilter");
  // The test relay, the nodes' home region: with a relay map they look for their endpoints.
  StartRelay();
  ASSERT_NO_FATAL_FAILURE(SetRelayMap());
}

void MeshTest::StartCoord() {
  std::filesystem::create_directories(tmp_ + "/coord");
  // A socket file left by an earlier run would satisfy the wait below before the new server
  // listens.
  std::filesystem::remove(tmp_ + "/admin.sock");
  coord_ = hub_->Start(
      base::Sprintf("exec %s --listen %s:8080 --admin-socket %s/admin.sock --state-dir %s/coord",
                    Bin("ostrel-testcoord"), hubIP_, tmp_, tmp_));
  // An early exit also ends the wait, so the next assertion reports it with the server's output
  // instead of after 10 s.
  ASSERT_TRUE(nt::Eventually(
      [&] { return std::filesystem::exists(tmp_ + "/admin.sock") || !coord_->Running(); },
      10 * base::Second));
  ASSERT_TRUE(coord_->Running()) << coord_->Output();
}

void MeshTest::StopCoord() { coord_.reset(); }

void MeshTest::StartRelay() {
  relay_ = hub_->Start(base::Sprintf("exec %s --plain --listen %s:8443 --key-file %s/varu.key",
                                     Bin("ostrel-testvaru"), hubIP_, tmp_));
}

void MeshTest::StopRelay() { relay_.reset(); }

void MeshTest::TearDown() {
  // Processes go before the namespaces they run in, and the directory they write to goes last.
  // Every step tolerates a MakeMesh that stopped halfway; tmp_ is empty if it failed before
  // mktemp.
  for (auto& dm : d_) dm.proc.reset();
  coord_.reset();
  relay_.reset();
  for (auto& dm : d_) dm.ns.reset();
  hub_.reset();
  if (!tmp_.empty()) std::filesystem::remove_all(tmp_);
}

std::string MeshTest::Admin(const std::string& curlArgs) {
  // curlArgs reaches the shell unquoted, which lets callers add a pipe, as AuthKey does, but
  // leaves them to quote any JSON.
  return Sh(base::Sprintf("curl -sS --max-time 10 --unix-socket %s/admin.sock %s", tmp_, curlArgs));
}

std::string MeshTest::AuthKey() { return Admin("-X POST http://coord/authkey | jq -r .AuthKey"); }

void MeshTest::Boot(Daemon& dm) {
  dm.Start();
  ASSERT_TRUE(nt::Eventually(
      [&] { return !dm.proc->Running() || !dm.Get(".BackendState").empty(); }, 30 * base::Second))
      << dm.Log();
  ASSERT_TRUE(dm.proc->Running()) << dm.Log();
}

void MeshTest::Up(Daemon& dm, const std::string& key) {
  int rc = 0;
  std::string out = dm.API(
      "POST", "start",
      base::Sprintf(R"({"AuthKey":"%s","UpdatePrefs":{"ControlURL":)"
                    R"("http://%s:8080","WantRunning":true,"ForceDaemon":true,"Hostname":"%s"}})",
                    key, hubIP_, dm.host),
      &rc);
  ASSERT_EQ(rc, 0) << out;
  out = dm.API("POST", "login-interactive", "", &rc);
  ASSERT_EQ(rc, 0) << out;
}

void MeshTest::SetRelayMap() {
  const std::string m =
      base::Sprintf(R"({"Regions":{"1":{"RegionID":1,"RegionCode":"e2e","Nodes":[{"Name":"1a",)"
                    R"("RegionID":1,"HostName":"%s","IPv4":"%s","IPv6":"none","STUNPort":-1,)"
                    R"("VARUPort":8443}]}}})",
                    hubIP_, hubIP_);
  ASSERT_EQ(Admin("-X POST --data-binary '" + m + "' http://coord/varumap"), "{}");
}

void MeshTest::JoinAll() {
  const std::string key = AuthKey();
  ASSERT_TRUE(key.starts_with("lkauth-")) << key;
  for (auto& dm : d_) {
    ASSERT_NO_FATAL_FAILURE(Boot(dm));
    ASSERT_NO_FATAL_FAILURE(Up(dm, key));
  }
  // A separate loop, because a daemon can list its peers only after they have logged in too;
  // waiting inside the first loop would time out on the first daemon.
  for (auto& dm : d_) {
    ASSERT_TRUE(
        nt::Eventually([&] { return dm.Get(".BackendState") == "Running"; }, 30 * base::Second))
        << dm.Log();
    for (auto& other : d_) {
      if (&other != &dm) {
        ASSERT_TRUE(SeesPeer(dm, other.host)) << dm.Log();
      }
    }
  }
}

std::string MeshTest::MeshIP(Daemon& dm) {
  std::string ip;
  nt::Eventually(
      [&] {
        // Only the first address is looked at, and the dot tells IPv4 from IPv6. The same test on
        // return drops an IPv6 address left in ip by a timeout.
        ip = dm.Get(".Self.LarkspireIPs[0] // empty");
        return !ip.empty() && ip.find('.') != std::string::npos;
      },
      30 * base::Second);
  return ip.find('.') != std::string::npos ? ip : "";
}

std::string MeshTest::NodeKey(Daemon& dm) {
  std::string key;
  // The result of the wait is dropped: after a timeout the last value read is returned, so callers
  // must check it.
  nt::Eventually(
      [&] {
        key = dm.Get(".Self.PublicKey");
        return key.starts_with("nodekey:") && key != "nodekey:" + std::string(64, '0');
      },
      10 * base::Second);
  return key;
}

bool MeshTest::Pings(Daemon& dm, const std::string& ip, int tries) {
  for (int i = 0; i < tries; i++)
    if (dm.ns->Run("ping -c 1 -W 2 " + ip).first == 0) return true;
  return false;
}

bool MeshTest::SeesPeer(Daemon& dm, const std::string& host, base::Duration limit) {
  return nt::Eventually(
      [&] {
        // The count must be exactly 1, so two peers sharing the host name give "2" and read as not
        // seen. The ? keeps jq from failing while there is no peer list.
        return dm.Get(base::Sprintf("[.Peer[]? | select(.HostName == \"%s\")] | length", host)) ==
               "1";
      },
      limit);
}

}  // namespace e2e
