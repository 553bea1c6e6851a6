#include "base/crypto/x25519.h"

#include <sodium.h>

#include <cstring>

#include "base/crypto/random.h"
#include "base/crypto/sodium_init.h"

namespace base::crypto {
namespace {

// Arithmetic modulo p = 2^255 - 19 on five 51-bit limbs, enough to map an Edwards point's y to
// the Montgomery u = (1 + y) / (1 - y). It only ever sees public values.
using u128 = unsigned __int128;
constexpr uint64_t kMask51 = (uint64_t(1) << 51) - 1;

struct Fe {
  uint64_t v[5];
};

// The low 255 bits of 32 little-endian bytes.
Fe FeFromBytes(const uint8_t* s) {
  uint64_t w[4];
  std::memcpy(w, s, 32);
  return {{w[0] & kMask51, (w[0] >> 51 | w[1] << 13) & kMask51, (w[1] >> 38 | w[2] << 26) & kMask51,
           (w[2] >> 25 | w[3] << 39) & kMask51, (w[3] >> 12) & kMask51}};
}

// Limbs below 2^51 again, the carry out of the top limb folded in as 19.
void FeCarry(Fe& h) {
  for (int i = 0; i < 4; i++) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= kMask51;
  }
  h.v[0] += 19 * (h.v[4] >> 51);
  h.v[4] &= kMask51;
}

Fe FeMul(const Fe& a, const Fe& b) {
  const uint64_t *x = a.v, *y = b.v;
  const uint64_t y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
  u128 r0 =
      u128(x[0]) * y[0] + u128(x[1]) * y4 + u128(x[2]) * y3 + u128(x[3]) * y2 + u128(x[4]) * y1;
  u128 r1 =
      u128(x[0]) * y[1] + u128(x[1]) * y[0] + u128(x[2]) * y4 + u128(x[3]) * y3 + u128(x[4]) * y2;
  u128 r2 =
      u128(x[0]) * y[2] + u128(x[1]) * y[1] + u128(x[2]) * y[0] + u128(x[3]) * y4 + u128(x[4]) * y3;
  u128 r3 = u128(x[0]) * y[3] + u128(x[1]) * y[2] + u128(x[2]) * y[1] + u128(x[3]) * y[0] +
            u128(x[4]) * y4;
  u128 r4 = u128(x[0]) * y[4] + u128(x[1]) * y[3] + u128(x[2]) * y[2] + u128(x[3]) * y[1] +
            u128(x[4]) * y[0];
  r1 += uint64_t(r0 >> 51);
  r2 += uint64_t(r1 >> 51);
  r3 += uint64_t(r2 >> 51);
  r4 += uint64_t(r3 >> 51);
  Fe h{{uint64_t(r0) & kMask51, uint64_t(r1) & kMask51, uint64_t(r2) & kMask51,
        uint64_t(r3) & kMask51, uint64_t(r4) & kMask51}};
  h.v[0] += 19 * uint64_t(r4 >> 51);
  h.v[1] += h.v[0] >> 51;
  h.v[0] &= kMask51;
  return h;
}

Fe FeSquare(const Fe& a, int times = 1) {
  Fe h = a;
  for (int i = 0; i < times; i++) h = FeMul(h, h);
  return h;
}

// z^(p-2), the inverse of z (0 for 0).
Fe FeInvert(const Fe& z) {
  Fe z2 = FeSquare(z);
  Fe z9 = FeMul(FeSquare(z2, 2), z);
  Fe z11 = FeMul(z9, z2);
  Fe e5 = FeMul(FeSquare(z11), z9);  // z^(2^5 - 1)
  Fe e10 = FeMul(FeSquare(e5, 5), e5);
  Fe e20 = FeMul(FeSquare(e10, 10), e10);
  Fe e40 = FeMul(FeSquare(e20, 20), e20);
  Fe e50 = FeMul(FeSquare(e40, 10), e10);
  Fe e100 = FeMul(FeSquare(e50, 50), e50);
  Fe e200 = FeMul(FeSquare(e100, 100), e100);
  Fe e250 = FeMul(FeSquare(e200, 50), e50);
  return FeMul(FeSquare(e250, 5), z11);  // z^(2^255 - 21)
}

// The canonical little-endian bytes of h.
void FeToBytes(uint8_t* out, Fe h) {
  FeCarry(h);
  FeCarry(h);
  // q is 1 exactly when h >= p: then h + 19 carries out of bit 255.
  uint64_t q = (h.v[0] + 19) >> 51;
  for (int i = 1; i < 5; i++) q = (h.v[i] + q) >> 51;
  h.v[0] += 19 * q;
  for (int i = 0; i < 4; i++) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= kMask51;
  }
  h.v[4] &= kMask51;
  const uint64_t w[4] = {h.v[0] | h.v[1] << 51, h.v[1] >> 13 | h.v[2] << 38,
                         h.v[2] >> 26 | h.v[3] << 25, h.v[3] >> 39 | h.v[4] << 12};
  std::memcpy(out, w, 32);
}

}  // namespace

X25519PrivateKey X25519GeneratePrivate() {
  X25519PrivateKey k;
  BufferedRandomBytes(k.MutableBytes());
  X25519Clamp(k);
  return k;
}

void X25519Clamp(X25519PrivateKey& key) {
  uint8_t* b = key.data();
  b[0] &= 248;
  b[31] &= 127;
  b[31] |= 64;
}

X25519PublicKey X25519PublicFromPrivate(const X25519PrivateKey& priv) {
  internal::EnsureSodium();
  X25519PublicKey pub;
  // The fixed-base multiplication on the birationally equivalent Edwards curve uses a table of
  // multiples of its base point, which maps to u = 9: about two thirds of the Montgomery
  // ladder's cost. Its point is then mapped to u = (1 + y) / (1 - y).
  X25519PrivateKey k = priv;
  X25519Clamp(k);
  uint8_t ed[32];
  if (crypto_scalarmult_ed25519_base_noclamp(ed, k.data()) != 0) {
    // Only for a scalar that is a multiple of the group order, never for a clamped one.
    crypto_scalarmult_curve25519_base(pub.data(), priv.data());
    return pub;
  }
  Fe y = FeFromBytes(ed);  // the top bit, x's sign, is dropped
  Fe one{{1, 0, 0, 0, 0}};
  Fe num{{y.v[0] + 1, y.v[1], y.v[2], y.v[3], y.v[4]}};
  // 1 - y as 1 + 2p - y, limb by limb, so no limb goes negative.
  Fe den{{one.v[0] + 0xFFFFFFFFFFFDA - y.v[0], 0xFFFFFFFFFFFFE - y.v[1], 0xFFFFFFFFFFFFE - y.v[2],
          0xFFFFFFFFFFFFE - y.v[3], 0xFFFFFFFFFFFFE - y.v[4]}};
  FeCarry(num);
  FeCarry(den);
  FeToBytes(pub.data(), FeMul(num, FeInvert(den)));
  return pub;
}

Result<SharedKey> X25519(const X25519PrivateKey& priv, const X25519PublicKey& pub) {
  internal::EnsureSodium();
  SharedKey out;
  // libsodium clamps the scalar, ignores the top bit of u and returns -1 on an all-zero result.
  if (crypto_scalarmult_curve25519(out.data(), priv.data(), pub.data()) != 0) {
    return Unexpected(ErrLowOrderPoint);
  }
  return out;
}

}  // namespace base::crypto
