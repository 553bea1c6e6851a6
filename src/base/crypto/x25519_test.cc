/*
 * Checks the key agreement and the public key computation against each other as well as against
 * published RFC 7748 values. Shared secrets come from libsodium's Montgomery ladder, while public
 * keys take the fixed-base Edwards path with its own field arithmetic, so a fault in either shows
 * as a mismatch. Further tests cover the refusal of low-order peer keys, the clamped bits, the
 * redaction of printed secrets and the size check of FromBytes. The hex helpers below turn
 * literals into keys for these tests.
 */
#include "base/crypto/x25519.h"

#include <gtest/gtest.h>

#include "base/crypto/random.h"
#include "base/crypto/test_helpers.h"
#include "base/format.h"

namespace base::crypto {
namespace {

using testing::Hex;
using testing::ToHex;

// The result is dereferenced unchecked, so the literal must decode to exactly 32 bytes.
X25519PrivateKey Priv(std::string_view hex) { return *X25519PrivateKey::FromBytes(Hex(hex)); }
X25519PublicKey Pub(std::string_view hex) { return *X25519PublicKey::FromBytes(Hex(hex)); }

// The first scalar begins with 0xa5 and ends with 0xc4. Clamping turns these bytes into 0xa0 and
// 0x44, so the vector passes only if X25519 clamps for itself.
TEST(X25519, Rfc7748Vectors) {
  // §5.2: unclamped scalars, and a u-coordinate with its top bit set, which must be ignored.
  struct {
    const char *scalar, *u, *out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    auto got = X25519(Priv(c.scalar), Pub(c.u));
    ASSERT_TRUE(got.has_value()) << c.scalar;
    EXPECT_EQ(ToHex(got->Bytes()), c.out);
  }
}

TEST(X25519, Rfc7748Iterated) {
  // §5.2: k = u = 9; repeatedly (k, u) = (X25519(k, u), k).
  std::array<uint8_t, 32> k{9}, u{9};
  // A failed ASSERT returns from this lambda only, leaving k and u as they were; the loop below
  // would carry on and the final comparison fail as well.
  auto step = [&] {
    auto r = X25519(X25519PrivateKey(k), X25519PublicKey(u));
    ASSERT_TRUE(r.has_value());
    // u must take the old k before the copy overwrites it. In the other order both would hold the
    // new result.
    u = k;
    std::copy(r->Bytes().begin(), r->Bytes().end(), k.begin());
  };
  step();
  EXPECT_EQ(ToHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
  // Starts at 1 because one step has already run, making 1000 in total.
  for (int i = 1; i < 1000; i++) step();
  EXPECT_EQ(ToHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, Rfc7748DiffieHellman) {
  // §6.1.
  auto alice = Priv("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob = Priv("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = X25519PublicFromPrivate(alice);
  auto bob_pub = X25519PublicFromPrivate(bob);
  EXPECT_EQ(ToHex(alice_pub.Bytes()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(bob_pub.Bytes()),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Both sides must reach the same point, since a(bG) = b(aG). The public keys used here come from
  // the fixed-base path, so this also ties the two computations together.
  auto k1 = X25519(alice, bob_pub);
  auto k2 = X25519(bob, alice_pub);
  ASSERT_TRUE(k1.has_value() && k2.has_value());
  EXPECT_EQ(*k1, *k2);
  EXPECT_EQ(ToHex(k1->Bytes()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

TEST(X25519, LowOrderPeerKeyIsRefused) {
  auto priv = X25519GeneratePrivate();
  const char* low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p, i.e. 0
  };
  // A clamped scalar is a multiple of 8, which sends points of order 1, 2, 4 or 8 to zero. The
  // outcome therefore does not depend on the random private key.
  for (const char* u : low_order) {
    auto r = X25519(priv, Pub(u));
    ASSERT_FALSE(r.has_value()) << u;
    EXPECT_TRUE(Is(r.error(), ErrLowOrderPoint));
  }
}

TEST(X25519, GeneratedKeysAreClampedAndAgree) {
  auto a = X25519GeneratePrivate();
  auto b = X25519GeneratePrivate();
  EXPECT_NE(a, b);
  for (const auto* k : {&a, &b}) {
    EXPECT_EQ(k->data()[0] & 7, 0);
    // The mask covers bits 255 and 254 of the scalar: the first must be clear, the second set.
    EXPECT_EQ(k->data()[31] & 0xc0, 0x40);
  }
  EXPECT_EQ(*X25519(a, X25519PublicFromPrivate(b)), *X25519(b, X25519PublicFromPrivate(a)));

  X25519PrivateKey all_ones;
  std::fill(all_ones.MutableBytes().begin(), all_ones.MutableBytes().end(), 0xff);
  X25519Clamp(all_ones);
  // 0xff & 248 gives f8 in the first byte and 0xff & 127 gives 7f in the last; the 30 bytes
  // between stay untouched.
  EXPECT_EQ(ToHex(all_ones.Bytes()),
            "f8ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
}

// The public key from the fixed-base path equals the ladder's multiple of u = 9, for random
// and for extreme scalars (clamped or not: both clamp), and the RFC 7748 keys.
TEST(X25519, PublicFromPrivateMatchesTheLadder) {
  // u = 9 in little-endian form, which needs the other 31 bytes to be zero.
  X25519PublicKey nine;
  nine.MutableBytes()[0] = 9;
  std::vector<X25519PrivateKey> keys;
  for (int i = 0; i < 500; i++) {
    X25519PrivateKey k;
    RandomBytes(k.MutableBytes());
    keys.push_back(k);
  }
  // After clamping, 0x00 gives the smallest possible scalar, 2^254, and 0xff the largest, 2^255 -
  // 8.
  for (uint8_t fill : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
    X25519PrivateKey k;
    std::fill(k.MutableBytes().begin(), k.MutableBytes().end(), fill);
    keys.push_back(k);
  }
  for (const auto& k : keys) {
    ASSERT_EQ(ToHex(X25519PublicFromPrivate(k).Bytes()), ToHex(X25519(k, nine)->Bytes()))
        << ToHex(k.Bytes());
  }
  EXPECT_EQ(ToHex(X25519PublicFromPrivate(
                      Priv("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))
                      .Bytes()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(X25519, SecretsNeverPrintTheirBytes) {
  auto k = Priv("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  for (const char* verb : {"%v", "%+v", "%#v", "%s", "%x", "%X", "%q", "%d"}) {
    std::string s = Sprintf(verb, k);
    EXPECT_EQ(s.find("77076d"), std::string::npos) << verb << " printed " << s;
    EXPECT_EQ(s.find("119"), std::string::npos) << verb << " printed " << s;  // 0x77
  }
  EXPECT_EQ(Sprintf("%v", k), "[redacted]");
}

TEST(X25519, FromBytesRefusesWrongSizes) {
  // The empty input, one byte too few and one too many.
  for (size_t n : {0, 31, 33}) {
    std::vector<uint8_t> b(n);
    auto k = X25519PrivateKey::FromBytes(b);
    ASSERT_FALSE(k.has_value());
    EXPECT_TRUE(Is(k.error(), ErrKeySize));
    EXPECT_FALSE(X25519PublicKey::FromBytes(b).has_value());
  }
}

}  // namespace
}  // namespace base::crypto
