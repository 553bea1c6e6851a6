// The system certificate store: the certificate chains of the personal ("MY") store and the
// private key of each chain's leaf as a signer of digests, through the key service that holds
// it (CNG, or the legacy CryptoAPI).
//
//   auto store = certstore::Open(certstore::LocationLocalMachine, {});
//   if (!store) return store.error();
//   auto ids = (*store)->Identities();
//   for (auto& id : *ids) {
//     auto chain = id->CertificateChain();  // leaf first
//     auto signer = id->Signer();           // owned by id
//     auto sig = (*signer)->Sign(digest, {.Hash = certstore::Hash::SHA256,
//                                         .PSSSaltLength = certstore::kPSSSaltLengthEqualsHash});
//   }
//   // close every identity, then the store (destruction closes too)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/tls/x509.h"
#include "winapi/certapi.h"

namespace certstore {

// Where the store lives.
enum StoreLocation : int { LocationCurrentUser = 0, LocationLocalMachine = 1 };
// How the store is opened; an empty list opens it for writing.
enum StorePermission : int { StoreReadOnly = 0 };

// A hash that the key services cannot sign with.
extern const base::Error& ErrHashUnsupported;

// The digest algorithms a signer is asked to sign for.
enum class Hash { SHA1, SHA224, SHA256, SHA384, SHA512 };
// The digest length of h in bytes.
size_t HashSize(Hash h);

// The special PSS salt lengths: as long as the hash, and automatic (both sign with a salt as
// long as the digest).
inline constexpr int kPSSSaltLengthAuto = 0;
inline constexpr int kPSSSaltLengthEqualsHash = -1;

// What Sign signs: the digest's hash and, for RSA-PSS, the salt length (none: PKCS #1 v1.5 for
// RSA keys; ignored for ECDSA keys).
struct SignerOpts {
  certstore::Hash Hash = certstore::Hash::SHA256;
  std::optional<int> PSSSaltLength;
};

// The kind of a public key.
enum class KeyType { Unknown, RSA, ECDSA };

// A certificate's public key: its kind and its DER SubjectPublicKeyInfo.
struct PublicKey {
  KeyType Type = KeyType::Unknown;
  std::string SubjectPublicKeyInfo;
};

// A parsed X.509 certificate.
struct Certificate {
  std::string Raw;                  // DER
  base::tls::CertificateInfo Info;  // Subject (RFC 2253), validity, ...
  certstore::PublicKey PublicKey;
};
// Parses a DER certificate; errors read "x509: ...".
base::Result<Certificate> ParseCertificate(std::string_view der);

// A private key that signs digests.
class Signer {
 public:
  virtual ~Signer() = default;
  // The leaf certificate's public key.
  virtual const PublicKey& Public() const = 0;
  // Signs digest (already hashed with opts.Hash). RSA-PSS, PKCS #1 v1.5 or ECDSA by key and
  // options; an ECDSA signature is DER (a SEQUENCE of the INTEGERs r and s).
  virtual base::Result<std::string> Sign(std::span<const uint8_t> digest,
                                         const SignerOpts& opts) = 0;
};

// One certificate chain of the store with its leaf's private key.
class Identity {
 public:
  virtual ~Identity() = default;
  // The chain, leaf first; "certificate parsing failed: %w" when one does not parse.
  virtual base::Result<std::vector<Certificate>> CertificateChain() = 0;
  // The leaf's private key, made on the first call and owned by the identity (valid until
  // Close): "failed to get identity certificate: %w", "failed to load identity private key: %w".
  virtual base::Result<certstore::Signer*> Signer() = 0;
  // Frees the key and the certificate references; a second Close does nothing.
  virtual void Close() = 0;
};

// An open store.
class Store {
 public:
  virtual ~Store() = default;
  // Every chain the store builds for its certificates with a private key, in store order:
  // "failed to iterate certs in store: %w", "bad chain".
  virtual base::Result<std::vector<std::unique_ptr<Identity>>> Identities() = 0;
  // Releases the store; identities already handed out stay usable until closed.
  virtual void Close() = 0;
};

// Opens the personal store of location: "failed to open system cert store: %w".
base::Result<std::unique_ptr<Store>> Open(StoreLocation location,
                                          const std::vector<StorePermission>& permissions);

namespace internal {
// The CertOpenStore flags of a location and permissions.
uint32_t OpenFlags(StoreLocation location, const std::vector<StorePermission>& permissions);
// Checks a certificate-chain search result: "bad chain" for a context without simple chains,
// or whose first has no elements or more than 2^28.
base::Error CheckChain(const winapi::CERT_CHAIN_CONTEXT* chain);
}  // namespace internal

}  // namespace certstore
