// The backend's certificate operations over the certificate feature's hooks, and their answers
// when the feature is absent.
#include "vav/ipnlocal/cert_hooks.h"

#include "vav/ipnlocal/c2n.h"
#include "vav/ipnlocal/local_backend.h"

namespace ipnlocal {

base::Result<TLSCertKeyPair> LocalBackend::GetCertPEM(const base::Context& ctx,
                                                      const std::string& domain) {
  return GetCertPEMWithValidity(ctx, domain, base::Duration{});
}

base::Result<TLSCertKeyPair> LocalBackend::GetCertPEMWithValidity(const base::Context& ctx,
                                                                  const std::string& domain,
                                                                  base::Duration minValidity) {
  auto f = HookGetCertPEM.GetOk();
  if (!f) return base::Unexpected(base::NewError("cert support not compiled in this build"));
  return (*f)(ctx, *this, domain, minValidity);
}

std::pair<base::tls::Certificate, bool> LocalBackend::getACMETLSALPNCert(
    const base::tls::ClientHelloInfo& hello) {
  auto f = HookGetACMETLSALPNCert.GetOk();
  if (!f) return {base::tls::Certificate{}, false};
  return (*f)(*this, hello);
}

std::pair<std::string, bool> LocalBackend::getACMETLSALPNProto(
    const base::tls::ClientHelloInfo& hello) {
  auto f = HookGetACMETLSALPNProto.GetOk();
  if (!f) return {std::string(), false};
  return (*f)(*this, hello);
}

void LocalBackend::updateCertRefreshLoopLocked() {
  mu_.AssertHeld();
  if (shutdownCalled_) return;
  if (auto f = HookUpdateCertRefreshLoop.GetOk()) (*f)(*this, state_, serveConfig_);
}

namespace {

// "GET /tls-cert-status": the feature's report, or that no certificate is known.
void handleC2NTLSCertStatus(LocalBackend& b, base::http::ResponseWriter& w,
                            base::http::Request& r) {
  if (auto f = HookHandleC2NTLSCertStatus.GetOk()) return (*f)(b, w, r);
  w.Header().Set("Content-Type", "application/json");
  (void)w.WriteString("{\"Missing\":true}");
}

[[maybe_unused]] const bool kCertRows = [] {
  RegisterC2N("GET /tls-cert-status", handleC2NTLSCertStatus);
  return true;
}();

}  // namespace

}  // namespace ipnlocal
