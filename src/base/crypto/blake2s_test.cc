#include "base/crypto/blake2s.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "base/crypto/test_helpers.h"

namespace base::crypto {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::Str;
using testing::ToHex;

TEST(Blake2s, Rfc7693AndEmpty) {
  // RFC 7693 Appendix B.
  EXPECT_EQ(ToHex(Blake2s256(Str("abc"))),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(ToHex(Blake2s256({})),
            "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
}

TEST(Blake2s, StreamingMatchesOneShot) {
  Bytes data(300);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 13);
  auto want = Blake2s256(data);
  Blake2s h;
  for (size_t split : {0, 1, 63, 64, 65, 128, 299, 300}) {
    h.Write(std::span(data).first(split));
    h.Write(std::span(data).subspan(split));
    EXPECT_EQ(h.Sum(), want) << split;  // Sum starts over, so the next round is independent
  }
  h.Write(Str("discarded"));
  h.Reset();
  h.Write(Str("abc"));
  EXPECT_EQ(h.Sum(), Blake2s256(Str("abc")));
}

TEST(Blake2s, WireGuardConstructionHashes) {
  // The handshake's initial chaining key and hash, as every WireGuard implementation has them.
  auto ck = Blake2s256(Str("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"));
  EXPECT_EQ(ToHex(ck), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  Blake2s h;
  h.Write(ck);
  h.Write(Str("WireGuard v1 zx2c4 Jason@zx2c4.com"));
  EXPECT_EQ(ToHex(h.Sum()), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

TEST(Blake2s, KeyedAndHmacVectors) {
  // testdata/blake2s_vectors.txt comes from Python's hashlib and hmac (gen_blake2s.py); its
  // first keyed lines are also the published blake2s-kat entries, checked here by value.
  auto key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(ToHex(*Blake2sMac256(key, {})),
            "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
  EXPECT_EQ(ToHex(*Blake2sMac256(key, Hex("00"))),
            "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1");

  int checked = 0;
  for (const auto& v : testing::Blake2sVectors()) {
    SCOPED_TRACE(v.kind + " key=" + ToHex(v.key) + " data=" + ToHex(v.data));
    if (v.kind == "mac128") {
      auto got = Blake2sMac128(v.key, v.data);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(ToHex(*got), ToHex(v.out));
    } else if (v.kind == "mac256") {
      auto got = Blake2sMac256(v.key, v.data);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(ToHex(*got), ToHex(v.out));
    } else if (v.kind == "hmac") {
      EXPECT_EQ(ToHex(HmacBlake2s(v.key, v.data)), ToHex(v.out));
    } else {
      continue;
    }
    checked++;
  }
  EXPECT_GT(checked, 0);
}

TEST(Blake2s, Mac128IsNotTruncatedMac256) {
  // The output length is part of BLAKE2s's parameter block.
  Bytes key(16, 1), msg = Str("m");
  auto a = *Blake2sMac128(key, msg);
  auto b = *Blake2sMac256(key, msg);
  EXPECT_NE(ToHex(a), ToHex(b).substr(0, 32));
}

TEST(Blake2s, MacRefusesBadKeySizes) {
  for (size_t n : {0, 33, 64}) {
    Bytes key(n, 1);
    auto a = Blake2sMac128(key, Str("x"));
    auto b = Blake2sMac256(key, Str("x"));
    ASSERT_FALSE(a.has_value() || b.has_value()) << n;
    EXPECT_TRUE(Is(a.error(), ErrKeySize));
    EXPECT_TRUE(Is(b.error(), ErrKeySize));
  }
}

// OpenSSL's BLAKE2s as the oracle: the digest, or the keyed MAC of outSize bytes.
Bytes OpensslBlake2s(const Bytes& key, const Bytes& data, size_t outSize) {
  Bytes out(outSize);
  size_t n = 0;
  if (key.empty()) {
    unsigned len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2s256(), nullptr), 1);
    return out;
  }
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &outSize),
                         OSSL_PARAM_construct_end()};
  EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, data.data(), data.size()), 1);
  EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &n, out.size()), 1);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

TEST(Blake2s, MatchesOpensslAtEveryLengthAndSplit) {
  // Every length over three blocks, with and without a key of each size, whole and streamed in
  // two uneven writes; the prepared-key MAC agrees with the plain one.
  Bytes data(200);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + 3);
  for (size_t len = 0; len <= data.size(); len++) {
    Bytes msg(data.begin(), data.begin() + ptrdiff_t(len));
    SCOPED_TRACE(len);
    EXPECT_EQ(ToHex(Blake2s256(msg)), ToHex(OpensslBlake2s({}, msg, 32)));
    Blake2s h;
    h.Write(std::span(msg).first(len / 3));
    h.Write(std::span(msg).subspan(len / 3));
    EXPECT_EQ(ToHex(h.Sum()), ToHex(OpensslBlake2s({}, msg, 32)));

    Bytes key(1 + len % 32, uint8_t(len));
    EXPECT_EQ(ToHex(*Blake2sMac256(key, msg)), ToHex(OpensslBlake2s(key, msg, 32)));
    EXPECT_EQ(ToHex(*Blake2sMac128(key, msg)), ToHex(OpensslBlake2s(key, msg, 16)));

    std::array<uint8_t, 32> k32;
    for (size_t i = 0; i < 32; i++) k32[i] = uint8_t(len + i);
    Blake2sMac128Key prepared;
    prepared.Set(k32);
    EXPECT_EQ(ToHex(prepared.Sum(msg)), ToHex(*Blake2sMac128(k32, msg)));
  }
}

}  // namespace
}  // namespace base::crypto
