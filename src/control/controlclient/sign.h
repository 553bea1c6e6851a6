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
#include "certstore/certstore.h"
#include "larkcfg/register.h"
#include "types/key/machine.h"

namespace util::syspolicy::policyclient {
class Client;
}

namespace control::controlclient {

// The errors callers recognise.
extern const base::Error& errMalformedRequest;       // "malformed request"
extern const base::Error& errNoCertSubject;          // "no certificate subject configured"
extern const base::Error& errNoCertStore;            // "no certificate store"
extern const base::Error& errNoMatchingCert;         // "no matching certificate"
extern const base::Error& errUnsupportedSigVersion;  // "unsupported signature version"

// Opens the local machine's personal store (for writing, as the signing needs no more); a
// setting so that tests can supply a store.
using OpenCertStoreFunc = std::function<base::Result<std::unique_ptr<certstore::Store>>()>;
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
// The newest valid RSA identity whose chain names subject, or null; its chain in chainOut.
certstore::Identity* selectIdentityFromSlice(
    const std::string& subject, const std::vector<std::unique_ptr<certstore::Identity>>& ids,
    base::Time now, std::vector<certstore::Certificate>* chainOut);
// Whether any certificate of the chain has subject as its RFC 2253 Subject.
bool isSubjectInChain(const std::string& subject, const std::vector<certstore::Certificate>& chain);

}  // namespace control::controlclient
