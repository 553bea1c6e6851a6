/*
 * Builds a throwaway mesh network on one machine: a hub network namespace with a bridge, the
 * coordination server and optionally a relay, plus a namespace and a daemon for each node.
 * Mesh::Setup must succeed before nodes are added, because a Node's constructor uses the hub and
 * the scratch directory. UpAll or UpWith then starts daemons, logs them in with an auth key and
 * waits until they report Running with an address. Daemons are driven by curl over their Unix
 * sockets, the coordination server over admin.sock, and jq picks values from the answers. Trouble
 * is mostly reported with ADD_FAILURE plus a log tail and a false or empty result, so callers
 * still have to check what they get back.
 */
#include "mesh_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"

namespace e2e {

namespace nt = ::testing::nettest;

std::string BinPath(const std::string& program) {
  // A program beside the running binary first, so that a copied set of binaries (a benchmark's
  // "before" build) runs its own daemons; the build's directory otherwise.
  std::error_code ec;
  // The error code overload keeps an unreadable link from throwing; the build directory is then
  // used.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = self.parent_path() / program;
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return std::string(LK_BINDIR) + "/" + program;
}

// Trailing newlines and spaces are cut so that results compare directly with literals: output "ok
// \n" comes back as "ok". The exit status is dropped unless rc is given, so without it a failed
// command can look like one that printed nothing.
std::string Sh(const std::string& cmd, int* rc) {
  auto [status, out] = nt::Shell(cmd);
  if (rc) *rc = status;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Returns the absent tools as a list for a message, such as "jq, nft"; an empty string means that
// all were found.
std::string MissingTools(const std::vector<std::string>& tools) {
  std::string missing;
  for (const auto& t : tools) {
    if (nt::Shell("command -v " + t + " >/dev/null").first != 0)
      missing += (missing.empty() ? "" : ", ") + t;
  }
  return missing;
}

namespace {

// Like nettest's Eventually, but every 100 ms: each probe of a daemon runs curl and jq, and
// fifty nodes probing every 10 ms would load the machine they measure.
bool Poll(const std::function<bool()>& pred, base::Duration limit) {
  // A steady clock, so that setting the machine's time neither shortens nor stretches the wait.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::nanoseconds(limit.Nanoseconds());
  for (;;) {
    // The predicate runs before the deadline is looked at, so it is tried at least once even with
    // a zero limit. A slow probe is not interrupted and can carry the wait past the limit.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Single quotes for sh.
std::string Quote(const std::string& s) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote added and the string reopened: a'b becomes 'a'\''b'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// ---- Node ----

Node::Node(Mesh& m, int index, std::string name) : mesh_(m), index_(index), name_(std::move(name)) {
  linkIP_ = base::Sprintf("%s.%d", m.opts_.Net, 10 + index);
  root_ = base::Sprintf("%s/%s", m.dir_, name_);
  // Linux allows 15 characters in an interface name. Tag "mexit" and index 0 give "mexitt0"; a tag
  // long enough to have the index cut off would give several nodes the same name.
  tun_ = base::Sprintf("%st%d", m.opts_.Tag, index).substr(0, 15);
  std::filesystem::create_directories(root_);
  // The machine's own netsh, which the router's firewall rules run.
  std::error_code ec;
  std::filesystem::create_directories(root_ + "/Windows/System32", ec);
  // The stand-in machine's own resolv.conf and hosts (the daemon edits these, never the real
  // machine's): copies of the real ones.
  std::filesystem::create_directories(root_ + "/etc", ec);
  // The error code is not looked at, so a machine lacking one of these files still gets its node.
  for (const char* f : {"resolv.conf", "hosts"}) {
    std::filesystem::copy_file(std::string("/etc/") + f, root_ + "/etc/" + f,
                               std::filesystem::copy_options::overwrite_existing, ec);
  }
  std::filesystem::create_symlink(BinPath("netsh"), root_ + "/Windows/System32/netsh.exe", ec);
  // And its ipconfig, which the DNS configurator runs after each change.
  std::filesystem::create_symlink(BinPath("ipconfig.exe"), root_ + "/Windows/System32/ipconfig.exe",
                                  ec);
  // And its ping, which the userspace stack runs to answer pings to hosts behind the node.
  std::filesystem::create_symlink(BinPath("ping"), root_ + "/Windows/System32/ping.exe", ec);
  ns_ = nt::Netns::New(m.opts_.Tag + "n" + std::to_string(index));
  // Without a namespace the node stays an empty shell: Start returns false for it, while methods
  // that run commands in the namespace must not be called.
  if (!ns_) return;
  nt::Attach(*m.hub_, Mesh::kBridge, *ns_, "eth0", linkIP_ + "/24");
  // The hub is the default gateway, so packets for addresses outside the /24 are sent to it.
  ns_->MustRun(base::Sprintf("ip route add default via %s", m.hubIP_));
}

// The daemon goes first, while the namespace it runs in still exists.
Node::~Node() {
  proc_.reset();
  ns_.reset();  // its nftables table and links go with it
}

std::string Node::Pipe() const { return root_ + "/pipe-protected/brackwood%5Cbrackwoodd"; }
std::string Node::StateFile() const { return root_ + "/state/larkspired.state"; }
std::string Node::LogPath() const { return root_ + "/log"; }

// A daemon already running is left alone, and new flags are then ignored. Flags given once are
// remembered: Start("--x") followed by Kill and Start() runs with --x again.
bool Node::Start(const std::string& extraFlags) {
  if (!ns_) return false;
  if (proc_ && proc_->Running()) return true;
  if (!extraFlags.empty()) extraFlags_ = extraFlags;
  // exec replaces the shell, and env then replaces itself with the daemon, so the pid held in
  // proc_ is the daemon's own, as signals and child lookups need. The log is opened for appending
  // and so keeps the output of earlier runs.
  proc_ = ns_->Start(
      base::Sprintf("exec env LK_WINAPI_ROOT=%s LK_DEBUG_USE_VARU_HTTP=%s %s %s --tun=%s "
                    "--statedir=%s/state --port=41641 %s >>%s 2>&1",
                    root_, mesh_.opts_.VARUOverHTTP ? "true" : "false", env_, BinPath("ostreld"),
                    tun_, root_, extraFlags_, LogPath()));
  if (!proc_) return false;
  // The wait also ends when the process dies, so a daemon that exits at once fails here without
  // using up the whole limit.
  const bool up =
      Poll([&] { return !proc_->Running() || !Status(".BackendState").empty(); }, mesh_.opts_.Wait);
  if (!up || !proc_->Running()) {
    ADD_FAILURE() << name_ << ": the daemon did not answer on its pipe\n" << Log();
    return false;
  }
  return true;
}

// SIGKILL cannot be caught, so the daemon gets no chance to clean up. Its state directory stays,
// and a later Start runs on what was left there.
void Node::Kill() {
  if (!proc_) return;
  // Only a process not yet reaped: its pid may belong to another by now.
  if (proc_->Running()) ::kill(proc_->Pid(), SIGKILL);
  proc_->Stop();
}

void Node::Stop() {
  if (proc_) proc_->Stop();
}

bool Node::Running() const { return proc_ && proc_->Running(); }
// Returns -1 when the daemon was never started. That value must not reach kill(), where it
// addresses every process the caller may signal.
int Node::Pid() const { return proc_ ? proc_->Pid() : -1; }

// With -f, curl exits non-zero on an HTTP error status, which is how rc tells a refusal from an
// answer. A body must not begin with @, as curl would take the rest for a file name; the JSON
// bodies used here begin with a brace or bracket.
std::string Node::API(const std::string& method, const std::string& path, const std::string& body,
                      int* rc) const {
  std::string cmd =
      base::Sprintf("curl -sS -f --max-time 10 --unix-socket %s -X %s %s", Quote(Pipe()), method,
                    Quote("http://larkspire-localapi/localapi/v0/" + path));
  if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data-binary " + Quote(body);
  return Sh(cmd, rc);
}

// Has no error result: if the daemon does not answer, jq gets no input and the string is empty. A
// field absent from a valid answer reads "null" instead, unless the expression handles that.
std::string Node::Status(const std::string& jqExpr) const {
  return Sh(
      base::Sprintf("curl -s --max-time 5 --unix-socket %s "
                    "http://larkspire-localapi/localapi/v0/status 2>/dev/null | "
                    "jq -r %s 2>/dev/null",
                    Quote(Pipe()), Quote(jqExpr)));
}

// Returns once both requests are accepted, which is before the node is connected; callers poll for
// Running afterwards. The hostname sent here is what MachineKey later searches for, so node names
// must be unique within a mesh. The values are put into the JSON unescaped and must hold no quotes
// or backslashes.
bool Node::Up(const std::string& authKey) {
  int rc = 0;
  std::string out =
      API("POST", "start",
          base::Sprintf(R"({"AuthKey":"%s","UpdatePrefs":{"ControlURL":"%s","WantRunning":true,)"
                        R"("ForceDaemon":true,"Hostname":"%s"}})",
                        authKey, mesh_.ControlURL(), name_),
          &rc);
  if (rc != 0) {
    ADD_FAILURE() << name_ << ": start: " << out << "\n" << Log();
    return false;
  }
  out = API("POST", "login-interactive", "", &rc);
  if (rc != 0) {
    ADD_FAILURE() << name_ << ": login-interactive: " << out << "\n" << Log();
    return false;
  }
  return true;
}

std::string Node::MeshIP() {
  std::string ip;
  if (!Poll(
          [&] {
            // "// empty" makes jq print nothing in place of "null" while there is no address. The
            // test for a dot accepts an IPv4 address and keeps waiting on a plain IPv6 one.
            ip = Status(".Self.LarkspireIPs[0] // empty");
            return ip.find('.') != std::string::npos;
          },
          mesh_.opts_.Wait)) {
    ADD_FAILURE() << name_ << ": no mesh address\n" << Log();
    return "";
  }
  return ip;
}

// Finds the node in the coordination server's list by hostname and takes the last match if there
// are several. The result is empty until the node has registered, which PostForNode relies on when
// it polls.
std::string Node::MachineKey() const {
  return mesh_.Admin(
      base::Sprintf("http://coord/nodes | jq -r '.[] | select(.Node.Hostinfo.Hostname == \"%s\") | "
                    ".Node.Machine' | tail -n 1",
                    name_));
}

std::string Node::NodeKey() const { return Status(".Self.PublicKey"); }

namespace {

// The bodies pair a value with a flag named after it plus "Set", so that one preference is changed
// and the others stay out of the request.
bool PatchPrefs(const Node& n, const std::string& body) {
  int rc = 0;
  std::string out = n.API("PATCH", "prefs", body, &rc);
  if (rc != 0) ADD_FAILURE() << n.Name() << ": prefs " << body << ": " << out << "\n" << n.Log();
  return rc == 0;
}

}  // namespace

bool Node::AdvertiseExitNode(bool on) {
  return PatchPrefs(*this, base::Sprintf(R"({"AdvertiseRoutesSet":true,"AdvertiseRoutes":%s})",
                                         on ? R"(["0.0.0.0/0","::/0"])" : "[]"));
}

bool Node::AcceptDNS(bool on) {
  return PatchPrefs(*this,
                    base::Sprintf(R"({"CorpDNSSet":true,"CorpDNS":%s})", on ? "true" : "false"));
}

bool Node::UseExitNode(const std::string& ip) {
  // Choosing goes by address but clearing goes by ID: an empty ID is sent, marked as set.
  if (ip.empty()) return PatchPrefs(*this, R"({"ExitNodeIDSet":true,"ExitNodeID":""})");
  return PatchPrefs(*this, base::Sprintf(R"({"ExitNodeIPSet":true,"ExitNodeIP":"%s"})", ip));
}

// Sends single pings with a one second timeout until one is answered or the limit passes, so the
// first packets may be lost while a path is being set up.
bool Node::Ping(const std::string& ip, base::Duration limit) const {
  return nt::Eventually([&] { return ns_->Run("ping -c 1 -W 1 " + ip).first == 0; }, limit);
}

std::string Node::NftTable() const {
  return base::Sprintf("%s%d", mesh_.opts_.Tag, int(::getpid()));
}

// The first call creates the table with its chains "in" and "out"; later calls add to the same
// table. Both chains have no policy of their own and so accept what no rule drops. Rules name the
// table as @T: with tag "mexit" and test process 4321, "add rule inet @T in drop" goes to table
// mexit4321.
void Node::Nft(const std::string& rules) {
  const std::string t = NftTable();
  if (!nft_) {
    ns_->MustRun(
        base::Sprintf("nft add table inet %s && "
                      "nft add chain inet %s in '{ type filter hook input priority 0; }' && "
                      "nft add chain inet %s out '{ type filter hook output priority 0; }'",
                      t, t, t));
    nft_ = true;
  }
  std::string text = rules;
  // The search restarts from the beginning after each replacement, so it ends only because the
  // table name itself holds no "@T"; a tag must not contain it.
  for (size_t at; (at = text.find("@T")) != std::string::npos;) text.replace(at, 2, t);
  // The quoted EOF stops the shell from expanding anything in the rules, so $ and backquotes reach
  // nft unchanged.
  ns_->MustRun("nft -f - <<'EOF'\n" + text + "\nEOF");
}

void Node::NftClear() {
  if (!nft_) return;
  ns_->MustRun("nft delete table inet " + NftTable());
  // Lets the next Nft call create the table and chains afresh.
  nft_ = false;
}

std::string Node::Log(int lines) const {
  return Sh(base::Sprintf("tail -n %d %s 2>/dev/null", lines, Quote(LogPath())));
}

// ---- Mesh ----

Mesh::Mesh(MeshOptions opts) : opts_(std::move(opts)) { hubIP_ = opts_.Net + ".1"; }

// Nodes hold a reference to the mesh and are attached to the hub's bridge, so they go first and
// the hub last. The directory is removed after the processes writing their logs and state there;
// it is empty if Setup never made one.
Mesh::~Mesh() {
  nodes_.clear();
  coord_.reset();
  relay_.reset();
  hub_.reset();
  if (dir_.empty()) return;
  // LK_MESH_KEEP=1 keeps the logs and state of a run for a look afterwards.
  if (const char* keep = std::getenv("LK_MESH_KEEP"); keep && *keep == '1') {
    std::fprintf(stderr, "mesh: kept %s\n", dir_.c_str());
    return;
  }
  std::filesystem::remove_all(dir_);
}

bool Mesh::Setup() {
  dir_ = Sh(base::Sprintf("mktemp -d --tmpdir %s-mesh-XXXXXX", opts_.Tag));
  if (dir_.empty()) {
    ADD_FAILURE() << "mesh: no scratch directory";
    return false;
  }
  hub_ = nt::Netns::New(opts_.Tag + "h");
  if (!hub_) return false;
  nt::Bridge(*hub_, kBridge);
  hub_->MustRun(base::Sprintf("ip addr add %s/24 dev %s", hubIP_, kBridge));
  // The packet filter is posted through the server's admin socket, so the server has to be up
  // before it is set.
  if (!StartCoord()) return false;
  if (opts_.AllowAll &&
      !SetPacketFilter(
          R"([{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]}])"))
    return false;
  if (opts_.Relay && !StartRelay()) return false;
  // Also false if a fatal failure was recorded earlier in the running test, including by helpers
  // whose results are not checked here.
  return !::testing::Test::HasFatalFailure();
}

std::vector<Node*> Mesh::AddNodes(int n) {
  std::vector<Node*> out;
  for (int i = 0; i < n; i++) out.push_back(AddNode());
  return out;
}

Node* Mesh::AddNode(const std::string& name) {
  // The index is the node's position in the list and decides its address, TUN name and namespace
  // name. Nodes are not taken out of the list before the mesh ends, so an index is not reused.
  const int index = int(nodes_.size());
  nodes_.push_back(std::unique_ptr<Node>(
      new Node(*this, index, name.empty() ? base::Sprintf("n%d", index) : name)));
  return nodes_.back().get();
}

std::vector<Node*> Mesh::Nodes() const {
  std::vector<Node*> out;
  for (auto& n : nodes_) out.push_back(n.get());
  return out;
}

// Runs fn on one thread per node and joins them all before returning, which is why capturing fn by
// reference is sound. Calls overlap, so whatever fn shares between nodes has to be atomic or
// locked.
void Mesh::Parallel(const std::vector<Node*>& nodes, const std::function<void(Node&)>& fn) {
  std::vector<std::thread> threads;
  threads.reserve(nodes.size());
  for (Node* n : nodes) threads.emplace_back([&fn, n] { fn(*n); });
  for (auto& t : threads) t.join();
}

bool Mesh::UpAll() {
  const std::string key = AuthKey();
  // A failed request yields an error text, "null" or nothing in place of a key; the prefix test
  // catches these before any daemon is started.
  if (!key.starts_with("lkauth-")) {
    ADD_FAILURE() << "mesh: no auth key: " << key << "\n" << CoordLog();
    return false;
  }
  std::atomic<bool> ok = true;
  Parallel(Nodes(), [&](Node& n) {
    // Running daemons are skipped, so UpAll can be called again after more nodes were added.
    // WaitPeers then checks old and new ones together.
    if (n.Running()) return;
    if (!n.Start() || !n.Up(key)) {
      ok = false;
      return;
    }
    if (opts_.Relay && !PushRelayMap(n)) ok = false;
    if (!Poll([&] { return n.Status(".BackendState") == "Running"; }, opts_.Wait)) {
      ADD_FAILURE() << n.Name() << ": not Running\n" << n.Log();
      ok = false;
      return;
    }
    if (n.MeshIP().empty()) ok = false;
  });
  return ok && WaitPeers();
}

// Brings up a single node with its own daemon flags and, unlike UpAll, does not wait for peers to
// appear. The relay map is pushed after Up because the push needs a registered node.
bool Mesh::UpWith(Node& n, const std::string& flags) {
  if (!n.Start(flags) || !n.Up(AuthKey()) || (opts_.Relay && !PushRelayMap(n))) return false;
  if (!Poll([&] { return n.Status(".BackendState") == "Running"; }, opts_.Wait)) {
    ADD_FAILURE() << n.Name() << ": not Running\n" << n.Log();
    return false;
  }
  return !n.MeshIP().empty();
}

bool Mesh::WaitPeers() {
  std::vector<Node*> running;
  for (Node* n : Nodes())
    if (n->Running()) running.push_back(n);
  // A node does not count itself: with three daemons running, each must report exactly "2". The
  // "?" in the query turns a missing peer list into length 0, so a lone node passes at once.
  const std::string want = std::to_string(running.size() - 1);
  std::atomic<bool> ok = true;
  Parallel(running, [&](Node& n) {
    std::string got;
    if (!Poll(
            [&] {
              got = n.Status("[.Peer[]?] | length");
              return got == want;
            },
            opts_.Wait)) {
      ADD_FAILURE() << n.Name() << ": sees " << got << " peers, not " << want << "\n" << n.Log();
      ok = false;
    }
  });
  return ok;
}

// The arguments reach the shell unquoted on purpose of their pipes: callers append "| jq" to them
// and must do their own quoting.
std::string Mesh::Admin(const std::string& curlArgs) const {
  return Sh(base::Sprintf("curl -sS --max-time 10 --unix-socket %s/admin.sock %s", dir_, curlArgs));
}

std::string Mesh::AuthKey(const std::string& user) const {
  // A login name holds no quote: it goes into the URL as it is.
  return Admin(user.empty() ? "-X POST http://coord/authkey | jq -r .AuthKey"
                            : "-X POST 'http://coord/authkey?user=" + user + "' | jq -r .AuthKey");
}

bool Mesh::SetPacketFilter(const std::string& rulesJSON) const {
  int rc = 0;
  std::string out = Sh(base::Sprintf("curl -sS -f --max-time 10 --unix-socket %s/admin.sock -X "
                                     "POST --data-binary %s http://coord/packetfilter",
                                     dir_, Quote(rulesJSON)),
                       &rc);
  if (rc != 0) ADD_FAILURE() << "mesh: packet filter refused: " << out;
  return rc == 0;
}

// Describes one region with one node at the hub's address and kRelayPort, the same pair StartRelay
// listens on; the two must change together.
std::string Mesh::RelayMapJSON() const {
  return base::Sprintf(
      R"({"VARUMap":{"Regions":{"1":{"RegionID":1,"RegionCode":"e2e","Nodes":[{"Name":"1a",)"
      R"("RegionID":1,"HostName":"%s","IPv4":"%s","IPv6":"none","STUNPort":-1,)"
      R"("VARUPort":%d}]}}}})",
      hubIP_, hubIP_, kRelayPort);
}

bool Mesh::PushRelayMap(const Node& n) const { return Push(n, RelayMapJSON()); }

bool Mesh::Push(const Node& n, const std::string& mapJSON) const {
  return PostForNode(n, "push", mapJSON);
}

bool Mesh::SetCapMap(const Node& n, const std::string& capsJSON) const {
  return PostForNode(n, "capmap", capsJSON);
}

bool Mesh::ApproveRoutes(const Node& n) const { return PostForNode(n, "approveroutes", ""); }
std::string Mesh::WriteFile(const std::string& name, const std::string& text) const {
  const std::string path = dir_ + "/" + name;
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the path is returned. An existing file of that name is replaced.
  std::ofstream(path) << text;
  return path;
}

std::string DNSName(const Node& n) {
  std::string s = n.Status(".Self.DNSName");
  // The status may give the name in its absolute form: "n0.example." becomes "n0.example".
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

bool Mesh::SetTags(const Node& n, const std::string& tagsJSON) const {
  return PostForNode(n, "tags", tagsJSON);
}

// The server addresses nodes by machine key, which it knows once the node has registered. The key
// is therefore polled for first, so this can be called right after Up.
bool Mesh::PostForNode(const Node& n, const std::string& route, const std::string& body) const {
  std::string mk;
  if (!Poll(
          [&] {
            mk = n.MachineKey();
            return mk.starts_with("mkey:");
          },
          opts_.Wait)) {
    ADD_FAILURE() << n.Name() << ": never registered with the coordination server\n" << n.Log();
    return false;
  }
  int rc = 0;
  std::string out = Sh(base::Sprintf("curl -sS -f --max-time 10 --unix-socket %s/admin.sock -X "
                                     "POST --data-binary %s 'http://coord/%s?machine=%s'",
                                     dir_, Quote(body), route, mk),
                       &rc);
  if (rc != 0) ADD_FAILURE() << n.Name() << ": " << route << " refused: " << out;
  return rc == 0;
}

// Reads the machine key once, without PostForNode's wait, so the node must have registered
// already.
bool Mesh::RemoveNode(const Node& n) const {
  int rc = 0;
  std::string out = Sh(base::Sprintf("curl -sS -f --max-time 10 --unix-socket %s/admin.sock -X "
                                     "POST 'http://coord/remove?machine=%s'",
                                     dir_, n.MachineKey()),
                       &rc);
  if (rc != 0) ADD_FAILURE() << n.Name() << ": remove refused: " << out;
  return rc == 0;
}

std::string Mesh::ControlURL() const { return base::Sprintf("http://%s:%d", hubIP_, kControlPort); }

void Mesh::StopCoord() {
  if (coord_) coord_->Stop();
  std::filesystem::remove(dir_ + "/admin.sock");
}

bool Mesh::StartCoord() {
  // A socket file left by an earlier process would satisfy the existence check below at once,
  // before the new server listens.
  std::filesystem::remove(dir_ + "/admin.sock");
  std::filesystem::create_directories(dir_ + "/coord");
  // A restart uses the same address, state directory and log file, so nodes keep a valid control
  // URL and the log continues.
  coord_ = hub_->Start(base::Sprintf(
      "exec %s --listen %s:%d --admin-socket %s/admin.sock --state-dir %s/coord%s >>%s/coord.log "
      "2>&1",
      BinPath("ostrel-testcoord"), hubIP_, kControlPort, dir_, dir_,
      opts_.ControlDNS ? "" : " --no-dns", dir_));
  if (!coord_ || !nt::Eventually([&] { return std::filesystem::exists(dir_ + "/admin.sock"); },
                                 10 * base::Second)) {
    ADD_FAILURE() << "mesh: the coordination server did not start\n" << CoordLog();
    return false;
  }
  return true;
}

// A stopped process keeps its sockets open but answers nothing, so clients meet silence where
// StopCoord would give them refused connections. Admin requests also time out until ResumeCoord.
void Mesh::PauseCoord() {
  if (coord_) ::kill(coord_->Pid(), SIGSTOP);
}

void Mesh::ResumeCoord() {
  if (coord_) ::kill(coord_->Pid(), SIGCONT);
}

void Mesh::StopRelay() {
  if (relay_) relay_->Stop();
}

bool Mesh::StartRelay() {
  const std::string log = dir_ + "/relay.log";
  const std::string before = Sh("grep -c listening " + log + " 2>/dev/null || echo 0");
  relay_ = hub_->Start(base::Sprintf("exec %s --plain --listen %s:%d >>%s 2>&1",
                                     BinPath("ostrel-testvaru"), hubIP_, kRelayPort, log));
  if (!relay_ ||
      !nt::Eventually(
          [&] { return Sh("grep -c listening " + log + " 2>/dev/null || echo 0") != before; },
          10 * base::Second)) {
    ADD_FAILURE() << "mesh: the VARU server did not start\n" << RelayLog();
    return false;
  }
  return true;
}

std::string Mesh::CoordLog() const { return Sh("tail -n 40 " + dir_ + "/coord.log 2>/dev/null"); }
std::string Mesh::RelayLog() const { return Sh("tail -n 40 " + dir_ + "/relay.log 2>/dev/null"); }

std::string Mesh::Logs(int lines) const {
  std::string out;
  for (auto& n : nodes_) out += "---- " + n->Name() + "\n" + n->Log(lines) + "\n";
  return out + "---- coordination server\n" + CoordLog() + "\n";
}

// ---- TestPanel ----

TestPanel::TestPanel(Mesh& m, int port, const std::string& flags)
    : admin_(m.Dir() + "/panel.sock") {
  url_ = base::Sprintf("http://%s:%d", m.HubIP(), port);
  proc_ = m.Hub().Start(
      base::Sprintf("exec %s --listen %s:%d --admin-socket %s %s >>%s/panel.log 2>&1",
                    BinPath("ostrel-testpanel"), m.HubIP(), port, admin_, flags, m.Dir()));
  // The admin socket's appearance is the sign that the Panel is up. Its path is fixed within the
  // mesh directory, so two Panels in one mesh would share it. A failure is recorded but the
  // constructor still completes.
  if (!Poll([&] { return std::filesystem::exists(admin_); }, 10 * base::Second))
    ADD_FAILURE() << "the test Panel did not start\n" << Sh("cat " + m.Dir() + "/panel.log");
}

void TestPanel::SetCredentials(const std::string& coordinatorURL,
                               const std::string& authKey) const {
  Admin("POST", "/credentials",
        base::Sprintf(R"({"coordinator_url":"%s","auth_key":"%s"})", coordinatorURL, authKey));
}

// Without -f, an HTTP error's body is returned like any other answer, so callers must look at the
// text itself.
std::string TestPanel::Admin(const std::string& method, const std::string& path,
                             const std::string& body) const {
  std::string cmd = base::Sprintf("curl -sS --max-time 10 --unix-socket %s -X %s", admin_, method);
  if (!body.empty()) cmd += " --data-binary " + Quote(body);
  return Sh(cmd + " " + Quote("http://panel" + path));
}

}  // namespace e2e
