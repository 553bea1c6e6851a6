#include "base/net/limit_listener.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/net/net.h"

namespace base::net {
namespace {

// A connection from the loopback address from (127.0.0.x) to ln.
std::unique_ptr<Conn> DialFrom(const Listener& ln, const char* from) {
  Dialer d;
  d.LocalAddr = Addr{"tcp", netip::AddrPortFrom(netip::MustParseAddr(from), 0), ""};
  auto c = d.Dial(Background(), "tcp4", ln.LocalAddr().String());
  EXPECT_TRUE(c) << c.error().String();
  return c ? std::move(*c) : nullptr;
}

// Whether the server closed c: a read sees the end of the stream or a reset.
bool ClosedByServer(Conn& c) {
  (void)c.SetReadDeadline(Now().Add(5 * Second));
  uint8_t b[1];
  auto r = c.Read(b);
  return r.n == 0 && r.err && !IsTimeout(r.err);
}

struct Refusal {
  std::string client;
  bool total;
};

struct Fixture {
  explicit Fixture(ConnLimiter::Limits l) {
    limits = std::make_shared<ConnLimiter>(l, [this](std::string_view c, bool total) {
      refused.push_back({std::string(c), total});
    });
    auto inner = Listen("tcp4", "127.0.0.1:0");
    EXPECT_TRUE(inner) << inner.error().String();
    ln = std::make_unique<LimitListener>(std::move(*inner), limits);
  }
  std::unique_ptr<Conn> Accept() {
    auto c = ln->Accept();
    EXPECT_TRUE(c) << c.error().String();
    return c ? std::move(*c) : nullptr;
  }
  std::shared_ptr<ConnLimiter> limits;
  std::unique_ptr<LimitListener> ln;
  std::vector<Refusal> refused;
};

TEST(LimitListener, RefusesAClientBeyondItsBoundAndServesOthers) {
  Fixture f({.PerClient = 2, .Total = 0});
  auto a1 = DialFrom(*f.ln, "127.0.0.2"), a2 = DialFrom(*f.ln, "127.0.0.2");
  auto a3 = DialFrom(*f.ln, "127.0.0.2"), a4 = DialFrom(*f.ln, "127.0.0.2");
  auto b1 = DialFrom(*f.ln, "127.0.0.3");
  // a3 and a4 are closed inside Accept, which goes on to b1.
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 3; i++) held.push_back(f.Accept());
  EXPECT_EQ(held[2]->RemoteAddr().IP.Addr().String(), "127.0.0.3");
  EXPECT_TRUE(ClosedByServer(*a3));
  EXPECT_TRUE(ClosedByServer(*a4));
  EXPECT_EQ(f.limits->Held("127.0.0.2"), 2);
  EXPECT_EQ(f.limits->Held("127.0.0.3"), 1);
  EXPECT_EQ(f.limits->Total(), 3);
  // One report per client until it holds nothing again.
  ASSERT_EQ(f.refused.size(), 1u);
  EXPECT_EQ(f.refused[0].client, "127.0.0.2");
  EXPECT_FALSE(f.refused[0].total);

  // A slot comes back when its connection is destroyed.
  held.erase(held.begin());
  EXPECT_EQ(f.limits->Held("127.0.0.2"), 1);
  auto a5 = DialFrom(*f.ln, "127.0.0.2");
  held.push_back(f.Accept());
  EXPECT_EQ(f.limits->Held("127.0.0.2"), 2);
  held.clear();
  EXPECT_EQ(f.limits->Total(), 0);
  EXPECT_EQ(f.limits->Held("127.0.0.2"), 0);
  EXPECT_TRUE(ClosedByServer(*a5));  // destroying an admitted connection closes it
}

TEST(LimitListener, TotalBoundRefusesEveryClientUntilASlotFrees) {
  Fixture f({.PerClient = 2, .Total = 3});
  auto a1 = DialFrom(*f.ln, "127.0.0.2"), a2 = DialFrom(*f.ln, "127.0.0.2");
  auto b1 = DialFrom(*f.ln, "127.0.0.3");
  auto c1 = DialFrom(*f.ln, "127.0.0.4"), b2 = DialFrom(*f.ln, "127.0.0.3");
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 3; i++) held.push_back(f.Accept());
  // The next Accept refuses c1 and b2 while the total is full, then waits.
  std::unique_ptr<Conn> next;
  std::thread acceptor([&] { next = f.Accept(); });
  EXPECT_TRUE(ClosedByServer(*c1));
  EXPECT_TRUE(ClosedByServer(*b2));
  held.pop_back();  // b1 goes: c2 gets its slot
  auto c2 = DialFrom(*f.ln, "127.0.0.4");
  acceptor.join();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->RemoteAddr().IP.Addr().String(), "127.0.0.4");
  ASSERT_EQ(f.refused.size(), 1u);
  EXPECT_TRUE(f.refused[0].total);
  EXPECT_EQ(f.limits->Total(), 3);
}

TEST(LimitListener, AdmitKeysConnectionsByTheCallersKey) {
  Fixture f({.PerClient = 1, .Total = 0});
  auto inner = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(inner);
  auto d1 = DialFrom(**inner, "127.0.0.2"), d2 = DialFrom(**inner, "127.0.0.2");
  auto s1 = (*inner)->Accept(), s2 = (*inner)->Accept();
  ASSERT_TRUE(s1 && s2);
  // The same address under two keys (two nodes behind one address) is two clients.
  auto k1 = f.limits->Admit(std::move(*s1), "node-1");
  auto k2 = f.limits->Admit(std::move(*s2), "node-2");
  EXPECT_TRUE(k1 && k2);
  auto d3 = DialFrom(**inner, "127.0.0.2");
  auto s3 = (*inner)->Accept();
  ASSERT_TRUE(s3);
  EXPECT_EQ(f.limits->Admit(std::move(*s3), "node-1"), nullptr);
  EXPECT_TRUE(ClosedByServer(*d3));
}

}  // namespace
}  // namespace base::net
