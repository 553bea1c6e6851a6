// The seams a certificate feature fills at program start: certificates for the node's names,
// ACME tls-alpn-01 answers, the renewal loop and the control-to-node status report. Each is a
// single slot; the backend's operations answer without the feature when a slot is empty.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/time.h"
#include "base/tls/tls.h"
#include "feature/feature.h"
#include "vav/notify.h"
#include "vav/serve.h"

namespace ipnlocal {

class LocalBackend;
struct TLSCertKeyPair;

// The certificate and key of a domain valid for at least the given duration.
inline feature::Hook<base::Result<TLSCertKeyPair>(const base::Context&, LocalBackend&,
                                                  const std::string&, base::Duration)>
    HookGetCertPEM;
// The pending tls-alpn-01 challenge certificate for a client hello, and whether there is one.
inline feature::Hook<std::pair<base::tls::Certificate, bool>(LocalBackend&,
                                                             const base::tls::ClientHelloInfo&)>
    HookGetACMETLSALPNCert;
// The application protocol to offer first for a client hello, and whether there is one.
inline feature::Hook<std::pair<std::string, bool>(LocalBackend&, const base::tls::ClientHelloInfo&)>
    HookGetACMETLSALPNProto;
// Starts or stops the renewal loop for the backend's state and serve configuration; runs with
// the backend's mutex held, so it must not take it.
inline feature::Hook<void(LocalBackend&, vav::State, const vav::ServeConfigView&)>
    HookUpdateCertRefreshLoop;
// Stops the renewal loop at the backend's shutdown, after its mutex was released.
inline feature::Hook<void(LocalBackend&)> HookShutdownCertRefreshLoop;
// Replaces the certificate feature's whole retrieval with a getter; tests only.
inline feature::Hook<void(LocalBackend&,
                          std::function<base::Result<TLSCertKeyPair>(const std::string&)>)>
    HookConfigureCertsForTest;
// Answers the control-to-node request "GET /tls-cert-status".
inline feature::Hook<void(LocalBackend&, base::http::ResponseWriter&, base::http::Request&)>
    HookHandleC2NTLSCertStatus;

}  // namespace ipnlocal
