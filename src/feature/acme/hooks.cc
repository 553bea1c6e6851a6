// Registration of the certificate feature, its backend adapter, the seven certificate hooks and
// the certificate-status route.
#include <openssl/pem.h>

#include "base/chan.h"
#include "base/defer.h"
#include "base/http/url.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/net/net.h"
#include "base/tls/x509.h"
#include "envknob/envknob.h"
#include "feature/acme/cert.h"
#include "feature/feature.h"
#include "hostinfo/hostinfo.h"
#include "larkcfg/services.h"
#include "lkd/lkd.h"
#include "tempfork/acme/acme.h"
#include "vav/ipnlocal/cert_hooks.h"

namespace feature::acme {
namespace {

// Holds only a reference, yet the refresh loop and its per-name tasks keep this adapter alive
// through a shared_ptr. The LocalBackend must therefore outlive each of those tasks.
class localBackendAdapter final : public certBackend {
 public:
  explicit localBackendAdapter(ipnlocal::LocalBackend& b) : b_(b) {}
  types::logger::Logf Logf() override { return b_.Logf(); }
  base::Clock& Clock() override { return b_.Clock(); }
  std::shared_ptr<const types::netmap::NetworkMap> NetMapNoPeers() override {
    return b_.NetMapNoPeers();
  }
  base::Error SetDNS(const base::Context& ctx, const std::string& name,
                     const std::string& value) override {
    return b_.SetDNS(ctx, name, value);
  }
  bool HasFunnelForHostPort(const std::string& host, uint16_t port) override {
    return b_.HasFunnelForHostPort(host, port);
  }
  vav::ServeConfigView ServeConfig() override { return b_.ServeConfig(); }
  health::Tracker* HealthTracker() override { return b_.HealthTracker(); }
  std::string LarkspireVarRoot() override { return b_.LarkspireVarRoot(); }
  // Null when the backend has no Sys() or its StateStore slot is unset. getCertStore takes null as
  // "no state store" and falls back to the certs directory.
  std::shared_ptr<vav::StateStore> StateStore() override {
    if (!b_.Sys()) return nullptr;
    auto s = b_.Sys()->StateStore.GetOK();
    return s ? *s : nullptr;
  }
  std::string EnvType() override { return hostinfo::GetEnvType(); }

 private:
  ipnlocal::LocalBackend& b_;
};

base::Result<std::shared_ptr<ipnext::Extension>> newExtension(types::logger::Logf logf,
                                                              ipnext::SafeBackend&) {
  return std::shared_ptr<ipnext::Extension>(std::make_shared<extension>(std::move(logf)));
}

// minValidity is passed through as given, while the refresh loop asks with a zero duration. Errors
// go through mapRateLimited here, so a caller of the hook can tell a rate limit and its wait from
// other failures.
base::Result<TLSCertKeyPair> getCertPEMHook(const base::Context& ctx, ipnlocal::LocalBackend& b,
                                            const std::string& domain, base::Duration minValidity) {
  auto e = b.GetExt<extension>();
  if (!e) return base::Unexpected(errExtensionNotRegistered);
  auto pair = e->getCertPEMWithValidity(ctx, AdaptBackend(b), domain, minValidity);
  if (pair) return pair;
  return base::Unexpected(mapRateLimited(pair.error()));
}

std::pair<base::tls::Certificate, bool> getACMETLSALPNCertHook(
    ipnlocal::LocalBackend& b, const base::tls::ClientHelloInfo& hello) {
  auto e = b.GetExt<extension>();
  if (!e) return {{}, false};
  return e->getACMETLSALPNCert(&hello);
}

// The protocol is offered only when getACMETLSALPNCert has a certificate for this same hello.
// Offering "acme-tls/1" without one would select a protocol the certificate hook can't serve.
std::pair<std::string, bool> getACMETLSALPNProtoHook(ipnlocal::LocalBackend& b,
                                                     const base::tls::ClientHelloInfo& hello) {
  auto e = b.GetExt<extension>();
  if (!e || !e->getACMETLSALPNCert(&hello).second) return {std::string(), false};
  return {"acme-tls/1", true};
}

// Sets no status, so the writer's default applies. Problems with a certificate are thus reported
// in the JSON fields and not as an HTTP error.
void writeJSON(base::http::ResponseWriter& w, const larkcfg::C2NTLSCertInfo& info) {
  w.Header().Set("Content-Type", "application/json");
  auto body = base::json::Marshal(info);
  if (!body) return;
  (void)w.WriteString(*body + "\n");
}

// Runs during static initialisation. When feature::Register refuses the name, the lambda returns
// before any hook is set, and Registered() reports false.
const bool kRegistered = [] {
  (void)certPendingWarnable();
  if (!feature::Register("acme")) return false;
  ipnext::RegisterExtension("acme", newExtension);
  ipnlocal::HookGetCertPEM.Set(getCertPEMHook);
  ipnlocal::HookGetACMETLSALPNCert.Set(getACMETLSALPNCertHook);
  ipnlocal::HookGetACMETLSALPNProto.Set(getACMETLSALPNProtoHook);
  ipnlocal::HookUpdateCertRefreshLoop.Set(
      [](ipnlocal::LocalBackend& b, vav::State st, const vav::ServeConfigView& sc) {
        // The raw config pointer is used only during this call. The loop it may start reads
        // ServeConfig() again on each pass and doesn't keep sc.
        if (auto e = b.GetExt<extension>()) e->updateCertRefreshLoop(AdaptBackend(b), st, sc.get());
      });
  ipnlocal::HookShutdownCertRefreshLoop.Set([](ipnlocal::LocalBackend& b) {
    if (auto e = b.GetExt<extension>()) (void)e->Shutdown();
  });
  ipnlocal::HookConfigureCertsForTest.Set(
      [](ipnlocal::LocalBackend& b,
         std::function<base::Result<TLSCertKeyPair>(const std::string&)> getter) {
        auto e = b.GetExt<extension>();
        // This hook returns nothing, so a missing extension can't be handed back as an error and
        // ends the process instead.
        if (!e) base::Fatal(errExtensionNotRegistered.String());
        e->configureCertsForTest(std::move(getter));
      });
  ipnlocal::HookHandleC2NTLSCertStatus.Set(
      [](ipnlocal::LocalBackend& b, base::http::ResponseWriter& w, base::http::Request& r) {
        if (!b.GetExt<extension>()) {
          w.Header().Set("Content-Type", "text/plain; charset=utf-8");
          w.WriteHeader(500);
          (void)w.WriteString(errExtensionNotRegistered.String() + "\n");
          return;
        }
        handleC2NTLSCertStatus(*AdaptBackend(b), w, r);
      });
  return true;
}();

}  // namespace

std::shared_ptr<certBackend> AdaptBackend(ipnlocal::LocalBackend& b) {
  return std::make_shared<localBackendAdapter>(b);
}

bool Registered() { return kRegistered; }

// Walks the Unwrap chain to the first ACME error and looks no deeper, whether or not that one is a
// rate limit. On a limit, the result carries the wait and the whole original err, so its outer
// context is kept. A null err skips the loop and comes back null.
base::Error mapRateLimited(base::Error err) {
  for (base::Error e = err; e; e = e.Unwrap()) {
    if (!dynamic_cast<const tempfork::acme::Error*>(e.Impl())) continue;
    auto [wait, limited] = tempfork::acme::RateLimit(e);
    if (limited) return base::Error(std::make_shared<certRateLimitedError>(wait, err));
    break;
  }
  return err;
}

// Reports on the stored pair only and never requests a certificate. A store that can't be opened
// gives 500 and a missing domain gives 400; from there on each outcome is a JSON answer.
void handleC2NTLSCertStatus(certBackend& b, base::http::ResponseWriter& w, base::http::Request& r) {
  auto cs = getCertStore(b);
  if (!cs) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(500);
    (void)w.WriteString(cs.error().String() + "\n");
    return;
  }
  base::http::Values q;
  (void)base::http::ParseQuery(r.URL.RawQuery, &q);
  std::string domain = q.Get("domain");
  // The body is consulted only when the query has no domain, so the query wins if both name one.
  // starts_with accepts a content type with parameters, such as a charset suffix. The read is
  // given a limit of 1 << 20 = 1048576 bytes, and a failed read leaves domain empty, which ends in
  // the 400 below.
  if (domain.empty() && r.Method == "POST" &&
      r.Header.Get("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    if (auto body = base::io::ReadAll(*r.Body, 1 << 20)) {
      base::http::Values form;
      (void)base::http::ParseQuery(*body, &form);
      domain = form.Get("domain");
    }
  }
  if (domain.empty()) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(400);
    (void)w.WriteString("no 'domain'\n");
    return;
  }
  larkcfg::C2NTLSCertInfo info;
  auto pair = getCertPEMCached(**cs, domain, b.Clock().Now());
  info.Valid = bool(pair);
  if (!pair) {
    info.Error = pair.error().String();
    // errCertExpired stands for any stored pair that fails validCertPEM, so Expired is also set
    // for a wrong name or a mismatched key. Other errors, such as an invalid domain, set neither
    // flag and show only in Error.
    if (base::Is(pair.error(), errCertExpired)) {
      info.Expired = true;
    } else if (base::Is(pair.error(), vav::ErrStateMissing)) {
      info.Missing = true;
      info.Error = "no certificate";
    }
    return writeJSON(w, info);
  }
  // The BIO reads from this string without copying it, so pem must outlive bio. Being declared
  // first, it is destroyed after the Defer has freed the BIO.
  const std::string pem(pair->CertPEM.begin(), pair->CertPEM.end());
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  base::Defer free([&] { BIO_free(bio); });
  // The first block is the leaf, the same certificate validCertPEM checks as Chain[0], so the
  // dates reported are the leaf's and not an intermediate's.
  auto block = readPEMBlock(bio);
  if (!block) {
    info.Valid = false;
    info.Error = "invalid PEM";
    return writeJSON(w, info);
  }
  auto cert = base::tls::ParseCertificate(block->der);
  if (!cert) {
    info.Valid = false;
    info.Error = base::Sprintf("invalid certificate: %v", cert.error());
    return writeJSON(w, info);
  }
  info.NotBefore = cert->NotBefore.FormatRFC3339();
  info.NotAfter = cert->NotAfter.FormatRFC3339();
  writeJSON(w, info);
}

// ---- refresh loop ----

bool serveConfigUsesACMECerts(const vav::ServeConfig* sc) {
  if (!sc) return false;
  auto tcpNeeds = [](const vav::TCPMap& m) {
    for (const auto& [port, h] : m) {
      if (h && !h->TerminateTLS.empty()) return true;
    }
    return false;
  };
  auto one = [&](const vav::TCPMap& tcp, const vav::WebMap& web) {
    return !web.empty() || tcpNeeds(tcp);
  };
  if (one(sc->TCP, sc->Web)) return true;
  for (const auto& [id, fg] : sc->Foreground) {
    if (fg && one(fg->TCP, fg->Web)) return true;
  }
  for (const auto& [name, svc] : sc->Services) {
    if (svc && one(svc->TCP, svc->Web)) return true;
  }
  return false;
}

// A set certRefreshCancel_ means a loop was started and not yet cancelled; mu_ guards it, so two
// calls can't both start one. Call this on each change of state or config: repeated calls with the
// same outcome do nothing.
void extension::updateCertRefreshLoop(std::shared_ptr<certBackend> b, vav::State st,
                                      const vav::ServeConfig* sc) {
  const bool want = st == vav::State::Running && serveConfigUsesACMECerts(sc);
  std::lock_guard l(mu_);
  if (!want) {
    if (certRefreshCancel_) {
      certRefreshCancel_();
      certRefreshCancel_ = nullptr;
    }
    return;
  }
  // A config change needs no restart, since the running loop rereads the config at its next hourly
  // pass.
  if (certRefreshCancel_) return;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  certRefreshCancel_ = cancel;
  goTask([this, ctx, b] { certRefreshLoop(ctx, b); });
}

// Makes one pass at once and then one per hour until ctx is cancelled. In "ro" mode it returns
// straight away, but certRefreshCancel_ stays set, so later updates don't start it again until a
// stop clears it.
void extension::certRefreshLoop(base::Context ctx, std::shared_ptr<certBackend> b) {
  if (envknob::String("LK_CERT_SHARE_MODE") == "ro") {
    b->Logf()("cert refresh loop: cert-share read-only mode; loop is a no-op");
    return;
  }
  base::Ticker t = b->Clock().NewTicker(base::Hour);
  base::Defer stop([&] { t.Stop(); });
  for (;;) {
    refreshApplicableCerts(ctx, b);
    bool done = false;
    base::Select(base::Recv(ctx.Done(), [&](std::monostate, bool) { done = true; }),
                 base::Recv(t.C(), [](base::Time, bool) {}));
    if (done) return;
  }
}

void extension::refreshApplicableCerts(const base::Context& ctx, std::shared_ptr<certBackend> b) {
  vav::ServeConfigView view = b->ServeConfig();
  // sc points into view, so view has to stay in scope for as long as sc is used.
  const vav::ServeConfig* sc = view.get();
  if (!sc) return;
  // The set merges duplicates: one host served on ports 443 and 8443 gets a single task.
  std::set<std::string> names;
  auto offer = [&](const std::string& n) {
    if (!n.empty() && !resolveCertDomain(*b, n)) names.insert(n);
  };
  auto collect = [&](const vav::TCPMap& tcp, const vav::WebMap& web) {
    for (const auto& [hp, cfg] : web) {
      if (auto split = base::net::SplitHostPort(hp)) offer(split->first);
    }
    for (const auto& [port, h] : tcp) {
      if (h) offer(h->TerminateTLS);
    }
  };
  collect(sc->TCP, sc->Web);
  for (const auto& [id, fg] : sc->Foreground) {
    if (fg) collect(fg->TCP, fg->Web);
  }
  for (const auto& [name, svc] : sc->Services) {
    if (svc) collect(svc->TCP, svc->Web);
  }
  for (const auto& name : names) {
    // Each name runs as its own task, so a slow one delays neither the others nor the ticker. Its
    // two-minute limit derives from ctx, so stopping the loop cancels these requests too. A
    // failure is only logged, and the next pass tries again.
    goTask([this, ctx, b, name] {
      auto [tctx, cancel] = base::WithTimeout(ctx, 2 * base::Minute);
      auto res = getCertPEMWithValidity(tctx, b, name, base::Duration{});
      cancel();
      if (!res) b->Logf()("cert refresh: %s: %v", name, res.error());
    });
  }
}

}  // namespace feature::acme
