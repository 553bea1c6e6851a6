// The resolver served over UDP on a namespace address and asked by dig, with tshark's DNS
// dissector reading the same replies off the wire.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "health/tracker.h"
#include "net/dns/resolver/resolver.h"
#include "net/dns/resolver/testutil_test.h"
#include "net/dns/tcp.h"
#include "net/lkdial/lkdial.h"
#include "net/netmon/netmon.h"
#include "testing/dnsserve/dnsserve.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"
#include "util/eventbus/bus.h"

namespace net::dns::resolver {
namespace {

using base::netip::MustParseAddr;
namespace nt = ::testing::nettest;
using testutil::upstream;

// The resolver with a few mesh names, served on 10.47.0.1 port 53 (UDP and TCP) in one
// namespace and asked from another.
struct Env {
  // Start passes it to health::NewTracker when it builds the resolver.
  std::shared_ptr<util::eventbus::Bus> bus = util::eventbus::New();
  std::shared_ptr<Resolver> r;
  std::unique_ptr<nt::Netns> srvNS, cliNS;
  std::unique_ptr<::testing::dnsserve::UDPServer> udp;
  std::unique_ptr<::testing::dnsserve::TCPServer> tcp;
  // Guards tcpLogs, which the log function made in Start appends to while TCP connections are
  // being served. A test takes it before reading the lines.
  std::mutex mu;
  std::vector<std::string> tcpLogs;

  // Builds the resolver first, then the two namespaces and the link between them, and last the
  // servers, since both listeners need the address that the link brings. Returns false when a
  // namespace or either listener is missing.
  bool Start() {
    auto dialer = std::make_shared<net::lkdial::Dialer>();
    dialer->SetNetMon(net::netmon::Monitor::NewStatic());
    r = Resolver::New({}, nullptr, dialer, health::NewTracker(bus), nullptr);
    Config cfg;
    // node has an address of each family and six has only an IPv6 one, so an A query for six must
    // give NOERROR with no answers rather than NXDOMAIN.
    cfg.Hosts[FQDN("node.mesh.test.")] = {MustParseAddr("100.64.0.1"),
                                          MustParseAddr("fd7a:115c:a1e0::1")};
    cfg.Hosts[FQDN("six.mesh.test.")] = {MustParseAddr("fd7a:115c:a1e0::6")};
    // A name under mesh.test. that has no host entry is answered here, as NXDOMAIN with an SOA
    // record, which the missing.mesh.test. case checks.
    cfg.LocalDomains = {FQDN("mesh.test."), FQDN("64.100.in-addr.arpa.")};
    // Gives names under example.com. a forwarding route. The send function set below stands in for
    // the exchange with this upstream.
    cfg.Routes[FQDN("example.com.")] = {upstream("192.0.2.53")};
    EXPECT_FALSE(r->SetConfig(cfg));
    // A forwarded name answers after half a second: SERVFAIL-free, just late.
    r->fwd().setSendFuncForTest([](const base::Context&, const packet& q, const resolverAndDelay&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      std::string ans = q.bs;
      // Sets the QR bit, the top bit of the third header byte. The query's own bytes thus become a
      // reply with the same ID and question.
      ans[2] |= 0x80;
      return base::Result<std::string>(ans);
    });
    srvNS = nt::Netns::New("dnsr");
    cliNS = nt::Netns::New("dnsc");
    if (!srvNS || !cliNS) return false;
    nt::Veth(srvNS.get(), "d0", "10.47.0.1/24", cliNS.get(), "d1", "10.47.0.2/24");
    auto addr = base::netip::AddrPortFrom(MustParseAddr("10.47.0.1"), 53);
    // The handlers capture this copy of the pointer, so the resolver lives as long as they do.
    std::shared_ptr<Resolver> res = r;
    auto query = [res](const base::Context& ctx, std::span<const uint8_t> q, std::string_view fam,
                       const base::netip::AddrPort& from) { return res->Query(ctx, q, fam, from); };
    types::logger::Logf logf = [this](std::string_view f, std::span<const types::logger::Arg> a) {
      std::lock_guard lk(mu);
      tcpLogs.push_back(types::logger::FormatLine(f, a));
    };
    srvNS->RunIn([&] {
      auto u = ::testing::dnsserve::UDPServer::Listen(addr, query);
      ASSERT_TRUE(u.has_value()) << u.error().String();
      udp = std::move(*u);
      // The init capture creates one TCPSessions object, and every connection accepted by this
      // listener is served by it.
      auto t = ::testing::dnsserve::TCPServer::Listen(
          addr, [query, logf, sessions = net::dns::TCPSessions::New()](
                    std::shared_ptr<base::net::Conn> c, const base::netip::AddrPort& from) {
            sessions->Serve(base::Background(), logf, query, std::move(c), from);
          });
      ASSERT_TRUE(t.has_value()) << t.error().String();
      tcp = std::move(*t);
    });
    return udp && tcp;
  }
  // dig's output with runs of tabs and spaces as single spaces.
  std::pair<int, std::string> Dig(const std::string& args) {
    // With one try and a two second limit, a lost reply shows up as a failure instead of being
    // hidden by a retry. The comments section prints status and flags, and the authority section
    // prints the SOA records.
    auto [rc, out] = cliNS->Run(
        "dig +tries=1 +time=2 +noall +comments +answer +authority "
        "@10.47.0.1 " +
        args);
    for (char& ch : out) ch = ch == '\t' ? ' ' : ch;
    // Each pass drops one space of a pair until no pair is left: three spaces become two, then
    // one. The expected strings can then be written with single spaces.
    for (size_t i; (i = out.find("  ")) != std::string::npos;) out.erase(i, 1);
    return {rc, out};
  }
};

TEST(ResolverDig, RealClient) {
  LK_NETTEST_REQUIRE_ROOT();
  if (nt::Shell("command -v dig").first != 0) GTEST_SKIP() << "dig (bind9-dnsutils) missing";
  Env env;
  ASSERT_TRUE(env.Start());
  auto& srvNS = env.srvNS;
  bool haveTshark = nt::Shell("command -v tshark").first == 0;
  std::unique_ptr<nt::Capture> cap;
  // Started before the first query so that each reply is on the wire while the capture runs.
  if (haveTshark) cap = nt::Capture::Start(*srvNS, "d0", "udp port 53");

  // dig sets AD in its queries, and a reply keeps the query's AD bit.
  struct Case {
    std::string args;
    std::vector<std::string> want;  // substrings of dig's output
  } cases[] = {
      {"rureruzo.localhost-larkspire-daemon. A",
       {"status: NOERROR", "flags: qr aa ad;",
        "rureruzo.localhost-larkspire-daemon. 5 IN A 100.100.100.100"}},
      {"node.mesh.test. AAAA", {"status: NOERROR", "node.mesh.test. 5 IN AAAA fd7a:115c:a1e0::1"}},
      {"-x 100.64.0.1", {"status: NOERROR", "1.0.64.100.in-addr.arpa. 5 IN PTR node.mesh.test."}},
      {"-x fd7a:115c:a1e0::1", {"status: NOERROR", "IN PTR node.mesh.test."}},
      {"-x 100.100.100.100", {"IN PTR rureruzo.localhost-larkspire-daemon."}},
      {"missing.mesh.test. A",
       {"status: NXDOMAIN", "mesh.test. 10 IN SOA mesh.test. mesh.test. ", " 10 10 10 10"}},
      {"six.mesh.test. A", {"status: NOERROR", "ANSWER: 0", "mesh.test. 10 IN SOA"}},
      {"node.mesh.test. NS", {"status: NOTIMP"}},
      {"+header-only", {"status: FORMERR", "QUERY: 0"}},
      {"10-1-2-3-via-7. AAAA", {"10-1-2-3-via-7. 5 IN AAAA fd7a:115c:a1e0:b1a:0:7:a01:203"}},
      {"+rec node.mesh.test. A", {"flags: qr aa rd ra ad;"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // +norec stands before the case's own arguments, so the +rec of the last case overrides it and
    // that reply must show rd and ra.
    auto [rc, out] = env.Dig("+norec " + c.args);
    EXPECT_EQ(rc, 0) << out;
    for (const auto& w : c.want) EXPECT_NE(out.find(w), std::string::npos) << w << "\n" << out;
  }
  // Without tshark the test ends here, with only dig's output checked.
  if (!cap) return;
  std::string pcap = cap->Stop();
  // Every reply dissects cleanly; local answers carry TTL 5, SOAs TTL 10.
  auto [rc, fields] = nt::Shell("tshark -r " + pcap +
                                " -Y 'dns.flags.response == 1' -T fields -e dns.flags.rcode "
                                "-e dns.resp.ttl -e _ws.malformed 2>&1");
  ASSERT_EQ(rc, 0) << fields;
  EXPECT_EQ(fields.find("Malformed"), std::string::npos) << fields;
  // tshark prints the requested fields separated by tabs, RCODE first and then the TTLs, so this
  // matches RCODE 3 followed by TTL 10.
  EXPECT_NE(fields.find("3\t10"), std::string::npos) << fields;  // NXDOMAIN with its SOA
  EXPECT_NE(fields.find("0\t5"), std::string::npos) << fields;
  EXPECT_NE(fields.find("4\t"), std::string::npos) << fields;  // NOTIMP
  EXPECT_NE(fields.find("1\t"), std::string::npos) << fields;  // FORMERR
}

// DNS over TCP: dig keeps one connection open for several queries; a python client pipelines
// a slow (forwarded) and a fast (local) query, sends an oversized prefix, and idles.
TEST(ResolverDig, TCP) {
  LK_NETTEST_REQUIRE_ROOT();
  if (nt::Shell("command -v dig").first != 0) GTEST_SKIP() << "dig (bind9-dnsutils) missing";
  Env env;
  ASSERT_TRUE(env.Start());
  // Three questions in one dig run: an A query, a reverse lookup and an AAAA query.
  auto [rc, out] = env.Dig(
      "+tcp +keepopen +norec node.mesh.test. A -x 100.64.0.1 "
      "rureruzo.localhost-larkspire-daemon. AAAA");
  EXPECT_EQ(rc, 0) << out;
  for (const char* w :
       {"node.mesh.test. 5 IN A 100.64.0.1", "1.0.64.100.in-addr.arpa. 5 IN PTR node.mesh.test.",
        "rureruzo.localhost-larkspire-daemon. 5 IN AAAA fd7a:115c:a1e0::53"}) {
    EXPECT_NE(out.find(w), std::string::npos) << w << "\n" << out;
  }
  // All three answers came over a single connection, so the server did not close it after the
  // first reply.
  EXPECT_EQ(env.tcp->Accepted(), 1);

  // Both framed queries go out in one write. The forwarded one takes half a second, so the local
  // reply must overtake it and the printed order is [2, 1]. A length of 4097 is one above the
  // limit, and either an end of stream or a reset counts as closed. The idle connection is opened
  // first and sends nothing; recv returns empty bytes once the server closes it.
  const char* script = R"PY(
import socket, struct, sys, time
def query(qid, name):
    labels = b"".join(bytes([len(l)]) + l.encode() for l in name.split("."))
    return struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + labels + b"\0" + struct.pack(">HH", 1, 1)
def frame(m):
    return struct.pack(">H", len(m)) + m
def exact(s, n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            return None
        b += c
    return b
def message(s):
    l = exact(s, 2)
    return None if l is None else exact(s, struct.unpack(">H", l)[0])
addr = ("10.47.0.1", 53)
idle = socket.create_connection(addr, timeout=60)
start = time.time()
s = socket.create_connection(addr, timeout=10)
s.sendall(frame(query(1, "slow.example.com")) + frame(query(2, "node.mesh.test")))
print("order", [struct.unpack(">H", message(s)[:2])[0] for _ in range(2)])
big = socket.create_connection(addr, timeout=10)
big.sendall(struct.pack(">H", 4097) + b"\0" * 4097)
try:
    print("oversize", "closed" if message(big) is None else "answered")
except ConnectionResetError:
    print("oversize closed")
closed = idle.recv(1) == b""
print("idle", closed, int(time.time() - start))
)PY";
  // The process ID keeps test processes running at the same time from sharing a script file.
  std::string path = ::testing::TmpDir() + "/dnsr47_pipeliner_" + std::to_string(getpid()) + ".py";
  {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(script, f);
    std::fclose(f);
  }
  // 70 seconds is more than the 60 second socket timeout of the idle connection, so a server that
  // never closes it makes the script itself fail first.
  auto [prc, pout] = env.cliNS->Run("timeout 70 /usr/bin/python3 " + path);
  std::remove(path.c_str());
  ASSERT_EQ(prc, 0) << pout;
  EXPECT_NE(pout.find("order [2, 1]"), std::string::npos) << pout;
  EXPECT_NE(pout.find("oversize closed"), std::string::npos) << pout;
  auto idle = pout.find("idle True ");
  ASSERT_NE(idle, std::string::npos) << pout;
  // Skips the ten characters of "idle True ", so "idle True 45" gives 45.
  int secs = std::atoi(pout.c_str() + idle + 10);
  // The script cuts the elapsed time to whole seconds, so a close after 44.9 seconds prints 44 and
  // still passes.
  EXPECT_GE(secs, 44) << pout;
  EXPECT_LE(secs, 50) << pout;
  // Held to the end of the test, as has reads tcpLogs without locking.
  std::lock_guard lk(env.mu);
  auto has = [&](const std::string& w) {
    for (const auto& l : env.tcpLogs) {
      if (l.find(w) != std::string::npos) return true;
    }
    return false;
  };
  // The log lines tie each close to its cause: the size limit for the big message, a read timeout
  // on the length prefix for the idle connection.
  EXPECT_TRUE(has("tcp request too large (4097 > 4096)"));
  EXPECT_TRUE(has("tcp read (len): ") && has("i/o timeout"));
}

}  // namespace
}  // namespace net::dns::resolver
