#include "base/crypto/chacha20.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>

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

Bytes OpensslPoly1305(const Bytes& key, const Bytes& m) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  Bytes tag(16);
  size_t n = 0;
  EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), nullptr), 1);
  EVP_MAC_update(ctx, m.data(), m.size());
  EVP_MAC_final(ctx, tag.data(), &n, tag.size());
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return tag;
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
      ASSERT_EQ(ToHex(tag), ToHex(OpensslPoly1305(pkey, in))) << len;
    }
    // The all-ones message drives the limbs to their largest values.
    Bytes ones(2048, 0xff), kones(32, 0xff);
    uint8_t tag[16];
    internal::Poly1305Mac(kones.data(), ones.data(), ones.size(), tag);
    EXPECT_EQ(ToHex(tag), ToHex(OpensslPoly1305(kones, ones)));
  }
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
