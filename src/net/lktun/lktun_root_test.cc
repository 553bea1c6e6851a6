// The wrapper over a real tunnel adapter in a namespace of its own: the system's ping to the
// service addresses is answered by the wrapper, with a test reader in the device's place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/defer.h"
#include "base/io/io.h"
#include "base/netip/netip.h"
#include "net/lktun/lktun.h"
#include "net/lktun/lktun_internal.h"
#include "net/packet/pytool_test.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"
#include "types/logger/capture_test.h"
#include "wgengine/filter/filter.h"
#include "winapi/wintun.h"
#include "wireguard/tun/native.h"

namespace net::lktun {
namespace {

namespace nettest = ::testing::nettest;
namespace pkt = net::packet;

// An adapter that comes up late ends the wait on its interface notification, long before the
// 10 s poll; one that stays down gives up at the first tick past the limit.
TEST(WaitInterfaceUpRoot, LateAdapterEndsOnNotification) {
  LK_NETTEST_REQUIRE_ROOT();
  auto ns = nettest::Netns::New("waitup");
  ASSERT_TRUE(ns);
  ns->RunIn([&] {
    // An adapter without a session: its link stays down until someone raises it.
    auto a = winapi::wintun::CreateAdapter("lkw0", "Brackwood", nullptr);
    ASSERT_TRUE(a.has_value()) << a.error().String();
    const uint64_t luid = (*a)->LUID();

    types::logger::testing::Capture down;
    base::Error err =
        waitInterfaceUp(luid, 150 * base::Millisecond, down.Logf(), 100 * base::Millisecond);
    EXPECT_EQ(err.String(), "timeout waiting for TUN interface to come up");
    EXPECT_EQ(down.Matching("waitInterfaceUp: waiting for TUN interface to come up...").size(), 2u)
        << "at the start and after the first tick";
    EXPECT_EQ(
        down.Matching("waitInterfaceUp: timeout waiting 150ms for TUN interface to come up").size(),
        1u);

    types::logger::testing::Capture late;
    std::thread raise([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ns->MustRun("ip link set lkw0 up");
    });
    const auto start = std::chrono::steady_clock::now();
    err = waitInterfaceUp(luid, 20 * base::Second, late.Logf());
    const auto took = std::chrono::steady_clock::now() - start;
    raise.join();
    EXPECT_FALSE(err) << err.String();
    EXPECT_EQ(late.Matching("waitInterfaceUp: TUN interface is up after ").size(), 1u);
    EXPECT_TRUE(late.Matching("on poll").empty());
    EXPECT_LT(took, std::chrono::seconds(5));

    types::logger::testing::Capture up;
    EXPECT_FALSE(waitInterfaceUp(luid, 20 * base::Second, up.Logf()));
    EXPECT_EQ(up.Matching("waitInterfaceUp: TUN interface already up; no need to wait").size(), 1u);
  });
}

TEST(WrapperRoot, PingServiceAddressesOverRealTUN) {
  LK_NETTEST_REQUIRE_ROOT();
  auto ns = nettest::Netns::New("packet");
  ASSERT_TRUE(ns);
  std::unique_ptr<wireguard::tun::Device> dev;
  ns->RunIn([&] {
    auto d = wireguard::tun::CreateTUNWithRequestedGUID("lkt0", nullptr, 1280);
    ASSERT_TRUE(d.has_value()) << d.error().String();
    dev = std::move(*d);
  });
  ASSERT_TRUE(dev);
  auto* native = dynamic_cast<wireguard::tun::NativeTun*>(dev.get());
  ASSERT_NE(native, nullptr);
  EXPECT_EQ(winapi::wintun::IndexFromLUID(native->LUID()),
            std::stoi(ns->Run("ip -o link show lkt0").second));
  EXPECT_EQ(
      ns->Run("ip -o link show lkt0").second.find("alias Brackwood Tunnel") != std::string::npos,
      true);
  ns->MustRun(
      "ip addr add 100.64.0.1/32 dev lkt0 && ip route add 100.100.100.100/32 dev lkt0 &&"
      " ip -6 addr add fd7a:115c:a1e0::1/128 dev lkt0 nodad &&"
      " ip -6 route add fd7a:115c:a1e0::53/128 dev lkt0");

  auto w = Wrapper::Wrap({}, std::move(dev), nullptr, nullptr);
  w->SetFilter(wgengine::filter::Filter::New({}, nullptr, {}, {}, nullptr, {}));
  w->Start();
  // The test reader stands where the WireGuard device would: it drains Read until closed.
  std::atomic<int> forwarded{0};
  std::thread reader([&] {
    std::vector<uint8_t> buf(70000);
    std::vector<ReadPacket> pkts(size_t(w->BatchSize()));
    for (int i = 0; i < 10000; i++) {
      auto r = w->Read(buf, pkts);
      forwarded += r.n;
      if (r.err == base::io::ErrEOF || r.err == wireguard::tun::ErrFileClosed) return;
    }
  });
  auto cap = nettest::Capture::Start(*ns, "lkt0", "icmp or icmp6");
  auto [rc4, out4] = ns->Run("ping -c3 -i0.2 -W2 100.100.100.100");
  auto [rc6, out6] = ns->Run("ping -6 -c3 -i0.2 -W2 fd7a:115c:a1e0::53");
  std::string pcap = cap ? cap->Stop() : "";
  EXPECT_EQ(rc4, 0) << out4;
  EXPECT_EQ(rc6, 0) << out6;
  EXPECT_NE(out4.find("3 received"), std::string::npos) << out4;
  EXPECT_NE(out6.find("3 received"), std::string::npos) << out6;

  if (!pcap.empty() && pkt::testing::HaveScapy()) {
    // Every reply the wrapper wrote passes scapy's checksum checks.
    auto hex = pkt::testing::RunWithInput(
        "/usr/bin/python3 -c \"from scapy.all import rdpcap, raw\n"
        "for p in rdpcap('" +
            pcap + "'): print(raw(p).hex())\"",
        "");
    ASSERT_TRUE(hex.has_value());
    std::vector<std::vector<uint8_t>> replies;
    std::istringstream in(*hex);
    std::string line;
    while (std::getline(in, line)) {
      auto b = pkt::testing::Unhex(line);
      pkt::Parsed p;
      p.Decode(b);
      if (p.IsEchoResponse()) replies.push_back(b);
    }
    EXPECT_EQ(replies.size(), 6u);
    for (auto& v : pkt::testing::ScapyChecksums(replies)) EXPECT_EQ(v, "ok");
  }
  w->Close();
  reader.join();
}

// Two adapters in two namespaces, joined by a forwarder that reads one and writes the other:
// the kernel hands over TCP super-packets, which reads split into wire-sized packets with
// valid checksums, so a TCP transfer between the namespaces completes.
TEST(NativeTunRoot, ForwardsSplitSuperPackets) {
  LK_NETTEST_REQUIRE_ROOT();
  if (nettest::Shell("command -v iperf3").first != 0) GTEST_SKIP() << "iperf3 missing";
  auto a = nettest::Netns::New("packet");
  auto b = nettest::Netns::New("packet");
  ASSERT_TRUE(a && b);
  std::unique_ptr<wireguard::tun::Device> da, db;
  a->RunIn(
      [&] { da = std::move(*wireguard::tun::CreateTUNWithRequestedGUID("lkta", nullptr, 1280)); });
  b->RunIn(
      [&] { db = std::move(*wireguard::tun::CreateTUNWithRequestedGUID("lktb", nullptr, 1280)); });
  ASSERT_TRUE(da && db);
  a->MustRun(
      "ip link set lkta mtu 1280 && ip addr add 10.88.0.1/32 dev lkta &&"
      " ip route add 10.88.1.1/32 dev lkta");
  b->MustRun(
      "ip link set lktb mtu 1280 && ip addr add 10.88.1.1/32 dev lktb &&"
      " ip route add 10.88.0.1/32 dev lktb");
  std::atomic<int> maxBatch{0};
  std::atomic<int> udpSplit{0};
  std::mutex splitMu;                       // guards split
  std::vector<std::vector<uint8_t>> split;  // the first segments of split super-packets
  auto forward = [&](wireguard::tun::Device* from, wireguard::tun::Device* to) {
    std::vector<uint8_t> buf(200000);
    std::vector<ReadPacket> pkts(size_t(from->BatchSize()));
    std::vector<std::span<uint8_t>> out;
    for (int i = 0; i < 1'000'000; i++) {
      auto r = from->Read(buf, pkts);
      if (r.err && r.err != wireguard::tun::ErrTooManySegments) return;
      if (r.n > maxBatch.load()) maxBatch = r.n;
      if (r.n > 1 && buf[size_t(pkts[0].Offset) + 9] == 17) udpSplit++;
      if (r.n > 1) {
        std::lock_guard lock(splitMu);
        for (int k = 0; k < r.n && split.size() < 300; k++) {
          auto p =
              std::span(buf).subspan(size_t(pkts[size_t(k)].Offset), size_t(pkts[size_t(k)].Size));
          split.emplace_back(p.begin(), p.end());
        }
      }
      out.clear();
      for (int k = 0; k < r.n; k++) {
        // The packet and the 16 bytes of headroom before it.
        out.push_back(std::span(buf).subspan(size_t(pkts[size_t(k)].Offset - 16),
                                             size_t(pkts[size_t(k)].Size + 16)));
      }
      if (r.n) to->Write(out, 16);
    }
  };
  std::thread ab(forward, da.get(), db.get()), ba(forward, db.get(), da.get());
  auto stopForwarders = base::Defer([&] {
    da->Close();
    db->Close();
    ab.join();
    ba.join();
  });
  auto capture = nettest::Capture::Start(*b, "lktb", "tcp");
  auto server = b->Start("iperf3 -s -1 -B 10.88.1.1");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto [rc, out] = a->Run("timeout 20 iperf3 -c 10.88.1.1 -B 10.88.0.1 -n 8M -J");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_GT(maxBatch.load(), 1) << "no super-packet was split";
  // tshark agrees with every checksum of the split segments.
  {
    std::lock_guard lock(splitMu);
    ASSERT_FALSE(split.empty());
    const std::string path = pkt::testing::WriteRawPcap(split);
    auto [crc, statuses] = nettest::Shell(
        "tshark -r " + path +
        " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -T fields -E separator=,"
        " -e ip.checksum.status -e tcp.checksum.status 2>/dev/null | sort | uniq -c");
    ::unlink(path.c_str());
    EXPECT_EQ(crc, 0);
    EXPECT_NE(statuses.find(std::to_string(split.size()) + " 1,1"), std::string::npos) << statuses;
  }
  // Writes coalesce the split segments again: the receiving side sees packets larger than its
  // MTU, and a file crosses intact.
  ASSERT_TRUE(capture);
  const std::string pcap = capture->Stop();
  auto [trc, big] = nettest::Shell("tshark -r " + pcap +
                                   " -Y 'ip.len > 1280' -T fields -e ip.len 2>/dev/null | wc -l");
  EXPECT_EQ(trc, 0);
  EXPECT_GT(std::atoi(big.c_str()), 0)
      << "no coalesced write reached the receiving device: " << big;
  const std::string file = ::testing::TmpDir() + "/lktun-coalesce-" + std::to_string(getpid());
  nettest::Shell("head -c 3000000 /dev/urandom > " + file);
  auto sink = b->Start("timeout 20 socat -u TCP-LISTEN:7070,bind=10.88.1.1 SYSTEM:'sha256sum > " +
                       file + ".got'");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  a->MustRun("timeout 20 socat -u FILE:" + file + " TCP:10.88.1.1:7070,bind=10.88.0.1");
  EXPECT_TRUE(nettest::Eventually([&] { return !sink->Running(); }, 10 * base::Second));
  auto want = nettest::Shell("sha256sum < " + file).second;
  EXPECT_TRUE(nettest::Eventually(
      [&] { return nettest::Shell("cat " + file + ".got").second == want; }, 10 * base::Second));
  nettest::Shell("rm -f " + file + " " + file + ".got");

  // A UDP super-packet (one 8000-byte send segmented at 1000) arrives as eight datagrams; the
  // kernel hands it over whole, so the read splits it.
  auto rx = b->Start(
      "timeout 10 /usr/bin/python3 -c \"import socket\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind(('10.88.1.1',7171)); "
      "s.settimeout(5)\n"
      "n=0\n"
      "try:\n"
      "  while n<8: assert len(s.recv(2000))==1000; n+=1\n"
      "finally: print('got',n)\"");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  a->MustRun(
      "/usr/bin/python3 -c \"import socket\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind(('10.88.0.1',0))\n"
      "s.setsockopt(socket.SOL_UDP,103,1000)\n"
      "s.sendto(bytes(8000),('10.88.1.1',7171))\"");
  EXPECT_TRUE(nettest::Eventually([&] { return !rx->Running(); }, 10 * base::Second));
  EXPECT_NE(rx->Output().find("got 8"), std::string::npos) << rx->Output();
  EXPECT_GT(udpSplit.load(), 0) << "no UDP super-packet reached the reader";
}

// Packets the kernel queued while nobody read come out together: one read takes as many as fit,
// in order, a packet that does not fit waits for the next read, and a blocked read can be woken.
TEST(NativeTunRoot, BatchesQueuedPacketsAndWakes) {
  LK_NETTEST_REQUIRE_ROOT();
  auto ns = nettest::Netns::New("packet");
  ASSERT_TRUE(ns);
  std::unique_ptr<wireguard::tun::Device> dev;
  ns->RunIn(
      [&] { dev = std::move(*wireguard::tun::CreateTUNWithRequestedGUID("lktq", nullptr, 1280)); });
  ASSERT_TRUE(dev);
  ns->MustRun("ip addr add 10.82.0.1/32 dev lktq && ip route add 10.82.1.0/24 dev lktq");
  auto* native = dynamic_cast<wireguard::tun::NativeTun*>(dev.get());
  ASSERT_NE(native, nullptr);
  // The system's own packets on a fresh link (router solicitations and the like) first.
  std::vector<uint8_t> buf(70000);
  std::vector<ReadPacket> pkts(size_t(dev->BatchSize()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    native->InterruptRead();
  });
  for (int i = 0; i < 50; i++) {
    auto r = dev->Read(buf, pkts);
    ASSERT_EQ(r.err, nullptr);
    if (r.n == 0) break;  // woken: nothing else queued
  }
  waker.join();

  // Ten 200-byte datagrams, numbered in their first payload byte.
  ns->MustRun(
      "/usr/bin/python3 -c \"import socket\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
      "for i in range(10): s.sendto(bytes([i])*200,('10.82.1.1',9))\"");
  auto r = dev->Read(buf, pkts);
  ASSERT_EQ(r.err, nullptr);
  ASSERT_EQ(r.n, 10);
  for (int i = 0; i < 10; i++) {
    const auto& p = pkts[size_t(i)];
    ASSERT_EQ(p.Size, 228);
    EXPECT_GE(p.Offset, i == 0 ? 24 : pkts[size_t(i - 1)].Offset + 228 + 31);
    EXPECT_EQ(buf[size_t(p.Offset + 28)], i);
  }

  // Room for two at a time: 5 reads of two, in order.
  ns->MustRun(
      "/usr/bin/python3 -c \"import socket\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
      "for i in range(10): s.sendto(bytes([i])*200,('10.82.1.1',9))\"");
  std::vector<uint8_t> small(2 * (228 + 64) + 64);
  int next = 0;
  for (int k = 0; k < 5; k++) {
    r = dev->Read(small, pkts);
    ASSERT_EQ(r.err, nullptr);
    ASSERT_EQ(r.n, 2);
    for (int i = 0; i < 2; i++) EXPECT_EQ(small[size_t(pkts[size_t(i)].Offset + 28)], next++);
  }
  dev->Close();
  EXPECT_EQ(dev->Read(buf, pkts).err, wireguard::tun::ErrFileClosed);
}

}  // namespace
}  // namespace net::lktun
