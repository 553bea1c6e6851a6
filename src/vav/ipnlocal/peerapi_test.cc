// Peer-API ports and advertised services, app-connector route rules, the operations for local
// clients, the interception predicates and the quad-100 page (served to curl).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "appc/appc.h"
#include "base/http/proxy.h"
#include "base/http/url.h"
#include "base/io/io.h"
#include "base/net/net.h"
#include "base/net/pipe.h"
#include "larkcfg/nodecap/nodecap.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"
#include "vav/ipnlocal/core_fixture_test.h"
#include "vav/ipnlocal/fake_engine_test_util.h"
#include "vav/ipnlocal/node_backend_test_util.h"
#include "vav/ipnlocal/peerapi_test_peer.h"
#include "wgengine/magicsock/endpoint.h"

namespace ipnlocal {
namespace {

using base::netip::MustParseAddr;
using coretest::ReadToEnd;
using coretest::Send;
using coretest::WaitFor;
using testing::nettest::Shell;
using testutil::MakeNode;
using testutil::Map;
using testutil::P;
using Peer = PeerAPITestPeer;

// Both overloads turn success into "<nil>", so one EXPECT_EQ can compare the outcome with a text,
// and a mismatch prints the error's own words.
std::string Err(const base::Error& e) { return e ? e.String() : "<nil>"; }
// The error text of a result; "<nil>" for a value.
template <class T>
std::string Err(const base::Result<T>& r) {
  return r ? "<nil>" : r.error().String();
}

// An absent service list and an empty one both give an empty result. The description is left out:
// {"tcp", 22, "sshd"} becomes "tcp:22".
std::vector<std::string> Protos(const larkcfg::Hostinfo& hi) {
  std::vector<std::string> out;
  for (const auto& s : hi.Services.value_or(std::vector<larkcfg::Service>{})) {
    out.push_back(s.Proto + ":" + std::to_string(s.Port));
  }
  return out;
}

// An Options backend: in-memory store, preferences, no System.
struct Bare {
  // Declared before b and so destroyed after it: the backend logs through this object and may
  // still do so while it is torn down.
  coretest::Logs logs;
  std::unique_ptr<LocalBackend> b;
  Bare() {
    LocalBackend::Options o;
    o.Logf = logs.Logf();
    b = std::make_unique<LocalBackend>(std::move(o));
  }
  // Seeds the routes through SetPrefs with fresh preferences, so everything else goes back to its
  // default. The advertise test relies on this seeding not counting in Edits().
  void Routes(std::vector<std::string> rs) {
    auto p = vav::NewPrefs();
    p->AdvertiseRoutes.emplace();
    for (const auto& r : rs) p->AdvertiseRoutes->push_back(P(r));
    b->SetPrefs(p->View());
  }
  std::vector<std::string> Routes() {
    std::vector<std::string> out;
    auto p = b->Prefs();
    for (const auto& r : p->AdvertiseRoutes.value_or(std::vector<base::netip::Prefix>{})) {
      out.push_back(r.String());
    }
    return out;
  }
  // Holds the log's mutex, since lines may come from other threads, and counts those that begin
  // with "EditPrefs:". That tells a call that changed nothing from one that wrote the same value
  // again.
  int Edits() {
    std::lock_guard lk(logs.mu);
    return int(std::count_if(logs.lines.begin(), logs.lines.end(),
                             [](const std::string& l) { return l.starts_with("EditPrefs:"); }));
  }
};

// The first of the three bytes is raised by 0 to 4, modulo 256, to get five inputs. For
// fd7a::ff:fffe the bytes are ff ff fe, so the first byte runs ff, 00, 01, 02, 03 and covers the
// wrap. The low 16 bits of each CRC with the top bit set keep the ports within 32768 to 65535.
TEST(PeerAPIPorts, FiveCandidatesFromTheCRC32OfTheLastThreeBytes) {
  // The same derivation by python's zlib, the reference CRC-32 (IEEE).
  for (const char* a : {"100.64.0.1", "100.101.102.253", "fd7a:115c:a1e0::1", "fd7a::ff:fffe"}) {
    SCOPED_TRACE(a);
    auto ip = MustParseAddr(a);
    auto [rc, out] = Shell(std::string("/usr/bin/python3 -c \"import ipaddress,zlib; b=ipaddress."
                                       "ip_address('") +
                           a +
                           "').packed[-3:]; print(' '.join(str(zlib.crc32(bytes([(b[0]+i)&255,"
                           "b[1],b[2]]))&0xffff|0x8000) for i in range(5)))\"");
    ASSERT_EQ(rc, 0) << out;
    std::string got;
    for (uint16_t p : peerAPIPortCandidates(ip))
      got += (got.empty() ? "" : " ") + std::to_string(p);
    // Python's print ends its line with a newline, hence the one added here. Order counts too: the
    // candidates are compared as a sequence, not as a set.
    EXPECT_EQ(got + "\n", out);
  }
}

TEST(PeerAPIPorts, LastServiceOfEachFamilyAndNoneWithoutHostinfo) {
  auto n = std::make_shared<larkcfg::Node>();
  // A node without Hostinfo gives 0 for both families, as does the null view at the end, so
  // callers need no check before asking.
  EXPECT_EQ(peerAPIPorts(larkcfg::NodeView(n)), std::make_pair(uint16_t(0), uint16_t(0)));
  larkcfg::Hostinfo hi;
  // Two peerapi4 entries make the choice visible: 1000 comes first, but 1001 is the later one and
  // is returned. The tcp entry belongs to neither family and is passed over.
  hi.Services = std::vector<larkcfg::Service>{
      {"peerapi4", 1000, ""}, {"peerapi6", 2000, ""}, {"peerapi4", 1001, ""}, {"tcp", 22, ""}};
  n->Hostinfo = larkcfg::HostinfoView(std::make_shared<larkcfg::Hostinfo>(hi));
  EXPECT_EQ(peerAPIPorts(larkcfg::NodeView(n)), std::make_pair(uint16_t(1001), uint16_t(2000)));
  EXPECT_EQ(peerAPIPorts(larkcfg::NodeView()), std::make_pair(uint16_t(0), uint16_t(0)));
}

TEST(PeerAPIServices, OwnEntriesAfterUploadedOnesAndThePortlistOnlyWithTheHook) {
  coretest::Node node;
  ASSERT_EQ(node.Build(), nullptr);
  LocalBackend& b = *node.b;
  larkcfg::Hostinfo base;
  base.Services = std::vector<larkcfg::Service>{{"tcp", 22, "sshd"}};
  Peer::SetHostinfo(b, base);
  // No listeners and no hook: only the DNS-proxy entry; the base is left as it was.
  EXPECT_EQ(Protos(Peer::HostinfoWithServices(b)), std::vector<std::string>{"peerapi-dns-proxy:1"});
  EXPECT_EQ(Protos(*Peer::BaseHostinfo(b)), std::vector<std::string>{"tcp:22"});

  bool upload = true;
  // The hook captures upload by reference, so flipping the variable changes the next answer
  // without setting the hook again. The uploaded list is therefore decided on each call and not
  // remembered.
  b.Extensions().Hooks().ShouldUploadServices.Set([&] { return upload; });
  EXPECT_EQ(Protos(Peer::HostinfoWithServices(b)),
            (std::vector<std::string>{"tcp:22", "peerapi-dns-proxy:1"}));
  upload = false;
  EXPECT_EQ(Protos(Peer::HostinfoWithServices(b)), std::vector<std::string>{"peerapi-dns-proxy:1"});
  // This edit goes through the normal preference path, and the egg entry then follows the
  // DNS-proxy one. The comparison is on the whole vector, so the order is part of what is checked.
  vav::MaskedPrefs egg;
  egg.EggSet = true;
  ASSERT_TRUE(b.EditPrefsAs(egg, nullptr));
  EXPECT_EQ(Protos(Peer::HostinfoWithServices(b)),
            (std::vector<std::string>{"peerapi-dns-proxy:1", "egg:1"}));
}

TEST(PeerAPIListeners, StackConnectionWithoutListenerIsClosedAndNoMapMeansNone) {
  coretest::Node node;
  ASSERT_EQ(node.Build(), nullptr);
  LocalBackend& b = *node.b;
  // Two early exits are tried in turn, first with no map and then with a map whose self node has
  // no addresses. Each has its own log line, and neither leaves a listener behind.
  Peer::InitListeners(b);
  EXPECT_TRUE(node.logs.Has("[v1] initPeerAPIListener: no netmap"));
  auto noAddrs = std::make_shared<larkcfg::Node>(*MakeNode({.id = 1}).get());
  noAddrs->Addresses = std::vector<base::netip::Prefix>{};
  b.SetNetMap(Map(larkcfg::NodeView(noAddrs), {}));
  Peer::InitListeners(b);
  EXPECT_TRUE(node.logs.Has("[v1] initPeerAPIListener: no addresses in netmap"));
  EXPECT_EQ(Peer::NumListeners(b), 0u);

  // A connection handed over for an address without a listener is closed at once.
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  // A real loopback client supplies the connection. curl runs on its own thread because Accept
  // below blocks until it has connected, and its three-second limit bounds the join later.
  std::thread dial([&] { (void)Shell("curl -s -m 3 http://" + (*l)->LocalAddr().String() + "/"); });
  auto c = (*l)->Accept();
  ASSERT_TRUE(c);
  // Read before the connection is moved into the call. Function arguments have no fixed order of
  // evaluation, so reading it in the call itself could touch a moved-from pointer.
  const auto from = (*c)->RemoteAddr().IP;
  b.handlePeerAPIConn(from, base::netip::AddrPortFrom(MustParseAddr("100.64.0.1"), 1),
                      std::move(*c));
  dial.join();
  EXPECT_TRUE(node.logs.Has("[unexpected] no peerAPI listener found for 100.64.0.1:1"));
}

// Sends one HTTP/1.1 request for path on c and reads until the server closes.
std::string Get(base::net::Conn& c, std::string_view path) {
  // "Connection: close" makes the server end the stream after its answer. ReadAll depends on that,
  // since it reads up to the end and not up to a content length.
  const std::string req =
      base::Sprintf("GET %s HTTP/1.1\r\nHost: peer\r\nConnection: close\r\n\r\n", path);
  // A failed write gives the same empty string as a connection closed without an answer, so
  // callers can treat "" as "refused" whichever side noticed first.
  if (c.Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size())).err) return "";
  auto body = base::io::ReadAll(c, 1 << 20);
  return body ? *body : "";
}

TEST(PeerAPIListeners, AllBindsFailingLeavePort1AndTheStackStillServesKnownPeersOnly) {
  RegisterWhoHandler();
  // Without a system the node is not netstack-only, so listeners bind to the self address.
  coretest::Logs logs;
  LocalBackend::Options o;
  o.Logf = logs.Logf();
  o.Engine = std::make_shared<testutil::NopEngine>();
  auto owned = std::make_unique<LocalBackend>(std::move(o));
  LocalBackend& b = *owned;
  // An address on no interface here, so every bind fails.
  auto peerNode =
      std::make_shared<larkcfg::Node>(*MakeNode({.id = 2, .addrs = {"198.51.100.78/32"}}).get());
  auto other =
      std::make_shared<larkcfg::Node>(*MakeNode({.id = 3, .addrs = {"198.51.100.79/32"}}).get());
  // Another user than the self node's, which is why /t/who reports self=false for peer 3 and
  // self=true for peer 2. The profile for user 8 is put in the map along with it.
  other->User = larkcfg::UserID(8);
  auto nm = Map(MakeNode({.id = 1, .addrs = {"198.51.100.77/32"}}),
                {larkcfg::NodeView(peerNode), larkcfg::NodeView(other)});
  auto u8 = std::make_shared<larkcfg::UserProfile>();
  u8->ID = larkcfg::UserID(8);
  nm->UserProfiles.emplace(u8->ID, larkcfg::UserProfileView(u8));
  b.SetNetMap(nm);
  Peer::InitListeners(b);
  const auto self = MustParseAddr("198.51.100.77");
  // With every bind failed the listener still exists and reports port 1 instead of a real one.
  // Connections from the stack are then addressed to self:1, as in the calls below, and the same 1
  // is advertised as "peerapi4:1".
  EXPECT_EQ(b.GetPeerAPIPort(self), 1);
  EXPECT_TRUE(logs.Has(
      "peerapi: failed to do peerAPI listen, harmless (netstack available) but error was: "));
  EXPECT_EQ(Protos(Peer::HostinfoWithServices(b)),
            (std::vector<std::string>{"peerapi4:1", "peerapi-dns-proxy:1"}));

  // Connections the stack hands over are served; the handler sees the peer it came from.
  struct Case {
    std::string src, want;  // want: "" = closed before any byte
  } cases[] = {
      {"198.51.100.78:4000", "198.51.100.78:4000 2 self=true HTTP/1.1\n"},
      {"198.51.100.79:4001", "198.51.100.79:4001 3 self=false HTTP/1.1\n"},
      {"198.51.100.99:4002", ""},
  };
  for (const auto& c : cases) {
    // An in-memory pair stands in for the stack's connection. It has no tailnet address of its
    // own, so the source is passed beside it, and the handler must report that one.
    auto [client, server] = base::net::Pipe();
    b.handlePeerAPIConn(*base::netip::ParseAddrPort(c.src), base::netip::AddrPortFrom(self, 1),
                        std::move(server));
    const std::string got = Get(*client, "/t/who");
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.src;
    } else {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << c.src << ": " << got;
      // The blank line is part of the expected suffix, so it pins the whole body: nothing may
      // stand between the headers and the handler's text.
      EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.want)) << c.src << ": " << got;
    }
  }
  EXPECT_TRUE(logs.Has("peerapi: unknown peer 198.51.100.99:4002"));

  // A kept-alive connection outlives its closed listener, and ends with the backend.
  auto [client, server] = base::net::Pipe();
  b.handlePeerAPIConn(*base::netip::ParseAddrPort("198.51.100.78:4003"),
                      base::netip::AddrPortFrom(self, 1), std::move(server));
  (void)client->SetReadDeadline(base::Now().Add(10 * base::Second));
  // No "Connection: close" here: HTTP/1.1 keeps the connection open by default, and the second
  // request below needs that.
  const std::string req = "GET /t/who HTTP/1.1\r\nHost: peer\r\n\r\n";
  // The server does not close after answering, so the end of the reply is recognised by its last
  // text and not by the end of the stream. Fifty reads and the ten-second deadline set above keep
  // a missing reply from hanging the test.
  auto ask = [&] {
    if (client->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size())).err) {
      return std::string("write failed");
    }
    std::string got;
    uint8_t buf[512];
    for (int i = 0; i < 50 && !got.ends_with("HTTP/1.1\n"); ++i) {
      auto [n, err] = client->Read(buf);
      got.append(reinterpret_cast<const char*>(buf), n);
      if (err) break;
    }
    return got;
  };
  EXPECT_TRUE(ask().ends_with("198.51.100.78:4003 2 self=true HTTP/1.1\n"));
  // Leaving the running state drops the listener, so the port lookup comes back empty, while the
  // connection accepted earlier still gets the same answer.
  Peer::LeaveRunning(b, vav::State::Stopped);
  EXPECT_FALSE(b.GetPeerAPIPort(self));
  EXPECT_TRUE(ask().ends_with("198.51.100.78:4003 2 self=true HTTP/1.1\n"));
  const base::Time t0 = base::Now();
  // Destroying the backend must end the kept connection. The read below would also fail when its
  // ten-second deadline passed, so the elapsed time is checked as well. From here on b is a
  // dangling reference.
  owned.reset();
  uint8_t buf[16];
  EXPECT_TRUE(client->Read(buf).err);
  EXPECT_LT(base::Now().Sub(t0), 3 * base::Second);  // not the destructor's wait for tasks
}

TEST(PeerAPIListeners, NetstackOnlyNodeGivesEveryAddressTheFirstListenersPort) {
  coretest::Node node;
  ASSERT_EQ(node.Build(), nullptr);
  ASSERT_TRUE(node.b->Sys()->IsNetstack());
  node.b->SetNetMap(Map(MakeNode({.id = 1}), {}));
  Peer::InitListeners(*node.b);
  // One listener for each of the node's two addresses, IPv4 and IPv6. The first alone owns a
  // socket, and the second takes over its port number.
  ASSERT_EQ(Peer::NumListeners(*node.b), 2u);
  const auto p4 = node.b->GetPeerAPIPort(MustParseAddr("100.64.0.1"));
  ASSERT_TRUE(p4);
  // Port 1 is what a listener without a working bind reports, so any other value shows that the
  // first bind succeeded.
  EXPECT_NE(*p4, 1);
  EXPECT_EQ(node.b->GetPeerAPIPort(MustParseAddr("fd7a:115c:a1e0::1")), p4);
  EXPECT_TRUE(Peer::HasSocket(*node.b, 0));
  EXPECT_FALSE(Peer::HasSocket(*node.b, 1));
}

// A backend whose peer-API listeners have bounds, with peers 2 and 3 of one user; connections
// come as the userspace stack hands them over.
struct BoundedPeerAPI {
  coretest::Logs logs;
  std::unique_ptr<LocalBackend> b;
  const base::netip::Addr self = MustParseAddr("198.51.100.77");

  // Bounds that a test leaves out keep their defaults. They are set before the listeners are
  // created, so every connection made through Dial comes under them.
  explicit BoundedPeerAPI(peerAPIBounds bounds) {
    RegisterWhoHandler();
    LocalBackend::Options o;
    o.Logf = logs.Logf();
    o.Engine = std::make_shared<testutil::NopEngine>();
    b = std::make_unique<LocalBackend>(std::move(o));
    auto p2 = std::make_shared<larkcfg::Node>(
        *MakeNode({.id = 2, .addrs = {"198.51.100.78/32", "fd7a:115c:a1e0::78/128"}}).get());
    auto p3 =
        std::make_shared<larkcfg::Node>(*MakeNode({.id = 3, .addrs = {"198.51.100.79/32"}}).get());
    b->SetNetMap(Map(MakeNode({.id = 1, .addrs = {"198.51.100.77/32"}}),
                     {larkcfg::NodeView(p2), larkcfg::NodeView(p3)}));
    Peer::SetBounds(*b, bounds);
    Peer::InitListeners(*b);
  }
  // A connection from src as the stack hands it over; the client's end.
  std::unique_ptr<base::net::Conn> Dial(const std::string& src) {
    auto [client, server] = base::net::Pipe();
    // The self address is on no local interface, so the bind fails and the listener is known under
    // port 1, which is the port to name here.
    b->handlePeerAPIConn(*base::netip::ParseAddrPort(src), base::netip::AddrPortFrom(self, 1),
                         std::move(server));
    // A structured binding is not moved implicitly on return, and a unique_ptr cannot be copied,
    // so the move must be written out.
    return std::move(client);
  }
};

TEST(PeerAPIBounds, HeaderDeadlineIdleTimeoutAndLargeHeader) {
  BoundedPeerAPI n({.readHeader = 300 * base::Millisecond, .idle = 300 * base::Millisecond});
  // A header that never ends, a line at a time, and a kept connection that asks nothing more:
  // each is closed once its timeout passes.
  auto slow = n.Dial("198.51.100.78:5000");
  // The blank line that ends a header is missing, so the server goes on waiting for the rest of
  // it.
  ASSERT_TRUE(Send(*slow, "GET /t/who HTTP/1.1\r\nHost: peer\r\n"));
  auto kept = n.Dial("198.51.100.78:5001");
  ASSERT_TRUE(Send(*kept, "GET /t/who HTTP/1.1\r\nHost: peer\r\n\r\n"));
  const base::Time t0 = base::Now();
  std::thread drip([&] {
    // Ten lines at 100 ms take about a second, so bytes are still arriving when the 300 ms header
    // deadline passes. The loop stops early once a write fails on the closed connection.
    for (int i = 0; i < 10 && Send(*slow, "X-Drip: 1\r\n"); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto [slowGot, slowEnded] = ReadToEnd(*slow, 5 * base::Second);
  auto [keptGot, keptEnded] = ReadToEnd(*kept, 5 * base::Second);
  drip.join();
  EXPECT_TRUE(slowEnded);
  EXPECT_TRUE(keptEnded);
  EXPECT_TRUE(keptGot.ends_with("198.51.100.78:5001 2 self=true HTTP/1.1\n")) << keptGot;
  // Each read above may take five seconds, so having ended is not enough on its own: both
  // connections together must be gone within three.
  EXPECT_LT(base::Now().Sub(t0), 3 * base::Second);

  // A 64 KiB header field is refused with 431 and the peer API goes on serving.
  auto big = n.Dial("198.51.100.78:5002");
  // The server stops reading at its bound: the rest of the write fails.
  std::thread writer([&] {
    (void)Send(*big, "GET /t/who HTTP/1.1\r\nHost: peer\r\nX-Big: " + std::string(64 << 10, 'a') +
                         "\r\n\r\n");
  });
  // Reading here while the writer thread is still sending lets the 431 arrive even though the
  // large header is never taken in full.
  auto [bigGot, bigEnded] = ReadToEnd(*big, 5 * base::Second);
  (void)big->Close();
  // Our end was closed just before, which fails a write still waiting for a reader. Joining first
  // could wait on a write that nobody takes.
  writer.join();
  EXPECT_TRUE(bigGot.starts_with("HTTP/1.1 431 ")) << bigGot.substr(0, 200);
  auto after = n.Dial("198.51.100.79:5003");
  EXPECT_TRUE(Get(*after, "/t/who").ends_with("198.51.100.79:5003 3 self=true HTTP/1.1\n"));
}

TEST(PeerAPIBounds, APeerBeyondItsConnectionsIsClosedAtOnceAndGetsThemBackAsTheyClose) {
  // Total = 0 does not mean that none are allowed: peer 3 is served below while peer 2 holds its
  // two.
  BoundedPeerAPI n({.conns = {.PerClient = 2, .Total = 0}});
  // Peer 2 holds two connections from one address.
  auto a = n.Dial("198.51.100.78:6000");
  auto b = n.Dial("198.51.100.78:6001");
  // Neither connection has made a full request: a has sent one line and b nothing. Both count, so
  // a slot is taken at the hand-over and not when a request is complete.
  ASSERT_TRUE(Send(*a, "GET /t/who HTTP/1.1\r\n"));
  auto refused = n.Dial("198.51.100.78:6002");
  auto [got, ended] = ReadToEnd(*refused, 5 * base::Second);
  EXPECT_TRUE(ended);
  // The refused connection is closed without an HTTP reply, so the client reads the end of the
  // stream and no status.
  EXPECT_EQ(got, "");
  EXPECT_TRUE(n.logs.Has(
      "peerapi: peer 198.51.100.78 holds 2 connections; refusing more until some close"));
  // Another peer is served meanwhile.
  auto other = n.Dial("198.51.100.79:6003");
  EXPECT_TRUE(Get(*other, "/t/who").ends_with("198.51.100.79:6003 3 self=true HTTP/1.1\n"));
  // When the peer closes one, its slot comes back.
  (void)a->Close();
  // The server learns of the close on its own time, so the slot comes back a little later. Each
  // attempt dials afresh, since a connection refused earlier stays closed.
  EXPECT_TRUE(WaitFor([&] {
    auto c = n.Dial("198.51.100.78:6004");
    return Get(*c, "/t/who").ends_with("198.51.100.78:6004 2 self=true HTTP/1.1\n");
  }));
}

// An upstream that takes connections and never answers, as a stalled server does.
struct SilentUpstream {
  std::unique_ptr<base::net::Listener> ln = *base::net::Listen("tcp", "127.0.0.1:0");
  std::mutex mu;
  std::vector<std::shared_ptr<base::net::Conn>> conns;  // guarded by mu
  // The thread starts in its member initialiser and uses ln, mu and conns at once, so it must stay
  // declared after them.
  std::thread accepter{[this] {
    while (auto c = ln->Accept()) {
      std::shared_ptr<base::net::Conn> held = std::move(*c);
      std::lock_guard lk(mu);
      // Keeping the connection stops it from being closed when the loop goes round. The proxy then
      // sees an upstream that is connected and silent, not one that hung up.
      conns.push_back(held);
    }
  }};
  ~SilentUpstream() {
    (void)ln->Close();
    // Closing the listener makes Accept fail, which ends the loop, so the join returns. After that
    // no new connection can be added while the held ones are closed.
    accepter.join();
    std::lock_guard lk(mu);
    for (auto& c : conns) (void)c->Close();
  }
  std::string URL() const { return "http://" + ln->LocalAddr().String(); }
};

// Registers, once per process, "/t/proxy": a reverse proxy to the URL in target, counting the
// requests it is serving.
std::atomic<int> proxying{0};
std::string& ProxyTarget() {
  // The handler reads this on a server thread when a request comes, while registration happens
  // just once. A test must therefore set the target before it sends its first request.
  static std::string t;
  return t;
}
void RegisterProxyHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterPeerAPIHandler(
        "/t/proxy", [](PeerAPIHandler&, base::http::ResponseWriter& w, base::http::Request& r) {
          // Raised before the proxying starts and lowered after ServeHTTP returns, so a count back
          // at 0 means that the request has really left the handler.
          ++proxying;
          base::http::ReverseProxy rp;
          rp.Rewrite = [](base::http::ProxyRequest& pr) {
            pr.SetURL(*base::http::ParseURL(ProxyTarget()));
          };
          rp.ServeHTTP(w, r);
          --proxying;
        });
  });
}

// A client that goes away ends the request it was proxying, and one whose body trickles is cut
// off: neither holds the node's threads and connections for a stalled upstream.
TEST(PeerAPIBounds, AGoneClientOrATricklingBodyEndsItsProxiedRequest) {
  RegisterProxyHandler();
  // Declared before the backend and so destroyed after it: the upstream is still there while the
  // backend shuts its connections down.
  SilentUpstream up;
  ProxyTarget() = up.URL();
  // The idle limit of five seconds is longer than the four allowed below for the trickling body,
  // and bytes come every 100 ms anyway. The cut must therefore come from the minimum rate after
  // the half-second grace.
  BoundedPeerAPI n(
      {.bodyIdle = 5 * base::Second, .bodyGrace = 500 * base::Millisecond, .bodyMinRate = 1000});
  // The length promised is far above what any sender of this head delivers: 7 bytes, at most 50,
  // and 15,000. The body stays unfinished in each case, so the server is still waiting for more.
  const std::string head = "PUT /t/proxy HTTP/1.1\r\nHost: peer\r\nContent-Length: 100000\r\n\r\n";
  // Half a body, then the client closes.
  auto gone = n.Dial("198.51.100.78:7000");
  ASSERT_TRUE(Send(*gone, head + "partial"));
  // Wait for the handler to be entered before closing. Otherwise the count would be 0 from the
  // start and the check after the close would prove nothing.
  ASSERT_TRUE(WaitFor([&] { return proxying == 1; }));
  (void)gone->Close();
  EXPECT_TRUE(WaitFor([&] { return proxying == 0; }, std::chrono::seconds(3)));

  // A byte every 100 ms: ten a second of waiting, under the thousand asked for.
  auto slow = n.Dial("198.51.100.78:7001");
  ASSERT_TRUE(Send(*slow, head));
  // Shared between two threads, hence atomic. It stops the drip as soon as the reader has its
  // result, instead of letting it run on for its full five seconds.
  std::atomic<bool> cut{false};
  std::thread drip([&] {
    for (int i = 0; i < 50 && !cut && Send(*slow, "x"); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const base::Time t0 = base::Now();
  auto [got, ended] = ReadToEnd(*slow, 8 * base::Second);
  cut = true;
  drip.join();
  EXPECT_TRUE(ended) << got;
  // The drip alone could go on for about five seconds, so an end within four shows that the server
  // cut it off and that the sender did not simply run out.
  EXPECT_LT(base::Now().Sub(t0), 4 * base::Second);
  EXPECT_TRUE(WaitFor([&] { return proxying == 0; }, std::chrono::seconds(3)));
  // A body that keeps its pace is not cut, however long it lasts: 1,000 bytes every 100 ms for
  // three times the grace.
  auto steady = n.Dial("198.51.100.78:7004");
  ASSERT_TRUE(Send(*steady, head));
  bool sent = true;
  for (int i = 0; i < 15 && sent; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sent = Send(*steady, std::string(1000, 'x'));
  }
  EXPECT_TRUE(sent);
  // 15,000 of 100,000 bytes have gone out, at roughly 10,000 a second against the 1,000 required.
  // The request is still being proxied, so it was neither cut nor finished.
  EXPECT_EQ(proxying, 1);
  (void)steady->Close();
  EXPECT_TRUE(WaitFor([&] { return proxying == 0; }, std::chrono::seconds(3)));
  // A body that comes at once is not cut: the upstream holds it, the client waits for the
  // answer and its slot stays served.
  auto fast = n.Dial("198.51.100.78:7002");
  ASSERT_TRUE(Send(*fast, "PUT /t/proxy HTTP/1.1\r\nHost: peer\r\nContent-Length: 5\r\n\r\nhello"));
  ASSERT_TRUE(WaitFor([&] { return proxying == 1; }));
  // Three times the grace without another byte. The body was complete at once, so its rate no
  // longer matters, and the wait is for the upstream alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(proxying, 1);
  (void)fast->Close();
  EXPECT_TRUE(WaitFor([&] { return proxying == 0; }, std::chrono::seconds(3)));
  // The peer is served again.
  auto again = n.Dial("198.51.100.78:7003");
  EXPECT_TRUE(Get(*again, "/t/who").ends_with("198.51.100.78:7003 2 self=true HTTP/1.1\n"));
}

TEST(ProfileData, PathsAndPrivateDirectories) {
  Bare bare;
  LocalBackend& b = *bare.b;
  const vav::ProfileID id{"a1b2"};
  // No directory is set yet, so the path is empty rather than relative, and creating one is an
  // error.
  EXPECT_EQ(Peer::DataPath(b, id, {"netmap-cache"}), "");
  EXPECT_EQ(Err(Peer::Mkdir(b, id, {})), "profile local data storage unavailable");
  // Storage is unavailable here as well, yet the empty ID is what gets reported, so the ID is
  // checked first.
  EXPECT_EQ(Err(Peer::Mkdir(b, vav::ProfileID{}, {})), "profile not found");

  ::testing::TmpName tmpl("peerapi-var-XXXXXX");
  // mkdtemp writes the chosen name over the X characters in place, so tmpl holds the real path
  // only after this call.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  Peer::SetVarRoot(b, root);
  EXPECT_EQ(Peer::DataPath(b, id, {"netmap-cache"}), root + "/profile-data/a1b2/netmap-cache");
  auto dir = Peer::Mkdir(b, id, {"netmap-cache"});
  ASSERT_TRUE(dir) << dir.error().String();
  // Every level that was created is checked, not just the last: a parent open to others would
  // expose the names of the profiles in it. The mask drops the file-type bits and leaves the
  // permissions.
  for (const std::string& p : {root + "/profile-data", root + "/profile-data/a1b2", *dir}) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // A file where a directory should go is a creation failure.
  Peer::SetVarRoot(b, root + "/profile-data/a1b2/netmap-cache");
  // A plain file now has the name that the next call needs for its directory under the new root,
  // so the creation fails whatever user runs the test.
  ASSERT_EQ(Shell("touch " + root + "/profile-data/a1b2/netmap-cache/profile-data").first, 0);
  EXPECT_TRUE(Err(Peer::Mkdir(b, id, {})).starts_with("create profile directory: "));
  std::filesystem::remove_all(root);
  EXPECT_FALSE(b.TryFlushLogs());
}

TEST(AppConnectorRoutes, AdvertiseRules) {
  struct Case {
    const char* name;
    std::vector<std::string> have, add, want;
    std::string err;
    // Whether preferences are written. All new routes of a call go into a single edit, two of them
    // in the last case, and a call that adds nothing makes none.
    bool edits;
  } cases[] = {
      {"host bits",
       {"192.168.0.0/24"},
       {"192.0.2.0/24", "10.0.0.1/8"},
       {"192.168.0.0/24"},
       "route 10.0.0.1/8 has non-address bits set; expected 10.0.0.0/8",
       false},
      {"never automatic",
       {},
       {"127.0.0.1/32", "0.0.0.0/32", "224.0.0.251/32", "::1/128", "ff02::1/128", "::/128"},
       {},
       "",
       false},
      {"covered",
       {"10.0.0.0/8"},
       {"10.1.2.3/32", "10.1.0.0/16", "10.0.0.0/8"},
       {"10.0.0.0/8"},
       "",
       false},
      {"wider than the route",
       {"10.0.0.0/8"},
       {"10.0.0.0/7"},
       {"10.0.0.0/8", "10.0.0.0/7"},
       "",
       true},
      {"default routes cover nothing",
       {"0.0.0.0/0", "::/0"},
       {"10.1.2.3/32", "2001:db8::1/128"},
       {"0.0.0.0/0", "::/0", "10.1.2.3/32", "2001:db8::1/128"},
       "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bare bare;
    bare.Routes(c.have);
    std::vector<base::netip::Prefix> add;
    for (const auto& a : c.add) add.push_back(P(a));
    EXPECT_EQ(Err(bare.b->AdvertiseRoute(add)), c.err.empty() ? "<nil>" : c.err);
    EXPECT_EQ(bare.Routes(), c.want);
    EXPECT_EQ(bare.Edits(), c.edits ? 1 : 0);
  }
}

TEST(AppConnectorRoutes, UnadvertiseRemovesExactPrefixesInOrder) {
  Bare bare;
  bare.Routes({"10.0.0.0/8", "192.0.2.1/32", "10.0.0.0/16"});
  EXPECT_EQ(bare.b->UnadvertiseRoute({P("10.0.0.0/8")}), nullptr);
  EXPECT_EQ(bare.Routes(), (std::vector<std::string>{"192.0.2.1/32", "10.0.0.0/16"}));
  EXPECT_EQ(bare.b->UnadvertiseRoute({P("198.51.100.0/24")}), nullptr);
  EXPECT_EQ(bare.Routes(), (std::vector<std::string>{"192.0.2.1/32", "10.0.0.0/16"}));
}

// A self node with tags and the app-connector capability values given.
larkcfg::NodeView AppSelf(std::vector<std::string> tags, std::vector<std::string> apps) {
  auto n = std::make_shared<larkcfg::Node>(*MakeNode({.id = 1}).get());
  n->Tags = tags;
  std::vector<larkcfg::RawMessage> vals;
  for (auto& a : apps) vals.emplace_back(a);
  n->CapMap[std::string(appc::kAppConnectorsCap)] = vals;
  return larkcfg::NodeView(n);
}

TEST(AppConnectorReconfig, AppsForThisNodeSortedDomainsAndTheHostinfoFlag) {
  coretest::Node node;
  ASSERT_EQ(node.Build(), nullptr);
  LocalBackend& b = *node.b;
  Peer::SetHostinfo(b, {});
  auto on = vav::NewPrefs();
  on->AppConnector.Advertise = true;
  // A node tagged tag:web gets "web" by its tag and "all" by "*". Their domains b.example,
  // a.example and B.example become a.example and b.example: lower-cased, without the duplicate,
  // sorted. The wildcard entry is not among Domains(). Without tags just "all" applies.
  const std::vector<std::string> apps = {
      R"({"name":"web","domains":["b.example","a.example"],"connectors":["tag:web"]})",
      R"({"name":"all","domains":["B.example","*.wild.example"],"connectors":["*"]})",
      R"({"name":"db","domains":["db.example"],"connectors":["tag:db"]})"};
  struct Case {
    std::vector<std::string> tags;
    std::vector<std::string> want;
  } cases[] = {{{"tag:web"}, {"a.example", "b.example"}},
               {{}, {"b.example"}},
               {{"tag:db", "tag:x"}, {"b.example", "db.example"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.tags));
    Peer::ReconfigAppC(b, AppSelf(c.tags, apps), on->View());
    auto ac = b.AppConnector();
    ASSERT_TRUE(ac);
    // The new configuration may still be queued in the connector, so its domains are read after
    // Wait has returned.
    ASSERT_EQ(ac->Wait(base::Background()), nullptr);
    EXPECT_EQ(ac->Domains(), c.want);
    EXPECT_TRUE(b.OfferingAppConnector());
    EXPECT_EQ(Peer::BaseHostinfo(b)->AppConnector.Get(), std::optional<bool>(true));
  }
  // A capability that is not JSON keeps the connector's configuration.
  Peer::ReconfigAppC(b, AppSelf({}, {"{not json"}), on->View());
  EXPECT_TRUE(node.logs.Has("[unexpected] error parsing app connector mapcap: "));
  ASSERT_EQ(b.AppConnector()->Wait(base::Background()), nullptr);
  // These are the domains of the last case in the loop, which shows that the unreadable capability
  // did not clear them.
  EXPECT_EQ(b.AppConnector()->Domains(), (std::vector<std::string>{"b.example", "db.example"}));

  // Off: the connector goes, the flag reads false, advertised routes stay.
  auto off = vav::NewPrefs();
  off->AdvertiseRoutes = std::vector<base::netip::Prefix>{P("192.0.2.1/32")};
  Peer::ReconfigAppC(b, AppSelf({}, apps), off->View());
  EXPECT_FALSE(b.AppConnector());
  EXPECT_FALSE(b.OfferingAppConnector());
  EXPECT_EQ(Peer::BaseHostinfo(b)->AppConnector.Get(), std::optional<bool>(false));
  // With no connector there is nobody to look at the answer, so even bytes that are not a DNS
  // message give no error.
  EXPECT_EQ(b.ObserveDNSResponse("not even a message"), nullptr);
}

TEST(AppConnectorStore, NothingWithoutAProfileID) {
  Bare bare;
  appc::RouteInfo ri;
  ri.Control = {P("10.0.0.0/8")};
  // Storing without a profile ID reports success and keeps nothing. Reading back gives an empty
  // value and not an error, so callers need not treat a missing profile as a special case.
  EXPECT_EQ(Peer::StoreRouteInfo(*bare.b, ri), nullptr);
  auto got = bare.b->ReadRouteInfo();
  ASSERT_TRUE(got) << got.error().String();
  EXPECT_TRUE(got->Control.empty() && got->Domains.empty() && got->Wildcards.empty());
}

TEST(ClientOps, ErrorsWithoutClientEngineOrDevice) {
  Bare bare;
  LocalBackend& b = *bare.b;
  EXPECT_EQ(Err(b.SetDNS(base::Background(), "n", "v")), "not connected");
  auto req = base::http::NewRequest(base::Background(), "GET", "http://x/");
  ASSERT_TRUE(req);
  EXPECT_EQ(Err(b.DoNoiseRequest(*req)), "no client");
  EXPECT_EQ(Err(b.SetUDPGROForwarding()),
            "[unexpected] unable to retrieve tun device configuration");
  // With no system behind the backend these checks have nothing to object to: they return no
  // error, unlike the setter above.
  EXPECT_EQ(b.CheckIPForwarding(), nullptr);
  EXPECT_EQ(b.CheckUDPGROForwarding(), nullptr);
  EXPECT_EQ(b.EventBus(), nullptr);
  EXPECT_EQ(b.OperatorUserName(), "");
  EXPECT_EQ(b.OperatorUserID(), "");
  EXPECT_EQ(b.SetDevStateStore("dev-key", "v"), nullptr);

  auto p = vav::NewPrefs();
  p->OperatorUser = "no-such-user-peerapi";
  b.SetPrefs(p->View());
  // The name comes straight from the preferences, whether or not such a user exists. The ID needs
  // a lookup, which fails here, so it is empty and the reason goes to the log.
  EXPECT_EQ(b.OperatorUserName(), "no-such-user-peerapi");
  EXPECT_EQ(b.OperatorUserID(), "");
  EXPECT_TRUE(bare.logs.Has("error looking up operator \"no-such-user-peerapi\" uid: "));
}

TEST(ClientOps, OfferingExitNodeNeedsBothDefaultRoutes) {
  struct Case {
    std::vector<std::string> routes;
    bool want;
  } cases[] = {{{}, false},
               {{"0.0.0.0/0"}, false},
               {{"::/0", "10.0.0.0/8"}, false},
               {{"0.0.0.0/0", "::/0"}, true}};
  for (const auto& c : cases) {
    Bare bare;
    bare.Routes(c.routes);
    EXPECT_EQ(bare.b->OfferingExitNode(), c.want) << testing::PrintToString(c.routes);
  }
}

TEST(ClientOps, EngineBackedOperations) {
  coretest::Node node;
  ASSERT_EQ(node.Build(), nullptr);
  LocalBackend& b = *node.b;
  // The fake TUN device runs the node in userspace mode.
  EXPECT_EQ(Err(b.SetUDPGROForwarding()), "UDP GRO forwarding cannot be enabled in userspace mode");
  EXPECT_EQ(b.EventBus(), node.sys->Bus.Get());

  auto self = MakeNode({.id = 1});
  auto peer = MakeNode({.id = 2});
  b.SetNetMap(Map(self, {peer}));
  // The node's own address and an address that no peer has give different errors, so a caller can
  // tell a question about itself from a wrong address.
  EXPECT_EQ(Err(b.GetPeerEndpointChanges(base::Background(), MustParseAddr("100.64.0.1"))),
            "100.64.0.1 is local Larkspire IP");
  EXPECT_EQ(Err(b.GetPeerEndpointChanges(base::Background(), MustParseAddr("100.99.0.9"))),
            "no matching peer");
  auto keys = b.DebugPeerDiscoKeys();
  // The self node is in the map but not in this list: the one entry belongs to the peer.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys.begin()->first, peer->Key);
  EXPECT_EQ(keys.begin()->second, peer->DiscoKey);
  EXPECT_EQ(b.DebugRebind(), nullptr);
  EXPECT_EQ(b.DebugReSTUN(), nullptr);
  EXPECT_TRUE(b.DebugPeerRelayServers().empty());

  // With WantRunning off a rotation changes the key and no preference.
  const auto before = node.sys->MagicSock.Get()->DiscoPublicKey();
  const auto prefsBefore = b.Prefs();
  ASSERT_FALSE(prefsBefore->WantRunning);
  EXPECT_EQ(b.DebugRotateDiscoKey(), nullptr);
  EXPECT_NE(node.sys->MagicSock.Get()->DiscoPublicKey(), before);
  EXPECT_FALSE(node.logs.Has("EditPrefs:"));
}

TEST(Intercept, PortPredicateForms) {
  struct Case {
    std::vector<uint16_t> ports, yes, no;
  } cases[] = {
      {{}, {}, {0, 80, 65535}},
      {{443, 80, 443}, {80, 443}, {8080, 0}},
      {{22}, {22}, {23}},
      {{1, 2, 3}, {1, 2, 3}, {4}},
  };
  for (const auto& c : cases) {
    auto f = generateInterceptTCPPortFunc(c.ports);
    for (uint16_t p : c.yes) EXPECT_TRUE(f(p)) << p;
    for (uint16_t p : c.no) EXPECT_FALSE(f(p)) << p;
  }
  // Scan (16) and set (17) forms agree with a plain membership test on every port.
  for (size_t n : {16u, 17u}) {
    std::vector<uint16_t> ports;
    for (size_t i = 0; i < n; ++i) ports.push_back(uint16_t(1000 + 7 * i));
    auto f = generateInterceptTCPPortFunc(ports);
    // A 32-bit counter is needed: a uint16_t would wrap from 65535 to 0 and the loop would not
    // end.
    for (uint32_t p = 0; p < 65536; ++p) {
      const bool want = std::find(ports.begin(), ports.end(), p) != ports.end();
      ASSERT_EQ(f(uint16_t(p)), want) << n << " ports, port " << p;
    }
  }
}

TEST(Intercept, PredicatesDispatchAndCapabilities) {
  coretest::Node node;
  ASSERT_EQ(node.Build(), nullptr);
  LocalBackend& b = *node.b;
  const auto q4 = MustParseAddr("100.100.100.100"), q6 = MustParseAddr("fd7a:115c:a1e0::53");
  const auto src = base::netip::AddrPortFrom(MustParseAddr("100.64.0.2"), 40000);
  auto to = [](base::netip::Addr a, uint16_t p) { return base::netip::AddrPortFrom(a, p); };
  EXPECT_FALSE(b.ShouldInterceptVIPServiceTCPPort(to(q4, 80)));
  EXPECT_FALSE(b.ShouldHandleViaIP(MustParseAddr("fd7a:115c:a1e0:b1a:0:7:a00:1")));
  EXPECT_FALSE(b.isLocalIP(MustParseAddr("100.64.0.1")));
  // Before the first map the information page answers on port 80, the drive on 8080.
  EXPECT_TRUE(b.TCPHandlerForDst(src, to(q4, 80)));
  EXPECT_TRUE(b.TCPHandlerForDst(src, to(q6, 8080)));
  EXPECT_FALSE(b.TCPHandlerForDst(src, to(q4, 53)));

  auto self = MakeNode({.id = 1});
  auto capped = MakeNode({.id = 2, .caps = {"cap-x"}});
  // Carries the same capability as peer 2 but is unsigned. Below, the filter grants cap-x to peer
  // 2 and denies it to this one.
  auto limited = MakeNode({.id = 3, .caps = {"cap-x"}, .unsigned_ = true});
  auto nm = Map(self, {capped, limited});
  b.SetNetMap(nm);
  EXPECT_TRUE(b.isLocalIP(MustParseAddr("100.64.0.1")));
  // The zone after the percent sign is ignored when comparing, so an address that arrives with an
  // interface name still counts as local.
  EXPECT_TRUE(b.isLocalIP(MustParseAddr("fd7a:115c:a1e0::1%eth0")));
  EXPECT_FALSE(b.isLocalIP(MustParseAddr("100.64.0.2")));
  EXPECT_TRUE(b.srcIPHasCapForFilter(MustParseAddr("100.64.0.2"), "cap-x"));
  // An empty capability name matches nothing, even for a peer that is known and has capabilities.
  EXPECT_FALSE(b.srcIPHasCapForFilter(MustParseAddr("100.64.0.2"), ""));
  EXPECT_FALSE(b.srcIPHasCapForFilter(MustParseAddr("100.64.0.2"), "cap-y"));
  EXPECT_FALSE(b.srcIPHasCapForFilter(MustParseAddr("100.64.0.3"), "cap-x"));
  EXPECT_FALSE(b.srcIPHasCapForFilter(MustParseAddr("100.64.9.9"), "cap-x"));

  // A map without "disable-web-client" turns the web-client slot on; it refuses.
  Peer::SetWebClient(b, nm.get());
  EXPECT_TRUE(Peer::WebClient(b));
  EXPECT_EQ(Err(b.handleWebClientConn(base::net::Pipe().first)), "not implemented");
  EXPECT_EQ(Err(b.handleSSHConn(base::net::Pipe().first)), "no SSH server support");
  auto dis = std::make_shared<larkcfg::Node>(*self.get());
  // The capability has no values: the presence of its key is enough to turn the web client off.
  dis->CapMap.emplace(larkcfg::nodecap::kDisableWebClient, std::nullopt);
  auto nmDis = Map(larkcfg::NodeView(dis), {});
  Peer::SetWebClient(b, nmDis.get());
  EXPECT_FALSE(Peer::WebClient(b));

  // SSH: off by preference; on, it has no server to hand to.
  EXPECT_FALSE(b.ShouldRunSSH());
  EXPECT_FALSE(b.TCPHandlerForDst(src, to(MustParseAddr("100.64.0.1"), 22)));
  Peer::SetSSH(b, true);
  EXPECT_TRUE(b.ShouldRunSSH());
  // The handler depends on both the SSH setting and the destination. Port 22 on the node's own
  // address is taken once SSH is on, while the same port on the peer's address below is not.
  EXPECT_TRUE(b.TCPHandlerForDst(src, to(MustParseAddr("100.64.0.1"), 22)));
  EXPECT_FALSE(b.TCPHandlerForDst(src, to(MustParseAddr("100.64.0.2"), 22)));

  Peer::SetIntercept(b, {443, 80});
  EXPECT_TRUE(b.ShouldInterceptTCPPort(443));
  EXPECT_FALSE(b.ShouldInterceptTCPPort(8443));
}

// Serves one accepted loopback connection per request with HandleQuad100Port80Conn and
// returns curl's view: status line, headers and body.
struct PageServer {
  // A reference, so the backend must outlive the server. In the test the server is declared after
  // the node and is therefore destroyed first.
  LocalBackend& b;
  std::unique_ptr<base::net::Listener> l;
  std::thread t;
  explicit PageServer(LocalBackend& b) : b(b) {
    auto lr = base::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(lr);
    l = std::move(*lr);
    // Started after l is set, because the thread uses it at once. Inside the lambda the
    // constructor's parameter hides the member of the same name, hence this->b.
    t = std::thread([this] {
      for (;;) {
        auto c = l->Accept();
        if (!c) return;
        (void)this->b.HandleQuad100Port80Conn(std::move(*c));
      }
    });
  }
  ~PageServer() {
    (void)l->Close();
    // Closing the listener ends the accept loop, and the join then makes sure that no request
    // still uses the backend.
    t.join();
  }
  std::string Curl(const std::string& args) {
    // -i puts the status line and headers before the body, where the tests look for them. Without
    // -f curl exits with 0 on a 4xx too, so a nonzero code means that no proper answer came at
    // all.
    auto [rc, out] = Shell("curl -sS -i -m 5 " + args + " http://" + l->LocalAddr().String() + "/");
    EXPECT_EQ(rc, 0) << out;
    return out;
  }
};

TEST(Quad100Page, HeadersMethodHostAndBody) {
  coretest::Node node;
  ASSERT_EQ(node.Build(), nullptr);
  LocalBackend& b = *node.b;
  PageServer srv(b);
  // curl connects to a loopback address, so the Host header has to be set by hand to what a
  // browser at the quad-100 address would send.
  auto page = srv.Curl("-H 'Host: 100.100.100.100'");
  EXPECT_NE(page.find("HTTP/1.1 200"), std::string::npos) << page;
  EXPECT_NE(page.find("X-Frame-Options: DENY\r\n"), std::string::npos) << page;
  EXPECT_NE(page.find("Content-Security-Policy: default-src 'self';\r\n"), std::string::npos);
  EXPECT_TRUE(page.ends_with("\r\n\r\n<h1>Larkspire</h1>\nNo netmap.\n")) << page;

  auto post = srv.Curl("-X POST -H 'Host: 100.100.100.100'");
  EXPECT_NE(post.find("HTTP/1.1 405"), std::string::npos) << post;
  EXPECT_TRUE(post.ends_with("method not allowed\n")) << post;
  EXPECT_NE(post.find("X-Frame-Options: DENY"), std::string::npos) << post;
  // The host must be the bare address: even the correct port 80 after it is refused. IPv6 is taken
  // with or without brackets, as the next loop shows.
  for (const char* host : {"100.100.100.100:80", "example.com", "[fd7a:115c:a1e0::53]:80"}) {
    auto bad = srv.Curl(std::string("-H 'Host: ") + host + "'");
    EXPECT_NE(bad.find("HTTP/1.1 400"), std::string::npos) << host << "\n" << bad;
    EXPECT_TRUE(bad.ends_with("bad request\n")) << bad;
  }
  for (const char* host : {"[fd7a:115c:a1e0::53]", "fd7a:115c:a1e0::53"}) {
    EXPECT_NE(srv.Curl(std::string("-H 'Host: ") + host + "'").find("HTTP/1.1 200"),
              std::string::npos)
        << host;
  }

  b.SetNetMap(Map(MakeNode({.id = 1, .addrs = {"100.64.0.1/32"}}), {}));
  EXPECT_TRUE(srv.Curl("-H 'Host: 100.100.100.100'")
                  .ends_with("<h1>Larkspire</h1>\n<p>Local addresses:</p><ul>\n"
                             "<li>100.64.0.1</li>\n</ul>\n"));
  auto noAddrs = std::make_shared<larkcfg::Node>(*MakeNode({.id = 1}).get());
  // An empty list in a map that exists gives a different text from having no map at all, which was
  // "No netmap." at the start.
  noAddrs->Addresses = std::vector<base::netip::Prefix>{};
  b.SetNetMap(Map(larkcfg::NodeView(noAddrs), {}));
  EXPECT_TRUE(srv.Curl("-H 'Host: 100.100.100.100'")
                  .ends_with("<h1>Larkspire</h1>\nNo local addresses.\n"));
}

}  // namespace
}  // namespace ipnlocal
