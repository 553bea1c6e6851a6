/*
 * Obtains a wildcard certificate for the configured domain from an ACME CA, keeps it with its key
 * and retry state in Dir, and answers TLS handshakes with it. Run loops over Step, which loads the
 * directory while no certificate is held, asks dueLocked whether an attempt is due, and then calls
 * issue for the ACME exchange. The outcome goes into cert_ and st_, from which NextAttempt derives
 * the next wait. mu_ guards these and cfg_, and is released during issue so that GetCertificate,
 * Covers and Status still answer. A changed configuration wakes Run early.
 */
#include "panel/svccert/svccert.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/crypto/random.h"
#include "base/crypto/sha.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/tls/x509.h"
#include "tempfork/acme/acme.h"

namespace panel::svccert {
namespace acme = tempfork::acme;
namespace {

constexpr base::Duration kMinute = base::Second * 60;
constexpr base::Duration kHour = kMinute * 60;

// The JSON form of state; retry_at is text so that it carries the local zone's offset.
struct wireState {
  std::string domain;
  // Directory URL behind the last success. Step leaves it alone on failure, and dueLocked compares
  // it with the configured one to notice a change of CA.
  std::string issuer;
  // Failures since the last success; the input to backoff.
  int64_t failures = 0;
  std::string retry_at;
  std::string error;
  LK_RECORD(wireState, LK_FIELD(domain), LK_FIELD(issuer), LK_FIELD(failures),
            LK_FIELD(retry_at), LK_FIELD(error));
};

// RFC 3339 in the local time zone, with a fraction only when it is not zero.
std::string localRFC3339(base::Time t) {
  // The zero time skips the zone shift, since a negative offset would move it to before year 1.
  if (t.IsZero()) return "0001-01-01T00:00:00Z";
  time_t secs = static_cast<time_t>(t.Unix());
  struct tm tm{};
  localtime_r(&secs, &tm);
  long off = tm.tm_gmtoff;
  // The time is shifted by the offset and formatted as if it were UTC, then the Z is replaced by
  // the real offset. With off = 7200, 10:00Z becomes 12:00+02:00; with off = -12600 the suffix is
  // -03:30.
  std::string s = t.Add(base::Second * off).FormatRFC3339Nano();  // "...Z"
  s.pop_back();
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return s + base::Sprintf("%c%02d:%02d", sign, int(off / 3600), int(off / 60 % 60));
}

struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BIOPtr = std::unique_ptr<BIO, BIOFree>;

std::string bioString(BIO* b) {
  // The buffer belongs to the BIO and has no terminating NUL, so it is copied by length before the
  // caller's BIOPtr frees it.
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

// SEC 1, one "EC PRIVATE KEY" block.
base::Result<std::string> marshalKey(const acme::Signer& k) {
  BIOPtr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_PrivateKey_traditional(b.get(), k.get(), nullptr, nullptr, 0, nullptr,
                                                 nullptr) != 1) {
    return base::Unexpected(base::NewError("encoding the key failed"));
  }
  return bioString(b.get());
}

// The first PEM block must exist; its contents are an SEC 1 EC private key.
base::Result<acme::Signer> parseKey(std::string_view data) {
  BIOPtr b(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  char *name = nullptr, *header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  if (!b || PEM_read_bio(b.get(), &name, &header, &der, &len) != 1) {
    // OpenSSL queues errors per thread; one left behind could be taken for the failure of a later,
    // unrelated call on this thread.
    ERR_clear_error();
    return base::Unexpected(base::NewError("bad key file"));
  }
  // d2i_PrivateKey advances the pointer it is given, so it gets a copy and der keeps the address
  // that OPENSSL_free needs.
  const unsigned char* p = der;
  EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  if (!k) {
    ERR_clear_error();
    return base::Unexpected(base::NewError("x509: failed to parse EC private key"));
  }
  return acme::Signer::Adopt(k);
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parseDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string pemOf(std::string_view der) {
  BIOPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio(b.get(), "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  return bioString(b.get());
}

// Assembles chain and key: the leaf must parse and carry the key's public half.
base::Result<std::shared_ptr<const Manager::cert>> certificate(std::vector<std::string> chain,
                                                               const acme::Signer& key,
                                                               std::string_view keyPEM) {
  if (chain.empty()) return base::Unexpected(base::NewError("the CA returned no certificate"));
  auto info = base::tls::ParseCertificate(chain[0]);
  if (!info) return base::Unexpected(info.error());
  X509Ptr leaf = parseDER(chain[0]);
  // The public key is borrowed from leaf and must not be freed or outlive it.
  EVP_PKEY* pub = leaf ? X509_get0_pubkey(leaf.get()) : nullptr;
  // EVP_PKEY_eq returns 1 only for equal keys, and 0 or a negative value otherwise, so the test is
  // against 1 and not for truth.
  if (!pub || EVP_PKEY_get_base_id(pub) != EVP_PKEY_EC || EVP_PKEY_eq(pub, key.get()) != 1) {
    ERR_clear_error();
    return base::Unexpected(base::NewError("the certificate is not for our key"));
  }
  auto c = std::make_shared<Manager::cert>();
  c->NotBefore = info->NotBefore;
  c->NotAfter = info->NotAfter;
  // A certificate without the extension gives null here and leaves DNSNames empty. That does not
  // affect covers, which checks the leaf itself; issue prints these names when the CA certified
  // the wrong ones.
  if (auto* names = static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(leaf.get(), NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      if (g->type != GEN_DNS) continue;
      const ASN1_STRING* s = g->d.dNSName;
      c->DNSNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                               static_cast<size_t>(ASN1_STRING_length(s)));
    }
    GENERAL_NAMES_free(names);
  }
  auto tk = base::tls::ParsePrivateKeyPEM(keyPEM);
  if (!tk) return base::Unexpected(tk.error());
  auto tc = std::make_shared<base::tls::Certificate>();
  // The chain is moved only now, after the last use of chain[0] above.
  tc->Chain = std::move(chain);
  tc->Key = std::move(*tk);
  c->tls = std::move(tc);
  return std::shared_ptr<const Manager::cert>(std::move(c));
}

// A CSR for the one DNS name, signed with key; DER.
base::Result<std::string> makeCSR(const acme::Signer& key, const std::string& name) {
  // The name goes into the subject alternative name extension alone; the subject stays empty. The
  // function has a single exit path so that the request, the extension stack and the error queue
  // are cleaned up on success and failure alike, with an empty der marking failure.
  X509_REQ* r = X509_REQ_new();
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509_EXTENSION* san = nullptr;
  std::string der;
  if (r && exts) {
    GENERAL_NAMES* gens = GENERAL_NAMES_new();
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, name.data(), static_cast<int>(name.size()));
    // Ownership moves inward: g takes s, and gens takes g. X509V3_EXT_i2d encodes them into san,
    // so freeing gens releases all three.
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(gens, g);
    san = X509V3_EXT_i2d(NID_subject_alt_name, 0, gens);
    GENERAL_NAMES_free(gens);
  }
  // Version 0 is how PKCS #10 encodes version 1. A successful push gives san to exts, and the
  // conditions after it run only in that case.
  if (san && sk_X509_EXTENSION_push(exts, san) > 0 && X509_REQ_set_version(r, 0) == 1 &&
      X509_REQ_set_pubkey(r, key.get()) == 1 && X509_REQ_add_extensions(r, exts) == 1 &&
      X509_REQ_sign(r, key.get(), EVP_sha256()) > 0) {
    unsigned char* out = nullptr;
    int n = i2d_X509_REQ(r, &out);
    if (n > 0) der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
  } else if (san && sk_X509_EXTENSION_num(exts) == 0) {
    // An empty stack means the push did not happen, so san still has no owner and pop_free below
    // would miss it.
    X509_EXTENSION_free(san);
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(r);
  ERR_clear_error();
  if (der.empty()) return base::Unexpected(base::NewError("making the certificate request failed"));
  return der;
}

// Each directory URL gets its own account key file, so changing the CA and back finds the earlier
// key again. Six digest bytes make twelve hex digits in the name.
std::string accountFile(const std::string& directory) {
  auto d = base::crypto::Sha256Sum(
      {reinterpret_cast<const uint8_t*>(directory.data()), directory.size()});
  return "account-" + base::HexEncode(std::span<const uint8_t>(d.data(), 6)) + ".key";
}

std::string namesText(const std::vector<std::string>& names) {
  std::string s = "[";
  for (size_t i = 0; i < names.size(); ++i) s += (i ? " " : "") + names[i];
  return s + "]";
}

}  // namespace

// The wait doubles from 5 minutes: n = 1 gives 5, n = 2 gives 10, n = 9 gives 1280, and n = 10
// would give 2560 but is cut to 24 hours. Values below 1 count as 1, and the cap on the shift
// keeps a huge n from overflowing it.
base::Duration backoff(int64_t n) {
  int64_t shift = std::min<int64_t>(std::max<int64_t>(n, 1) - 1, 10);
  base::Duration d = std::min(kMinute * 5 * (int64_t(1) << shift), kHour * 24);
  uint64_t r = 0;
  base::crypto::RandomBytes({reinterpret_cast<uint8_t*>(&r), sizeof r});
  // Adds a random extra of up to a tenth, at most 30 seconds on 5 minutes, so that several
  // instances do not retry in step.
  return d + base::Duration(static_cast<int64_t>(r % (uint64_t(d.Nanoseconds() / 10) + 1)));
}

std::string encodeState(const state& s) {
  auto text = base::json::Marshal(
      wireState{s.domain, s.issuer, s.failures, localRFC3339(s.retry_at), s.error});
  return text ? *text : "{}";
}

base::Result<state> decodeState(std::string_view text) {
  wireState w;
  if (base::Error err = base::json::Unmarshal(text, w)) return base::Unexpected(err);
  state s{w.domain, w.issuer, w.failures, {}, w.error};
  // An empty retry_at leaves the zero time, meaning no wait. One that does not parse rejects the
  // whole state, not just this field.
  if (!w.retry_at.empty()) {
    auto t = base::ParseRFC3339(w.retry_at);
    if (!t) return base::Unexpected(t.error());
    s.retry_at = *t;
  }
  return s;
}

// One trailing dot is dropped, as in a fully qualified name. VerifyHostname returns an error, so
// null is a match. Callers test a wildcard with the made-up label x: *.d.test covers x.d.test but
// not d.test itself.
bool Manager::cert::covers(std::string_view name) const {
  if (name.ends_with('.')) name.remove_suffix(1);
  return tls && !tls->Chain.empty() && !base::tls::VerifyHostname(tls->Chain[0], name);
}

base::Time Manager::now() { return Now ? Now->Now() : base::Now(); }

// A certificate stops counting as valid one hour before it expires.
bool Manager::valid(const cert& c) { return now().Add(kHour).Before(c.NotAfter); }

void Manager::ensureWakeLocked() {
  // Created by whichever of Configure and Run comes first. The one slot holds a wake sent while
  // Run is busy in Step, and further wakes may be dropped because one is enough to make it look
  // again.
  if (!wake_) wake_.emplace(1);
}

void Manager::Configure(std::string_view domain, std::string_view directory) {
  bool changed;
  base::Chan<std::monostate> wake;
  {
    std::lock_guard lock(mu_);
    changed = cfg_.Domain != domain || cfg_.Directory != directory;
    cfg_ = {std::string(domain), std::string(directory)};
    // A change of directory alone keeps the certificate in service while dueLocked makes a
    // replacement due. One that does not fit the new domain is dropped, which also makes the next
    // Step load from disk.
    if (changed && cert_ && !cert_->covers("x." + cfg_.Domain)) cert_.reset();
    ensureWakeLocked();
    wake = *wake_;
  }
  if (changed) wake.TrySend({});
}

void Manager::Run(const base::Context& ctx) {
  base::Chan<std::monostate> wake;
  {
    std::lock_guard lock(mu_);
    ensureWakeLocked();
    wake = *wake_;
  }
  base::Clock& clock = Now ? *Now : base::RealClock();
  for (;;) {
    (void)Step(ctx);
    base::Time next = NextAttempt();
    base::Duration wait = kHour;
    // A time already past gives one second rather than a busy loop, and a distant one is reached
    // in steps of an hour, each measuring again against the clock. A zero time also waits the hour
    // unless a wake arrives.
    if (!next.IsZero()) wait = std::clamp(next.Sub(now()), base::Second, kHour);
    base::Timer t = clock.NewTimer(wait);
    bool done = false;
    base::Select(base::Recv(t.C(), [](base::Time, bool) {}),
                 base::Recv(wake, [](std::monostate, bool) {}),
                 base::OnDone(ctx, [&] { done = true; }));
    t.Stop();
    if (done) return;
  }
}

// Step calls this with mu_ held. Whatever is missing or does not parse leaves the matching member
// as it was, so a bad certificate does not discard good state.
void Manager::load(const std::string& domain) {
  if (auto text = base::ReadWholeFile(Dir + "/state.json")) {
    // State saved for another domain is ignored, so its failures and retry time do not delay this
    // one.
    if (auto s = decodeState(*text); s && s->domain == domain) st_ = *s;
  }
  auto chainPEM = base::ReadWholeFile(Dir + "/cert.pem");
  auto keyPEM = base::ReadWholeFile(Dir + "/key.pem");
  if (!chainPEM || !keyPEM) return;
  auto key = parseKey(*keyPEM);
  if (!key) return;
  // Every PEM block, whatever its type, is a certificate of the chain.
  std::vector<std::string> chain;
  BIOPtr b(BIO_new_mem_buf(chainPEM->data(), static_cast<int>(chainPEM->size())));
  for (;;) {
    char *name = nullptr, *header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (!b || PEM_read_bio(b.get(), &name, &header, &der, &len) != 1) break;
    chain.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
  }
  // The loop ends on a failed read even for a good file, which leaves an error queued.
  ERR_clear_error();
  auto c = certificate(std::move(chain), *key, *keyPEM);
  // Expiry is not checked here: an expired certificate is kept, but valid stops it from being
  // served and dueLocked finds it due.
  if (c && (*c)->covers("x." + domain)) cert_ = *c;
}

// Returns when the next attempt may start; the zero time means at once. Needs mu_ held.
base::Time Manager::dueLocked(const std::string& domain) {
  bool same = st_.domain == domain;
  // With a changed CA the certificate's age no longer matters, so only a pending retry time can
  // hold the attempt back.
  bool moved = same && !st_.issuer.empty() && st_.issuer != cfg_.Directory;
  base::Time due;
  if (cert_ && cert_->covers("x." + domain) && !moved) {
    // Renewal falls due after two thirds of the lifetime, day 60 of 90. The wide type keeps the
    // doubling from overflowing 64-bit nanoseconds, which happens for lifetimes beyond about 146
    // years.
    __int128 life = cert_->NotAfter.Sub(cert_->NotBefore).Nanoseconds();
    due = cert_->NotBefore.Add(base::Duration(static_cast<int64_t>(life * 2 / 3)));
  }
  // The later time wins, so a failed renewal waits out its backoff even though the certificate is
  // past its due date.
  if (same && st_.retry_at.After(due)) due = st_.retry_at;
  return due;
}

base::Time Manager::NextAttempt() {
  std::lock_guard lock(mu_);
  if (cfg_.Domain.empty() || Dir.empty()) return {};
  return dueLocked(cfg_.Domain);
}

base::Error Manager::Step(const base::Context& ctx) {
  Config cfg;
  {
    std::lock_guard lock(mu_);
    if (cfg_.Domain.empty() || cfg_.Directory.empty() || Dir.empty()) return {};
    if (!cert_) load(cfg_.Domain);
    cfg = cfg_;
    if (now().Before(dueLocked(cfg.Domain))) return {};
  }
  auto issued = issue(ctx, cfg.Domain, cfg.Directory);
  base::Error err = issued ? base::Error() : issued.error();
  {
    std::lock_guard lock(mu_);
    // The configuration changed during the exchange, so the outcome belongs to an old domain or CA
    // and must not touch cert_ or st_.
    if (cfg_.Domain != cfg.Domain || cfg_.Directory != cfg.Directory) return err;
    if (err) {
      st_.domain = cfg.Domain;
      st_.failures++;
      base::Duration wait = backoff(st_.failures);
      // issue wraps errors with context, so the chain is unwrapped until a rate limit is found.
      // The CA's time can only lengthen the wait: against a 5 minute backoff, one hour is taken
      // and one minute is not.
      for (base::Error e = err; e; e = e.Unwrap()) {
        if (auto [ra, limited] = acme::RateLimit(e); limited) {
          if (ra > wait) wait = ra;
          break;
        }
      }
      st_.retry_at = now().Add(wait);
      st_.error = err.String();
      Logf("certificate for *.%s: %v (next try in %v)", cfg.Domain, err, wait.Round(base::Second));
    } else {
      cert_ = *issued;
      // Success clears the failure count, retry time and error, and records the CA that the
      // certificate came from.
      st_ = state{cfg.Domain, cfg.Directory, 0, {}, ""};
      base::Time na = cert_->NotAfter;
      Logf("certificate for *.%s until %s", cfg.Domain,
           base::Sprintf("%04d-%02d-%02d", na.Year(), na.Month(), na.Day()));
    }
    // A failed save is only logged; the result in memory stays in use.
    if (base::Error werr = writeFile("state.json", encodeState(st_))) {
      Logf("saving certificate state: %v", werr);
    }
  }
  // Called after failures too, and with mu_ released so that the callback can use Status or
  // Covers, which lock it.
  if (OnChange) OnChange();
  return err;
}

base::Result<std::shared_ptr<const Manager::cert>> Manager::issue(const base::Context& parent,
                                                                  const std::string& domain,
                                                                  const std::string& directory) {
  using R = base::Result<std::shared_ptr<const cert>>;
  if (!directory.starts_with("https://")) {
    return base::Unexpected(base::NewError("the ACME directory must be an https:// URL"));
  }
  auto [ctx, cancel] = base::WithTimeout(parent, kMinute * 10);
  // Releases the context on every return below; the ten minutes cover the whole exchange, waits
  // included.
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() { f(); }
  } cancelAtEnd{cancel};

  // The account key of this directory; one that does not parse is never replaced.
  acme::Signer accountKey;
  std::string accountPath = Dir + "/" + accountFile(directory);
  if (auto data = base::ReadWholeFile(accountPath)) {
    auto k = parseKey(*data);
    if (!k) return base::Unexpected(k.error());
    accountKey = *k;
  } else {
    auto k = acme::Signer::GenerateP256();
    if (!k) return base::Unexpected(k.error());
    accountKey = *k;
    auto pem = marshalKey(accountKey);
    if (!pem) return base::Unexpected(pem.error());
    // Saved before registration, so that the CA does not come to hold an account whose key was
    // lost.
    if (base::Error err = writeFile(accountFile(directory), *pem)) return base::Unexpected(err);
  }

  acme::Client client;
  client.Key = accountKey;
  client.DirectoryURL = directory;
  client.HTTPClient = HTTPClient;
  client.UserAgent = "ostrel";
  // Gives 1, 2 and 3 seconds for the first three values of n, and zero beyond that or for a 429. A
  // rate limit that comes back as an error is handled by Step.
  client.RetryBackoff = [](int n, const base::http::Request&, const base::http::Response& resp) {
    if (n > 3 || resp.StatusCode == 429) return base::Duration();
    return base::Second * n;
  };
  // An existing account is the normal case once the saved key has been registered.
  if (auto a = client.Register(ctx, {}, acme::AcceptTOS); !a && a.error() != acme::ErrAccountExists) {
    return base::Unexpected(base::Errorf("ACME account: %w", a.error()));
  }
  std::string name = "*." + domain;
  auto order = client.AuthorizeOrder(ctx, {{"dns", name}});
  if (!order) return base::Unexpected(base::Errorf("ACME order: %w", order.error()));
  for (const auto& url : order->AuthzURLs) {
    auto authz = client.GetAuthorization(ctx, url);
    if (!authz) return base::Unexpected(authz.error());
    // The CA may still hold a valid authorization from an earlier order, which needs no new
    // challenge.
    if (authz->Status == "valid") continue;
    const acme::Challenge* chal = nullptr;
    // A wildcard name has to be proved through DNS, so other challenge types are passed over. chal
    // points into authz and is good only within this iteration.
    for (const auto& c : authz->Challenges) {
      if (c.Type == "dns-01") chal = &c;
    }
    if (!chal) return base::Unexpected(base::NewError("the CA offered no dns-01 challenge"));
    auto value = client.DNS01ChallengeRecord(chal->Token);
    if (!value) return base::Unexpected(value.error());
    if (!Challenger) return base::Unexpected(base::NewError("publishing the challenge: no Panel"));
    // The record must be published before Accept, which tells the CA that it may look it up.
    if (base::Error err = Challenger->SetACMEChallenge(ctx, *value)) {
      return base::Unexpected(base::Errorf("publishing the challenge: %w", err));
    }
    // The error is kept instead of returned at once, so that the record is cleared after a failed
    // validation too.
    base::Error verr;
    if (auto acc = client.Accept(ctx, *chal); !acc) {
      verr = acc.error();
    } else if (auto done = client.WaitAuthorization(ctx, authz->URI); !done) {
      verr = done.error();
    }
    // Cleared also when the issuing context has ended.
    (void)Challenger->ClearACMEChallenge(base::Background());
    if (verr) return base::Unexpected(base::Errorf("validation: %w", verr));
  }
  auto ready = client.WaitOrder(ctx, order->URI);
  if (!ready) return base::Unexpected(ready.error());
  // Each certificate gets a fresh key, separate from the account key, which ACME does not allow in
  // a certificate request.
  auto key = acme::Signer::GenerateP256();
  if (!key) return base::Unexpected(key.error());
  auto csr = makeCSR(*key, name);
  if (!csr) return base::Unexpected(csr.error());
  auto issued = client.CreateOrderCert(ctx, ready->FinalizeURL, *csr, true);
  if (!issued) return base::Unexpected(base::Errorf("finalizing: %w", issued.error()));
  auto keyPEM = marshalKey(*key);
  if (!keyPEM) return base::Unexpected(keyPEM.error());
  R c = certificate(issued->Chain, *key, *keyPEM);
  if (!c) return c;
  // Key and name are both checked before anything is written, so an unusable answer leaves the
  // stored pair in place.
  if (!(*c)->covers("x." + domain)) {
    return base::Unexpected(base::Errorf("the CA issued a certificate for %s, not %s",
                                         namesText((*c)->DNSNames), name));
  }
  std::string chainPEM;
  for (const auto& der : issued->Chain) chainPEM += pemOf(der);
  // The two files are replaced one after the other. If the process stops in between, load finds a
  // certificate that does not match the key and ignores it, and a new one becomes due.
  if (base::Error err = writeFile("key.pem", *keyPEM)) return base::Unexpected(err);
  if (base::Error err = writeFile("cert.pem", chainPEM)) return base::Unexpected(err);
  return c;
}

// Writes a temporary file in Dir and renames it over the target, so a reader sees the old content
// or the new but not a part. The temporary file must be in the same directory because rename does
// not cross file systems.
base::Error Manager::writeFile(const std::string& name, std::string_view content) {
  if (base::Error err = base::MkdirAll(Dir, 0700)) return err;
  // Sets the mode also on a directory that already existed.
  if (chmod(Dir.c_str(), 0700) != 0) return base::Errorf("chmod %s: %s", Dir, std::strerror(errno));
  uint8_t rnd[8];
  base::crypto::RandomBytes(rnd);
  std::string tmp = Dir + "/." + name + "." + base::HexEncode(std::span<const uint8_t>(rnd));
  // O_EXCL refuses a name already in use. The mode passed to open is subject to the umask, so
  // fchmod sets it exactly.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("open %s: %s", tmp, std::strerror(errno));
  bool ok = fchmod(fd, 0600) == 0;
  // write may take only part: of 5000 bytes, a first call that takes 4096 leaves 904 for the next.
  // An interrupted call is repeated, and a result of zero counts as failure so that the loop ends.
  for (size_t off = 0; ok && off < content.size();) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) off += static_cast<size_t>(n);
  }
  // errno is saved because close and unlink can overwrite it; the first failure is the one
  // reported.
  int saved = errno;
  if (close(fd) != 0 && ok) ok = false, saved = errno;
  if (ok && rename(tmp.c_str(), (Dir + "/" + name).c_str()) != 0) ok = false, saved = errno;
  if (!ok) {
    unlink(tmp.c_str());
    return base::Errorf("writing %s: %s", name, std::strerror(saved));
  }
  return {};
}

base::Result<std::shared_ptr<const base::tls::Certificate>> Manager::GetCertificate(
    const base::tls::ClientHelloInfo& hello) {
  std::shared_ptr<const cert> c;
  {
    std::lock_guard lock(mu_);
    // The shared pointer keeps this certificate alive for the handshake even if Step replaces
    // cert_ meanwhile.
    c = cert_;
  }
  // A client that sends no server name gets an error, not a default certificate.
  if (c && !hello.ServerName.empty() && valid(*c) && c->covers(hello.ServerName)) return c->tls;
  return base::Unexpected(base::NewError("no certificate for this name"));
}

bool Manager::Covers(std::string_view name) {
  std::shared_ptr<const cert> c;
  {
    std::lock_guard lock(mu_);
    c = cert_;
  }
  return c && valid(*c) && c->covers(name);
}

std::optional<Status> Manager::Status() {
  std::lock_guard lock(mu_);
  if (cfg_.Domain.empty() || Dir.empty()) return std::nullopt;
  // Qualified because the member function Status hides the type of the same name here.
  svccert::Status s;
  s.Domain = cfg_.Domain;
  // An error recorded for a previous domain is not reported for the current one. NotAfter below is
  // filled in even for an expired certificate, as valid is not consulted.
  if (st_.domain == cfg_.Domain) s.Error = st_.error;
  if (cert_ && cert_->covers("x." + cfg_.Domain)) s.NotAfter = cert_->NotAfter;
  return s;
}

}  // namespace panel::svccert
