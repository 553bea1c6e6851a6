// Signing of register requests with a machine certificate, when policy names a certificate
// subject: the chain goes into DeviceCert and an RSA-PSS signature over the request's digest
// into Signature. Best effort: any failure sends the request unsigned.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/time.h"
#include "larkcfg/register.h"
#include "types/key/machine.h"

namespace util::syspolicy::policyclient {
class Client;
}

namespace control::controlclient {

// The errors callers recognise.
extern const base::Error errMalformedRequest;     // "malformed request"
extern const base::Error errNoCertSubject;        // "no certificate subject configured"
extern const base::Error errNoCertStore;          // "no certificate store"
extern const base::Error errNoMatchingCert;       // "no matching certificate"
extern const base::Error errUnsupportedSigVersion;  // "unsupported signature version"

// A parsed X.509 certificate.
struct Certificate {
  std::string Raw;      // DER
  std::string Subject;  // distinguished name in RFC 2253 form
  base::Time NotBefore, NotAfter;
  bool RSAPublicKey = false;
};

// Parses a DER certificate.
base::Result<Certificate> ParseCertificate(std::string_view der);

// Signs digests with a private key.
class Signer {
 public:
  virtual ~Signer() = default;
  // RSA-PSS over a SHA-256 digest with the given salt length.
  virtual base::Result<std::vector<uint8_t>> SignPSS(std::span<const uint8_t> digest,
                                                     int saltLen) = 0;
};

// One certificate chain of the store with the leaf's private key.
class Identity {
 public:
  virtual ~Identity() = default;
  // The chain, leaf first.
  virtual base::Result<std::vector<Certificate>> CertificateChain() = 0;
  // The leaf's private key; owned by the identity.
  virtual base::Result<Signer*> GetSigner() = 0;
  // Frees the key and the certificates.
  virtual void Close() = 0;
};

// The machine's personal certificate store.
class CertStore {
 public:
  virtual ~CertStore() = default;
  virtual base::Result<std::vector<std::unique_ptr<Identity>>> Identities() = 0;
  virtual void Close() = 0;
};

// Opens the local machine's personal store; unset on platforms without one.
using OpenCertStoreFunc = std::function<base::Result<std::unique_ptr<CertStore>>()>;
extern OpenCertStoreFunc OpenCertStore;

// Signs req (which must have a Timestamp) with a matching machine certificate; errors are
// "signRegisterRequest: ..." around the cause.
base::Error signRegisterRequest(util::syspolicy::policyclient::Client& polc,
                                larkcfg::RegisterRequest& req, const std::string& serverURL,
                                const types::key::MachinePublic& serverPubKey,
                                const types::key::MachinePublic& machinePubKey);
// The 32-byte digest of a signed register request.
base::Result<std::array<uint8_t, 32>> HashRegisterRequest(
    larkcfg::SignatureType version, base::Time ts, std::string_view serverURL,
    std::span<const uint8_t> deviceCert, const types::key::MachinePublic& serverPubKey,
    const types::key::MachinePublic& machinePubKey);
// The newest valid RSA identity whose chain names subject, or null.
Identity* selectIdentityFromSlice(const std::string& subject,
                                  const std::vector<std::unique_ptr<Identity>>& ids, base::Time now,
                                  std::vector<Certificate>* chainOut);
// Whether any certificate of the chain has subject as its RFC 2253 Subject.
bool isSubjectInChain(const std::string& subject, const std::vector<Certificate>& chain);

}  // namespace control::controlclient
