// The native tunnel device with several packet queues, on a real adapter in a namespace of its
// own: the kernel hands each flow to one queue, every queue is read at once, a write reaches the
// stack, and a flow's packets are read from the queue its packets are written through.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"
#include "testing/nettest/nettest.h"
#include "wireguard/tun/native.h"

namespace wireguard::tun {
namespace {

namespace nettest = ::testing::nettest;

// An IPv4 UDP packet (UDP checksum 0: none) from src:sport to dst:dport.
std::vector<uint8_t> UDPv4(const uint8_t src[4], const uint8_t dst[4], uint16_t sport,
                           uint16_t dport, std::string_view payload) {
  std::vector<uint8_t> p(28 + payload.size());
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += uint32_t(p[size_t(i)] << 8 | p[size_t(i + 1)]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  p[10] = uint8_t(~sum >> 8);
  p[11] = uint8_t(~sum);
  p[20] = uint8_t(sport >> 8);
  p[21] = uint8_t(sport);
  p[22] = uint8_t(dport >> 8);
  p[23] = uint8_t(dport);
  p[24] = uint8_t((8 + payload.size()) >> 8);
  p[25] = uint8_t(8 + payload.size());
  std::memcpy(&p[28], payload.data(), payload.size());
  return p;
}

// A multi-queue device on a fresh namespace, addressed 10.90.0.1/24, with every queue read at
// once as the device's readers do: each UDP datagram from or to port `port` is recorded with the
// queue that took it and its payload's number, by its other port. Close ends the readers.
class QueueFixture {
 public:
  struct Got {
    int queue, seq;
  };

  // Returns false (with a test failure) when the device cannot be made.
  bool Start(int queues, uint16_t port) {
    ns_ = nettest::Netns::New("mq");
    if (!ns_) return false;
    name_ = base::Sprintf("mq%d", int(::getpid() % 100000));
    ns_->RunIn([&] {
      auto d = CreateTUNWithRequestedGUID(name_, nullptr, 1420, queues);
      if (d)
        dev_ = std::move(*d);
      else
        ADD_FAILURE() << d.error().String();
    });
    if (!dev_) return false;
    mq_ = dynamic_cast<MultiQueueDevice*>(dev_.get());
    if (!mq_ || mq_->Queues().size() != size_t(queues)) {
      ADD_FAILURE() << "not a device of " << queues << " queues";
      return false;
    }
    ns_->MustRun("ip addr add 10.90.0.1/24 dev " + name_);
    std::vector<Queue*> qs = mq_->Queues();
    for (int q = 0; q < queues; q++) {
      readers_.emplace_back([this, q, port, r = qs[size_t(q)]] { read(q, port, r); });
    }
    return true;
  }
  ~QueueFixture() { Close(); }

  void Close() {
    if (dev_) dev_->Close();
    for (auto& t : readers_) t.join();
    readers_.clear();
  }
  // Waits (at most 10 s) until n datagrams were recorded.
  void WaitFor(int n) {
    for (int i = 0; i < 1000; i++) {
      {
        std::lock_guard lock(mu_);
        if (total_ >= n) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // With the readers ended.
  std::map<int, std::vector<Got>> ByFlow() {
    std::lock_guard lock(mu_);
    return byFlow_;
  }

  nettest::Netns& Ns() { return *ns_; }
  MultiQueueDevice& Dev() { return *mq_; }

 private:
  void read(int q, uint16_t port, Queue* r) {
    std::vector<uint8_t> buf(200000);
    std::vector<ReadPacket> pkts(size_t(dev_->BatchSize()));
    for (;;) {
      IoResult res = r->Read(buf, pkts);
      for (int i = 0; i < res.n; i++) {
        const uint8_t* p = buf.data() + pkts[size_t(i)].Offset;
        if (pkts[size_t(i)].Size < 28 || p[0] != 0x45 || p[9] != 17) continue;
        const int sp = p[20] << 8 | p[21], dp = p[22] << 8 | p[23];
        if (sp != port && dp != port) continue;
        const int other = dp == port ? sp : dp;
        int seq = std::atoi(
            std::string(reinterpret_cast<const char*>(p + 28), size_t(pkts[size_t(i)].Size - 28))
                .c_str());
        std::lock_guard lock(mu_);
        byFlow_[other].push_back({q, seq});
        total_++;
      }
      if (res.err && res.err != ErrTooManySegments) return;
    }
  }

  std::unique_ptr<nettest::Netns> ns_;
  std::string name_;
  std::unique_ptr<Device> dev_;
  MultiQueueDevice* mq_ = nullptr;
  std::vector<std::thread> readers_;
  std::mutex mu_;  // guards byFlow_, total_
  std::map<int, std::vector<QueueFixture::Got>> byFlow_;
  int total_ = 0;
};

// A UDP socket of the namespace bound to 10.90.0.1:port, receiving with a 5 s timeout; -1 (with
// a test failure) when it cannot be made.
int BoundUDP(nettest::Netns& ns, uint16_t port) {
  int sock = -1;
  ns.RunIn([&] {
    sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(0x0A5A0001);  // 10.90.0.1
    if (::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "bind: " << std::strerror(errno);
      ::close(sock);
      sock = -1;
      return;
    }
    timeval tv{5, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  });
  return sock;
}

// Checks that every flow was read whole, in order, from one queue, and returns the queues used
// by flow.
std::map<int, int> OneQueuePerFlow(const std::map<int, std::vector<QueueFixture::Got>>& byFlow,
                                   int flows, int perFlow) {
  std::map<int, int> queueOf;
  EXPECT_EQ(byFlow.size(), size_t(flows));
  for (const auto& [port, got] : byFlow) {
    EXPECT_EQ(got.size(), size_t(perFlow)) << "flow " << port;
    for (size_t k = 0; k < got.size(); k++) {
      EXPECT_EQ(got[k].queue, got[0].queue) << "flow " << port << " changed queues at " << k;
      EXPECT_EQ(got[k].seq, int(k)) << "flow " << port << " out of order";
    }
    if (!got.empty()) queueOf[port] = got[0].queue;
  }
  return queueOf;
}

TEST(NativeTunRoot, QueuesTakeWholeFlowsAndWriteFromAny) {
  LK_NETTEST_REQUIRE_ROOT();
  // A count out of range is refused before any device is made.
  for (int q : {0, -1, winapi::wintun::kMaxQueues + 1}) {
    EXPECT_FALSE(CreateTUNWithRequestedGUID("mqbad", nullptr, 1420, q).has_value()) << q;
  }
  constexpr int kQueues = 4, kFlows = 16, kPerFlow = 20;
  QueueFixture f;
  ASSERT_TRUE(f.Start(kQueues, 9));
  // Flows from kFlows source ports, interleaved; each flow's datagrams numbered. Nothing was
  // written for them, so the kernel spreads them by its own hash.
  f.Ns().MustRun(
      base::Sprintf("/usr/bin/python3 -c '\n"
                    "import socket\n"
                    "ss = []\n"
                    "for i in range(%d):\n"
                    "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                    "    s.bind((\"10.90.0.1\", 41000 + i))\n"
                    "    ss.append(s)\n"
                    "for k in range(%d):\n"
                    "    for s in ss:\n"
                    "        s.sendto(str(k).encode(), (\"10.90.0.2\", 9))\n'",
                    kFlows, kPerFlow));
  f.WaitFor(kFlows * kPerFlow);

  // A datagram written with each queue number reaches a socket of the stack.
  int sock = BoundUDP(f.Ns(), 5555);
  ASSERT_GE(sock, 0);
  const uint8_t peer[4] = {10, 90, 0, 2}, self[4] = {10, 90, 0, 1};
  constexpr int kOffset = 16;
  for (int q = 0; q < kQueues; q++) {
    auto pkt = UDPv4(peer, self, 7, 5555, base::Sprintf("via %d", q));
    std::vector<uint8_t> b(kOffset + pkt.size());
    std::memcpy(b.data() + kOffset, pkt.data(), pkt.size());
    std::span<uint8_t> one[] = {b};
    IoResult w = f.Dev().WriteTo(q, one, kOffset);
    EXPECT_EQ(w.n, 1) << q << ": " << w.err.String();
  }
  std::set<std::string> via;
  for (int q = 0; q < kQueues; q++) {
    char m[64];
    ssize_t n = ::recv(sock, m, sizeof m, 0);
    if (n <= 0) break;
    via.insert(std::string(m, size_t(n)));
  }
  ::close(sock);
  EXPECT_EQ(via, (std::set<std::string>{"via 0", "via 1", "via 2", "via 3"}));

  f.Close();
  std::set<int> used;
  for (const auto& [port, q] : OneQueuePerFlow(f.ByFlow(), kFlows, kPerFlow)) used.insert(q);
  EXPECT_GT(used.size(), 1u) << "the flows all went to one queue";
}

// Flows both ways, as through a tunnel with one peer: each flow's packets are written in shared
// batches with one queue number, and the stack's answers must be read from the queue that
// flow's writes went through (the kernel learns a flow's queue from its writes), so the flows
// spread over the queues, each whole and in order on its own.
TEST(NativeTunRoot, FlowsAreReadFromTheQueueTheirWritesWent) {
  LK_NETTEST_REQUIRE_ROOT();
  constexpr int kQueues = 4, kFlows = 16, kRounds = 10;
  constexpr uint16_t kEcho = 5556, kFirstPort = 42000;
  QueueFixture f;
  ASSERT_TRUE(f.Start(kQueues, kEcho));
  int sock = BoundUDP(f.Ns(), kEcho);
  ASSERT_GE(sock, 0);
  const uint8_t peer[4] = {10, 90, 0, 2}, self[4] = {10, 90, 0, 1};
  constexpr int kOffset = 16;
  std::vector<std::vector<uint8_t>> bufs(kFlows);
  std::vector<std::span<uint8_t>> batch;
  std::map<int, int> chosen;  // the queue FlowQueue gives each flow, by its port
  for (int r = 0; r < kRounds; r++) {
    // One round: a datagram of every flow in one write, all with queue number 0.
    batch.clear();
    for (int i = 0; i < kFlows; i++) {
      const uint16_t port = uint16_t(kFirstPort + i);
      auto pkt = UDPv4(peer, self, port, kEcho, std::to_string(r));
      if (r == 0) chosen[port] = FlowQueue(pkt, kQueues);
      bufs[size_t(i)].assign(kOffset, 0);
      bufs[size_t(i)].insert(bufs[size_t(i)].end(), pkt.begin(), pkt.end());
      batch.push_back(bufs[size_t(i)]);
    }
    IoResult w = f.Dev().WriteTo(0, batch, kOffset);
    ASSERT_EQ(w.n, kFlows) << w.err.String();
    // The stack's answer to each: the same number back to its sender.
    for (int i = 0; i < kFlows; i++) {
      char m[64];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(sock, m, sizeof m, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      ASSERT_GT(n, 0) << "round " << r << ": a written datagram did not arrive";
      ASSERT_EQ(::sendto(sock, m, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl), n);
    }
  }
  ::close(sock);
  f.WaitFor(kFlows * kRounds);
  f.Close();

  std::set<int> used;
  for (const auto& [port, q] : OneQueuePerFlow(f.ByFlow(), kFlows, kRounds)) {
    EXPECT_EQ(q, chosen[port]) << "flow " << port << " was read from another queue";
    used.insert(q);
  }
  EXPECT_GT(used.size(), 1u) << "the flows all went to one queue";
}

// The flow queue is the same for both directions of a flow, spreads the flows of one pair of
// hosts, and keeps a fragmented datagram's pieces together.
TEST(FlowQueue, SymmetricAndSpread) {
  const uint8_t a4[4] = {10, 1, 2, 3}, b4[4] = {192, 168, 7, 9};
  struct Case {
    const char* name;
    std::vector<uint8_t> there, back;
  };
  auto tcp = [](std::vector<uint8_t> p) {
    p[9] = 6;
    return p;
  };
  auto v6 = [](const std::vector<uint8_t>& v4, bool swap, uint8_t proto) {
    // The same ports behind a 40-byte IPv6 header between two fixed addresses.
    std::vector<uint8_t> p(40 + v4.size() - 20);
    p[0] = 0x60;
    p[6] = proto;
    for (int k = 0; k < 16; k++) {
      p[size_t(8 + k)] = uint8_t(swap ? 0xB0 + k : 0x20 + 3 * k);
      p[size_t(24 + k)] = uint8_t(swap ? 0x20 + 3 * k : 0xB0 + k);
    }
    std::memcpy(&p[40], &v4[20], v4.size() - 20);
    return p;
  };
  const auto u = UDPv4(a4, b4, 40000, 53, "q"), ur = UDPv4(b4, a4, 53, 40000, "r");
  auto frag = UDPv4(a4, b4, 40000, 53, "q"), fragLater = UDPv4(a4, b4, 0x1234, 0x5678, "q");
  frag[6] = 0x20;       // more fragments: the first piece, ports readable
  fragLater[7] = 0x10;  // offset 128: later piece, no ports
  std::vector<uint8_t> icmp = u, icmpBack = ur;
  icmp[9] = icmpBack[9] = 1;
  icmpBack[20] = 0x77;  // the bytes where ports would be differ: not read
  const Case cases[] = {
      {"UDPv4", u, ur},
      {"TCPv4", tcp(u), tcp(ur)},
      {"UDPv6", v6(u, false, 17), v6(ur, true, 17)},
      {"TCPv6", v6(u, false, 6), v6(ur, true, 6)},
      {"ICMPv4", icmp, icmpBack},
      {"fragments", frag, fragLater},
  };
  for (const auto& c : cases) {
    for (int n : {2, 3, 4, 7}) {
      const int q = FlowQueue(c.there, n);
      EXPECT_TRUE(q >= 0 && q < n) << c.name << " " << n;
      EXPECT_EQ(q, FlowQueue(c.back, n)) << c.name << " with " << n << " queues";
    }
  }
  // Too short to tell, not IP, or one queue: queue 0.
  for (const auto& p :
       {std::vector<uint8_t>{0x45, 0, 0}, std::vector<uint8_t>(40, 0x10), std::vector<uint8_t>{}}) {
    EXPECT_EQ(FlowQueue(p, 4), 0);
  }
  EXPECT_EQ(FlowQueue(u, 1), 0);
  // Streams between one pair of hosts, told apart by their source ports, use every queue.
  std::set<int> used;
  for (uint16_t port = 50000; port < 50032; port++) {
    used.insert(FlowQueue(UDPv4(a4, b4, port, 5201, ""), 4));
  }
  EXPECT_EQ(used.size(), 4u);
}

}  // namespace
}  // namespace wireguard::tun
