// The certificate store and key functions of crypt32, advapi32 and ncrypt, over files.
//
// A system store "MY" of a location is a directory that only root can open:
//   LocalMachine  <root>/Certificates/LocalMachine/MY
//   CurrentUser   <root>/Certificates/Users/<uid>/MY
// holding one DER certificate per file ("<seq>-<SHA-1 thumbprint>.cer", seq giving the store's
// order) and, beside a certificate with a private key, its PKCS #8 DER key ("<thumbprint>.key"
// for a CNG key, "<thumbprint>.capi.key" for a legacy CryptoAPI key), every file root's (the
// tree owner's under a moved root) and mode 0600. A file of another owner, a link, or one that
// others may read is ignored, as if absent. Chains are built from the store's certificates and
// those of the location's "CA" and "Root" stores beside it; keys sign through OpenSSL.
//
// Handles and contexts follow the platform's ownership rules: a certificate context lives while
// references remain (CertDuplicateCertificateContext, CertFreeCertificateContext), a chain
// context until CertFreeCertificateChain or until it is passed back to CertFindChainInStore,
// and a store until CertCloseStore and the release of its last context. Calls with a handle
// that is not live fail with ERROR_INVALID_HANDLE or NTE_INVALID_HANDLE instead of crashing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace winapi {

// The system-store provider of CertOpenStore.
inline constexpr std::string_view CERT_STORE_PROV_SYSTEM_W = "System";

enum : uint32_t {
  X509_ASN_ENCODING = 0x1,
  PKCS_7_ASN_ENCODING = 0x10000,
  // CertOpenStore flags.
  CERT_SYSTEM_STORE_CURRENT_USER = 0x10000,
  CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x20000,
  CERT_STORE_READONLY_FLAG = 0x8000,
  // CertFindChainInStore.
  CERT_CHAIN_FIND_BY_ISSUER = 1,
  CERT_CHAIN_FIND_BY_ISSUER_CACHE_ONLY_URL_FLAG = 0x4,
  CERT_CHAIN_FIND_BY_ISSUER_CACHE_ONLY_FLAG = 0x8000,
  // CertAddEncodedCertificateToStore dispositions.
  CERT_STORE_ADD_NEW = 1,
  CERT_STORE_ADD_REPLACE_EXISTING = 3,
  // CryptAcquireCertificatePrivateKey flags and key specifications.
  CRYPT_ACQUIRE_CACHE_FLAG = 0x1,
  CRYPT_ACQUIRE_SILENT_FLAG = 0x40,
  CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG = 0x10000,
  CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG = 0x20000,
  CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG = 0x40000,
  AT_KEYEXCHANGE = 1,
  AT_SIGNATURE = 2,
  CERT_NCRYPT_KEY_SPEC = 0xFFFFFFFF,
  // NCryptSignHash padding flags.
  BCRYPT_PAD_PKCS1 = 0x2,
  BCRYPT_PAD_PSS = 0x8,
  // CryptoAPI hash algorithms and parameters.
  CALG_SHA1 = 0x8004,
  CALG_SHA_256 = 0x800C,
  CALG_SHA_384 = 0x800D,
  CALG_SHA_512 = 0x800E,
  HP_HASHVAL = 0x2,
  HP_HASHSIZE = 0x4,
};

// A store handle; null is no store.
struct CertStore;
using HCERTSTORE = CertStore*;

// A certificate of a store, read-only for callers.
struct CERT_CONTEXT {
  uint32_t dwCertEncodingType;
  const uint8_t* pbCertEncoded;
  uint32_t cbCertEncoded;
  HCERTSTORE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

// One certificate of a chain, and the chains of a chain context (only the members used here).
struct CERT_CHAIN_ELEMENT {
  uint32_t cbSize;
  PCCERT_CONTEXT pCertContext;
};
struct CERT_SIMPLE_CHAIN {
  uint32_t cbSize;
  uint32_t cElement;
  CERT_CHAIN_ELEMENT** rgpElement;
};
struct CERT_CHAIN_CONTEXT {
  uint32_t cbSize;
  uint32_t cChain;
  CERT_SIMPLE_CHAIN** rgpChain;
};
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;

// The search of CERT_CHAIN_FIND_BY_ISSUER. Only cbSize and cIssuer (which must be 0: no issuer
// restriction) are read.
struct CERT_CHAIN_FIND_BY_ISSUER_PARA {
  uint32_t cbSize;
  const char* pszUsageIdentifier;
  uint32_t dwKeySpec;
  uint32_t dwAcquirePrivateKeyFlags;
  uint32_t cIssuer;
  const void* rgIssuer;
  void* pfnFindCallback;
  void* pvFindArg;
};

// Key, provider and hash handles.
using HCRYPTPROV = uintptr_t;
using HCRYPTKEY = uintptr_t;
using HCRYPTHASH = uintptr_t;
using NCRYPT_KEY_HANDLE = uintptr_t;
using NCRYPT_HANDLE = uintptr_t;
using HCRYPTPROV_OR_NCRYPT_KEY_HANDLE = uintptr_t;

// Padding blocks of NCryptSignHash; pszAlgId names the hash.
struct BCRYPT_PKCS1_PADDING_INFO {
  const char16_t* pszAlgId;
};
struct BCRYPT_PSS_PADDING_INFO {
  const char16_t* pszAlgId;
  uint32_t cbSalt;
};
inline constexpr const char16_t* BCRYPT_SHA1_ALGORITHM = u"SHA1";
inline constexpr const char16_t* BCRYPT_SHA256_ALGORITHM = u"SHA256";
inline constexpr const char16_t* BCRYPT_SHA384_ALGORITHM = u"SHA384";
inline constexpr const char16_t* BCRYPT_SHA512_ALGORITHM = u"SHA512";

// Opens the system store name ("MY", any case) of the location in flags with the system-store
// provider. Opening a store needs root (ERROR_ACCESS_DENIED otherwise); a writable open creates
// the directory when missing; a read-only open of a missing store gives an empty store.
base::Result<HCERTSTORE> CertOpenStore(std::string_view provider, uint32_t encodingType,
                                       HCRYPTPROV cryptProv, uint32_t flags,
                                       std::u16string_view name);
// Releases the caller's hold on the store; it goes once its contexts are freed too.
base::Error CertCloseStore(HCERTSTORE store, uint32_t flags);

// The next chain after prev (null: the first) whose end certificate has a private key, built
// leaf first through the store's and the CA and Root stores' certificates. Frees prev.
// CRYPT_E_NOT_FOUND when there is none.
base::Result<PCCERT_CHAIN_CONTEXT> CertFindChainInStore(HCERTSTORE store, uint32_t encodingType,
                                                        uint32_t findFlags, uint32_t findType,
                                                        const CERT_CHAIN_FIND_BY_ISSUER_PARA* para,
                                                        PCCERT_CHAIN_CONTEXT prev);
// Frees a chain context and its references to certificates.
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain);

// Takes one more reference on ctx and returns it.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT ctx);
// Drops one reference; the context is freed with its last. Null is accepted.
void CertFreeCertificateContext(PCCERT_CONTEXT ctx);

// Adds a DER certificate to a writable store, last in its order. A certificate already there
// fails with CRYPT_E_EXISTS under CERT_STORE_ADD_NEW and is rewritten in its place under
// CERT_STORE_ADD_REPLACE_EXISTING.
base::Error CertAddEncodedCertificateToStore(HCERTSTORE store, uint32_t encodingType,
                                             std::span<const uint8_t> der, uint32_t disposition);

// Which key service holds an imported key.
enum class KeyProvider { CNG, CryptoAPI };
// Stores the PKCS #8 DER private key of the certificate with the given DER in a writable store
// (what importing a PFX does). The key must match the certificate; a CryptoAPI key must be RSA.
base::Error CertStoreImportPrivateKey(HCERTSTORE store, std::span<const uint8_t> certDER,
                                      std::span<const uint8_t> pkcs8, KeyProvider provider);

// The private key of the certificate: a CNG key handle (keySpec CERT_NCRYPT_KEY_SPEC) when the
// key is CNG's and the flags allow or prefer CNG, else a CryptoAPI provider (AT_KEYEXCHANGE).
// callerFree tells whether the caller must free the handle; with CRYPT_ACQUIRE_CACHE_FLAG the
// context keeps it and callerFree is false. CRYPT_E_NO_KEY_PROPERTY when there is no key.
base::Error CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT cert, uint32_t flags, void* reserved,
                                              HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* key,
                                              uint32_t* keySpec, bool* callerFree);

// Signs the digest with a CNG key. With sig null, *result is the signature's length. RSA keys
// need BCRYPT_PAD_PKCS1 or BCRYPT_PAD_PSS with its padding block; ECDSA keys give r and s,
// each as long as the curve's order, concatenated. Returns a SECURITY_STATUS (0: success).
uint32_t NCryptSignHash(NCRYPT_KEY_HANDLE key, const void* paddingInfo, const uint8_t* hash,
                        uint32_t cbHash, uint8_t* sig, uint32_t cbSig, uint32_t* result,
                        uint32_t flags);
// Frees a CNG handle; a SECURITY_STATUS.
uint32_t NCryptFreeObject(NCRYPT_HANDLE h);

// CryptoAPI hashing and signing with a provider from CryptAcquireCertificatePrivateKey.
base::Error CryptCreateHash(HCRYPTPROV prov, uint32_t algid, HCRYPTKEY key, uint32_t flags,
                            HCRYPTHASH* hash);
base::Error CryptDestroyHash(HCRYPTHASH hash);
// HP_HASHSIZE: the size as a 4-byte little-endian number.
base::Error CryptGetHashParam(HCRYPTHASH hash, uint32_t param, uint8_t* data, uint32_t* len,
                              uint32_t flags);
// HP_HASHVAL: data is the whole hash value.
base::Error CryptSetHashParam(HCRYPTHASH hash, uint32_t param, const uint8_t* data, uint32_t flags);
// A PKCS #1 v1.5 signature of the hash value, little-endian as the CryptoAPI gives it. With sig
// null, *len is its length.
base::Error CryptSignHashW(HCRYPTHASH hash, uint32_t keySpec, const char16_t* description,
                           uint32_t flags, uint8_t* sig, uint32_t* len);
base::Error CryptReleaseContext(HCRYPTPROV prov, uint32_t flags);

// The directory of the location's store name ("MY", "CA", "Root"). For tests and tools.
std::string CertStoreDir(uint32_t location, std::string_view name);
// The number of live certificate contexts, chain contexts, stores and key handles, for leak
// checks in tests.
size_t CertLiveObjectsForTest();

}  // namespace winapi
