#include "net/ping/ping.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/errno.h"
#include "base/net/net.h"
#include "testing/nettest/nettest.h"

namespace net::ping {
namespace {

using base::netip::MustParseAddr;

}  // namespace

class PingerTestPeer {
 public:
  static void SetSeq(Pinger& p, uint16_t seq) {
    std::lock_guard lk(p.mu_);
    p.seq_ = seq;
  }
};

namespace {

// A context that ends after d, or when the scope ends (so no deadline timer outlives the test).
struct ScopedTimeout {
  explicit ScopedTimeout(base::Duration d) {
    std::tie(ctx, cancel) = base::WithTimeout(base::Background(), d);
  }
  ~ScopedTimeout() { cancel(); }
  base::Context ctx;
  base::CancelFunc cancel;
};

// A packet socket whose replies the test writes; it records what the pinger sends.
class FakeConn final : public base::net::PacketConn {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::vector<uint8_t>> in;  // messages to deliver
    std::vector<std::vector<uint8_t>> sent;
    bool closed = false;
    base::Time deadline;
    // Answer every echo request with a matching reply.
    bool echo = false;
    // While set, a blocked read ignores its deadline: a reader slow to see its context end.
    bool hold = false;
  };
  explicit FakeConn(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  base::Result<std::pair<size_t, base::netip::AddrPort>> ReadFrom(std::span<uint8_t> p) override {
    std::unique_lock lk(s_->mu);
    while (s_->in.empty() && !s_->closed) {
      if (s_->hold) {
        s_->cv.wait(lk);
      } else if (!s_->deadline.IsZero()) {
        if (!s_->deadline.After(base::Now())) return base::Unexpected(Timeout());
        s_->cv.wait_for(lk, std::chrono::milliseconds(5));
      } else {
        s_->cv.wait(lk);
      }
    }
    if (s_->closed) return base::Unexpected(base::net::ErrClosed);
    auto m = std::move(s_->in.front());
    s_->in.pop_front();
    size_t n = std::min(m.size(), p.size());
    std::copy_n(m.begin(), n, p.begin());
    return std::make_pair(n, base::netip::AddrPort());
  }
  base::Result<size_t> WriteTo(std::span<const uint8_t> p, base::netip::AddrPort) override {
    std::lock_guard lk(s_->mu);
    s_->sent.emplace_back(p.begin(), p.end());
    if (s_->echo) {
      std::vector<uint8_t> r(p.begin(), p.end());
      r[0] = r[0] == 8 ? 0 : 129;
      s_->in.push_back(r);
      s_->cv.notify_all();
    }
    return p.size();
  }
  base::Error Close() override {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
    return {};
  }
  base::net::Addr LocalAddr() const override { return {}; }
  base::Error SetReadDeadline(base::Time t) override {
    std::lock_guard lk(s_->mu);
    s_->deadline = t;
    s_->cv.notify_all();
    return {};
  }
  base::Error SetWriteDeadline(base::Time) override { return {}; }

 private:
  static base::Error Timeout() { return base::net::ErrDeadlineExceeded; }
  std::shared_ptr<Shared> s_;
};

// A listener handing out fake sockets; counts them and remembers the last one's state.
struct FakeListener {
  std::mutex mu;
  int opened = 0;
  std::vector<std::string> networks;
  std::shared_ptr<FakeConn::Shared> last;
  bool echo = false;

  ListenPacketer Get() {
    return ListenPacketer(
        [this](const base::Context&, std::string_view network,
               std::string_view) -> base::Result<std::unique_ptr<base::net::PacketConn>> {
          std::lock_guard lk(mu);
          opened++;
          networks.emplace_back(network);
          last = std::make_shared<FakeConn::Shared>();
          last->echo = echo;
          return std::unique_ptr<base::net::PacketConn>(new FakeConn(last));
        });
  }
  std::shared_ptr<FakeConn::Shared> Last() {
    std::lock_guard lk(mu);
    return last;
  }
};

void Deliver(const std::shared_ptr<FakeConn::Shared>& s, std::vector<uint8_t> m) {
  std::lock_guard lk(s->mu);
  s->in.push_back(std::move(m));
  s->cv.notify_all();
}

std::vector<uint8_t> Sent(const std::shared_ptr<FakeConn::Shared>& s, size_t i) {
  std::lock_guard lk(s->mu);
  return i < s->sent.size() ? s->sent[i] : std::vector<uint8_t>{};
}

uint16_t SeqOf(const std::vector<uint8_t>& m) {
  return m.size() >= 8 ? uint16_t(m[6] << 8 | m[7]) : 0;
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(PingTest, EchoRequestEncoding) {
  // Type 8, code 0, checksum over the message, identifier, sequence, data.
  auto m = MarshalEcho(false, 8, 0x1234, 1, Bytes("hi"));
  EXPECT_EQ(base::Sprintf("% 02x", m), "08 00 7d 61 12 34 00 01 68 69");
  // ICMPv6 leaves the checksum to the socket layer.
  auto m6 = MarshalEcho(true, 128, 0x1234, 1, {});
  EXPECT_EQ(base::Sprintf("% 02x", m6), "80 00 00 00 12 34 00 01");
}

TEST(PingTest, MatchesByIdentifierSequenceAndPayload) {
  FakeListener fl;
  auto p = Pinger::New(base::Background(), {}, fl.Get());
  ScopedTimeout ctxScope(300 * base::Millisecond);
  auto& ctx = ctxScope.ctx;
  base::Result<base::Duration> got = base::Duration(0);
  std::thread t([&, ctx = ctx] { got = p->Send(ctx, MustParseAddr("192.0.2.1"), Bytes("node1")); });
  ASSERT_TRUE(testing::nettest::Eventually([&] { return fl.Last() && !Sent(fl.Last(), 0).empty(); },
                                           2 * base::Second));
  auto s = fl.Last();
  auto req = Sent(s, 0);
  EXPECT_EQ(SeqOf(req), 1);  // the first request carries 1
  EXPECT_EQ(req[0], 8);
  // Another pinger's identifier, a different payload, an empty payload and a request are all
  // ignored; the Send goes on waiting until its context ends.
  uint16_t other = uint16_t(p->ID() + 1);
  Deliver(s, MarshalEcho(false, 0, other, 1, Bytes("node1")));
  Deliver(s, MarshalEcho(false, 0, p->ID(), 1, Bytes("node2")));
  Deliver(s, MarshalEcho(false, 0, p->ID(), 1, {}));
  Deliver(s, MarshalEcho(false, 8, p->ID(), 1, Bytes("node1")));
  t.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::DeadlineExceeded)) << got.error().String();

  // A late reply to that request removes its entry; the next request matches normally.
  Deliver(s, MarshalEcho(false, 0, p->ID(), 1, Bytes("node1")));
  fl.echo = true;
  ScopedTimeout ctx2Scope(2 * base::Second);
  auto& ctx2 = ctx2Scope.ctx;
  auto r = p->Send(ctx2, "192.0.2.1", {});
  EXPECT_TRUE(r) << r.error().String();
  EXPECT_EQ(fl.opened, 2) << "the first socket ends with its Send's context";
  EXPECT_FALSE(p->Send(ctx2, "not-an-ip", {}));
  p->Close();
}

// A send right after the opening send's context ended gets a fresh socket, even while the old
// socket's reader has not yet noticed and stopped: the old one would read no reply for it.
TEST(PingTest, SocketOfAnEndedContextIsNotReused) {
  FakeListener fl;
  auto p = Pinger::New(base::Background(), {}, fl.Get());
  {
    ScopedTimeout first(5 * base::Second);
    std::thread t([&, ctx = first.ctx] { EXPECT_FALSE(p->Send(ctx, "192.0.2.1", {})); });
    ASSERT_TRUE(testing::nettest::Eventually(
        [&] { return fl.Last() && !Sent(fl.Last(), 0).empty(); }, 2 * base::Second));
    {
      std::lock_guard lk(fl.Last()->mu);
      fl.Last()->hold = true;
    }
    first.cancel();
    t.join();
  }
  auto old = fl.Last();
  fl.echo = true;
  ScopedTimeout second(2 * base::Second);
  auto r = p->Send(second.ctx, "192.0.2.1", {});
  EXPECT_TRUE(r) << r.error().String();
  EXPECT_EQ(fl.opened, 2);
  {
    std::lock_guard lk(old->mu);
    old->hold = false;
    old->cv.notify_all();
  }
  EXPECT_FALSE(p->Close());
}

// A send with a longer context that shares the socket opened by a shorter one still gets its
// reply after the opener gave up; the socket is closed once no send waits on it any more.
TEST(PingTest, SocketLivesWhileAnySendWaits) {
  FakeListener fl;
  auto p = Pinger::New(base::Background(), {}, fl.Get());
  ScopedTimeout shortCtx(200 * base::Millisecond);
  ScopedTimeout longCtx(5 * base::Second);
  base::Result<base::Duration> first = base::Duration(0), second = base::Duration(0);
  std::thread t1([&, ctx = shortCtx.ctx] { first = p->Send(ctx, "192.0.2.1", Bytes("a")); });
  ASSERT_TRUE(testing::nettest::Eventually([&] { return fl.Last() && !Sent(fl.Last(), 0).empty(); },
                                           2 * base::Second));
  std::thread t2([&, ctx = longCtx.ctx] { second = p->Send(ctx, "192.0.2.2", Bytes("b")); });
  auto s = fl.Last();
  ASSERT_TRUE(testing::nettest::Eventually([&] { return !Sent(s, 1).empty(); }, 2 * base::Second));
  t1.join();
  ASSERT_FALSE(first);
  // Give a reader bound to the opener's context time to stop, then answer the second send.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Deliver(s, MarshalEcho(false, 0, p->ID(), SeqOf(Sent(s, 1)), Bytes("b")));
  t2.join();
  EXPECT_TRUE(second) << second.error().String();
  EXPECT_EQ(fl.opened, 1);
  EXPECT_TRUE(testing::nettest::Eventually(
      [&] {
        std::lock_guard lk(s->mu);
        return s->closed;
      },
      2 * base::Second))
      << "the socket outlives its last waiting send";
  EXPECT_FALSE(p->Close());
}

TEST(PingTest, SequenceWrapsAndMappedGoesV6) {
  FakeListener fl;
  fl.echo = true;
  auto p = Pinger::New(base::Background(), {}, fl.Get());
  ScopedTimeout ctxScope(20 * base::Second);
  auto& ctx = ctxScope.ctx;
  auto send = [&] {
    auto r = p->Send(ctx, MustParseAddr("::ffff:192.0.2.1"), {});
    ASSERT_TRUE(r) << r.error().String();
  };
  send();
  // Skip ahead to the 65,534th request: the counter is all that differs in between.
  PingerTestPeer::SetSeq(*p, 65533);
  for (int i = 0; i < 3; i++) send();
  auto s = fl.Last();
  EXPECT_EQ(fl.networks.back(), "ip6:icmp");
  EXPECT_EQ(SeqOf(Sent(s, 0)), 1);
  EXPECT_EQ(SeqOf(Sent(s, 2)), 65535);
  EXPECT_EQ(SeqOf(Sent(s, 3)), 0);
  EXPECT_EQ(Sent(s, 0)[0], 128);
  p->Close();
}

TEST(PingTest, CloseEndsWaitingSendsAndLaterOnes) {
  FakeListener fl;
  auto p = Pinger::New(base::Background(), {}, fl.Get());
  base::Result<base::Duration> got = base::Duration(0);
  std::thread t([&] { got = p->Send(base::Background(), MustParseAddr("192.0.2.1"), {}); });
  ASSERT_TRUE(testing::nettest::Eventually([&] { return fl.Last() && !Sent(fl.Last(), 0).empty(); },
                                           2 * base::Second));
  EXPECT_FALSE(p->Close());
  t.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().String(), "use of closed network connection");
  auto again = p->Send(base::Background(), MustParseAddr("192.0.2.1"), {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().String(), "use of closed network connection");
  EXPECT_FALSE(p->Close());  // a second Close neither blocks nor fails
}

// The host's own loopback answers over whichever ICMP socket this process may open.
TEST(PingTest, Loopback) {
  auto p = Pinger::New(base::Background(), {}, base::net::ListenConfig{});
  for (const char* dst : {"127.0.0.1", "::1"}) {
    ScopedTimeout ctxScope(3 * base::Second);
    auto& ctx = ctxScope.ctx;
    auto r = p->Send(ctx, dst, Bytes("loop"));
    if (!r && (base::ErrnoOf(r.error()) == EACCES || base::ErrnoOf(r.error()) == EPERM)) {
      GTEST_SKIP() << "skipped: ICMP sockets are not permitted here (needs CAP_NET_RAW or "
                      "net.ipv4.ping_group_range): "
                   << r.error().String();
    }
    if (!r && std::string_view(dst) == "::1" && base::ErrnoOf(r.error()) == EADDRNOTAVAIL) continue;
    EXPECT_TRUE(r) << dst << ": " << r.error().String();
  }
  EXPECT_FALSE(p->Close());
}

// Drops CAP_NET_RAW from the calling thread only, so that raw sockets are refused there.
void DropNetRaw() {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[2];
  ASSERT_EQ(syscall(SYS_capget, &h, d), 0);
  d[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
  ASSERT_EQ(syscall(SYS_capset, &h, d), 0);
}

// A peer namespace answers; the pinger runs once with raw sockets and once, without
// CAP_NET_RAW, on ICMP datagram sockets allowed by the namespace's ping_group_range.
TEST(PingTest, NamespacePeerRawAndDatagram) {
  LK_NETTEST_REQUIRE_ROOT();
  auto a = testing::nettest::Netns::New("ncping");
  auto b = testing::nettest::Netns::New("ncping");
  ASSERT_TRUE(a && b);
  testing::nettest::Veth(a.get(), "pa", "10.77.0.1/24", b.get(), "pb", "10.77.0.2/24");
  a->MustRun("ip addr add fd77::1/64 dev pa nodad");
  b->MustRun("ip addr add fd77::2/64 dev pb nodad");
  a->MustRun("sysctl -qw net.ipv4.ping_group_range='0 2147483647'");
  for (bool raw : {true, false}) {
    a->RunIn([&] {
      if (!raw) DropNetRaw();
      auto p = Pinger::New(base::Background(), {}, base::net::ListenConfig{});
      for (const char* dst : {"10.77.0.2", "fd77::2", "127.0.0.1"}) {
        ScopedTimeout ctxScope(3 * base::Second);
        auto& ctx = ctxScope.ctx;
        auto r = p->Send(ctx, dst, Bytes("region-1"));
        EXPECT_TRUE(r) << (raw ? "raw " : "datagram ") << dst << ": " << r.error().String();
        if (r) {
          // Timed by the kernel's receive stamp: after the send, and soon after.
          EXPECT_GT(r->Nanoseconds(), 0);
          EXPECT_LT(*r, base::Second);
        }
        if (!raw && std::string_view(dst) == "10.77.0.2") {
          // The datagram socket is bound with the identifier as its port (still open: its
          // opener's context lasts until the end of this scope).
          auto [rc, socks] = testing::nettest::Shell("cat /proc/thread-self/net/icmp");
          EXPECT_NE(socks.find(base::Sprintf("00000000:%04X", p->ID())), std::string::npos)
              << socks;
        }
      }
      EXPECT_FALSE(p->Close());
    });
  }
}

}  // namespace
}  // namespace net::ping
