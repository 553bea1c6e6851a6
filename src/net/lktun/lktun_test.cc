#include "net/lktun/lktun.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/io/io.h"
#include "base/netip/netip.h"
#include "larkcfg/filter.h"
#include "net/lkaddr/lkaddr.h"
#include "net/lktun/lktun_internal.h"
#include "net/packet/allocs_test.h"
#include "net/packet/checksum/checksum.h"
#include "net/packet/pytool_test.h"
#include "types/logger/capture_test.h"
#include "wgengine/filter/rules.h"
#include "wireguard/tun/coalesce.h"
#include "wireguard/tun/native.h"
#include "wireguard/tun/offload.h"

namespace net::lktun {
namespace {

using base::netip::Addr;
using base::netip::MustParseAddr;
using net::packet::Parsed;
namespace ipp = types::ipproto;
namespace pkt = net::packet;

// A device the test drives: Read hands out queued batches (or returns empty when interrupted),
// Write records what reaches the system.
class TestDevice final : public wireguard::tun::Device, public wireguard::tun::ReadInterrupter {
 public:
  IoResult Read(std::span<uint8_t> buf, std::span<ReadPacket> pkts) override {
    readers_.fetch_add(1);
    {
      std::lock_guard lock(mu_);
      readThreads_.insert(std::this_thread::get_id());
    }
    std::optional<std::vector<std::vector<uint8_t>>> batch;
    bool woken = false;
    base::Select(base::Recv(reads_,
                            [&](std::vector<std::vector<uint8_t>> b, bool ok) {
                              if (ok) batch = std::move(b);
                            }),
                 base::Recv(wake_, [&] { woken = true; }));
    readers_.fetch_sub(1);
    if (woken) return {0, nullptr};
    if (!batch) return {0, base::io::ErrEOF};
    int n = 0;
    size_t at = 64;
    for (auto& p : *batch) {
      if (size_t(n) >= pkts.size() || at + p.size() > buf.size()) break;
      std::memcpy(buf.data() + at, p.data(), p.size());
      pkts[size_t(n++)] = {std::ptrdiff_t(at), std::ptrdiff_t(p.size())};
      at += p.size() + 64;
    }
    return {n, nullptr};
  }
  IoResult Write(std::span<const std::span<uint8_t>> bufs, int offset,
                 std::span<const uint8_t> verified = {}) override {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < bufs.size(); i++) {
      written_.emplace_back(bufs[i].begin() + offset, bufs[i].end());
      marks_.push_back(verified.size() == bufs.size() ? int(verified[i]) : -1);
    }
    return {int(bufs.size()), nullptr};
  }
  void InterruptRead() override { wake_.TrySend({}); }
  int BatchSize() override { return 8; }
  base::Error Close() override {
    once_.Do([this] {
      reads_.Close();
      events_.Close();
    });
    return nullptr;
  }
  base::Chan<wireguard::tun::Event> Events() override { return events_; }
  base::Result<int> MTU() override { return 1280; }
  base::Result<std::string> Name() override { return std::string("test0"); }

  void Feed(std::vector<std::vector<uint8_t>> batch) { reads_.Send(std::move(batch)); }
  std::vector<std::vector<uint8_t>> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  // The checksum mark each written packet came with; -1 when its write had none.
  std::vector<int> Marks() {
    std::lock_guard lock(mu_);
    return marks_;
  }
  // The threads that called Read so far.
  std::set<std::thread::id> ReadThreads() {
    std::lock_guard lock(mu_);
    return readThreads_;
  }
  // Whether a Read is blocked in the device now.
  bool Reading() const { return readers_.load() > 0; }
  base::Chan<wireguard::tun::Event> events_{size_t{0}};

 private:
  base::Chan<std::vector<std::vector<uint8_t>>> reads_{4};
  base::Chan<std::monostate> wake_{1};
  std::atomic<int> readers_{0};
  std::mutex mu_;  // guards written_, marks_ and readThreads_
  std::vector<std::vector<uint8_t>> written_;
  std::vector<int> marks_;
  std::set<std::thread::id> readThreads_;
  base::Once once_;
};

// The same device without the wake, so the wrapper must poll it from a thread of its own.
class PolledDevice final : public wireguard::tun::Device {
 public:
  explicit PolledDevice(std::unique_ptr<TestDevice> d) : d_(std::move(d)) {}
  IoResult Read(std::span<uint8_t> buf, std::span<ReadPacket> pkts) override {
    return d_->Read(buf, pkts);
  }
  IoResult Write(std::span<const std::span<uint8_t>> bufs, int offset,
                 std::span<const uint8_t> verified = {}) override {
    return d_->Write(bufs, offset, verified);
  }
  int BatchSize() override { return d_->BatchSize(); }
  base::Error Close() override { return d_->Close(); }
  base::Chan<wireguard::tun::Event> Events() override { return d_->Events(); }
  base::Result<int> MTU() override { return d_->MTU(); }
  base::Result<std::string> Name() override { return d_->Name(); }

 private:
  std::unique_ptr<TestDevice> d_;
};

const Addr kMe = MustParseAddr("100.64.0.1"), kPeer = MustParseAddr("100.64.0.2"),
           kOther = MustParseAddr("100.64.0.3");

std::vector<uint8_t> Transport(uint16_t sport, uint16_t dport, uint8_t flags, size_t extra = 0) {
  std::vector<uint8_t> t(20 + extra, 0);
  t[0] = uint8_t(sport >> 8), t[1] = uint8_t(sport), t[2] = uint8_t(dport >> 8),
  t[3] = uint8_t(dport);
  t[12] = 0x50;
  t[13] = flags;
  return t;
}

std::vector<uint8_t> IP(ipp::Proto proto, Addr src, Addr dst, std::vector<uint8_t> payload,
                        uint16_t ipid = 0) {
  if (src.Is4()) {
    pkt::IP4Header h;
    h.IPProto = proto, h.Src = src, h.Dst = dst, h.IPID = ipid;
    return pkt::Generate(h, payload);
  }
  pkt::IP6Header h;
  h.IPProto = proto, h.Src = src, h.Dst = dst;
  return pkt::Generate(h, payload);
}

std::vector<uint8_t> Echo(Addr src, Addr dst, uint8_t code = 0) {
  std::vector<uint8_t> body = {0, 7, 0, 9, 'd', 'a', 't', 'a'};
  if (src.Is4()) {
    pkt::ICMP4Header h;
    h.Src = src, h.Dst = dst, h.Type = pkt::ICMP4EchoRequest, h.Code = code, h.IPID = 0x1234;
    return pkt::Generate(h, body);
  }
  pkt::ICMP6Header h;
  h.Src = src, h.Dst = dst, h.Type = pkt::ICMP6EchoRequest, h.Code = code;
  return pkt::Generate(h, body);
}

std::shared_ptr<wgengine::filter::Filter> AllowFrom(std::string_view src, bool shieldsUp = false) {
  std::vector<base::netip::Prefix> local = {*base::netip::ParsePrefix("100.64.0.1/32"),
                                            *base::netip::ParsePrefix("fd7a:115c:a1e0::1/128")};
  if (shieldsUp) return wgengine::filter::Filter::NewShieldsUpFilter(local, {}, nullptr, {});
  std::vector<larkcfg::FilterRule> rules;
  std::string json = std::string(R"([{"SrcIPs":[")") + std::string(src) +
                     R"("],"DstPorts":[{"IP":"*","Ports":{"First":22,"Last":22}}]}])";
  EXPECT_EQ(base::json::Unmarshal(json, rules), nullptr);
  auto ms = wgengine::filter::MatchesFromFilterRules(rules).first.value();
  return wgengine::filter::Filter::New(ms, nullptr, local, {}, nullptr, {});
}

wireguard::tun::PeerKey KeyBytes(uint8_t b) {
  wireguard::tun::PeerKey k;
  k.fill(b);
  return k;
}

class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = std::make_unique<TestDevice>();
    dev = d.get();
    bus = util::eventbus::New();
    w = Wrapper::Wrap(log.Logf(), std::move(d), &reg, bus);
    w->Start();
    buf.resize(4096);
    pkts.resize(8);
  }
  void TearDown() override {
    w->Close();
    bus->Close();
  }
  // One Read after feeding batch; the packets it returns.
  std::vector<std::vector<uint8_t>> ReadBatch(std::vector<std::vector<uint8_t>> batch,
                                              base::Error* err = nullptr) {
    dev->Feed(std::move(batch));
    return ReadNext(err);
  }
  std::vector<std::vector<uint8_t>> ReadNext(base::Error* err = nullptr) {
    auto r = w->Read(buf, pkts);
    if (err) *err = r.err;
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < r.n; i++) {
      out.emplace_back(buf.begin() + pkts[size_t(i)].Offset,
                       buf.begin() + pkts[size_t(i)].Offset + pkts[size_t(i)].Size);
    }
    return out;
  }
  // Writes one packet from peer key k (with 16 bytes of headroom); the count kept.
  int WriteFrom(const wireguard::tun::PeerKey& k, const std::vector<uint8_t>& p) {
    std::vector<uint8_t> b(16 + p.size());
    std::copy(p.begin(), p.end(), b.begin() + 16);
    std::span<uint8_t> one[1] = {b};
    return w->WriteFromPeer(k, one, 16).n;
  }

  types::logger::testing::Capture log;
  util::usermetric::Registry reg;
  std::shared_ptr<util::eventbus::Bus> bus;
  TestDevice* dev = nullptr;
  std::unique_ptr<Wrapper> w;
  std::vector<uint8_t> buf;
  std::vector<ReadPacket> pkts;
};

// Echo requests to the service addresses are answered by the wrapper itself, towards the
// system, with identifier, sequence and data echoed and the IP identification inverted.
TEST_F(WrapperTest, ServiceAddressPings) {
  w->SetFilter(AllowFrom("*"));
  auto got =
      ReadBatch({Echo(kMe, net::lkaddr::LarkspireServiceIP()),
                 Echo(MustParseAddr("fd7a:115c:a1e0::1"), net::lkaddr::LarkspireServiceIPv6()),
                 Echo(kMe, net::lkaddr::LarkspireServiceIP(), 1)});
  ASSERT_EQ(got.size(), 1u) << "only the request with a nonzero code goes on to WireGuard";
  auto written = dev->Written();
  ASSERT_EQ(written.size(), 2u);
  Parsed r4, r6;
  r4.Decode(written[0]);
  r6.Decode(written[1]);
  EXPECT_TRUE(r4.IsEchoResponse());
  EXPECT_EQ(r4.Src.Addr(), net::lkaddr::LarkspireServiceIP());
  EXPECT_EQ(r4.Dst.Addr(), kMe);
  EXPECT_EQ(r4.IP4Header().IPID, 0xEDCB);
  EXPECT_EQ(std::vector<uint8_t>(written[0].begin() + 24, written[0].end()),
            (std::vector<uint8_t>{0, 7, 0, 9, 'd', 'a', 't', 'a'}));
  EXPECT_TRUE(r6.IsEchoResponse());
  if (pkt::testing::HaveScapy()) {
    for (auto& v : pkt::testing::ScapyChecksums(written)) EXPECT_EQ(v, "ok");
  }
}

TEST_F(WrapperTest, OutboundBatchAndDrops) {
  auto a = IP(ipp::UDP, kMe, kPeer, Transport(1, 2, 0));
  auto lkmp = IP(ipp::LKMP, kMe, kPeer, {'p', 1, 2, 3, 4, 5, 6, 7, 8});
  // No filter installed: everything that reaches the filter step is dropped.
  const int64_t dropsBefore = CounterValue("lktun_out_to_wg_drop");
  EXPECT_TRUE(ReadBatch({a}).empty());
  EXPECT_EQ(CounterValue("lktun_out_to_wg_drop"), dropsBefore + 1);

  w->SetFilter(AllowFrom("*"));
  const int64_t lkmpBefore = CounterValue("lktun_out_to_wg_drop_lkmp");
  auto b = IP(ipp::UDP, kMe, kPeer, Transport(3, 4, 0));
  auto c = IP(ipp::UDP, kMe, kPeer, Transport(5, 6, 0));
  dev->Feed({a, lkmp, b, c});
  auto r = w->Read(buf, pkts);
  ASSERT_EQ(r.n, 3);
  EXPECT_EQ(CounterValue("lktun_out_to_wg_drop_lkmp"), lkmpBefore + 1);
  // Entries locate packets 1, 3 and 4 at the offsets they had in the batch.
  EXPECT_EQ(pkts[0].Offset, 64);
  EXPECT_EQ(pkts[1].Offset, std::ptrdiff_t(64 + a.size() + 64 + lkmp.size() + 64));
  EXPECT_EQ(buf[size_t(pkts[2].Offset) + 21], 5);
}

TEST_F(WrapperTest, InjectOutbound) {
  EXPECT_EQ(w->InjectOutbound(std::vector<uint8_t>(1977, 0x45)).String(), "packet too big");
  EXPECT_EQ(w->InjectOutbound({}), nullptr);
  auto p = IP(ipp::UDP, kMe, kPeer, Transport(1, 2, 0, 1976 - 40));
  ASSERT_EQ(p.size(), 1976u);
  std::vector<std::vector<uint8_t>> got;
  std::thread::id readerID;
  std::thread reader([&] {
    readerID = std::this_thread::get_id();
    got = ReadNext();
  });
  // The reader waits inside the device itself; the injected packet wakes it.
  for (int i = 0; i < 500 && !dev->Reading(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(dev->Reading());
  EXPECT_EQ(w->InjectOutbound(p), nullptr);
  reader.join();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(pkts[0].Offset, 64);
  EXPECT_EQ(got[0], p);
  EXPECT_EQ(dev->ReadThreads(), std::set{readerID}) << "the device is read in the caller's thread";
}

// A stack buffer whose three parts do not fit the reader's buffer is an error, not a packet
// made of what happened to fit.
class FakeStackBuffer final : public StackPacketBuffer {
 public:
  FakeStackBuffer(std::vector<uint8_t> b, GSO o) : b_(std::move(b)), o_(o) {}
  std::span<const uint8_t> NetworkHeader() const override { return std::span(b_).first(20); }
  std::span<const uint8_t> TransportHeader() const override {
    return std::span(b_).subspan(20, 20);
  }
  std::span<const uint8_t> Data() const override { return std::span(b_).subspan(40); }
  GSO Options() const override { return o_; }

 private:
  std::vector<uint8_t> b_;
  GSO o_;
};

// Stack packets injected toward WireGuard and read back cost no allocation once warm: the queue's
// items are pooled (the stack's buffers are the stack's own pool; here they are made up front).
TEST_F(WrapperTest, InjectedStackBuffersAllocateNothingWhenSteady) {
  w->SetFilter(AllowFrom("*"));
  constexpr int kWarm = 100, kMeasured = 1000;
  auto seg = IP(ipp::TCP, kMe, kPeer, Transport(1, 2, pkt::TCPAck, 100));
  std::vector<StackPacketBufferPtr> bufs;
  for (int i = 0; i < kWarm + kMeasured; i++) {
    bufs.push_back(std::make_unique<FakeStackBuffer>(seg, StackPacketBuffer::GSO{}));
  }
  // Each side counts its own thread's allocations: a thread another test left winding down
  // under load may allocate meanwhile.
  using net::packet::testing::ThreadAllocations;
  long injectorAllocs = -1;
  std::thread injector([&] {
    long before = 0;
    for (size_t i = 0; i < bufs.size(); i++) {
      if (i == kWarm) before = ThreadAllocations();
      if (w->InjectOutboundPacketBuffer(std::move(bufs[i]))) return;
    }
    injectorAllocs = ThreadAllocations() - before;
  });
  long before = 0;
  int read = 0;
  for (; read < kWarm + kMeasured; read++) {
    if (read == kWarm) before = ThreadAllocations();
    auto r = w->Read(buf, pkts);
    if (r.n != 1) break;
  }
  const long readerAllocs = ThreadAllocations() - before;
  injector.join();
  ASSERT_EQ(read, kWarm + kMeasured);
  EXPECT_EQ(readerAllocs, 0);
  EXPECT_EQ(injectorAllocs, 0);
}

TEST_F(WrapperTest, InjectedStackBuffers) {
  w->SetFilter(AllowFrom("*"));
  auto big = IP(ipp::TCP, kMe, kPeer, Transport(1, 2, pkt::TCPAck, 1900));
  std::thread t([&] {
    EXPECT_EQ(w->InjectOutboundPacketBuffer(
                  std::make_unique<FakeStackBuffer>(big, StackPacketBuffer::GSO{})),
              nullptr);
  });
  std::vector<uint8_t> small(1024);
  auto r = w->Read(small, pkts);
  t.join();
  EXPECT_EQ(r.n, 0);
  EXPECT_NE(r.err, nullptr) << "a packet larger than the room left must not be cut";

  auto seg = IP(ipp::TCP, kMe, kPeer, Transport(1, 2, pkt::TCPAck, 100));
  std::thread t2([&] {
    StackPacketBuffer::GSO g;
    g.Type = 3;
    (void)w->InjectOutboundPacketBuffer(std::make_unique<FakeStackBuffer>(seg, g));
  });
  r = w->Read(buf, pkts);
  t2.join();
  EXPECT_EQ(r.n, 0);
  EXPECT_NE(r.err.String().find("unsupported GSO type 3"), std::string::npos) << r.err.String();

  // A stack TCP super-packet is split at the last step into MSS-sized segments.
  auto super = IP(ipp::TCP, kMe, kPeer, Transport(1, 2, pkt::TCPAck, 1000));
  std::thread t3([&] {
    StackPacketBuffer::GSO g;
    g.Type = 1, g.MSS = 400, g.L3HdrLen = 20, g.CsumOffset = 16;
    (void)w->InjectOutboundPacketBuffer(std::make_unique<FakeStackBuffer>(super, g));
  });
  r = w->Read(buf, pkts);
  t3.join();
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.n, 3);

  // A super-packet may exceed the largest plain packet; a plain packet that size may not.
  auto huge = IP(ipp::TCP, kMe, kPeer, Transport(1, 2, pkt::TCPAck, 3000));
  StackPacketBuffer::GSO g4;
  g4.Type = 1, g4.MSS = 1000, g4.L3HdrLen = 20, g4.CsumOffset = 16;
  EXPECT_EQ(w->InjectOutboundPacketBuffer(
                 std::make_unique<FakeStackBuffer>(huge, StackPacketBuffer::GSO{}))
                .String(),
            "packet too big");
  base::Error hugeErr;
  std::atomic<bool> returned{false};
  std::thread t4([&] {
    hugeErr = w->InjectOutboundPacketBuffer(std::make_unique<FakeStackBuffer>(huge, g4));
    returned = true;
  });
  // A refusal returns at once; a queued packet waits for the Read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (returned && hugeErr) {
    t4.join();
    FAIL() << "super-packet refused: " << hugeErr.String();
  }
  r = w->Read(buf, pkts);
  t4.join();
  ASSERT_EQ(hugeErr, nullptr);
  EXPECT_EQ(r.err, nullptr);
  ASSERT_EQ(r.n, 3);
  for (int i = 0; i < 3; i++) EXPECT_EQ(pkts[size_t(i)].Size, 1040);

  // A TCP packet without data and MSS 0 needs no split; with data it is refused.
  StackPacketBuffer::GSO g0;
  g0.Type = 1, g0.L3HdrLen = 20;
  auto bare = IP(ipp::TCP, kMe, kPeer, Transport(1, 2, pkt::TCPAck));
  auto opts = stackGSOToTunGSO(bare, g0);
  ASSERT_TRUE(opts.has_value());
  EXPECT_EQ(opts->HdrLen, 40);
  EXPECT_EQ(opts->GSOType, wireguard::tun::GSOType::GSONone);
  bare.push_back(0);
  EXPECT_FALSE(stackGSOToTunGSO(bare, g0).has_value());
}

// The batch the netstack's inbound hook hands back is flushed once after the write, also when
// the hook took the packets with a drop verdict (the batch holds them).
TEST_F(WrapperTest, HookBatchFlushedOnce) {
  struct CountingGRO final : GRO {
    int flushes = 0;
    void Flush() override { flushes++; }
  } batch;
  w->SetFilter(AllowFrom("*"));
  w->PostFilterPacketInboundFromWireGuard = [&](Parsed&, Wrapper&, GRO*) {
    return std::pair<Response, GRO*>{Response::DropSilently, &batch};
  };
  std::vector<std::vector<uint8_t>> bufs;
  for (int i = 0; i < 2; i++) {
    bufs.emplace_back(16, 0);
    auto p = IP(ipp::TCP, kPeer, kMe, Transport(1, 22, pkt::TCPAck, 10));
    bufs.back().insert(bufs.back().end(), p.begin(), p.end());
  }
  std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
  EXPECT_EQ(w->WriteFromPeer(KeyBytes(2), spans, 16).n, 0);
  EXPECT_EQ(batch.flushes, 1);
}

TEST_F(WrapperTest, InboundPingAndPong) {
  w->SetFilter(AllowFrom("*"));
  w->PeerAPIPort = [](const Addr& a) -> std::optional<uint16_t> {
    if (a == kMe) return 8080;
    return std::nullopt;
  };
  std::vector<pkt::LKMPPongReply> pongs;
  w->OnLKMPPongReceived = [&](const pkt::LKMPPongReply& r) { pongs.push_back(r); };
  std::vector<uint8_t> pong;
  std::thread reader([&] {
    auto got = ReadNext();
    if (got.size() == 1) pong = got[0];
  });
  EXPECT_EQ(WriteFrom(KeyBytes(2), IP(ipp::LKMP, kPeer, kMe, {'p', 1, 2, 3, 4, 5, 6, 7, 8}, 0x10)),
            0);
  reader.join();
  Parsed p;
  p.Decode(pong);
  auto reply = p.AsLKMPPong();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Data[7], 8);
  EXPECT_EQ(reply->PeerAPIPort, 8080);
  EXPECT_EQ(p.Dst.Addr(), kPeer);
  EXPECT_EQ(p.IP4Header().IPID, 0xFFEF);
  EXPECT_TRUE(dev->Written().empty()) << "the ping never reaches the system";

  // A pong goes to the callback and then meets the filter.
  EXPECT_EQ(WriteFrom(KeyBytes(2), IP(ipp::LKMP, kPeer, kMe, {'o', 1, 2, 3, 4, 5, 6, 7, 8, 0, 0})),
            1);
  EXPECT_EQ(pongs.size(), 1u);
}

// An advertisement is taken only from the peer that owns the address it claims; a peer routing
// for others (an exit node, a subnet router) cannot speak for them.
TEST_F(WrapperTest, DiscoAdvertisementsNeedTheOwningPeer) {
  auto sub = bus->Client("test");
  std::mutex mu;
  std::vector<DiscoKeyAdvertisement> got;
  auto s = util::eventbus::SubscribeFunc<DiscoKeyAdvertisement>(sub, [&](DiscoKeyAdvertisement a) {
    std::lock_guard lock(mu);
    got.push_back(a);
  });
  const auto owner = types::key::NodePublicFromRaw32(KeyBytes(2));
  w->Peers.PeerOwnsIP = [&](const types::key::NodePublic& k, const Addr& a) {
    return k == owner && a == kPeer;
  };
  std::vector<uint8_t> ad(33, 9);
  ad[0] = 'a';
  std::vector<uint8_t> zero(33, 0);
  zero[0] = 'a';
  auto fromPeer = IP(ipp::LKMP, kPeer, kMe, ad);
  EXPECT_EQ(WriteFrom(KeyBytes(3), fromPeer), 0) << "forged by another peer";
  EXPECT_EQ(WriteFrom(KeyBytes(2), IP(ipp::LKMP, kPeer, kMe, zero)), 0);
  std::span<uint8_t> none[1] = {fromPeer};
  EXPECT_EQ(w->Write(none, 0).n, 0) << "no peer named: nothing is credited";
  EXPECT_EQ(WriteFrom(KeyBytes(2), fromPeer), 0);
  for (int i = 0; i < 200; i++) {
    {
      std::lock_guard lock(mu);
      if (!got.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Src, kPeer);
  EXPECT_EQ(got[0].Key, types::key::DiscoPublicFromRaw32(std::span(ad).subspan(1)));
}

// A reject speaks for the flow's destination, so only the peer that carries it counts.
TEST_F(WrapperTest, RejectsNeedThePeerForTheDestination) {
  w->SetFilter(AllowFrom("*"));
  const auto router = types::key::NodePublicFromRaw32(KeyBytes(7));
  w->Peers.PeerForIP = [&](const Addr& a) -> std::optional<types::key::NodePublic> {
    if (a == kOther) return router;
    return std::nullopt;
  };
  int transit = 0;
  w->OnUnmappedTransitIPMessage = [&](const pkt::LarkspireRejectedHeader&) { transit++; };
  auto rej = IP(ipp::LKMP, kOther, kMe, {'!', 6, 'T', 0x9c, 0x40, 0, 22});
  EXPECT_EQ(WriteFrom(KeyBytes(8), rej), 0);
  EXPECT_EQ(transit, 0) << "a reject from a peer that does not carry the destination";
  WriteFrom(KeyBytes(7), rej);
  EXPECT_EQ(transit, 1);
}

// The peer-API SYN rule opens the node's own peer API whatever the rules, shields up or the
// jailed filter say (the peer API checks its callers itself); other refused IPv4 SYNs are answered
// with a reject.
TEST_F(WrapperTest, PeerAPIRuleAndRejects) {
  w->PeerAPIPort = [](const Addr&) -> std::optional<uint16_t> { return 8080; };
  std::vector<ConnRejectEvent> events;
  w->SetConnRejectCallback([&](const ConnRejectEvent& e) { events.push_back(e); });
  auto synAPI = IP(ipp::TCP, kPeer, kMe, Transport(40000, 8080, pkt::TCPSyn));
  auto synOther = IP(ipp::TCP, kPeer, kMe, Transport(40000, 9999, pkt::TCPSyn));
  // Writes synAPI; a refusal queues a reject, taken here so that later writes do not wait on it.
  auto apiAccepted = [&] {
    if (WriteFrom(KeyBytes(2), synAPI) == 1) return true;
    (void)ReadNext();
    return false;
  };
  // Writes synOther, which the filter refuses, and returns the reject it queued for the peer.
  auto refusedReject = [&]() -> std::optional<pkt::LarkspireRejectedHeader> {
    std::vector<uint8_t> rejectPkt;
    std::thread reader([&] {
      auto got = ReadNext();
      if (got.size() == 1) rejectPkt = got[0];
    });
    EXPECT_EQ(WriteFrom(KeyBytes(2), synOther), 0);
    reader.join();
    Parsed p;
    p.Decode(rejectPkt);
    return p.AsLarkspireRejectedHeader();
  };

  w->SetFilter(AllowFrom("10.9.9.9"));
  EXPECT_TRUE(apiAccepted());
  auto rj = refusedReject();
  ASSERT_TRUE(rj.has_value());
  EXPECT_EQ(rj->Reason, pkt::RejectedDueToACLs);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Reason, "acl");
  EXPECT_EQ(events[0].Source, "lkmp_sent");

  w->SetFilter(AllowFrom("", true));
  EXPECT_TRUE(apiAccepted()) << "shields up leaves the peer API reachable";
  rj = refusedReject();
  ASSERT_TRUE(rj.has_value());
  EXPECT_EQ(rj->Reason, pkt::RejectedDueToShieldsUp);
  EXPECT_EQ(events.back().Reason, "shields");

  // A jailed peer meets the jailed filter, and still reaches the peer API.
  w->SetFilter(AllowFrom("10.9.9.9"));
  w->SetJailedFilter(AllowFrom("10.9.9.9"));
  net::routemanager::TableBuilder tb;
  auto route = std::make_shared<net::routemanager::PeerRoute>();
  route->Jailed = true;
  tb.Insert(*base::netip::ParsePrefix("100.64.0.2/32"), *route);
  w->SetPeerRoutes(kMe, Addr(), tb.Build());
  EXPECT_TRUE(apiAccepted()) << "the jailed filter leaves the peer API reachable";
  EXPECT_TRUE(refusedReject().has_value());

  // IPv6 SYNs get no reject.
  w->SetPeerRoutes(Addr(), Addr(), nullptr);
  const size_t before = events.size();
  EXPECT_EQ(WriteFrom(KeyBytes(2),
                      IP(ipp::TCP, MustParseAddr("fd7a:115c:a1e0::2"),
                         MustParseAddr("fd7a:115c:a1e0::1"), Transport(1, 9999, pkt::TCPSyn))),
            0);
  EXPECT_EQ(events.size(), before);
}

TEST_F(WrapperTest, InboundInjectionAndCompaction) {
  std::vector<uint8_t> b(40);
  EXPECT_EQ(w->InjectInboundDirect(b, 15).String(), "offset smaller than WritePacketStartOffset");
  EXPECT_EQ(w->InjectInboundDirect(b, 41).String(), "offset larger than buffer length");
  EXPECT_EQ(w->InjectInboundDirect(b, 16), nullptr);
  EXPECT_EQ(w->InjectInboundCopy(std::vector<uint8_t>(1960, 0x45)), nullptr);
  EXPECT_EQ(w->InjectInboundCopy(std::vector<uint8_t>(1961, 0x45)).String(), "packet too big");

  w->SetFilter(AllowFrom("100.64.0.2"));
  std::vector<std::vector<uint8_t>> raw = {
      IP(ipp::TCP, kOther, kMe, Transport(1, 22, pkt::TCPSyn | 0x40)),  // SYN+ECE from a stranger
      IP(ipp::UDP, kOther, kMe, Transport(1, 2, 0)),
      IP(ipp::TCP, kPeer, kMe, Transport(1, 22, pkt::TCPSyn))};
  std::vector<std::vector<uint8_t>> bufs;
  for (auto& r : raw) {
    bufs.emplace_back(16, 0);
    bufs.back().insert(bufs.back().end(), r.begin(), r.end());
  }
  std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
  std::thread drain([&] { (void)ReadNext(); });  // the reject for the refused SYN
  auto res = w->WriteFromPeer(KeyBytes(2), spans, 16);
  drain.join();
  EXPECT_EQ(res.n, 1);
  ASSERT_FALSE(dev->Written().empty());
  EXPECT_EQ(dev->Written().back(), raw[2]);

  // InjectInboundPacketBuffer refuses what does not fit its scratch space.
  auto p = IP(ipp::UDP, kPeer, kMe, Transport(1, 2, 0, 200));
  std::vector<uint8_t> scratch(100);
  std::vector<ReadPacket> sp(4);
  std::vector<std::span<uint8_t>> sb(4);
  EXPECT_NE(w->InjectInboundPacketBuffer(
                std::make_unique<FakeStackBuffer>(p, StackPacketBuffer::GSO{}), scratch, sp, sb),
            nullptr);
  scratch.resize(1024);
  EXPECT_EQ(w->InjectInboundPacketBuffer(
                std::make_unique<FakeStackBuffer>(p, StackPacketBuffer::GSO{}), scratch, sp, sb),
            nullptr);
  EXPECT_EQ(dev->Written().back(), p);
}

// A peer route table in which the peer 100.64.0.2 is reached with masq as the node's address.
std::shared_ptr<const net::routemanager::Table> MasqTable(const Addr& masq) {
  net::routemanager::TableBuilder tb;
  net::routemanager::PeerRoute route;
  route.MasqAddr4 = masq;
  tb.Insert(*base::netip::ParsePrefix("100.64.0.2/32"), route);
  return tb.Build();
}

TEST_F(WrapperTest, PeerRoutesTranslate) {
  const Addr masq = MustParseAddr("100.99.0.1");
  auto table = MasqTable(masq);
  w->SetPeerRoutes(kMe, Addr(), table);
  w->SetPeerRoutes(kMe, Addr(), table);
  size_t logged = 0;
  {
    std::lock_guard lock(log.mu);
    for (auto& l : log.lines)
      logged += l.find("peer config: peerConfigTable{nativeAddr4: 100.64.0.1") != std::string::npos;
  }
  EXPECT_EQ(logged, 1u) << "the same arguments twice swap and log nothing";

  w->SetFilter(AllowFrom("*"));
  auto out = ReadBatch({IP(ipp::UDP, kMe, kPeer, Transport(5000, 53, 0, 4))});
  ASSERT_EQ(out.size(), 1u);
  Parsed p;
  p.Decode(out[0]);
  EXPECT_EQ(p.Src.Addr(), masq);
  // Not the node's own address: untouched.
  out = ReadBatch({IP(ipp::UDP, kOther, kPeer, Transport(5000, 53, 0, 4))});
  ASSERT_EQ(out.size(), 1u);
  p.Decode(out[0]);
  EXPECT_EQ(p.Src.Addr(), kOther);

  // Inbound to the masquerade address reaches the system addressed to the node, with the
  // capture showing the translation.
  std::vector<pkt::CaptureMeta> metas;
  w->InstallCaptureHook(
      [&](pkt::CapturePath path, base::Time, std::span<const uint8_t>, const pkt::CaptureMeta& m) {
        if (path == pkt::CapturePath::FromPeer) metas.push_back(m);
      });
  EXPECT_EQ(WriteFrom(KeyBytes(2), IP(ipp::UDP, kPeer, masq, Transport(53, 5000, 0, 4))), 1);
  auto w0 = dev->Written().back();
  p.Decode(w0);
  EXPECT_EQ(p.Dst.Addr(), kMe);
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_TRUE(metas[0].DidDNAT);
  EXPECT_EQ(metas[0].OriginalDst.Addr(), masq);
  if (pkt::testing::HaveScapy()) {
    EXPECT_EQ(pkt::testing::ScapyChecksums({out[0], w0}), (std::vector<std::string>{"ok", "ok"}));
  }
}

// A TCP segment from src to dst with valid checksums.
std::vector<uint8_t> ValidTCP(Addr src, Addr dst, uint16_t sport) {
  std::vector<uint8_t> p = IP(ipp::TCP, src, dst, Transport(sport, 22, 0x10, 8));
  std::span<uint8_t> t = std::span(p).subspan(20);
  const auto s = src.As4(), d = dst.As4();
  const uint16_t sum = uint16_t(~wireguard::tun::Checksum(
      t, wireguard::tun::PseudoHeaderChecksum64(6, s, d, uint16_t(t.size()))));
  t[16] = uint8_t(sum >> 8), t[17] = uint8_t(sum);
  return p;
}

// The checksum marks reach the device beside the packets kept, a packet whose address the
// wrapper rewrote keeping its mark (the rewrite keeps its checksums valid): in one write, or
// filtered first (writing nothing, the kept at the front with their marks) and then written.
TEST_F(WrapperTest, ChecksumMarksFollowTheKeptPackets) {
  const Addr masq = MustParseAddr("100.99.0.1");
  w->SetPeerRoutes(kMe, Addr(), MasqTable(masq));
  w->SetFilter(AllowFrom("*"));
  std::vector<std::vector<uint8_t>> pkts = {
      {1, 2, 3},  // shorter than the offset: dropped
      ValidTCP(kPeer, kMe, 5000),
      ValidTCP(kPeer, kMe, 5001),
      ValidTCP(kPeer, masq, 5002),
  };
  ASSERT_TRUE(wireguard::tun::TCPChecksumsVerified(pkts[3]));
  for (bool apart : {false, true}) {
    SCOPED_TRACE(apart ? "filtered apart" : "one write");
    std::vector<std::vector<uint8_t>> held;
    std::vector<std::span<uint8_t>> bufs;
    for (auto& p : pkts) {
      auto& b = held.emplace_back(p.size() < 16 ? 0 : 16, 0);
      b.insert(b.end(), p.begin(), p.end());
    }
    for (auto& b : held) bufs.emplace_back(b);
    std::vector<uint8_t> marks = {1, 0, 1, 1};
    const size_t before = dev->Written().size();
    if (apart) {
      ASSERT_EQ(w->FilterFromPeer(KeyBytes(2), bufs, 16, marks), 3);
      EXPECT_EQ(dev->Written().size(), before);
      EXPECT_EQ(bufs[0].data(), held[1].data());
      EXPECT_EQ(bufs[2].data(), held[3].data());
      EXPECT_EQ(std::vector<uint8_t>(marks.begin(), marks.begin() + 3),
                (std::vector<uint8_t>{0, 1, 1}));
      EXPECT_EQ(w->WriteFiltered(std::span(bufs).first(3), 16, std::span(marks).first(3)).n, 3);
    } else {
      EXPECT_EQ(w->WriteFromPeer(KeyBytes(2), bufs, 16, marks).n, 3);
    }
    const std::vector<int> got = dev->Marks();
    ASSERT_EQ(got.size(), before + 3);
    EXPECT_EQ(std::vector<int>(got.end() - 3, got.end()), (std::vector<int>{0, 1, 1}));
    ASSERT_EQ(dev->Written().size(), before + 3);
    Parsed p;
    p.Decode(dev->Written()[before + 2]);
    EXPECT_EQ(p.Dst.Addr(), kMe);
    EXPECT_TRUE(wireguard::tun::TCPChecksumsVerified(dev->Written()[before + 2]));
  }
}

TEST(Wrapper, LifecycleAndEvents) {
  auto d = std::make_unique<TestDevice>();
  auto* dev = d.get();
  types::logger::testing::Capture log;
  auto w = Wrapper::Wrap(log.Logf(), std::move(d), nullptr, nullptr);
  std::vector<uint8_t> buf(2048);
  std::vector<ReadPacket> pkts(8);
  std::atomic<bool> returned{false};
  base::Error err;
  std::thread reader([&] {
    err = w->Read(buf, pkts).err;
    returned = true;
  });
  std::thread events([&] { dev->events_.Send(wireguard::tun::EventUp); });
  EXPECT_EQ(w->EventsUpDown().Recv().value_or(0), wireguard::tun::EventUp);
  events.join();
  std::thread mtu([&] { dev->events_.Send(wireguard::tun::EventMTUUpdate); });
  EXPECT_EQ(w->Events().Recv().value_or(0), wireguard::tun::EventMTUUpdate);
  mtu.join();
  // The reader logs once it has waited a second for Start; a loaded machine may take longer.
  auto logged = [&] {
    std::lock_guard lock(log.mu);
    return !log.lines.empty();
  };
  for (int i = 0; i < 1000 && !logged(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(returned.load()) << "Read waits for Start";
  EXPECT_EQ(w->Close(), nullptr);
  reader.join();
  EXPECT_EQ(err, base::io::ErrEOF);
  EXPECT_EQ(w->Close(), nullptr);
  std::lock_guard lock(log.mu);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines[0], "lktun: awaiting Wrapper.Start call");
}

// A device that cannot be woken is read by the wrapper's own poller: batches keep their
// offsets and drops, and injected packets still get through.
TEST(Wrapper, DevicesWithoutAWakeArePolled) {
  auto d = std::make_unique<TestDevice>();
  auto* dev = d.get();
  auto w = Wrapper::Wrap({}, std::make_unique<PolledDevice>(std::move(d)), nullptr, nullptr);
  w->SetFilter(AllowFrom("*"));
  w->Start();
  std::vector<uint8_t> buf(4096);
  std::vector<ReadPacket> pkts(8);
  auto a = IP(ipp::UDP, kMe, kPeer, Transport(1, 2, 0));
  auto lkmp = IP(ipp::LKMP, kMe, kPeer, {'p', 1, 2, 3, 4, 5, 6, 7, 8});
  dev->Feed({a, lkmp, a});
  auto r = w->Read(buf, pkts);
  ASSERT_EQ(r.n, 2);
  EXPECT_EQ(pkts[1].Offset, std::ptrdiff_t(64 + a.size() + 64 + lkmp.size() + 64));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + pkts[1].Offset,
                                 buf.begin() + pkts[1].Offset + pkts[1].Size),
            a);
  EXPECT_EQ(dev->ReadThreads().count(std::this_thread::get_id()), 0u);

  auto p = IP(ipp::UDP, kMe, kPeer, Transport(7, 8, 0));
  std::thread t([&] { EXPECT_EQ(w->InjectOutbound(p), nullptr); });
  r = w->Read(buf, pkts);
  t.join();
  ASSERT_EQ(r.n, 1);
  EXPECT_EQ(buf[size_t(pkts[0].Offset) + 21], 7);
  w->Close();
  EXPECT_EQ(w->Read(buf, pkts).err, base::io::ErrEOF);
}

// The reader drains the outbound queue itself: what its own hooks inject must never wait for
// room there, nor for a lock that an outside injector holds while it waits. An outside injector
// waits for room; the reader's own answers beyond their queue are dropped and counted.
TEST(Wrapper, TheReaderNeverWaitsForItsOwnInjections) {
  for (bool polled : {false, true}) {
    SCOPED_TRACE(polled ? "polled device" : "device with a wake");
    auto d = std::make_unique<TestDevice>();
    auto* dev = d.get();
    std::unique_ptr<wireguard::tun::Device> inner;
    if (polled) {
      inner = std::make_unique<PolledDevice>(std::move(d));
    } else {
      inner = std::move(d);
    }
    auto w = Wrapper::Wrap({}, std::move(inner), nullptr, nullptr);
    w->SetFilter(AllowFrom("*"));
    const size_t answers = kNoWaitQueueLen + 5;
    w->PreFilterPacketOutboundToWireGuardEngineIntercept = [&](Parsed& p, Wrapper& t) {
      if (p.Dst.Port() == 9) {
        for (size_t i = 0; i < answers; i++)
          (void)t.InjectOutbound(IP(ipp::UDP, kMe, kPeer, Transport(10, 10, 0)));
      }
      return Response::Accept;
    };
    w->Start();
    // The outside injector fills the queue and waits with its next packets.
    std::thread outside([&] {
      for (int i = 0; i < 3; i++)
        EXPECT_EQ(w->InjectOutbound(IP(ipp::UDP, kMe, kPeer, Transport(11, 11, 0))), nullptr);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int64_t dropsBefore = CounterValue("lktun_out_to_wg_drop");
    dev->Feed({IP(ipp::UDP, kMe, kPeer, Transport(1, 9, 0))});
    std::atomic<bool> done{false};
    std::map<int, int> byPort;
    std::thread reader([&] {
      std::vector<uint8_t> buf(4096);
      std::vector<ReadPacket> pkts(8);
      // The batch, then the reader's answers that were queued and the outside injector's three.
      for (size_t i = 0; i < 1 + kNoWaitQueueLen + 3; i++) {
        auto r = w->Read(buf, pkts);
        if (r.err) break;
        for (int k = 0; k < r.n; k++) byPort[buf[size_t(pkts[size_t(k)].Offset) + 23]]++;
      }
      done = true;
    });
    for (int i = 0; i < 500 && !done; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done) << "Read waited for its own injection";
    w->Close();  // ends any wait left
    reader.join();
    outside.join();
    EXPECT_EQ(byPort, (std::map<int, int>{{9, 1}, {10, int(kNoWaitQueueLen)}, {11, 3}}));
    EXPECT_EQ(CounterValue("lktun_out_to_wg_drop") - dropsBefore, 5);
  }
}

TEST(Wrapper, FakeAndMTU) {
  auto f = NewFake();
  EXPECT_TRUE(IsFakeTun(*f));
  std::vector<uint8_t> a(30), b(30);
  std::span<uint8_t> two[2] = {a, b};
  EXPECT_EQ(f->Write(two, 0).n, 1);
  f->Close();
  EXPECT_EQ(f->Write(two, 0).err.String(), "device closed");
  EXPECT_EQ(DefaultTUNMTU(), 1280u);
  EXPECT_EQ(SafeWireMTU(), 1360u);
  EXPECT_EQ(New({}, "tap:foo").error().String(), "tap only works on Linux");
}

// The TUN layer names the adapters' tunnel type when the program starts, whatever order the
// libraries' static initialisers run in: the setting survives the default's own initialisation.
TEST(TunnelType, SetAtStartSurvivesTheDefault) {
  EXPECT_EQ(std::string(wireguard::tun::WintunTunnelType), "Brackwood");
}

}  // namespace
}  // namespace net::lktun
