#include "base/crypto/chacha20.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/crypto/openssl_oracle.h"
#include "base/crypto/poly1305.h"
#include "base/crypto/simd_test_helpers.h"
#include "base/crypto/test_helpers.h"

namespace base::crypto {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::Random;
using testing::ScopedSimd;
using testing::SimdLevels;
using testing::SimdName;
using testing::Str;
using testing::ToHex;

// The keystream of OpenSSL's raw ChaCha20 (its 16-byte IV is the counter, then the nonce).
Bytes OpensslChaCha(const Bytes& key, uint32_t counter, const Bytes& nonce, const Bytes& in) {
  uint8_t iv[16];
  for (int i = 0; i < 4; i++) iv[i] = uint8_t(counter >> (8 * i));
  std::memcpy(iv + 4, nonce.data(), 12);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size());
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv), 1);
  if (!in.empty()) EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

Bytes OurChaCha(const Bytes& key, uint32_t counter, const Bytes& nonce, const Bytes& in) {
  uint32_t s[16];
  internal::ChaChaInit(s, key.data(), counter, nonce.data());
  Bytes out(in.size());
  internal::ChaChaXor(s, nullptr, in.data(), out.data(), in.size());
  return out;
}

TEST(ChaCha20, Rfc8439Vectors) {
  Bytes key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  for (auto level : SimdLevels()) {
    SCOPED_TRACE(SimdName(level));
    ScopedSimd force(level);
    // The block function (section 2.3.2): the keystream of block 1.
    EXPECT_EQ(ToHex(OurChaCha(key, 1, Hex("000000090000004a00000000"), Bytes(64))),
              "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
              "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
    // Encryption (section 2.4.2).
    Bytes pt =
        Str("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
            "future, sunscreen would be it.");
    EXPECT_EQ(ToHex(OurChaCha(key, 1, Hex("000000000000004a00000000"), pt)),
              "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab"
              "8f593dabcd62b3571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e"
              "52bc514d16ccf806818ce91ab77937365af90bbf74a35be6b40b8eedf2785e42874d");
    // Poly1305 (section 2.5.2).
    uint8_t tag[16];
    Bytes msg = Str("Cryptographic Forum Research Group");
    internal::Poly1305Mac(
        Hex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b").data(), msg.data(),
        msg.size(), tag);
    EXPECT_EQ(ToHex(tag), "a8061dc1305136c6c22b8baf0c0127a9");
  }
}

TEST(ChaCha20, AgreesWithOpensslOnEveryPath) {
  // Lengths around the 64-byte block, the 4-, 8- and 16-block batches and the 16-byte Poly1305
  // block, and start counters that put the batches at odd places; Poly1305 over long inputs
  // exercises the vector path's group counts.
  ASSERT_GE(sodium_init(), 0);
  Bytes key = Random(32), nonce = Random(12), pkey = Random(32);
  pkey[16] = 0xff;  // the pad's top bytes push the final sum past 2^128
  for (auto level : SimdLevels()) {
    SCOPED_TRACE(SimdName(level));
    ScopedSimd force(level);
    for (size_t len = 0; len <= 3000; len += (len < 1100 ? 1 : 13)) {
      Bytes in = Random(len);
      uint32_t counter = uint32_t(len % 7);
      ASSERT_EQ(OurChaCha(key, counter, nonce, in), OpensslChaCha(key, counter, nonce, in)) << len;
      uint8_t tag[16];
      internal::Poly1305Mac(pkey.data(), in.data(), in.size(), tag);
      ASSERT_EQ(ToHex(tag), ToHex(testing::OpensslPoly1305(pkey.data(), in))) << len;
    }
    // The all-ones message drives the limbs to their largest values.
    Bytes ones(2048, 0xff), kones(32, 0xff);
    uint8_t tag[16];
    internal::Poly1305Mac(kones.data(), ones.data(), ones.size(), tag);
    EXPECT_EQ(ToHex(tag), ToHex(testing::OpensslPoly1305(kones.data(), ones)));
  }
}

TEST(Poly1305, ExtremeKeysAndMessagesAgreeWithOpenssl) {
  // r at zero, one, two and its largest clamped value, s at zero and all ones, against messages
  // of all-ones blocks and blocks just under 2^128, at lengths on either side of the vector
  // paths' thresholds (28 and 32 blocks) and their 4- and 8-block steps.
  Bytes r_max(16, 0xff), r0(16, 0), r1(16, 0), r2(16, 0);
  r1[0] = 1;
  r2[0] = 2;
  std::vector<Bytes> keys;
  for (const Bytes& r : {r_max, r0, r1, r2}) {
    for (uint8_t s : {0x00, 0xff}) {
      Bytes k = r;
      k.resize(32, s);
      keys.push_back(k);
    }
  }
  // 2^128 - 5 in every block, then all-ones blocks ending in a partial block of 0xf0s.
  auto near_p = [](size_t len) {
    Bytes m(len, 0xff);
    for (size_t i = 0; i < len; i += 16) m[i] = 0xfb;
    return m;
  };
  auto ones_then_partial = [](size_t len) {
    Bytes m(len, 0xff);
    for (size_t i = len / 16 * 16; i < len; i++) m[i] = 0xf0;
    return m;
  };
  for (auto level : SimdLevels()) {
    SCOPED_TRACE(SimdName(level));
    ScopedSimd force(level);
    for (const Bytes& key : keys) {
      for (size_t len :
           {0,   1,   15,  16,  17,  48,  176, 191, 192, 193,  208,  447,  448,
            449, 464, 496, 511, 512, 513, 528, 639, 640, 1024, 1025, 4096, 65536 + 15}) {
        for (const Bytes& m : {Bytes(len, 0xff), near_p(len), ones_then_partial(len)}) {
          uint8_t tag[16];
          internal::Poly1305Mac(key.data(), m.data(), m.size(), tag);
          ASSERT_EQ(ToHex(tag), ToHex(testing::OpensslPoly1305(key.data(), m)))
              << ToHex(key) << " " << len;
        }
      }
    }
  }
}

TEST(Poly1305, VectorPathsAgreeWithScalarOnEveryLength) {
  // Every length up to 640 bytes (the vector steps, their thresholds and every scalar tail),
  // under random keys and under r with every clamped bit set, whose limbs and products sit at
  // their bounds together with all-ones blocks.
  ASSERT_GE(sodium_init(), 0);
  Bytes r_max(32, 0xff);
  for (size_t len = 0; len <= 640; len++) {
    for (const Bytes& key : {Random(32), r_max}) {
      for (const Bytes& m : {Random(len), Bytes(len, 0xff)}) {
        uint8_t want[16];
        {
          ScopedSimd force(internal::Simd::kScalar);
          internal::Poly1305Mac(key.data(), m.data(), m.size(), want);
        }
        for (auto level : SimdLevels()) {
          ScopedSimd force(level);
          uint8_t tag[16];
          internal::Poly1305Mac(key.data(), m.data(), m.size(), tag);
          ASSERT_EQ(ToHex(tag), ToHex(Bytes(want, want + 16)))
              << SimdName(level) << " " << len << " " << ToHex(key);
        }
      }
    }
  }
}

TEST(Poly1305, FinalReductionNearTheModulus) {
  // With r = 1 and s = 0 the tag is the sum of the blocks (each plus 2^128) mod 2^130 - 5. Three
  // all-ones blocks and one chosen block bring n blocks to p + d: the tag must be d reduced mod p
  // (so p - 1 .. p - 3 stay as they are). The chosen blocks sit at the start or the end, which
  // puts them in the vector path's groups or in the scalar tail.
  Bytes key(32, 0);
  key[0] = 1;
  for (auto level : SimdLevels()) {
    SCOPED_TRACE(SimdName(level));
    ScopedSimd force(level);
    for (size_t n : {4, 32, 36, 64, 68}) {
      for (int d = -3; d <= 4; d++) {
        for (bool at_end : {false, true}) {
          // n * 2^128 = 5n/4 mod p, so the blocks must add up to p + d - 5n/4.
          Bytes m(16 * n, 0);
          size_t at = at_end ? 16 * (n - 4) : 0;
          std::fill(m.begin() + at, m.begin() + at + 64, 0xff);
          m[at] = uint8_t(0x100 - 2 - 5 * int(n) / 4 + d);
          uint8_t tag[16];
          internal::Poly1305Mac(key.data(), m.data(), m.size(), tag);
          Bytes want(16, d < 0 ? 0xff : 0);
          want[0] = d < 0 ? uint8_t(0xfb + d) : uint8_t(d);
          EXPECT_EQ(ToHex(tag), ToHex(want)) << n << " " << d << " " << at_end;
          EXPECT_EQ(ToHex(tag), ToHex(testing::OpensslPoly1305(key.data(), m)));
        }
      }
    }
  }
}

TEST(ChaCha20, LastCounterValueIsUsedButNeverPassed) {
  // Block 2^32 - 1 is the last one; a call needing one more would wrap to block 0, whose
  // keystream keys Poly1305, and is refused outright.
  Bytes key(32, 5), nonce(12, 6);
  Bytes want = OpensslChaCha(key, 0xffffffff, nonce, Bytes(64, 0));
  EXPECT_EQ(OurChaCha(key, 0xffffffff, nonce, Bytes(64, 0)), want);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(OurChaCha(key, 0xffffffff, nonce, Bytes(65, 0)), "block counter would wrap");
  EXPECT_DEATH(OurChaCha(key, 0xfffffff0, nonce, Bytes(17 * 64, 0)), "block counter would wrap");
  EXPECT_DEATH(
      {
        uint32_t s[16];
        internal::ChaChaInit(s, key.data(), 0xffffffff, nonce.data());
        uint8_t first[64];
        uint8_t one = 0;
        internal::ChaChaXor(s, first, &one, &one, 1);
      },
      "block counter would wrap");
}

TEST(ChaCha20, FirstBlockGoesApartFromTheData) {
  // With first, block 0 lands there and the data takes blocks 1 on, in place too.
  Bytes key(32, 3), nonce(12, 4);
  for (auto level : SimdLevels()) {
    SCOPED_TRACE(SimdName(level));
    ScopedSimd force(level);
    for (size_t len : {0, 1, 63, 64, 65, 191, 192, 449, 960, 961, 1420, 2000}) {
      Bytes want = OurChaCha(key, 0, nonce, Bytes(64 + len, 0));
      uint32_t s[16];
      internal::ChaChaInit(s, key.data(), 0, nonce.data());
      Bytes first(64), buf(len, 0);
      internal::ChaChaXor(s, first.data(), buf.data(), buf.data(), len);
      EXPECT_EQ(first, Bytes(want.begin(), want.begin() + 64)) << len;
      EXPECT_EQ(buf, Bytes(want.begin() + 64, want.end())) << len;
    }
  }
}

}  // namespace
}  // namespace base::crypto
