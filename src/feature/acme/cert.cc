// Certificate retrieval, issue and renewal.
#include "feature/acme/cert.h"

#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <random>

#include "base/defer.h"
#include "base/http/client.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/tls/x509.h"
#include "base/workerpool.h"
#include "envknob/envknob.h"
#include "health/tracker.h"
#include "larkcfg/nodecap/nodecap.h"
#include "net/dns/resolver/exitnode.h"
#include "tempfork/acme/acme.h"
#include "types/netmap/netmap.h"
#include "util/clientmetric/clientmetric.h"
#include "version/version.h"

namespace feature::acme {

namespace acmec = tempfork::acme;

namespace {

std::string toString(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Read on every call. In "ro" mode getCertPEMWithValidity hands out what the store holds, skips
// the renewal check and reports an error instead of issuing.
bool readOnlyMode() { return envknob::String("LK_CERT_SHARE_MODE") == "ro"; }

// Counted per challenge attempt rather than per request: an issue that fails with tls-alpn-01 and
// falls back to dns-01 adds a start and a failure to the first group, then a start and a result to
// the second.
struct counters {
  util::clientmetric::Metric* dns01Start = util::clientmetric::NewCounter("cert_acme_dns01_start");
  util::clientmetric::Metric* dns01Success =
      util::clientmetric::NewCounter("cert_acme_dns01_success");
  util::clientmetric::Metric* dns01Failure =
      util::clientmetric::NewCounter("cert_acme_dns01_failure");
  util::clientmetric::Metric* alpnStart =
      util::clientmetric::NewCounter("cert_acme_tls_alpn01_start");
  util::clientmetric::Metric* alpnSuccess =
      util::clientmetric::NewCounter("cert_acme_tls_alpn01_success");
  util::clientmetric::Metric* alpnFailure =
      util::clientmetric::NewCounter("cert_acme_tls_alpn01_failure");
};
// Built on first use and never freed, so a task still running while the process exits can count
// without touching a destroyed object.
counters& metrics() {
  static counters* c = new counters;
  return *c;
}

const health::Warnable* kCertPending = health::Register(new health::Warnable{
    .Code = "tls-cert-pending",
    .Title = "Fetching TLS certificate",
    .Text =
        [](const health::Args& a) {
          auto it = a.find("domains");
          return "Fetching TLS certificate via ACME for: " + (it == a.end() ? "" : it->second);
        },
    .Severity = health::kSeverityLow});

// DER of every certificate of pem's CERTIFICATE blocks, in order.
base::Result<std::vector<std::string>> pemBlocks(std::string_view pem) {
  std::vector<std::string> out;
  // A memory BIO reads the caller's bytes in place, so pem must stay alive until the BIO is freed.
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  base::Defer free([&] { BIO_free(bio); });
  while (auto b = readPEMBlock(bio)) out.push_back(std::move(b->der));
  // Anything but white space left over is not PEM.
  char rest[64];
  int n;
  while ((n = BIO_read(bio, rest, sizeof rest)) > 0) {
    for (int i = 0; i < n; ++i) {
      if (!std::isspace(static_cast<unsigned char>(rest[i]))) {
        return base::Unexpected(base::NewError("parsing certificate PEM"));
      }
    }
  }
  return out;
}

struct leafInfo {
  std::string der;
  base::tls::CertificateInfo info;
};

// The first PEM block of the pair's certificate, parsed.
base::Result<leafInfo> parseCertificate(const TLSCertKeyPair& pair) {
  // This needs a name of its own: the BIO below does not copy the text, and a temporary would be
  // gone before the first read.
  const std::string pem = toString(pair.CertPEM);
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  base::Defer free([&] { BIO_free(bio); });
  // Only the first block is looked at. In a stored chain that is the leaf, because issueACMECert
  // writes the chain in the order the CA returned it.
  auto block = readPEMBlock(bio);
  if (!block) return base::Unexpected(base::NewError("error parsing certificate PEM"));
  if (block->type != "CERTIFICATE") {
    return base::Unexpected(base::Errorf("PEM block is %q, not a CERTIFICATE", block->type));
  }
  auto info = base::tls::ParseCertificate(block->der);
  if (!info) return base::Unexpected(info.error());
  return leafInfo{std::move(block->der), std::move(*info)};
}

std::string base64URL(std::string_view raw) {
  // Base64 takes 4 characters per started group of 3 bytes, and EVP_EncodeBlock also writes a
  // closing NUL. For 5 bytes that is 4 * 2 + 1 = 9; the call returns 8, resize drops the NUL, and
  // stripping one "=" leaves 7.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), int(raw.size()));
  out.resize(size_t(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string pemEncode(std::string_view type, std::string_view der) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, std::string(type).c_str(), "",
                reinterpret_cast<const unsigned char*>(der.data()), long(der.size()));
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  std::string out(p, size_t(n));
  BIO_free(bio);
  return out;
}

// A private key in PKCS#1 RSA, PKCS#8 (ECDSA or RSA) or SEC 1 form.
base::Result<acmec::Signer> parsePrivateKey(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // The forms are tried in turn. Each attempt starts again from der.data(), since a decoder may
  // move the pointer it is given. On success the key passes to the Signer, which is why no
  // EVP_PKEY_free follows.
  if (EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(der.size()))) {
    return acmec::Signer::Adopt(k);
  }
  p = reinterpret_cast<const unsigned char*>(der.data());
  if (PKCS8_PRIV_KEY_INFO* p8 = PKCS8_PRIV_KEY_INFO_new();
      p8 && d2i_PKCS8_PRIV_KEY_INFO(&p8, &p, long(der.size()))) {
    EVP_PKEY* k = EVP_PKCS82PKEY(p8);
    PKCS8_PRIV_KEY_INFO_free(p8);
    // OpenSSL keeps errors in a queue per thread. The failed PKCS#1 attempt above leaves entries
    // there that a later, unrelated call on this thread could take for its own.
    ERR_clear_error();
    // Data that decodes as PKCS#8 but holds no usable key ends the search here; SEC 1 is tried
    // only when the PKCS#8 decoding itself fails.
    if (!k) return base::Unexpected(base::NewError("acme: failed to parse private key"));
    int id = EVP_PKEY_base_id(k);
    if (id != EVP_PKEY_EC && id != EVP_PKEY_RSA) {
      EVP_PKEY_free(k);
      return base::Unexpected(base::NewError("acme: unknown private key type in PKCS#8 wrapping"));
    }
    return acmec::Signer::Adopt(k);
  } else if (p8) {
    PKCS8_PRIV_KEY_INFO_free(p8);
  }
  p = reinterpret_cast<const unsigned char*>(der.data());
  if (EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, long(der.size()))) {
    return acmec::Signer::Adopt(k);
  }
  ERR_clear_error();
  return base::Unexpected(base::NewError("acme: failed to parse private key"));
}

// The SEC 1 "EC PRIVATE KEY" block of key.
base::Result<std::string> encodeECDSAKey(EVP_PKEY* key) {
  // i2d_PrivateKey writes the traditional form of whatever key type it gets. Without this check an
  // RSA key would end up under an "EC PRIVATE KEY" label.
  if (EVP_PKEY_base_id(key) != EVP_PKEY_EC) {
    return base::Unexpected(base::NewError("encodeECDSAKey: not an EC key"));
  }
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, so it has to be released with
  // OPENSSL_free once the PEM text is built.
  int n = i2d_PrivateKey(key, &der);
  if (n <= 0) return base::Unexpected(base::NewError("encodeECDSAKey: encoding failed"));
  std::string out =
      pemEncode("EC PRIVATE KEY", std::string_view(reinterpret_cast<char*>(der), size_t(n)));
  OPENSSL_free(der);
  return out;
}

// A PKCS#10 request for domain (and, for a wildcard, its base name) signed with key.
base::Result<std::string> certRequest(EVP_PKEY* key, const std::string& domain) {
  X509_REQ* req = X509_REQ_new();
  base::Defer free([&] { X509_REQ_free(req); });
  X509_NAME* name = X509_REQ_get_subject_name(req);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(domain.c_str()), -1, -1, 0);
  // The names here must be those issueACMECert puts in the order, since an ACME CA refuses a
  // request whose names differ from it. For "*.a.example" the string is
  // "DNS:*.a.example,DNS:a.example"; for "a.example" it is "DNS:a.example".
  std::string sans = "DNS:" + domain;
  if (domain.starts_with("*.")) sans += ",DNS:" + domain.substr(2);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, sans.c_str());
  if (ext) sk_X509_EXTENSION_push(exts, ext);
  // Signing comes last because the signature covers the public key and the extensions. If building
  // the extension failed, the chain stops before any of these calls.
  bool ok = ext && X509_REQ_set_pubkey(req, key) == 1 && X509_REQ_add_extensions(req, exts) == 1 &&
            X509_REQ_sign(req, key, EVP_sha256()) > 0;
  // Frees the stack together with the extension pushed onto it, on success and failure alike; the
  // request keeps its own encoding of the extensions.
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (!ok) {
    ERR_clear_error();
    return base::Unexpected(base::NewError("certRequest: building the request failed"));
  }
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req, &der);
  std::string out(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  return out;
}

traceFunc makeTrace() {
  // Read once per process, so a later change of the setting has no effect. When it is off, callers
  // get a function that does nothing and need no check of their own.
  static const bool debug = envknob::Bool("LK_DEBUG_ACME");
  if (!debug) return [](std::string_view, const std::string&) {};
  return [](std::string_view type, const std::string& json) {
    fprintf(stderr, "acme %.*s: %s\n", int(type.size()), type.data(), json.c_str());
  };
}

// The renewal window from the CA's renewal-information endpoint.
base::Result<RenewalWindow> fetchRenewalInfoDefault(const base::Context& ctx, acmec::Client& c,
                                                    const std::string& leafDER) {
  auto ri = c.FetchRenewalInfo(ctx, leafDER);
  if (!ri) return base::Unexpected(ri.error());
  return RenewalWindow{ri->SuggestedWindow.Start, ri->SuggestedWindow.End};
}

}  // namespace

// Reads the next PEM block of bio: its type and DER bytes; nullopt when none follows.
std::optional<pemBlock> readPEMBlock(BIO* bio) {
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    // Reaching the end of the input also leaves a "no start line" error in OpenSSL's queue. It is
    // cleared because that is how a normal loop over blocks ends.
    ERR_clear_error();
    return std::nullopt;
  }
  // The bytes are copied into strings first, as the three buffers belong to OpenSSL and are freed
  // right after. The BIO stays positioned behind this block, so repeated calls walk through a
  // chain.
  pemBlock b{name, std::string(reinterpret_cast<char*>(data), size_t(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return b;
}

const health::Warnable* certPendingWarnable() {
  (void)metrics();  // the issue counters exist from program start
  return kCertPending;
}

lkweb::HTTPError certRateLimitedError::HTTPStatus() const {
  lkweb::HTTPError he;
  he.Code = 429;
  he.Msg = underlying.String();
  if (retryAfter > base::Duration{}) {
    // Whole seconds, rounded down: a wait of 90.5 s is sent as "90". With a zero or negative wait
    // the header is left out.
    he.Header.Set("Retry-After", std::to_string(retryAfter.Nanoseconds() / 1000000000));
  }
  return he;
}

base::Result<std::string> newECKeyPEM() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) return base::Unexpected(base::NewError("generating P-256 key failed"));
  auto pem = encodeECDSAKey(k);
  EVP_PKEY_free(k);
  return pem;
}

// Gives the point two thirds into the certificate's lifetime. One valid for 90 days falls due 60
// days after NotBefore. shouldStartDomainRenewal uses this when the CA's renewal information can't
// be had.
base::Result<base::Time> domainRenewalTimeByExpiry(const TLSCertKeyPair& pair) {
  auto leaf = parseCertificate(pair);
  if (!leaf) return base::Unexpected(base::Errorf("parsing certificate: %w", leaf.error()));
  base::Duration life = leaf->info.NotAfter.Sub(leaf->info.NotBefore);
  if (life < base::Duration{}) {
    return base::Unexpected(base::Errorf("negative certificate lifetime %v", life));
  }
  return leaf->info.NotBefore.Add(base::Duration(2 * life.Nanoseconds() / 3));
}

// Picks a random instant from Start up to but not including End, so that many nodes given the same
// window don't renew at once. A span of 1 ns yields Start itself; an empty or reversed window is
// an error, as the distribution needs an upper bound of at least 0.
base::Result<base::Time> renewalTimeInWindow(const RenewalWindow& w) {
  const int64_t span = w.End.Sub(w.Start).Nanoseconds();
  if (span <= 0) return base::Unexpected(base::NewError("acme: empty renewal window"));
  // One generator per thread, since the engine changes its state on each draw and would otherwise
  // need a lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return w.Start.Add(base::Duration(std::uniform_int_distribution<int64_t>(0, span - 1)(rng)));
}

// True for a name the netmap does not list among its CertDomains but which has Funnel on port 443.
// The listed names are ruled out first, so a listed name with Funnel still counts as an ordinary
// one. Without a netmap only the Funnel check decides.
bool isBYOFunnelDomain(certBackend& b, const std::string& domain) {
  if (domain.empty() || domain.starts_with("*.")) return false;
  if (auto nm = b.NetMapNoPeers(); nm && nm->DNS.CertDomains) {
    const auto& cds = *nm->DNS.CertDomains;
    if (std::find(cds.begin(), cds.end(), domain) != cds.end()) return false;
  }
  return b.HasFunnelForHostPort(domain, 443);
}

// A null error means the domain may have a certificate. This runs before the store is read, so a
// name that has lost its permission is refused even if a certificate for it is still stored.
base::Error resolveCertDomain(certBackend& b, const std::string& domain) {
  if (domain.empty()) return base::NewError("missing domain name");
  auto nm = b.NetMapNoPeers();
  if (!nm) return base::NewError("no netmap available");
  const std::vector<std::string> certDomains =
      nm->DNS.CertDomains.value_or(std::vector<std::string>{});
  auto isCertDomain = [&](const std::string& d) {
    return std::find(certDomains.begin(), certDomains.end(), d) != certDomains.end();
  };
  // A wildcard never counts as a BYO domain, so with an empty list it is refused here, before the
  // node capability is looked at.
  if (certDomains.empty() && !isBYOFunnelDomain(b, domain)) {
    return base::NewError("your Larkspire account does not support getting TLS certs");
  }
  if (domain.starts_with("*.")) {
    if (!nm->AllCaps.Contains(std::string(larkcfg::nodecap::kDnsSubdomainResolve))) {
      return base::NewError("wildcard certificates are not enabled for this node");
    }
    // The list holds base names: "*.a.example" is accepted when "a.example" is listed and the node
    // has the capability.
    if (!isCertDomain(domain.substr(2))) {
      return base::Errorf(
          "invalid domain %q; wildcard certificates are not enabled for this domain", domain);
    }
    return nullptr;
  }
  if (isCertDomain(domain) || isBYOFunnelDomain(b, domain)) return nullptr;
  return base::Errorf("invalid domain %q; must be one of %q", domain, certDomains);
}

// getCertPEM and fetchRenewalInfo are replaceable hooks that start out with the real
// implementations. The renewal context hangs off the background context, not off any request, and
// is ended by Shutdown.
extension::extension(Logf logf) : logf_(types::logger::WithPrefix(std::move(logf), "acme: ")) {
  getCertPEM = getCertPEMDefault;
  fetchRenewalInfo = fetchRenewalInfoDefault;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  renewCtx_ = ctx;
  renewCancel_ = cancel;
  // Only a value that parses and is above zero replaces the default; anything else leaves
  // asyncRenewalTimeout as it was.
  if (auto d = base::ParseDuration(envknob::String("LK_ACME_RENEWAL_TIMEOUT"));
      d && *d > base::Duration{}) {
    asyncRenewalTimeout = *d;
  }
}

extension::~extension() { (void)Shutdown(); }

// Without a duration this waits until the lock is free. On false the lock was not taken and must
// not be unlocked.
bool timedLock::try_lock_for(std::optional<base::Duration> d) {
  std::unique_lock l(st_->mu);
  if (!d) {
    st_->cv.wait(l, [&] { return !st_->held; });
  } else if (!st_->cv.wait_for(l, std::chrono::nanoseconds(d->Nanoseconds()),
                               [&] { return !st_->held; })) {
    return false;
  }
  st_->held = true;
  return true;
}

// Returns false only if the lock was still held when ctx ended. A free lock is taken even when ctx
// is already over, so callers go by the result and not by ctx.
bool timedLock::lock(const base::Context& ctx) {
  // The condition variable knows nothing of contexts, so the end of ctx has to wake it. The
  // callback takes the mutex before notifying; otherwise the wake-up could fall between a waiter's
  // check of ctx and its going to sleep, and be lost.
  auto stop = base::AfterFunc(ctx, [st = st_] {
    std::lock_guard l(st->mu);
    st->cv.notify_all();
  });
  bool taken = false;
  {
    std::unique_lock l(st_->mu);
    st_->cv.wait(l, [&] { return !st_->held || ctx.Err(); });
    if (!st_->held) st_->held = taken = true;
  }
  stop();
  return taken;
}

void timedLock::unlock() {
  {
    std::lock_guard l(st_->mu);
    st_->held = false;
  }
  // Every waiter: one woken only to find its context ended would otherwise take the wake-up from
  // one that still waits.
  st_->cv.notify_all();
}

void extension::goTask(std::function<void()> fn) {
  tasksStarted_.fetch_add(1);
  // On the shared pool: a thread per task would stay unjoined until Shutdown.
  wg_.Add(1);
  // The task was added to wg_ before being submitted, so Shutdown also waits for tasks still
  // queued in the pool. The task uses this, which is why the destructor goes through Shutdown.
  base::SharedPool().Submit([this, fn = std::move(fn)] {
    fn();
    wg_.Done();
  });
}

// May run twice, once by an explicit call and once from the destructor: the refresh cancel is
// cleared after use, and cancelling an ended context changes nothing. mu_ is released before the
// wait, so a running task that needs it can finish.
base::Error extension::Shutdown() {
  {
    std::lock_guard l(mu_);
    if (certRefreshCancel_) {
      certRefreshCancel_();
      certRefreshCancel_ = nullptr;
    }
  }
  // Background renewals would otherwise run on with their retries for as long as the CA lets
  // them; end them first.
  renewCancel_();
  wg_.Wait();
  return nullptr;
}

void extension::configureCertsForTest(
    std::function<base::Result<TLSCertKeyPair>(const std::string&)> getter) {
  std::lock_guard l(mu_);
  getCertForTest_ = std::move(getter);
}

// Merges concurrent calls with the same key into one run of issue. The first caller runs it on its
// own thread, the others wait for its result or for the end of their own ctx.
base::Result<TLSCertKeyPair> extension::issueOnce(
    const base::Context& ctx, const std::string& key,
    const std::function<base::Result<TLSCertKeyPair>()>& issue) {
  for (;;) {
    std::shared_ptr<issueFlight> f;
    bool first = false;
    {
      std::lock_guard l(flightsMu_);
      auto& slot = issueFlights_[key];
      if (!slot) {
        slot = std::make_shared<issueFlight>();
        first = true;
      }
      f = slot;
    }
    if (first) {
      // No lock is held during the issue, which can take long; callers with other keys are not
      // held up by it.
      auto res = issue();
      {
        std::lock_guard l(flightsMu_);
        // The flight leaves the map before it is marked done. In the reverse order a waiter that
        // loops round to try again could find the same finished flight and get the same cancelled
        // result back.
        issueFlights_.erase(key);
      }
      {
        std::lock_guard l(f->mu);
        // The result is copied into the flight under its mutex, where the waiters read it. The
        // shared_ptr each waiter holds keeps the flight alive after it has left the map.
        f->res = res;
        f->done = true;
      }
      f->cv.notify_all();
      return res;
    }
    auto stop = base::AfterFunc(ctx, [f] {
      std::lock_guard l(f->mu);
      f->cv.notify_all();
    });
    std::unique_lock l(f->mu);
    f->cv.wait(l, [&] { return f->done || ctx.Err(); });
    const bool done = f->done;
    auto res = done ? f->res : base::Result<TLSCertKeyPair>{};
    l.unlock();
    stop();
    // This caller's own context ended first. The issue goes on for the first caller and for any
    // others still waiting.
    if (!done) return base::Unexpected(ctx.Err());
    // The first caller gave up, not the issue: run it again for this caller.
    if (!res &&
        (base::Is(res.error(), base::Canceled) || base::Is(res.error(), base::DeadlineExceeded)) &&
        !ctx.Err()) {
      // The next round either joins a newer flight or becomes the first caller itself, then
      // running the issue under its own live context.
      continue;
    }
    return res;
  }
}

// domainsMu_ guards just the lookup; the caller waits on the returned lock afterwards, so a long
// issue for one domain does not block another.
std::shared_ptr<timedLock> extension::lockDomain(const std::string& domain) {
  std::lock_guard l(domainsMu_);
  auto& m = domainLocks_[domain];
  if (!m) m = std::make_shared<timedLock>();
  return m;
}

// Claims the domain for one background renewal. After true the caller must call endAsyncRenewal,
// or the domain stays marked as renewing and gets no further one. Check and insert share one lock,
// so two requests cannot both claim it.
bool extension::beginAsyncRenewal(const std::string& domain, base::Time now) {
  std::lock_guard l(renewMu_);
  if (renewingCertDomains_.contains(domain)) return false;
  if (auto it = renewBackoff_.find(domain);
      it != renewBackoff_.end() && now.Before(it->second.notBefore)) {
    return false;
  }
  renewingCertDomains_.insert(domain);
  return true;
}

void extension::endAsyncRenewal(const std::string& domain, bool failed, base::Time now) {
  std::lock_guard l(renewMu_);
  renewingCertDomains_.erase(domain);
  if (!failed) {
    renewBackoff_.erase(domain);
    return;
  }
  auto& bo = renewBackoff_[domain];
  // A new entry starts at the minimum and each further failure doubles the wait up to the maximum.
  // Were the minimum one minute, failures in a row would give 1, 2, 4 minutes. One success erases
  // the entry, so the next failure starts from the minimum again.
  bo.wait =
      bo.wait <= base::Duration{} ? renewalBackoffMin : std::min(bo.wait * 2, renewalBackoffMax);
  bo.notBefore = now.Add(bo.wait);
}

// Forgets the renewal time worked out for the replaced certificate. Left in place, it would lie in
// the past and make the new certificate look due on each request.
void extension::domainRenewed(const std::string& domain) {
  std::lock_guard l(renewMu_);
  renewCertAt_.erase(domain);
}

// The caller holds pendingCertDomainsMu_. Two pending names give "a.example, b.example".
std::string extension::joinedPendingCertDomainsLocked() const {
  std::string out;
  for (const auto& d : pendingCertDomains_) {  // std::set: ascending byte order
    if (!out.empty()) out += ", ";
    out += d;
  }
  return out;
}

void extension::setCertPending(certBackend& b, const std::string& domain, bool pending) {
  std::lock_guard l(pendingCertDomainsMu_);
  if (pending) {
    pendingCertDomains_.insert(domain);
  } else {
    pendingCertDomains_.erase(domain);
  }
  // The tracker is updated while the mutex is held, so its state follows the set in the same
  // order. The warning turns healthy only when the last pending domain is gone; until then the
  // text shrinks to the names that remain.
  health::Tracker* t = b.HealthTracker();
  if (!t) return;
  if (!pendingCertDomains_.empty()) {
    t->SetUnhealthy(kCertPending, health::Args{{"domains", joinedPendingCertDomainsLocked()}});
  } else {
    t->SetHealthy(kCertPending);
  }
}

void extension::storeACMETLSALPNCert(const std::string& name, base::tls::Certificate c) {
  std::lock_guard l(alpnMu_);
  pendingACMETLSALPNCerts_[name] = std::move(c);
}

void extension::removeACMETLSALPNCert(const std::string& name) {
  std::lock_guard l(alpnMu_);
  pendingACMETLSALPNCerts_.erase(name);
}

// Finds the challenge certificate for a handshake. The flag is false without a server name,
// without "acme-tls/1" among the offered protocols or without a pending entry, so ordinary clients
// of the same name don't get the challenge certificate.
std::pair<base::tls::Certificate, bool> extension::getACMETLSALPNCert(
    const base::tls::ClientHelloInfo* h) {
  if (!h || h->ServerName.empty()) return {{}, false};
  const auto& protos = h->SupportedProtos;
  if (std::find(protos.begin(), protos.end(), "acme-tls/1") == protos.end()) return {{}, false};
  std::lock_guard l(alpnMu_);
  auto it = pendingACMETLSALPNCerts_.find(h->ServerName);
  if (it == pendingACMETLSALPNCerts_.end()) return {{}, false};
  return {it->second, true};
}

// The caller holds accountMu_. Without it two callers could both find no key, each write one, and
// go on with different accounts.
base::Result<std::string> extension::acmeKeyLocked(certStore& cs) {
  auto stored = cs.ACMEKey();
  if (!stored) {
    // Only a missing key leads to a new one. Any other read error is returned, because writing a
    // fresh key after a passing failure would replace the existing account key.
    if (!base::Is(stored.error(), vav::ErrStateMissing)) return stored;
    auto pem = newECKeyPEM();
    if (!pem) return pem;
    if (auto err = cs.WriteACMEKey(*pem)) return base::Unexpected(err);
    return pem;
  }
  return stored;
}

base::Result<std::unique_ptr<acmec::Client>> extension::acmeClient(
    certStore& cs, std::optional<base::Duration> lockTimeout) {
  if (!accountMu_.try_lock_for(lockTimeout)) {
    return base::Unexpected(
        base::Errorf("acmeKey: %w", base::NewError("timed out waiting for the account lock")));
  }
  auto pem = acmeKeyLocked(cs);
  // The lock covers only reading or creating the stored key; the parsing below works on a private
  // copy.
  accountMu_.unlock();
  if (!pem) return base::Unexpected(base::Errorf("acmeKey: %w", pem.error()));
  // The first PEM block must be a private key.
  BIO* bio = BIO_new_mem_buf(pem->data(), int(pem->size()));
  auto block = readPEMBlock(bio);
  BIO_free(bio);
  if (!block || block->type.find("PRIVATE") == std::string::npos) {
    return base::Unexpected(base::Errorf(
        "acmeKey: %w", base::NewError("acme/autocert: invalid account key found in cache")));
  }
  auto key = parsePrivateKey(block->der);
  if (!key) return base::Unexpected(base::Errorf("acmeKey: %w", key.error()));
  auto c = std::make_unique<acmec::Client>();
  c->Key = *key;
  c->UserAgent = "larkspired/" + version::Long();
  c->DirectoryURL = envknob::String("LK_DEBUG_ACME_DIRECTORY_URL");
  return c;
}

// Holds accountMu_ across the calls to the CA, so concurrent issues do not both register the
// account. acmeClient takes the same lock and must have returned before this is called, as it has
// in getCertPEMDefault.
base::Result<acmec::Account> extension::ensureAccount(const base::Context& ctx, acmec::Client& c,
                                                      Logf logf, const traceFunc& trace) {
  if (!accountMu_.lock(ctx)) {
    return base::Unexpected(base::Errorf(
        "acme.GetReg: %w", base::Errorf("waiting for the account lock: %w", ctx.Err())));
  }
  base::Defer release([&] { accountMu_.unlock(); });
  auto a = c.GetReg(ctx);
  if (a) {
    logf("already had ACME account.");
    return a;
  }
  // Only the CA's answer that no account exists leads to registration; a network or server error
  // is reported instead.
  if (a.error() != acmec::ErrAccountMissing) {
    return base::Unexpected(base::Errorf("acme.GetReg: %w", a.error()));
  }
  a = c.Register(ctx, acmec::Account{}, acmec::AcceptTOS);
  // The account may have appeared between the two calls, for instance through another process
  // using the same key. It is then read like an existing one.
  if (!a && a.error() == acmec::ErrAccountExists) a = c.GetReg(ctx);
  if (!a) return base::Unexpected(base::Errorf("acme.Register: %w", a.error()));
  logf("registered ACME account.");
  trace("Account", base::Sprintf("{\"URI\":%q,\"Status\":%q}", a->URI, a->Status));
  return a;
}

base::Result<base::Time> extension::domainRenewalTimeByARI(certBackend& b,
                                                           std::shared_ptr<certStore> cs,
                                                           const TLSCertKeyPair& pair) {
  auto blocks = pemBlocks(toString(pair.CertPEM));
  if (!blocks) return base::Unexpected(blocks.error());
  if (blocks->empty()) {
    return base::Unexpected(base::Errorf(
        "could not parse certificate chain from certStore, got %d PEM block(s)", blocks->size()));
  }
  // One deadline covers the wait for the account lock and the CA call: a hung account call
  // elsewhere must not hold every renewal decision behind renewMu.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), ariTimeout);
  base::Defer done([&] { cancel(); });
  // The clock of ctx is already running here. If the lock takes most of ariTimeout, the fetch gets
  // only what is left of it.
  auto c = acmeClient(*cs, ariTimeout);
  if (!c) return base::Unexpected(c.error());
  auto ri = fetchRenewalInfo(ctx, **c, (*blocks)[0]);
  if (!ri) {
    return base::Unexpected(
        base::Errorf("failed to fetch renewal info from ACME server: %w", ri.error()));
  }
  static const bool debug = envknob::Bool("LK_DEBUG_ACME");
  if (debug) {
    b.Logf()("acme: ARI response: {Start:%s End:%s}", ri->Start.FormatRFC3339(),
             ri->End.FormatRFC3339());
  }
  return renewalTimeInWindow(*ri);
}

base::Result<bool> extension::shouldStartDomainRenewal(certBackend& b,
                                                       std::shared_ptr<certStore> cs,
                                                       const std::string& domain, base::Time now,
                                                       const TLSCertKeyPair& pair,
                                                       base::Duration minValidity) {
  // An explicit minimum looks at the remaining lifetime alone and uses neither the CA's window nor
  // the remembered time. With 10 days left and a minimum of 14 days the answer is true; with 20
  // days left it is false.
  if (minValidity != base::Duration{}) {
    auto leaf = parseCertificate(pair);
    if (!leaf) return base::Unexpected(base::Errorf("parsing certificate: %w", leaf.error()));
    return leaf->info.NotAfter.Sub(now) < minValidity;
  }
  // Held during the CA request too, so concurrent checks of a domain ask the CA once and then
  // share the answer. accountMu_ is taken inside it; code holding accountMu_ must not take
  // renewMu_, or the two could deadlock.
  std::lock_guard l(renewMu_);
  if (auto it = renewCertAt_.find(domain); it != renewCertAt_.end()) {
    return now.After(it->second);
  }
  auto t = domainRenewalTimeByARI(b, cs, pair);
  if (!t) {
    b.Logf()("acme: ARI check failed: %v; falling back to expiry-based check", t.error());
    t = domainRenewalTimeByExpiry(pair);
    if (!t) return base::Unexpected(t.error());
  }
  // Kept until domainRenewed, because the time is drawn at random from the window. Drawing again
  // on every check would give each request a new chance of an early date and pull renewals towards
  // the start.
  renewCertAt_[domain] = *t;
  return now.After(*t);
}

base::Result<TLSCertKeyPair> extension::getCertPEMWithValidity(const base::Context& ctx,
                                                               std::shared_ptr<certBackend> b,
                                                               std::string domain,
                                                               base::Duration minValidity) {
  {
    std::unique_lock l(mu_);
    // The getter is copied and the lock released before the call, so it can take its time or use
    // this object. It replaces the whole path, domain checks included.
    if (auto getter = getCertForTest_) {
      l.unlock();
      return getter(domain);
    }
  }
  // Takes off the root dot of a fully qualified name, so "a.example." and "a.example" share one
  // store entry, one lock and one flight.
  if (domain.ends_with(".")) domain.pop_back();
  if (!validLookingCertDomain(domain)) return base::Unexpected(base::NewError("invalid domain"));
  if (auto err = resolveCertDomain(*b, domain)) return base::Unexpected(err);
  Logf logf = types::logger::WithPrefix(b->Logf(), base::Sprintf("cert(%q): ", domain));
  traceFunc trace = makeTrace();
  const base::Time now = b->Clock().Now();
  auto cs = getCertStore(*b, testRoots);
  if (!cs) return base::Unexpected(cs.error());
  auto pair = getCertPEMCached(**cs, domain, now);
  if (pair) {
    if (readOnlyMode()) return pair;
    auto due = shouldStartDomainRenewal(*b, *cs, domain, now, *pair, minValidity);
    if (!due) {
      logf("error checking for certificate renewal: %v", due.error());
      // A usable certificate is in hand, so a failed check is logged and does not fail the
      // request.
      return pair;
    }
    if (!*due) return pair;
    // With no minimum the stored certificate is still good enough: the caller gets it at once
    // while a renewal runs in the background. With a minimum it is not, and control goes on to the
    // synchronous issue below.
    if (minValidity == base::Duration{}) {
      if (beginAsyncRenewal(domain, now)) {
        logf("starting async renewal");
        // The task outlives this call, so it holds copies of everything it needs, including the
        // shared pointers to backend and store.
        goTask([this, b, cs = *cs, logf, trace, domain, now] {
          // Based on renewCtx_ and not on the request's ctx, which may end as soon as the stored
          // certificate is returned. Shutdown can still stop it.
          auto [rctx, cancel] = base::WithTimeout(renewCtx_, asyncRenewalTimeout);
          auto res = getCertPEM(rctx, *this, b, cs, logf, trace, domain, now, base::Duration{});
          cancel();
          if (!res) logf("async renewal failed: getCertPem: %v", res.error());
          endAsyncRenewal(domain, !res, b->Clock().Now());
        });
      }
      return pair;
    }
    logf("starting sync renewal");
  }
  // In this mode a cached pair has already been returned above, so pair holds an error here and
  // pair.error() may be read.
  if (readOnlyMode()) {
    return base::Unexpected(base::Errorf(
        "retrieving cached TLS certificate failed and cert store is configured in read-only "
        "mode, not attempting to issue a new certificate: %w",
        pair.error()));
  }
  // The minimum validity is part of the key, since a certificate that satisfies one caller may be
  // too short for another. Such calls get separate flights but still take turns on the domain lock
  // in getCertPEMDefault.
  const std::string key = domain + '\x00' + std::to_string(minValidity.Nanoseconds());
  // Capturing by reference works because issueOnce calls this on the current thread before it
  // returns.
  auto res = issueOnce(ctx, key, [&] {
    return getCertPEM(ctx, *this, b, *cs, logf, trace, domain, now, minValidity);
  });
  if (!res) {
    logf("getCertPEM: %v", res.error());
    return res;
  }
  return res;
}

std::vector<std::string> lookupTXT(const base::Context& ctx, const std::string& name) {
  auto [lctx, cancel] = base::WithTimeout(ctx, kTXTLookupTimeout);
  auto txt = net::dns::resolver::defaultHostResolver().LookupTXT(lctx, name);
  cancel();
  // A failed lookup looks the same as no records. The caller then sets the record, which is the
  // right step in both cases.
  if (!txt) return {};
  return std::move(*txt);
}

namespace {

// For a listed domain with Funnel on, the first issue uses dns-01 and a renewal uses tls-alpn-01.
// A certificate that has expired does not count as a previous one, so that case goes back to
// dns-01. A BYO domain uses tls-alpn-01 from the start.
bool shouldUseACMETLSALPN01(certBackend& b, const std::string& domain, bool havePrev,
                            const Logf& logf) {
  if (domain.starts_with("*.")) {
    logf("acme: using dns-01: tls-alpn-01 does not support wildcard certificates");
    return false;
  }
  if (!b.HasFunnelForHostPort(domain, 443)) {
    logf("acme: using dns-01: Rurazo is not enabled for %s:443", domain);
    return false;
  }
  if (isBYOFunnelDomain(b, domain)) {
    logf("acme: using tls-alpn-01 (BYO Rurazo domain)");
    return true;
  }
  if (havePrev) {
    logf("acme: using tls-alpn-01");
    return true;
  }
  logf("acme: using dns-01: no cached certificate for Rurazo renewal");
  return false;
}

base::Error fulfillACMEDNS01Challenge(const base::Context& ctx, certBackend& b, acmec::Client& c,
                                      const acmec::Authorization& authz, const Logf& logf,
                                      const traceFunc& trace) {
  const acmec::Challenge* ch = nullptr;
  for (const auto& x : authz.Challenges) {
    if (x.Type == "dns-01") {
      ch = &x;
      break;
    }
  }
  if (!ch) return base::NewError("dns-01 challenge not offered");
  // The record's value is derived from the challenge token and the account key, so the client must
  // carry the key of the account that placed the order.
  auto value = c.DNS01ChallengeRecord(ch->Token);
  if (!value) return value.error();
  std::string id = authz.Identifier.Value;
  // A wildcard and its base name are proved at the same record: both "*.a.example" and "a.example"
  // lead to "_acme-challenge.a.example". That name can hold several TXT values, so the search
  // below looks through all answers.
  if (id.starts_with("*.")) id = id.substr(2);
  const std::string rec = "_acme-challenge." + id;
  auto answers = lookupTXT(ctx, rec);
  if (std::find(answers.begin(), answers.end(), *value) != answers.end()) {
    logf("TXT record already existed for %s", rec);
  } else {
    logf("starting SetDNS call for %s...", rec);
    if (auto err = b.SetDNS(ctx, rec, *value)) {
      return base::Errorf("SetDNS %q => %q: %w", rec, *value, err);
    }
    logf("did SetDNS for %s", rec);
  }
  // Accept tells the CA to start checking, so the record has to be published before it.
  auto accepted = c.Accept(ctx, *ch);
  if (!accepted) return base::Errorf("Accept: %v", accepted.error());
  trace("Challenge", base::Sprintf("{\"URI\":%q,\"Status\":%q}", accepted->URI, accepted->Status));
  return nullptr;
}

base::Result<TLSCertKeyPair> issueACMECert(const base::Context& ctx, extension& e, certBackend& b,
                                           acmec::Client& c, certStore& cs, const Logf& logf,
                                           const traceFunc& trace, const std::string& domain,
                                           std::string_view challengeType,
                                           const std::vector<acmec::OrderOption>& orderOpts) {
  util::clientmetric::Metric *success, *failure;
  if (challengeType == "dns-01") {
    metrics().dns01Start->Add(1);
    success = metrics().dns01Success;
    failure = metrics().dns01Failure;
  } else if (challengeType == "tls-alpn-01") {
    metrics().alpnStart->Add(1);
    success = metrics().alpnSuccess;
    failure = metrics().alpnFailure;
  } else {
    return base::Unexpected(base::Errorf("unknown ACME challenge type %q", challengeType));
  }
  std::vector<std::string> alpnNames;
  // Starts as an error and is cleared only at the very end, so every return after this point that
  // does not reach the end counts as a failure.
  base::Error result = base::NewError("unfinished");
  // Runs on each way out from here on: it withdraws the challenge certificates stored so far, then
  // counts the outcome. An unknown challenge type has returned earlier and is not counted.
  base::Defer count([&] {
    for (const auto& n : alpnNames) e.removeACMETLSALPNCert(n);
    (result ? failure : success)->Add(1);
  });
  auto fail = [&](base::Error err) -> base::Result<TLSCertKeyPair> {
    result = err;
    return base::Unexpected(std::move(err));
  };

  std::vector<acmec::AuthzID> ids{{"dns", domain}};
  // The wildcard does not cover its own base name, so both are ordered: "*.a.example" becomes the
  // two identifiers "*.a.example" and "a.example", each with an authorization to prove.
  if (domain.starts_with("*.")) ids.push_back({"dns", domain.substr(2)});
  auto order = c.AuthorizeOrder(ctx, ids, orderOpts);
  if (!order) return fail(order.error());
  trace("Order", base::Sprintf("{\"URI\":%q,\"Status\":%q}", order->URI, order->Status));
  for (const auto& url : order->AuthzURLs) {
    auto authz = c.GetAuthorization(ctx, url);
    if (!authz) return fail(authz.error());
    trace("Authorization", base::Sprintf("{\"URI\":%q,\"Status\":%q}", authz->URI, authz->Status));
    // A CA may hand out an authorization this account already proved (the base name of an
    // earlier order); it has nothing left to accept.
    if (authz->Status == "valid") continue;
    if (challengeType == "dns-01") {
      if (auto err = fulfillACMEDNS01Challenge(ctx, b, c, *authz, logf, trace)) return fail(err);
    } else {
      auto ch = std::find_if(authz->Challenges.begin(), authz->Challenges.end(),
                             [](const acmec::Challenge& x) { return x.Type == "tls-alpn-01"; });
      if (ch == authz->Challenges.end()) {
        return fail(base::NewError("tls-alpn-01 challenge not offered"));
      }
      auto chalCert = c.TLSALPN01ChallengeCert(ch->Token, authz->Identifier.Value);
      if (!chalCert) return fail(base::Errorf("TLSALPN01ChallengeCert: %w", chalCert.error()));
      // On offer to handshakes that ask for "acme-tls/1" until this issue returns.
      e.storeACMETLSALPNCert(authz->Identifier.Value, std::move(*chalCert));
      alpnNames.push_back(authz->Identifier.Value);
      // The certificate must be on offer before this call, because the CA may connect as soon as
      // the challenge is accepted.
      auto accepted = c.Accept(ctx, *ch);
      if (!accepted) return fail(base::Errorf("Accept: %v", accepted.error()));
      trace("Challenge",
            base::Sprintf("{\"URI\":%q,\"Status\":%q}", accepted->URI, accepted->Status));
    }
  }
  auto ready = c.WaitOrder(ctx, order->URI);
  if (!ready) {
    // Returned as it is, so that issueOnce can tell a caller who gave up from a CA that refused,
    // and let the waiting callers try again.
    if (ctx.Err()) return fail(ctx.Err());
    if (const auto* oe = base::As<acmec::OrderError>(ready.error())) {
      logf("acme: WaitOrder: OrderError status %q", oe->Status);
    } else {
      logf("acme: WaitOrder error: %v", ready.error());
    }
    return fail(ready.error());
  }
  trace("Order", base::Sprintf("{\"URI\":%q,\"Status\":%q}", ready->URI, ready->Status));

  // Each issue gets a new key, separate from the account key, and it is stored only together with
  // its certificate.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return fail(base::NewError("generating P-256 key failed"));
  base::Defer freeKey([&] { EVP_PKEY_free(key); });
  auto keyPEM = encodeECDSAKey(key);
  if (!keyPEM) return fail(keyPEM.error());
  auto csr = certRequest(key, domain);
  if (!csr) return fail(csr.error());
  logf("requesting cert...");
  trace("CSR", base::Sprintf("%q", base64URL(*csr)));
  auto cert = c.CreateOrderCert(ctx, ready->FinalizeURL, *csr, true);
  if (!cert) return fail(base::Errorf("CreateOrder: %v", cert.error()));
  logf("got cert");
  std::string certPEM;
  // Keeps the CA's order with the leaf first; parseCertificate and domainRenewalTimeByARI both
  // take the first block for the leaf.
  for (const auto& der : cert->Chain) certPEM += pemEncode("CERTIFICATE", der);
  if (auto err = cs.WriteTLSCertAndKey(domain, certPEM, *keyPEM)) return fail(err);
  // Comes after the write: if the time were dropped earlier, a check in between could work it out
  // again from the old certificate and keep it for the new one.
  e.domainRenewed(domain);
  result = nullptr;
  return TLSCertKeyPair{.CertPEM = std::vector<uint8_t>(certPEM.begin(), certPEM.end()),
                        .KeyPEM = std::vector<uint8_t>(keyPEM->begin(), keyPEM->end()),
                        .Cached = false};
}

}  // namespace

// The default behind the getCertPEM hook, used by synchronous and background issues alike. Under
// the domain's lock it looks at the store again, prepares the account and then tries one or two
// challenge types.
base::Result<TLSCertKeyPair> getCertPEMDefault(const base::Context& ctx, extension& e,
                                               std::shared_ptr<certBackend> b,
                                               std::shared_ptr<certStore> cs, Logf logf,
                                               traceFunc trace, const std::string& domain,
                                               base::Time now, base::Duration minValidity) {
  auto lock = e.lockDomain(domain);
  if (!lock->lock(ctx)) {
    return base::Unexpected(base::Errorf("waiting for another issue of %q: %w", domain, ctx.Err()));
  }
  base::Defer release([&] { lock->unlock(); });
  bool havePrev = false;
  std::optional<TLSCertKeyPair> prev;
  // Whoever waited for the lock may find that the previous holder has just stored a new
  // certificate. Without this second look each waiter would order another one.
  if (auto stored = getCertPEMCached(*cs, domain, now)) {
    auto due = e.shouldStartDomainRenewal(*b, cs, domain, now, *stored, minValidity);
    if (!due) {
      // Unlike in getCertPEMWithValidity, a failed check does not return the stored certificate:
      // this call was made to renew, so the issue goes ahead.
      logf("error checking for certificate renewal: %v", due.error());
    } else if (!*due) {
      return stored;
    }
    havePrev = true;
    prev = *stored;
  } else if (!base::Is(stored.error(), vav::ErrStateMissing) &&
             !base::Is(stored.error(), errCertExpired)) {
    // Only a missing or expired certificate justifies a new order. Any other store error is passed
    // on, since the store may well hold a good certificate that could not be read just now.
    return stored;
  }
  // The warning is raised only when there is nothing to serve meanwhile; a renewal with a stored
  // certificate stays quiet.
  if (!havePrev) e.setCertPending(*b, domain, true);
  // Destroyed before release above, so the warning is cleared while the domain is still locked and
  // cannot wipe out the one the next holder sets.
  base::Defer unpend([&] {
    if (!havePrev) e.setCertPending(*b, domain, false);
  });
  auto c = e.acmeClient(*cs);
  if (!c) return base::Unexpected(c.error());
  if (!(*c)->DirectoryURL.empty() && (*c)->DirectoryURL != acmec::Client::DefaultDirectoryURL) {
    logf("acme: using Directory URL %q", (*c)->DirectoryURL);
  }
  auto acct = e.ensureAccount(ctx, **c, logf, trace);
  if (!acct) return base::Unexpected(acct.error());
  if (acct->Status != "valid") {
    return base::Unexpected(base::Errorf("unexpected ACME account status %q", acct->Status));
  }
  // A renewal names the certificate it replaces, unless the store says its account may not.
  std::vector<acmec::OrderOption> opts;
  if (prev && !envknob::Bool("LK_DEBUG_ACME_FORCE_RENEWAL")) {
    if (auto leaf = parseCertificate(*prev)) {
      // The hint is given unless the store clearly says no. A store without this interface, or one
      // whose check fails, leaves it at true.
      bool replaces = true;
      if (auto* allower = dynamic_cast<ARIReplacesAllower*>(cs.get())) {
        auto ok = allower->ShouldUseARIReplacesForRenewal(domain);
        if (!ok) {
          logf("acme: failed to check ARI 'replaces' eligibility for %q, defaulting to use it: %v",
               domain, ok.error());
        } else {
          replaces = *ok;
        }
      }
      if (replaces) {
        opts.push_back(acmec::WithOrderReplacesCertDER(leaf->der));
      } else {
        logf("account key mismatch for previous cert; skipping ARI 'replaces' hint");
      }
    }
  }
  if (shouldUseACMETLSALPN01(*b, domain, havePrev, logf)) {
    auto r = issueACMECert(ctx, e, *b, **c, *cs, logf, trace, domain, "tls-alpn-01", opts);
    if (r) return r;
    // Some errors from the attempt carry the cause only as text, so an ended context is returned
    // directly; issueOnce recognises it by type. Trying dns-01 with it would be pointless.
    if (ctx.Err()) return base::Unexpected(ctx.Err());
    // For a BYO domain the tls-alpn-01 error is final, while a listed domain goes on to dns-01
    // with the same account and order options.
    if (isBYOFunnelDomain(*b, domain)) return r;
    logf("acme: tls-alpn-01 failed; falling back to dns-01: %v", r.error());
  }
  return issueACMECert(ctx, e, *b, **c, *cs, logf, trace, domain, "dns-01", opts);
}

}  // namespace feature::acme
