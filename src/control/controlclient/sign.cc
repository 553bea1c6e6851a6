#include "control/controlclient/sign.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "base/crypto/sha.h"
#include "util/syspolicy/pkey/pkey.h"
#include "util/syspolicy/policyclient/policyclient.h"

namespace control::controlclient {

const base::Error errMalformedRequest = base::NewError("malformed request");
const base::Error errNoCertSubject = base::NewError("no certificate subject configured");
const base::Error errNoCertStore = base::NewError("no certificate store");
const base::Error errNoMatchingCert = base::NewError("no matching certificate");
const base::Error errUnsupportedSigVersion = base::NewError("unsupported signature version");

OpenCertStoreFunc OpenCertStore;

namespace {

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

base::Time asn1Time(const ASN1_TIME* t) {
  struct tm tm = {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return base::Time();
  return base::Time::Unix(timegm(&tm), 0);
}

}  // namespace

base::Result<Certificate> ParseCertificate(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, long(der.size())),
                                                &X509_free);
  if (!x) return base::Unexpected(base::NewError("x509: malformed certificate"));
  Certificate c;
  c.Raw = std::string(der);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(x.get()), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  c.Subject.assign(data, size_t(n));
  c.NotBefore = asn1Time(X509_get0_notBefore(x.get()));
  c.NotAfter = asn1Time(X509_get0_notAfter(x.get()));
  EVP_PKEY* pk = X509_get0_pubkey(x.get());
  c.RSAPublicKey = pk && EVP_PKEY_get_base_id(pk) == EVP_PKEY_RSA;
  return c;
}

base::Result<std::array<uint8_t, 32>> HashRegisterRequest(
    larkcfg::SignatureType version, base::Time ts, std::string_view serverURL,
    std::span<const uint8_t> deviceCert, const types::key::MachinePublic& serverPubKey,
    const types::key::MachinePublic& machinePubKey) {
  std::string serverText, machineText;
  if (version == larkcfg::SignatureV1) {
    serverText = serverPubKey.ShortString();
    machineText = machinePubKey.ShortString();
  } else if (version == larkcfg::SignatureV2) {
    serverText = serverPubKey.String();
    machineText = machinePubKey.String();
  } else {
    return base::Unexpected(errUnsupportedSigVersion);
  }
  base::crypto::Sha256 h;
  h.Write(bytesOf(base::Time::Unix(ts.Unix(), 0).FormatRFC3339()));
  h.Write(bytesOf(serverURL));
  h.Write(deviceCert);
  h.Write(bytesOf(serverText));
  h.Write(bytesOf(machineText));
  return h.Sum();
}

bool isSubjectInChain(const std::string& subject, const std::vector<Certificate>& chain) {
  if (chain.empty()) return false;
  for (const Certificate& c : chain) {
    if (c.Subject == subject) return true;
  }
  return false;
}

Identity* selectIdentityFromSlice(const std::string& subject,
                                  const std::vector<std::unique_ptr<Identity>>& ids, base::Time now,
                                  std::vector<Certificate>* chainOut) {
  Identity* best = nullptr;
  std::vector<Certificate> bestChain;
  for (const auto& id : ids) {
    auto chain = id->CertificateChain();
    if (!chain || chain->empty()) continue;
    const Certificate& leaf = chain->front();
    if (!leaf.RSAPublicKey) continue;
    if (now.Before(leaf.NotBefore) || now.After(leaf.NotAfter)) continue;
    if (!isSubjectInChain(subject, *chain)) continue;
    if (best && bestChain.front().NotBefore.After(leaf.NotBefore)) continue;
    best = id.get();
    bestChain = std::move(*chain);
  }
  if (best && chainOut) *chainOut = std::move(bestChain);
  return best;
}

namespace {

base::Error signWithStore(const std::string& subject, larkcfg::RegisterRequest& req,
                          const std::string& serverURL,
                          const types::key::MachinePublic& serverPubKey,
                          const types::key::MachinePublic& machinePubKey) {
  if (!OpenCertStore) return errNoCertStore;
  auto store = OpenCertStore();
  if (!store) return base::Errorf("open cert store: %w", store.error());
  struct Closer {
    CertStore* s;
    ~Closer() { s->Close(); }
  } storeCloser{store->get()};

  auto ids = (*store)->Identities();
  if (!ids) return base::Errorf("find identity: %w", ids.error());
  std::vector<Certificate> chain;
  Identity* id = selectIdentityFromSlice(subject, *ids, base::Now(), &chain);
  for (auto& other : *ids) {
    if (other.get() != id) other->Close();
  }
  if (!id) return base::Errorf("find identity: %w", errNoMatchingCert);
  struct IdCloser {
    Identity* i;
    ~IdCloser() { i->Close(); }
  } idCloser{id};

  auto signer = id->GetSigner();
  if (!signer) return base::Errorf("create signer: %w", signer.error());
  req.DeviceCert.clear();
  for (const Certificate& c : chain) req.DeviceCert.insert(req.DeviceCert.end(), c.Raw.begin(), c.Raw.end());
  req.SignatureType = larkcfg::SignatureV2;
  auto digest = HashRegisterRequest(req.SignatureType, *req.Timestamp, serverURL, req.DeviceCert,
                                    serverPubKey, machinePubKey);
  if (!digest) return base::Errorf("hash: %w", digest.error());
  auto sig = (*signer)->SignPSS(*digest, int(digest->size()));
  if (!sig) return base::Errorf("sign: %w", sig.error());
  req.Signature = std::move(*sig);
  return nullptr;
}

}  // namespace

base::Error signRegisterRequest(util::syspolicy::policyclient::Client& polc,
                                larkcfg::RegisterRequest& req, const std::string& serverURL,
                                const types::key::MachinePublic& serverPubKey,
                                const types::key::MachinePublic& machinePubKey) {
  base::Error err;
  if (!req.Timestamp) {
    err = errMalformedRequest;
  } else {
    auto [subject, polErr] = polc.GetString(util::syspolicy::pkey::MachineCertificateSubject, "");
    if (polErr || subject.empty()) {
      err = errNoCertSubject;
    } else {
      err = signWithStore(subject, req, serverURL, serverPubKey, machinePubKey);
    }
  }
  if (err) return base::Errorf("signRegisterRequest: %w", err);
  return nullptr;
}

}  // namespace control::controlclient
