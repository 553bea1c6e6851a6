/*
 * Checks deephash against byte streams written out by hand: Stream collects the bytes a Hash call
 * should feed, digests them with base::crypto's SHA-256, and the test compares the two sums. Other
 * tests compare two Hash results for equality or difference. The seed and type identities come
 * from the running process, so expected digests are computed, not stored. The last test starts
 * this binary again to compare digests from separate processes.
 */
#include "util/deephash/deephash.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/crypto/sha.h"

namespace util::deephash {
namespace {

// The expected stream of a Hash call, built by hand.
struct Stream {
  std::vector<uint8_t> b;
  // Writes the header that precedes a value: seed, type identity and the null marker. A
  // default-constructed Stream lacks it, which suits map entries.
  template <class T>
  static Stream Start(bool null = false) {
    Stream s;
    s.U64(detail::Seed()).U64(detail::TypeID<T>()).U8(null ? 0 : 1);
    return s;
  }
  Stream& U8(uint8_t v) { return Le(v, 1); }
  Stream& U32(uint32_t v) { return Le(v, 4); }
  Stream& U64(uint64_t v) { return Le(v, 8); }
  // Appends the low n bytes of v, lowest first: Le(2, 2) adds 2 and then 0.
  Stream& Le(uint64_t v, int n) {
    for (int i = 0; i < n; i++) b.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  Stream& Bytes(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Stream& Str(std::string_view s) { return U64(s.size()).Bytes(s); }
  Sum Digest() const { return Sum(base::crypto::Sha256Sum(b)); }
};

struct TwoInts {
  int32_t A;
  int32_t B;
  std::string S;
  LK_RECORD(TwoInts, LK_FIELD(A), LK_FIELD(B), LK_FIELD(S));
};

// With the usual four-byte alignment B lies at offset 4, not 1, so RecordIsRaw is false and the
// fields go out separately.
struct Padded {
  uint8_t A;
  uint32_t B;
  LK_RECORD(Padded, LK_FIELD(A), LK_FIELD(B));
};
struct Packed {
  uint32_t A;
  uint32_t B;
  LK_RECORD(Packed, LK_FIELD(A), LK_FIELD(B));
};
// Same fields and layout as Packed, so that only the type identity can tell their digests apart.
struct PackedTwin {
  uint32_t A;
  uint32_t B;
  LK_RECORD(PackedTwin, LK_FIELD(A), LK_FIELD(B));
};

struct WithFunc {
  int32_t A;
  std::function<void()> F;
  LK_RECORD(WithFunc, LK_FIELD(A), LK_FIELD(F));
};

struct SelfRef {
  int32_t V;
  SelfRef* Self = nullptr;
  LK_RECORD(SelfRef, LK_FIELD(V), LK_FIELD(Self));
};

struct ListNode {
  std::string Name;
  std::shared_ptr<ListNode> Next;
  std::vector<ListNode> Kids;
  LK_RECORD(ListNode, LK_FIELD(Name), LK_FIELD(Next), LK_FIELD(Kids));
};

TEST(HashTest, StreamsOfBasicKinds) {
  std::string ab = "ab";
  EXPECT_EQ(Hash(&ab), Stream::Start<std::string>().Str("ab").Digest());
  EXPECT_EQ(Hash<int>(nullptr), Stream::Start<int>(true).Digest());

  TwoInts t{1, -2, "xyz"};
  EXPECT_EQ(Hash(&t), Stream::Start<TwoInts>().U32(1).U32(uint32_t(-2)).Str("xyz").Digest());

  // F is set, yet it adds no byte after A.
  WithFunc f{7, [] {}};
  EXPECT_EQ(Hash(&f), Stream::Start<WithFunc>().U32(7).Digest());

  std::vector<uint16_t> v{1, 2};
  EXPECT_EQ(Hash(&v),
            Stream::Start<std::vector<uint16_t>>().U8(1).U64(2).Le(1, 2).Le(2, 2).Digest());

  // A default-constructed variant holds its first alternative, here std::monostate.
  std::variant<std::monostate, int32_t, std::string> var;
  EXPECT_EQ(Hash(&var), Stream::Start<decltype(var)>().U8(0).Digest());
  var = int32_t(5);
  EXPECT_EQ(Hash(&var),
            Stream::Start<decltype(var)>().U8(1).U64(detail::TypeID<int32_t>()).U32(5).Digest());
}

TEST(HashTest, Maps) {
  std::map<std::string, int> a{{"x", 1}, {"y", 2}};
  std::unordered_map<std::string, int> u1, u2;
  for (auto& [k, v] : a) u1[k] = v;
  // Filled in the opposite order to u1; XOR of the entry digests makes the order irrelevant.
  u2["y"] = 2;
  u2["x"] = 1;
  EXPECT_EQ(Hash(&u1), Hash(&u2));
  // The same keys and values paired differently: key and value share one entry digest, so the
  // change shows.
  std::unordered_map<std::string, int> swapped{{"x", 2}, {"y", 1}};
  EXPECT_NE(Hash(&u1), Hash(&swapped));

  using M = std::optional<std::map<std::string, int>>;
  M null, empty = std::map<std::string, int>{}, one = std::map<std::string, int>{{"k", 3}};
  EXPECT_EQ(Hash(&null), Stream::Start<M>().U8(0).Digest());
  // The single 1 is the map's own marker, as a set optional of a map adds none. With no entries
  // the XOR stays at 32 zero bytes.
  EXPECT_EQ(Hash(&empty), Stream::Start<M>().U8(1).U64(0).Bytes(std::string(32, '\0')).Digest());
  Stream entry;
  entry.Str("k").U32(3);
  Stream want = Stream::Start<M>().U8(1).U64(1);
  auto d = base::crypto::Sha256Sum(entry.b);
  // One entry XORed into zeros is that entry's digest unchanged.
  want.b.insert(want.b.end(), d.begin(), d.end());
  EXPECT_EQ(Hash(&one), want.Digest());
}

TEST(HashTest, NullVersusEmpty) {
  std::optional<std::vector<int>> null, empty = std::vector<int>{};
  EXPECT_NE(Hash(&null), Hash(&empty));
  // The null pointer writes 0; the other writes 1 and then the four bytes of its zero.
  std::shared_ptr<int> np, zp = std::make_shared<int>(0);
  EXPECT_NE(Hash(&np), Hash(&zp));
}

TEST(HashTest, TypeIdentityAndPadding) {
  Packed p{1, 2};
  PackedTwin q{1, 2};
  EXPECT_NE(Hash(&p), Hash(&q));
  EXPECT_EQ(Hash(&p), Stream::Start<Packed>().U32(1).U32(2).Digest());

  // Padding bytes never reach the stream.
  alignas(Padded) unsigned char b1[sizeof(Padded)], b2[sizeof(Padded)];
  // Different fills give the gap after A a chance to differ, so a hash that read it could tell the
  // records apart.
  std::memset(b1, 0x00, sizeof b1);
  std::memset(b2, 0xff, sizeof b2);
  Padded* x = new (b1) Padded{5, 6};
  Padded* y = new (b2) Padded{5, 6};
  EXPECT_EQ(Hash(x), Hash(y));
  EXPECT_EQ(Hash(x), Stream::Start<Padded>().U8(5).U32(6).Digest());
}

TEST(HashTest, Addresses) {
  using base::netip::MustParseAddr;
  // The mapped address is IPv6 and is written with length 16, so it differs from plain IPv4
  // despite carrying the same four bytes.
  auto v4 = MustParseAddr("1.2.3.4"), mapped = MustParseAddr("::ffff:1.2.3.4");
  EXPECT_NE(Hash(&v4), Hash(&mapped));
  EXPECT_EQ(Hash(&v4),
            Stream::Start<base::netip::Addr>().U64(4).Bytes("\x01\x02\x03\x04").Digest());
  auto z = MustParseAddr("fe80::1%eth0"), nz = MustParseAddr("fe80::1");
  EXPECT_NE(Hash(&z), Hash(&nz));
  auto b = nz.As16();
  EXPECT_EQ(Hash(&z), Stream::Start<base::netip::Addr>()
                          .U64(16 + 4)
                          .Bytes(std::string_view(reinterpret_cast<const char*>(b.data()), 16))
                          .Bytes("eth0")
                          .Digest());
  base::netip::Addr invalid;
  EXPECT_EQ(Hash(&invalid), Stream::Start<base::netip::Addr>().U64(0).Digest());
}

TEST(HashTest, TimeIgnoresMonotonicReading) {
  base::Time now = base::Now();
  ASSERT_TRUE(now.HasMono());
  // Rebuilt from seconds and nanoseconds alone, which are the parts of a time that Encode writes.
  base::Time wall = base::Time::Unix(now.Unix(), now.Nanosecond());
  EXPECT_EQ(Hash(&now), Hash(&wall));
  base::Time before = base::Time::Unix(-1, 500);  // floor seconds: -1, nanos 500
  EXPECT_EQ(Hash(&before), Stream::Start<base::Time>().U64(uint64_t(-1)).U32(500).U32(0).Digest());
}

TEST(HashTest, Cycles) {
  SelfRef r{9};
  r.Self = &r;
  // Hash does not put r itself on the path, so V appears twice: once for r, then once through
  // Self, which enters the path at depth 0. The second meeting with Self finds that address and
  // writes 2 and 0.
  EXPECT_EQ(Hash(&r), Stream::Start<SelfRef>().U32(9).U8(1).U32(9).U8(2).U64(0).Digest());

  // A shared part that forms no cycle is hashed in full where it occurs.
  auto shared = std::make_shared<ListNode>(ListNode{"s", nullptr, {}});
  // Visit takes an address off the path when its body ends, so the second use of shared is written
  // out again, just like the separate copies in b.
  ListNode a{"a", shared, {ListNode{"k", shared, {}}}};
  ListNode b{"a",
             std::make_shared<ListNode>(ListNode{"s", nullptr, {}}),
             {ListNode{"k", std::make_shared<ListNode>(ListNode{"s", nullptr, {}}), {}}}};
  EXPECT_EQ(Hash(&a), Hash(&b));
  b.Kids[0].Next->Name = "t";
  EXPECT_NE(Hash(&a), Hash(&b));
}

TEST(SumTest, String) {
  EXPECT_EQ(Sum().String(), std::string(64, '0'));
  std::array<uint8_t, 32> b{};
  b[0] = 0xab;
  b[31] = 0x01;
  EXPECT_EQ(Sum(b).String(), "ab" + std::string(60, '0') + "01");
}

TEST(HashTest, ConcurrentCallsAgree) {
  // Vectors inside a map make every call borrow from both walker pools, so the threads contend for
  // each of them.
  std::map<std::string, std::vector<std::string>> m;
  for (int i = 0; i < 50; i++) m["k" + std::to_string(i)] = {"a", std::to_string(i)};
  Sum want = Hash(&m);
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 50; i++) {
        if (Hash(&m) != want) bad++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// Prints the digest of a fixed value, for the two-run comparison below.
TEST(HashTest, PrintDigest) {
  // Skipped in a normal run; the variable is set just for the child processes of the next test.
  if (!std::getenv("DEEPHASH_PRINT")) GTEST_SKIP() << "helper for SeedDiffersBetweenRuns";
  std::string v = "same";
  std::printf("digest=%s\n", Hash(&v).String().c_str());
}

TEST(HashTest, SeedDiffersBetweenRuns) {
  char self[4096];
  // readlink adds no terminator, so one byte of the buffer is kept back for it.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  std::string cmd =
      std::string("DEEPHASH_PRINT=1 '") + self + "' --gtest_filter=HashTest.PrintDigest";
  auto run = [&] {
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    // The marker is 7 characters long and a digest 64 hex digits. Without a marker the result is
    // empty, and the size checks below fail.
    size_t i = out.find("digest=");
    return i == std::string::npos ? std::string() : out.substr(i + 7, 64);
  };
  std::string a = run(), b = run();
  ASSERT_EQ(a.size(), 64u);
  ASSERT_EQ(b.size(), 64u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace util::deephash
