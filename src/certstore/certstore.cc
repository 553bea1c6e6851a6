#include "certstore/certstore.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>

#include "base/defer.h"
#include "base/format.h"
#include "winapi/errors.h"

namespace certstore {

using base::Errorf;
using base::NewError;
using base::Sentinel;
using base::Unexpected;

const base::Error& ErrHashUnsupported = Sentinel("unsupported hash algorithm");

size_t HashSize(Hash h) {
  switch (h) {
    case Hash::SHA1:
      return 20;
    case Hash::SHA224:
      return 28;
    case Hash::SHA256:
      return 32;
    case Hash::SHA384:
      return 48;
    case Hash::SHA512:
      return 64;
  }
  return 0;
}

base::Result<Certificate> ParseCertificate(std::string_view der) {
  auto info = base::tls::ParseCertificate(der);
  if (!info) return Unexpected(info.error());
  Certificate c;
  c.Raw = std::string(der);
  c.Info = std::move(*info);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  if (!x) return Unexpected(NewError("x509: malformed certificate"));
  base::Defer freeX([&] { X509_free(x); });
  if (EVP_PKEY* k = X509_get0_pubkey(x)) {
    int id = EVP_PKEY_base_id(k);
    c.PublicKey.Type = id == EVP_PKEY_RSA  ? KeyType::RSA
                       : id == EVP_PKEY_EC ? KeyType::ECDSA
                                           : KeyType::Unknown;
    unsigned char* out = nullptr;
    int n = i2d_PUBKEY(k, &out);
    if (n > 0) c.PublicKey.SubjectPublicKeyInfo.assign(reinterpret_cast<char*>(out), size_t(n));
    OPENSSL_free(out);
  }
  return c;
}

namespace internal {

uint32_t OpenFlags(StoreLocation location, const std::vector<StorePermission>& permissions) {
  uint32_t flags = 0;
  if (location == LocationCurrentUser) flags = winapi::CERT_SYSTEM_STORE_CURRENT_USER;
  if (location == LocationLocalMachine) flags = winapi::CERT_SYSTEM_STORE_LOCAL_MACHINE;
  for (StorePermission p : permissions) {
    if (p == StoreReadOnly) flags |= winapi::CERT_STORE_READONLY_FLAG;
  }
  return flags;
}

base::Error CheckChain(const winapi::CERT_CHAIN_CONTEXT* chain) {
  const base::Error bad = NewError("bad chain");
  if (!chain || chain->cChain < 1 || !chain->rgpChain || !chain->rgpChain[0]) return bad;
  const winapi::CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  if (simple->cElement < 1 || simple->cElement > (1u << 28) || !simple->rgpElement) return bad;
  return nullptr;
}

}  // namespace internal

namespace {

// A certificate context's DER as a certificate.
base::Result<Certificate> exportCertCtx(winapi::PCCERT_CONTEXT ctx) {
  auto c = ParseCertificate(
      std::string_view(reinterpret_cast<const char*>(ctx->pbCertEncoded), ctx->cbCertEncoded));
  if (!c) return Unexpected(Errorf("certificate parsing failed: %w", c.error()));
  return c;
}

const char16_t* cngAlgorithm(Hash h) {
  switch (h) {
    case Hash::SHA256:
      return winapi::BCRYPT_SHA256_ALGORITHM;
    case Hash::SHA384:
      return winapi::BCRYPT_SHA384_ALGORITHM;
    case Hash::SHA512:
      return winapi::BCRYPT_SHA512_ALGORITHM;
    default:
      return nullptr;
  }
}

uint32_t capiAlgorithm(Hash h) {
  switch (h) {
    case Hash::SHA256:
      return winapi::CALG_SHA_256;
    case Hash::SHA384:
      return winapi::CALG_SHA_384;
    case Hash::SHA512:
      return winapi::CALG_SHA_512;
    default:
      return 0;
  }
}

// The private key of a leaf, held through exactly one of the two key services.
class winPrivateKey final : public Signer {
 public:
  winPrivateKey(PublicKey pub, winapi::HCRYPTPROV capiProv, winapi::NCRYPT_KEY_HANDLE cngHandle,
                uint32_t keySpec)
      : publicKey_(std::move(pub)), capiProv_(capiProv), cngHandle_(cngHandle), keySpec_(keySpec) {}
  ~winPrivateKey() override { Close(); }

  const PublicKey& Public() const override { return publicKey_; }

  base::Result<std::string> Sign(std::span<const uint8_t> digest, const SignerOpts& opts) override {
    if (capiProv_ != 0) return capiSignHash(digest, opts);
    if (cngHandle_ != 0) return cngSignHash(digest, opts);
    return Unexpected(NewError("bad private key"));
  }

  void Close() {
    if (cngHandle_ != 0) winapi::NCryptFreeObject(cngHandle_);
    cngHandle_ = 0;
    if (capiProv_ != 0) winapi::CryptReleaseContext(capiProv_, 0);
    capiProv_ = 0;
  }

 private:
  base::Result<std::string> cngSignHash(std::span<const uint8_t> digest, const SignerOpts& opts) {
    if (digest.size() != HashSize(opts.Hash)) {
      return Unexpected(NewError("cngSignHash: bad digest for hash"));
    }
    const bool rsa = publicKey_.Type == KeyType::RSA;
    winapi::BCRYPT_PSS_PADDING_INFO pss{};
    winapi::BCRYPT_PKCS1_PADDING_INFO pkcs1{};
    const void* padding = nullptr;
    uint32_t flags = 0;
    if (rsa) {
      const char16_t* alg = cngAlgorithm(opts.Hash);
      if (!alg) return Unexpected(Errorf("cngSignHash: %w", ErrHashUnsupported));
      if (opts.PSSSaltLength) {
        int salt = *opts.PSSSaltLength;
        if (salt == kPSSSaltLengthAuto || salt == kPSSSaltLengthEqualsHash) {
          salt = int(digest.size());
        }
        pss = {.pszAlgId = alg, .cbSalt = uint32_t(salt)};
        padding = &pss;
        flags = winapi::BCRYPT_PAD_PSS;
      } else {
        pkcs1 = {.pszAlgId = alg};
        padding = &pkcs1;
        flags = winapi::BCRYPT_PAD_PKCS1;
      }
    }
    uint32_t size = 0;
    if (uint32_t st = winapi::NCryptSignHash(cngHandle_, padding, digest.data(),
                                             uint32_t(digest.size()), nullptr, 0, &size, flags)) {
      return Unexpected(
          Errorf("cngSignHash: failed to get signature length: %w", winapi::MakeErrno(st)));
    }
    std::string sig(size, '\0');
    if (uint32_t st =
            winapi::NCryptSignHash(cngHandle_, padding, digest.data(), uint32_t(digest.size()),
                                   reinterpret_cast<uint8_t*>(sig.data()), size, &size, flags)) {
      return Unexpected(Errorf("cngSignHash: failed to sign digest: %w", winapi::MakeErrno(st)));
    }
    sig.resize(size);
    if (rsa) return sig;
    // CNG gives r and s raw and of equal length; callers expect the DER form.
    if (sig.size() % 2 != 0)
      return Unexpected(NewError("cngSignHash: bad ecdsa signature from CNG"));
    const size_t half = sig.size() / 2;
    const auto* b = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* es = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(b, int(half), nullptr);
    BIGNUM* s = BN_bin2bn(b + half, int(half), nullptr);
    unsigned char* der = nullptr;
    int n = -1;
    if (es && r && s && ECDSA_SIG_set0(es, r, s) == 1) {
      r = s = nullptr;  // owned by es now
      n = i2d_ECDSA_SIG(es, &der);
    }
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(es);
    if (n <= 0) {
      return Unexpected(Errorf("cngSignHash: failed to ASN.1 encode EC signature: %w",
                               NewError("encoding failed")));
    }
    std::string out(reinterpret_cast<char*>(der), size_t(n));
    OPENSSL_free(der);
    return out;
  }

  base::Result<std::string> capiSignHash(std::span<const uint8_t> digest, const SignerOpts& opts) {
    if (opts.PSSSaltLength) {
      return Unexpected(
          Errorf("capiSignHash: CAPI does not support PSS padding, %w", ErrHashUnsupported));
    }
    if (digest.size() != HashSize(opts.Hash)) {
      return Unexpected(NewError("capiSignHash: bad digest for hash"));
    }
    const uint32_t alg = capiAlgorithm(opts.Hash);
    if (alg == 0) return Unexpected(Errorf("capiSignHash: %w", ErrHashUnsupported));
    winapi::HCRYPTHASH h = 0;
    if (base::Error err = winapi::CryptCreateHash(capiProv_, alg, 0, 0, &h)) {
      if (winapi::ErrnoOf(err) == winapi::NTE_BAD_ALGID) err = ErrHashUnsupported;
      return Unexpected(Errorf("capiSignHash: cryptCreateHash: %w", err));
    }
    base::Defer destroy([&] { winapi::CryptDestroyHash(h); });
    uint8_t sizeBuf[4] = {};
    uint32_t sizeLen = sizeof sizeBuf;
    if (base::Error err = winapi::CryptGetHashParam(h, winapi::HP_HASHSIZE, sizeBuf, &sizeLen, 0)) {
      return Unexpected(Errorf("capiSignHash: failed to get hash size: %w", err));
    }
    const uint32_t hashSize = uint32_t(sizeBuf[0]) | uint32_t(sizeBuf[1]) << 8 |
                              uint32_t(sizeBuf[2]) << 16 | uint32_t(sizeBuf[3]) << 24;
    if (hashSize != HashSize(opts.Hash)) {
      return Unexpected(NewError("capiSignHash: invalid CryptoAPI hash"));
    }
    if (base::Error err = winapi::CryptSetHashParam(h, winapi::HP_HASHVAL, digest.data(), 0)) {
      return Unexpected(Errorf("capiSignHash: failed to set hash digest: %w", err));
    }
    uint32_t len = 0;
    if (base::Error err = winapi::CryptSignHashW(h, keySpec_, nullptr, 0, nullptr, &len)) {
      return Unexpected(Errorf("capiSignHash: failed to get signature length: %w", err));
    }
    std::string sig(len, '\0');
    if (base::Error err = winapi::CryptSignHashW(h, keySpec_, nullptr, 0,
                                                 reinterpret_cast<uint8_t*>(sig.data()), &len)) {
      return Unexpected(Errorf("capiSignHash: failed to sign digest: %w", err));
    }
    sig.resize(len);
    // The CryptoAPI writes the signature little-endian.
    std::reverse(sig.begin(), sig.end());
    return sig;
  }

  PublicKey publicKey_;
  winapi::HCRYPTPROV capiProv_ = 0;
  winapi::NCRYPT_KEY_HANDLE cngHandle_ = 0;
  uint32_t keySpec_ = 0;
};

base::Result<std::unique_ptr<winPrivateKey>> newWinPrivateKey(winapi::PCCERT_CONTEXT leaf,
                                                              const PublicKey& pub) {
  if (pub.Type == KeyType::Unknown && pub.SubjectPublicKeyInfo.empty()) {
    return Unexpected(NewError("nil public key"));
  }
  winapi::HCRYPTPROV_OR_NCRYPT_KEY_HANDLE h = 0;
  uint32_t keySpec = 0;
  bool mustFree = false;
  if (base::Error err = winapi::CryptAcquireCertificatePrivateKey(
          leaf, winapi::CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG, nullptr, &h, &keySpec, &mustFree)) {
    return Unexpected(Errorf("failed to get private key for certificate: %w", err));
  }
  // The signer frees what it holds, so it must own the handle.
  if (!mustFree) return Unexpected(NewError("CryptAcquireCertificatePrivateKey set mustFree"));
  if (keySpec == winapi::CERT_NCRYPT_KEY_SPEC) {
    return std::make_unique<winPrivateKey>(pub, 0, h, keySpec);
  }
  return std::make_unique<winPrivateKey>(pub, h, 0, keySpec);
}

class winIdentity final : public Identity {
 public:
  explicit winIdentity(std::vector<winapi::PCCERT_CONTEXT> chain) : chain_(std::move(chain)) {}
  ~winIdentity() override { Close(); }

  base::Result<std::vector<Certificate>> CertificateChain() override {
    std::vector<Certificate> out;
    for (winapi::PCCERT_CONTEXT c : chain_) {
      auto cert = exportCertCtx(c);
      if (!cert) return Unexpected(cert.error());
      out.push_back(std::move(*cert));
    }
    return out;
  }

  base::Result<certstore::Signer*> Signer() override {
    if (signer_) return signer_.get();
    if (chain_.empty())
      return Unexpected(Errorf("failed to get identity certificate: %w", NewError("empty chain")));
    auto leaf = exportCertCtx(chain_.front());
    if (!leaf) return Unexpected(Errorf("failed to get identity certificate: %w", leaf.error()));
    auto key = newWinPrivateKey(chain_.front(), leaf->PublicKey);
    if (!key) return Unexpected(Errorf("failed to load identity private key: %w", key.error()));
    signer_ = std::move(*key);
    return signer_.get();
  }

  void Close() override {
    if (signer_) signer_->Close();
    signer_.reset();
    for (winapi::PCCERT_CONTEXT c : chain_) winapi::CertFreeCertificateContext(c);
    chain_.clear();
  }

 private:
  std::vector<winapi::PCCERT_CONTEXT> chain_;  // one reference each, leaf first
  std::unique_ptr<winPrivateKey> signer_;
};

class winStore final : public Store {
 public:
  explicit winStore(winapi::HCERTSTORE s) : store_(s) {}
  ~winStore() override { Close(); }

  base::Result<std::vector<std::unique_ptr<Identity>>> Identities() override {
    std::vector<std::unique_ptr<Identity>> ids;
    winapi::CERT_CHAIN_FIND_BY_ISSUER_PARA para{};
    para.cbSize = sizeof para;
    winapi::PCCERT_CHAIN_CONTEXT chain = nullptr;
    auto fail = [&](base::Error err) {
      for (auto& id : ids) id->Close();
      return Unexpected(err);
    };
    for (;;) {
      auto next =
          winapi::CertFindChainInStore(store_, winapi::X509_ASN_ENCODING,
                                       winapi::CERT_CHAIN_FIND_BY_ISSUER_CACHE_ONLY_FLAG |
                                           winapi::CERT_CHAIN_FIND_BY_ISSUER_CACHE_ONLY_URL_FLAG,
                                       winapi::CERT_CHAIN_FIND_BY_ISSUER, &para, chain);
      if (!next) {
        if (winapi::ErrnoOf(next.error()) == winapi::CRYPT_E_NOT_FOUND) return ids;
        return fail(Errorf("failed to iterate certs in store: %w", next.error()));
      }
      chain = *next;
      if (base::Error err = internal::CheckChain(chain)) {
        winapi::CertFreeCertificateChain(chain);
        return fail(err);
      }
      const winapi::CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
      std::vector<winapi::PCCERT_CONTEXT> certs;
      for (uint32_t i = 0; i < simple->cElement; i++) {
        certs.push_back(
            winapi::CertDuplicateCertificateContext(simple->rgpElement[i]->pCertContext));
      }
      ids.push_back(std::make_unique<winIdentity>(std::move(certs)));
    }
  }

  void Close() override {
    if (store_) winapi::CertCloseStore(store_, 0);
    store_ = nullptr;
  }

 private:
  winapi::HCERTSTORE store_;
};

}  // namespace

base::Result<std::unique_ptr<Store>> Open(StoreLocation location,
                                          const std::vector<StorePermission>& permissions) {
  auto s = winapi::CertOpenStore(winapi::CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                 internal::OpenFlags(location, permissions), u"MY");
  if (!s) return Unexpected(Errorf("failed to open system cert store: %w", s.error()));
  return std::unique_ptr<Store>(new winStore(*s));
}

}  // namespace certstore
