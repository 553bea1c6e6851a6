// The native tunnel device with several packet queues, on a real adapter in a namespace of its
// own: the kernel hands each flow to one queue, every queue is read at once, and a write
// through any queue reaches the stack.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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

TEST(NativeTunRoot, QueuesTakeWholeFlowsAndWriteFromAny) {
  LK_NETTEST_REQUIRE_ROOT();
  // A count out of range is refused before any device is made.
  for (int q : {0, -1, winapi::wintun::kMaxQueues + 1}) {
    EXPECT_FALSE(CreateTUNWithRequestedGUID("mqbad", nullptr, 1420, q).has_value()) << q;
  }
  auto ns = nettest::Netns::New("mq");
  ASSERT_TRUE(ns);
  constexpr int kQueues = 4, kFlows = 16, kPerFlow = 20;
  const std::string name = base::Sprintf("mq%d", int(::getpid() % 100000));
  std::unique_ptr<Device> dev;
  ns->RunIn([&] {
    auto d = CreateTUNWithRequestedGUID(name, nullptr, 1420, kQueues);
    ASSERT_TRUE(d.has_value()) << d.error().String();
    dev = std::move(*d);
  });
  ASSERT_TRUE(dev);
  auto* mq = dynamic_cast<MultiQueueDevice*>(dev.get());
  ASSERT_NE(mq, nullptr);
  std::vector<Queue*> queues = mq->Queues();
  ASSERT_EQ(queues.size(), size_t(kQueues));
  ns->MustRun("ip addr add 10.90.0.1/24 dev " + name);

  // Every queue is read at once, as the device's readers do; each UDP datagram to port 9 is
  // recorded with the queue that took it.
  struct Got {
    int queue, seq;
  };
  std::mutex mu;  // guards byFlow, total
  std::map<int, std::vector<Got>> byFlow;
  int total = 0;
  std::vector<std::thread> readers;
  for (int q = 0; q < kQueues; q++) {
    readers.emplace_back([&, q] {
      std::vector<uint8_t> buf(200000);
      std::vector<ReadPacket> pkts(size_t(dev->BatchSize()));
      for (;;) {
        IoResult r = queues[size_t(q)]->Read(buf, pkts);
        for (int i = 0; i < r.n; i++) {
          const uint8_t* p = buf.data() + pkts[size_t(i)].Offset;
          if (pkts[size_t(i)].Size < 28 || p[0] != 0x45 || p[9] != 17) continue;
          if ((p[22] << 8 | p[23]) != 9) continue;
          int sport = p[20] << 8 | p[21];
          int seq = std::atoi(
              std::string(reinterpret_cast<const char*>(p + 28), size_t(pkts[size_t(i)].Size - 28))
                  .c_str());
          std::lock_guard lock(mu);
          byFlow[sport].push_back({q, seq});
          total++;
        }
        if (r.err && r.err != ErrTooManySegments) return;
      }
    });
  }
  // Flows from kFlows source ports, interleaved; each flow's datagrams numbered.
  ns->MustRun(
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
  for (int i = 0; i < 1000; i++) {
    {
      std::lock_guard lock(mu);
      if (total >= kFlows * kPerFlow) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // A datagram written through each queue reaches a socket of the stack.
  int sock = -1;
  ns->RunIn([&] {
    sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5555);
    a.sin_addr.s_addr = htonl(0x0A5A0001);  // 10.90.0.1
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{5, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  });
  ASSERT_GE(sock, 0);
  const uint8_t peer[4] = {10, 90, 0, 2}, self[4] = {10, 90, 0, 1};
  constexpr int kOffset = 16;
  for (int q = 0; q < kQueues; q++) {
    auto pkt = UDPv4(peer, self, 7, 5555, base::Sprintf("via %d", q));
    std::vector<uint8_t> b(kOffset + pkt.size());
    std::memcpy(b.data() + kOffset, pkt.data(), pkt.size());
    std::span<uint8_t> one[] = {b};
    IoResult w = mq->WriteTo(q, one, kOffset);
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

  dev->Close();
  for (auto& t : readers) t.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(total, kFlows * kPerFlow);
  ASSERT_EQ(byFlow.size(), size_t(kFlows));
  std::set<int> used;
  for (const auto& [port, got] : byFlow) {
    ASSERT_EQ(got.size(), size_t(kPerFlow)) << "flow " << port;
    for (size_t k = 0; k < got.size(); k++) {
      EXPECT_EQ(got[k].queue, got[0].queue) << "flow " << port << " changed queues at " << k;
      EXPECT_EQ(got[k].seq, int(k)) << "flow " << port << " out of order";
    }
    used.insert(got[0].queue);
  }
  EXPECT_GT(used.size(), 1u) << "the flows all went to one queue";
}

}  // namespace
}  // namespace wireguard::tun
