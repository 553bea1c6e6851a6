// Two devices over real sockets and the native TUN device in two network namespaces joined by a
// veth: ping and iperf3 through the tunnel, tshark's WireGuard dissector checking the handshake and
// decrypting the traffic from a key log, and the segmentation-offload fallback of the bind.
#include "testing/wgbind/wgbind.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>
#include <tuple>

#include "base/crypto/random.h"
#include "base/defer.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/net/conn.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"
#include "wireguard/device/device.h"
#include "wireguard/tun/native.h"

namespace testing::wgbind {
namespace {

namespace nt = ::testing::nettest;
namespace wg = ::wireguard::device;

std::string B64(std::span<const uint8_t> b) { return base::Base64::Std.Encode(b); }

struct Side {
  std::unique_ptr<nt::Netns> ns;
  std::unique_ptr<wireguard::tun::Device> tun;
  std::unique_ptr<UDPBind> bind;
  std::unique_ptr<wg::Device> dev;
  wg::NoisePrivateKey key = wg::NewPrivateKey();
  wg::NoisePublicKey pub = wg::PublicKeyOf(key);
  std::string underlay, tunnel;  // addresses
};

class TwoNamespaces : public ::testing::Test {
 protected:
  void Start(const wg::NoisePresharedKey& psk, std::string keylog = "") {
    sides_[0].ns = nt::Netns::New("wg");
    sides_[1].ns = nt::Netns::New("wg");
    ASSERT_TRUE(sides_[0].ns && sides_[1].ns);
    nt::Veth(sides_[0].ns.get(), "wa", "10.77.0.1/24", sides_[1].ns.get(), "wb", "10.77.0.2/24");
    for (int i = 0; i < 2; i++) {
      Side& s = sides_[i];
      s.underlay = i == 0 ? "10.77.0.1" : "10.77.0.2";
      s.tunnel = i == 0 ? "10.99.0.1" : "10.99.0.2";
      s.ns->RunIn([&] {
        auto t = wireguard::tun::CreateTUNWithRequestedGUID("wgt0", nullptr, 1420);
        ASSERT_TRUE(t) << t.error().String();
        s.tun = std::move(*t);
      });
      ASSERT_TRUE(s.tun);
      s.ns->MustRun("ip addr add " + s.tunnel + "/24 dev wgt0 && ip link set wgt0 mtu 1420 up");
      s.bind = std::make_unique<UDPBind>();
      wg::Logger log;
      log.Verbosef = [this, i](std::string_view f, std::span<const types::logger::Arg> args) {
        if (i != 1) return;
        std::string out;
        base::fmt_detail::Format(out, f, args, nullptr);
        std::lock_guard lock(logMu_);
        logs_.push_back(std::move(out));
      };
      log.Errorf = [](std::string_view f, std::span<const types::logger::Arg> args) {
        std::string out;
        base::fmt_detail::Format(out, f, args, nullptr);
        fprintf(stderr, "device error: %s\n", out.c_str());
      };
      s.dev = wg::NewDevice(*s.tun, *s.bind, log);
      ASSERT_FALSE(s.dev->SetPrivateKey(s.key));
    }
    for (int i = 0; i < 2; i++) {
      Side& s = sides_[i];
      Side& o = sides_[1 - i];
      s.dev->SetPeerLookupFunc(
          [&s, &o, psk](const wg::NoisePublicKey& k) -> std::optional<wg::NewPeerConfig> {
            if (k != o.pub) return std::nullopt;
            wg::NewPeerConfig c;
            base::netip::Prefix p;
            EXPECT_FALSE(p.UnmarshalText(o.tunnel + "/32"));
            c.AllowedIPs = {p};
            c.PresharedKey = psk;
            c.Endpoint = *s.bind->ParseEndpoint(o.underlay + ":" + std::to_string(o.bind->Port()));
            return c;
          });
      base::netip::Addr other;
      EXPECT_FALSE(other.UnmarshalText(o.tunnel));
      s.dev->SetPeerByIPPacketFunc(
          [other, &o](const base::netip::Addr&, const base::netip::Addr& dst,
                      std::span<const uint8_t>) -> std::optional<wg::NoisePublicKey> {
            if (dst == other) return o.pub;
            return std::nullopt;
          });
      if (i == 0 && !keylog.empty()) {
        s.dev->keyLogForTesting = [keylog](const wg::Device::SessionKeys& k) {
          std::ofstream f(keylog, std::ios::app);
          f << "LOCAL_STATIC_PRIVATE_KEY = " << B64(k.localStaticPrivate.Bytes()) << "\n"
            << "REMOTE_STATIC_PUBLIC_KEY = " << B64(k.remoteStatic) << "\n"
            << "LOCAL_EPHEMERAL_PRIVATE_KEY = " << B64(k.localEphemeral.Bytes()) << "\n"
            << "PRESHARED_KEY = " << B64(k.presharedKey.Bytes()) << "\n";
        };
      }
      s.ns->RunIn([&] { ASSERT_FALSE(s.dev->Up()); });
    }
  }
  void TearDown() override {
    for (auto& s : sides_) {
      if (s.dev) s.dev->Close();
      s.dev.reset();
    }
  }
  int CountLogged(std::string_view needle) {
    std::lock_guard lock(logMu_);
    int n = 0;
    for (auto& l : logs_) n += l.find(needle) != std::string::npos;
    return n;
  }
  Side sides_[2];
  std::mutex logMu_;  // guards logs_ (the responder's log lines)
  std::vector<std::string> logs_;
};

TEST_F(TwoNamespaces, PingAndIperfThroughTheTunnel) {
  LK_NETTEST_REQUIRE_ROOT();
  for (bool withPSK : {false, true}) {
    SCOPED_TRACE(withPSK ? "psk" : "no psk");
    TearDown();
    wg::NoisePresharedKey psk;
    if (withPSK) base::crypto::RandomBytes(psk.MutableBytes());
    Start(psk);
    if (HasFatalFailure()) return;
    auto [rc, out] = sides_[0].ns->Run("ping -c 3 -i 0.2 -W 2 10.99.0.2");
    EXPECT_EQ(rc, 0) << out;
    if (withPSK) continue;
    auto server = sides_[1].ns->Start("iperf3 -s -B 10.99.0.2 -p 5201");
    for (const char* args : {"", "-R", "-u -b 100M"}) {
      // The server opens its listening socket again after each run: wait for it every time.
      ASSERT_TRUE(nt::Eventually(
          [&] { return sides_[1].ns->Run("ss -ltn | grep -q :5201").first == 0; },
          5 * base::Second));
      // The server listens again a moment before it takes the next test: a control connection
      // that comes too soon is reset, and is tried again (at most three times).
      int rc2 = 1;
      std::string out2;
      for (int attempt = 0; attempt < 3 && rc2 != 0; attempt++) {
        std::tie(rc2, out2) = sides_[0].ns->Run(
            std::string("timeout 20 iperf3 -c 10.99.0.2 -p 5201 -t 1 ") + args);
        if (rc2 != 0 && out2.find("unable to receive control message") == std::string::npos) break;
        if (rc2 != 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      EXPECT_EQ(rc2, 0) << args << "\n" << out2;
    }
    server->Stop();
  }
}

TEST_F(TwoNamespaces, DissectorChecksHandshakeAndDecrypts) {
  LK_NETTEST_REQUIRE_ROOT();
  if (nt::Shell("command -v tshark").first != 0) GTEST_SKIP() << "tshark not installed";
  std::string keylog = ::testing::TmpDir() + "/wg-keylog-" + std::to_string(getpid());
  std::remove(keylog.c_str());
  wg::NoisePresharedKey psk;
  base::crypto::RandomBytes(psk.MutableBytes());
  Start(psk, keylog);
  if (HasFatalFailure()) return;
  auto cap = nt::Capture::Start(*sides_[0].ns, "wa", "udp");
  ASSERT_TRUE(cap);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto [rc, out] = sides_[0].ns->Run("ping -c 2 -i 0.2 -W 2 10.99.0.2");
  EXPECT_EQ(rc, 0) << out;
  std::string pcap = cap->Stop();
  std::string tshark =
      "tshark -r " + pcap + " -o wg.keylog_file:" + keylog +
      " -o wg.dissect_packet:TRUE -d udp.port==" + std::to_string(sides_[0].bind->Port()) +
      ",wg -d udp.port==" + std::to_string(sides_[1].bind->Port()) + ",wg ";
  auto [r1, hs] = nt::Shell(tshark + "-Y 'wg.handshake_ok == 1' -T fields -e wg.type");
  EXPECT_EQ(r1, 0) << hs;
  // The dissector marks the response once it has verified the whole handshake from the key log.
  EXPECT_NE(hs.find("\n2\n"), std::string::npos) << "no verified handshake:\n" << hs;
  auto [r2, rcv] = nt::Shell(tshark + "-Y 'wg.type == 1' -T fields -e wg.receiver_pubkey");
  EXPECT_NE(rcv.find(B64(sides_[1].pub)), std::string::npos) << rcv;
  auto [r3, icmp] = nt::Shell(tshark + "-Y 'wg.type == 4 && icmp.type == 8' -T fields -e ip.dst");
  EXPECT_NE(icmp.find("10.99.0.2"), std::string::npos) << "inner ICMP not decrypted:\n" << icmp;
  std::remove(keylog.c_str());
}

// The kernel's TCP super-packets, split as the device reads them, cross whole: a file keeps its
// sha256, tshark, decrypting the capture from the key log, finds every inner IP and TCP checksum
// good, and the sender never sends a segment again.
TEST_F(TwoNamespaces, SplitSuperPacketsCrossIntact) {
  LK_NETTEST_REQUIRE_ROOT();
  if (nt::Shell("command -v tshark && command -v socat").first != 0) {
    GTEST_SKIP() << "tshark or socat not installed";
  }
  const std::string keylog = ::testing::TmpDir() + "/wg-keylog-split-" + std::to_string(getpid());
  const std::string file = ::testing::TmpDir() + "/wg-split-" + std::to_string(getpid());
  auto cleanup =
      base::Defer([&] { nt::Shell("rm -f " + keylog + " " + file + " " + file + ".got"); });
  Start({}, keylog);
  if (HasFatalFailure()) return;
  // Datagrams leave the veth one by one, so the capture holds each WireGuard message.
  sides_[0].ns->MustRun("ip link set dev wa gso_max_segs 1");
  auto cap = nt::Capture::Start(*sides_[0].ns, "wa", "udp");
  ASSERT_TRUE(cap);
  auto [prc, pout] = sides_[0].ns->Run("ping -c 2 -i 0.2 -W 2 10.99.0.2");
  ASSERT_EQ(prc, 0) << pout;
  nt::Shell("head -c 1000000 /dev/urandom > " + file);
  auto sink = sides_[1].ns->Start(
      "timeout 20 socat -u TCP-LISTEN:7070,bind=10.99.0.2 SYSTEM:'sha256sum > " + file + ".got'");
  ASSERT_TRUE(nt::Eventually(
      [&] { return sides_[1].ns->Run("ss -ltn | grep -q :7070").first == 0; }, 5 * base::Second));
  sides_[0].ns->MustRun("timeout 20 socat -u FILE:" + file + " TCP:10.99.0.2:7070");
  EXPECT_TRUE(nt::Eventually([&] { return !sink->Running(); }, 10 * base::Second));
  const std::string want = nt::Shell("sha256sum < " + file).second;
  EXPECT_TRUE(nt::Eventually([&] { return nt::Shell("cat " + file + ".got").second == want; },
                             10 * base::Second));
  const std::string pcap = cap->Stop();
  const std::string tshark = "tshark -r " + pcap + " -o wg.keylog_file:" + keylog +
                             " -o wg.dissect_packet:TRUE -o ip.check_checksum:TRUE"
                             " -o tcp.check_checksum:TRUE -d udp.port==" +
                             std::to_string(sides_[1].bind->Port()) + ",wg ";
  // The inner packets' checksum statuses (the last of each field: the outer UDP checksum of a
  // sent datagram is left to the device).
  auto [trc, tcp] = nt::Shell(tshark +
                              "-Y 'wg.type == 4 && ip.dst == 10.99.0.2 && tcp.len > 0' -T fields"
                              " -E separator=, -E occurrence=l -e ip.checksum.status"
                              " -e tcp.checksum.status 2>/dev/null | sort | uniq -c");
  // Every segment arrived whole: the receiver's TCP found no bad checksum, and the sender sent
  // hardly any again (a split that cut segments wrong would have it resend most; a loaded machine
  // may drop a datagram or two between the namespaces). The capture itself may miss packets under
  // load, the counters do not.
  auto counter = [&](int side, const char* name) {
    auto [rc, out] =
        sides_[side].ns->Run(base::Sprintf("nstat -asz %s | awk '/%s/ {print $2}'", name, name));
    return rc == 0 && !out.empty() ? std::stol(out) : -1L;
  };
  EXPECT_EQ(counter(1, "TcpInCsumErrors"), 0) << "segments arrived with bad checksums";
  const long retrans = counter(0, "TcpRetransSegs");
  EXPECT_GE(retrans, 0);
  EXPECT_LE(retrans, 3) << "segments sent again";
  ::unlink(pcap.c_str());
  EXPECT_EQ(trc, 0);
  int segments = 0;
  EXPECT_EQ(std::sscanf(tcp.c_str(), "%d 1,1\n", &segments), 1) << tcp;
  EXPECT_EQ(tcp.find('\n'), tcp.size() - 1) << "a checksum is not good:\n" << tcp;
  EXPECT_GT(segments, 100) << "the file's segments were not decrypted:\n" << tcp;
}

// A flood from other sources, with MACs computed by Python's keyed BLAKE2s: every cookie reply
// opens with PyNaCl's XChaCha20-Poly1305; a bad MAC1 draws nothing; a valid MAC2 draws no cookie
// and meets the rate limit of 4 per source; a real peer completes its handshake via the cookie.
TEST_F(TwoNamespaces, CookiesUnderFlood) {
  LK_NETTEST_REQUIRE_ROOT();
  Start({});
  if (HasFatalFailure()) return;
  sides_[0].ns->MustRun(
      "ip addr add 10.77.0.101/24 dev wa && ip addr add 10.77.0.102/24 dev wa && "
      "ip addr add 10.77.0.103/24 dev wa");
  const std::string floodOut = ::testing::TmpDir() + "/wg-flood-" + std::to_string(getpid());
  std::string script = std::string(LK_TESTDATA) + "/cookie_flood.py";
  auto flood =
      sides_[0].ns->Start("/usr/bin/python3 " + script + " " + B64(sides_[1].pub) + " 10.77.0.2 " +
                          std::to_string(sides_[1].bind->Port()) + " 8 > " + floodOut + " 2>&1");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The real peer, during the flood: its first initiation draws a cookie, the retry 5 s later
  // carries MAC2.
  auto [rc, out] = sides_[0].ns->Run("ping -c 1 -W 12 10.99.0.2");
  EXPECT_EQ(rc, 0) << out;
  ASSERT_TRUE(nt::Eventually(
      [&] {
        return flood->Output().find("have_cookie") != std::string::npos ||
               nt::Shell("grep -q have_cookie " + floodOut).first == 0;
      },
      20 * base::Second))
      << nt::Shell("cat " + floodOut).second;
  auto [r2, json] = nt::Shell("cat " + floodOut);
  std::remove(floodOut.c_str());
  EXPECT_NE(json.find("\"failed\": 0,"), std::string::npos) << json;
  EXPECT_EQ(json.find("\"opened\": 0,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"bad_mac1_replies\": 0,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"mac2_replies\": 0,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"have_cookie\": true"), std::string::npos) << json;
  // Of each burst of 10 with MAC2 about 4 pass the limiter (all 10 while the flood lets up) and
  // fail as invalid initiations; the rest are refused silently.
  int sent = 0;
  if (size_t at = json.find("\"mac2_sent\": "); at != std::string::npos)
    sent = std::atoi(json.c_str() + at + 13);
  int passed = CountLogged("Received invalid initiation message from 10.77.0.103");
  EXPECT_GT(sent, 0) << json;
  EXPECT_GT(passed, 0);
  EXPECT_LT(passed, sent * 3 / 4) << "sent " << sent;
  EXPECT_GT(CountLogged("Received packet with invalid mac1"), 0);
}

}  // namespace
}  // namespace testing::wgbind

namespace testing::wgbind {
namespace {

// Batches over loopback: equal-sized runs go out segmented and come back split into datagrams;
// a refused segmented send switches offload off, resends one by one and says so.
TEST(UDPBind, SegmentedSendsAndFallback) {
  UDPBind tx, rx;
  auto txOpen = tx.Open(0);
  auto rxOpen = rx.Open(0);
  ASSERT_TRUE(txOpen && rxOpen);
  auto ep = *tx.ParseEndpoint("127.0.0.1:" + std::to_string(rx.Port()));
  EXPECT_EQ(ep->DstToString(), "127.0.0.1:" + std::to_string(rx.Port()));
  std::vector<uint8_t> buf(131070);
  std::vector<wireguard::conn::ReceivedPacket> pkts(64);
  auto sendAndCheck = [&](int count, bool expectFallback) {
    std::vector<std::vector<uint8_t>> msgs;
    for (int i = 0; i < count; i++)
      msgs.push_back(std::vector<uint8_t>(8 + (i == count - 1 ? 100 : 1200), uint8_t(i)));
    std::vector<std::span<uint8_t>> spans(msgs.begin(), msgs.end());
    base::Error err = tx.Send(spans, ep, 8);
    if (expectFallback) {
      auto* gso = base::As<wireguard::conn::ErrUDPGSODisabled>(err);
      ASSERT_NE(gso, nullptr) << err.String();
      EXPECT_FALSE(gso->RetryErr);
      EXPECT_NE(err.String().find("disabled UDP GSO on"), std::string::npos);
    } else {
      ASSERT_FALSE(err) << err.String();
    }
    int seen = 0;
    while (seen < count) {
      auto r = rxOpen->fns[0](buf, pkts);
      ASSERT_FALSE(r.err) << r.err.String();
      for (int i = 0; i < r.n; i++, seen++) {
        auto b = pkts[size_t(i)].Bytes(buf);
        ASSERT_EQ(b.size(), seen == count - 1 ? 100u : 1200u);
        EXPECT_TRUE(std::all_of(b.begin(), b.end(), [&](uint8_t c) { return c == uint8_t(seen); }));
        EXPECT_EQ(pkts[size_t(i)].Endpoint->DstIP().String(), "127.0.0.1");
      }
    }
  };
  sendAndCheck(5, false);
  // More than one segmented message holds (64 KiB of payload) goes out as several.
  sendAndCheck(120, false);
  // A run of up to 65473 bytes goes out as one segmented message and comes back in one read: 45
  // tunnel-sized datagrams, and two that fill the limit exactly.
  for (auto [count, seg, last] : {std::tuple{45, 1452, 1452}, std::tuple{2, 32737, 32736}}) {
    SCOPED_TRACE(count);
    std::vector<std::vector<uint8_t>> msgs;
    for (int i = 0; i < count; i++)
      msgs.push_back(std::vector<uint8_t>(8 + size_t(i == count - 1 ? last : seg), uint8_t(i)));
    std::vector<std::span<uint8_t>> spans(msgs.begin(), msgs.end());
    ASSERT_FALSE(tx.Send(spans, ep, 8));
    auto r = rxOpen->fns[0](buf, pkts);
    ASSERT_FALSE(r.err) << r.err.String();
    ASSERT_EQ(r.n, count);
    EXPECT_EQ(pkts[size_t(count - 1)].Bytes(buf).size(), size_t(last));
  }
  EXPECT_TRUE(tx.GSOEnabled());
  tx.FailNextGSOForTesting();
  sendAndCheck(5, true);
  EXPECT_FALSE(tx.GSOEnabled());
  sendAndCheck(3, false);
  // Closing ends a blocked receive with the closed-connection error.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rx.Close();
  });
  auto r = rxOpen->fns[0](buf, pkts);
  closer.join();
  EXPECT_TRUE(base::Is(r.err, base::net::ErrClosed)) << r.err.String();
}

}  // namespace
}  // namespace testing::wgbind
