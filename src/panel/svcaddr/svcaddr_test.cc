#include "panel/svcaddr/svcaddr.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/net/net.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"

namespace panel::svcaddr {
namespace {

namespace nt = ::testing::nettest;
using base::netip::Addr;
using base::netip::AddrPort;
using base::netip::MustParseAddr;

AddrPort AP(const char* addr, uint16_t port) {
  return base::netip::AddrPortFrom(MustParseAddr(addr), port);
}

std::shared_ptr<const svctarget::Checker> DefaultChecker() {
  return std::make_shared<const svctarget::Checker>();
}

uint16_t PortOf(const base::net::Listener& l) { return l.LocalAddr().IP.Port(); }

// A loopback port with nothing listening on it.
uint16_t DeadPort() {
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l);
  uint16_t p = PortOf(**l);
  (*l)->Close();
  return p;
}

// Answers a connection with a reset, as the network stack does for a refused flow.
void Reset(base::net::Conn& c) {
  if (auto* s = dynamic_cast<base::net::SysConn*>(&c)) {
    s->Control([](int fd) {
      linger l{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    });
  }
  c.Close();
}

// Stands in for the userspace network stack: accepts TCP connections on a listener and asks the
// table about each one as a new flow, from the connection's own addresses or from the flow set
// by Present. A refused flow is reset; an accepted one is served by its handler on a thread of
// its own, like the stack's task for the flow. With a namespace, everything runs inside it.
class FlowStandIn {
 public:
  FlowStandIn(const Table& t, std::string listen = "127.0.0.1:0", const nt::Netns* ns = nullptr)
      : table_(t) {
    std::atomic<bool> ready{false};
    loop_ = std::thread([this, listen, ns, &ready] {
      if (ns != nullptr && setns(ns->Fd(), CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "setns into " << ns->Name() << " failed";
        ready = true;
        return;
      }
      auto l = base::net::Listen("tcp", listen);
      if (!l) {
        ADD_FAILURE() << "listen " << listen << ": " << l.error().String();
        ready = true;
        return;
      }
      ln_ = std::move(*l);
      ready = true;
      acceptLoop();
    });
    nt::Eventually([&] { return ready.load(); }, 5 * base::Second);
  }
  ~FlowStandIn() {
    if (ln_) ln_->Close();
    loop_.join();
    std::lock_guard g(mu_);
    for (auto& t : served_) t.join();
  }
  // Presents every later connection as a flow from src to dst.
  void Present(AddrPort src, AddrPort dst) {
    std::lock_guard g(mu_);
    flow_ = {src, dst};
  }
  uint16_t Port() const { return ln_ ? PortOf(*ln_) : 0; }
  std::string Addr() const { return base::Sprintf("127.0.0.1:%d", Port()); }
  int Resets() const { return resets_; }

 private:
  void acceptLoop() {
    for (;;) {
      auto c = ln_->Accept();
      if (!c) return;
      std::unique_lock g(mu_);
      AddrPort src = (*c)->RemoteAddr().IP, dst = (*c)->LocalAddr().IP;
      if (flow_) std::tie(src, dst) = *flow_;
      g.unlock();
      FlowDecision d = table_.HandleTCP(src, dst);
      if (!d.Handler) {
        resets_++;
        Reset(**c);
        continue;
      }
      g.lock();
      served_.emplace_back([h = std::move(d.Handler), conn = std::move(*c)]() mutable {
        h(std::move(conn));
      });
    }
  }

  const Table& table_;
  std::unique_ptr<base::net::Listener> ln_;
  std::thread loop_;
  std::mutex mu_;
  std::optional<std::pair<AddrPort, AddrPort>> flow_;  // guarded by mu_
  std::vector<std::thread> served_;                    // guarded by mu_
  std::atomic<int> resets_{0};
};

// Counts the connections a loopback listener accepts, and holds them open.
class Target {
 public:
  Target() : ln_(*base::net::Listen("tcp", "127.0.0.1:0")) {
    t_ = std::thread([this] {
      while (auto c = ln_->Accept()) {
        std::lock_guard g(mu_);
        conns_.push_back(std::move(*c));
      }
    });
  }
  ~Target() {
    ln_->Close();
    t_.join();
  }
  uint16_t Port() const { return PortOf(*ln_); }
  size_t Accepted() {
    std::lock_guard g(mu_);
    return conns_.size();
  }

 private:
  std::unique_ptr<base::net::Listener> ln_;
  std::thread t_;
  std::mutex mu_;
  std::vector<std::unique_ptr<base::net::Conn>> conns_;
};

TEST(TableTest, OwnsServicesPrefixes) {
  Table t(DefaultChecker());
  t.Update({
      {"ten", MustParseAddr("100.96.0.10"), {}, "127.0.0.1", {}},
      {"none", Addr(), {}, "127.0.0.1", {}},
      {"nine", MustParseAddr("::ffff:100.96.0.9"), {}, "127.0.0.1", {}},
      {"hundred", MustParseAddr("100.96.0.100"), {}, "127.0.0.1", {}},
      {"twenty", MustParseAddr("100.96.0.20"), {}, "127.0.0.1", {}},
      {"nine-again", MustParseAddr("100.96.0.9"), {}, "127.0.0.2", {}},
  });
  std::vector<std::string> prefixes;
  for (const auto& p : t.Prefixes()) prefixes.push_back(p.String());
  EXPECT_EQ(prefixes, (std::vector<std::string>{"100.96.0.9/32", "100.96.0.10/32", "100.96.0.20/32",
                                                "100.96.0.100/32"}));
  std::vector<std::string> ids;
  for (const auto& s : t.Services()) ids.push_back(s.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"ten", "none", "nine", "hundred", "twenty", "nine-again"}));
  EXPECT_TRUE(t.Owns(MustParseAddr("100.96.0.9")));
  EXPECT_TRUE(t.Owns(MustParseAddr("::ffff:100.96.0.10")));
  EXPECT_FALSE(t.Owns(MustParseAddr("100.96.0.11")));
  EXPECT_FALSE(t.Owns(Addr()));

  t.Update({});
  EXPECT_FALSE(t.Owns(MustParseAddr("100.96.0.9")));
  EXPECT_TRUE(t.Prefixes().empty());
  EXPECT_TRUE(t.Services().empty());
}

TEST(HandleTCPTest, Decisions) {
  Target live, second;
  const uint16_t dead = DeadPort();
  const std::string liveT = base::Sprintf("127.0.0.1:%d", live.Port());
  const std::vector<Addr> peer = {MustParseAddr("100.64.0.2")};
  Table t(DefaultChecker());
  t.Update({
      {"db", MustParseAddr("100.96.0.9"), {5432}, liveT, peer},
      {"anyport", MustParseAddr("100.96.0.10"), {}, "tcp://127.0.0.1/x", peer},
      {"nobody", MustParseAddr("100.96.0.11"), {}, liveT, {}},
      {"dead", MustParseAddr("100.96.0.12"), {}, base::Sprintf("127.0.0.1:%d", dead), peer},
      {"metadata", MustParseAddr("100.96.0.13"), {}, "169.254.169.254:80", peer},
      {"dup", MustParseAddr("100.96.0.14"), {}, base::Sprintf("127.0.0.1:%d", dead), peer},
      {"dup", MustParseAddr("100.96.0.14"), {}, liveT, peer},
      {"mapped", MustParseAddr("100.96.0.15"), {}, liveT, {MustParseAddr("::ffff:100.64.0.3")}},
  });
  struct Case {
    const char* name;
    AddrPort src, dst;
    bool intercept, handler;
  };
  const Case cases[] = {
      {"not a Service address", AP("100.64.0.2", 1), AP("100.96.0.99", 5432), false, false},
      {"listed port", AP("100.64.0.2", 1), AP("100.96.0.9", 5432), true, true},
      {"unlisted port", AP("100.64.0.2", 1), AP("100.96.0.9", 5433), true, false},
      {"mapped destination", AP("100.64.0.2", 1), AP("::ffff:100.96.0.9", 5432), true, true},
      {"source not allowed", AP("100.64.0.7", 1), AP("100.96.0.9", 5432), true, false},
      {"mapped source", AP("::ffff:100.64.0.2", 1), AP("100.96.0.9", 5432), true, true},
      {"mapped allowed source", AP("100.64.0.3", 1), AP("100.96.0.15", 9), true, true},
      {"any port, target port from flow", AP("100.64.0.2", 1), AP("100.96.0.10", second.Port()),
       true, true},
      {"empty allowed list", AP("100.64.0.2", 1), AP("100.96.0.11", 80), true, false},
      {"dead target", AP("100.64.0.2", 1), AP("100.96.0.12", 80), true, false},
      {"refused target", AP("100.64.0.2", 1), AP("100.96.0.13", 80), true, false},
      {"later duplicate wins", AP("100.64.0.2", 1), AP("100.96.0.14", 80), true, true},
  };
  size_t wantLive = 0;
  for (const auto& c : cases) {
    FlowDecision d = t.HandleTCP(c.src, c.dst);
    EXPECT_EQ(d.Intercept, c.intercept) << c.name;
    EXPECT_EQ(bool(d.Handler), c.handler) << c.name;
    if (c.handler && c.dst.Port() != second.Port()) wantLive++;
  }
  // Each accepted flow connected its target before any handler ran; the any-port Service
  // connected to the flow's own port on its target.
  EXPECT_TRUE(nt::Eventually([&] { return live.Accepted() == wantLive; }, 5 * base::Second))
      << live.Accepted() << " != " << wantLive;
  EXPECT_TRUE(nt::Eventually([&] { return second.Accepted() == 1; }, 5 * base::Second));
}

// Reads until the end of the stream or an error; returns the bytes and the error (null at EOF).
std::pair<std::string, base::Error> ReadToEnd(base::net::Conn& c) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto r = c.Read(buf);
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err == base::io::ErrEOF) return {out, nullptr};
    if (r.err) return {out, r.err};
  }
}

std::unique_ptr<base::net::Conn> DialOrFail(const std::string& addr) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 5 * base::Second);
  auto c = base::net::Dial(ctx, "tcp", addr);
  EXPECT_TRUE(c) << addr << ": " << c.error().String();
  if (!c) return nullptr;
  (*c)->SetDeadline(base::Now().Add(20 * base::Second));
  return std::move(*c);
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct TempDir {
  std::string path;
  TempDir() {
    ::testing::TmpName tmpl("svcaddr-XXXXXX");
    path = mkdtemp(tmpl);
  }
  ~TempDir() { nt::Shell("rm -rf " + path); }
};

// A Service table for one Service at 100.96.0.9 whose target is 127.0.0.1:port, and a stand-in
// presenting every connection as a flow from an allowed peer.
struct Spliced {
  Table table{DefaultChecker()};
  std::unique_ptr<FlowStandIn> stack;
  explicit Spliced(uint16_t port) {
    table.Update({{"svc", MustParseAddr("100.96.0.9"), {}, base::Sprintf("127.0.0.1:%d", port),
                   {MustParseAddr("100.64.0.2")}}});
    stack = std::make_unique<FlowStandIn>(table);
    stack->Present(AP("100.64.0.2", 40000), AP("100.96.0.9", 5432));
  }
};

void WaitListening(uint16_t port) {
  ASSERT_TRUE(nt::Eventually(
      [&] { return nt::Shell(base::Sprintf("ss -ltn | grep -q 127.0.0.1:%d", port)).first == 0; },
      5 * base::Second));
}

bool HaveTool(const char* tool) {
  return nt::Shell(base::Sprintf("command -v %s >/dev/null", tool)).first == 0;
}

// socat as the target: it sends a file's bytes and, at the file's end, closes its sending side
// first; the client gets the bytes and the end of stream, and can still send until it closes too.
TEST(SpliceTest, TargetClosesFirstWithSocat) {
  if (!HaveTool("socat")) GTEST_SKIP() << "skipped: socat is not installed";
  TempDir dir;
  nt::Shell(base::Sprintf("printf hello > %s/in", dir.path));
  const uint16_t port = DeadPort();
  auto target = nt::StartHere(base::Sprintf(
      "exec socat -t 30 TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr 'OPEN:%s/in,rdonly!!CREATE:%s/got'",
      port, dir.path, dir.path));
  WaitListening(port);
  Spliced s(port);
  auto c = DialOrFail(s.stack->Addr());
  ASSERT_TRUE(c);
  auto [got, err] = ReadToEnd(*c);
  EXPECT_FALSE(err) << err.String();
  EXPECT_EQ(got, "hello");
  ASSERT_FALSE(c->WriteString("after the target's FIN").err);
  ASSERT_FALSE(c->CloseWrite());
  EXPECT_TRUE(nt::Eventually([&] { return !target->Running(); }, 10 * base::Second));
  EXPECT_EQ(Slurp(dir.path + "/got"), "after the target's FIN");
}

// The client closes its sending side first: the target reads to the end, answers, and closes.
TEST(SpliceTest, ClientClosesFirstWithSocat) {
  if (!HaveTool("socat")) GTEST_SKIP() << "skipped: socat is not installed";
  const uint16_t port = DeadPort();
  auto target = nt::StartHere(base::Sprintf(
      "exec socat TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr EXEC:'wc -c',nofork", port));
  WaitListening(port);
  Spliced s(port);
  auto c = DialOrFail(s.stack->Addr());
  ASSERT_TRUE(c);
  const std::string payload(300000, 'x');
  ASSERT_FALSE(c->WriteString(payload).err);
  ASSERT_FALSE(c->CloseWrite());
  auto [got, err] = ReadToEnd(*c);
  EXPECT_FALSE(err) << err.String();
  EXPECT_EQ(std::atoi(got.c_str()), 300000) << got;
}

// A reset from the target ends the client's connection too, instead of leaving the client's
// direction waiting on a client that has nothing more to send.
TEST(SpliceTest, TargetResetClosesBoth) {
  auto ln = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::thread resetter([&] {
    if (auto c = (*ln)->Accept()) {
      uint8_t b[1];
      (*c)->Read(b);  // wait for the client's first byte, then reset
      Reset(**c);
    }
  });
  {
    Spliced s(PortOf(**ln));
    auto c = DialOrFail(s.stack->Addr());
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->WriteString("x").err);
    auto [got, err] = ReadToEnd(*c);
    EXPECT_FALSE(base::net::IsTimeout(err)) << "the client's connection stayed open";
  }
  resetter.join();
}

// iperf3 in both directions at once through the splice (its control and data connections are
// two spliced flows).
TEST(SpliceTest, Iperf3Bidirectional) {
  if (!HaveTool("iperf3")) GTEST_SKIP() << "skipped: iperf3 is not installed";
  const uint16_t port = DeadPort();
  auto server = nt::StartHere(base::Sprintf("exec iperf3 -s -1 -B 127.0.0.1 -p %d", port));
  WaitListening(port);
  Spliced s(port);
  auto [rc, out] = nt::Shell(base::Sprintf(
      "timeout 30 iperf3 -c 127.0.0.1 -p %d -t 1 --bidir -J", s.stack->Port()));
  ASSERT_EQ(rc, 0) << out;
  // Both directions' totals are in the end summary.
  EXPECT_NE(out.find("\"sum_received\""), std::string::npos);
  EXPECT_NE(out.find("\"sum_received_bidir_reverse\""), std::string::npos) << out;
  EXPECT_EQ(out.find("\"error\""), std::string::npos) << out;
}

TEST(HealthTest, Probes) {
  Target live;
  const uint16_t dead = DeadPort();
  Table t(DefaultChecker());
  struct Case {
    const char* name;
    Service svc;
    const char* err;  // "" for healthy, else a part of the error's text
    bool refused;
    size_t connects;  // connections the live target got
  };
  const auto port = [](uint16_t p) { return base::Sprintf("127.0.0.1:%d", p); };
  const Case cases[] = {
      {"no port anywhere: resolved only", {"a", {}, {}, "localhost", {}}, "", false, 0},
      {"target port", {"b", {}, {}, port(live.Port()), {}}, "", false, 1},
      {"first listed port", {"c", {}, {live.Port(), 9}, "127.0.0.1", {}}, "", false, 1},
      {"dead target", {"d", {}, {}, port(dead), {}}, "connection refused", false, 0},
      {"refused literal, no port", {"e", {}, {}, "169.254.169.254", {}},
       "target address refused: 169.254.169.254", true, 0},
      {"refused literal", {"f", {}, {80}, "0.0.0.0", {}}, "target address refused: 0.0.0.0", true,
       0},
  };
  size_t connects = 0;
  for (const auto& c : cases) {
    base::Error err = t.Health(base::Background(), c.svc);
    connects += c.connects;
    if (*c.err == 0) {
      EXPECT_FALSE(err) << c.name << ": " << err.String();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_NE(err.String().find(c.err), std::string::npos) << c.name << ": " << err.String();
      EXPECT_EQ(base::Is(err, svctarget::ErrRefused), c.refused) << c.name;
    }
    EXPECT_TRUE(nt::Eventually([&] { return live.Accepted() == connects; }, 5 * base::Second))
        << c.name;
  }
}

// On the wire, in a namespace of its own: a wrong port, a source not allowed and a dead target
// each get a reset from the Service address; an allowed flow is spliced and ends without one.
TEST(HandleTCPRootTest, ResetsOnTheWire) {
  LK_NETTEST_REQUIRE_ROOT();
  if (!HaveTool("socat") || !HaveTool("tcpdump")) {
    GTEST_SKIP() << "skipped: needs socat and tcpdump";
  }
  auto ns = nt::Netns::New("svcaddr");
  ASSERT_TRUE(ns);
  for (const char* a : {"100.96.0.9/32", "100.96.0.10/32", "100.64.0.2/32", "100.64.0.3/32"}) {
    ns->MustRun(base::Sprintf("ip addr add %s dev lo", a));
  }
  auto echo = ns->Start("exec socat TCP-LISTEN:7000,bind=127.0.0.1,reuseaddr,fork PIPE");
  ASSERT_TRUE(nt::Eventually([&] { return ns->Run("ss -ltn | grep -q 127.0.0.1:7000").first == 0; },
                             5 * base::Second));
  Table t(DefaultChecker());
  const std::vector<Addr> peer = {MustParseAddr("100.64.0.2")};
  t.Update({{"db", MustParseAddr("100.96.0.9"), {5432}, "127.0.0.1:7000", peer},
            {"dead", MustParseAddr("100.96.0.10"), {}, "127.0.0.1:7001", peer}});
  FlowStandIn ok(t, "100.96.0.9:5432", ns.get()), wrongPort(t, "100.96.0.9:5433", ns.get()),
      dead(t, "100.96.0.10:7001", ns.get());
  auto cap = nt::Capture::Start(*ns, "lo", "tcp and net 100.64.0.0/10");
  ASSERT_TRUE(cap);

  const auto client = [&](const char* dst, const char* src) {
    return ns->Run(base::Sprintf("echo spliced | timeout 10 socat -t 2 - TCP:%s,bind=%s", dst, src));
  };
  auto [rc, out] = client("100.96.0.9:5432", "100.64.0.2");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "spliced\n");
  for (auto [dst, src] : {std::pair{"100.96.0.9:5433", "100.64.0.2"},
                           std::pair{"100.96.0.9:5432", "100.64.0.3"},
                           std::pair{"100.96.0.10:7001", "100.64.0.2"}}) {
    auto [rc, out] = client(dst, src);
    EXPECT_NE(out, "spliced\n") << dst << " from " << src;
  }

  std::string pcap = cap->Stop();
  auto [rrc, resets] = nt::Shell("tcpdump -nn -r " + pcap + " 'tcp[tcpflags] & tcp-rst != 0' 2>/dev/null");
  ASSERT_EQ(rrc, 0) << resets;
  EXPECT_NE(resets.find("100.96.0.9.5433 > 100.64.0.2."), std::string::npos) << resets;
  EXPECT_NE(resets.find("100.96.0.9.5432 > 100.64.0.3."), std::string::npos) << resets;
  EXPECT_NE(resets.find("100.96.0.10.7001 > 100.64.0.2."), std::string::npos) << resets;
  EXPECT_EQ(resets.find("100.96.0.9.5432 > 100.64.0.2."), std::string::npos) << resets;
  EXPECT_EQ(ok.Resets(), 1);
  EXPECT_EQ(wrongPort.Resets(), 1);
  EXPECT_EQ(dead.Resets(), 1);
}

}  // namespace
}  // namespace panel::svcaddr
