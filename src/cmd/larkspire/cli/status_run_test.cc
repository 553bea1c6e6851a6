// The status, ip and exit-node commands run through the frame against canned LocalAPI answers,
// and the status web server read with curl and xmllint.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/json/json.h"
#include "base/net/net.h"
#include "cmd/larkspire/cli/cannedapi_test.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/status.h"
#include "testing/threads.h"

namespace cmd::larkspire::cli {
namespace {

using vav::ipnstate::PeerStatus;
using vav::ipnstate::Status;

using cannedapi::answer;
using cannedapi::run;

// The marshal result is dereferenced without a check, so this helper suits only values known to
// encode.
template <class T>
std::string js(const T& v) {
  return *base::json::Marshal(v);
}

// A literal that does not parse has no value to dereference, so only well-formed addresses may be
// passed.
base::netip::Addr addrOf(std::string_view s) { return *base::netip::ParseAddr(s); }

// A running network of this node and one peer, both online and neither active. This node lists its
// IPv6 address first and the peer its IPv4 address first, so tests can see that output keeps the
// status's own order. The peer sits under the default public key; a test that adds another peer
// must give it a different key or it replaces this one.
Status runningStatus() {
  Status st;
  st.BackendState = "Running";
  st.RurerUZOSuffix = "mesh";
  st.LarkspireIPs = std::vector{addrOf("fd7a::1"), addrOf("100.64.0.1")};
  st.Self = std::make_shared<PeerStatus>();
  st.Self->DNSName = "self.mesh.";
  st.Self->LarkspireIPs = st.LarkspireIPs;
  st.Self->Online = true;
  st.Peer.emplace();
  auto p = std::make_shared<PeerStatus>();
  p->DNSName = "peer.mesh.";
  p->LarkspireIPs = std::vector{addrOf("100.64.0.2"), addrOf("fd7a::2")};
  p->Online = true;
  (*st.Peer)[p->PublicKey] = p;
  return st;
}

// Each run reads the canned answer set last for its endpoint, so the order of the answer calls
// matters: the cases up to the IPv6-only part all rely on the running status set here.
TEST(StatusRun, StatesJSONAndIP) {
  Status st = runningStatus();
  answer("status", 200, js(st));
  answer("serve-config", 200, "{}");
  std::map<std::string, larkcfg::ServiceDetails> svcs;
  svcs["svc:web"].Addrs = {addrOf("100.100.1.1"), addrOf("fd7a::99")};
  answer("services", 200, js(svcs));

  // --json: two-space indent, no newline after; --active drops inactive peers.
  auto [out, err] = run({"status", "--json"});
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, *base::json::MarshalIndent(st, "", "  "));
  EXPECT_EQ(out.back(), '}');
  // With --web as well: the JSON, and no server.
  EXPECT_EQ(run({"status", "--json", "--web", "--listen=127.0.0.1:1"}), std::make_pair(out, err));
  // 256 is out of range for an IPv4 octet, so listening fails and the command returns an error
  // instead of serving until cancelled.
  EXPECT_NE(run({"status", "--web", "--browser=false", "--listen=256.1.1.1:80"}).second, "");
  std::tie(out, err) = run({"status", "--json", "--active"});
  EXPECT_EQ(out.find("peer.mesh."), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    std::string out, err;
  };
  // The --assert case succeeds silently even though no peer has the name given with it: only this
  // node's addresses count. In the status row the owner is "-" and the OS is empty, so two spaces
  // after the owner and two after a zero-width OS cell make the four before the final "-".
  const Case cases[] = {
      {{"ip"}, "fd7a::1\n100.64.0.1\n", ""},
      {{"ip", "-4"}, "100.64.0.1\n", ""},
      {{"ip", "-6"}, "fd7a::1\n", ""},
      {{"ip", "-1", "-4"}, "", "larkspire ip -1, -4, and -6 are mutually exclusive"},
      {{"ip", "-4", "-6"}, "", "larkspire ip -1, -4, and -6 are mutually exclusive"},
      {{"ip", "-1"}, "fd7a::1\n", ""},
      {{"ip", "peer"}, "100.64.0.2\nfd7a::2\n", ""},
      {{"ip", "-6", "peer.mesh."}, "fd7a::2\n", ""},
      {{"ip", "100.100.1.1"}, "100.100.1.1\nfd7a::99\n", ""},
      {{"ip", "100.100.9.9"}, "", "no peer or service found with IP 100.100.9.9"},
      {{"ip", "--assert=100.64.0.1", "no-such-peer"}, "", ""},
      {{"ip", "--assert=100.64.0.9"},
       "",
       "assertion failed: IP \"100.64.0.9\" not found among [fd7a::1 100.64.0.1]"},
      {{"ip", "a", "b"}, "", "too many arguments, expected at most one peer"},
      {{"status", "x"}, "", "unexpected non-flag arguments to 'larkspire status'"},
      {{"status", "--self=false", "--peers=true"}, "100.64.0.2  peer  -    -  \n", ""},
  };
  for (const Case& c : cases) {
    auto [o, e] = run(c.args);
    EXPECT_EQ(o, c.out) << c.args.back();
    EXPECT_EQ(e, c.err) << c.args.back();
  }

  // Only the status's top-level list changes; Self still holds 100.64.0.1. The expected error
  // therefore shows that ip without a peer reads the top-level list.
  Status v6only = st;
  v6only.LarkspireIPs = std::vector{addrOf("fd7a::1")};
  answer("status", 200, js(v6only));
  EXPECT_EQ(run({"ip", "-4"}),
            std::make_pair(std::string(), std::string("no Larkspire IPv4 address")));
  v6only.LarkspireIPs.reset();
  answer("status", 200, js(v6only));
  EXPECT_EQ(run({"ip"}).second, "no current Larkspire IPs; state: Running");

  // Not running: the description and exit status 1; health first only in NoState.
  struct StateCase {
    std::string state, authURL;
    std::vector<std::string> health;
    std::string out;
  };
  const StateCase states[] = {
      {"Stopped", "", {"ignored"}, "Larkspire is stopped.\n"},
      {"NeedsLogin",
       "https://login.example/a",
       {},
       "Logged out.\nLog in at: https://login.example/a\n"},
      {"NeedsMachineAuth", "", {}, "Machine is not yet approved by larknet admin.\n"},
      {"NoState",
       "",
       {"w1", "w2"},
       "# Health check:\n#     - w1\n#     - w2\n\nunexpected state: NoState\n"},
  };
  for (const StateCase& s : states) {
    // A fresh status has neither Self nor peers, so the description must be printed without
    // touching them.
    Status ns;
    ns.BackendState = s.state;
    ns.AuthURL = s.authURL;
    ns.Health = s.health;
    answer("status", 200, js(ns));
    auto [o, e] = run({"status"});
    EXPECT_EQ(o, s.out);
    EXPECT_EQ(e, "exit 1") << s.state;
    // JSON is printed whatever the state.
    EXPECT_EQ(run({"status", "--json"}).second, "") << s.state;
  }
}

TEST(StatusRun, FunnelSection) {
  answer("status", 200, js(runningStatus()));
  vav::ServeConfig sc;
  sc.AllowFunnel["node.mesh:443"] = true;
  sc.AllowFunnel["node.mesh:8443"] = true;
  sc.AllowFunnel["node.mesh:10000"] = true;
  sc.AllowFunnel["node.mesh:9"] = false;
  sc.TCP[10000] = std::make_shared<vav::TCPPortHandler>();
  sc.TCP[10000]->TCPForward = "127.0.0.1:5432";
  answer("serve-config", 200, js(sc));
  auto [out, err] = run({"status", "--peers=false"});
  EXPECT_TRUE(
      out.ends_with("\n# Rurazo on:\n#     - tcp://node.mesh:10000\n#     - https://node.mesh\n"
                    "#     - https://node.mesh:8443\n\n"))
      << out;
  // A failing serve-config does not suppress the section: the table is still printed and the
  // failure is reported in the section's place.
  answer("serve-config", 500, "{\"error\":\"boom\"}");
  std::tie(out, err) = run({"status", "--peers=false"});
  EXPECT_NE(out.find("\n# Rurazo:\n#     - Unable to get Rurazo status: "), std::string::npos)
      << out;
}

TEST(ExitNodeRun, SuggestWritesThroughStdout) {
  // The name contains spaces, so the printed command has to quote it to stay one shell argument.
  answer("suggest-exit-node", 200, "{\"ID\":\"nXYZ\",\"Name\":\"de fra 1.mesh.\"}");
  auto [out, err] = run({"exit-node", "suggest"});
  EXPECT_EQ(err, "");
  EXPECT_EQ(out,
            "Suggested exit node: de fra 1.mesh.\nTo accept this suggestion, use `larkspire set "
            "--exit-node='de fra 1.mesh.'`.\n");
  // An answer with an empty ID and name is a success without a suggestion, which gets a message of
  // its own; only the failed request below yields an error.
  answer("suggest-exit-node", 200, "{\"ID\":\"\",\"Name\":\"\"}");
  EXPECT_EQ(run({"exit-node", "suggest"}).first, "No exit node suggestion is available.\n");
  answer("suggest-exit-node", 500, "{\"error\":\"no netmap\"}");
  EXPECT_TRUE(run({"exit-node", "suggest"}).second.starts_with("suggest exit node: "));
  EXPECT_EQ(run({"exit-node", "list", "x"}).second,
            "unexpected non-flag arguments to 'larkspire exit-node list'");
}

// ---- the web server ----

struct webServer {
  // Port 0 lets the system pick a free port, which is read back to build the announced URL. Port
  // and url are set before the thread starts, because the thread reads url. The lambda is mutable
  // so that it can move the listener on to the server.
  webServer() {
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    port = (*l)->LocalAddr().IP.Port();
    url = base::Sprintf("http://127.0.0.1:%d/", int(port));
    auto [c, cancel] = base::WithCancel(base::Background());
    stop = cancel;
    thread = std::thread([this, c = c, l = std::move(*l)]() mutable {
      err = serveStatusWeb(c, std::move(l), url,
                           [this](const base::Context&) -> base::Result<Status> {
                             // fail is atomic because the test flips it while the server thread
                             // may be reading it; st is a larger object and needs the mutex.
                             if (fail) return base::Unexpected(base::NewError("daemon gone"));
                             std::lock_guard lk(mu);
                             return st;
                           });
    });
  }
  // Cancelling must come before the join, since serving ends only through the context or a
  // failure. The join also has to finish before the members are destroyed, as the thread uses them
  // through this.
  ~webServer() {
    stop();
    thread.join();
  }
  // What the page shows; set before the first request.
  void Set(Status s) {
    std::lock_guard lk(mu);
    st = std::move(s);
  }
  std::mutex mu;
  Status st;
  std::atomic<bool> fail{false};
  uint16_t port = 0;
  std::string url;
  base::CancelFunc stop;
  std::thread thread;
  base::Error err;
};

// Runs a shell command; its standard output.
std::string sh(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  // The exit status is dropped, so a failing command shows up only as missing or different output.
  pclose(f);
  return out;
}

// curl prints 000 when it gets no response, so a hang or a refused connection fails the comparison
// with a real code. The arguments go through the shell, which is why header values carry their own
// quotes.
std::string curlCode(const std::string& args) {
  return sh("curl -s -o /dev/null -m 5 -w '%{http_code}' " + args);
}

TEST(StatusWeb, PageHostCheckAndErrors) {
  webServer w;
  Status st = runningStatus();
  auto evil = std::make_shared<PeerStatus>();
  evil->DNSName = "<script>alert(1)</script>.mesh.";
  evil->HostName = "<script>alert(2)</script>";
  // A key other than the default one, so that this peer joins the existing one instead of
  // replacing it.
  std::array<uint8_t, 32> raw{};
  raw[0] = 1;
  evil->PublicKey = types::key::NodePublicFromRaw32(raw);
  (*st.Peer)[evil->PublicKey] = evil;
  w.Set(std::move(st));
  const std::string p = std::to_string(w.port);

  std::string page = sh("curl -s -m 5 " + w.url);
  EXPECT_NE(page.find("<b>peer</b>"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;"), std::string::npos);
  // Standard error is merged into the output, so the exact "ok" requires that xmllint both
  // succeeds and prints no complaint.
  EXPECT_EQ(sh("curl -s -m 5 " + w.url + " | xmllint --html --noout - 2>&1 && echo ok"), "ok\n");
  EXPECT_EQ(
      sh("curl -s -m 5 -D - -o /dev/null " + w.url + " | tr -d '\\r' | grep -i '^content-type'"),
      "Content-Type: text/html; charset=utf-8\n");

  struct Case {
    std::string args, code;
  };
  // The Host header must name the server with its port: localhost passes in either case, while
  // another name, another port or no port gets 403. The path must be exactly "/", so even a query
  // string gives 404.
  const Case cases[] = {
      {"http://localhost:" + p + "/", "200"},
      {"-H 'Host: LOCALHOST:" + p + "' " + w.url, "200"},
      {"-H 'Host: evil.example:" + p + "' " + w.url, "403"},
      {"-H 'Host: localhost:1' " + w.url, "403"},
      {"-H 'Host: 127.0.0.1' " + w.url, "403"},
      {w.url + "x", "404"},
      {w.url + "?a=1", "404"},
  };
  for (const Case& c : cases) EXPECT_EQ(curlCode(c.args), c.code) << c.args;
  EXPECT_EQ(sh("curl -s -m 5 -H 'Host: evil.example' " + w.url).find("peer.mesh"),
            std::string::npos);

  // The page was served successfully just before, so a 500 now shows that the status is fetched
  // again for a request.
  w.fail = true;
  EXPECT_EQ(curlCode(w.url), "500");
  EXPECT_EQ(sh("curl -s -m 5 " + w.url), "daemon gone\n");
}

// A connection from a loopback source address of our choosing.
int connectFrom(const char* src, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, src, &a.sin_addr);
  // The port is still zero here, so the system picks the source port and only the source address
  // is fixed. The same structure is then refilled with the destination.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closed fd within the time.
bool closedWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A timeout counts as still open. A negative descriptor from a failed connect is ignored by poll
  // and so ends here as well.
  if (poll(&p, 1, ms) <= 0) return false;
  char b[64];
  // Zero is an orderly close and a negative result a reset, which the peer sends when it closes
  // with unread data; received bytes mean an answer, not a close.
  return read(fd, b, sizeof b) <= 0;
}

TEST(StatusWeb, OneClientsFloodLeavesOthersServed) {
  webServer w;
  w.Set(runningStatus());
  // Taken once the server thread exists, so the later difference covers only what the connections
  // add.
  const int threadsBefore = testing::ThreadCount();
  // One client (127.0.0.2) holds idle connections and sends a header without end; past its bound
  // its further connections are closed at once.
  std::vector<int> held;
  for (int i = 0; i < 40; i++) held.push_back(connectFrom("127.0.0.2", w.port));
  for (int fd : held) (void)!write(fd, "GET / HTTP/1.1\r\nHost: x\r\n", 26);
  int closedNow = 0;
  // Each connection still open costs the full 200 ms. With at least 30 closed, at most 10 remain,
  // so this pass waits about two seconds at worst.
  for (int fd : held) closedNow += closedWithin(fd, 200);
  EXPECT_GE(closedNow, 30);  // all but the client's bound
  EXPECT_LE(closedNow, 39);

  // Others are served meanwhile, and an oversized header is refused.
  EXPECT_EQ(curlCode(w.url), "200");
  EXPECT_EQ(curlCode("-H 'X-Big: " + std::string(30000, 'a') + "' " + w.url), "431");
  EXPECT_LE(testing::ThreadCount() - threadsBefore, 20);

  // The header deadline ends the slow ones.
  auto start = std::chrono::steady_clock::now();
  int closedLater = 0;
  for (int fd : held) {
    closedLater += closedWithin(fd, 8000);
    close(fd);
  }
  // Reading a closed connection again still reports the end, so the ones closed in the first pass
  // are counted here too and the total is all 40.
  EXPECT_EQ(closedLater, 40);
  // The held connections were opened together and so run out together; the 8-second waits must not
  // add up one after another.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
}

}  // namespace
}  // namespace cmd::larkspire::cli
