#include "base/crypto/ed25519.h"

#include <sodium.h>

#include <array>

#include "base/crypto/random.h"
#include "base/crypto/sodium_init.h"

namespace base::crypto {

static_assert(crypto_sign_SECRETKEYBYTES == 64 && crypto_sign_PUBLICKEYBYTES == 32 &&
              crypto_sign_BYTES == 64 && crypto_sign_SEEDBYTES == 32);

Ed25519PrivateKey Ed25519PrivateKey::Generate() {
  Ed25519Seed seed;
  RandomBytes(seed.MutableBytes());
  return FromSeed(seed);
}

Ed25519PrivateKey Ed25519PrivateKey::FromSeed(const Ed25519Seed& seed) {
  internal::EnsureSodium();
  Ed25519PrivateKey k;
  uint8_t pub[32];
  crypto_sign_seed_keypair(pub, k.key_.data(), seed.data());
  return k;
}

Ed25519Seed Ed25519PrivateKey::Seed() const { return Ed25519Seed(key_.Bytes().first<32>()); }

Ed25519PublicKey Ed25519PrivateKey::Public() const {
  return Ed25519PublicKey(key_.Bytes().last<32>());
}

Ed25519Signature Sign(const Ed25519PrivateKey& key, std::span<const uint8_t> msg) {
  internal::EnsureSodium();
  Ed25519Signature sig;
  crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), key.key_.data());
  return sig;
}

bool Verify(const Ed25519PublicKey& pub, std::span<const uint8_t> msg,
            std::span<const uint8_t> sig) {
  if (sig.size() != crypto_sign_BYTES) return false;
  internal::EnsureSodium();
  // libsodium 1.0.18 built without ED25519_COMPAT (as Debian builds it) checks S < L, rejects
  // small-order and non-canonical A and R, and compares the encoded [S]B - [k]A with R.
  return crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pub.data()) == 0;
}

namespace {

using Point = std::array<uint8_t, 32>;

constexpr Point kIdentity = {1};

// The canonical encoding of the point that p encodes, if p encodes one (any y below 2^255, and
// x = 0 with either sign bit, are taken).
bool decodePoint(std::span<const uint8_t, 32> p, Point& out) {
  return crypto_core_ed25519_add(out.data(), p.data(), kIdentity.data()) == 0;
}

Point add(const Point& a, const Point& b) {
  Point r;
  // Both are canonical encodings of points: the sum always exists.
  crypto_core_ed25519_add(r.data(), a.data(), b.data());
  return r;
}

Point times8(Point p) {
  for (int i = 0; i < 3; i++) p = add(p, p);
  return p;
}

// S < L, comparing little-endian from the top byte.
bool canonicalScalar(std::span<const uint8_t> s) {
  static constexpr uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                     0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  for (int i = 31; i >= 0; i--) {
    if (s[size_t(i)] != kL[i]) return s[size_t(i)] < kL[i];
  }
  return false;
}

}  // namespace

bool VerifyCofactored(std::span<const uint8_t, 32> pub, std::span<const uint8_t> msg,
                      std::span<const uint8_t> sig) {
  if (sig.size() != crypto_sign_BYTES) return false;
  internal::EnsureSodium();
  // What the strict check accepts the cofactored one does too.
  if (crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pub.data()) == 0) {
    return true;
  }
  const auto r = sig.first<32>();
  const auto s = sig.subspan<32, 32>();
  if (!canonicalScalar(s)) return false;
  Point a, rp;
  if (!decodePoint(pub, a) || !decodePoint(r, rp)) return false;
  const Point a8 = times8(a), r8 = times8(rp);

  uint8_t h[crypto_hash_sha512_BYTES];
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, r.data(), r.size());
  crypto_hash_sha512_update(&st, pub.data(), pub.size());
  crypto_hash_sha512_update(&st, msg.data(), msg.size());
  crypto_hash_sha512_final(&st, h);
  uint8_t k[crypto_core_ed25519_SCALARBYTES];
  crypto_core_ed25519_scalar_reduce(k, h);

  // The scalar multiplications refuse to produce the identity (and a small-order input, which
  // [8] has made the identity): those results are the identity.
  Point ka8;
  if (crypto_scalarmult_ed25519_noclamp(ka8.data(), k, a8.data()) != 0) ka8 = kIdentity;
  uint8_t s8[crypto_core_ed25519_SCALARBYTES];
  const uint8_t eight[crypto_core_ed25519_SCALARBYTES] = {8};
  crypto_core_ed25519_scalar_mul(s8, s.data(), eight);
  Point sb8;
  if (crypto_scalarmult_ed25519_base_noclamp(sb8.data(), s8) != 0) sb8 = kIdentity;
  return sodium_memcmp(add(r8, ka8).data(), sb8.data(), sb8.size()) == 0;
}

}  // namespace base::crypto
