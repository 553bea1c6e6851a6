/*
 * Runs a UDP socket wrapper, whose inner socket can be swapped while others read and write,
 * against real loopback sockets. Binding takes options with the port choice, a log function and a
 * listen hook, which tests replace when a bind has to fail on demand. Traffic tests bind both ends
 * first, because the destination is built from the receiver's port, then write a batch and read
 * until enough datagrams have arrived. The last tests cover which send errors call for a new
 * socket and how often such a rebind may happen.
 */
#include "wgengine/magicsock/rebinding_conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

#include "base/defer.h"
#include "base/errno.h"
#include "base/io/io.h"
#include "health/tracker.h"
#include "health/warnable.h"
#include "testing/nettest/nettest.h"
#include "util/eventbus/eventbus.h"
#include "wireguard/conn/conn.h"

namespace wgengine::magicsock {
namespace {

using base::netip::AddrPort;
using ::testing::HasSubstr;

// A Logf that keeps the formatted lines.
struct LogCapture {
  // Keeps a line from being appended on one thread while another searches the list.
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu

  // The returned function holds a pointer to this capture, so the capture must outlive its use,
  // including through a BindOptions that stores it. Formatting is done before the lock is taken,
  // which keeps the locked part to one push_back.
  types::logger::Logf logf() {
    return types::logger::Logf([this](std::string_view f, std::span<const types::logger::Arg> a) {
      std::string s;
      base::fmt_detail::Format(s, f, a, nullptr);
      std::lock_guard lk(mu);
      lines.push_back(std::move(s));
    });
  }
  // Matches a substring so that a test can leave out the parts that vary, such as the system's
  // error text. It takes mu itself, so it must not be called with mu held.
  bool Has(std::string_view sub) {
    std::lock_guard lk(mu);
    for (const auto& l : lines) {
      if (l.find(sub) != std::string::npos) return true;
    }
    return false;
  }
};

// Reaches the wrappers under test because they are bound by port alone, on all local addresses.
AddrPort Loopback(uint16_t port) {
  return base::netip::AddrPortFrom(base::netip::MustParseAddr("127.0.0.1"), port);
}

// A free IPv4 UDP port (released again).
uint16_t FreePort() {
  // Port 0 asks the system for an unused port. Nothing reserves the number after the return, so a
  // caller should bind it soon.
  auto pc = base::net::ListenPacket("udp4", "127.0.0.1:0");
  EXPECT_TRUE(pc.has_value());
  return (*pc)->LocalAddr().IP.Port();
}

// Leaves the preferred port, the port fate and the listen hook at their defaults; a test that
// cares sets them on the returned copy.
BindOptions Opts(LogCapture& log, int batch = 1) {
  BindOptions o;
  o.batchSize = batch;
  o.logf = log.logf();
  return o;
}

// The read runs on a thread of its own because it is meant to block, and the 50 ms timeout is the
// evidence that it does. Writes report their full length although nothing goes out, so a sender
// sees success.
TEST(BlockForeverConn, ReadWaitsForCloseWriteSendsNothing) {
  blockForeverConn c;
  auto reader = std::async(std::launch::async, [&] {
    uint8_t b[16];
    return c.ReadFrom(b);
  });
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  const uint8_t d[5] = {};
  EXPECT_EQ(c.WriteTo(d, Loopback(1)).value(), 5u);
  EXPECT_FALSE(c.LocalAddr().IP.IsValid());
  EXPECT_EQ(c.SetReadDeadline(base::Time()).String(), "unimplemented");
  // Close has to wake the blocked reader; otherwise reader.get() below would wait for ever.
  EXPECT_FALSE(c.Close());
  auto r = reader.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::net::ErrClosed));
  // Closing is not idempotent: the first call succeeds and a second one reports ErrClosed.
  EXPECT_TRUE(base::Is(c.Close(), base::net::ErrClosed));
}

TEST(PortCandidates, Table) {
  using F = currentPortFate;
  // want is the order in which ports are tried: the preferred one, the current one if it is kept,
  // then 0 for a system-picked port. A zero input means there is none, and duplicates collapse:
  // 41641 with 41641 gives {41641, 0}, while 0 with 50000 under dropCurrentPort gives {0}.
  struct Case {
    uint16_t preferred, current;
    F fate;
    std::vector<uint16_t> want;
  } cases[] = {
      {41641, 0, F::keepCurrentPort, {41641, 0}},
      {0, 50000, F::keepCurrentPort, {50000, 0}},
      {0, 50000, F::dropCurrentPort, {0}},
      {41641, 41641, F::keepCurrentPort, {41641, 0}},
      {41641, 50000, F::keepCurrentPort, {41641, 50000, 0}},
      {0, 0, F::keepCurrentPort, {0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(portCandidates(c.preferred, c.current, c.fate), c.want)
        << c.preferred << " " << c.current;
  }
}

TEST(RebindingUDPConn, EmptyAndClosed) {
  RebindingUDPConn c;
  // Before the first bind there is no inner socket, and both calls must answer with an error
  // instead of using a null one.
  EXPECT_EQ(c.Close().String(), "nil pconn");
  EXPECT_EQ(c.SyscallConn().error().String(), "unsupported connection type");

  LogCapture log;
  ASSERT_FALSE(bindSocket(c, "udp4", Opts(log)));
  EXPECT_NE(c.Port(), 0);
  EXPECT_TRUE(c.SyscallConn().has_value());
  EXPECT_FALSE(c.Close());
  // A closed wrapper reports port 0, as does one that holds only the placeholder.
  EXPECT_EQ(c.Port(), 0);
  // The closed socket stays installed, so the failure is returned rather than retried.
  uint8_t b[8];
  auto r = c.ReadFromUDPAddrPort(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::net::ErrClosed));
}

TEST(BindSocket, PreferredPortAndFallbackWhenHeld) {
  LogCapture log;
  uint16_t want = FreePort();
  RebindingUDPConn c;
  BindOptions o = Opts(log);
  o.preferredPort = want;
  std::vector<uint16_t> published;
  // Receives the port really obtained, not the one asked for. With one call per bind, published
  // ends up as want followed by the system-picked port.
  o.onBound = [&](uint16_t p, std::string_view net) {
    EXPECT_EQ(net, "udp4");
    published.push_back(p);
  };
  ASSERT_FALSE(bindSocket(c, "udp4", o));
  EXPECT_EQ(c.Port(), want);
  c.Close();

  // Another program takes the preferred port: the bind logs it and ends on a system-picked one.
  auto socat = testing::nettest::StartHere("exec socat -u UDP4-RECV:" + std::to_string(want) +
                                           " OPEN:/dev/null");
  // Starting socat does not mean that it has bound yet. Polling until a bind of the port is
  // refused makes sure it holds the port; without the wait bindSocket could get there first and
  // obtain want.
  ASSERT_TRUE(testing::nettest::Eventually(
      [&] { return !base::net::ListenPacket("udp4", ":" + std::to_string(want)).has_value(); },
      5 * base::Second))
      << socat->Output();
  // No earlier port may serve as a fallback, so after the refused one only a system-picked port is
  // left.
  o.fate = currentPortFate::dropCurrentPort;
  ASSERT_FALSE(bindSocket(c, "udp4", o));
  EXPECT_NE(c.Port(), want);
  EXPECT_NE(c.Port(), 0);
  EXPECT_TRUE(log.Has(base::Sprintf("magicsock: unable to bind udp4 port %d: ", want)));
  EXPECT_EQ(published, (std::vector<uint16_t>{want, c.Port()}));
}

// A rebind keeps the port it held even when the first binds find it still in use (a child
// forked at that moment holds a copy of the old socket until it runs its program); a port that
// stays taken still ends on a system-picked one.
TEST(BindSocket, RebindWaitsForItsOwnPortToComeFree) {
  LogCapture log;
  const uint16_t want = FreePort();
  RebindingUDPConn c;
  BindOptions o = Opts(log);
  o.preferredPort = want;
  // The hook refuses the first busyFor binds of want and then lets them through. Both counters are
  // captured by reference, so the lines below can arm it again without building new options.
  int refusals = 0, busyFor = 0;
  o.listen = [&](std::string_view net,
                 uint16_t port) -> base::Result<std::shared_ptr<base::net::PacketConn>> {
    if (port == want && refusals < busyFor) {
      refusals++;
      return base::Unexpected(base::SyscallErr("bind", EADDRINUSE));
    }
    auto r = base::net::ListenPacket(net, ":" + std::to_string(port));
    if (!r) return base::Unexpected(r.error());
    return std::shared_ptr<base::net::PacketConn>(std::move(*r));
  };
  ASSERT_FALSE(bindSocket(c, "udp4", o));
  ASSERT_EQ(c.Port(), want);

  // Three refusals mean that only the fourth attempt at the same port can succeed. Moving on to
  // port 0 after the first refusal would fail the port check.
  busyFor = 3;
  ASSERT_FALSE(bindSocket(c, "udp4", o));
  EXPECT_EQ(c.Port(), want);
  EXPECT_EQ(refusals, 3);

  refusals = 0;
  // Far more refusals than the bind is expected to sit through, so it has to give up on want and
  // still finish with a working port.
  busyFor = 1000;
  ASSERT_FALSE(bindSocket(c, "udp4", o));
  EXPECT_NE(c.Port(), want);
  EXPECT_NE(c.Port(), 0);
  EXPECT_TRUE(log.Has(base::Sprintf("magicsock: unable to bind udp4 port %d: ", want)));
  c.Close();
}

TEST(BindSocket, SetsSevenMiBBuffers) {
  // An ordinary process has its request cut to the system's limit, which would make the exact
  // sizes below fail.
  if (::geteuid() != 0) GTEST_SKIP() << "skipped: buffers past the system cap need root";
  LogCapture log;
  RebindingUDPConn c;
  ASSERT_FALSE(bindSocket(c, "udp4", Opts(log)));
  auto sc = c.SyscallConn();
  ASSERT_TRUE(sc.has_value());
  int rcv = 0, snd = 0;
  (*sc)->Control([&](int fd) {
    socklen_t len = sizeof rcv;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, &len);
    // getsockopt overwrites len with the length it wrote, so it is set again before each call.
    len = sizeof snd;
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, &len);
  });
  // The kernel reports twice the size asked for (its bookkeeping overhead).
  EXPECT_EQ(rcv, 2 * kSocketBufferSize);
  EXPECT_EQ(snd, 2 * kSocketBufferSize);
  c.Close();
}

// When each candidate is refused, the bind returns an error yet leaves a placeholder installed, so
// the wrapper can still be used. Relay-only mode reaches the same state on purpose and reports no
// error.
TEST(BindSocket, NoPortOrRelayOnlyInstallsPlaceholder) {
  LogCapture log;
  RebindingUDPConn c;
  BindOptions o = Opts(log);
  o.preferredPort = 7;
  o.listen = [](std::string_view,
                uint16_t) -> base::Result<std::shared_ptr<base::net::PacketConn>> {
    return base::Unexpected(base::SyscallErr("bind", EADDRINUSE));
  };
  base::Error e = bindSocket(c, "udp6", o);
  // Preferred port 7 with no current port gives the candidates 7 and 0, which is the list shown in
  // the message.
  EXPECT_EQ(e.String(), "failed to bind any ports (tried [7 0])");
  EXPECT_TRUE(log.Has("magicsock: unable to bind udp6 port 0: bind: address already in use"));
  EXPECT_EQ(c.Port(), 0);
  // The placeholder swallows writes.
  const uint8_t d[3] = {};
  EXPECT_EQ(c.WriteToUDPAddrPort(d, Loopback(9)).value(), 3u);

  BindOptions relay = Opts(log);
  relay.alwaysUseRelay = true;
  // The bind is skipped by choice here, so the result is success with a log line and port 0.
  ASSERT_FALSE(bindSocket(c, "udp4", relay));
  EXPECT_TRUE(log.Has("disabled udp4 per LK_DEBUG_ALWAYS_USE_VARU"));
  EXPECT_EQ(c.Port(), 0);
  auto reader = std::async(std::launch::async, [&] {
    uint8_t b[8];
    return c.ReadFromUDPAddrPort(b);
  });
  // A reader on the placeholder waits instead of getting an error at once, so a receive loop does
  // not spin.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Closing the wrapper is what ends the reader; its result must then be an error.
  EXPECT_FALSE(c.Close());
  EXPECT_FALSE(reader.get().has_value());
}

// An IPv4 socket that cannot be bound raises "no-udp4-bind" until an IPv4 bind succeeds; IPv6
// failures leave it alone.
TEST(BindSocket, IPv4BindStateReachesHealth) {
  auto bus = util::eventbus::New();
  // Runs on each way out, including a failed ASSERT, which returns early. It is declared before
  // the tracker, so the tracker is destroyed before the bus is closed.
  base::Defer closeBus([&] { bus->Close(); });
  auto ht = health::NewTracker(bus);
  LogCapture log;
  RebindingUDPConn v4, v6;
  BindOptions failing = Opts(log);
  failing.health = ht.get();
  failing.listen = [](std::string_view,
                      uint16_t) -> base::Result<std::shared_ptr<base::net::PacketConn>> {
    return base::Unexpected(base::SyscallErr("bind", EADDRNOTAVAIL));
  };
  // IPv6 fails first, while no warning is raised, so a warning it caused could not be mistaken for
  // the one from IPv4.
  EXPECT_TRUE(bindSocket(v6, "udp6", failing));
  EXPECT_FALSE(ht->IsUnhealthy(&health::noUDP4BindWarnable));
  EXPECT_TRUE(bindSocket(v4, "udp4", failing));
  EXPECT_TRUE(ht->IsUnhealthy(&health::noUDP4BindWarnable));

  BindOptions working = Opts(log);
  // The new options start without a tracker; the bind needs the same one to take the warning back.
  working.health = ht.get();
  ASSERT_FALSE(bindSocket(v4, "udp4", working));
  EXPECT_FALSE(ht->IsUnhealthy(&health::noUDP4BindWarnable));
  v4.Close();
  v6.Close();
}

// A reader blocked on the old socket carries on on the new one after a rebind.
TEST(RebindingUDPConn, BlockedReaderFollowsRebind) {
  LogCapture log;
  RebindingUDPConn c;
  ASSERT_FALSE(bindSocket(c, "udp4", Opts(log, 8)));
  uint16_t old = c.Port();
  // Returns the payload, or a text starting with "error: ", so a read broken off by the rebind
  // shows up in the comparison at the end.
  auto reader = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(8 * 2048);
    ReceivedPacket slots[8];
    auto r = c.ReadBatch(buf, slots);
    if (!r) return std::string("error: ") + r.error().String();
    return std::string(reinterpret_cast<char*>(buf.data() + slots[0].Offset), slots[0].Size);
  });
  // Gives the reader time to block on the old socket. Without the pause the test could still pass,
  // but might not cover a read that is already waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  BindOptions o = Opts(log, 8);
  // Dropping the held port makes the system pick a new one, and the port check below then proves
  // that the socket was replaced.
  o.fate = currentPortFate::dropCurrentPort;
  ASSERT_FALSE(bindSocket(c, "udp4", o));
  ASSERT_NE(c.Port(), old);
  // Still waiting after the swap: the end of the old socket must not reach the caller, either as
  // an error or as an empty result.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);

  auto peer = base::net::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(peer.has_value());
  const std::string msg = "after rebind";
  ASSERT_TRUE((*peer)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()),
                               Loopback(c.Port())));
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(reader.get(), msg);
  c.Close();
}

// Sends racing with repeated rebinds never see the closed old socket.
TEST(RebindingUDPConn, SendsSurviveRepeatedRebinds) {
  LogCapture log;
  RebindingUDPConn c;
  ASSERT_FALSE(bindSocket(c, "udp4", Opts(log, 64)));
  auto sink = base::net::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(sink.has_value());
  epAddr dst{Loopback((*sink)->LocalAddr().IP.Port()), {}};
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, sent{0};
  std::vector<std::thread> senders;
  // Thread 0 sends single datagrams and thread 1 batches of two, so both write paths race with the
  // swap.
  for (int t = 0; t < 2; t++) {
    senders.emplace_back([&, t] {
      std::vector<uint8_t> a(8 + 64), b(8 + 64);
      std::span<uint8_t> bufs[] = {a, b};
      const uint8_t d[4] = {};
      while (!stop.load()) {
        bool ok =
            t == 0 ? bool(c.WriteToUDPAddrPort(d, dst.ap)) : !c.WriteWireGuardBatchTo(bufs, dst, 8);
        (ok ? sent : failures)++;
      }
    });
  }
  BindOptions o = Opts(log, 64);
  o.fate = currentPortFate::dropCurrentPort;
  for (int i = 0; i < 20; i++) {
    ASSERT_FALSE(bindSocket(c, "udp4", o));
    // Leaves the senders a moment to use each socket before the next swap.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  // The threads are joined before the counters are read and before c is closed, since a send on
  // the closed wrapper would count as a failure.
  for (auto& th : senders) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(sent.load(), 0);
  c.Close();
}

// Two wrappers on loopback: sender and receiver.
class BatchPair : public ::testing::TestWithParam<int> {
 protected:
  // Both ends use the test parameter as batch size. A failed ASSERT here keeps the test body from
  // running, so the bodies can take both sockets as bound.
  void SetUp() override {
    ASSERT_FALSE(bindSocket(tx_, "udp4", Opts(log_, GetParam())));
    ASSERT_FALSE(bindSocket(rx_, "udp4", Opts(log_, GetParam())));
  }
  void TearDown() override {
    tx_.Close();
    rx_.Close();
  }
  // n buffers of 8 bytes headroom and a message of size bytes, each filled with its index.
  void Make(size_t n, size_t size) {
    store_.assign(n, std::vector<uint8_t>(kGeneveHeadroom + size));
    // The spans point into store_, so they are rebuilt whenever it is refilled. Code that later
    // resizes an element must refresh its span as well.
    bufs_.clear();
    for (size_t i = 0; i < n; i++) {
      std::fill(store_[i].begin() + kGeneveHeadroom, store_[i].end(), uint8_t(i));
      bufs_.emplace_back(store_[i]);
    }
  }
  // Reads until want datagrams arrived (bounded); returns their bytes in order.
  std::vector<std::vector<uint8_t>> Receive(size_t want) {
    std::vector<std::vector<uint8_t>> got;
    // The buffer is 64 * 2048 = 131072 bytes for both parameters, but it is shared by one slot at
    // batch size 1 and by 64 slots at batch size 64.
    std::vector<uint8_t> buf(size_t(std::max(GetParam(), 64)) * 2048);
    std::vector<ReceivedPacket> slots(size_t(std::max(GetParam(), 1)));
    base::Time deadline = base::Now().Add(5 * base::Second);
    while (got.size() < want && base::Now().Before(deadline)) {
      auto r = rx_.ReadBatch(buf, slots);
      // Counts calls, not datagrams, which lets a test tell one coalesced read from many small
      // ones.
      reads_++;
      if (!r) {
        ADD_FAILURE() << r.error().String();
        break;
      }
      for (size_t i = 0; i < *r; i++) {
        EXPECT_EQ(slots[i].Source.Port(), tx_.Port());
        // A slot only locates its datagram inside buf, so the bytes are copied out before the next
        // read reuses the buffer.
        got.emplace_back(buf.begin() + long(slots[i].Offset),
                         buf.begin() + long(slots[i].Offset + slots[i].Size));
      }
    }
    return got;
  }
  // The unset vni marks a direct destination, for which no Geneve header is put on the wire.
  epAddr Dst() { return epAddr{Loopback(rx_.Port()), {}}; }

  LogCapture log_;
  RebindingUDPConn tx_, rx_;
  int reads_ = 0;
  std::vector<std::vector<uint8_t>> store_;
  std::vector<std::span<uint8_t>> bufs_;
};

TEST_P(BatchPair, DirectBatchArrivesInOrder) {
  // Equal sizes with a shorter last one: one segmented run where offload is on.
  Make(20, 1200);
  // Nineteen messages of 1200 bytes and one of 300 make 23100 bytes, below the 65507 that one IPv4
  // UDP send can carry. The span has to be set again because it still has the old length.
  store_.back().resize(kGeneveHeadroom + 300);
  bufs_.back() = store_.back();
  ASSERT_FALSE(tx_.WriteWireGuardBatchTo(bufs_, Dst(), kGeneveHeadroom));
  auto got = Receive(20);
  ASSERT_EQ(got.size(), 20u);
  // One segmented send is one coalesced read, split back into its datagrams.
  if (tx_.GSOEnabled() && rx_.GROEnabled()) {
    EXPECT_EQ(reads_, 1);
  }
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i], std::vector<uint8_t>(store_[i].begin() + kGeneveHeadroom, store_[i].end()))
        << i;
  }
}

TEST_P(BatchPair, RelayedDestinationGetsGeneveHeader) {
  Make(3, 100);
  epAddr dst = Dst();
  // Fills all three bytes of the 24-bit VNI with different values, so a wrong byte order would
  // show.
  dst.vni.Set(0x123456);
  ASSERT_FALSE(tx_.WriteWireGuardBatchTo(bufs_, dst, kGeneveHeadroom));
  auto got = Receive(3);
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    // The 8-byte header goes into the headroom in front of the 100 bytes of payload, hence 108.
    // Byte 8 is then the first payload byte, which Make filled with the index.
    ASSERT_EQ(got[i].size(), 108u);
    net::packet::GeneveHeader h;
    ASSERT_FALSE(h.Decode(got[i]));
    EXPECT_EQ(h.Version, 0);
    EXPECT_EQ(h.Protocol, net::packet::GeneveProtocolWireGuard);
    EXPECT_EQ(h.VNI.Get(), 0x123456u);
    EXPECT_FALSE(h.Control);
    EXPECT_EQ(got[i][8], uint8_t(i));
  }
}

INSTANTIATE_TEST_SUITE_P(BatchSizes, BatchPair, ::testing::Values(1, 64));

TEST(RebindingUDPConn, IPv6SegmentedBatch) {
  LogCapture log;
  RebindingUDPConn tx, rx;
  // A refused udp6 bind is taken to mean that the host has no IPv6, which skips the test rather
  // than failing it.
  if (bindSocket(rx, "udp6", Opts(log, 64))) GTEST_SKIP() << "skipped: no IPv6";
  ASSERT_FALSE(bindSocket(tx, "udp6", Opts(log, 64)));
  std::vector<std::vector<uint8_t>> store(5, std::vector<uint8_t>(8 + 700));
  std::vector<std::span<uint8_t>> bufs;
  for (size_t i = 0; i < store.size(); i++) {
    store[i][8] = uint8_t(i);
    bufs.emplace_back(store[i]);
  }
  AddrPort dst = base::netip::AddrPortFrom(base::netip::MustParseAddr("::1"), rx.Port());
  base::Error e = tx.WriteWireGuardBatchTo(bufs, epAddr{dst, {}}, 8);
  // A host may allow udp6 sockets and still lack ::1; that shows only at the first send.
  if (e && base::ErrnoOf(e) == EADDRNOTAVAIL) GTEST_SKIP() << "skipped: no IPv6 loopback";
  ASSERT_FALSE(e) << e.String();
  std::vector<uint8_t> buf(64 * 2048);
  std::vector<ReceivedPacket> slots(64);
  size_t got = 0;
  while (got < 5) {
    auto r = rx.ReadBatch(buf, slots);
    ASSERT_TRUE(r.has_value());
    // got runs on across reads, so the expected index continues when the batch arrives in more
    // than one piece.
    for (size_t i = 0; i < *r; i++, got++) {
      EXPECT_EQ(slots[i].Size, 700u);
      EXPECT_EQ(buf[slots[i].Offset], uint8_t(got));
      EXPECT_EQ(slots[i].Source.Addr(), dst.Addr());
    }
  }
  tx.Close();
  rx.Close();
}

TEST(RebindingUDPConn, OversizedDatagramCarriesNothing) {
  LogCapture log;
  RebindingUDPConn rx;
  ASSERT_FALSE(bindSocket(rx, "udp4", Opts(log, 8)));
  auto peer = base::net::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(peer.has_value());
  // 3000 bytes exceed the 2048 of a slot, while 100 fit.
  std::vector<uint8_t> big(3000, 1), small(100, 2);
  ASSERT_TRUE((*peer)->WriteTo(big, Loopback(rx.Port())));
  ASSERT_TRUE((*peer)->WriteTo(small, Loopback(rx.Port())));
  // Eight slots share 16 KiB: 2 KiB each, too small for the first datagram.
  std::vector<uint8_t> buf(8 * 2048);
  ReceivedPacket slots[8];
  size_t n = 0;
  ReceivedPacket got[2];
  while (n < 2) {
    auto r = rx.ReadBatch(buf, slots);
    ASSERT_TRUE(r.has_value());
    // The slots are copied because another read overwrites them. buf may be overwritten too, but
    // got[1] comes from the last read, so its offset still points at the right bytes.
    for (size_t i = 0; i < *r && n < 2; i++) got[n++] = slots[i];
  }
  // The datagram that did not fit still takes up a slot, with size 0. Callers must expect such
  // empty entries; they do not get a cut-off packet.
  EXPECT_EQ(got[0].Size, 0u);
  EXPECT_EQ(got[1].Size, 100u);
  EXPECT_EQ(buf[got[1].Offset], 2);
  rx.Close();
}

TEST(RebindSockets, IPv6FailureIsIgnoredIPv4FailureIsNot) {
  LogCapture log;
  RebindingUDPConn v4, v6;
  BindOptions o = Opts(log);
  // Read by the hook at each call, so flipping it later changes the options already built.
  bool v4fails = false;
  o.listen = [&](std::string_view net,
                 uint16_t port) -> base::Result<std::shared_ptr<base::net::PacketConn>> {
    if (net == "udp6" || v4fails) return base::Unexpected(base::SyscallErr("bind", EACCES));
    auto r = base::net::ListenPacket(net, ":" + std::to_string(port));
    if (!r) return base::Unexpected(r.error());
    return std::shared_ptr<base::net::PacketConn>(std::move(*r));
  };
  ASSERT_FALSE(rebindSockets(v4, v6, o));
  EXPECT_NE(v4.Port(), 0);
  EXPECT_EQ(v6.Port(), 0);
  EXPECT_TRUE(log.Has("magicsock: Rebind ignoring IPv6 bind failure: failed to bind any ports"));

  v4fails = true;
  o.fate = currentPortFate::dropCurrentPort;
  base::Error e = rebindSockets(v4, v6, o);
  // No port is preferred and the current one is dropped, so 0 is the only candidate in the list.
  EXPECT_EQ(e.String(), "magicsock: Rebind IPv4 failed: failed to bind any ports (tried [0])");
  // The failed rebind does not keep the working IPv4 socket: the wrapper now holds the
  // placeholder.
  EXPECT_EQ(v4.Port(), 0);
  v4.Close();
  v6.Close();
}

TEST(RebindingUDPConn, WrongOffsetSendsNothing) {
  LogCapture log;
  RebindingUDPConn c;
  ASSERT_FALSE(bindSocket(c, "udp4", Opts(log)));
  std::vector<uint8_t> b(40);
  std::span<uint8_t> bufs[] = {b};
  // The offset has to equal the header length exactly, because the space before the payload is
  // where a Geneve header goes. Even a larger headroom is refused.
  EXPECT_EQ(c.WriteWireGuardBatchTo(bufs, epAddr{Loopback(9), {}}, 16).String(),
            "RebindingUDPConn.WriteWireGuardBatchTo: [unexpected] offset (16) != Geneve header "
            "length (8)");
  c.Close();
}

TEST(RebindingUDPConn, GSORefusalFallsBackOnce) {
  LogCapture log;
  RebindingUDPConn tx, rx;
  ASSERT_FALSE(bindSocket(tx, "udp4", Opts(log, 64)));
  ASSERT_FALSE(bindSocket(rx, "udp4", Opts(log, 64)));
  if (!tx.GSOEnabled()) GTEST_SKIP() << "skipped: the kernel offers no UDP segmentation offload";
  std::vector<std::vector<uint8_t>> store(6, std::vector<uint8_t>(8 + 500));
  std::vector<std::span<uint8_t>> bufs;
  for (size_t i = 0; i < store.size(); i++) {
    store[i][8] = uint8_t(i);
    bufs.emplace_back(store[i]);
  }
  tx.FailNextGSOForTesting();
  base::Error e = tx.WriteWireGuardBatchTo(bufs, epAddr{Loopback(rx.Port()), {}}, 8);
  // This error says that offload was switched off, not that data was lost. An unset RetryErr means
  // the unsegmented retry worked, so a caller must look at it before treating the send as failed.
  const auto* g = base::As<wireguard::conn::ErrUDPGSODisabled>(e);
  ASSERT_NE(g, nullptr) << e.String();
  EXPECT_FALSE(g->RetryErr);
  EXPECT_THAT(e.String(), HasSubstr("disabled UDP GSO on 0.0.0.0:"));
  EXPECT_FALSE(tx.GSOEnabled());
  // The retry delivered everything; later batches go out unsegmented.
  ASSERT_FALSE(tx.WriteWireGuardBatchTo(bufs, epAddr{Loopback(rx.Port()), {}}, 8));
  std::vector<uint8_t> buf(64 * 2048);
  std::vector<ReceivedPacket> slots(64);
  size_t got = 0;
  base::Time deadline = base::Now().Add(5 * base::Second);
  while (got < 12 && base::Now().Before(deadline)) {
    auto r = rx.ReadBatch(buf, slots);
    ASSERT_TRUE(r.has_value());
    for (size_t i = 0; i < *r; i++) {
      EXPECT_EQ(slots[i].Size, 500u);
      // Two batches of six arrive, each numbered from 0, so the eighth datagram (got = 7) must
      // carry 7 % 6 = 1.
      EXPECT_EQ(buf[slots[i].Offset], uint8_t(got % 6));
      got++;
    }
  }
  EXPECT_EQ(got, 12u);
  tx.Close();
  rx.Close();
}

TEST(SendErrors, ShouldRebindAndReachability) {
  // Broken pipe and operation not permitted ask for a new socket and name the reason. Unreachable
  // hosts and networks count only as reachability errors, ECONNREFUSED as neither, and a null
  // error must give false for both.
  struct Case {
    base::Error err;
    bool rebind;
    std::string reason;
    bool reach;
  } cases[] = {
      {base::SyscallErr("sendto", EPIPE), true, "broken-pipe", false},
      {base::io::ErrClosedPipe, true, "broken-pipe", false},
      {base::SyscallErr("sendmsg", EPERM), true, "operation-not-permitted", false},
      {base::SyscallErr("sendto", EHOSTUNREACH), false, "", true},
      {base::SyscallErr("sendto", ENETUNREACH), false, "", true},
      {base::SyscallErr("sendto", ECONNREFUSED), false, "", false},
      {nullptr, false, "", false},
  };
  for (const auto& c : cases) {
    auto [rebind, reason] = shouldRebind(c.err);
    EXPECT_EQ(rebind, c.rebind) << c.err.String();
    EXPECT_EQ(reason, c.reason) << c.err.String();
    EXPECT_EQ(isReachabilityError(c.err), c.reach) << c.err.String();
  }
}

// The kernel's errors, through the socket layers, are the ones the send paths look for.
TEST(SendErrors, KernelErrorsInANamespace) {
  LK_NETTEST_REQUIRE_ROOT();
  auto ns = testing::nettest::Netns::New("rebind");
  ASSERT_TRUE(ns);
  std::string table = "rebind_" + std::to_string(::getpid());
  ns->MustRun("nft add table inet " + table + " && nft add chain inet " + table +
              " out '{ type filter hook output priority 0; }' && nft add rule inet " + table +
              " out udp dport 9999 drop");
  // A socket belongs to the network namespace it was created in, so the bind has to happen inside
  // as well as the sends.
  ns->RunIn([&] {
    LogCapture log;
    RebindingUDPConn c;
    ASSERT_FALSE(bindSocket(c, "udp4", Opts(log, 64)));
    const uint8_t d[10] = {};
    // The new namespace has no route to this address, so the send itself fails instead of
    // vanishing on the network.
    auto r = c.WriteToUDPAddrPort(
        d, base::netip::AddrPortFrom(base::netip::MustParseAddr("192.0.2.1"), 9));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(isReachabilityError(r.error())) << r.error().String();
    EXPECT_FALSE(shouldRebind(r.error()).first);

    // Dropping a local packet in the output hook makes the send call return EPERM, which is how
    // the sender notices the filter rule.
    AddrPort dropped = base::netip::AddrPortFrom(base::netip::MustParseAddr("127.0.0.1"), 9999);
    r = c.WriteToUDPAddrPort(d, dropped);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(shouldRebind(r.error()), std::make_pair(true, std::string("operation-not-permitted")))
        << r.error().String();
    // Batched and segmented sends report it the same way.
    std::vector<std::vector<uint8_t>> store(4, std::vector<uint8_t>(8 + 200));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    // One message is a plain send, while four of equal size can leave as one segmented send.
    for (size_t n : {size_t(1), size_t(4)}) {
      base::Error e = c.WriteWireGuardBatchTo(std::span(bufs).first(n), epAddr{dropped, {}}, 8);
      EXPECT_EQ(shouldRebind(e).second, "operation-not-permitted") << n << ": " << e.String();
    }
    c.Close();
  });
}

TEST(SendErrors, RebindAtMostEveryFiveSeconds) {
  LogCapture log;
  rebindThrottle t;
  base::Time t0 = base::Time::UnixNano(1'000'000'000'000);
  base::Error pipe = base::SyscallErr("sendto", EPIPE);
  std::string reason;
  EXPECT_TRUE(t.Allow(pipe, t0, log.logf(), &reason));
  EXPECT_EQ(reason, "broken-pipe");
  // Two seconds after the rebind at t0 is inside the five-second window: refused, but logged.
  EXPECT_FALSE(t.Allow(pipe, t0.Add(2 * base::Second), log.logf(), &reason));
  // Outside the window, yet EINVAL does not call for a rebind. It is refused without a log line,
  // which is why four calls leave three lines.
  EXPECT_FALSE(
      t.Allow(base::SyscallErr("x", EINVAL), t0.Add(6 * base::Second), log.logf(), &reason));
  // The window runs from the last rebind that was allowed, at t0; the refusal at two seconds did
  // not extend it.
  EXPECT_TRUE(t.Allow(pipe, t0.Add(6 * base::Second), log.logf(), &reason));
  std::lock_guard lk(log.mu);
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "magicsock: performing rebind due to \"broken-pipe\"",
                           "magicsock: not performing \"broken-pipe\" rebind due to throttle",
                           "magicsock: performing rebind due to \"broken-pipe\"",
                       }));
}

}  // namespace
}  // namespace wgengine::magicsock
