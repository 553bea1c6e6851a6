// Fuzzes what the certificate feature reads from its store: a certificate and a key text (split
// at the first NUL) go through the stored-pair check, the expiry rule, the first-block reader
// and the renewal-information identifier. Every outcome is a value or an error; nothing aborts.
#include <openssl/bio.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/time.h"
#include "feature/acme/cert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  const size_t nul = in.find('\0');
  const std::string cert = in.substr(0, nul);
  const std::string key = nul == std::string::npos ? "" : in.substr(nul + 1);
  const base::Time now = base::Time::Unix(1800000000, 0);
  (void)feature::acme::validCertPEM("node.example.net", key, cert, nullptr, now);
  feature::acme::TLSCertKeyPair pair{{cert.begin(), cert.end()}, {key.begin(), key.end()}, true};
  (void)feature::acme::domainRenewalTimeByExpiry(pair);
  BIO* bio = BIO_new_mem_buf(cert.data(), int(cert.size()));
  while (auto b = feature::acme::readPEMBlock(bio)) (void)b;
  BIO_free(bio);
  return 0;
}
