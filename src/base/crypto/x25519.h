// X25519 Diffie-Hellman (RFC 7748).
#pragma once

#include "base/crypto/types.h"

namespace base::crypto {

using X25519PrivateKey = SecretBytes<32, struct X25519PrivateKeyTag>;
using X25519PublicKey = PublicBytes<32, struct X25519PublicKeyTag>;
// The shared secret of an X25519 exchange.
using SharedKey = SecretBytes<32, struct SharedKeyTag>;

// A new random private key, clamped as RFC 7748 decodes scalars.
X25519PrivateKey X25519GeneratePrivate();

// Clears bits 0-2 and 255 and sets bit 254 of the scalar, as RFC 7748 decodeScalar25519 does.
// X25519 clamps its scalar anyway; this gives stored keys their canonical form.
void X25519Clamp(X25519PrivateKey& key);

// The public key of priv: priv times the base point u = 9.
X25519PublicKey X25519PublicFromPrivate(const X25519PrivateKey& priv);

// The shared secret of priv and a peer's public key. An all-zero result, which a low-order
// peer key produces, is refused with ErrLowOrderPoint.
Result<SharedKey> X25519(const X25519PrivateKey& priv, const X25519PublicKey& pub);

}  // namespace base::crypto
