/*
 * Exercises the random byte sources, then ConstantTimeEqual and SecretBytes. Random output has no
 * expected value, so those tests look for distinctness and spread, with sizes that make a chance
 * failure negligible. The fork test drives one buffer from parent and child and compares their
 * draws over a pipe.
 */
#include "base/crypto/random.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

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
  // A given value is absent from 65536 random bytes with probability of about e^-256.
  EXPECT_EQ(values.size(), 256u);
  RandomBytes({});
}

// Draws spanning several refills never repeat, and a forked child draws other bytes than its
// parent's next ones although it inherits the parent's half-used buffer.
TEST(BufferedRandomBytes, NeverRepeatsAcrossRefillsOrFork) {
  std::set<Bytes> seen;
  for (int i = 0; i < 100; i++) {
    // Lengths run from 4 to 32, below the 64-byte limit for buffered draws. The 100 draws take
    // 1696 bytes, so a 256-byte buffer must be filled at least seven times.
    Bytes b(size_t(4 + i % 29));
    BufferedRandomBytes(b);
    // Vectors of different lengths never compare equal, so the last four bytes stand for each
    // draw.
    Bytes tail(b.end() - 4, b.end());
    EXPECT_TRUE(seen.insert(tail).second) << i;
  }
  Bytes one(1);
  BufferedRandomBytes(one);  // the buffer is partly used
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Bytes b(16);
    BufferedRandomBytes(b);
    // _exit skips the exit handlers and stdio buffers inherited from the test process.
    _exit(write(fds[1], b.data(), b.size()) == 16 ? 0 : 1);
  }
  // With the parent's write end closed, read returns 0 instead of blocking if the child dies
  // before writing.
  close(fds[1]);
  Bytes fromChild(16), here(16);
  ASSERT_EQ(read(fds[0], fromChild.data(), 16), 16);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  BufferedRandomBytes(here);
  EXPECT_NE(fromChild, here);
  Bytes big(1000);  // larger draws go to the system's generator directly
  BufferedRandomBytes(big);
  // About 251 distinct values are expected in 1000 random bytes.
  EXPECT_GT(std::set<uint8_t>(big.begin(), big.end()).size(), 200u);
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
  // Changing the copy must leave k alone, as each object has its own storage.
  copy.MutableBytes()[3] = 'e';
  EXPECT_FALSE(copy == *k);
  EXPECT_TRUE(Is(K::FromBytes(testing::Str("abc")).error(), ErrKeySize));
  EXPECT_EQ(Sprintf("%v|%x|%q|%+v|%s", *k, *k, *k, *k, *k),
            "[redacted]|[redacted]|[redacted]|[redacted]|[redacted]");
  EXPECT_EQ(Sprintf("%v", std::vector<K>{*k}), "[[redacted]]");
}

}  // namespace
}  // namespace base::crypto
