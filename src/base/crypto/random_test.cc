#include "base/crypto/random.h"

#include <gtest/gtest.h>

#include <set>

#include "base/crypto/test_helpers.h"
#include "base/crypto/types.h"

namespace base::crypto {
namespace {

using testing::Bytes;

TEST(RandomBytes, FillsDistinctOutputs) {
  std::set<Bytes> seen;
  for (int i = 0; i < 16; i++) {
    Bytes b(32);
    RandomBytes(b);
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 16u);
  // A large buffer has every byte value somewhere.
  Bytes big(1 << 16);
  RandomBytes(big);
  std::set<uint8_t> values(big.begin(), big.end());
  EXPECT_EQ(values.size(), 256u);
  RandomBytes({});
}

TEST(ConstantTimeEqual, Cases) {
  Bytes a = testing::Str("0123456789abcdef");
  struct {
    Bytes b;
    bool want;
  } cases[] = {
      {a, true},
      {testing::Str("0123456789abcdeF"), false},
      {testing::Str("x123456789abcdef"), false},
      {testing::Str("0123456789abcde"), false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEqual(a, c.b), c.want);
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
}

TEST(SecretBytes, ValueSemantics) {
  using K = SecretBytes<4, struct TestTag>;
  EXPECT_TRUE(K().IsZero());
  auto k = K::FromBytes(testing::Str("abcd"));
  ASSERT_TRUE(k.has_value());
  EXPECT_FALSE(k->IsZero());
  K copy = *k;
  EXPECT_EQ(copy, *k);
  copy.MutableBytes()[3] = 'e';
  EXPECT_FALSE(copy == *k);
  EXPECT_TRUE(Is(K::FromBytes(testing::Str("abc")).error(), ErrKeySize));
  EXPECT_EQ(Sprintf("%v|%x|%q|%+v|%s", *k, *k, *k, *k, *k),
            "[redacted]|[redacted]|[redacted]|[redacted]|[redacted]");
  EXPECT_EQ(Sprintf("%v", std::vector<K>{*k}), "[[redacted]]");
}

}  // namespace
}  // namespace base::crypto
