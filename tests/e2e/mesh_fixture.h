// A mesh of real ostreld daemons for end-to-end tests: a hub namespace holds a bridge, the test
// coordination server and the test VARU server; every daemon runs in a namespace of its own,
// linked to the bridge, with its own stand-in root, state directory, TUN and log. Nodes log in
// with an auth key of the coordination server through the LocalAPI on their pipes.
//
//   e2e::Mesh m({.Tag = "mdir", .Net = "10.75.1"});
//   ASSERT_TRUE(m.Setup());
//   auto nodes = m.AddNodes(3);            // namespaces linked to the bridge
//   ASSERT_TRUE(m.UpAll());                // start, log in, relay map, Running, peers seen
//   EXPECT_TRUE(nodes[0]->Ping(nodes[1]->MeshIP()));
//
// Names (namespaces, links, TUNs, nftables tables) carry the caller's tag and the test's pid, so
// tests run side by side. Everything is removed when the Mesh goes, also when a test fails.
// Waits are bounded; a step that does not come is a test failure with the logs that show why.
// LK_MESH_KEEP=1 keeps the scratch directory (logs, state) when the mesh goes.
// Nothing here needs the gtest fixture class: tests hold a Mesh as a member or a local.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "testing/nettest/nettest.h"

namespace e2e {

// The path of a built program: the one beside the running binary, else the build's.
std::string BinPath(const std::string& program);
// Runs cmd (sh -c) in the test's own namespace; its output with trailing blanks trimmed. rc, if
// given, gets the exit status.
std::string Sh(const std::string& cmd, int* rc = nullptr);
// What a mesh test needs on the machine, or "" when all is there (root, namespaces and tools).
std::string MissingTools(const std::vector<std::string>& tools);

// Skips the test with a clear message when the machine lacks root, namespaces or a tool.
#define LK_MESH_REQUIRE(...)                                         \
  do {                                                               \
    LK_NETTEST_REQUIRE_ROOT();                                       \
    if (auto why = ::e2e::MissingTools({__VA_ARGS__}); !why.empty()) \
      GTEST_SKIP() << "skipped: this mesh test needs " << why;       \
  } while (0)

struct MeshOptions {
  // A short tag (at most 5 characters) naming everything the mesh creates.
  std::string Tag = "mesh";
  // The first three octets of the bridge's /24: the hub is .1, node i is .(10 + i).
  std::string Net = "10.75.0";
  // Start the test VARU server and send its map to every node that joins.
  bool Relay = true;
  // Replace the coordination server's packet filter with one that allows everything.
  bool AllowAll = true;
  // Let the coordination server hand every node its DNS configuration (mesh DNS for the mesh
  // domain); false for tests that want none unless they push their own.
  bool ControlDNS = true;
  // The limit of every wait for a daemon (pipe, login, peers).
  base::Duration Wait = 60 * base::Second;
  // ---- vregion ----
  // Run the daemons with LK_DEBUG_USE_VARU_HTTP=true, for the plain-HTTP relay above; false for
  // tests that serve their own relay over TLS.
  bool VARUOverHTTP = true;
};

class Mesh;

// One daemon in its namespace.
class Node {
 public:
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Its index in the mesh (0, 1, ...) and its host name ("n0", "n1", ... unless named).
  int Index() const { return index_; }
  const std::string& Name() const { return name_; }
  // Its namespace; commands run in it see the TUN and the mesh routes.
  const testing::nettest::Netns& Ns() const { return *ns_; }
  // Its address on the bridge.
  const std::string& LinkIP() const { return linkIP_; }
  // Its stand-in root, pipe, state file and log.
  const std::string& Root() const { return root_; }
  std::string Pipe() const;
  std::string StateFile() const;
  std::string LogPath() const;
  // The TUN device's name.
  const std::string& Tun() const { return tun_; }

  // Starts the daemon (extra flags appended) and waits until its pipe answers; false (with a
  // test failure and the log) when it does not.
  bool Start(const std::string& extraFlags = "");
  // Environment assignments ("A=1 B=2") of every later start.
  void SetEnv(const std::string& assignments) { env_ = assignments; }
  // SIGKILL, then reaps it.
  void Kill();
  // SIGTERM (SIGKILL after 2 s), then reaps it.
  void Stop();
  bool Running() const;
  int Pid() const;

  // A LocalAPI request over the pipe: method, path under /localapi/v0/, optional JSON body. rc
  // gets curl's status (22 for an HTTP error, with -f).
  std::string API(const std::string& method, const std::string& path, const std::string& body = "",
                  int* rc = nullptr) const;
  // jq -r expr applied to the status answer ("" when the daemon does not answer).
  std::string Status(const std::string& jqExpr) const;
  // Start with the auth key and control URL, then the interactive login the key answers.
  bool Up(const std::string& authKey);
  // Its first IPv4 mesh address, waiting for it; "" (with a failure) when none comes.
  std::string MeshIP();
  // Its machine key as the coordination server knows it ("" until it registered).
  std::string MachineKey() const;
  // Its node key (from status).
  std::string NodeKey() const;
  // Offers this node as an exit node (advertises 0.0.0.0/0 and ::/0), or stops offering it.
  bool AdvertiseExitNode(bool on);
  // Turns the DNS config from the coordination server on or off (the CorpDNS pref).
  bool AcceptDNS(bool on);
  // Uses the peer with the mesh address ip as exit node; "" uses none.
  bool UseExitNode(const std::string& ip);
  // Whether one ping from this namespace to ip gets its answer within limit (retrying).
  bool Ping(const std::string& ip, base::Duration limit = 20 * base::Second) const;
  // Runs cmd in its namespace.
  std::pair<int, std::string> Run(const std::string& cmd) const { return ns_->Run(cmd); }

  // Loads rules into this node's own nftables table (inet, created on first use) with chains
  // "in" and "out" hooked at filter priority 0; rules are nft statements such as
  // "add rule inet @T out meta l4proto udp drop", where @T stands for the table's name.
  void Nft(const std::string& rules);
  // Removes the node's nftables table.
  void NftClear();
  // The table's name.
  std::string NftTable() const;

  // The last lines of its log.
  std::string Log(int lines = 80) const;

 private:
  friend class Mesh;
  Node(Mesh& m, int index, std::string name);
  Mesh& mesh_;
  int index_;
  std::string name_, linkIP_, root_, tun_, env_;
  std::unique_ptr<testing::nettest::Netns> ns_;
  std::unique_ptr<testing::nettest::Proc> proc_;
  std::string extraFlags_;
  bool nft_ = false;
};

class Mesh {
 public:
  explicit Mesh(MeshOptions opts);
  ~Mesh();
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;

  // Makes the hub, the bridge and the servers; false (with a failure) when it cannot.
  bool Setup();
  // Adds n namespaces linked to the bridge, each with a Node (not started).
  std::vector<Node*> AddNodes(int n);
  // Adds one node with a chosen host name.
  Node* AddNode(const std::string& name = "");
  // Starts every node not running, logs each in (in parallel), sends the relay map, and waits
  // until every node is Running with a mesh address and sees every other as a peer.
  bool UpAll();
  // Starts one node with extra flags, logs it in, sends the relay map and waits until it is
  // Running with a mesh address; UpAll then leaves it alone. False (with a failure) otherwise.
  bool UpWith(Node& n, const std::string& flags);
  // Waits until every running node lists every other running node as a peer.
  bool WaitPeers();
  // Runs fn for every node on a thread of its own, and waits for all.
  void Parallel(const std::vector<Node*>& nodes, const std::function<void(Node&)>& fn);

  std::vector<Node*> Nodes() const;
  Node& operator[](int i) const { return *nodes_.at(i); }

  // A request to the coordination server's admin API (curl arguments); its answer.
  std::string Admin(const std::string& curlArgs) const;
  // A fresh auth key; with a login name ("alice@example.com"), one that logs in as that user of
  // the coordination server (made on first use) instead of the default test@example.com.
  std::string AuthKey(const std::string& user = "") const;
  // Replaces the packet filter (a JSON list of rules).
  bool SetPacketFilter(const std::string& rulesJSON) const;
  // Sends mapJSON (a map response) to n on its map stream.
  bool Push(const Node& n, const std::string& mapJSON) const;
  // Replaces n's node attributes (a JSON cap map) in the maps it gets from now on.
  bool SetCapMap(const Node& n, const std::string& capsJSON) const;
  // Approves every route n advertises (subnet routes too) in the maps from now on.
  bool ApproveRoutes(const Node& n) const;
  // Replaces n's tags (a JSON list of "tag:NAME") in every map from now on.
  bool SetTags(const Node& n, const std::string& tagsJSON) const;
  // Sends the relay map to one node (by its machine key) as its own map message.
  bool PushRelayMap(const Node& n) const;
  // Forgets a node at the coordination server.
  bool RemoveNode(const Node& n) const;
  // The relay map message (JSON) naming the test VARU server.
  std::string RelayMapJSON() const;

  // The coordination server: stop (SIGTERM), start again on the same address with the same keys
  // (its nodes are forgotten), pause and resume (SIGSTOP/SIGCONT: connections stay open).
  void StopCoord();
  bool StartCoord();
  void PauseCoord();
  void ResumeCoord();
  // The test VARU server: stop and start again on the same address.
  void StopRelay();
  bool StartRelay();

  const MeshOptions& Options() const { return opts_; }
  const testing::nettest::Netns& Hub() const { return *hub_; }
  const std::string& HubIP() const { return hubIP_; }
  // The coordination server's URL and the relay's port.
  std::string ControlURL() const;
  static constexpr int kRelayPort = 8443;
  static constexpr int kControlPort = 8080;
  // The test's scratch directory (removed with the mesh).
  const std::string& Dir() const { return dir_; }
  // Writes text to the file name in Dir(); its path.
  std::string WriteFile(const std::string& name, const std::string& text) const;
  // The bridge's name inside the hub.
  static constexpr const char* kBridge = "br0";
  // The coordination server's and the relay's output.
  std::string CoordLog() const;
  std::string RelayLog() const;
  // Every node's log tail, for a failure message.
  std::string Logs(int lines = 40) const;

 private:
  // POSTs body to the admin route for n (by its machine key, waited for).
  bool PostForNode(const Node& n, const std::string& route, const std::string& body) const;
  friend class Node;
  MeshOptions opts_;
  std::string hubIP_, dir_;
  std::unique_ptr<testing::nettest::Netns> hub_;
  std::unique_ptr<testing::nettest::Proc> coord_, relay_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

// The test Panel (ostrel-testpanel) in the hub at port on the hub's address, scripted through
// its admin socket; stopped with the object. flags are more of its command-line flags.
class TestPanel {
 public:
  explicit TestPanel(Mesh& m, int port = 18050, const std::string& flags = "");
  const std::string& URL() const { return url_; }
  // Every approved sign-in's credentials name the coordination server and this auth key.
  void SetCredentials(const std::string& coordinatorURL, const std::string& authKey) const;
  // An admin request; its answer's body.
  std::string Admin(const std::string& method, const std::string& path,
                    const std::string& body = "") const;

 private:
  std::string admin_, url_;
  std::unique_ptr<testing::nettest::Proc> proc_;
};

// The stand-in root whose default pipe the client dials while the object lives.
class ClientRoot {
 public:
  explicit ClientRoot(const std::string& root) {
    if (const char* old = getenv("LK_WINAPI_ROOT")) old_ = old;
    setenv("LK_WINAPI_ROOT", root.c_str(), 1);
  }
  ~ClientRoot() {
    if (old_) {
      setenv("LK_WINAPI_ROOT", old_->c_str(), 1);
    } else {
      unsetenv("LK_WINAPI_ROOT");
    }
  }

 private:
  std::optional<std::string> old_;
};

// n's DNS name without the final dot.
std::string DNSName(const Node& n);

}  // namespace e2e
