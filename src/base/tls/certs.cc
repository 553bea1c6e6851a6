// PEM parsing, private keys and certificate pools.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/tls/internal.h"

namespace base::tls {
namespace detail {

Error OpenSSLError(std::string_view op) {
  std::string reasons;
  while (unsigned long e = ERR_get_error()) {
    const char* r = ERR_reason_error_string(e);
    std::string text;
    if (r) {
      text = r;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      text = buf;
    }
    if (reasons.find(text) != std::string::npos) continue;
    if (!reasons.empty()) reasons += "; ";
    reasons += text;
  }
  if (reasons.empty()) reasons = "unknown error";
  return NewError(Sprintf("tls: %s: %s", op, reasons));
}

std::string ToDER(X509* x) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(buf), n);
  OPENSSL_free(buf);
  return der;
}

X509Ptr FromDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);  // trailing bytes
    x = nullptr;
  }
  return X509Ptr(x);
}

X509_STORE* PoolData::Store() const {
  std::lock_guard lk(mu);
  if (!store) {
    store.reset(X509_STORE_new());
    for (const auto& c : certs) {
      // Fills the certificate's cached extensions now, before verifications on several
      // threads share it; filled lazily, the first verification writes what another reads.
      X509_check_purpose(c.get(), -1, 0);
      X509_STORE_add_cert(store.get(), c.get());
    }
    ERR_clear_error();  // duplicates are reported but harmless
  }
  X509_STORE_up_ref(store.get());
  return store.get();
}

namespace {
// The system roots, or those that OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR name instead (the
// way tests trust a test CA). Read once, at the first use.
std::string SystemBundle() {
  const char* env = std::getenv("SSL_CERT_FILE");
  return env && *env ? env : "/etc/ssl/certs/ca-certificates.crt";
}
std::string SystemDir() {
  const char* env = std::getenv("SSL_CERT_DIR");
  return env && *env ? env : "/etc/ssl/certs";
}
}  // namespace

X509_STORE* SystemStore() {
  static X509_STORE* const store = [] {
    X509_STORE* s = X509_STORE_new();
    std::string bundle = SystemBundle(), dir = SystemDir();
    if (std::filesystem::exists(bundle)) X509_STORE_load_file(s, bundle.c_str());
    X509_STORE_load_path(s, dir.c_str());
    // As for pools: the loaded certificates' caches are filled before the store is shared.
    STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(s);
    for (int i = 0; i < sk_X509_OBJECT_num(objs); i++) {
      if (X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i)))
        X509_check_purpose(x, -1, 0);
    }
    ERR_clear_error();
    return s;
  }();
  X509_STORE_up_ref(store);
  return store;
}

}  // namespace detail

namespace {

struct PemBlock {
  std::string name, header, data;
};

// Each PEM block of pem. A block that does not decode is an error; text around blocks is
// ignored.
Result<std::vector<PemBlock>> PemBlocks(std::string_view pem, std::string_view what) {
  std::vector<PemBlock> out;
  if (pem.size() > static_cast<size_t>(INT32_MAX))
    return Unexpected(Errorf("tls: %s: too large", what));
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Unexpected(detail::OpenSSLError(what));
  for (;;) {
    char *name = nullptr, *header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (!PEM_read_bio(bio, &name, &header, &data, &len)) {
      unsigned long e = ERR_peek_last_error();
      bool end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
      if (end) {
        ERR_clear_error();
        break;
      }
      BIO_free(bio);
      return Unexpected(detail::OpenSSLError(what));
    }
    out.push_back({name, header, std::string(reinterpret_cast<char*>(data), len)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  return out;
}

Result<PrivateKey> KeyFromDER(const PemBlock& b) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data.data());
  long n = static_cast<long>(b.data.size());
  EVP_PKEY* k = nullptr;
  ERR_clear_error();
  if (b.name == "PRIVATE KEY") {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, n);
    if (info) {
      k = EVP_PKCS82PKEY(info);
      PKCS8_PRIV_KEY_INFO_free(info);
    }
  } else if (b.name == "RSA PRIVATE KEY") {
    k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, n);
  } else {  // EC PRIVATE KEY
    k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, n);
  }
  if (!k) return Unexpected(detail::OpenSSLError(Sprintf("parse %s", b.name)));
  return PrivateKey(std::make_shared<const detail::KeyData>(k));
}

}  // namespace

std::string VersionName(uint16_t version) {
  switch (version) {
    case VersionTLS12:
      return "TLS 1.2";
    case VersionTLS13:
      return "TLS 1.3";
  }
  return Sprintf("0x%04x", version);
}

std::string PrivateKey::Algorithm() const {
  if (!k_) return {};
  switch (EVP_PKEY_get_base_id(k_->pkey)) {
    case EVP_PKEY_RSA:
      return "RSA";
    case EVP_PKEY_EC:
      return "EC";
    case EVP_PKEY_ED25519:
      return "ED25519";
  }
  const char* n = EVP_PKEY_get0_type_name(k_->pkey);
  return n ? n : "unknown";
}

Result<std::vector<std::string>> ParseCertificatesPEM(std::string_view pem) {
  auto blocks = PemBlocks(pem, "parse certificates");
  if (!blocks) return Unexpected(blocks.error());
  std::vector<std::string> out;
  for (auto& b : *blocks) {
    if (b.name != "CERTIFICATE") continue;
    ERR_clear_error();
    if (!detail::FromDER(b.data)) {
      return Unexpected(detail::OpenSSLError(Sprintf("parse certificate %d", out.size() + 1)));
    }
    out.push_back(std::move(b.data));
  }
  if (out.empty()) return Unexpected(NewError("tls: no certificate found in PEM data"));
  return out;
}

Result<PrivateKey> ParsePrivateKeyPEM(std::string_view pem) {
  auto blocks = PemBlocks(pem, "parse private key");
  if (!blocks) return Unexpected(blocks.error());
  for (const auto& b : *blocks) {
    if (b.name == "ENCRYPTED PRIVATE KEY" ||
        ((b.name == "RSA PRIVATE KEY" || b.name == "EC PRIVATE KEY") &&
         b.header.find("ENCRYPTED") != std::string::npos)) {
      return Unexpected(NewError("tls: encrypted private keys are not supported"));
    }
    if (b.name == "PRIVATE KEY" || b.name == "RSA PRIVATE KEY" || b.name == "EC PRIVATE KEY") {
      return KeyFromDER(b);
    }
  }
  return Unexpected(NewError("tls: no private key found in PEM data"));
}

Result<Certificate> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  auto chain = ParseCertificatesPEM(cert_pem);
  if (!chain) return Unexpected(chain.error());
  auto key = ParsePrivateKeyPEM(key_pem);
  if (!key) return Unexpected(key.error());
  detail::X509Ptr leaf = detail::FromDER(chain->front());
  ERR_clear_error();
  if (!leaf || X509_check_private_key(leaf.get(), key->data()->pkey) != 1) {
    ERR_clear_error();
    return Unexpected(NewError("tls: private key does not match public key"));
  }
  return Certificate{std::move(*chain), std::move(*key)};
}

// ---- CertPool ----

CertPool::CertPool() : p_(std::make_unique<detail::PoolData>()) {}
CertPool::CertPool(const CertPool& o) : CertPool() { *this = o; }
CertPool& CertPool::operator=(const CertPool& o) {
  if (this == &o) return *this;
  auto p = std::make_unique<detail::PoolData>();
  for (const auto& c : o.p_->certs) {
    X509_up_ref(c.get());
    p->certs.emplace_back(c.get());
  }
  p_ = std::move(p);
  return *this;
}
CertPool::CertPool(CertPool&& o) noexcept : p_(std::move(o.p_)) {
  o.p_ = std::make_unique<detail::PoolData>();
}
CertPool& CertPool::operator=(CertPool&& o) noexcept {
  std::swap(p_, o.p_);
  return *this;
}
CertPool::~CertPool() = default;

Result<CertPool> CertPool::System() {
  static const Result<CertPool> system = []() -> Result<CertPool> {
    CertPool pool;
    std::ifstream f(detail::SystemBundle(), std::ios::binary);
    if (f) {
      std::stringstream ss;
      ss << f.rdbuf();
      if (Error e = pool.AppendCertsFromPEM(ss.str())) {
        return Unexpected(Errorf("tls: system roots: %w", e));
      }
      return pool;
    }
    std::error_code ec;
    for (const auto& ent : std::filesystem::directory_iterator(detail::SystemDir(), ec)) {
      if (ent.path().extension() != ".pem") continue;
      std::ifstream g(ent.path(), std::ios::binary);
      std::stringstream ss;
      ss << g.rdbuf();
      (void)pool.AppendCertsFromPEM(ss.str());
    }
    if (pool.Len() == 0)
      return Unexpected(Errorf("tls: no system roots found in %s", detail::SystemDir()));
    return pool;
  }();
  return system;
}

Result<CertPool> CertPool::FromPEM(std::string_view pem) {
  CertPool pool;
  if (Error e = pool.AppendCertsFromPEM(pem)) return Unexpected(e);
  return pool;
}

Error CertPool::AppendCertsFromPEM(std::string_view pem) {
  auto ders = ParseCertificatesPEM(pem);
  if (!ders) return ders.error();
  for (const auto& d : *ders) {
    if (Error e = AddCertDER(d)) return e;
  }
  return nullptr;
}

Error CertPool::AddCertDER(std::string_view der) {
  ERR_clear_error();
  detail::X509Ptr x = detail::FromDER(der);
  if (!x) return detail::OpenSSLError("parse certificate");
  std::lock_guard lk(p_->mu);
  p_->certs.push_back(std::move(x));
  p_->store.reset();
  return nullptr;
}

size_t CertPool::Len() const { return p_->certs.size(); }

}  // namespace base::tls
