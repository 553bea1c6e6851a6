/*
 * Checks the packet decisions of netstack without a running stack, and then its address tables,
 * link endpoint queues, pings and start-up errors. A test sets the backend's answers on
 * fakeBackend, and ImplTestPeer wires that backend, a fake TUN device and a log recorder into an
 * Impl. Raw packets built by Pkt are decoded by In, Out or Ping, or wrapped by Queue, and the
 * verdict is compared with a table of cases. The inbound and local verdicts depend on the ready
 * flag, so their tables are run before and after Ready. The link endpoint tests instead route by a
 * marked byte and compare the count of live packet buffers before and after.
 */
#include "wgengine/netstack/netstack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "base/format.h"
#include "base/json/json.h"
#include "net/lkaddr/lkaddr.h"
#include "net/packet/allocs_test.h"
#include "net/packet/header.h"
#include "util/clientmetric/clientmetric.h"
#include "winapi/knownfolders.h"
#include "winapi/testutil_test.h"
#include "wireguard/tun/offload.h"

namespace wgengine::netstack {

using base::netip::Addr;
using base::netip::AddrPort;
using base::netip::MustParseAddr;
using net::lktun::Response;
using Bytes = std::vector<uint8_t>;
using base::netip::AddrPortFrom;

// The backend's answers, as a test sets them.
struct fakeBackend final : Backend {
  // An address without an entry has no peer API, which PeerAPIPort reports as nullopt rather than
  // as port 0.
  std::map<Addr, uint16_t> peerAPI;
  std::set<uint16_t> interceptPorts;
  std::set<AddrPort> vipTCP;
  std::set<Addr> handleVia, forwardVia;
  std::optional<uint16_t> PeerAPIPort(const Addr& ip) const override {
    auto it = peerAPI.find(ip);
    if (it == peerAPI.end()) return std::nullopt;
    return it->second;
  }
  // A set holds a key at most once, so count gives 0 or 1 and converts straight to the answer.
  bool ShouldInterceptTCPPort(uint16_t p) const override { return interceptPorts.count(p); }
  bool ShouldInterceptVIPServiceTCPPort(const AddrPort& ap) const override {
    return vipTCP.count(ap);
  }
  bool ShouldHandleViaIP(const Addr& ip) const override { return handleVia.count(ip); }
  bool ShouldForwardToVia(const Addr& ip) const override { return forwardVia.count(ip); }
  // The empty handler tells the caller that the backend claims no flow, whatever the addresses
  // are.
  TCPFlowHandler TCPHandlerForDst(const AddrPort&, const AddrPort&) override { return {}; }
};

// An Impl without a stack: its decisions, tables and link endpoint, over a real TUN wrapper on
// the fake device.
struct ImplTestPeer {
  std::shared_ptr<fakeBackend> lb = std::make_shared<fakeBackend>();
  std::shared_ptr<net::lktun::Wrapper> tun =
      net::lktun::Wrapper::Wrap({}, net::lktun::NewFake(), nullptr, nullptr);
  std::shared_ptr<Impl> ns;
  std::mutex logMu;
  std::vector<std::string> logs;

  explicit ImplTestPeer(bool withBackend = true) {
    ns.reset(new Impl());
    ns->init();
    // Lines are formatted and stored under logMu, since pings may log from other threads. A test
    // that reads logs while tasks could still be running must hold the same lock. The lambda keeps
    // this, so the peer has to stay where it was built.
    ns->logf_ = [this](std::string_view f, std::span<const types::logger::Arg> args) {
      std::lock_guard lock(logMu);
      std::string s;
      base::fmt_detail::Format(s, f, args, nullptr);
      logs.push_back(s);
    };
    // The endpoint belongs to the Impl, so its router holds a plain pointer. A shared_ptr here
    // would make the Impl own itself through the endpoint, and neither would be freed.
    Impl* raw = ns.get();
    ns->linkEP_ = std::make_unique<linkEndpoint>(
        1280, 0, [raw](const PacketBuffer& p) { return raw->outboundQueueForPacket(p); });
    if (withBackend) ns->lb_ = lb;
    ns->tundev_ = tun;
  }
  void StartPing(const Addr& ip) { ns->startUserPing(ip, {}, pingDirection::toHost); }
  // The UDP or TCP endpoints (local, remote) the stack has, as the forwarders' lookups report
  // them.
  void UDPEndpoints(std::set<std::pair<AddrPort, AddrPort>> eps) {
    // Replaces the whole lookup, so a second call forgets the endpoints of the first.
    ns->udpEndpoint_ = lookup(std::move(eps));
  }
  void TCPEndpoints(std::set<std::pair<AddrPort, AddrPort>> eps) {
    ns->tcpEndpoint_ = lookup(std::move(eps));
  }
  static std::function<bool(const AddrPort&, const AddrPort&)> lookup(
      std::set<std::pair<AddrPort, AddrPort>> eps) {
    return [eps = std::move(eps)](const AddrPort& local, const AddrPort& remote) {
      return eps.count({local, remote}) != 0;
    };
  }
  // Runs before the members are destroyed, so the endpoint is closed while the Impl that its
  // router points to still exists.
  ~ImplTestPeer() { ns->linkEP_->Close(); }
  void Ready() { ns->ready_ = true; }
  // Inside the body b is a named variable and therefore an lvalue, so the call picks the Bytes&
  // overload and does not recurse. It lets tests pass a temporary packet.
  Response In(Bytes&& b) { return In(b); }
  Response Out(Bytes&& b) { return Out(b); }
  // Decodes the packet in place and keeps just the verdict of injectInbound's result. Taking a
  // reference avoids a copy, which the allocation test relies on.
  Response In(Bytes& b) {
    net::packet::Parsed p;
    p.Decode(b);
    return ns->injectInbound(p, *tun, nullptr).first;
  }
  // The mirror of In for packets coming from the host: the same decoding, but handed to
  // handleLocalPackets.
  Response Out(Bytes& b) {
    net::packet::Parsed p;
    p.Decode(b);
    return ns->handleLocalPackets(p, *tun, nullptr).first;
  }
  // Gives the address that should be pinged on behalf of the sender, or nullopt when the request
  // is not for this path.
  std::optional<Addr> Ping(Bytes b) {
    net::packet::Parsed p;
    p.Decode(b);
    return ns->shouldHandlePing(p);
  }
  // The temporary buffer lives until the end of the full expression, which covers the routing call
  // that borrows it.
  outboundQueue Queue(const Bytes& b) { return ns->outboundQueueForPacket(*PacketBuffer::New(b)); }
  // The node's addresses and VIP service addresses, as a network map gives them.
  void Map(const std::string& selfJSON) {
    larkcfg::Node n;
    // ASSERT_EQ returns from Map alone. On bad JSON the test is marked failed but its body carries
    // on with the previous map still in force.
    ASSERT_EQ(base::json::Unmarshal(selfJSON, n), nullptr);
    auto nm = std::make_shared<types::netmap::NetworkMap>();
    nm->SelfNode = larkcfg::NodeView(std::make_shared<const larkcfg::Node>(n));
    ns->UpdateNetstackIPs(nm);
  }
  // Returned as a set of strings, so comparisons do not depend on the order in which the prefixes
  // are reported.
  std::set<std::string> NIC() {
    std::set<std::string> out;
    for (auto& p : ns->NICAddresses()) out.insert(p.String());
    return out;
  }
};

namespace {

constexpr uint8_t kSYN = 0x02, kACK = 0x10;

// A packet from src to dst: TCP (flags), UDP, or an ICMP echo request (proto 1 or 58). The
// checksums are not filled in: the decisions do not read them.
Bytes Pkt(uint8_t proto, const AddrPort& src, const AddrPort& dst, uint8_t flags = 0) {
  const bool v6 = dst.Addr().Is6();
  const size_t ip = v6 ? 40 : 20;
  const size_t tl = proto == 6 ? 20 : 8;
  Bytes b(ip + tl + 4);
  auto s = src.Addr().AsSlice(), d = dst.Addr().AsSlice();
  if (v6) {
    b[0] = 0x60;
    // IPv6 stores the length after its 40-byte header, while the IPv4 branch stores the length of
    // the whole packet. A UDP packet therefore carries 12 here and 32 there.
    b[4] = uint8_t((b.size() - 40) >> 8), b[5] = uint8_t(b.size() - 40);
    b[6] = proto;
    b[7] = 64;
    std::memcpy(&b[8], s.data(), 16);
    std::memcpy(&b[24], d.data(), 16);
  } else {
    b[0] = 0x45;
    b[2] = uint8_t(b.size() >> 8), b[3] = uint8_t(b.size());
    b[8] = 64;
    b[9] = proto;
    std::memcpy(&b[12], s.data(), 4);
    std::memcpy(&b[16], d.data(), 4);
  }
  uint8_t* t = &b[ip];
  if (proto == 1 || proto == 58) {
    // Echo requests have type 8 in ICMP and 128 in ICMPv6. The ports of src and dst are ignored
    // for them, which is why callers write port 0.
    t[0] = proto == 1 ? 8 : 128;
  } else {
    t[0] = uint8_t(src.Port() >> 8), t[1] = uint8_t(src.Port());
    t[2] = uint8_t(dst.Port() >> 8), t[3] = uint8_t(dst.Port());
    if (proto == 6) {
      // The high four bits give the TCP header length in 32-bit words: 5 words are the 20 bytes
      // reserved above.
      t[12] = 0x50;
      t[13] = flags;
    } else {
      // The UDP length counts header and payload, 8 + 4 = 12, so the low byte is enough and the
      // high byte stays zero.
      t[5] = uint8_t(tl + 4);
    }
  }
  return b;
}

// The parse result is dereferenced unchecked, so the argument must be a valid literal, with
// brackets around an IPv6 address.
AddrPort AP(const char* s) { return *base::netip::ParseAddrPort(s); }

const char* kSelf =
    R"({"ID":1,"Addresses":["100.64.0.1/32","fd7a:115c:a1e0::1/128"],
        "AllowedIPs":["100.64.0.1/32","fd7a:115c:a1e0::1/128","192.168.1.0/24"],
        "CapMap":{"service-host":[{"svc:web":["100.100.0.7"]}]}})";

Addr Via(const char* v4) {
  auto p = net::lkaddr::MapVia(7, base::netip::PrefixFrom(MustParseAddr(v4), 32));
  return p->Addr();
}

// A case is the packet, the verdict once started, and an optional setup that changes the peer
// after the defaults are in place. DropSilently means netstack took the packet or discarded it,
// and Accept means it goes on to the OS.
TEST(Intercept, Inbound) {
  const AddrPort peer = AP("100.64.0.2:40000"), peer6 = AP("[fd7a:115c:a1e0::2]:40000");
  struct Case {
    const char* name;
    Bytes pkt;
    Response want;
    std::function<void(ImplTestPeer&)> setup = nullptr;
  } cases[] = {
      {"TCP to an ordinary local port goes to the OS",
       Pkt(6, peer, AP("100.64.0.1:22"), kSYN), Response::Accept},
      {"UDP to an ordinary local port goes to the OS", Pkt(17, peer, AP("100.64.0.1:9")),
       Response::Accept},
      {"SYN to the peer API port is taken",
       Pkt(6, peer, AP("100.64.0.1:8080"), kSYN), Response::DropSilently},
      {"SYN to the IPv6 peer API port is taken",
       Pkt(6, peer6, AP("[fd7a:115c:a1e0::1]:8081"), kSYN), Response::DropSilently},
      {"an intercepted TCP port is taken", Pkt(6, peer, AP("100.64.0.1:443"), kACK),
       Response::DropSilently, [](ImplTestPeer& t) { t.lb->interceptPorts = {443}; }},
      {"the InterceptInbound hook wins", Pkt(17, peer, AP("100.64.0.1:9")),
       Response::DropSilently,
       [](ImplTestPeer& t) { t.ns->InterceptInbound = [](auto&, auto) { return true; }; }},
      {"every local packet in netstack-only mode", Pkt(17, peer, AP("100.64.0.1:9")),
       Response::DropSilently, [](ImplTestPeer& t) { t.ns->ProcessLocalIPs = true; }},
      {"a subnet address with subnets on", Pkt(6, peer, AP("192.168.1.5:80"), kSYN),
       Response::DropSilently, [](ImplTestPeer& t) { t.ns->ProcessSubnets = true; }},
      {"a subnet address with subnets off", Pkt(6, peer, AP("192.168.1.5:80"), kSYN),
       Response::Accept},
      {"an echo request to a VIP service", Pkt(1, peer, AP("100.100.0.7:0")),
       Response::DropSilently},
      {"TCP to a VIP service port the backend serves", Pkt(6, peer, AP("100.100.0.7:80"), kSYN),
       Response::DropSilently, [](ImplTestPeer& t) { t.lb->vipTCP = {AP("100.100.0.7:80")}; }},
      {"TCP to a VIP service port nobody serves", Pkt(6, peer, AP("100.100.0.7:81"), kSYN),
       Response::Accept, [](ImplTestPeer& t) { t.ns->ProcessSubnets = true; }},
      {"UDP to a VIP service without an endpoint", Pkt(17, peer, AP("100.100.0.7:53")),
       Response::Accept,
       [=](ImplTestPeer& t) {
         t.ns->ProcessSubnets = true;
         t.UDPEndpoints({{AP("100.100.0.7:53"), AP("100.64.0.3:40000")}});
       }},
      {"UDP to a VIP service the stack has the endpoint of", Pkt(17, peer, AP("100.100.0.7:53")),
       Response::DropSilently,
       [=](ImplTestPeer& t) { t.UDPEndpoints({{AP("100.100.0.7:53"), peer}}); }},
      {"UDP to a local endpoint, endpoints checked", Pkt(17, peer, AP("100.64.0.1:9")),
       Response::DropSilently,
       [=](ImplTestPeer& t) {
         t.ns->CheckLocalTransportEndpoints = true;
         t.UDPEndpoints({{AP("100.64.0.1:9"), peer}});
       }},
      {"UDP to a local endpoint, endpoints not checked", Pkt(17, peer, AP("100.64.0.1:9")),
       Response::Accept, [=](ImplTestPeer& t) { t.UDPEndpoints({{AP("100.64.0.1:9"), peer}}); }},
      {"UDP to a local port without an endpoint, endpoints checked",
       Pkt(17, peer, AP("100.64.0.1:10")), Response::Accept,
       [=](ImplTestPeer& t) {
         // The endpoint is on port 9 and the packet goes to port 10, so turning the check on does
         // not by itself claim local traffic.
         t.ns->CheckLocalTransportEndpoints = true;
         t.UDPEndpoints({{AP("100.64.0.1:9"), peer}});
       }},
      {"TCP to a local endpoint, endpoints checked", Pkt(6, peer, AP("100.64.0.1:22"), kACK),
       Response::DropSilently,
       [=](ImplTestPeer& t) {
         t.ns->CheckLocalTransportEndpoints = true;
         t.TCPEndpoints({{AP("100.64.0.1:22"), peer}});
       }},
      {"IPv6 TCP to a local endpoint, endpoints checked",
       Pkt(6, peer6, AP("[fd7a:115c:a1e0::1]:22"), kACK), Response::DropSilently,
       [=](ImplTestPeer& t) {
         t.ns->CheckLocalTransportEndpoints = true;
         t.TCPEndpoints({{AP("[fd7a:115c:a1e0::1]:22"), peer6}});
       }},
      {"TCP to a local endpoint, endpoints not checked", Pkt(6, peer, AP("100.64.0.1:22"), kACK),
       Response::Accept, [=](ImplTestPeer& t) { t.TCPEndpoints({{AP("100.64.0.1:22"), peer}}); }},
      {"TCP from another client port, endpoints checked",
       Pkt(6, AP("100.64.0.2:40001"), AP("100.64.0.1:22"), kACK), Response::Accept,
       [=](ImplTestPeer& t) {
         // The stored remote is port 40000 and the packet comes from 40001: a connection of the
         // stack does not claim other clients of the same local port.
         t.ns->CheckLocalTransportEndpoints = true;
         t.TCPEndpoints({{AP("100.64.0.1:22"), peer}});
       }},
      {"TCP does not match a UDP endpoint", Pkt(6, peer, AP("100.64.0.1:9"), kACK),
       Response::Accept,
       [=](ImplTestPeer& t) {
         // The address pair is the packet's own, but it is in the UDP lookup. A TCP packet has to
         // consult the TCP lookup, which is left unset.
         t.ns->CheckLocalTransportEndpoints = true;
         t.UDPEndpoints({{AP("100.64.0.1:9"), peer}});
       }},
      {"4via6 the backend handles", Pkt(6, peer6, AddrPortFrom(Via("10.1.1.5"), 80), kSYN),
       Response::DropSilently,
       [](ImplTestPeer& t) { t.lb->handleVia = {Via("10.1.1.5")}; }},
      {"4via6 the backend refuses, even with subnets on",
       Pkt(6, peer6, AddrPortFrom(Via("10.1.1.5"), 80), kSYN), Response::Accept,
       [](ImplTestPeer& t) { t.ns->ProcessSubnets = true; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each case keeps a setup, or a peer API port cached from a SYN, from reaching
    // the next case.
    ImplTestPeer t;
    t.Map(kSelf);
    // The two families get different ports, so an answer looked up under the wrong address would
    // fail the IPv4 or the IPv6 case.
    t.lb->peerAPI = {{MustParseAddr("100.64.0.1"), 8080},
                     {MustParseAddr("fd7a:115c:a1e0::1"), 8081}};
    // Runs after the defaults so that a case can override them, and before the first packet so
    // that both runs see the same settings.
    if (c.setup) c.setup(t);
    EXPECT_EQ(t.In(c.pkt), Response::DropSilently) << "not started: every packet is dropped";
    t.Ready();
    EXPECT_EQ(t.In(c.pkt), c.want);
  }
}

// The backend's answer is changed between packets to tell its use from the cache's: it is empty
// for the first ACK, set for the SYN, and cleared again for what follows. A packet still taken
// after the clear can owe that just to the cached port.
TEST(Intercept, PeerAPIPortIsCachedFromTheSYN) {
  ImplTestPeer t;
  t.Map(kSelf);
  t.Ready();
  const AddrPort peer = AP("100.64.0.2:40000"), api = AP("100.64.0.1:8080");
  EXPECT_EQ(t.In(Pkt(6, peer, api, kACK)), Response::Accept) << "no SYN seen yet";
  t.lb->peerAPI = {{api.Addr(), 8080}};
  EXPECT_EQ(t.In(Pkt(6, peer, api, kSYN)), Response::DropSilently);
  t.lb->peerAPI.clear();
  EXPECT_EQ(t.In(Pkt(6, peer, api, kACK)), Response::DropSilently) << "the ACK uses the cache";
  // The cached port is 8080, so an ACK to 8081 is not taken: the cache is matched on the port and
  // not on the address alone.
  EXPECT_EQ(t.In(Pkt(6, peer, AP("100.64.0.1:8081"), kACK)), Response::Accept);
  // A SYN-ACK is no SYN: it reads the cache rather than the backend.
  EXPECT_EQ(t.In(Pkt(6, peer, api, kSYN | kACK)), Response::DropSilently);
}

TEST(Intercept, Ping) {
  // Looks the counter up by name in the process-wide list. The -1 for an absent counter cannot
  // pass the check below, since that asks for the value to have grown by one.
  const auto metric = [] {
    for (auto* m : *util::clientmetric::Metrics())
      if (m->Name() == "netstack_via_host_scoped_dropped") return m->Value();
    return int64_t(-1);
  };
  ImplTestPeer t;
  t.Map(kSelf);
  const AddrPort peer = AP("100.64.0.2:0");
  EXPECT_EQ(t.Ping(Pkt(1, peer, AP("192.168.1.5:0"))), std::nullopt) << "subnets off";
  t.ns->ProcessSubnets = true;
  EXPECT_EQ(t.Ping(Pkt(1, peer, AP("192.168.1.5:0"))), MustParseAddr("192.168.1.5"));
  EXPECT_EQ(t.Ping(Pkt(1, peer, AP("100.64.0.1:0"))), std::nullopt)
      << "the node's own mesh address: the stack answers";
  EXPECT_EQ(t.Ping(Pkt(17, peer, AP("192.168.1.5:7"))), std::nullopt) << "not an echo request";
  // The backend allows forwarding to this one 4via6 address. The ping target that comes back is
  // the embedded IPv4 address, not the IPv6 destination of the request.
  t.lb->forwardVia = {Via("10.1.1.5")};
  EXPECT_EQ(t.Ping(Pkt(58, AP("[fd7a:115c:a1e0::2]:0"), AddrPortFrom(Via("10.1.1.5"), 0))),
            MustParseAddr("10.1.1.5"));
  const int64_t before = metric();
  EXPECT_EQ(t.Ping(Pkt(58, AP("[fd7a:115c:a1e0::2]:0"), AddrPortFrom(Via("10.1.1.9"), 0))),
            std::nullopt);
  EXPECT_EQ(metric(), before + 1);
}

TEST(Intercept, EchoReply) {
  Bytes req = Pkt(1, AP("100.64.0.2:0"), AP("192.168.1.5:0"));
  req[4] = 0x12, req[5] = 0x34;  // identification
  // Bytes 24 to 27 are the echo identifier and sequence, 4 bytes into the ICMP header that starts
  // at 20. The literal contains zero bytes, so the length is given explicitly.
  std::memcpy(&req[24], "\x00\x07\x00\x01", 4);
  net::packet::Parsed p;
  p.Decode(req);
  Bytes rep = echoReplyFor(p);
  net::packet::Parsed r;
  r.Decode(rep);
  EXPECT_EQ(r.Src.Addr(), MustParseAddr("192.168.1.5"));
  EXPECT_EQ(r.Dst.Addr(), MustParseAddr("100.64.0.2"));
  EXPECT_TRUE(r.IsEchoResponse());
  // The reply's identification is the bitwise complement of the request's: 0x1234 becomes 0xEDCB.
  EXPECT_EQ(rep[4], 0xED);
  EXPECT_EQ(rep[5], 0xCB);
  EXPECT_EQ(r.EchoIDSeq(), p.EchoIDSeq());
  // A request to the unspecified address gets an empty reply, which callers must tell apart from a
  // packet to send.
  Bytes zero = Pkt(1, AP("100.64.0.2:0"), AP("0.0.0.0:0"));
  net::packet::Parsed z;
  z.Decode(zero);
  EXPECT_TRUE(echoReplyFor(z).empty());
}

TEST(Intercept, EchoRequestsToTheNodesOwnAddressesAreAnsweredTowardThePeer) {
  const AddrPort peer = AP("100.64.0.2:0"), peer6 = AP("[fd7a:115c:a1e0::2]:0");
  struct Case {
    const char* name;
    Bytes pkt;
    bool netstackOnly;
    bool answered;
  } cases[] = {
      {"the node's IPv4 address, netstack-only", Pkt(1, peer, AP("100.64.0.1:0")), true, true},
      {"the node's IPv6 address, netstack-only",
       Pkt(58, peer6, AP("[fd7a:115c:a1e0::1]:0")), true, true},
      {"a VIP service address", Pkt(1, peer, AP("100.100.0.7:0")), false, true},
      {"the node's address in TUN mode: the OS answers", Pkt(1, peer, AP("100.64.0.1:0")), false,
       false},
      {"another mesh address", Pkt(1, peer, AP("100.64.0.9:0")), true, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImplTestPeer t;
    t.Map(kSelf);
    // Netstack-only mode is both flags together; TUN mode is both off.
    t.ns->ProcessLocalIPs = t.ns->ProcessSubnets = c.netstackOnly;
    std::vector<Bytes> sent;
    // Replies do not come back through In, so they are caught on their way to the peer. The bytes
    // are copied because the span does not own them, and packets on other capture paths are
    // ignored.
    t.tun->InstallCaptureHook([&](net::packet::CapturePath path, base::Time,
                                  std::span<const uint8_t> b, const net::packet::CaptureMeta&) {
      if (path == net::packet::CapturePath::SynthesizedToPeer)
        sent.emplace_back(b.begin(), b.end());
    });
    t.Ready();
    Bytes req = c.pkt;
    // The version nibble of the first byte gives the header size: 0x45 >> 4 is 4, hence 20 bytes,
    // and 0x60 gives 6, hence 40.
    const size_t icmp = req[0] >> 4 == 4 ? 20 : 40;
    std::memcpy(&req[icmp + 4], "\x12\x34\x00\x09", 4);  // identifier and sequence
    const Response want = c.answered || c.netstackOnly ? Response::DropSilently : Response::Accept;
    EXPECT_EQ(t.In(req), want);
    if (!c.answered) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    net::packet::Parsed q, r;
    q.Decode(req);
    r.Decode(sent[0]);
    EXPECT_TRUE(r.IsEchoResponse());
    EXPECT_EQ(r.Src.Addr(), q.Dst.Addr());
    EXPECT_EQ(r.Dst.Addr(), q.Src.Addr());
    EXPECT_EQ(r.EchoIDSeq(), q.EchoIDSeq());
    EXPECT_EQ(sent[0].size(), req.size());
    if (q.IPVersion == 4) {
      // A checksum computed over data that already holds its correct checksum comes out as 0. The
      // ICMP part can be checked the same way for IPv4, where no pudo-header is involved; ICMPv6
      // would need one.
      EXPECT_EQ(net::packet::IPChecksum(std::span(sent[0]).first(20)), 0);
      EXPECT_EQ(net::packet::IPChecksum(std::span(sent[0]).subspan(20)), 0);
    }
  }
}

TEST(Intercept, LocalPackets) {
  const AddrPort host = AP("100.64.0.1:5353"), host6 = AP("[fd7a:115c:a1e0::1]:5353");
  struct Case {
    const char* name;
    Bytes pkt;
    Response want;
  } cases[] = {
      {"quad-100 DNS", Pkt(17, host, AP("100.100.100.100:53")), Response::DropSilently},
      {"quad-100 on any port and protocol", Pkt(6, host, AP("100.100.100.100:8080"), kSYN),
       Response::DropSilently},
      {"IPv6 quad-100", Pkt(17, host6, AP("[fd7a:115c:a1e0::53]:53")), Response::DropSilently},
      {"an inactive VIP service goes on to WireGuard", Pkt(6, host, AP("100.100.0.8:80"), kSYN),
       Response::Accept},
      {"UDP to an active VIP service is dropped", Pkt(17, host, AP("100.100.0.7:53")),
       Response::DropSilently},
      {"TCP to an active VIP service is taken", Pkt(6, host, AP("100.100.0.7:80"), kSYN),
       Response::DropSilently},
      {"a peer's address", Pkt(6, host, AP("100.64.0.2:80"), kSYN), Response::Accept},
      {"4via6 the backend handles", Pkt(6, host6, AddrPortFrom(Via("10.1.1.5"), 80), kSYN),
       Response::DropSilently},
      {"4via6 the backend does not handle",
       Pkt(6, host6, AddrPortFrom(Via("10.1.1.6"), 80), kSYN), Response::Accept},
  };
  // One peer serves the whole table, because the cases carry no setup of their own. The first pass
  // must finish before Ready, as it checks that even packets accepted later are dropped until
  // then.
  ImplTestPeer t;
  t.Map(kSelf);
  types::netmap::IPServiceMappings m;
  m[MustParseAddr("100.100.0.7")] = larkcfg::ServiceName("svc:web");
  m[MustParseAddr("100.100.0.8")] = larkcfg::ServiceName("svc:off");
  t.ns->UpdateIPServiceMappings(m);
  t.ns->UpdateActiveVIPServices({"svc:web"});
  t.lb->handleVia = {Via("10.1.1.5")};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.Out(c.pkt), Response::DropSilently) << "not started";
  }
  t.Ready();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.Out(c.pkt), c.want);
  }
}

TEST(Intercept, OutboundQueue) {
  ImplTestPeer t;
  t.Map(kSelf);
  t.lb->handleVia = {Via("10.1.1.5")};
  struct Case {
    const char* name;
    Bytes pkt;
    outboundQueue want;
  } cases[] = {
      {"quad-100 to anywhere goes to the host",
       Pkt(17, AP("100.100.100.100:53"), AP("100.64.0.9:5353")), outboundQueueHost},
      {"IPv6 quad-100 goes to the host",
       Pkt(17, AP("[fd7a:115c:a1e0::53]:53"), AP("[fd7a:115c:a1e0::9]:5353")), outboundQueueHost},
      {"a VIP service to the node goes to the host",
       Pkt(6, AP("100.100.0.7:80"), AP("100.64.0.1:5000"), kACK), outboundQueueHost},
      {"a VIP service to a peer goes to WireGuard",
       Pkt(6, AP("100.100.0.7:80"), AP("100.64.0.2:5000"), kACK), outboundQueueWireGuard},
      {"an ordinary source to the node loops back",
       Pkt(6, AP("100.64.0.2:80"), AP("100.64.0.1:5000"), kACK), outboundQueueLoopback},
      {"4via6 handled here to the node goes to the host",
       Pkt(6, AddrPortFrom(Via("10.1.1.5"), 80), AP("[fd7a:115c:a1e0::1]:5000"), kACK),
       outboundQueueHost},
      {"4via6 not handled here to the node loops back",
       Pkt(6, AddrPortFrom(Via("10.1.1.6"), 80), AP("[fd7a:115c:a1e0::1]:5000"), kACK),
       outboundQueueLoopback},
      {"a subnet host's reply to a peer goes to WireGuard",
       Pkt(6, AP("192.168.1.5:80"), AP("100.64.0.2:5000"), kACK), outboundQueueWireGuard},
      {"not an IP packet", Bytes(30, 0x50), outboundQueueWireGuard},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.Queue(c.pkt), c.want);
  }
}

TEST(Ping, OutputIsSuccess) {
  const Addr v4 = MustParseAddr("10.1.1.5"), v6 = MustParseAddr("fd7a:115c:a1e0::2");
  struct Case {
    const char* name;
    Addr ip;
    std::string out;
    bool want;
  } cases[] = {
      {"a reply", v4,
       "\nPinging 10.1.1.5 with 32 bytes of data:\nReply from 10.1.1.5: bytes=32 time=3ms "
       "TTL=64\n",
       true},
      {"a reply below a millisecond", v4, "Reply from 10.1.1.5: bytes=32 time<1ms TTL=64", true},
      {"a time-out", v4, "Pinging 10.1.1.5 with 32 bytes of data:\nRequest timed out.\n", false},
      {"unreachable from the address itself", v4,
       "Reply from 10.1.1.5: Destination host unreachable.\n", false},
      {"a reply from another address", v4,
       "Reply from 10.1.1.6: bytes=32 time=3ms TTL=64\n", false},
      {"no output", v4, "", false},
      // Windows prints only the time for an IPv6 reply: no byte count and no TTL.
      {"an IPv6 reply", v6, "Reply from fd7a:115c:a1e0::2: time<1ms \n", true},
      {"an IPv6 reply of some milliseconds", v6, "Reply from fd7a:115c:a1e0::2: time=12ms\n", true},
      {"an IPv6 time-out", v6, "Request timed out.\n", false},
      {"IPv6 unreachable", v6, "Reply from fd7a:115c:a1e0::2: Destination host unreachable.\n",
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(windowsPingOutputIsSuccess(c.ip, c.out), c.want);
  }
}

TEST(Ping, AtMostTwentyAtOnce) {
  winapi::testutil::ScopedRoot root;
  ASSERT_FALSE(root.path().empty());
  // A ping program that takes its time and hears nothing back.
  std::filesystem::create_directories(winapi::KnownFolder("System"));
  const std::string prog = winapi::KnownFolder("System") + "/ping.exe";
  // The stream is a temporary, so the script is written and closed before it is made executable.
  // Its one-second sleep keeps the early pings running while the later ones are requested.
  std::ofstream(prog) << "#!/bin/sh\nsleep 1\necho 'Request timed out.'\nexit 1\n";
  std::filesystem::permissions(prog, std::filesystem::perms::owner_all);
  ImplTestPeer t;
  // Of the 25 requests, 20 take a slot and the other 5 return without one. The count can be read
  // straight away because no script ends within its first second.
  for (int i = 0; i < 25; i++) t.StartPing(MustParseAddr("192.168.1.5"));
  EXPECT_EQ(userPingsInFlight(), 20) << "the requests past 20 get no task";
  // Polls for up to 500 × 10 ms = 5 s, and stops as soon as the last slot is free.
  for (int i = 0; i < 500 && userPingsInFlight() > 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(userPingsInFlight(), 0) << "every slot is given back";
  std::lock_guard lock(t.logMu);
  // The streamed message is evaluated on failure alone, so logs[0] is not touched when the list is
  // empty.
  EXPECT_TRUE(t.logs.empty()) << "a ping failing after 500 ms is not logged: " << t.logs[0];
}

TEST(Addresses, UpdateNetstackIPs) {
  ImplTestPeer t;
  t.Map(kSelf);
  EXPECT_EQ(t.NIC(), (std::set<std::string>{"100.64.0.1/32", "fd7a:115c:a1e0::1/128",
                                             "100.100.0.7/32"}))
      << "subnets off: the node's addresses and the VIP addresses";
  EXPECT_TRUE(t.ns->IsLocalIP(MustParseAddr("100.64.0.1")));
  EXPECT_TRUE(t.ns->IsVIPServiceIP(MustParseAddr("100.100.0.7")));
  EXPECT_FALSE(t.ns->IsLocalIP(MustParseAddr("100.100.0.7")));

  t.ns->ProcessSubnets = true;
  // The flag is applied when a map is processed, so the same map is given again to bring in the
  // allowed prefixes.
  t.Map(kSelf);
  EXPECT_TRUE(t.NIC().count("192.168.1.0/24")) << "subnets on: the allowed prefixes too";

  // A forwarded connection keeps its subnet address through any number of map changes.
  t.ns->AddSubnetAddress(MustParseAddr("10.9.9.9"));
  // Uses of an address are counted, as two connections to one subnet host would need. The count
  // goes to 2 here, and the removals below take it to 1 and then 0, where the address leaves the
  // interface.
  t.ns->AddSubnetAddress(MustParseAddr("10.9.9.9"));
  t.ns->UpdateNetstackIPs(nullptr);
  t.Map(R"({"ID":1})");
  EXPECT_EQ(t.NIC(), std::set<std::string>{"10.9.9.9/32"})
      << "a self node without addresses leaves only what connections use";
  EXPECT_FALSE(t.ns->IsLocalIP(MustParseAddr("100.64.0.1")));
  EXPECT_FALSE(t.ns->IsVIPServiceIP(MustParseAddr("100.100.0.7")));
  t.ns->RemoveSubnetAddress(MustParseAddr("10.9.9.9"));
  EXPECT_EQ(t.NIC().size(), 1u) << "the second connection still uses it";
  t.ns->RemoveSubnetAddress(MustParseAddr("10.9.9.9"));
  EXPECT_TRUE(t.NIC().empty());
  t.ns->RemoveSubnetAddress(MustParseAddr("10.9.9.9"));  // unbalanced: ignored

  // The log texts are compared whole, including the level prefix, so a change of wording in those
  // messages breaks this test.
  std::lock_guard lock(t.logMu);
  EXPECT_TRUE(std::count(t.logs.begin(), t.logs.end(), "[v2] netstack: registered IP 100.64.0.1/32"));
  EXPECT_TRUE(
      std::count(t.logs.begin(), t.logs.end(), "[v2] netstack: deregistered IP 100.64.0.1/32"));
}

TEST(Addresses, ActiveVIPServices) {
  ImplTestPeer t;
  // The active set is given before the mappings, the reverse of the LocalPackets test, so neither
  // order may lose the result. "web" lacks the "svc:" prefix and is the invalid name meant below.
  t.ns->UpdateActiveVIPServices({"svc:web", "web"});
  types::netmap::IPServiceMappings m;
  m[MustParseAddr("100.100.0.7")] = larkcfg::ServiceName("svc:web");
  m[MustParseAddr("100.100.0.9")] = larkcfg::ServiceName("");
  t.ns->UpdateIPServiceMappings(m);
  t.Ready();
  const AddrPort host = AP("100.64.0.1:5000");
  EXPECT_EQ(t.Out(Pkt(6, host, AP("100.100.0.7:80"), kSYN)), Response::DropSilently);
  EXPECT_EQ(t.Out(Pkt(6, host, AP("100.100.0.9:80"), kSYN)), Response::DropSilently)
      << "the invalid name entered the set as the empty name";
}

// A router sending every packet to the queue its first payload byte names.
outboundQueue byMark(const PacketBuffer& p) { return outboundQueue(p.Bytes()[20]); }

// Fills in just the version byte and the routing mark at offset 20, the first byte after a 20-byte
// IPv4 header. It serves the queues, which do not need a complete packet.
Bytes Marked(uint8_t q) {
  Bytes b(40, 0);
  b[0] = 0x45;
  b[20] = q;
  return b;
}

TEST(LinkEndpoint, WritePacketsAndClosedQueues) {
  // The baseline is taken before an endpoint exists. The blocks below end the life of their
  // endpoints, batches and read buffers, so the final count shows whether a buffer was kept.
  const int64_t live = PacketBuffer::Live();
  {
    linkEndpoint ep(1280, 0, byMark);
    auto ctx = base::Background();
    // Queue 3 closes: a batch meeting it after a success counts the success and stops there.
    std::vector<PacketBufferPtr> batch;
    batch.push_back(PacketBuffer::New(Marked(1)));
    // Mark 0 selects no queue: the packet is discarded but still counted, so the result is 2
    // although a single packet can be read back.
    batch.push_back(PacketBuffer::New(Marked(0)));
    auto [n, err] = ep.WritePackets(batch);
    EXPECT_EQ(n, 2) << "queue none counts as written";
    EXPECT_EQ(err, nullptr);
    auto got = ep.ReadContext(ctx, 1);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Bytes()[20], 1);
  }
  {
    linkEndpoint ep(1280, 0, byMark);
    // Closing comes first, so the very first packet of the batch fails and the count is 0. Reading
    // a closed, empty queue returns null instead of waiting.
    ep.Close();
    std::vector<PacketBufferPtr> batch;
    batch.push_back(PacketBuffer::New(Marked(2)));
    batch.push_back(PacketBuffer::New(Marked(2)));
    auto [n, err] = ep.WritePackets(batch);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(err, ErrClosedForSend);
    EXPECT_EQ(ep.ReadContext(base::Background(), 2), nullptr) << "closed and empty: at once";
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    linkEndpoint ep(1280, 0, byMark);
    // Cancelled before the read, so the null result shows that an ended context is noticed even
    // though the queue is open and empty.
    cancel();
    EXPECT_EQ(ep.ReadContext(ctx, 1), nullptr) << "an ended context: at once";
  }
  EXPECT_EQ(PacketBuffer::Live(), live) << "every buffer went back to the pool";
}

TEST(LinkEndpoint, FullQueueBlocksUntilClose) {
  const int64_t live = PacketBuffer::Live();
  auto ep = std::make_unique<linkEndpoint>(1280, 0, byMark);
  // Fills the queue to its capacity one packet at a time with nobody reading, so the next write
  // has no room.
  for (size_t i = 0; i < queue::kCapacity; i++) {
    std::vector<PacketBufferPtr> one;
    one.push_back(PacketBuffer::New(Marked(1)));
    ASSERT_EQ(ep->WritePackets(one).first, 1);
  }
  std::atomic<bool> returned{false};
  std::pair<int, base::Error> res;
  // The writer blocks on its first packet. From here to the join the checks must not return early,
  // because destroying a joinable thread ends the program.
  std::thread writer([&] {
    std::vector<PacketBufferPtr> batch;
    batch.push_back(PacketBuffer::New(Marked(1)));
    batch.push_back(PacketBuffer::New(Marked(1)));
    res = ep->WritePackets(batch);
    returned = true;
  });
  // Gives the thread time to reach the full queue. A slow start cannot make the test fail, since
  // returned is then still false.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned) << "a full queue blocks its writer";
  // Closing wakes the blocked writer, so it must come before the join, which would otherwise wait
  // for good. Neither packet got in, hence the count of 0; res can be read without a lock after
  // the join.
  ep->Close();
  writer.join();
  EXPECT_EQ(res.first, 0);
  EXPECT_EQ(res.second, ErrClosedForSend);
  // Destroys the endpoint before counting, so packets left in its queue have been released by
  // then.
  ep.reset();
  EXPECT_EQ(PacketBuffer::Live(), live) << "the drain released the queued packets";
}

// A TCP super-packet the stack sends toward WireGuard is queued whole, with its segmentation
// options and its checksum field complemented; toward the host it is split into segments with
// full checksums.
TEST(LinkEndpoint, SuperPacketsWholeTowardWireGuard) {
  const int64_t live = PacketBuffer::Live();
  {
    linkEndpoint ep(1280, 0, byMark);
    auto ctx = base::Background();
    for (uint8_t q : {outboundQueueWireGuard, outboundQueueHost}) {
      SCOPED_TRACE(int(q));
      Bytes p(40 + 3000);
      for (size_t i = 40; i < p.size(); i++) p[i] = uint8_t(i);
      p[0] = 0x45, p[2] = uint8_t(p.size() >> 8), p[3] = uint8_t(p.size()), p[8] = 64, p[9] = 6;
      const uint8_t src[4] = {100, 64, 0, 1}, dst[4] = {100, 64, 0, 2};
      std::memcpy(&p[12], src, 4);
      std::memcpy(&p[16], dst, 4);
      // Computed while bytes 10 and 11 are still zero, as the IPv4 header checksum requires.
      // Checksum returns the plain sum, so its complement is what goes into the header.
      const uint16_t ipSum = wireguard::tun::Checksum(std::span(p).first(20), 0);
      p[10] = uint8_t(~ipSum >> 8), p[11] = uint8_t(~ipSum);
      p[20] = q;  // the source port's high byte, which byMark reads
      // Sets a 20-byte TCP header and puts 0x1234 into its checksum field at bytes 36 and 37, so
      // that the change made to it can be seen later.
      p[32] = 5 << 4, p[33] = kACK, p[36] = 0x12, p[37] = 0x34;
      base::ipstack::VnetHdr h;
      // The offsets agree with the packet built above: 40 header bytes are 20 of IP and 20 of TCP,
      // and the checksum field lies at 20 + 16 = 36. The segment size of 1000 cuts the 3000
      // payload bytes into three.
      h.flags = 1, h.gsoType = 1, h.hdrLen = 40, h.gsoSize = 1000, h.csumStart = 20,
      h.csumOffset = 16;
      ep.deliverOutbound(p, h);
      if (q == outboundQueueWireGuard) {
        auto got = ep.ReadContext(ctx, q);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->Size(), p.size());
        const auto o = got->Options();
        EXPECT_EQ(o.Type, 1);
        EXPECT_TRUE(o.NeedsCsum);
        EXPECT_EQ(o.MSS, 1000);
        EXPECT_EQ(o.L3HdrLen, 20);
        EXPECT_EQ(o.CsumOffset, 16);
        // 0x1234 complemented is 0xEDCB: the field is inverted, not completed, since the packet is
        // still whole.
        EXPECT_EQ(got->Bytes()[36], 0xED);
        EXPECT_EQ(got->Bytes()[37], 0xCB);
        continue;
      }
      // 3000 bytes at 1000 a segment make three packets, each 40 + 1000 = 1040 bytes with its own
      // headers and no segmentation options left.
      for (int i = 0; i < 3; i++) {
        auto got = ep.ReadContext(ctx, q);
        ASSERT_TRUE(got);
        auto b = got->Bytes();
        ASSERT_EQ(b.size(), 1040u);
        EXPECT_EQ(got->Options().Type, 0);
        EXPECT_EQ(wireguard::tun::Checksum(b.first(20), 0), 0xFFFF) << "segment " << i;
        // The pseudo-header length is the TCP header plus payload, 20 + 1000 = 1020. Summing a
        // segment with its stored checksum must fold to 0xFFFF, the value for correct data with
        // this uncomplemented sum.
        const uint16_t pseudo = wireguard::tun::PseudoHeaderChecksum64(6, src, dst, 1020);
        EXPECT_EQ(wireguard::tun::Checksum(b.subspan(20), pseudo), 0xFFFF) << "segment " << i;
      }
    }
  }
  EXPECT_EQ(PacketBuffer::Live(), live);
}

TEST(LinkEndpoint, SteadyLoopAllocatesNothing) {
  linkEndpoint ep(1280, 0, byMark);
  ImplTestPeer t;
  t.Map(kSelf);
  t.Ready();
  const Bytes out = Marked(1);
  Bytes in = Pkt(6, AP("100.64.0.2:4000"), AP("100.64.0.1:22"), kACK);
  auto ctx = base::Background();
  // The packets are built outside the loop and passed by reference, and the batch is an array on
  // the stack. A vector or a packet copy here would itself allocate and be counted.
  auto round = [&] {
    PacketBufferPtr b[1] = {PacketBuffer::New(out)};
    (void)ep.WritePackets(std::span(b, 1));
    auto got = ep.ReadContext(ctx, 1);
    (void)t.In(in);
    (void)t.Out(in);
    (void)t.Queue(out);
  };
  // The warm-up lets pools and tables reach their steady size, so the 1000 measured rounds show
  // the cost of running and not of starting.
  for (int i = 0; i < 100; i++) round();
  const long before = net::packet::testing::Allocations();
  for (int i = 0; i < 1000; i++) round();
  EXPECT_EQ(net::packet::testing::Allocations() - before, 0);
}

TEST(Start, Misuse) {
  // A fresh process per case: earlier tests left threads, which a plain fork would carry.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ImplTestPeer t;
        (void)t.ns->Start(std::any(42));
      },
      "unexpected type for LocalBackend: int");
  // The type is right but the pointer is empty, so this gets past the type check of the case above
  // and must be stopped by the check for null.
  EXPECT_DEATH(
      {
        ImplTestPeer t;
        (void)t.ns->Start(std::any(std::shared_ptr<Backend>()));
      },
      "nil LocalBackend");
  // An empty std::any is accepted as having no backend, so the first call succeeds and it is the
  // second that ends the process.
  EXPECT_DEATH(
      {
        ImplTestPeer t;
        (void)t.ns->Start(std::any());
        (void)t.ns->Start(std::any());
      },
      "already started");
}

TEST(LeakMode, Values) {
  EXPECT_EQ(ParseLeakMode(""), LeakMode::kDisabled);
  EXPECT_EQ(ParseLeakMode("disabled"), LeakMode::kDisabled);
  EXPECT_EQ(ParseLeakMode("log-names"), LeakMode::kLogNames);
  EXPECT_EQ(ParseLeakMode("panic"), LeakMode::kPanic);
  // Matching is case-sensitive, and an unknown value gives nullopt instead of falling back to a
  // mode.
  EXPECT_EQ(ParseLeakMode("Panic"), std::nullopt);
}

TEST(LeakMode, InvalidStopsTheProgram) {
  // The child sets the variable and replaces itself with this same test program, so the value is
  // present from process start. Values passes when run normally, so an exit status of 0 would mean
  // the bad mode was let through; the predicate accepts any other ending. The parent's environment
  // is not changed.
  EXPECT_EXIT(
      {
        setenv("LK_DEBUG_NETSTACK_LEAK_MODE", "sometimes", 1);
        execl("/proc/self/exe", "x", "--gtest_filter=LeakMode.Values", nullptr);
      },
      [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); },
      "invalid ref leak mode \"sometimes\"");
}

}  // namespace
}  // namespace wgengine::netstack
