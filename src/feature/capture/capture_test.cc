#include "feature/capture/capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/netip/netip.h"
#include "net/packet/packet.h"
#include "testing/tmpdir.h"

namespace feature::capture {
namespace {

using base::netip::MustParseAddr;
namespace pkt = net::packet;

class MemOutput final : public Output {
 public:
  base::io::IoResult Write(std::span<const uint8_t> p) override {
    std::lock_guard lock(mu);
    if (closed) return {0, base::NewError("closed")};
    data.insert(data.end(), p.begin(), p.end());
    return {p.size(), nullptr};
  }
  void Close() override {
    std::lock_guard lock(mu);
    closed = true;
  }
  std::vector<uint8_t> Data() {
    std::lock_guard lock(mu);
    return data;
  }
  std::mutex mu;
  std::vector<uint8_t> data;
  bool closed = false;
};

// A client that stops reading: its writes block until it is closed.
class StalledOutput final : public Output {
 public:
  base::io::IoResult Write(std::span<const uint8_t> p) override {
    if (++writes == 1) return {p.size(), nullptr};  // the global header
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return closed; });
    return {0, base::NewError("closed")};
  }
  void Close() override {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  std::atomic<int> writes{0};
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
};

std::vector<uint8_t> Packet84() {
  pkt::IP4Header h;
  h.IPProto = types::ipproto::UDP;
  h.Src = MustParseAddr("100.64.0.1"), h.Dst = MustParseAddr("100.64.0.2");
  std::vector<uint8_t> udp(64, 0);
  udp[0] = 0x13, udp[1] = 0x88, udp[3] = 53, udp[5] = 64;
  return pkt::Generate(h, udp);
}

bool WaitFor(const std::function<bool()>& pred) {
  for (int i = 0; i < 300; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

TEST(Sink, RecordsAndStream) {
  auto s = Sink::New();
  auto out = std::make_shared<MemOutput>();
  auto unregister = s->RegisterOutput(out);
  EXPECT_EQ(s->NumOutputs(), 1);
  auto p = Packet84();
  ASSERT_EQ(p.size(), 84u);
  const auto t = base::Time::UnixMicro(1'700'000'000'123'456);
  s->LogPacket(pkt::CapturePath::FromLocal, t, p, {});
  pkt::CaptureMeta dnat;
  dnat.DidDNAT = true;
  dnat.OriginalDst = base::netip::AddrPortFrom(MustParseAddr("100.99.0.1"), 53);
  s->LogPacket(pkt::CapturePath::FromPeer, t, p, dnat);
  ASSERT_TRUE(WaitFor([&] { return out->Data().size() >= 24 + 16 + 88 + 16 + 92; }));
  auto d = out->Data();
  EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.begin() + 24), GlobalHeader());
  auto le32 = [&](size_t at) {
    return uint32_t(d[at]) | d[at + 1] << 8 | d[at + 2] << 16 | uint32_t(d[at + 3]) << 24;
  };
  EXPECT_EQ(le32(24), 1'700'000'000u);
  EXPECT_EQ(le32(28), 123'456u);
  EXPECT_EQ(le32(32), 88u);
  EXPECT_EQ(d[40], 0);  // path 0
  EXPECT_EQ(d[42], 0);
  EXPECT_EQ(d[43], 0);
  const size_t r2 = 24 + 16 + 88;
  EXPECT_EQ(le32(r2 + 8), 92u);
  EXPECT_EQ(d[r2 + 16], 1);
  EXPECT_EQ(d[r2 + 18], 0);
  EXPECT_EQ(d[r2 + 19], 4);
  EXPECT_EQ(d[r2 + 20], 100);
  EXPECT_EQ(d[r2 + 21], 99);

  if (std::system("command -v capinfos >/dev/null && command -v tshark >/dev/null") != 0) {
    GTEST_SKIP() << "capinfos or tshark missing";
  }
  ::testing::TmpName path("lkcap-XXXXXX.pcap");
  int fd = mkstemps(path, 5);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, d.data(), d.size()), ssize_t(d.size()));
  ::close(fd);
  auto run = [](const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    if (f) pclose(f);
    return out;
  };
  auto info = run(std::string("capinfos -c -E ") + path + " 2>&1");
  EXPECT_NE(info.find("Number of packets:   2"), std::string::npos) << info;
  EXPECT_NE(info.find("USER 0"), std::string::npos) << info;
  auto fields = run(std::string("tshark -X lua_script:") + LK_TESTDATA + "/capture.lua -r " + path +
                    " -T fields -e lkcap.path -e lkcap.orig_dst -e ip.dst -e udp.dstport 2>&1");
  EXPECT_NE(fields.find("0\t\t100.64.0.2\t53"), std::string::npos) << fields;
  EXPECT_NE(fields.find("1\t64630001\t100.64.0.2\t53"), std::string::npos) << fields;
  ::unlink(path);

  unregister();
  EXPECT_EQ(s->NumOutputs(), 0);
  s->Close();
  auto late = std::make_shared<MemOutput>();
  s->RegisterOutput(late)();
  EXPECT_TRUE(late->Data().empty()) << "a closed sink writes nothing";
}

// The records of a capture stream after its global header: each one's path code, checked to be
// whole (its two lengths equal and inside the stream).
std::vector<int> Paths(const std::vector<uint8_t>& d, size_t recordLen) {
  std::vector<int> paths;
  size_t at = 24;
  while (at + 16 <= d.size()) {
    const uint32_t incl =
        d[at + 8] | d[at + 9] << 8 | d[at + 10] << 16 | uint32_t(d[at + 11]) << 24;
    const uint32_t orig =
        d[at + 12] | d[at + 13] << 8 | d[at + 14] << 16 | uint32_t(d[at + 15]) << 24;
    EXPECT_EQ(incl, orig);
    EXPECT_EQ(incl + 16, recordLen);
    if (at + 16 + incl > d.size() || incl != recordLen - 16) break;
    paths.push_back(d[at + 16] | d[at + 17] << 8);
    at += 16 + incl;
  }
  EXPECT_EQ(at, d.size()) << "a record was cut";
  return paths;
}

// A client that stops reading neither stalls the packet path nor the other clients: the records
// that do not fit in its ring are dropped for it alone, and it stays registered; once it reads
// again it gets whole records, from those that fitted on.
TEST(Sink, StalledOutputDropsRecordsAndStays) {
  auto p = Packet84();
  const size_t rec = 16 + 4 + p.size();
  auto s = Sink::New(3 * rec);
  auto stalled = std::make_shared<StalledOutput>();
  auto good = std::make_shared<MemOutput>();
  s->RegisterOutput(stalled);
  s->RegisterOutput(good);
  std::chrono::steady_clock::duration inLog{};
  // The good output is given time to take each record (however loaded the machine), while the
  // stalled one takes its first and then waits: far more records than any queue of its size
  // could hold, counted in bytes or in records.
  const int kPackets = 400;
  for (int i = 0; i < kPackets; i++) {
    auto t0 = std::chrono::steady_clock::now();
    s->LogPacket(pkt::CapturePath::FromLocal, base::Now(), p, {});
    inLog += std::chrono::steady_clock::now() - t0;
    const size_t want = 24 + size_t(i + 1) * rec;
    for (int j = 0; j < 3000 && good->Data().size() < want; j++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(good->Data().size(), want) << i;
  }
  EXPECT_LT(inLog, std::chrono::seconds(5)) << "a stalled output must not hold up the packet path";
  EXPECT_EQ(s->NumOutputs(), 2) << "a slow output loses records, not its stream";
  EXPECT_EQ(Paths(good->Data(), rec).size(), size_t(kPackets));
  {
    std::lock_guard lock(stalled->mu);
    EXPECT_FALSE(stalled->closed);
  }
  s->Close();
  {
    std::lock_guard lock(stalled->mu);
    EXPECT_TRUE(stalled->closed);
  }
  EXPECT_TRUE(s->WaitCh().TryRecv() == std::nullopt);
}

// A reader slower than the packets gets a valid stream of whole records with gaps: those that
// came while its ring was full are missing, the later ones are there.
TEST(Sink, SlowOutputGetsWholeRecordsWithGaps) {
  class SlowOutput final : public Output {
   public:
    base::io::IoResult Write(std::span<const uint8_t> p) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::lock_guard lock(mu);
      data.insert(data.end(), p.begin(), p.end());
      return {p.size(), nullptr};
    }
    std::mutex mu;
    std::vector<uint8_t> data;
  };
  auto p = Packet84();
  const size_t rec = 16 + 4 + p.size();
  // Room for two records and a half: appends wrap around the ring's end.
  auto s = Sink::New(rec * 5 / 2);
  auto slow = std::make_shared<SlowOutput>();
  s->RegisterOutput(slow);
  for (int i = 0; i < 200; i++) {
    s->LogPacket(i < 199 ? pkt::CapturePath::FromLocal : pkt::CapturePath::SynthesizedToPeer,
                 base::Now(), p, {});
  }
  // A record fits again once the writer has taken what waits.
  auto lastPath = [&] {
    std::lock_guard lock(slow->mu);
    const auto& d = slow->data;
    return d.size() >= 24 + rec ? d[d.size() - rec + 16] : -1;
  };
  ASSERT_TRUE(WaitFor([&] {
    s->LogPacket(pkt::CapturePath::FromPeer, base::Now(), p, {});
    return lastPath() == 1;
  }));
  s->Close();
  std::vector<int> paths;
  {
    std::lock_guard lock(slow->mu);
    paths = Paths(slow->data, rec);
  }
  EXPECT_LT(paths.size(), 150u) << "the reader was slower than the packets";
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.back(), 1) << "the record after the gap arrived whole";
}

}  // namespace
}  // namespace feature::capture
