// The stack in its namespace behind a real TUN wrapper: packets cross both ways, and Close
// leaves no namespace, descriptor or thread behind.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/ipstack/packet.h"
#include "base/json/json.h"
#include "base/net/net.h"
#include "larkcfg/filter.h"
#include "lkweb/varz/varz.h"
#include "net/lkaddr/lkaddr.h"
#include "proxymap/proxymap.h"
#include "testing/nettest/nettest.h"
#include "wgengine/filter/filter.h"
#include "wgengine/filter/rules.h"
#include "wgengine/netstack/gro/gro.h"
#include "wgengine/netstack/netstack.h"
#include "wgengine/netstack/testdns_test.h"
#include "winapi/knownfolders.h"
#include "winapi/testutil_test.h"

namespace wgengine::netstack {
namespace roottest {

using base::netip::AddrPort;
using base::netip::MustParseAddr;
using Bytes = std::vector<uint8_t>;

AddrPort AP(const char* s) { return *base::netip::ParseAddrPort(s); }

// The host side of the tunnel: reads hand out what Feed queued, writes are kept.
class hostDevice final : public wireguard::tun::Device {
 public:
  wireguard::tun::IoResult Read(std::span<uint8_t> buf,
                                std::span<wireguard::tun::ReadPacket> pkts) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !reads_.empty(); });
    if (reads_.empty()) return {0, base::io::ErrEOF};
    Bytes p = std::move(reads_.front());
    reads_.pop_front();
    std::memcpy(buf.data() + 64, p.data(), p.size());
    pkts[0] = {64, std::ptrdiff_t(p.size())};
    return {1, nullptr};
  }
  wireguard::tun::IoResult Write(std::span<const std::span<uint8_t>> bufs, int offset,
                                 std::span<const uint8_t> = {}) override {
    std::lock_guard lock(mu_);
    for (auto b : bufs) written_.emplace_back(b.begin() + offset, b.end());
    cv_.notify_all();
    return {int(bufs.size()), nullptr};
  }
  int BatchSize() override { return 1; }
  base::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    events_.Close();
    return nullptr;
  }
  base::Chan<wireguard::tun::Event> Events() override { return events_; }
  base::Result<int> MTU() override { return 1280; }
  base::Result<std::string> Name() override { return std::string("host0"); }

  void Feed(Bytes p) {
    std::lock_guard lock(mu_);
    reads_.push_back(std::move(p));
    cv_.notify_all();
  }
  // The first written packet for which want holds, within 5 s.
  std::optional<Bytes> WaitWritten(const std::function<bool(const Bytes&)>& want) {
    std::unique_lock lock(mu_);
    std::optional<Bytes> got;
    cv_.wait_for(lock, std::chrono::seconds(5), [&] {
      for (auto& w : written_)
        if (want(w)) {
          got = w;
          return true;
        }
      return false;
    });
    return got;
  }

 private:
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::deque<Bytes> reads_;
  std::vector<Bytes> written_;
  bool closed_ = false;
  base::Chan<wireguard::tun::Event> events_{size_t{0}};
};

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, uint16_t(v >> 16));
  put16(p + 2, uint16_t(v));
}

// An IPv4 UDP or TCP packet with its sums filled in.
Bytes v4(uint8_t proto, const AddrPort& src, const AddrPort& dst, std::string_view payload,
         uint8_t flags = 0, uint32_t seq = 0, uint32_t ack = 0, uint16_t id = 0) {
  const size_t tl = proto == 6 ? 20 : 8;
  Bytes b(20 + tl + payload.size());
  b[0] = 0x45;
  put16(&b[2], uint16_t(b.size()));
  put16(&b[4], id);
  b[8] = 64;
  b[9] = proto;
  std::memcpy(&b[12], src.Addr().AsSlice().data(), 4);
  std::memcpy(&b[16], dst.Addr().AsSlice().data(), 4);
  uint8_t* t = &b[20];
  put16(t, src.Port());
  put16(t + 2, dst.Port());
  if (proto == 6) {
    put32(t + 4, seq);
    put32(t + 8, ack);
    t[12] = 0x50;
    t[13] = flags;
    put16(t + 14, 65535);
  } else {
    put16(t + 4, uint16_t(tl + payload.size()));
  }
  std::memcpy(t + tl, payload.data(), payload.size());
  put16(&b[10], base::ipstack::ChecksumFinish(base::ipstack::ChecksumAdd({b.data(), 20}, 0)));
  base::ipstack::FlowKey k;
  k.family = 4;
  std::memcpy(k.src, &b[12], 4);
  std::memcpy(k.dst, &b[16], 4);
  const uint32_t len = uint32_t(b.size() - 20);
  put16(t + (proto == 6 ? 16 : 6), base::ipstack::ChecksumFinish(base::ipstack::ChecksumAdd(
                                       {t, len}, base::ipstack::PseudoHeaderSum(k, proto, len))));
  return b;
}

// An IPv6 UDP packet with its sum filled in.
Bytes v6udp(const AddrPort& src, const AddrPort& dst, std::string_view payload) {
  Bytes b(48 + payload.size());
  b[0] = 0x60;
  put16(&b[4], uint16_t(8 + payload.size()));
  b[6] = 17;
  b[7] = 64;
  std::memcpy(&b[8], src.Addr().AsSlice().data(), 16);
  std::memcpy(&b[24], dst.Addr().AsSlice().data(), 16);
  put16(&b[40], src.Port());
  put16(&b[42], dst.Port());
  put16(&b[44], uint16_t(8 + payload.size()));
  std::memcpy(&b[48], payload.data(), payload.size());
  base::ipstack::FlowKey k;
  k.family = 6;
  std::memcpy(k.src, &b[8], 16);
  std::memcpy(k.dst, &b[24], 16);
  const uint32_t len = uint32_t(b.size() - 40);
  put16(&b[46], base::ipstack::ChecksumFinish(base::ipstack::ChecksumAdd(
                    {&b[40], len}, base::ipstack::PseudoHeaderSum(k, 17, len))));
  return b;
}

std::shared_ptr<wgengine::filter::Filter> allowAll() {
  std::vector<base::netip::Prefix> local = {*base::netip::ParsePrefix("100.64.0.1/32")};
  std::vector<larkcfg::FilterRule> rules;
  EXPECT_EQ(
      base::json::Unmarshal(
          R"([{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]}])", rules),
      nullptr);
  auto ms = wgengine::filter::MatchesFromFilterRules(rules).first.value();
  return wgengine::filter::Filter::New(ms, nullptr, local, {}, nullptr, {});
}

int countDir(const char* path) {
  int n = 0;
  if (DIR* d = opendir(path)) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}

// The process's threads, less the shared worker pool's, which grows and shrinks by itself.
int countThreads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (!name.starts_with("pool-")) n++;
    }
    closedir(d);
  }
  return n;
}

// The names of the process's threads, for a failure message.
std::string threadNames() {
  std::string out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      out += name + " ";
    }
    closedir(d);
  }
  return out;
}

// Placeholders for the references Create only holds.
template <class T>
std::shared_ptr<T> held() {
  static char dummy;
  return std::shared_ptr<T>(std::shared_ptr<void>(), reinterpret_cast<T*>(&dummy));
}

struct Rig {
  testdns::DNS dns;  // answers quad-100
  hostDevice* dev = nullptr;
  std::shared_ptr<net::lktun::Wrapper> tun;
  proxymap::Mapper pm;
  std::shared_ptr<Impl> ns;
  std::atomic<bool> stop{false};
  std::mutex mu;  // guards toWG
  std::condition_variable cv;
  std::vector<Bytes> toWG;
  std::thread reader;

  Rig() {
    auto d = std::make_unique<hostDevice>();
    dev = d.get();
    tun = net::lktun::Wrapper::Wrap({}, std::move(d), nullptr, nullptr);
    tun->SetFilter(allowAll());
    auto r = Create([](std::string_view, std::span<const types::logger::Arg>) {}, tun,
                    held<wgengine::Engine>(), held<wgengine::magicsock::Conn>(),
                    held<net::lkdial::Dialer>(), dns.m, &pm);
    if (!r) {
      ADD_FAILURE() << "Create: " << r.error().String();
      return;
    }
    ns = *r;
    ns->ProcessLocalIPs = true;
    larkcfg::Node n;
    EXPECT_EQ(base::json::Unmarshal(R"({"ID":1,"Addresses":["100.64.0.1/32"]})", n), nullptr);
    auto nm = std::make_shared<types::netmap::NetworkMap>();
    nm->SelfNode = larkcfg::NodeView(std::make_shared<const larkcfg::Node>(n));
    ns->UpdateNetstackIPs(nm);
    EXPECT_EQ(ns->Start(std::any()), nullptr);
    tun->Start();
    // What the wrapper would hand WireGuard.
    reader = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      std::vector<wireguard::tun::ReadPacket> pkts(64);
      while (!stop) {
        auto r = tun->Read(buf, pkts);
        if (r.err && r.n == 0) return;
        std::lock_guard lock(mu);
        for (int i = 0; i < r.n; i++)
          toWG.emplace_back(buf.begin() + pkts[i].Offset,
                            buf.begin() + pkts[i].Offset + pkts[i].Size);
        cv.notify_all();
      }
    });
  }
  ~Rig() {
    if (ns) ns->Close();
    stop = true;
    tun->Close();
    if (reader.joinable()) reader.join();
  }
  // The first packet toward WireGuard to dst, within 5 s.
  std::optional<Bytes> ToWG(const AddrPort& dst) {
    std::unique_lock lock(mu);
    std::optional<Bytes> got;
    cv.wait_for(lock, std::chrono::seconds(5), [&] {
      for (auto& p : toWG) {
        net::packet::Parsed q;
        Bytes c = p;
        q.Decode(c);
        if (q.Dst == dst) {
          got = p;
          return true;
        }
      }
      return false;
    });
    return got;
  }
  // Hands pkt to the wrapper as if WireGuard had decrypted it.
  void FromWG(Bytes pkt) {
    Bytes buf(16 + pkt.size());
    std::memcpy(buf.data() + 16, pkt.data(), pkt.size());
    std::span<uint8_t> one[1] = {buf};
    auto r = tun->Write(one, 16);
    EXPECT_EQ(r.err, nullptr);
  }
};

TEST(Stack, DialsCrossBothWays) {
  LK_NETTEST_REQUIRE_ROOT();
  Rig rig;
  ASSERT_TRUE(rig.ns);
  auto ctx = base::Background();

  // UDP: the datagram leaves from the node's address; the peer's answer reaches the socket.
  auto u = rig.ns->DialContextUDP(ctx, AP("100.64.0.2:9999"));
  ASSERT_TRUE(u) << u.error().String();
  ASSERT_EQ((*u)->Write(std::span<const uint8_t>((const uint8_t*)"hello", 5)).err, nullptr);
  auto out = rig.ToWG(AP("100.64.0.2:9999"));
  ASSERT_TRUE(out) << "no datagram toward WireGuard";
  net::packet::Parsed q;
  q.Decode(*out);
  EXPECT_EQ(q.Src.Addr(), MustParseAddr("100.64.0.1"));
  auto pl = q.Payload();
  EXPECT_EQ(std::string(pl.begin(), pl.end()), "hello");
  rig.FromWG(v4(17, AP("100.64.0.2:9999"), q.Src, "world"));
  (*u)->SetReadDeadline(base::Now().Add(5 * base::Second));
  uint8_t buf[64];
  auto r = (*u)->Read(buf);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(std::string((char*)buf, r.n), "world");

  // Fragments: the stack checks the reassembled datagram's sum itself, so a damaged datagram
  // that arrives in fragments is dropped and an intact one delivered.
  auto fragments = [&](std::string_view payload, bool damage, uint16_t id) {
    Bytes whole = v4(17, AP("100.64.0.2:9999"), q.Src, payload);
    if (damage) whole[26] ^= 0x5A;
    std::vector<Bytes> out;
    // Two fragments, the second at byte 80 (nearer ones are refused as overlapping the header).
    for (size_t at = 20; at < whole.size(); at += 80) {
      const size_t n = std::min<size_t>(80, whole.size() - at);
      Bytes f(whole.begin(), whole.begin() + 20);
      f.insert(f.end(), whole.begin() + ptrdiff_t(at), whole.begin() + ptrdiff_t(at + n));
      put16(&f[2], uint16_t(f.size()));
      put16(&f[4], id);
      put16(&f[6], uint16_t((at + n < whole.size() ? 0x2000 : 0) | ((at - 20) / 8)));
      put16(&f[10], 0);
      put16(&f[10], base::ipstack::ChecksumFinish(base::ipstack::ChecksumAdd({f.data(), 20}, 0)));
      out.push_back(f);
    }
    return out;
  };
  const std::string damaged(120, 'd'), intact(120, 'i');
  for (auto& f : fragments(damaged, true, 7)) rig.FromWG(f);
  for (auto& f : fragments(intact, false, 8)) rig.FromWG(f);
  uint8_t big[256];
  r = (*u)->Read(big);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(std::string((char*)big, r.n), intact);

  // TCP: the SYN goes out from the node's address; our SYN-ACK completes the dial, and data
  // follows.
  base::Result<std::unique_ptr<base::net::Conn>> t = base::Unexpected(base::NewError("none"));
  std::thread dial([&] { t = rig.ns->DialContextTCP(ctx, AP("100.64.0.3:80")); });
  auto syn = rig.ToWG(AP("100.64.0.3:80"));
  if (!syn) {
    dial.detach();
    FAIL() << "no SYN toward WireGuard";
  }
  net::packet::Parsed s;
  s.Decode(*syn);
  EXPECT_EQ(s.TCPFlags & 0x12, 0x02);
  EXPECT_EQ(s.Src.Addr(), MustParseAddr("100.64.0.1"));
  const uint32_t iss = uint32_t(be16(&(*syn)[24])) << 16 | be16(&(*syn)[26]);
  rig.FromWG(v4(6, AP("100.64.0.3:80"), s.Src, "", 0x12, 5000, iss + 1));
  dial.join();
  ASSERT_TRUE(t) << t.error().String();
  EXPECT_EQ((*t)->RemoteAddr().IP, AP("100.64.0.3:80"));
  auto& conn = **t;

  // Out: what the stack sends in bulk reaches WireGuard as packets of at most the MTU.
  const std::string bulk(5000, 'b');  // within the first window (MSS 536: no option was sent)
  ASSERT_EQ(conn.Write(std::span<const uint8_t>((const uint8_t*)bulk.data(), bulk.size())).err,
            nullptr);
  size_t sent = 0;
  for (int i = 0; i < 500 && sent < bulk.size(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sent = 0;
    std::lock_guard lock(rig.mu);
    for (auto& p : rig.toWG) {
      Bytes c = p;
      net::packet::Parsed q;
      q.Decode(c);
      if (q.Dst != AP("100.64.0.3:80")) continue;
      EXPECT_LE(p.size(), 1280u);
      // Each segment is whole: its transport sum verifies.
      EXPECT_TRUE(gro::RXChecksumOffload(q).verified);
      sent += q.Payload().size();
    }
  }
  EXPECT_EQ(sent, bulk.size());

  // In: consecutive segments of one TUN batch, coalesced into one write, arrive whole and in
  // order.
  std::string want;
  auto* batch = gro::GRO::Get(&rig.ns->Stack());
  for (int i = 0; i < 4; i++) {
    const std::string part(1000, char('k' + i));
    want += part;
    Bytes seg = v4(6, AP("100.64.0.3:80"), s.Src, part, 0x10, 5001 + 1000 * uint32_t(i), iss + 1,
                   uint16_t(100 + i));
    net::packet::Parsed p;
    p.Decode(seg);
    batch->Enqueue(p);
  }
  batch->Flush();
  conn.SetReadDeadline(base::Now().Add(5 * base::Second));
  std::string got(want.size(), 0);
  auto rr = base::io::ReadFull(conn, std::span((uint8_t*)got.data(), got.size()));
  EXPECT_EQ(rr.err, nullptr);
  EXPECT_EQ(got, want);
}

// A DNS query for a.ts.example. (type A) with the given ID.
std::string AQuery(uint16_t id) {
  std::string q = {char(id >> 8), char(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  q += std::string(
      "\x01"
      "a"
      "\x02"
      "ts"
      "\x07"
      "example",
      13);
  q += std::string("\x00\x00\x01\x00\x01", 5);
  return q;
}

TEST(Stack, HostPathAndQuad100) {
  LK_NETTEST_REQUIRE_ROOT();
  Rig rig;
  ASSERT_TRUE(rig.ns);
  // A host query to quad-100 enters the stack, is answered there, and the answer goes to the
  // host through the TUN device, not to WireGuard.
  const uint8_t want[4] = {100, 64, 0, 1};
  auto answered = [&](const Bytes& p, size_t ipLen, uint16_t id) {
    if (p.size() < ipLen + 8 + 12 || p[ipLen + 8] != uint8_t(id >> 8) ||
        p[ipLen + 9] != uint8_t(id))
      return false;
    return std::search(p.begin() + ipLen + 8, p.end(), want, want + 4) != p.end();
  };
  rig.dev->Feed(v4(17, AP("100.64.0.1:5353"), AP("100.100.100.100:53"), AQuery(0x4141)));
  auto got = rig.dev->WaitWritten([&](const Bytes& p) {
    return p.size() > 20 && p[0] >> 4 == 4 && p[9] == 17 && p[12] == 100 && p[13] == 100 &&
           p[14] == 100 && p[15] == 100 && answered(p, 20, 0x4141);
  });
  ASSERT_TRUE(got) << "no answer from quad-100 written toward the host";

  // The same for the IPv6 quad-100 address.
  rig.dev->Feed(
      v6udp(AP("[fd7a:115c:a1e0::1]:5353"), AP("[fd7a:115c:a1e0::53]:53"), AQuery(0x4242)));
  got = rig.dev->WaitWritten([&](const Bytes& p) {
    return p.size() > 40 && p[0] >> 4 == 6 && p[6] == 17 && answered(p, 40, 0x4242);
  });
  ASSERT_TRUE(got) << "no answer from the IPv6 quad-100 address written toward the host";
}

// A local client's connects to quad-100 past the bound of handshakes in flight per client are
// refused with a reset that reaches the client through the host's side of the tunnel (not
// WireGuard, where no peer takes it), sent from the reader's own thread without waiting; the
// stack goes on answering the host.
TEST(Stack, RefusalsOfALocalClientReachIt) {
  LK_NETTEST_REQUIRE_ROOT();
  Rig rig;
  ASSERT_TRUE(rig.ns);
  // None of these handshakes completes (the host never answers the SYN-ACKs): the first ones
  // stay in flight, the last ones are refused.
  const int n = maxInFlightConnectionAttemptsPerClient() + 8;
  for (int i = 0; i < n; i++) {
    rig.dev->Feed(v4(6, base::netip::AddrPortFrom(MustParseAddr("100.64.0.1"), uint16_t(20000 + i)),
                     AP("100.100.100.100:53"), "", 0x02, 1000));
  }
  const uint16_t last = uint16_t(20000 + n - 1);
  auto reset = rig.dev->WaitWritten([&](const Bytes& p) {
    return p.size() >= 40 && p[9] == 6 && p[12] == 100 && p[15] == 100 && be16(&p[22]) == last &&
           (p[33] & 0x04);
  });
  EXPECT_TRUE(reset) << "no reset of the last connect written toward the host";
  rig.dev->Feed(v4(17, AP("100.64.0.1:5353"), AP("100.100.100.100:53"), AQuery(0x4343)));
  EXPECT_TRUE(rig.dev->WaitWritten([&](const Bytes& p) {
    return p.size() > 30 && p[9] == 17 && be16(&p[20]) == 53 && p[28] == 0x43 && p[29] == 0x43;
  })) << "quad-100 stopped answering the host";
}

TEST(Stack, CloseLeavesNothingBehind) {
  LK_NETTEST_REQUIRE_ROOT();
  // A first rig warms what lives for the process (pools, the clock service, ASan's threads).
  { Rig warm; }
  const int fds = countDir("/proc/self/fd"), threads = countThreads();
  pid_t helper = 0;
  {
    Rig rig;
    ASSERT_TRUE(rig.ns);
    helper = rig.ns->Stack().HelperPid();
    auto u = rig.ns->DialContextUDP(base::Background(), AP("100.64.0.2:9999"));
    ASSERT_TRUE(u);
    // Queue packets that nobody takes before Close.
    for (int i = 0; i < 50; i++)
      (void)(*u)->Write(std::span<const uint8_t>((const uint8_t*)"x", 1));
  }
  for (int i = 0; i < 200 && (kill(helper, 0) == 0 || countThreads() > threads); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(kill(helper, 0), 0) << "the namespace's helper outlived Close";
  EXPECT_EQ(countDir("/proc/self/fd"), fds);
  EXPECT_EQ(countThreads(), threads) << threadNames();
}

// Close waits for a coalescing batch that may still deliver into the stack: its Flush comes
// from the thread handling the TUN batch, after Close began.
TEST(LinkEndpoint, CloseWaitsForBatchesInFlight) {
  LK_NETTEST_REQUIRE_ROOT();
  auto s = base::ipstack::Stack::New(base::ipstack::Options{}, nullptr);
  ASSERT_TRUE(s) << s.error().String();
  linkEndpoint ep(1280, 1, [](const PacketBuffer&) { return outboundQueueWireGuard; });
  ep.Attach(s->get());
  Bytes b = v4(6, AP("100.64.0.2:4000"), AP("100.64.0.1:22"), "x", 0x10);
  net::packet::Parsed p;
  p.Decode(b);
  net::lktun::GRO* batch = ep.gro(p, nullptr);
  ASSERT_NE(batch, nullptr);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    ep.Close();
    closed = true;
  });
  // Longer than Close takes otherwise (its reader wakes within 100 ms).
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(closed) << "Close returned while a batch could still deliver";
  batch->Flush();
  closer.join();
  EXPECT_TRUE(closed);
}

// The metrics page's text of the "netstack" set.
std::string promText(metrics::Set& set) {
  std::string out;
  lkweb::varz::WritePromVar(out, "", "netstack", set);
  return out;
}

TEST(Stack, ExpVarPassesPromtool) {
  LK_NETTEST_REQUIRE_ROOT();
  Rig rig;
  ASSERT_TRUE(rig.ns);
  auto set = rig.ns->ExpVar();
  const std::string text = promText(*set);
  for (const char* line : {"netstack_tcp_forward_in_flight_limit 768\n",
                           "netstack_tcp_forward_in_flight_per_client_limit 512\n",
                           "netstack_tcp_forward_in_flight 0\n",
                           "netstack_tcp_forward_in_flight_per_client_limit_reached 0\n",
                           "# TYPE netstack_tcp_forward_max_in_flight_per_client_drop counter\n",
                           "# TYPE netstack_tcp_retransmits counter\n",
                           "# TYPE netstack_tcp_current_established gauge\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  std::string file = ::testing::TempDir() + "/netstack_metrics.txt";
  std::ofstream(file) << text;
  FILE* p = popen(("timeout 60 promtool check metrics < " + file + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string lint;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) lint.append(buf, n);
  const int rc = pclose(p);
  // Exit 3: lint findings only (no help text, counter names without "_total"); a text that
  // does not parse exits 1 with "error while linting".
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_TRUE(WEXITSTATUS(rc) == 0 || WEXITSTATUS(rc) == 3) << lint;
  EXPECT_EQ(lint.find("error while linting"), std::string::npos) << lint;
}

// The user-space ping runs the System folder's ping program and reads its Windows lines, for
// IPv4 and for IPv6, whose replies show no byte count and no TTL.
TEST(UserPing, ThroughThePingProgram) {
  LK_NETTEST_REQUIRE_ROOT();
  winapi::testutil::ScopedRoot root;
  ASSERT_FALSE(root.path().empty());
  ASSERT_TRUE(winapi::testutil::InstallSystemProgram(LK_BINDIR, "ping"));
  EXPECT_EQ(sendOutboundUserPing(MustParseAddr("127.0.0.1"), 3 * base::Second), nullptr);
  EXPECT_EQ(sendOutboundUserPing(MustParseAddr("::1"), 3 * base::Second), nullptr);
}

TEST(Stack, CreateArguments) {
  LK_NETTEST_REQUIRE_ROOT();
  auto tun = net::lktun::Wrapper::Wrap({}, net::lktun::NewFake(), nullptr, nullptr);
  std::shared_ptr<net::lktun::Wrapper> w(std::move(tun));
  proxymap::Mapper pm;
  types::logger::Logf logf([](std::string_view, std::span<const types::logger::Arg>) {});
  struct Case {
    const char* name;
    bool mc, tun, logf, e, pm, dialer;
    const char* want;  // "" for success
  } cases[] = {
      {"all present, no DNS manager", true, true, true, true, true, true, ""},
      {"no magic socket", false, true, true, true, true, true, "nil magicsock.Conn"},
      {"no magic socket and no logger: the first wins", false, true, false, true, true, true,
       "nil magicsock.Conn"},
      {"no TUN wrapper", true, false, true, true, true, true, "nil tundev"},
      {"no logger", true, true, false, true, true, true, "nil logger"},
      {"no engine", true, true, true, false, true, true, "nil Engine"},
      {"no proxy mapper", true, true, true, true, false, true, "nil proxymap.Mapper"},
      {"no dialer", true, true, true, true, true, false, "nil Dialer"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r =
        Create(c.logf ? logf : types::logger::Logf(), c.tun ? w : nullptr,
               c.e ? held<wgengine::Engine>() : nullptr,
               c.mc ? held<wgengine::magicsock::Conn>() : nullptr,
               c.dialer ? held<net::lkdial::Dialer>() : nullptr, nullptr, c.pm ? &pm : nullptr);
    if (*c.want == 0) {
      ASSERT_TRUE(r) << r.error().String();
      (*r)->Close();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().String(), c.want);
    }
  }
}

}  // namespace roottest
}  // namespace wgengine::netstack
