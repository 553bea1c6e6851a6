// The certificate feature ("acme"): TLS certificates for the node's own DNS names, read from a
// store and checked, or issued and renewed through an ACME CA with dns-01 (the coordination
// server publishes the TXT record) or tls-alpn-01 (the node's Rurazo listener answers).
//
//   auto ext = std::make_shared<extension>(logf);
//   auto pair = ext->getCertPEMWithValidity(ctx, backend, "node.example.ts.net", 0);
//
// The backend is reached through certBackend so that the logic runs against a fake in tests;
// the hooks wrap the LocalBackend in an adapter.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/sync.h"
#include "base/time.h"
#include "base/tls/tls.h"
#include "health/warnable.h"
#include "lkweb/lkweb.h"
#include "tempfork/acme/acme.h"
#include "types/logger/logger.h"
#include "vav/ipnext/ipnext.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/serve.h"
#include "vav/state_store.h"

namespace health {
class Tracker;
}
struct bio_st;

namespace types::netmap {
struct NetworkMap;
}

namespace feature::acme {

using ipnlocal::TLSCertKeyPair;
using types::logger::Logf;

// What the feature uses of the backend.
class certBackend {
 public:
  virtual ~certBackend() = default;
  virtual types::logger::Logf Logf() = 0;
  virtual base::Clock& Clock() = 0;
  virtual std::shared_ptr<const types::netmap::NetworkMap> NetMapNoPeers() = 0;
  virtual base::Error SetDNS(const base::Context& ctx, const std::string& name,
                             const std::string& value) = 0;
  virtual bool HasFunnelForHostPort(const std::string& host, uint16_t port) = 0;
  virtual vav::ServeConfigView ServeConfig() = 0;
  virtual health::Tracker* HealthTracker() = 0;
  virtual std::string LarkspireVarRoot() = 0;
  // The daemon's state store; null when there is none.
  virtual std::shared_ptr<vav::StateStore> StateStore() = 0;
  // The hosting environment's short code ("k8s", ...).
  virtual std::string EnvType() = 0;
};

// The LocalBackend as a certBackend.
std::shared_ptr<certBackend> AdaptBackend(ipnlocal::LocalBackend& b);

// ---- storage ----

inline const base::Error& errCertExpired = base::Sentinel("cert expired");

// Where account keys and certificate pairs live.
class certStore {
 public:
  virtual ~certStore() = default;
  // The account key PEM; vav::ErrStateMissing when none is stored.
  virtual base::Result<std::string> ACMEKey() = 0;
  virtual base::Error WriteACMEKey(std::string_view pem) = 0;
  // The stored pair of domain, checked for the name and time (errCertExpired when it fails).
  virtual base::Result<TLSCertKeyPair> Read(const std::string& domain, base::Time now) = 0;
  virtual base::Error WriteTLSCertAndKey(const std::string& domain, std::string_view cert,
                                         std::string_view key) = 0;
};

// Offered by a store that decides whether a renewal order may name the certificate it replaces.
class ARIReplacesAllower {
 public:
  virtual ~ARIReplacesAllower() = default;
  virtual base::Result<bool> ShouldUseARIReplacesForRenewal(const std::string& domain) = 0;
};
// Offered by a state store that keeps certificate pairs itself.
class TLSCertKeyReader {
 public:
  virtual ~TLSCertKeyReader() = default;
  virtual base::Result<std::pair<std::string, std::string>> ReadTLSCertAndKey(
      const std::string& domain) = 0;
};
class TLSCertKeyWriter {
 public:
  virtual ~TLSCertKeyWriter() = default;
  virtual base::Error WriteTLSCertAndKey(const std::string& domain, std::string_view cert,
                                         std::string_view key) = 0;
};

// Files in <state directory>/certs.
class certFileStore final : public certStore {
 public:
  explicit certFileStore(std::string dir, std::shared_ptr<const base::tls::CertPool> roots = {})
      : dir(std::move(dir)), testRoots(std::move(roots)) {}
  base::Result<std::string> ACMEKey() override;
  base::Error WriteACMEKey(std::string_view pem) override;
  base::Result<TLSCertKeyPair> Read(const std::string& domain, base::Time now) override;
  base::Error WriteTLSCertAndKey(const std::string& domain, std::string_view cert,
                                 std::string_view key) override;

  std::string dir;
  std::shared_ptr<const base::tls::CertPool> testRoots;  // extra trust for tests; null
};

// Items inside the daemon's state store.
class certStateStore final : public certStore, public ARIReplacesAllower {
 public:
  explicit certStateStore(std::shared_ptr<vav::StateStore> s,
                          std::shared_ptr<const base::tls::CertPool> roots = {})
      : store(std::move(s)), testRoots(std::move(roots)) {}
  base::Result<std::string> ACMEKey() override;
  base::Error WriteACMEKey(std::string_view pem) override;
  base::Result<TLSCertKeyPair> Read(const std::string& domain, base::Time now) override;
  base::Error WriteTLSCertAndKey(const std::string& domain, std::string_view cert,
                                 std::string_view key) override;
  base::Result<bool> ShouldUseARIReplacesForRenewal(const std::string& domain) override;

  std::shared_ptr<vav::StateStore> store;
  std::shared_ptr<const base::tls::CertPool> testRoots;
};

// The store for the backend: the state store in a Kubernetes environment whose state store is
// neither the file nor the memory store, else certs/ under the state directory.
base::Result<std::shared_ptr<certStore>> getCertStore(
    certBackend& b, std::shared_ptr<const base::tls::CertPool> roots = {});
// "<state directory>/certs", made (0700) when missing.
base::Result<std::string> certDir(certBackend& b);
// The syntactic name check applied before any store access.
bool validLookingCertDomain(std::string_view name);
// The stored pair after the name check ("invalid domain %q").
base::Result<TLSCertKeyPair> getCertPEMCached(certStore& cs, const std::string& domain,
                                              base::Time now);
// Whether the pair is a current, trusted certificate for domain with its key.
bool validCertPEM(const std::string& domain, std::string_view keyPEM, std::string_view certPEM,
                  const base::tls::CertPool* roots, base::Time now);

// ---- retrieval ----

// A rate-limit answer of the CA, shown to LocalAPI callers as 429 with Retry-After.
class certRateLimitedError final : public lkweb::HTTPStatuser {
 public:
  certRateLimitedError(base::Duration retryAfter, base::Error underlying)
      : retryAfter(retryAfter), underlying(std::move(underlying)) {}
  std::string Message() const override { return underlying.String(); }
  base::Error Unwrap() const override { return underlying; }
  lkweb::HTTPError HTTPStatus() const override;

  base::Duration retryAfter;
  base::Error underlying;
};

// err as a certRateLimitedError when the first ACME problem in its chain is a rate limit.
base::Error mapRateLimited(base::Error err);

inline const base::Error& errExtensionNotRegistered =
    base::Sentinel("acme extension not registered on this LocalBackend");

// The suggested renewal window of a certificate.
struct RenewalWindow {
  base::Time Start;
  base::Time End;
};

// Receives each ACME object of an issue (for LK_DEBUG_ACME).
using traceFunc = std::function<void(std::string_view type, const std::string& json)>;

// A lock whose wait can be bounded (std::timed_mutex's timed wait is invisible to the thread
// sanitizer).
class timedLock {
 public:
  void lock() { (void)try_lock_for(std::nullopt); }
  // Takes the lock, waiting at most d (forever without one); whether it was taken.
  bool try_lock_for(std::optional<base::Duration> d);
  // Takes the lock, waiting until ctx ends at the latest; whether it was taken.
  bool lock(const base::Context& ctx);
  void unlock();

 private:
  // Shared with the wakers of context waits, which may run after the lock is gone.
  struct state {
    std::mutex mu;  // guards held
    std::condition_variable cv;
    bool held = false;
  };
  std::shared_ptr<state> st_ = std::make_shared<state>();
};

class extension;

// The issue step, run under the name's lock.
using getCertPEMFunc = std::function<base::Result<TLSCertKeyPair>(
    const base::Context& ctx, extension& e, std::shared_ptr<certBackend> b,
    std::shared_ptr<certStore> cs, Logf logf, traceFunc trace, const std::string& domain,
    base::Time now, base::Duration minValidity)>;
// Asks the CA for renewal information of a DER leaf.
using fetchRenewalInfoFunc = std::function<base::Result<RenewalWindow>(
    const base::Context& ctx, tempfork::acme::Client& c, const std::string& leafDER)>;

// The feature's per-backend state.
class extension final : public ipnext::Extension {
 public:
  explicit extension(Logf logf);
  ~extension() override;

  base::Error Init(ipnext::Host&) override { return nullptr; }
  std::string Name() const override { return "acme"; }
  // Stops the refresh loop, cancels background renewals and waits for every task.
  base::Error Shutdown() override;

  base::Result<TLSCertKeyPair> getCertPEMWithValidity(const base::Context& ctx,
                                                      std::shared_ptr<certBackend> b,
                                                      std::string domain,
                                                      base::Duration minValidity);
  // The pending tls-alpn-01 challenge certificate for the hello.
  std::pair<base::tls::Certificate, bool> getACMETLSALPNCert(const base::tls::ClientHelloInfo* h);
  // Starts or stops the refresh loop.
  void updateCertRefreshLoop(std::shared_ptr<certBackend> b, vav::State st,
                             const vav::ServeConfig* sc);
  // Stores a test getter that replaces the whole retrieval.
  void configureCertsForTest(
      std::function<base::Result<TLSCertKeyPair>(const std::string&)> getter);

  // Starts fn as a counted background task.
  void goTask(std::function<void()> fn);
  int64_t tasksStarted() const { return tasksStarted_.load(); }

  // Replaceable steps, for tests.
  getCertPEMFunc getCertPEM;
  fetchRenewalInfoFunc fetchRenewalInfo;
  // How long a background renewal may run before it is abandoned.
  base::Duration asyncRenewalTimeout = 10 * base::Minute;
  // First and longest wait before a failed background renewal of a name is tried again.
  base::Duration renewalBackoffMin = base::Minute;
  base::Duration renewalBackoffMax = base::Hour;
  // Deadline of the renewal-information step, the wait for the account lock included.
  base::Duration ariTimeout = 5 * base::Second;
  // Extra trusted roots of the stores this extension makes (tests).
  std::shared_ptr<const base::tls::CertPool> testRoots;

  // ---- inner operations, exposed for tests and the issue step ----
  // Runs issue for key, or waits (until ctx ends) for the run another caller has in flight and
  // takes its result; a run that its own caller's context ended is run again.
  base::Result<TLSCertKeyPair> issueOnce(
      const base::Context& ctx, const std::string& key,
      const std::function<base::Result<TLSCertKeyPair>()>& issue);
  // The lock that serialises issues of domain (held across the whole issue).
  std::shared_ptr<timedLock> lockDomain(const std::string& domain);
  base::Result<bool> shouldStartDomainRenewal(certBackend& b, std::shared_ptr<certStore> cs,
                                              const std::string& domain, base::Time now,
                                              const TLSCertKeyPair& pair,
                                              base::Duration minValidity);
  base::Result<base::Time> domainRenewalTimeByARI(certBackend& b, std::shared_ptr<certStore> cs,
                                                  const TLSCertKeyPair& pair);
  bool beginAsyncRenewal(const std::string& domain, base::Time now);
  void endAsyncRenewal(const std::string& domain, bool failed, base::Time now);
  void domainRenewed(const std::string& domain);
  void setCertPending(certBackend& b, const std::string& domain, bool pending);
  // An ACME client for the store's account key; lockTimeout bounds the wait for accountMu.
  base::Result<std::unique_ptr<tempfork::acme::Client>> acmeClient(
      certStore& cs, std::optional<base::Duration> lockTimeout = std::nullopt);
  base::Result<tempfork::acme::Account> ensureAccount(const base::Context& ctx,
                                                      tempfork::acme::Client& c, Logf logf,
                                                      const traceFunc& trace);
  void storeACMETLSALPNCert(const std::string& name, base::tls::Certificate c);
  void removeACMETLSALPNCert(const std::string& name);
  timedLock& accountMu() { return accountMu_; }

 private:
  base::Result<std::string> acmeKeyLocked(certStore& cs);
  std::string joinedPendingCertDomainsLocked() const;
  void certRefreshLoop(base::Context ctx, std::shared_ptr<certBackend> b);
  void refreshApplicableCerts(const base::Context& ctx, std::shared_ptr<certBackend> b);

  Logf logf_;

  std::mutex domainsMu_;  // guards domainLocks_
  std::map<std::string, std::shared_ptr<timedLock>> domainLocks_;
  // Concurrent callers that need a new certificate for one name and validity share one issue:
  // the first runs it with its own context, the others wait for its result with theirs.
  struct issueFlight {
    std::mutex mu;  // guards done, res
    std::condition_variable cv;
    bool done = false;
    base::Result<TLSCertKeyPair> res;
  };
  std::mutex flightsMu_;  // guards issueFlights_
  std::map<std::string, std::shared_ptr<issueFlight>> issueFlights_;

  // Serialises loading or creating the account key and the account lookup or registration.
  timedLock accountMu_;

  std::mutex renewMu_;  // guards renewCertAt_, renewingCertDomains_, renewBackoff_
  std::map<std::string, base::Time> renewCertAt_;
  std::set<std::string> renewingCertDomains_;
  struct backoff {
    base::Duration wait;
    base::Time notBefore;
  };
  std::map<std::string, backoff> renewBackoff_;  // names whose last background renewal failed

  std::mutex alpnMu_;  // guards pendingACMETLSALPNCerts_
  std::map<std::string, base::tls::Certificate> pendingACMETLSALPNCerts_;

  std::mutex pendingCertDomainsMu_;  // guards pendingCertDomains_
  std::set<std::string> pendingCertDomains_;

  base::WaitGroup wg_;
  std::atomic<int64_t> tasksStarted_{0};

  // Cancelled by Shutdown before it waits: ends every background renewal.
  base::Context renewCtx_;
  base::CancelFunc renewCancel_;

  std::mutex mu_;  // guards getCertForTest_, certRefreshCancel_
  std::function<base::Result<TLSCertKeyPair>(const std::string&)> getCertForTest_;
  base::CancelFunc certRefreshCancel_;
};

// The default issue step.
base::Result<TLSCertKeyPair> getCertPEMDefault(const base::Context& ctx, extension& e,
                                               std::shared_ptr<certBackend> b,
                                               std::shared_ptr<certStore> cs, Logf logf,
                                               traceFunc trace, const std::string& domain,
                                               base::Time now, base::Duration minValidity);

// Name resolution against the network map and Rurazo.
base::Error resolveCertDomain(certBackend& b, const std::string& domain);
bool isBYOFunnelDomain(certBackend& b, const std::string& domain);
// Whether anything in the serve configuration needs a certificate.
bool serveConfigUsesACMECerts(const vav::ServeConfig* sc);
// The expiry rule: NotBefore plus two thirds of the lifetime.
base::Result<base::Time> domainRenewalTimeByExpiry(const TLSCertKeyPair& pair);
// A random time in [Start, End).
base::Result<base::Time> renewalTimeInWindow(const RenewalWindow& w);
// One "EC PRIVATE KEY" block of a new P-256 key.
base::Result<std::string> newECKeyPEM();

// One PEM block: its type ("CERTIFICATE", ...) and DER bytes.
struct pemBlock {
  std::string type;
  std::string der;
};
// The next PEM block of an OpenSSL memory BIO, or nullopt.
std::optional<pemBlock> readPEMBlock(bio_st* bio);

// The TXT values of name through the system resolver, within kTXTLookupTimeout and ctx; none
// on error.
inline constexpr base::Duration kTXTLookupTimeout = 500 * base::Millisecond;
std::vector<std::string> lookupTXT(const base::Context& ctx, const std::string& name);

// The handler of "GET /tls-cert-status".
void handleC2NTLSCertStatus(certBackend& b, base::http::ResponseWriter& w, base::http::Request& r);

// The "tls-cert-pending" warning; the first call also creates the issue counters.
const health::Warnable* certPendingWarnable();

// True once the feature registered itself (referenced so the linker keeps it).
bool Registered();

}  // namespace feature::acme
