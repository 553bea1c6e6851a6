#include "util/zstdframe/zstdframe.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace util::zstdframe {
namespace {

std::string Fixture(const std::string& name) {
  std::ifstream f(std::string(LK_TESTDATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The text the size_* and nosize fixtures hold, cut to n bytes.
std::string Text(size_t n) {
  std::string s;
  char line[32];
  for (int i = 0; s.size() < n; i++) {
    std::snprintf(line, sizeof line, "line %06d of the map\n", i);
    s += line;
  }
  return s.substr(0, n);
}

constexpr uint64_t kLimit = 100000;

const std::string kExceeded = "decompressed size exceeds configured limit";
std::string Msg(const base::Error& e) { return e.String(); }

TEST(Options, ExponentAndExactForms) {
  Option gib = MaxDecodedSize(uint64_t(1) << 30);
  EXPECT_EQ(gib.kind, Option::Kind::maxDecodedSizeLog2);
  EXPECT_EQ(gib.value, 30u);
  Option k = MaxDecodedSize(1000);
  EXPECT_EQ(k.kind, Option::Kind::maxDecodedSize);
  EXPECT_EQ(k.value, 1000u);
}

TEST(AppendDecode, LimitIsExact) {
  struct {
    const char* file;
    size_t size;
    bool ok;
  } cases[] = {
      {"size_99999.zst", 99999, true},
      {"size_100000.zst", 100000, true},
      {"size_100001.zst", 100001, false},
      {"nosize.zst", 100000, true},
  };
  for (const auto& c : cases) {
    const std::string src = Fixture(c.file);
    for (bool low : {false, true}) {
      std::string dst;
      base::Error err = AppendDecode(dst, src, {MaxDecodedSize(kLimit), LowMemory(low)});
      if (c.ok) {
        ASSERT_FALSE(err) << c.file << ": " << err.String();
        EXPECT_EQ(dst, Text(c.size)) << c.file;
      } else {
        EXPECT_TRUE(base::Is(err, ErrDecompressedSizeExceeded)) << c.file;
        EXPECT_EQ(Msg(err), kExceeded);
        EXPECT_EQ(dst, "");
      }
    }
  }
  // Without a declared size the limit is found while decoding.
  std::string dst;
  EXPECT_EQ(Msg(AppendDecode(dst, Fixture("nosize.zst"), {MaxDecodedSize(kLimit - 1)})), kExceeded);
  // A power-of-two limit: 2^16 < 99999 <= 2^17.
  EXPECT_EQ(Msg(AppendDecode(dst, Fixture("size_99999.zst"), {MaxDecodedSize(1 << 16)})),
            kExceeded);
  EXPECT_FALSE(AppendDecode(dst, Fixture("size_99999.zst"), {MaxDecodedSizeLog2(17)}));
  EXPECT_EQ(dst.size(), 99999u);
}

TEST(AppendDecode, AppendsAndCountsOnlyNewBytes) {
  std::string dst = "prefix:";
  ASSERT_FALSE(AppendDecode(dst, Fixture("size_100000.zst"), {MaxDecodedSize(kLimit)}));
  EXPECT_EQ(dst, "prefix:" + Text(100000));
  // On failure the destination keeps exactly what it had.
  std::string keep = "keep";
  EXPECT_TRUE(AppendDecode(keep, Fixture("size_100001.zst"), {MaxDecodedSize(kLimit)}));
  EXPECT_EQ(keep, "keep");
}

TEST(AppendDecode, NoOptionsHasNoPracticalLimit) {
  std::string dst;
  base::Error err = AppendDecode(dst, Fixture("bomb.zst"));
  ASSERT_FALSE(err) << err.String();
  EXPECT_EQ(dst.size(), 64u << 20);
  EXPECT_EQ(dst.find_first_not_of('\0'), std::string::npos);
  std::string empty;
  EXPECT_FALSE(AppendDecode(empty, ""));
  EXPECT_EQ(empty, "");
}

// 2 KB that decode to 64 MiB, without a declared size: decoding stops at the limit, and the
// output buffer never grows to anything like the full size.
TEST(AppendDecode, BombStopsAtLimitWhileDecoding) {
  const std::string src = Fixture("bomb.zst");
  for (bool low : {false, true}) {
    std::string dst;
    EXPECT_EQ(Msg(AppendDecode(dst, src, {MaxDecodedSize(1 << 20), LowMemory(low)})), kExceeded);
    EXPECT_LE(dst.capacity(), 2u * ((1u << 20) + 1));
  }
}

TEST(AppendDecode, HeaderClaimingHugeSize) {
  const std::string src = Fixture("hugeheader.zst");
  std::string dst;
  // Refused from the header alone: nothing is decoded or reserved.
  EXPECT_EQ(Msg(AppendDecode(dst, src, {MaxDecodedSize(uint64_t(1) << 30)})), kExceeded);
  EXPECT_LT(dst.capacity(), 1000u);
  // Without a limit the frame fails as short of its declared size, still without reserving it.
  base::Error err = AppendDecode(dst, src);
  ASSERT_TRUE(err);
  EXPECT_NE(err, ErrDecompressedSizeExceeded);
  EXPECT_EQ(dst, "");
  EXPECT_LT(dst.capacity(), 1u << 20);
}

TEST(AppendDecode, Checksums) {
  const std::string src = Fixture("badchecksum.zst");
  std::string dst;
  base::Error err = AppendDecode(dst, src);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(), "Restored data doesn't match checksum");
  EXPECT_EQ(dst, "");
  ASSERT_FALSE(AppendDecode(dst, src, {WithChecksum(false)}));
  EXPECT_EQ(dst, Text(100000));
}

TEST(AppendDecode, ConcatenatedFrames) {
  const std::string src = Fixture("concat.zst");
  std::string dst;
  base::Error err = AppendDecode(dst, src, {MaxDecodedSize(12)});
  ASSERT_FALSE(err) << err.String();
  EXPECT_EQ(dst, "hello world\n");
  // The limit covers all frames together.
  dst.clear();
  EXPECT_EQ(Msg(AppendDecode(dst, src, {MaxDecodedSize(11)})), kExceeded);
}

TEST(AppendDecode, CorruptAndTruncatedInput) {
  const std::string good = Fixture("size_100000.zst");
  struct {
    const char* name;
    std::string src;
  } cases[] = {
      {"truncated", good.substr(0, good.size() - 10)},
      {"header only", good.substr(0, 6)},
      {"not zstd", "this is not a zstd frame"},
      {"flipped",
       [&] {
         std::string s = good;
         s[s.size() / 2] ^= 0x5a;
         return s;
       }()},
      {"trailing garbage", good + "xyz"},
  };
  for (const auto& c : cases) {
    std::string dst = "x";
    EXPECT_TRUE(AppendDecode(dst, c.src, {MaxDecodedSize(kLimit)})) << c.name;
    EXPECT_EQ(dst, "x") << c.name;
  }
  // A decoder that saw an error is reset and decodes the next input.
  std::string dst;
  EXPECT_FALSE(AppendDecode(dst, good, {MaxDecodedSize(kLimit)}));
  EXPECT_EQ(dst.size(), 100000u);
}

TEST(AppendDecode, WindowLimit) {
  // 64 MiB from a pipe uses a window far above 2^10.
  std::string dst;
  // The bomb's frames use a 2^17 window.
  EXPECT_EQ(Msg(AppendDecode(dst, Fixture("bomb.zst"), {MaxWindowSizeLog2(10)})),
            "Frame requires too much memory for decoding");
  // The memory bound that follows from the limit caps the window too.
  EXPECT_EQ(Msg(AppendDecode(dst, Fixture("bomb.zst"), {MaxDecodedSize(1000)})),
            "Frame requires too much memory for decoding");
  EXPECT_EQ(dst, "");
}

TEST(AppendDecode, ConcurrentCallers) {
  const std::string a = Fixture("size_100000.zst"), b = Fixture("concat.zst");
  const std::string wantA = Text(100000);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; i++) {
        std::string dst;
        if ((t + i) % 2 == 0) {
          if (AppendDecode(dst, a, {MaxDecodedSize(kLimit)}) || dst != wantA) bad++;
        } else {
          if (AppendDecode(dst, b, {MaxDecodedSize(11)}) != ErrDecompressedSizeExceeded) bad++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace util::zstdframe
