#include "net/lkdial/lkdial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/http/server.h"
#include "base/io/io.h"
#include "net/dns/dnsmessage/dnsmessage.h"
#include "net/dnscache/testutil_test.h"
#include "types/logger/capture_test.h"
#include "util/clientmetric/clientmetric.h"

namespace net::lkdial {
namespace {

using base::netip::MustParseAddr;
using ::testing::HasSubstr;

base::netip::Prefix MustParsePrefix(std::string_view s) { return *base::netip::ParsePrefix(s); }

int64_t Metric(const char* name) {
  auto m = util::clientmetric::GetOrNew(name, util::clientmetric::Type::Counter);
  return m ? (*m)->Value() : -1;
}

using Lines = types::logger::testing::Capture;

// A loopback listener accepting and holding connections.
struct Listener {
  std::unique_ptr<base::net::Listener> l;
  std::thread t;
  std::mutex mu;
  std::vector<std::unique_ptr<base::net::Conn>> conns;  // guarded by mu
  Listener() {
    auto r = base::net::Listen("tcp", "127.0.0.1:0");
    l = std::move(*r);
    t = std::thread([this] {
      for (;;) {
        auto c = l->Accept();
        if (!c) return;
        std::lock_guard lk(mu);
        conns.push_back(std::move(*c));
      }
    });
  }
  ~Listener() {
    l->Close();
    t.join();
  }
  std::string Addr() const { return l->LocalAddr().String(); }
};

// System connections close on link changes that affect them, never on the initial state; the
// counter rises once per change.
TEST(Dialer, SystemConnsClosedOnLinkChange) {
  Lines lines;
  Dialer d;
  d.Logf = lines.Logf();
  EXPECT_THAT(d.SystemDial(base::Background(), "tcp", "127.0.0.1:1").error().String(),
              HasSubstr("SystemDial requires a netmon.Monitor; call SetNetMon first"));
  d.SetNetMon(net::netmon::Monitor::NewStatic());
  Listener srv;
  std::vector<std::unique_ptr<base::net::Conn>> conns;
  for (int i = 0; i < 3; i++) {
    auto c = d.SystemDial(base::Background(), "tcp", srv.Addr());
    ASSERT_TRUE(c) << c.error().String();
    conns.push_back(std::move(*c));
  }
  EXPECT_EQ(d.ActiveSysConnsForTest(), 3u);

  int64_t noRoute = Metric("lkdial_changedelta_no_default_route");
  int64_t closes = Metric("lkdial_linkchange_closes");
  net::netmon::ChangeDelta initial;
  initial.IsInitialState = true;  // and no default route
  d.LinkChanged(initial);
  EXPECT_EQ(d.ActiveSysConnsForTest(), 3u);
  EXPECT_EQ(Metric("lkdial_changedelta_no_default_route"), noRoute + 1);

  net::netmon::ChangeDelta minor;
  minor.DefaultRouteInterface = "eth0";
  minor.InterfaceIPsChanged = true;  // another interface; our local address stays
  d.LinkChanged(minor);
  EXPECT_EQ(d.ActiveSysConnsForTest(), 3u);

  net::netmon::ChangeDelta major;
  major.DefaultRouteInterface = "eth1";
  major.DefaultInterfaceChanged = true;
  d.LinkChanged(major);
  EXPECT_EQ(d.ActiveSysConnsForTest(), 0u);
  EXPECT_EQ(Metric("lkdial_linkchange_closes"), closes + 1);
  EXPECT_EQ(lines.Matching("lkdial: closing system connection 127.0.0.1:").size(), 3u);
  EXPECT_EQ(lines.Matching("->" + srv.Addr() + " due to link change").size(), 3u);
  // Reads see the close; a Close after the link change is a no-op.
  uint8_t b[1];
  EXPECT_TRUE(conns[0]->Read(b).err);
  EXPECT_FALSE(conns[0]->Close());

  auto c = d.SystemDial(base::Background(), "tcp", srv.Addr());
  ASSERT_TRUE(c);
  d.Close();
  EXPECT_EQ(d.SystemDial(base::Background(), "tcp", srv.Addr()).error().String(),
            "use of closed network connection");
}

TEST(Dialer, UserDialRouting) {
  Dialer d;
  auto plan = [&](const char* addr) {
    auto p = d.UserDialPlan(base::Background(), "tcp", addr);
    EXPECT_TRUE(p) << addr;
    return p ? p->second : false;
  };
  auto dialErr = [&](const char* addr) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 200 * base::Millisecond);
    auto c = d.UserDial(ctx, "tcp", addr);
    cancel();
    return c ? std::string() : c.error().String();
  };
  // No table: a plain socket, never SystemDial (which would fail without a monitor).
  EXPECT_FALSE(plan("100.100.1.1:80"));
  EXPECT_THAT(dialErr("100.100.1.1:80"), ::testing::Not(HasSubstr("SystemDial")));

  d.SetRoutes({MustParsePrefix("100.64.0.0/10")}, {MustParsePrefix("100.100.0.0/16")});
  EXPECT_TRUE(plan("100.64.0.7:80"));
  EXPECT_FALSE(plan("100.100.1.1:80"));
  EXPECT_FALSE(plan("192.0.2.1:80"));
  EXPECT_THAT(dialErr("100.100.1.1:80"), HasSubstr("SystemDial requires a netmon.Monitor"));
  EXPECT_THAT(dialErr("100.64.0.7:80"), ::testing::Not(HasSubstr("SystemDial")));
  d.SetRoutes({}, {});
  EXPECT_FALSE(plan("100.64.0.7:80"));

  std::string asked;
  d.SetResolveRurerUZO([&](const std::string& name, const std::string&) {
    asked = name;
    return std::pair(MustParseAddr("100.64.0.9"), true);
  });
  auto p = d.UserDialPlan(base::Background(), "tcp", "Peer.Example.:443");
  ASSERT_TRUE(p);
  EXPECT_EQ(asked, "peer.example");
  EXPECT_EQ(p->first.String(), "100.64.0.9:443");
  EXPECT_EQ(d.UserDialPlan(base::Background(), "tcp", "x:99999").error().String(),
            "invalid port in address \"x:99999\"");

  d.UseNetstackForIP = [](const Addr&) { return true; };
  EXPECT_EQ(dialErr("192.0.2.1:80"), "Dialer not initialized correctly");
  d.UseNetstackForIP = nullptr;

  auto r = d.PeerAPIHTTPClient()->Get(base::Background(), "http://peer.example:8080/");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().String(), HasSubstr("peerAPI dial requires ip:port, not name resolution"));
}

std::string AQuery(const std::string& name, uint16_t id) {
  namespace dm = net::dns::dnsmessage;
  std::string q;
  dm::Builder b(q, dm::Header::FromBits(id, 0x0100), false);
  auto n = dm::Name::FromText(name.ends_with('.') ? name : name + ".");
  EXPECT_TRUE(n) << name;
  (void)b.StartQuestions();
  if (n) (void)b.AddQuestion({*n, dm::kTypeA, dm::kClassINET});
  EXPECT_EQ(b.Finish(), nullptr);
  return q;
}

int Answers(const std::string& m) {
  namespace dm = net::dns::dnsmessage;
  dm::Parser p;
  dm::Header h;
  if (p.Start(std::span(reinterpret_cast<const uint8_t*>(m.data()), m.size()), h)) return -1;
  if (p.SkipQuestions()) return -1;
  int n = 0;
  dm::ResourceHeader rh;
  while (!p.NextResource(rh) && p.RecordSection() == dm::Section::Answers) {
    ++n;
    if (p.SkipBody()) return -1;
  }
  return n;
}

// The exchange against unbound's own DNS-over-HTTPS listener (HTTP/2 without TLS); a repeated
// question is answered by the message cache.
TEST(DoH, AgainstUnboundListener) {
  int dohPort = net::dnscache::testing::FreePort();
  net::dnscache::testing::Unbound u(
      {"multi.dial.test. 300 IN A 192.0.2.1", "multi.dial.test. 300 IN A 192.0.2.2",
       "multi.dial.test. 300 IN A 192.0.2.3"},
      base::Sprintf("  interface: 127.0.0.1@%d\n  https-port: %d\n  http-notls-downstream: yes\n",
                    dohPort, dohPort));
  LK_REQUIRE_UNBOUND(u);
  auto t = std::make_shared<base::http::Transport>();
  t->HTTP2PriorKnowledge = true;
  base::http::Client hc;
  hc.Transport = t;
  net::dnscache::MessageCache cache;
  std::string url = base::Sprintf("http://127.0.0.1:%d/dns-query", dohPort);
  int before = u.Queries();
  for (int i = 0; i < 2; i++) {
    auto r = DoHExchange(base::Background(), hc, url, &cache, AQuery("multi.dial.test.", 7 + i));
    ASSERT_TRUE(r) << r.error().String();
    EXPECT_EQ(Answers(*r), 3);
  }
  EXPECT_EQ(u.Queries() - before, 1);
  auto bad = DoHExchange(base::Background(), hc, base::Sprintf("http://127.0.0.1:%d/nope", dohPort),
                         nullptr, AQuery("multi.dial.test.", 9));
  ASSERT_FALSE(bad);
}

// The exit node's DNS-over-HTTPS answers user-dial lookups through the peer-API client; an
// answer over 65,535 bytes is refused, whatever the node sends.
TEST(DoH, UserDialLookupThroughExitNodeAndBound) {
  net::dnscache::testing::Unbound u({"svc.dial.test. 300 IN A 198.51.100.4"});
  LK_REQUIRE_UNBOUND(u);
  std::atomic<size_t> oversize{0};
  base::http::Server srv;
  srv.Handler = [&](base::http::ResponseWriter& w, base::http::Request& r) {
    auto q = base::io::ReadAll(*r.Body, 65535);
    if (!q) return w.WriteHeader(400);
    w.Header().Set("Content-Type", "application/dns-message");
    if (size_t n = oversize.load()) {
      std::string big(n, 'x');
      w.Write(std::span(reinterpret_cast<const uint8_t*>(big.data()), big.size()));
      return;
    }
    // Forward to unbound over UDP.
    auto pc = base::net::ListenPacket("udp4", "127.0.0.1:0");
    (*pc)->SetDeadline(base::Now().Add(5 * base::Second));
    auto dst = base::netip::ParseAddrPort(u.Addr());
    (*pc)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(q->data()), q->size()), *dst);
    uint8_t buf[1500];
    auto a = (*pc)->ReadFrom(buf);
    if (!a) return w.WriteHeader(502);
    w.Write(std::span(buf, a->first));
  };
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->LocalAddr().String();
  std::thread serve([&] { srv.Serve(**l); });

  Dialer d;
  d.SetExitDNSDoH("http://" + addr + "/dns-query");
  auto p = d.UserDialPlan(base::Background(), "tcp4", "svc.dial.test:443");
  ASSERT_TRUE(p) << p.error().String();
  EXPECT_EQ(p->first.String(), "198.51.100.4:443");

  base::http::Client hc;
  for (size_t n : {size_t(65535), size_t(65536), size_t(1) << 20}) {
    oversize = n;
    auto r = DoHExchange(base::Background(), hc, "http://" + addr + "/dns-query", nullptr,
                         AQuery("svc.dial.test.", 3));
    EXPECT_EQ(r.has_value(), n <= 65535) << n;
    if (!r) {
      EXPECT_THAT(r.error().String(), HasSubstr("larger than 65535 bytes"));
    }
  }
  srv.Close();
  serve.join();
}

}  // namespace
}  // namespace net::lkdial
