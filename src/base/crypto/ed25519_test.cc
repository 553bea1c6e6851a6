/*
 * Checks signing and the two verifiers, strict Verify and VerifyCofactored, against RFC 8032
 * vectors and against signatures built to tell them apart. Altered signatures and S + L must fail,
 * while small-order and torsioned points must pass the cofactored check even where the strict one
 * refuses. Tests that call libsodium directly run sodium_init first, since they may do so before
 * the library code has initialised it.
 */
#include "base/crypto/ed25519.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/crypto/ed25519_test_vectors.h"
#include "base/crypto/test_helpers.h"

namespace base::crypto {
namespace {

using testing::AddL;
using testing::Bytes;
using testing::Hex;
using testing::SmallOrderEncodings;
using testing::ToHex;
using testing::TorsionedKey;

// The secret, pub and sig strings are also compared as text with ToHex output, so their letter
// case matters.
struct Vector {
  std::string name, secret, pub, msg, sig;
};

std::vector<Vector> Rfc8032Vectors() {
  std::vector<Vector> v = {
      {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "-",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
       "f9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
       "f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f76098"
       "4dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  auto lines = testing::DataLines("ed25519_rfc8032_test1024.txt");
  EXPECT_EQ(lines.size(), 4u);
  // EXPECT_EQ records a failure but carries on, so this guard keeps a short data file from being
  // indexed out of range.
  if (lines.size() == 4) v.push_back({"TEST 1024", lines[0], lines[1], lines[2], lines[3]});
  return v;
}

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : Rfc8032Vectors()) {
    SCOPED_TRACE(v.name);
    auto key = Ed25519PrivateKey::FromSeed(*Ed25519Seed::FromBytes(Hex(v.secret)));
    EXPECT_EQ(ToHex(key.Public().Bytes()), v.pub);
    EXPECT_EQ(ToHex(key.Seed().Bytes()), v.secret);
    Bytes msg = Hex(v.msg);
    auto sig = Sign(key, msg);
    EXPECT_EQ(ToHex(sig.Bytes()), v.sig);
    // Verifies the published signature rather than the one just made, so a signing fault cannot
    // hide a verifying one.
    EXPECT_TRUE(Verify(key.Public(), msg, Hex(v.sig)));
  }
}

TEST(Ed25519, VerifyRejectsTampering) {
  auto key = Ed25519PrivateKey::Generate();
  Bytes msg = testing::Str("attack at dawn");
  auto sig = Sign(key, msg);
  Bytes good(sig.Bytes().begin(), sig.Bytes().end());
  ASSERT_TRUE(Verify(key.Public(), msg, good));

  // Bytes 0 and 31 are the ends of R, 32 and 63 the ends of S, so both halves are covered.
  for (size_t i : {0u, 31u, 32u, 63u}) {
    Bytes bad = good;
    bad[i] ^= 1;
    EXPECT_FALSE(Verify(key.Public(), msg, bad)) << "signature byte " << i;
  }
  Bytes other = msg;
  other.back() ^= 1;
  EXPECT_FALSE(Verify(key.Public(), other, good));
  EXPECT_FALSE(Verify(Ed25519PrivateKey::Generate().Public(), msg, good));
  EXPECT_FALSE(Verify(key.Public(), msg, Bytes(good.begin(), good.end() - 1)));
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_FALSE(Verify(key.Public(), msg, longer));
  EXPECT_FALSE(Verify(key.Public(), msg, {}));
}

TEST(Ed25519, VerifyRejectsNonCanonicalS) {
  // S + L satisfies the verification equation just as S does; strict verification refuses it.
  auto key = Ed25519PrivateKey::Generate();
  Bytes msg = testing::Str("malleable?");
  auto sig = Sign(key, msg);
  Bytes s(sig.Bytes().begin(), sig.Bytes().end());
  ASSERT_TRUE(Verify(key.Public(), msg, s));
  // S sits in the upper 32 bytes. It is below L, so S + L stays under 2^254 and fits without a
  // carry out.
  AddL(s.data() + 32);
  EXPECT_FALSE(Verify(key.Public(), msg, s));
}

TEST(Ed25519, VerifyRejectsSmallOrderKey) {
  // With A the identity, R = [s]B makes [s]B = R + [k]A hold for every message; a verifier that
  // accepted small-order keys would take this as a signature by "anyone" of anything.
  ASSERT_GE(sodium_init(), 0);
  Bytes identity(32, 0);
  identity[0] = 1;
  auto pub = *Ed25519PublicKey::FromBytes(identity);
  uint8_t s[32] = {42};
  uint8_t r[32];
  // The noclamp variant multiplies by exactly 42. Clamping would turn the low byte into 40 and set
  // bit 254, and R would no longer match the S placed in the signature.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(r, s), 0);
  Bytes sig(r, r + 32);
  sig.insert(sig.end(), s, s + 32);
  EXPECT_FALSE(Verify(pub, testing::Str("any message"), sig));
}

// Gives the fixed-size view VerifyCofactored takes, without copying: b must hold at least 32 bytes
// and outlive the span.
std::span<const uint8_t, 32> pub32(const Bytes& b) {
  return std::span<const uint8_t, 32>(b.data(), 32);
}

TEST(Ed25519, CofactoredSmallOrderVectors) {
  // A and R of small order with S = 0: [8]R + [k][8]A = 0 = [8][0]B for every message. All
  // 196 verify; the strict check refuses every one.
  const Bytes msg = testing::Str("small order");
  const auto enc = SmallOrderEncodings();
  int accepted = 0, strict = 0;
  for (const Bytes& a : enc) {
    for (const Bytes& r : enc) {
      Bytes sig = r;
      // Appends 32 zero bytes to R, which makes S = 0, a canonical scalar.
      sig.resize(64, 0);
      accepted += VerifyCofactored(pub32(a), msg, sig);
      strict += Verify(*Ed25519PublicKey::FromBytes(a), msg, sig);
    }
  }
  // 196 is 14 × 14: each encoding serves as A with each one as R.
  EXPECT_EQ(accepted, 196);
  EXPECT_EQ(strict, 0);
}

TEST(Ed25519, CofactoredAgreesOnPlainSignaturesAndRefusesBadOnes) {
  for (const auto& v : Rfc8032Vectors()) {
    SCOPED_TRACE(v.name);
    const Bytes pub = Hex(v.pub), msg = Hex(v.msg);
    Bytes sig = Hex(v.sig);
    EXPECT_TRUE(VerifyCofactored(pub32(pub), msg, sig));
    Bytes other = msg;
    // The message is hashed into k, so one extra zero byte changes k and breaks the equation.
    other.push_back(0);
    EXPECT_FALSE(VerifyCofactored(pub32(pub), other, sig));
    // S + L: the equation holds, the scalar is not canonical.
    AddL(sig.data() + 32);
    EXPECT_FALSE(VerifyCofactored(pub32(pub), msg, sig));
    // Here sig already carries S + L, but 63 bytes fail the length check before S is looked at.
    EXPECT_FALSE(VerifyCofactored(pub32(pub), msg, Bytes(sig.begin(), sig.begin() + 63)));
  }
  // An A that is no point on the curve.
  ASSERT_GE(sodium_init(), 0);
  Bytes notPoint(32, 0), out(32);
  // Adding a valid point fails only if notPoint encodes none, so the loop tries low bytes 0, 2, 3
  // and so on, and stops with the first failing value still in notPoint.
  for (uint8_t y = 2;
       crypto_core_ed25519_add(out.data(), notPoint.data(), SmallOrderEncodings()[0].data()) == 0;
       y++) {
    notPoint[0] = y;
  }
  // S = 0 is canonical and an R of zeros encodes y = 0, which is on the curve, so the refusal can
  // only come from A.
  Bytes sig(64, 0);
  EXPECT_FALSE(VerifyCofactored(pub32(notPoint), testing::Str("m"), sig));
}

TEST(Ed25519, CofactoredTakesTorsionedKeysAndNonces) {
  // A' = [a]B + T and R' = [r]B + T with T of order 8, S = r + k·a: the cofactored equation
  // holds whatever k is; the cofactorless one only when (k + 1)·T = 0.
  ASSERT_GE(sodium_init(), 0);
  const Bytes t = SmallOrderEncodings()[4];
  int strict = 0;
  for (int i = 0; i < 16; i++) {
    const Bytes msg = testing::Str("torsion " + std::to_string(i));
    const TorsionedKey key(t);
    const Bytes& pub = key.pub;
    const Bytes sig = key.Sign(msg);
    EXPECT_TRUE(VerifyCofactored(pub32(pub), msg, sig));
    strict += Verify(*Ed25519PublicKey::FromBytes(pub), msg, sig);
  }
  // T has order 8, so (k + 1)·T = 0 exactly when k mod 8 is 7, about one message in eight. Some
  // strict passes are therefore legitimate, and the test only demands that not all 16 pass.
  EXPECT_LT(strict, 16);
}

TEST(Ed25519, GeneratedKeysRoundTripThroughSeed) {
  auto a = Ed25519PrivateKey::Generate();
  auto b = Ed25519PrivateKey::Generate();
  EXPECT_NE(a.Public(), b.Public());
  auto again = Ed25519PrivateKey::FromSeed(a.Seed());
  EXPECT_EQ(again.Public(), a.Public());
  // Equality compares the whole stored key, seed and public half together.
  EXPECT_TRUE(again == a);
  // Neither the key under %v nor the seed under %x may print its bytes.
  EXPECT_EQ(Sprintf("%v %x", a, a.Seed()), "[redacted] [redacted]");
}

}  // namespace
}  // namespace base::crypto
