/*
 * Checks the key derivation against fixed vectors and at its size limits. The SHA-256 cases
 * compare extract and expand separately, then require the combined call to give the same bytes.
 * The BLAKE2s cases come from a shared vector list and compare all output keys joined as one hex
 * string.
 */
#include "base/crypto/hkdf.h"

#include <gtest/gtest.h>

#include "base/crypto/test_helpers.h"

namespace base::crypto {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ToHex;

// Both ends are included: Range(0x00, 0x0c) gives 13 bytes. The int counter lets a range end at
// 0xff without wrapping.
Bytes Range(int from, int to) {
  Bytes b;
  for (int i = from; i <= to; i++) b.push_back(uint8_t(i));
  return b;
}

TEST(HkdfSha256, Rfc5869) {
  struct {
    const char* name;
    Bytes ikm, salt, info;
    std::string prk, okm;
  } cases[] = {
      {"1", Bytes(22, 0x0b), Range(0x00, 0x0c), Range(0xf0, 0xf9),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"2", Range(0x00, 0x4f), Range(0x60, 0xaf), Range(0xb0, 0xff),
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e"
       "590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"3",
       Bytes(22, 0x0b),
       {},
       {},
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("case ") + c.name);
    auto prk = HkdfSha256Extract(c.salt, c.ikm);
    EXPECT_EQ(ToHex(prk.Bytes()), c.prk);
    // Two hex digits make a byte, so the 84 digits of case 1 ask for 42 bytes, which also
    // exercises a cut second block.
    Bytes okm(c.okm.size() / 2);
    ASSERT_FALSE(HkdfSha256Expand(prk.Bytes(), c.info, okm));
    EXPECT_EQ(ToHex(okm), c.okm);
    Bytes okm2(okm.size());
    ASSERT_FALSE(HkdfSha256(c.salt, c.ikm, c.info, okm2));
    EXPECT_EQ(okm2, okm);
  }
}

TEST(HkdfSha256, RefusesBadSizes) {
  Bytes prk(32, 1);
  // 8160 bytes is the longest output the block counter can number; 8161 must fail.
  Bytes most(255 * 32), too_long(255 * 32 + 1);
  EXPECT_FALSE(HkdfSha256Expand(prk, {}, most));
  EXPECT_TRUE(Is(HkdfSha256Expand(prk, {}, too_long), ErrSize));
  Bytes out32(32);
  EXPECT_TRUE(Is(HkdfSha256Expand(Bytes(31, 1), {}, out32), ErrKeySize));
  // A longer PRK is allowed.
  Bytes out(10);
  EXPECT_FALSE(HkdfSha256Expand(Bytes(64, 1), {}, out));
}

TEST(HkdfBlake2s, Kdf123MatchPython) {
  // testdata/blake2s_vectors.txt: HKDF over Python's hmac with hashlib.blake2s.
  int checked = 0;
  for (const auto& v : testing::Blake2sVectors()) {
    if (!v.kind.starts_with("kdf")) continue;
    SCOPED_TRACE(v.kind + " key=" + ToHex(v.key) + " input=" + ToHex(v.data));
    std::string got;
    if (v.kind == "kdf1") {
      got = ToHex(Kdf1(v.key, v.data).Bytes());
    } else if (v.kind == "kdf2") {
      for (const auto& k : Kdf2(v.key, v.data)) got += ToHex(k.Bytes());
    } else {
      // Any other kind starting with "kdf" lands here and is treated as KDF3.
      for (const auto& k : Kdf3(v.key, v.data)) got += ToHex(k.Bytes());
    }
    EXPECT_EQ(got, ToHex(v.out));
    checked++;
  }
  // Keeps the test from passing when the list yields no KDF vectors; the count must change along
  // with them.
  EXPECT_EQ(checked, 18);
}

}  // namespace
}  // namespace base::crypto
