// Ed25519 inputs that tell the strict and the cofactored (ZIP 215) checks apart: the small-order
// points in every encoding, scalars pushed past L, and signatures by torsioned keys.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <vector>

#include "base/crypto/test_helpers.h"

namespace base::crypto::testing {

// Adds L to the little-endian scalar s (32 bytes): the same value mod L, no longer canonical.
inline void AddL(uint8_t* s) {
  static const uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (int i = 0; i < 32; i++) {
    unsigned t = s[i] + L[i] + carry;
    s[i] = uint8_t(t);
    carry = t >> 8;
  }
}

// The eight small-order points in all fourteen encodings: the canonical ones, then y + p for
// y = 0 and 1, and x = 0 with the sign bit set.
inline std::vector<Bytes> SmallOrderEncodings() {
  std::vector<Bytes> v;
  for (const char* h : {
           "0100000000000000000000000000000000000000000000000000000000000000",
           "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
           "0000000000000000000000000000000000000000000000000000000000000000",
           "0000000000000000000000000000000000000000000000000000000000000080",
           "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
           "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
           "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
           "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
           "0100000000000000000000000000000000000000000000000000000000000080",
           "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
           "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
           "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
           "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
           "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       }) {
    v.push_back(Hex(h));
  }
  return v;
}

// A torsioned key A = [a]B + t for a random a and the small-order point t. Its signatures take
// the nonce R = [r]B + t and S = r + k·a: the cofactored equation holds for every message, the
// cofactorless one only when (k + 1)·t is the identity.
struct TorsionedKey {
  explicit TorsionedKey(const Bytes& torsion) : t(torsion), pub(32) {
    EXPECT_GE(sodium_init(), 0);
    crypto_core_ed25519_scalar_random(a);
    Bytes pa(32);
    EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(pa.data(), a), 0);
    EXPECT_EQ(crypto_core_ed25519_add(pub.data(), pa.data(), t.data()), 0);
  }

  Bytes Sign(const Bytes& msg) const {
    uint8_t r[32], k[32], ka[32], s[32], h[64];
    crypto_core_ed25519_scalar_random(r);
    Bytes pr(32), rr(32);
    EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(pr.data(), r), 0);
    EXPECT_EQ(crypto_core_ed25519_add(rr.data(), pr.data(), t.data()), 0);
    Bytes in = rr;
    in.insert(in.end(), pub.begin(), pub.end());
    in.insert(in.end(), msg.begin(), msg.end());
    crypto_hash_sha512(h, in.data(), in.size());
    crypto_core_ed25519_scalar_reduce(k, h);
    crypto_core_ed25519_scalar_mul(ka, k, a);
    crypto_core_ed25519_scalar_add(s, r, ka);
    Bytes sig = rr;
    sig.insert(sig.end(), s, s + 32);
    return sig;
  }

  Bytes t;
  Bytes pub;
  uint8_t a[32];
};

}  // namespace base::crypto::testing
