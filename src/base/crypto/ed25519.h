// Ed25519 signatures (RFC 8032).
//
// Verification is strict, so that every node accepts exactly the same signatures: it rejects a
// non-canonical S (S >= L), a public key or R that is not canonically encoded or has small order,
// and checks the cofactorless equation [S]B = R + [k]A.
#pragma once

#include <span>

#include "base/crypto/types.h"

namespace base::crypto {

// The 32-byte seed from which RFC 8032 derives the signing scalar and prefix.
using Ed25519Seed = SecretBytes<32, struct Ed25519SeedTag>;
using Ed25519PublicKey = PublicBytes<32, struct Ed25519PublicKeyTag>;
using Ed25519Signature = PublicBytes<64, struct Ed25519SignatureTag>;

// A signing key: a seed with its public key, always consistent with each other.
class Ed25519PrivateKey {
 public:
  // A new random key.
  static Ed25519PrivateKey Generate();
  // The key derived from seed.
  static Ed25519PrivateKey FromSeed(const Ed25519Seed& seed);

  Ed25519Seed Seed() const;
  Ed25519PublicKey Public() const;

  friend bool operator==(const Ed25519PrivateKey&, const Ed25519PrivateKey&) = default;
  // Prints a placeholder under every verb.
  void Format(FmtState& f, char32_t /*verb*/) const { f.Pad("[redacted]"); }

 private:
  friend Ed25519Signature Sign(const Ed25519PrivateKey&, std::span<const uint8_t>);
  Ed25519PrivateKey() = default;
  SecretBytes<64, struct Ed25519ExpandedTag> key_;  // seed || public key, as libsodium keeps it
};

// Signs msg.
Ed25519Signature Sign(const Ed25519PrivateKey& key, std::span<const uint8_t> msg);

// Reports whether sig is a valid signature of msg by pub under the strict rules above. A
// signature of the wrong length is invalid.
bool Verify(const Ed25519PublicKey& pub, std::span<const uint8_t> msg,
            std::span<const uint8_t> sig);

// Reports whether sig is a valid signature of msg by pub under the ZIP 215 rules, which every
// implementation can agree on: S must be canonical (S < L); A and R may be any encoding of a
// curve point (y >= p, x = 0 with the sign bit, small order or mixed order); the cofactored
// equation [8][S]B = [8]R + [k][8]A decides, with k = SHA-512(R || A || msg) mod L over the
// bytes as received.
bool VerifyCofactored(std::span<const uint8_t, 32> pub, std::span<const uint8_t> msg,
                      std::span<const uint8_t> sig);

}  // namespace base::crypto
