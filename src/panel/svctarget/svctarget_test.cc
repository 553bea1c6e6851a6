/*
 * Tests splitting, resolving and dialing. The table-driven Resolve tests run on Fake, whose hooks
 * replace the resolver and the interface listing and count their calls, which shows when Resolve
 * does without them. The remaining tests use a plain Checker and so depend on the machine: its
 * interfaces, its system resolver and its loopback listeners.
 */
#include "panel/svctarget/svctarget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "base/net/net.h"

namespace panel::svctarget {
namespace {

using base::netip::Addr;
using base::netip::MustParseAddr;
using base::netip::Prefix;

TEST(SplitTest, Forms) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3", ""},
      {"10.1.2.3:5432", "10.1.2.3", "5432"},
      {"[fd00::5]", "fd00::5", ""},
      {"fd00::5", "fd00::5", ""},
      {"[fd00::5]:22", "fd00::5", "22"},
      {"tcp://10.1.2.3:5432/db", "10.1.2.3", "5432"},
      {"http://Db.Example:8080?x=1#f", "Db.Example", "8080"},
      {"https://a.b://c:1", "a.b", ""},  // only the first "://" is dropped
      {"db.lan:", "db.lan", ""},
      {"db.lan#x:9", "db.lan", ""},
      {"[[fd00::1]]", "fd00::1", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto [host, port] = Split(c.in);
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

// A checker whose resolver answers from a table and counts its calls, on a host whose only
// network is 192.168.1.0/24.
struct Fake {
  // Maps a host to the addresses its lookup returns, as text that must parse. A host that is
  // absent makes the lookup fail, while one with an empty list makes it succeed with no addresses;
  // Resolve reports both as "cannot resolve".
  std::map<std::string, std::vector<std::string>> names;
  std::atomic<int> lookups{0}, listings{0};
  Checker c;
  // Both hooks capture this, so a Fake has to stay where it was built; its atomic members already
  // rule out copying and moving.
  Fake() {
    c.LookupNetIP = [this](const base::Context&, std::string_view network, std::string_view host)
        -> base::Result<std::vector<Addr>> {
      lookups++;
      EXPECT_EQ(network, "ip");
      auto it = names.find(std::string(host));
      if (it == names.end()) return base::Unexpected(base::NewError("no such host"));
      std::vector<Addr> out;
      for (const auto& a : it->second) out.push_back(MustParseAddr(a));
      return out;
    };
    c.HostPrefixes = [this]() -> base::Result<std::vector<Prefix>> {
      listings++;
      return std::vector<Prefix>{*base::netip::ParsePrefix("192.168.1.0/24")};
    };
  }
};

TEST(ResolveTest, TargetsRefusedAndAccepted) {
  struct Case {
    const char* host;
    const char* want;  // the address, or the error text
    bool refused;      // the error wraps ErrRefused
    int lookups;
  };
  const Case cases[] = {
      {"169.254.169.254", "target address refused: 169.254.169.254", true, 0},
      {"0.0.0.0", "target address refused: 0.0.0.0", true, 0},
      {"::", "target address refused: ::", true, 0},
      {"255.255.255.255", "target address refused: 255.255.255.255", true, 0},
      {"224.0.0.1", "target address refused: 224.0.0.1", true, 0},
      {"ff02::1", "target address refused: ff02::1", true, 0},
      {"::ffff:169.254.169.254", "target address refused: 169.254.169.254", true, 0},
      {"fd00:ec2::254", "target address refused: fd00:ec2::254", true, 0},
      {"100.64.0.1", "target address refused: 100.64.0.1", true, 0},
      {"100.127.255.255", "target address refused: 100.127.255.255", true, 0},
      {"100.96.0.9", "target address refused: 100.96.0.9", true, 0},
      {"fd7a:115c:a1e0::1", "target address refused: fd7a:115c:a1e0::1", true, 0},
      {"fe80::1%eth0", "target address refused: fe80::1%eth0", true, 0},
      {"fe80::1", "target address refused: fe80::1", true, 0},
      {"127.0.0.1", "127.0.0.1", false, 0},
      {"::1", "::1", false, 0},
      {"::ffff:10.0.0.7", "10.0.0.7", false, 0},
      {"100.63.255.255", "100.63.255.255", false, 0},
      {"100.128.0.0", "100.128.0.0", false, 0},
      {"10.9.9.9", "10.9.9.9", false, 0},  // a literal is not held against the host's networks
      {"LOCALHOST", "127.0.0.1", false, 0},
      {"lan.test", "192.168.1.20", false, 1},
      {"mapped.test", "192.168.1.21", false, 1},
      {"loop.test", "127.0.0.2", false, 1},
      {"far.test", "target address refused: far.test resolves to 10.9.9.9, outside this host's networks", true, 1},
      {"meta.test", "target address refused: meta.test resolves to 169.254.169.254", true, 1},
      {"mesh.test", "target address refused: mesh.test resolves to 100.100.1.1", true, 1},
      {"gone.test", "cannot resolve gone.test", false, 1},
      {"empty.test", "cannot resolve empty.test", false, 1},
  };
  for (const auto& c : cases) {
    // A new Fake for each case starts the lookup count at zero.
    Fake f;
    f.names = {
        {"lan.test", {"192.168.1.20", "127.0.0.1"}},
        {"mapped.test", {"::ffff:192.168.1.21"}},
        {"loop.test", {"127.0.0.2", "::1"}},
        {"far.test", {"10.9.9.9"}},
        {"meta.test", {"192.168.1.20", "169.254.169.254"}},
        {"mesh.test", {"::ffff:100.100.1.1"}},
        {"empty.test", {}},
    };
    auto got = f.c.Resolve(base::Background(), c.host);
    // A failure that is not a refusal is recognised by its text starting with "cannot"; a case
    // expecting any other error text has to extend this condition.
    if (c.refused || std::string(c.want).starts_with("cannot")) {
      ASSERT_FALSE(got) << c.host;
      EXPECT_EQ(got.error().String(), c.want) << c.host;
      EXPECT_EQ(base::Is(got.error(), ErrRefused), c.refused) << c.host;
    } else {
      ASSERT_TRUE(got) << c.host << ": " << got.error().String();
      EXPECT_EQ(got->String(), c.want) << c.host;
    }
    // Literals and localhost must resolve with no lookup at all, names with exactly one.
    EXPECT_EQ(f.lookups, c.lookups) << c.host;
  }
}

TEST(ResolveTest, HostNetworksListedOnlyWhenNeededAndOnce) {
  Fake f;
  f.names = {{"loop.test", {"127.0.0.1", "::1"}}, {"two.test", {"192.168.1.2", "192.168.1.3"}}};
  ASSERT_TRUE(f.c.Resolve(base::Background(), "loop.test"));
  // Both addresses are loopback, so the networks were never needed.
  EXPECT_EQ(f.listings, 0);
  ASSERT_TRUE(f.c.Resolve(base::Background(), "two.test"));
  // The counter carries on from the first call: two addresses to compare, yet one listing.
  EXPECT_EQ(f.listings, 1);

  // A failed listing is returned unchanged.
  const base::Error broken = base::NewError("listing failed");
  f.c.HostPrefixes = [&]() -> base::Result<std::vector<Prefix>> {
    return base::Unexpected(broken);
  };
  auto got = f.c.Resolve(base::Background(), "two.test");
  ASSERT_FALSE(got);
  // Compares the error itself, so wrapping it in Resolve would fail here.
  EXPECT_EQ(got.error(), broken);
}

TEST(ResolveTest, SlowLookupIsCutAtThreeSeconds) {
  Checker c;
  c.LookupNetIP = [](const base::Context& ctx, std::string_view,
                     std::string_view) -> base::Result<std::vector<Addr>> {
    ctx.WaitFor(20 * base::Second);
    if (ctx.Err()) return base::Unexpected(ctx.Err());
    return std::vector<Addr>{MustParseAddr("127.0.0.1")};
  };
  auto t0 = std::chrono::steady_clock::now();
  auto got = c.Resolve(base::Background(), "slow.test");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().String(), "cannot resolve slow.test");
  // The lower bound leaves 100 ms of slack below the 3 s limit. The upper one allows for a slow
  // machine while staying well under the hook's 20 s.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(ResolveTest, EmptyHostWithSystemResolver) {
  Checker c;
  // An empty host is neither a literal nor localhost, so it goes on to the system resolver. The
  // expected text ends in a space because the host printed after it is empty.
  auto got = c.Resolve(base::Background(), "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().String(), "cannot resolve ");
  EXPECT_FALSE(base::Is(got.error(), ErrRefused));
}

TEST(HostPrefixesTest, InterfaceNetworksAreMasked) {
  Checker c;
  auto got = c.hostPrefixes();
  ASSERT_TRUE(got) << got.error().String();
  bool loopback = false;
  for (const Prefix& p : *got) {
    EXPECT_EQ(p, p.Masked()) << p.String();
    if (p.String() == "127.0.0.0/8") loopback = true;
  }
  EXPECT_TRUE(loopback);
}

// Dial connects to the resolved address, bracketing IPv6 in the endpoint.
TEST(DialTest, ConnectsToLoopbackTargets) {
  for (const char* host : {"127.0.0.1", "::1", "localhost"}) {
    const bool v6 = std::string_view(host) == "::1";
    // Port 0 lets the system pick a free port, which is read back below for Dial.
    auto ln = base::net::Listen("tcp", v6 ? "[::1]:0" : "127.0.0.1:0");
    // Only the IPv6 case may be passed over; a failed IPv4 listener fails the test.
    if (!ln && v6) {
      GTEST_LOG_(INFO) << "no IPv6 loopback here; the IPv6 case is skipped";
      continue;
    }
    ASSERT_TRUE(ln) << ln.error().String();
    std::string port = std::to_string((*ln)->LocalAddr().IP.Port());
    Checker c;
    // Dial can finish before Accept is called, because the system completes the handshake for a
    // listening socket and queues the connection.
    auto conn = c.Dial(base::Background(), host, port);
    ASSERT_TRUE(conn) << host << ": " << conn.error().String();
    EXPECT_EQ((*conn)->RemoteAddr().IP.Addr().String(), v6 ? "::1" : "127.0.0.1");
    auto peer = (*ln)->Accept();
    ASSERT_TRUE(peer);
  }
}

TEST(DialTest, ErrorsPassThrough) {
  Checker c;
  // The refusal comes from Resolve, before any connection is tried, so nothing has to listen on
  // port 80.
  auto refused = c.Dial(base::Background(), "169.254.169.254", "80");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrRefused));

  // A closed port: the dialer's own error, not a refusal.
  auto ln = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  // The port is read while the listener is still open; closing it then leaves a port that was just
  // free and that nothing is expected to answer on.
  std::string port = std::to_string((*ln)->LocalAddr().IP.Port());
  (*ln)->Close();
  auto dead = c.Dial(base::Background(), "127.0.0.1", port);
  ASSERT_FALSE(dead);
  EXPECT_FALSE(base::Is(dead.error(), ErrRefused));
  // The system's reason must survive in the text, so that a dead service can be told from a target
  // that was refused.
  EXPECT_NE(dead.error().String().find("connection refused"), std::string::npos)
      << dead.error().String();
}

}  // namespace
}  // namespace panel::svctarget
