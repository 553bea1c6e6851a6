// OpenSSL-facing pieces shared by the files of this module; not part of its API.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/tls/tls.h"

namespace base::tls::detail {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

struct KeyData {
  explicit KeyData(EVP_PKEY* k) : pkey(k) {}
  ~KeyData() { EVP_PKEY_free(pkey); }
  KeyData(const KeyData&) = delete;
  KeyData& operator=(const KeyData&) = delete;
  EVP_PKEY* pkey;
};

struct PoolData {
  std::vector<X509Ptr> certs;
  // A store of certs, built on first use and dropped when certs change.
  mutable std::mutex mu;
  mutable StorePtr store;  // guarded by mu
  // The store to verify against (a new reference for the caller).
  X509_STORE* Store() const;
};

// The system roots, loaded once (a new reference for the caller).
X509_STORE* SystemStore();

// "tls: <op>: <reasons>" from OpenSSL's error queue of this thread, which it empties.
Error OpenSSLError(std::string_view op);
// The DER encoding of x.
std::string ToDER(X509* x);
// Parses one DER certificate.
X509Ptr FromDER(std::string_view der);

}  // namespace base::tls::detail
