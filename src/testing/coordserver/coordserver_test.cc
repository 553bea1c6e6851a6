#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/http/server.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/net/net.h"
#include "base/tls/tls.h"
#include "testing/coordserver/control.h"
#include "testing/coordserver/noise.h"
#include "testing/coordserver/server.h"
#include "testing/tmpdir.h"
#include "types/key/node.h"

namespace testing::coordserver {
namespace {

// Runs a shell command and returns its exit status and stdout (stderr merged).
std::pair<int, std::string> Sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, "popen failed"};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

std::string Initiator(const std::string& addr, const std::string& args) {
  return "timeout 20 /usr/bin/python3 " LK_TESTDATA "/initiator.py " + addr + " " + args;
}

std::string KeyHex(const types::key::MachinePublic& k) { return base::HexEncode(k.UntypedBytes()); }

// A python node runs in the background while the test plays the server's side.
struct Peer {
  std::pair<int, std::string> result;
  std::thread t;
  explicit Peer(std::string cmd) : t([this, cmd] { result = Sh(cmd); }) {}
  std::pair<int, std::string> Wait() {
    t.join();
    return result;
  }
};

std::unique_ptr<base::net::Listener> Loopback() {
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l) << l.error().String();
  return l ? std::move(*l) : nullptr;
}

// Handshake and transport against an independent initiator: many frames each way (so the
// big-endian counter matters from the second frame on), reads through a buffer smaller than a
// frame, a 4078-byte write split into frames of 4096 and 20 bytes, and a forged frame that kills
// the receive side while the send side goes on.
TEST(NoiseTest, TransportAgainstIndependentInitiator) {
  auto key = types::key::NewMachine();
  auto l = Loopback();
  ASSERT_TRUE(l);
  Peer py(Initiator(l->LocalAddr().String(), "raw " + KeyHex(key.Public())));
  auto c = l->Accept();
  ASSERT_TRUE(c) << c.error().String();
  std::array<uint8_t, kInitiationSize> init{};
  ASSERT_FALSE(base::io::ReadFull(**c, init).err);
  auto a = Accept(init, key);
  ASSERT_TRUE(a) << a.error().String();
  EXPECT_EQ(a->version, 148);
  ASSERT_FALSE((*c)->Write(a->response).err);
  NoiseConn nc(std::move(*c), std::move(*a));

  const size_t echoTotal = 37 * (1 + 100 + 4077 + 0 + 7 + 3000 + 4077 + 64) + 5 + 9 + 11 + 2;
  std::array<uint8_t, 1000> buf;
  for (size_t got = 0; got < echoTotal;) {
    auto r = nc.Read(buf);
    ASSERT_FALSE(r.err) << r.err.String() << " after " << got;
    ASSERT_FALSE(nc.Write(std::span<const uint8_t>(buf).first(r.n)).err);
    got += r.n;
  }
  std::vector<uint8_t> big(4078);
  for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i);
  auto w = nc.Write(big);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, 4078u);

  auto r = nc.Read(buf);
  ASSERT_FALSE(r.err) << r.err.String();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), r.n), "good");
  r = nc.Read(buf);
  EXPECT_TRUE(r.err);
  EXPECT_NE(r.err, base::net::ErrClosed) << "the first failure is the open error";
  EXPECT_EQ(nc.Read(buf).err, base::net::ErrClosed);
  EXPECT_FALSE(nc.WriteString("x").err) << "the send side outlives a forged frame";

  auto [rc, out] = py.Wait();
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("peer " + KeyHex(nc.Peer()) + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("frames 4096 20\n"), std::string::npos) << out;
  EXPECT_NE(out.find("done\n"), std::string::npos) << out;
  nc.Close();
  EXPECT_EQ(nc.Read(buf).err, base::net::ErrClosed);
  EXPECT_EQ(nc.WriteString("x").err, base::net::ErrClosed);
}

// Initiations that must be refused, with what the refusal says.
TEST(NoiseTest, AcceptRefusesBadInitiations) {
  auto key = types::key::NewMachine();
  std::array<uint8_t, kInitiationSize> good{0, 148, 1, 0, 96};
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> msg;
    const char* want;
  } cases[] = {
      {"short", [&] { return std::vector<uint8_t>(good.begin(), good.end() - 1); },
       "initiation is 100 bytes, want 101"},
      {"type",
       [&] {
         auto m = std::vector<uint8_t>(good.begin(), good.end());
         m[2] = 2;
         return m;
       },
       "initiation has message type 2, want 1"},
      {"length",
       [&] {
         auto m = std::vector<uint8_t>(good.begin(), good.end());
         m[4] = 95;
         return m;
       },
       "initiation announces 95 bytes, want 96"},
      {"low-order ephemeral", [&] { return std::vector<uint8_t>(good.begin(), good.end()); },
       "computing es: "},
  };
  for (const auto& c : cases) {
    auto a = Accept(c.msg(), key);
    ASSERT_FALSE(a) << c.name;
    EXPECT_TRUE(a.error().String().starts_with(c.want)) << c.name << ": " << a.error().String();
  }

  // A real initiation with one bit of the sealed machine key flipped, and one sealed to a
  // different server key.
  for (bool otherKey : {false, true}) {
    auto l = Loopback();
    ASSERT_TRUE(l);
    auto target = otherKey ? types::key::NewMachine().Public() : key.Public();
    Peer py(Initiator(l->LocalAddr().String(), (otherKey ? "raw " : "rawerr ") + KeyHex(target)));
    auto conn = l->Accept();
    ASSERT_TRUE(conn);
    std::array<uint8_t, kInitiationSize> init{};
    ASSERT_FALSE(base::io::ReadFull(**conn, init).err);
    auto a = Accept(init, key);
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().String().starts_with("decrypting machine key: ")) << a.error().String();
    (*conn)->Close();
    py.Wait();
  }
}

// A server on a loopback port, and with tls on a second one whose certificate openssl makes.
struct RunningServer {
  Server srv;
  std::unique_ptr<base::net::Listener> l = Loopback();
  std::unique_ptr<base::net::Listener> tlsL;
  std::thread t, tlsT;
  std::string addr = l ? l->LocalAddr().String() : "", tlsAddr;

  explicit RunningServer(ServerOptions o, bool tls = false) : srv(std::move(o)) {
    t = std::thread([this] { srv.Serve(*l); });
    if (!tls) return;
    std::string dir = ::testing::TmpDir() + "/coordsrv_cert_" + std::to_string(getpid());
    auto [rc, out] = Sh("mkdir -p " + dir + " && openssl req -x509 -newkey ec -pkeyopt " +
                        "ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=coord.test -keyout " +
                        dir + "/key.pem -out " + dir + "/cert.pem");
    EXPECT_EQ(rc, 0) << out;
    auto cert = base::tls::X509KeyPair(Sh("cat " + dir + "/cert.pem").second,
                                       Sh("cat " + dir + "/key.pem").second);
    Sh("rm -rf " + dir);
    EXPECT_TRUE(cert) << cert.error().String();
    if (!cert) return;
    tlsL = Loopback();
    tlsAddr = tlsL->LocalAddr().String();
    base::tls::Config cfg;
    cfg.Certificates.push_back(*cert);
    tlsT = std::thread([this, cfg] { srv.ServeTLS(*tlsL, cfg); });
  }
  ~RunningServer() {
    srv.Close();
    t.join();
    if (tlsT.joinable()) tlsT.join();
  }
};

// The whole front door with an independent node: the key answer, the upgrade, the Noise
// response, the early payload, and HTTP/2 inside the channel reaching the inner handler, which
// learns the node's machine key; on the plain port and over TLS.
TEST(ServerTest, KeyUpgradeEarlyPayloadAndInnerHTTP2) {
  Server* self = nullptr;
  ServerOptions o;
  o.Inner = [&](base::http::ResponseWriter& w, base::http::Request& r) {
    w.WriteString(r.URL.Path + " " + self->PeerOf(r.RemoteAddr).String());
  };
  RunningServer s(std::move(o), /*tls=*/true);
  self = &s.srv;
  ASSERT_FALSE(s.tlsAddr.empty());
  for (const std::string& addr : {s.addr, "tls://" + s.tlsAddr}) {
    SCOPED_TRACE(addr);
    auto [rc, out] = Sh(Initiator(addr, "upgrade"));
    ASSERT_EQ(rc, 0) << out;
    const std::string noise = s.srv.NoisePublic().String();
    for (std::string want : {
             std::string("\"key_status\": 200"),
             "\"publicKey\": \"" + noise + "\"",
             std::string("\"legacyPublicKey\": \"mkey:"),
             std::string("\"upgrade_status\": 101"),
             std::string("\"upgrade_header\": \"larkspire-control-protocol\""),
             std::string("\"nodeKeyChallenge\": \"chalpub:"),
             std::string("\"h2_status\": 200"),
         })
      EXPECT_NE(out.find(want), std::string::npos) << want << " in " << out;
    auto mk = out.find("\"machine_key\": \"");
    ASSERT_NE(mk, std::string::npos);
    std::string machineKey = out.substr(mk + 16, 69);
    EXPECT_NE(out.find("\"h2_body\": \"/hello " + machineKey + "\""), std::string::npos) << out;
  }
}

// Requests the front door refuses, as curl sees them, and a handshake that fails after the
// switch, which the node hears as an error message.
TEST(ServerTest, FrontDoorErrors) {
  RunningServer s(ServerOptions{});
  const std::string base = "http://" + s.addr;
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {base + "/key?v=148", "200 {\"legacyPublicKey\":\"mkey:"},
      {base + "/elsewhere", "404 not found"},
      {base + "/lk2021", "405 POST required"},
      {"-X POST " + base + "/lk2021", "400 missing Upgrade: larkspire-control-protocol"},
      {"-X POST -H 'Upgrade: larkspire-control-protocol' -H 'X-Larkspire-Handshake: abc' " + base +
           "/lk2021",
       "400 invalid X-Larkspire-Handshake header"},
  };
  const std::string body = ::testing::TmpDir() + "/coordsrv_curl_" + std::to_string(getpid());
  for (const auto& c : cases) {
    auto [rc, out] = Sh("curl -s --max-time 10 -w '%{http_code} ' -o " + body + " " + c.args +
                        " && cat " + body);
    EXPECT_EQ(rc, 0) << c.args << ": " << out;
    EXPECT_TRUE(out.starts_with(c.want)) << c.args << ": " << out;
  }
  std::remove(body.c_str());

  auto [rc, out] = Sh(Initiator(s.addr, "upgradeerr " + KeyHex(s.srv.NoisePublic())));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_TRUE(out.starts_with("101 server error: b'handshake failed: decrypting payload: ")) << out;
}

// Two independent nodes log in with an auth key: each gets the full map with server-assigned
// addresses, the first one's stream then carries the second (its endpoints and home relay
// region) as deltas, and
// its removal; a wrong auth key is an
// Error in the answer and an unavailable server answers with Retry-After.
TEST(ControlTest, AuthKeyLoginFullMapAndDelta) {
  Control ctl;
  ServerOptions o;
  o.Inner = ctl.Handler();
  RunningServer s(std::move(o));
  ctl.SetPeerOf([&](std::string_view a) { return s.srv.PeerOf(a); });
  const std::string key = ctl.CreateAuthKey();

  Peer alpha(Initiator(s.addr, "login " + key + " alpha until-removed"));
  bool streaming = false;
  for (int i = 0; i < 200 && !streaming; i++) {
    for (const auto& n : ctl.Nodes())
      for (const auto& req : n.mapRequests) streaming |= req.Stream;
    if (!streaming) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(streaming) << alpha.Wait().second;
  auto [rc, beta] = Sh(Initiator(s.addr, "login " + key + " beta once"));
  EXPECT_EQ(rc, 0) << beta;
  EXPECT_NE(beta.find("\"MachineAuthorized\": true"), std::string::npos) << beta;
  EXPECT_NE(beta.find("\"100.64.0.2/32\", \"fd7a:115c:a1e0::2/128\""), std::string::npos) << beta;
  EXPECT_NE(beta.find("\"Hostname\": \"alpha\""), std::string::npos) << beta;

  for (const auto& n : ctl.Nodes()) {
    if (n.node.ID == larkcfg::NodeID(2)) {
      EXPECT_TRUE(ctl.RemoveNode(n.node.Machine));
    }
  }
  auto [arc, aout] = alpha.Wait();
  EXPECT_EQ(arc, 0) << aout;
  auto delta = aout.find("{\"delta\"");
  ASSERT_NE(delta, std::string::npos) << aout;
  EXPECT_NE(aout.find("\"100.64.0.1/32\", \"fd7a:115c:a1e0::1/128\""), std::string::npos) << aout;
  EXPECT_NE(aout.find("\"PeersChanged\"", delta), std::string::npos) << aout;
  EXPECT_NE(aout.find("\"Hostname\": \"beta\"", delta), std::string::npos) << aout;
  EXPECT_NE(aout.find("\"Endpoints\": [\"127.0.0.1:41641\"]", delta), std::string::npos)
      << "the endpoints beta sent reach alpha: " << aout;
  EXPECT_NE(aout.find("\"HomeVARU\": 1", delta), std::string::npos)
      << "the home region beta chose reaches alpha: " << aout;
  EXPECT_NE(aout.find("{\"delta\": {\"PeersRemoved\": [2]"), std::string::npos) << aout;

  auto [brc, bad] = Sh(Initiator(s.addr, "login lkauth-wrong gamma once"));
  EXPECT_NE(bad.find("\"Error\": \"invalid auth key\""), std::string::npos) << bad;
  ctl.SetUnavailable(503, 7);
  auto [urc, busy] = Sh(Initiator(s.addr, "login " + key + " delta once"));
  EXPECT_NE(busy.find("\"register_status\": 503, \"retry_after\": \"7\""), std::string::npos)
      << busy;
}

// The login URL flow: the first answer names a URL, the Followup request waits until the admin
// approves it; the node then sends set-dns and audit-log, which the server keeps, and logs out by
// a past expiry, which takes it out of the map but keeps what it sent.
TEST(ControlTest, LoginURLFollowupSmallRequestsAndLogout) {
  Control ctl;
  ServerOptions o;
  o.Inner = ctl.Handler();
  RunningServer s(std::move(o));
  ctl.SetPeerOf([&](std::string_view a) { return s.srv.PeerOf(a); });
  Peer node(Initiator(s.addr, "interactive delta"));
  std::vector<std::string> urls;
  for (int i = 0; i < 200 && urls.empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    urls = ctl.PendingURLs();
  }
  ASSERT_EQ(urls.size(), 1u) << node.Wait().second;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the Followup arrive
  EXPECT_TRUE(ctl.ApproveURL(urls[0]));
  EXPECT_FALSE(ctl.ApproveURL(urls[0])) << "a URL serves once";
  auto [rc, out] = node.Wait();
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("\"auth_url\": \"" + urls[0] +
                     "\", \"authorized\": true, \"set_dns\": 200, "
                     "\"audit_log\": 200"),
            std::string::npos)
      << out;
  auto nodes = ctl.Nodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_TRUE(nodes[0].loggedOut);
  EXPECT_FALSE(nodes[0].authorized);
  EXPECT_NE(nodes[0].small["/machine/set-dns"].find("\"Type\":\"TXT\""), std::string::npos);
  EXPECT_NE(nodes[0].small["/machine/audit-log"].find("DISCONNECT_NODE"), std::string::npos);
}

// A key the admin expires is reported expired at the next registration; a rotation to a new key
// (OldNodeKey naming the expired one) is authorized and replaces it.
TEST(ControlTest, KeyExpiryAndRotation) {
  Control ctl;
  ServerOptions o;
  o.Inner = ctl.Handler();
  RunningServer s(std::move(o));
  ctl.SetPeerOf([&](std::string_view a) { return s.srv.PeerOf(a); });
  Peer node(Initiator(s.addr, "expire " + ctl.CreateAuthKey() + " epsilon"));
  std::vector<NodeRecord> nodes;
  for (int i = 0; i < 200 && nodes.empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    nodes = ctl.Nodes();
  }
  ASSERT_EQ(nodes.size(), 1u) << node.Wait().second;
  const std::string oldKey = nodes[0].node.Key.String();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a register before the expiry
  ASSERT_TRUE(ctl.ExpireNode(nodes[0].node.Machine, base::Now().Add(-base::Second)));
  auto [rc, out] = node.Wait();
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("{\"registered\": \"" + oldKey + "\"}"), std::string::npos) << out;
  EXPECT_NE(out.find("\"expired\": true, \"rotated\": true"), std::string::npos) << out;
  nodes = ctl.Nodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_NE(out.find("\"new\": \"" + nodes[0].node.Key.String() + "\""), std::string::npos) << out;
  EXPECT_TRUE(nodes[0].node.KeyExpiry.IsZero()) << "the new key has no expiry";
}

// The control handler served over plain HTTP/1.1 on loopback: what a node's channel carries,
// without the Noise front door. Every connection speaks as `machine` unless Post names another.
struct OneMachine {
  Control ctl;
  types::key::MachinePublic machine = types::key::NewMachine().Public();
  base::http::Server srv;
  std::unique_ptr<base::net::Listener> l = Loopback();
  std::thread t;
  std::mutex mu;                                               // guards machineOf
  std::map<std::string, types::key::MachinePublic> machineOf;  // by the client's address
  OneMachine() {
    ctl.SetPeerOf([this](std::string_view addr) {
      std::lock_guard lk(mu);
      auto it = machineOf.find(std::string(addr));
      return it == machineOf.end() ? machine : it->second;
    });
    srv.Handler = ctl.Handler();
    t = std::thread([this] { srv.Serve(*l); });
  }
  ~OneMachine() {
    srv.Close();
    t.join();
  }
  // Sends a POST of v's JSON to path on a connection of its own, which it returns.
  std::unique_ptr<base::net::Conn> Post(const std::string& path, const auto& v,
                                        const types::key::MachinePublic* as = nullptr) {
    auto c = base::net::Dial(base::Background(), "tcp", l->LocalAddr().String());
    EXPECT_TRUE(c) << c.error().String();
    if (!c) return nullptr;
    if (as) {
      std::lock_guard lk(mu);
      machineOf[(*c)->LocalAddr().String()] = *as;
    }
    const std::string body = base::json::Marshal(v).value_or("{}");
    const std::string req = "POST " + path + " HTTP/1.1\r\nHost: coord\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_FALSE(
        (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size())).err);
    return std::move(*c);
  }
  // Registers node key k with an auth key, as a login of a new profile on this machine (or on
  // machine `as`) does.
  void Login(const types::key::NodePublic& k, const std::string& authKey,
             const types::key::MachinePublic* as = nullptr) {
    larkcfg::RegisterRequest req;
    req.NodeKey = k;
    req.Auth.emplace().AuthKey = authKey;
    auto c = Post("/machine/register", req, as);
    ASSERT_TRUE(c);
    std::string got;
    ASSERT_TRUE(ReadUntil(*c, "\"MachineAuthorized\":true", got)) << got;
  }
  // Opens a map request for node key k (a stream unless stream is false).
  std::unique_ptr<base::net::Conn> Map(const types::key::NodePublic& k, bool stream = true,
                                       const types::key::MachinePublic* as = nullptr) {
    larkcfg::MapRequest req;
    req.NodeKey = k;
    req.Stream = stream;
    return Post("/machine/map", req, as);
  }
  // Sends a lite update of node key k naming host (and advertising routes, if any), and waits
  // for its answer.
  void Lite(const types::key::NodePublic& k, const std::string& host,
            std::optional<std::vector<base::netip::Prefix>> routes = std::nullopt) {
    larkcfg::MapRequest req;
    req.NodeKey = k;
    req.OmitPeers = true;
    req.Hostinfo.emplace().Hostname = host;
    req.Hostinfo->RoutableIPs = std::move(routes);
    auto c = Post("/machine/map", req);
    ASSERT_TRUE(c);
    std::string got;
    ASSERT_TRUE(ReadUntil(*c, "\r\n\r\n", got)) << got;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  }
  // Reads c into got until it holds marker; false after timeout without it.
  static bool ReadUntil(base::net::Conn& c, std::string_view marker, std::string& got,
                        base::Duration timeout = 10 * base::Second) {
    c.SetReadDeadline(base::Now().Add(timeout));
    uint8_t buf[4096];
    while (got.find(marker) == std::string::npos) {
      auto [n, err] = c.Read(buf);
      got.append(reinterpret_cast<char*>(buf), n);
      if (err) return got.find(marker) != std::string::npos;
    }
    return true;
  }
};

// Two profiles on one machine: the second logs in with a new node key while the first's map
// stream is still open. Whatever is queued for the machine then (a message, a ping, a
// control-to-node ping) goes to the second key's stream only.
TEST(ControlTest, PushGoesToTheStreamOfItsNodeKey) {
  using Push = std::function<void(Control&, const types::key::MachinePublic&)>;
  const struct {
    const char* what;
    Push push;
    std::string marker;  // what the pushed message carries
  } cases[] = {
      {"message",
       [](Control& c, const types::key::MachinePublic& m) {
         larkcfg::MapResponse msg;
         msg.PopBrowserURL = "https://login.test.example/for-the-second";
         EXPECT_TRUE(c.PushMessage(m, msg));
       },
       "login.test.example/for-the-second"},
      {"ping",
       [](Control& c, const types::key::MachinePublic& m) {
         larkcfg::PingRequest ping;
         ping.URL = "https://coord.test/for-the-second";
         EXPECT_TRUE(c.PushPing(m, ping));
       },
       "coord.test/for-the-second"},
      {"c2n ping",
       [](Control& c, const types::key::MachinePublic& m) {
         // Nobody answers; the ping stays queued for the stream.
         EXPECT_FALSE(c.C2NPing(m, "GET /x HTTP/1.1\r\n\r\n", base::Millisecond));
       },
       "coordserver.invalid/c2n/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OneMachine s;
    const std::string key = s.ctl.CreateAuthKey();
    const auto first = types::key::NewNode().Public(), second = types::key::NewNode().Public();
    ASSERT_NO_FATAL_FAILURE(s.Login(first, key));
    auto oldStream = s.Map(first);
    ASSERT_TRUE(oldStream);
    std::string oldGot;
    ASSERT_TRUE(OneMachine::ReadUntil(*oldStream, "test.example", oldGot)) << oldGot;

    ASSERT_NO_FATAL_FAILURE(s.Login(second, key));
    c.push(s.ctl, s.machine);
    auto newStream = s.Map(second);
    ASSERT_TRUE(newStream);
    std::string newGot;
    EXPECT_TRUE(OneMachine::ReadUntil(*newStream, c.marker, newGot)) << newGot;
    // The stream of the first key went on waking for every change and never sent it.
    OneMachine::ReadUntil(*oldStream, c.marker, oldGot, 300 * base::Millisecond);
    EXPECT_EQ(oldGot.find(c.marker), std::string::npos) << oldGot;
  }
}

// Two logins from one machine (two profiles, perhaps two users') are two nodes: each node key
// has its own ID and addresses. A rotation keeps the node; going back to the first login needs
// no new one and finds its node again, also after a restart of the server.
TEST(ControlTest, EachLoginOfAMachineIsANodeOfItsOwn) {
  OneMachine s;
  const std::string key = s.ctl.CreateAuthKey();
  auto current = [&] {
    for (const auto& n : s.ctl.Nodes())
      if (n.node.Machine == s.machine) return n.node;
    return larkcfg::Node{};
  };
  // Registers k without an auth key, as a profile switched back to does; the answer.
  auto registerAgain = [](OneMachine& on, const types::key::NodePublic& k,
                          const types::key::NodePublic& old = {}) {
    larkcfg::RegisterRequest req;
    req.NodeKey = k;
    req.OldNodeKey = old;
    auto c = on.Post("/machine/register", req);
    std::string got;
    if (c) OneMachine::ReadUntil(*c, "}", got);
    return got;
  };
  const auto first = types::key::NewNode().Public(), second = types::key::NewNode().Public();
  ASSERT_NO_FATAL_FAILURE(s.Login(first, key));
  const larkcfg::Node one = current();
  ASSERT_NO_FATAL_FAILURE(s.Login(second, key));
  const larkcfg::Node two = current();
  EXPECT_NE(two.ID, one.ID);
  EXPECT_NE(two.StableID, one.StableID);
  EXPECT_NE(two.Addresses, one.Addresses);

  const auto rotated = types::key::NewNode().Public();
  EXPECT_NE(registerAgain(s, rotated, second).find("\"MachineAuthorized\":true"),
            std::string::npos);
  EXPECT_EQ(current().ID, two.ID) << "a rotation is the same node";

  EXPECT_NE(registerAgain(s, first).find("\"MachineAuthorized\":true"), std::string::npos);
  EXPECT_EQ(current().ID, one.ID);
  EXPECT_EQ(current().Addresses, one.Addresses);

  // A node key never seen needs a login; so does one that another machine registered.
  EXPECT_NE(registerAgain(s, types::key::NewNode().Public()).find("\"AuthURL\""),
            std::string::npos);
  const auto otherMachine = types::key::NewMachine().Public();
  const auto othersKey = types::key::NewNode().Public();
  ASSERT_NO_FATAL_FAILURE(s.Login(othersKey, key, &otherMachine));
  EXPECT_NE(registerAgain(s, othersKey).find("\"AuthURL\""), std::string::npos);

  OneMachine restarted;
  restarted.machine = s.machine;
  ASSERT_EQ(restarted.ctl.Restore(s.ctl.Snapshot()), nullptr);
  EXPECT_NE(registerAgain(restarted, rotated).find("\"MachineAuthorized\":true"), std::string::npos)
      << restarted.ctl.Snapshot();
  for (const auto& n : restarted.ctl.Nodes()) {
    if (n.node.Machine == s.machine) {
      EXPECT_EQ(n.node.ID, two.ID);
    }
  }
}

// A relay map pushed to one node is in that node's full maps from then on, survives a restart
// of the server through its snapshot, and gives way to one the server sets.
TEST(ControlTest, PushedRelayMapStaysInTheNodesFullMaps) {
  OneMachine s;
  const auto k = types::key::NewNode().Public();
  ASSERT_NO_FATAL_FAILURE(s.Login(k, s.ctl.CreateAuthKey()));
  larkcfg::VARURegion region;
  region.RegionID = larkcfg::VARURegionID(7);
  region.RegionCode = "pushed-region";
  larkcfg::MapResponse msg;
  msg.VARUMap.emplace().Regions =
      std::map<larkcfg::VARURegionID, std::optional<larkcfg::VARURegion>>{
          {region.RegionID, region}};
  ASSERT_TRUE(s.ctl.PushMessage(s.machine, msg));
  std::string full;
  auto once = s.Map(k, /*stream=*/false);
  ASSERT_TRUE(once);
  EXPECT_TRUE(OneMachine::ReadUntil(*once, "pushed-region", full)) << full;

  OneMachine restarted;
  restarted.machine = s.machine;
  ASSERT_EQ(restarted.ctl.Restore(s.ctl.Snapshot()), nullptr);
  full.clear();
  once = restarted.Map(k, /*stream=*/false);
  ASSERT_TRUE(once);
  EXPECT_TRUE(OneMachine::ReadUntil(*once, "pushed-region", full)) << s.ctl.Snapshot();

  region.RegionCode = "server-region";
  larkcfg::VARUMap serverMap;
  serverMap.Regions = std::map<larkcfg::VARURegionID, std::optional<larkcfg::VARURegion>>{
      {region.RegionID, region}};
  s.ctl.SetVARUMap(serverMap);
  full.clear();
  once = s.Map(k, /*stream=*/false);
  ASSERT_TRUE(once);
  EXPECT_TRUE(OneMachine::ReadUntil(*once, "server-region", full)) << full;
}

// An auth key names its user: a machine's two logins belong to two users, each login's answer
// and full map name its own, a profile switched back to keeps its user, and all of it survives a
// restart.
TEST(ControlTest, AuthKeysNameTheirUsers) {
  OneMachine s;
  const auto a = types::key::NewNode().Public(), b = types::key::NewNode().Public();
  ASSERT_NO_FATAL_FAILURE(s.Login(a, s.ctl.CreateAuthKey()));
  ASSERT_NO_FATAL_FAILURE(s.Login(b, s.ctl.CreateAuthKey("alice@example.com")));
  auto reg = [](OneMachine& on, const types::key::NodePublic& k, const std::string& authKey) {
    larkcfg::RegisterRequest req;
    req.NodeKey = k;
    if (!authKey.empty()) req.Auth.emplace().AuthKey = authKey;
    auto c = on.Post("/machine/register", req);
    std::string got;
    if (c) OneMachine::ReadUntil(*c, "\"Error\"", got);
    return got;
  };
  auto fullMap = [](OneMachine& on, const types::key::NodePublic& k) {
    std::string got;
    auto c = on.Map(k, /*stream=*/false);
    if (c) OneMachine::ReadUntil(*c, "\"UserProfiles\"", got);
    return got;
  };
  // Each registration names the user the key logs in as.
  EXPECT_NE(reg(s, b, s.ctl.CreateAuthKey("alice@example.com"))
                .find("\"LoginName\":\"alice@example.com\""),
            std::string::npos);
  std::string map = fullMap(s, b);
  EXPECT_NE(map.find("\"LoginName\":\"alice@example.com\",\"DisplayName\":\"alice\""),
            std::string::npos)
      << map;
  // Switching back to the first login: its user again, without a key.
  std::string back = reg(s, a, "");
  EXPECT_NE(back.find("\"MachineAuthorized\":true"), std::string::npos) << back;
  EXPECT_NE(back.find("\"LoginName\":\"test@example.com\""), std::string::npos) << back;
  auto users = s.ctl.Users();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].LoginName, "test@example.com");
  EXPECT_EQ(users[1].ID, larkcfg::UserID(2));

  OneMachine restarted;
  restarted.machine = s.machine;
  ASSERT_EQ(restarted.ctl.Restore(s.ctl.Snapshot()), nullptr);
  back = reg(restarted, b, "");
  EXPECT_NE(back.find("\"LoginName\":\"alice@example.com\""), std::string::npos) << back;
  EXPECT_EQ(restarted.ctl.Users().size(), 2u);
}

// A peer of another user that joins while a node's map stream is open comes with its user's
// profile: without it the node cannot tell who the peer is (and refuses its connections).
TEST(ControlTest, StreamedPeerOfANewUserComesWithItsProfile) {
  OneMachine s;
  const auto a = types::key::NewNode().Public(), b = types::key::NewNode().Public();
  const auto other = types::key::NewMachine().Public();
  ASSERT_NO_FATAL_FAILURE(s.Login(a, s.ctl.CreateAuthKey()));
  auto stream = s.Map(a);
  ASSERT_TRUE(stream);
  std::string got;
  ASSERT_TRUE(OneMachine::ReadUntil(*stream, "\"UserProfiles\"", got)) << got;
  EXPECT_EQ(got.find("alice@example.com"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(s.Login(b, s.ctl.CreateAuthKey("alice@example.com"), &other));
  got.clear();
  EXPECT_TRUE(OneMachine::ReadUntil(*stream, "\"LoginName\":\"alice@example.com\"", got)) << got;
  EXPECT_NE(got.find("\"PeersChanged\""), std::string::npos) << got;
}

// Full maps carry mesh DNS for the mesh domain unless the node had a DNS configuration pushed,
// which then stays in its full maps; DefaultDNS off leaves it out.
TEST(ControlTest, FullMapsCarryMeshDNSUnlessPushedOrOff) {
  OneMachine s;
  const auto k = types::key::NewNode().Public();
  ASSERT_NO_FATAL_FAILURE(s.Login(k, s.ctl.CreateAuthKey()));
  auto full = [&] {
    std::string got;
    auto c = s.Map(k, /*stream=*/false);
    if (c) OneMachine::ReadUntil(*c, "\"UserProfiles\"", got);
    return got;
  };
  EXPECT_NE(full().find(R"("DNSConfig":{"Domains":["test.example"],"Proxied":true})"),
            std::string::npos);
  larkcfg::MapResponse msg;
  msg.DNSConfig.emplace().Domains = std::vector<std::string>{"corp.example"};
  ASSERT_TRUE(s.ctl.PushMessage(s.machine, msg));
  std::string got = full();
  EXPECT_NE(got.find(R"("DNSConfig":{"Domains":["corp.example"]})"), std::string::npos) << got;

  OneMachine off;
  off.ctl.DefaultDNS = false;
  const auto k2 = types::key::NewNode().Public();
  ASSERT_NO_FATAL_FAILURE(off.Login(k2, off.ctl.CreateAuthKey()));
  std::string none;
  auto c = off.Map(k2, /*stream=*/false);
  ASSERT_TRUE(c);
  OneMachine::ReadUntil(*c, "\"UserProfiles\"", none);
  EXPECT_EQ(none.find("DNSConfig"), std::string::npos) << none;
}

// The server keeps a node's recent map requests: a stream's request stays behind the lite
// updates that follow it, up to the bound, oldest first.
TEST(ControlTest, MapRequestsKeepARecentHistory) {
  OneMachine s;
  const auto k = types::key::NewNode().Public();
  ASSERT_NO_FATAL_FAILURE(s.Login(k, s.ctl.CreateAuthKey()));
  auto stream = s.Map(k);
  ASSERT_TRUE(stream);
  std::string got;
  ASSERT_TRUE(OneMachine::ReadUntil(*stream, "test.example", got)) << got;
  ASSERT_NO_FATAL_FAILURE(s.Lite(k, "lite-0"));
  auto nodes = s.ctl.Nodes();
  ASSERT_EQ(nodes.size(), 1u);
  ASSERT_EQ(nodes[0].mapRequests.size(), 2u);
  EXPECT_TRUE(nodes[0].mapRequests[0].Stream);
  EXPECT_TRUE(nodes[0].lastMap().OmitPeers);

  const size_t kept = NodeRecord::kMapRequestsKept;
  for (size_t i = 1; i <= kept; i++)
    ASSERT_NO_FATAL_FAILURE(s.Lite(k, "lite-" + std::to_string(i)));
  nodes = s.ctl.Nodes();
  ASSERT_EQ(nodes[0].mapRequests.size(), kept);
  EXPECT_EQ(nodes[0].mapRequests.front().Hostinfo->Hostname, "lite-1");
  EXPECT_EQ(nodes[0].mapRequests.back().Hostinfo->Hostname, "lite-" + std::to_string(kept));
  EXPECT_EQ(nodes[0].lastMap().Hostinfo->Hostname, "lite-" + std::to_string(kept));
}

// Advertised exit-node routes are approved into the node's AllowedIPs; subnet routes are not,
// and a later host info without them takes them back.
TEST(ControlTest, AdvertisedExitRoutesBecomeAllowedIPs) {
  OneMachine s;
  const auto k = types::key::NewNode().Public();
  ASSERT_NO_FATAL_FAILURE(s.Login(k, s.ctl.CreateAuthKey()));
  auto allowed = [&] {
    std::string out;
    for (const auto& p :
         s.ctl.Nodes().at(0).node.AllowedIPs.value_or(std::vector<base::netip::Prefix>{}))
      out += p.String() + " ";
    return out;
  };
  const std::string own = "100.64.0.1/32 fd7a:115c:a1e0::1/128 ";
  EXPECT_EQ(allowed(), own);
  std::vector<base::netip::Prefix> routes;
  for (const char* r : {"0.0.0.0/0", "::/0", "10.9.0.0/24"})
    routes.push_back(*base::netip::ParsePrefix(r));
  ASSERT_NO_FATAL_FAILURE(s.Lite(k, "exit", routes));
  EXPECT_EQ(allowed(), own + "0.0.0.0/0 ::/0 ");
  ASSERT_NO_FATAL_FAILURE(s.Lite(k, "exit"));
  EXPECT_EQ(allowed(), own);
}

// A node's map fan-out: each other node's stream that carries it is counted once, from the
// node's joining; a new node key starts it afresh, and a stream's own node is never counted.
TEST(ControlTest, FanOutCountsEachStreamThatCarriedTheNode) {
  OneMachine s;
  const std::string key = s.ctl.CreateAuthKey();
  const auto mA = types::key::NewMachine().Public(), mB = types::key::NewMachine().Public(),
             mC = types::key::NewMachine().Public();
  const auto kA = types::key::NewNode().Public(), kB = types::key::NewNode().Public(),
             kC = types::key::NewNode().Public();
  auto record = [&](const types::key::MachinePublic& m) {
    for (auto& n : s.ctl.Nodes())
      if (n.node.Machine == m) return n;
    return NodeRecord{};
  };
  ASSERT_NO_FATAL_FAILURE(s.Login(kA, key, &mA));
  ASSERT_NO_FATAL_FAILURE(s.Login(kB, key, &mB));
  auto streamA = s.Map(kA, true, &mA);
  auto streamB = s.Map(kB, true, &mB);
  std::string gotA, gotB;
  ASSERT_TRUE(OneMachine::ReadUntil(*streamA, "test.example", gotA)) << gotA;
  ASSERT_TRUE(OneMachine::ReadUntil(*streamB, "test.example", gotB)) << gotB;

  const base::Time before = base::Now();
  ASSERT_NO_FATAL_FAILURE(s.Login(kC, key, &mC));
  const larkcfg::NodeID idA = record(mA).node.ID, idB = record(mB).node.ID;
  auto carriedBy = [&](const types::key::MachinePublic& m) {
    std::set<larkcfg::NodeID> ids;
    for (const auto& [id, _] : record(m).carriedTo) ids.insert(id);
    return ids;
  };
  for (int i = 0; i < 200 && carriedBy(mC).size() < 2; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  NodeRecord c = record(mC);
  EXPECT_EQ(carriedBy(mC), (std::set<larkcfg::NodeID>{idA, idB}));
  EXPECT_FALSE(c.joinedAt.Before(before));
  for (const auto& [_, at] : c.carriedTo) EXPECT_FALSE(at.Before(c.joinedAt));
  EXPECT_EQ(carriedBy(mA), (std::set<larkcfg::NodeID>{idB})) << "only B's stream carried A";

  // C's own stream carries A and B; C logging in under a new key joins again.
  auto streamC = s.Map(kC, true, &mC);
  std::string gotC;
  ASSERT_TRUE(OneMachine::ReadUntil(*streamC, "test.example", gotC)) << gotC;
  const larkcfg::NodeID idC = record(mC).node.ID;
  for (int i = 0; i < 200 && carriedBy(mA).size() < 2; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(carriedBy(mA), (std::set<larkcfg::NodeID>{idB, idC}));
  ASSERT_NO_FATAL_FAILURE(s.Login(types::key::NewNode().Public(), key, &mC));
  for (int i = 0; i < 200 && carriedBy(mC).size() < 2; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(carriedBy(mC), (std::set<larkcfg::NodeID>{idA, idB}));
  const NodeRecord again = record(mC);
  EXPECT_TRUE(again.joinedAt.After(c.joinedAt));
  for (const auto& [_, at] : again.carriedTo) EXPECT_FALSE(at.Before(again.joinedAt));
}

// The program as later tests run it: flags, the admin socket driving a live node's stream (a
// ping request and a packet filter reach it), the node list showing what it sent, and removal.
TEST(ProgramTest, AdminSocketDrivesTheServer) {
  const std::string dir = ::testing::TmpDir() + "/coordsrv_prog_" + std::to_string(getpid());
  const std::string sock = dir + "/admin.sock";
  const std::string admin = "curl -s --max-time 10 --unix-socket " + sock + " http://admin";
  ASSERT_EQ(Sh("rm -rf " + dir + " && mkdir -p " + dir).first, 0);
  Peer prog("sh -c 'echo $$ > " + dir +
            "/pid; exec timeout 60 " LK_BINDIR
            "/ostrel-testcoord --listen 127.0.0.1:0 --admin-socket " +
            sock + " --state-dir " + dir + " > " + dir + "/out'");
  std::string addr;
  for (int i = 0; i < 200 && addr.empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (Sh("grep -q noise-key " + dir + "/out").first == 0)
      addr = Sh("awk '/^listening/{printf $2}' " + dir + "/out").second;
  }
  ASSERT_FALSE(addr.empty()) << Sh("cat " + dir + "/out").second;

  auto [krc, key] = Sh(admin + "/authkey -X POST | jq -r .AuthKey");
  ASSERT_EQ(krc, 0) << key;
  key.pop_back();
  Peer alpha(Initiator(addr, "login " + key + " alpha stream"));
  std::string machine;
  for (int i = 0; i < 200 && machine.empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    machine = Sh(admin + "/nodes | jq -j '.[] | select(.LastMap.Stream) | .Node.Machine'").second;
  }
  ASSERT_TRUE(machine.starts_with("mkey:")) << machine;
  EXPECT_EQ(Sh(admin + "/nodes | jq -j '.[0].LastMap.Hostinfo.Hostname, \" \", "
                       ".[0].Node.Addresses[0], \" \", .[0].LastMap.Endpoints[0]'")
                .second,
            "alpha 100.64.0.1/32 127.0.0.1:41641");
  EXPECT_EQ(Sh(admin + "/push?machine=" + machine +
               " -X POST -d '{\"PopBrowserURL\":\"https://login.test/x\"}'")
                .second,
            "{}");
  EXPECT_EQ(Sh(admin + "/ping?machine=" + machine +
               " -X POST -d '{\"URL\":\"https://coord.test/c2n\",\"Types\":\"c2n\"}'")
                .second,
            "{}");
  auto [arc, aout] = alpha.Wait();
  EXPECT_EQ(arc, 0) << aout;
  auto delta = aout.find("{\"delta\"");
  ASSERT_NE(delta, std::string::npos) << aout;
  EXPECT_NE(aout.find("{\"delta\": {\"PopBrowserURL\": \"https://login.test/x\"}}"),
            std::string::npos)
      << aout;
  EXPECT_NE(aout.find("\"PingRequest\": {\"URL\": \"https://coord.test/c2n\"", delta),
            std::string::npos)
      << aout;

  // Tags replace the node's, sorted and without repeats; a name without "tag:" is refused.
  const std::string tags = admin + "/tags?machine=" + machine + " -X POST -w ' %{http_code}' -d ";
  EXPECT_EQ(Sh(tags + "'[\"tag:k\",\"tag:a\",\"tag:k\"]'").second, "{} 200");
  EXPECT_EQ(Sh(admin + "/nodes | jq -c '.[0].Node.Tags'").second, "[\"tag:a\",\"tag:k\"]\n");
  EXPECT_EQ(Sh(tags + "'[\"k\"]'").second, "tags: want tag:NAME, got k\n 400");
  EXPECT_EQ(Sh(tags + "'[]'").second, "{} 200");
  EXPECT_EQ(Sh(admin + "/nodes | jq -c '.[0].Node.Tags'").second, "null\n");
  auto badKey = Sh(admin + "/ping?machine=mkey:00 -X POST -d '{}' -w ' %{http_code}'").second;
  EXPECT_TRUE(badKey.starts_with("machine: ") && badKey.ends_with(" 400")) << badKey;
  EXPECT_EQ(Sh(admin + "/remove?machine=" + machine + " -X POST").second, "{}");
  EXPECT_EQ(Sh(admin + "/nodes").second, "[]");
  Sh("kill $(cat " + dir + "/pid)");
  prog.Wait();
  EXPECT_EQ(Sh("stat -c %a " + dir + "/keys").second, "600\n");
  Sh("rm -rf " + dir);
}

}  // namespace
}  // namespace testing::coordserver
