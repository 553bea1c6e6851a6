#include "util/hashx/hashx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto/sha.h"

namespace util::hashx {
namespace {

// Whatever mix of writes produced the stream, the digest is SHA-256 of the stream.
TEST(Block512Test, DigestIsSha256OfStream) {
  std::vector<uint8_t> stream;
  Block512 h;
  auto le = [&](uint64_t v, int n) {
    for (int i = 0; i < n; i++) stream.push_back(uint8_t(v >> (8 * i)));
  };
  for (int round = 0; round < 50; round++) {
    h.HashUint8(uint8_t(round));
    le(uint8_t(round), 1);
    h.HashUint16(0x0102);
    le(0x0102, 2);
    h.HashUint32(0xa1b2c3d4);
    le(0xa1b2c3d4, 4);
    h.HashUint64(0x1122334455667788ull + round);
    le(0x1122334455667788ull + round, 8);
    std::string s(size_t(round * 7 % 150), char('a' + round % 26));
    h.HashString(s);
    stream.insert(stream.end(), s.begin(), s.end());
  }
  auto want = base::crypto::Sha256Sum(stream);
  std::vector<uint8_t> got = h.Sum({0xee});
  ASSERT_EQ(got.size(), 33u);
  EXPECT_EQ(got[0], 0xee);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + 1));
  // Sum does not reset: later writes continue the digest.
  h.HashUint8(7);
  stream.push_back(7);
  EXPECT_EQ(h.Sum256(), base::crypto::Sha256Sum(stream));
  h.Reset();
  EXPECT_EQ(h.Sum256(), base::crypto::Sha256Sum({}));
  EXPECT_EQ(h.BlockSize(), 64u);
  EXPECT_EQ(h.Size(), 32u);
}

}  // namespace
}  // namespace util::hashx
