// The client object, signed transport, nonce pool, JWS signing and the protocol operations.
#include "tempfork/acme/acme.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <time.h>

#include <cstring>

#include "base/crypto/random.h"
#include "base/crypto/sha.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/http/request.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "version/version.h"

namespace tempfork::acme {
namespace {

// Base64url without padding, the alphabet JWS fields, key thumbprints and renewal identifiers here
// are written in. The result holds no character that needs JSON escaping, so callers splice it
// straight between quotes.
std::string b64(std::string_view s) { return base::Base64::RawURL.Encode(s); }

// Takes the oldest entry of OpenSSL's per-thread error queue and then clears the rest, so a
// leftover entry can't be reported as the cause of a later, unrelated failure. With an empty queue
// the text is "unknown error". Call it before another OpenSSL call can add to the queue.
std::string opensslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// What signing and key encoding need to know about a key. A default-built value, with an empty
// alg, means the key can't be used, so callers must test alg before they touch md or size.
struct KeyKind {
  std::string alg;   // "ES256", ...; empty: unsupported
  const EVP_MD* md;  // the signature's hash
  std::string crv;   // EC only
  size_t size = 0;   // EC coordinate bytes
  bool rsa = false;
};

// Classifies a key by its OpenSSL type and, for EC, by its curve name. A null key, another key
// type or another curve gives the empty KeyKind, not an error. RSA keys are taken at whatever
// modulus size they have.
KeyKind kindOf(const Signer& key) {
  EVP_PKEY* k = key.get();
  if (!k) return {};
  if (EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA) return {"RS256", EVP_sha256(), "", 0, true};
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_EC) return {};
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) !=
      1) {
    return {};
  }
  std::string_view g(group, len);
  // OpenSSL may report a curve under its own name or its NIST name, so both spellings are matched.
  // The size is the field width rounded up to whole bytes: 521 bits need 66, since 65 bytes hold
  // 520.
  if (g == "prime256v1" || g == "P-256") return {"ES256", EVP_sha256(), "P-256", 32};
  if (g == "secp384r1" || g == "P-384") return {"ES384", EVP_sha384(), "P-384", 48};
  if (g == "secp521r1" || g == "P-521") return {"ES512", EVP_sha512(), "P-521", 66};
  return {};
}

// The big-endian bytes of a BIGNUM parameter of k, left-padded to size (0: shortest).
std::optional<std::string> bnParam(EVP_PKEY* k, const char* name, size_t size) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &bn) != 1) return std::nullopt;
  // With size 0 the length comes from the number itself: an RSA exponent of 65537 gives the three
  // bytes 01 00 01, which b64 turns into "AQAB". With a fixed size, a short EC coordinate keeps
  // its leading zeros.
  size_t n = size ? size : static_cast<size_t>(BN_num_bytes(bn));
  std::string out(n, '\0');
  // BN_bn2binpad returns -1 when the number doesn't fit in n bytes, so a value that is too wide
  // yields nullopt and is never cut short.
  int ok = BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  BN_free(bn);
  if (ok < 0) return std::nullopt;
  return out;
}

// Signs data with the key's hash and returns the raw signature bytes, not yet base64. An RSA
// signature goes out as OpenSSL made it, while an ECDSA one is unpacked from DER and rewritten at
// a fixed width. kind must come from kindOf for this same key and have a non-empty alg.
base::Result<std::string> jwsSign(const Signer& key, const KeyKind& kind, std::string_view data) {
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  if (!mctx) return base::Unexpected(base::NewError("acme: out of memory"));
  std::string sig;
  size_t len = 0;
  // The first EVP_DigestSign, with a null output, asks just for an upper bound on the length. The
  // second one signs and stores the true length.
  bool ok = EVP_DigestSignInit(mctx, nullptr, kind.md, nullptr, key.get()) == 1 &&
            EVP_DigestSign(mctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(mctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    // A DER-coded ECDSA signature varies in length and is often shorter than the bound, so the
    // string is cut to what was written. Otherwise trailing zero bytes would stay in sig.
    sig.resize(len);
  }
  EVP_MD_CTX_free(mctx);
  if (!ok) return base::Unexpected(base::NewError(opensslError("acme: signing")));
  if (kind.rsa) return sig;
  // DER (r, s) to the fixed-size r || s of JWS.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  if (!es) return base::Unexpected(base::NewError(opensslError("acme: signature")));
  std::string out(2 * kind.size, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // r fills the first half and s the second, each padded on the left with zeros. For ES256 that is
  // 32 + 32 = 64 bytes, even when r happens to fit in 31.
  ok = BN_bn2binpad(ECDSA_SIG_get0_r(es), o, static_cast<int>(kind.size)) >= 0 &&
       BN_bn2binpad(ECDSA_SIG_get0_s(es), o + kind.size, static_cast<int>(kind.size)) >= 0;
  ECDSA_SIG_free(es);
  if (!ok) return base::Unexpected(base::NewError("acme: signature too long"));
  return out;
}

bool accepted(int status, const std::vector<int>& want) {
  return std::find(want.begin(), want.end(), status) != want.end();
}

// Asked only after the status was found not to be one the caller wants. A status below 400 then
// counts as a passing oddity and is tried again, as are 429 and the 5xx range. Other 4xx answers,
// such as 403, end the request at once.
bool isRetriable(int status) { return status < 400 || status == 429 || status >= 500; }

// Reads the body, at most limit bytes, and closes it.
base::Result<std::string> readBody(base::http::Response& resp, size_t limit = kMaxBody) {
  // A response without a body reads as an empty string, not as an error. Otherwise the body is
  // closed whether or not the read succeeds.
  if (!resp.Body) return std::string();
  auto b = base::io::ReadAll(*resp.Body, limit);
  resp.Body->Close();
  if (!b && b.error() == base::io::ErrReadLimit) {
    return base::Unexpected(base::Errorf("acme: response body larger than %d bytes", limit));
  }
  return b;
}

// The body, empty when it cannot be read, closed.
std::string drain(base::http::Response& resp) {
  auto b = readBody(resp);
  return b ? std::move(*b) : std::string();
}

// Turns an unwanted answer into an error of type Error, which getRegRFC later finds again with
// dynamic_cast. It uses up and closes the body, so call it once per response. Status and headers
// stay readable, and wait still needs them for Retry-After.
base::Error problemOf(base::http::Response& resp) {
  std::string body = drain(resp);
  return base::MakeError<Error>(responseError(resp.StatusCode, resp.Status, resp.Header, body));
}

base::Error orderError(const Order& o) {
  OrderError e;
  e.OrderURL = o.URI;
  e.Status = o.Status;
  e.Problem = o.Error;
  return base::MakeError<OrderError>(std::move(e));
}

// Returns s as a JSON string with its quotes, so callers must not add quotes of their own. Text
// from outside, such as contacts, identifiers and nonces, goes through here before it is spliced
// into hand-built JSON.
std::string jsonText(std::string_view s) {
  std::string out;
  base::json::AppendQuoted(out, s);
  return out;
}

}  // namespace

// ---- keys ----

Signer Signer::Adopt(evp_pkey_st* k) {
  Signer s;
  s.k_ = std::shared_ptr<evp_pkey_st>(k, EVP_PKEY_free);
  return s;
}

base::Result<Signer> Signer::GenerateP256() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) return base::Unexpected(base::NewError(opensslError("acme: generating a key")));
  return Adopt(k);
}

// Walks the PEM blocks until the first private key and ignores other kinds, such as the "EC
// PARAMETERS" block that often stands before an EC key. A key block that can't be decoded ends the
// search as well, so a later, good key is not tried.
base::Result<Signer> Signer::ParsePEM(std::string_view pem) {
  auto bad = [](std::string_view why) {
    ERR_clear_error();
    return base::Unexpected(base::Errorf("acme: account key: %s", why));
  };
  // The size is checked before it is narrowed to int for BIO_new_mem_buf. That call makes a view
  // of the caller's text and does not copy it, so pem must stay alive until BIO_free.
  if (pem.size() > kMaxBody) return bad("too large");
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!b) return bad("out of memory");
  EVP_PKEY* k = nullptr;
  for (;;) {
    char *name = nullptr, *header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (PEM_read_bio(b, &name, &header, &der, &len) != 1) break;
    std::string_view type(name);
    // The d2i functions move the pointer they are given past what they read. They get the copy p,
    // so that der still points at the start of the allocation when it is freed.
    const unsigned char* p = der;
    bool isKey = true;
    if (type == "PRIVATE KEY") {
      k = d2i_AutoPrivateKey(nullptr, &p, len);
    } else if (type == "RSA PRIVATE KEY") {
      k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
    } else if (type == "EC PRIVATE KEY") {
      k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
    } else {
      isKey = false;
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    if (isKey) break;
  }
  BIO_free(b);
  if (!k) return bad("no readable private key");
  Signer s = Adopt(k);
  // A key may decode well and still be of a type that can't sign here. Rejecting it at load time
  // gives a clear error before a request is built.
  if (kindOf(s).alg.empty()) {
    ERR_clear_error();
    return base::Unexpected(ErrKeyTypeUnsupported);
  }
  return s;
}

// Writes the key as unencrypted PKCS#8 PEM: the null cipher and password arguments mean no
// encryption. An empty Signer gives an error.
base::Result<std::string> Signer::MarshalPKCS8PEM() const {
  BIO* b = BIO_new(BIO_s_mem());
  if (!b || !k_ ||
      PEM_write_bio_PrivateKey(b, k_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(b);
    return base::Unexpected(base::NewError(opensslError("acme: encoding a key")));
  }
  char* d = nullptr;
  long n = BIO_get_mem_data(b, &d);
  // The pointer from BIO_get_mem_data belongs to the BIO, so the text must be copied before the
  // BIO is freed.
  std::string out(d, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// Writes the public half of the key as a JWK. The member names stand in alphabetical order with no
// spaces because JWKThumbprint hashes this exact text. Reordering them, adding a member or adding
// a space would change the thumbprint and, with it, each challenge answer built on it.
base::Result<std::string> jwkEncode(const Signer& key) {
  KeyKind kind = kindOf(key);
  if (kind.alg.empty()) return base::Unexpected(ErrKeyTypeUnsupported);
  if (kind.rsa) {
    auto e = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_E, 0);
    auto n = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_N, 0);
    if (!e || !n) return base::Unexpected(ErrKeyTypeUnsupported);
    return base::Sprintf(R"({"e":"%s","kty":"RSA","n":"%s"})", b64(*e), b64(*n));
  }
  auto x = bnParam(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, kind.size);
  auto y = bnParam(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, kind.size);
  if (!x || !y) return base::Unexpected(ErrKeyTypeUnsupported);
  return base::Sprintf(R"({"crv":"%s","kty":"EC","x":"%s","y":"%s"})", kind.crv, b64(*x), b64(*y));
}

// The unpadded base64url of a SHA-256 over the JWK text, so 32 bytes become 43 characters.
base::Result<std::string> JWKThumbprint(const Signer& key) {
  auto jwk = jwkEncode(key);
  if (!jwk) return jwk;
  auto d = base::crypto::Sha256Sum({reinterpret_cast<const uint8_t*>(jwk->data()), jwk->size()});
  return base::Base64::RawURL.Encode(d);
}

// Builds the signed envelope for a POST. An empty kid puts the full public key in the header, as
// needed before the account URL is known, while a non-empty kid names the account instead. The
// nonce and url sit in the signed header, so a body can't be reused for another URL or with
// another nonce without signing it anew.
base::Result<std::string> jwsEncodeJSON(const std::optional<std::string>& payload,
                                        const Signer& key, std::string_view kid,
                                        std::string_view nonce, std::string_view url) {
  KeyKind kind = kindOf(key);
  if (kind.alg.empty()) return base::Unexpected(ErrKeyTypeUnsupported);
  std::string header = R"({"alg":)" + jsonText(kind.alg);
  if (!kid.empty()) {
    header += R"(,"kid":)" + jsonText(kid);
  } else {
    auto jwk = jwkEncode(key);
    if (!jwk) return jwk;
    header += R"(,"jwk":)" + *jwk;
  }
  if (!nonce.empty()) header += R"(,"nonce":)" + jsonText(nonce);
  header += R"(,"url":)" + jsonText(url) + "}";
  std::string phead = b64(header);
  // A missing payload and an empty one both become "", which is the form of a POST-as-GET. An
  // empty JSON object is something else: "{}" is encoded as "e30".
  std::string pay = payload ? b64(*payload) : "";
  // The signature covers the two encoded parts joined by a dot, so the very same phead and pay
  // strings must go into the output. Encoding them again with other spacing would break
  // verification.
  auto sig = jwsSign(key, kind, phead + "." + pay);
  if (!sig) return sig;
  return base::Sprintf(R"({"protected":"%s","payload":"%s","signature":"%s"})", phead, pay,
                       b64(*sig));
}

// ---- timing ----

base::Duration retryAfter(std::string_view v, base::Time now) {
  if (v.empty()) return {};
  std::string s(v);
  {
    size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (i < s.size() && s.find_first_not_of("0123456789", i) == std::string::npos) {
      errno = 0;
      long long n = std::strtoll(s.c_str(), nullptr, 10);
      // The bound keeps n seconds within 64 bits once counted in nanoseconds, which allows a
      // little over nine billion seconds. errno catches numbers that do not even fit in a long
      // long.
      if (errno == 0 && n < INT64_MAX / 1000000000 && n > INT64_MIN / 1000000000) {
        return base::Second * n;
      }
      return {};
    }
  }
  // The three date layouts HTTP allows: the current one, the older one with a full weekday and
  // two-digit year, and that of asctime. The whole string must match, hence the check that end
  // stands on the terminating zero.
  for (const char* f :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Cleared anew for each format, because a failed strptime may leave some fields set from its
    // attempt.
    struct tm tm {};
    const char* end = strptime(s.c_str(), f, &tm);
    if (end && *end == '\0') {
      base::Time t = base::Time::Unix(timegm(&tm), 0);
      return t.Sub(now);
    }
  }
  return {};
}

// Gives the wait before retry number n, counted from 1. A Retry-After header wins and is not held
// to the 10 s cap; an unreadable one counts as zero and leaves just the jitter. Without the header
// the wait doubles: 1, 2, 4, then 8 s plus jitter, and 10 s from the fifth retry on.
base::Duration defaultBackoff(int n, const base::http::Header& respHeader) {
  uint8_t r[2];
  base::crypto::RandomBytes(r);
  // Two random bytes modulo 1000, plus one, give 1 to 1000 ms. The jitter is thus never zero, so a
  // Retry-After of 0 still makes a positive wait, which wait needs in order to go on.
  base::Duration jitter = base::Millisecond * (1 + ((r[0] << 8 | r[1]) % 1000));
  if (auto ra = respHeader.Values("Retry-After"); !ra.empty()) {
    return retryAfter(ra[0], base::Now()) + jitter;
  }
  // The clamp keeps the shift between 0 and 29, so a long run of retries can't overflow the
  // multiplication before the cap is applied.
  n = std::clamp(n, 1, 30);
  base::Duration d = base::Second * (int64_t(1) << (n - 1)) + jitter;
  return std::min(d, base::Second * 10);
}

bool AcceptTOS(std::string_view) { return true; }

std::string ProductToken() {
  std::string v = version::Long();
  return v.empty() ? "ostrel-acme" : "ostrel-acme@" + v;
}

// ---- transport ----

std::string Client::directoryURL() const {
  return DirectoryURL.empty() ? std::string(DefaultDirectoryURL) : DirectoryURL;
}

// A caller's HTTPClient is used as it is. Otherwise one default client is made on first use, and
// call_once keeps threads that arrive together from making two.
base::http::Client& Client::http() {
  if (HTTPClient) return *HTTPClient;
  std::call_once(httpOnce_, [&] { defaultHTTP_ = std::make_shared<base::http::Client>(); });
  return *defaultHTTP_;
}

// Returns the cached account URL and sends no request. It is empty until Register or accountKID
// has stored one. The const_cast is there just to lock the mutex from a const method.
std::string Client::KID() const {
  auto& self = const_cast<Client&>(*this);
  std::lock_guard lock(self.cacheMu_);
  return kid_;
}

// Sends one request and returns the answer whatever its status, leaving that judgement to the
// caller. When the context has ended, its error replaces the transport error, so callers can tell
// a cancellation from a network fault.
base::Result<base::http::Response> Client::doNoRetry(const base::Context& ctx,
                                                     base::http::Request& req) {
  req.Header.Set("User-Agent",
                 UserAgent.empty() ? ProductToken() : UserAgent + " " + ProductToken());
  auto resp = http().Do(req);
  if (!resp && ctx.Err()) return base::Unexpected(ctx.Err());
  return resp;
}

// Sleeps before the next attempt. A returned error means "stop retrying", and get and post then
// report the server's problem rather than this error. A custom RetryBackoff ends the retries by
// returning zero or less.
base::Error Client::wait(const base::Context& ctx, int n, const base::http::Request& req,
                         const base::http::Response& resp) {
  base::Duration d = RetryBackoff ? RetryBackoff(n, req, resp) : defaultBackoff(n, resp.Header);
  if (d <= base::Duration()) return base::NewError("acme: no more retries");
  if (ctx.WaitFor(d)) return ctx.Err();
  return {};
}

// Unsigned GET with retries, used for the directory and for renewal information. On success the
// body is still unread and belongs to the caller. There is no fixed number of attempts: the loop
// ends on a wanted status, a transport error, a status that can't be retried, or when wait says
// stop.
base::Result<base::http::Response> Client::get(const base::Context& ctx, const std::string& url,
                                               const std::vector<int>& want) {
  for (int n = 0;;) {
    auto req = base::http::NewRequestWithString(ctx, "GET", url, "");
    if (!req) return base::Unexpected(req.error());
    req->ContentLength = 0;
    auto resp = doNoRetry(ctx, *req);
    if (!resp) return resp;
    if (accepted(resp->StatusCode, want)) return resp;
    base::Error problem = problemOf(*resp);
    if (!isRetriable(resp->StatusCode)) return base::Unexpected(problem);
    if (wait(ctx, ++n, *req, *resp)) return base::Unexpected(problem);
  }
}

// Signed POST with retries. With a null key it signs with Client.Key and names the account by its
// URL. With a key given, kid stays empty and the public key itself goes into the header. The
// nonce, signature and request are made afresh in each round, because a nonce is good for one use.
base::Result<base::http::Response> Client::post(const base::Context& ctx, const Signer* key,
                                                const std::string& url,
                                                const std::optional<std::string>& payload,
                                                const std::vector<int>& want) {
  for (int n = 0;;) {
    // One signed POST.
    const Signer* signer = key;
    std::string kid;
    if (!signer) {
      if (!Key.IsValid()) {
        return base::Unexpected(
            base::NewError("acme: Client.Key must be populated to make POST requests"));
      }
      signer = &Key;
      // May itself send a request to look the account up. That lookup calls post with &Key, so it
      // skips this branch and the two don't recurse forever. An empty result makes jwsEncodeJSON
      // fall back to the public key.
      kid = accountKID(ctx);
    }
    auto nonce = popNonce(ctx, url);
    if (!nonce) return base::Unexpected(nonce.error());
    auto body = jwsEncodeJSON(payload, *signer, kid, *nonce, url);
    if (!body) return base::Unexpected(body.error());
    auto req = base::http::NewRequestWithString(ctx, "POST", url, std::move(*body));
    if (!req) return base::Unexpected(req.error());
    req->Header.Set("Content-Type", "application/jose+json");
    auto resp = doNoRetry(ctx, *req);
    if (!resp) return resp;
    // Done before the status is looked at, since error answers carry a fresh nonce too and the
    // next attempt can use it.
    addNonce(resp->Header);

    if (accepted(resp->StatusCode, want)) return resp;
    base::Error problem = problemOf(*resp);
    // A rejected nonce suggests that others in the pool have gone stale as well, so the whole pool
    // is dropped, including the one just added, and the next round fetches a new one. This is
    // checked before isRetriable because the status is usually 400, which would otherwise end the
    // loop.
    if (isBadNonce(problem)) {
      clearNonces();
    } else if (!isRetriable(resp->StatusCode)) {
      return base::Unexpected(problem);
    }
    if (wait(ctx, ++n, *req, *resp)) return base::Unexpected(problem);
  }
}

// Reads a resource with a signed POST whose payload is empty, because ACME servers expect most
// reads to be authenticated. Passing std::nullopt, not "{}", is what marks it as a read.
base::Result<base::http::Response> Client::postAsGet(const base::Context& ctx,
                                                     const std::string& url,
                                                     const std::vector<int>& want) {
  return post(ctx, nullptr, url, std::nullopt, want);
}

// ---- nonces ----

void Client::addNonce(const base::http::Header& h) {
  auto v = h.Values("Replay-Nonce");
  if (v.empty() || v[0].empty()) return;
  std::lock_guard lock(noncesMu_);
  // The pool stops growing at 100, and further nonces are simply dropped. As a set, it also holds
  // a repeated nonce once.
  if (nonces_.size() < 100) nonces_.insert(v[0]);
}

void Client::clearNonces() {
  std::lock_guard lock(noncesMu_);
  nonces_.clear();
}

// Asks for one nonce with a HEAD request and returns it directly instead of adding it to the pool.
// popNonce calls this with noncesMu_ held, so calling addNonce from here would lock that mutex a
// second time.
base::Result<std::string> Client::fetchNonce(const base::Context& ctx, const std::string& url) {
  auto req = base::http::NewRequestWithString(ctx, "HEAD", url, "");
  if (!req) return base::Unexpected(req.error());
  req->ContentLength = 0;
  auto resp = doNoRetry(ctx, *req);
  if (!resp) return base::Unexpected(resp.error());
  std::string nonce = resp->Header.Get("Replay-Nonce");
  // The header counts whatever the status is, so even an error answer can supply a nonce. The
  // status matters only when the header is missing.
  if (!nonce.empty()) {
    drain(*resp);
    return nonce;
  }
  if (resp->StatusCode >= 300) return base::Unexpected(problemOf(*resp));
  drain(*resp);
  return base::Unexpected(base::NewError("acme: nonce not found"));
}

// Takes a nonce out of the pool, so no two requests get the same entry, or fetches one when the
// pool is empty. It prefers the directory's nonce URL, then the directory itself, and last the URL
// about to be posted to.
base::Result<std::string> Client::popNonce(const base::Context& ctx, const std::string& url) {
  std::string nonceURL;
  {
    // The directory is only read here; cacheMu_ comes before noncesMu_.
    std::lock_guard lock(cacheMu_);
    if (dir_) nonceURL = dir_->NonceURL;
  }
  // Stays locked during the fetches below, so other threads wanting a nonce wait for this one.
  // Register and accountKID get here with cacheMu_ already held; taking cacheMu_ while holding
  // noncesMu_ would reverse that order and could deadlock.
  std::lock_guard lock(noncesMu_);
  if (!nonces_.empty()) {
    auto it = nonces_.begin();
    std::string n = *it;
    nonces_.erase(it);
    return n;
  }
  if (!nonceURL.empty()) return fetchNonce(ctx, nonceURL);
  std::string d = directoryURL();
  auto n = fetchNonce(ctx, d);
  if (!n && url != d) return fetchNonce(ctx, url);
  return n;
}

// ---- discovery and accounts ----

base::Result<Directory> Client::Discover(const base::Context& ctx) {
  std::lock_guard lock(cacheMu_);
  if (dir_) return *dir_;
  auto resp = get(ctx, directoryURL(), {200});
  if (!resp) return base::Unexpected(resp.error());
  addNonce(resp->Header);
  auto body = readBody(*resp);
  if (!body) return base::Unexpected(body.error());
  auto d = parseDirectory(*body);
  if (!d) return d;
  dir_ = *d;
  return d;
}

// Returns the account URL, looking it up on first need. cacheMu_ stays locked during the lookup,
// while getRegRFC and popNonce lock it again on the same thread, so it must be a recursive mutex.
// A failed lookup gives "" and is not remembered.
std::string Client::accountKID(const base::Context& ctx) {
  std::lock_guard lock(cacheMu_);
  if (!kid_.empty()) return kid_;
  auto a = getRegRFC(ctx);
  if (!a) return "";
  kid_ = a->URI;
  return kid_;
}

// Asks the server for the account that belongs to Key without creating one. It relies on dir_
// being filled, since without a directory the URL stays empty, which is why GetReg runs Discover
// first.
base::Result<Account> Client::getRegRFC(const base::Context& ctx) {
  std::string regURL;
  {
    std::lock_guard lock(cacheMu_);
    if (dir_) regURL = dir_->RegURL;
  }
  // Passing &Key puts the public key in the header. The account URL can't be used here, as it is
  // the very thing being asked for.
  auto resp = post(ctx, &Key, regURL, R"({"onlyReturnExisting":true})", {200});
  if (!resp) {
    // Just this one problem type becomes ErrAccountMissing, so callers can tell "no such account"
    // from other failures. The cast gives null for errors that did not come from problemOf, such
    // as transport errors.
    const auto* e = dynamic_cast<const Error*>(resp.error().Impl());
    if (e && e->ProblemType == "urn:ietf:params:acme:error:accountDoesNotExist") {
      return base::Unexpected(ErrAccountMissing);
    }
    return base::Unexpected(resp.error());
  }
  std::string loc = resp->Header.Get("Location");
  auto body = readBody(*resp);
  if (!body) return base::Unexpected(body.error());
  return parseAccount(*body, loc);
}

base::Result<Account> Client::GetReg(const base::Context& ctx) {
  if (auto d = Discover(ctx); !d) return base::Unexpected(d.error());
  return getRegRFC(ctx);
}

// Leaves the MAC key out of the text, so printing or logging the binding does not reveal it.
std::string ExternalAccountBinding::String() const {
  return base::Sprintf("&{KID: %q, Key: redacted}", KID);
}

// The HMAC-SHA256 counterpart of jwsEncodeJSON, with a shared secret in place of a key pair. It
// carries no nonce, and url is left out of the header when empty. An empty secret is refused,
// since anyone could compute such a MAC.
base::Result<std::string> jwsWithMAC(std::string_view macKey, std::string_view kid,
                                     std::string_view url, std::string_view payload) {
  if (macKey.empty()) {
    return base::Unexpected(base::NewError("acme: cannot sign JWS with an empty MAC key"));
  }
  std::string header = R"({"alg":"HS256","kid":)" + jsonText(kid);
  if (!url.empty()) header += R"(,"url":)" + jsonText(url);
  header += "}";
  std::string input = b64(header) + "." + b64(payload);
  auto mac =
      base::crypto::HmacSha256({reinterpret_cast<const uint8_t*>(macKey.data()), macKey.size()},
                               {reinterpret_cast<const uint8_t*>(input.data()), input.size()});
  return base::Sprintf(R"({"protected":"%s","payload":"%s","signature":"%s"})", b64(header),
                       b64(payload), base::Base64::RawURL.Encode(mac));
}

base::Result<Account> Client::Register(const base::Context& ctx, const Account& acct,
                                       const std::function<bool(std::string_view)>& prompt) {
  if (!Key.IsValid()) {
    return base::Unexpected(base::NewError("acme: client.Key must be set to Register"));
  }
  auto dir = Discover(ctx);
  if (!dir) return base::Unexpected(dir.error());
  // Held until the method returns, so prompt runs and the request is sent under the lock. A prompt
  // that waits for another thread which needs this client's cached state would hang.
  std::lock_guard lock(cacheMu_);
  std::vector<std::string> members;
  if (!dir->Terms.empty()) {
    if (!prompt) {
      return base::Unexpected(
          base::NewError("acme: missing Manager.Prompt to accept server's terms of service"));
    }
    // A refusal does not stop the registration: the member is left out and the server decides.
    // When the directory names no terms, prompt is not called and may be empty.
    if (prompt(dir->Terms)) members.push_back(R"("termsOfServiceAgreed":true)");
  }
  if (!acct.Contact.empty()) {
    std::string c = R"("contact":[)";
    for (size_t i = 0; i < acct.Contact.size(); ++i) {
      if (i) c += ",";
      c += jsonText(acct.Contact[i]);
    }
    members.push_back(c + "]");
  }
  if (acct.ExternalAccountBinding) {
    auto jwk = jwkEncode(Key);
    // The binding is a second, inner JWS: its payload is the account's public key, signed with the
    // secret the CA handed out, and its url is the same one the outer request goes to.
    base::Result<std::string> eab =
        jwk ? jwsWithMAC(acct.ExternalAccountBinding->Key, acct.ExternalAccountBinding->KID,
                         dir->RegURL, *jwk)
            : base::Result<std::string>(jwk);
    if (!eab) {
      return base::Unexpected(
          base::Errorf("acme: failed to encode external account binding: %v", eab.error()));
    }
    members.push_back(R"("externalAccountBinding":)" + *eab);
  }
  std::string req = "{";
  for (size_t i = 0; i < members.size(); ++i) req += (i ? "," : "") + members[i];
  req += "}";
  auto resp = post(ctx, &Key, dir->RegURL, req, {200, 201});
  if (!resp) return base::Unexpected(resp.error());
  int status = resp->StatusCode;
  std::string loc = resp->Header.Get("Location");
  // Stored before the body is read, so later requests can name the account even if parsing fails
  // or the account turns out to exist already.
  kid_ = loc;
  auto body = readBody(*resp);
  if (!body) return base::Unexpected(body.error());
  auto a = parseAccount(*body, loc);
  if (!a) return a;
  // 201 means a new account and 200 one that was there before. The latter is reported as an error,
  // yet kid_ is set and the client can go on using the account.
  if (status == 200) return base::Unexpected(ErrAccountExists);
  return a;
}

// ---- orders, authorizations, challenges ----

namespace {

OrderOption timeOpt(OrderOption::Kind k, base::Time t) {
  OrderOption o{k, t, "", nullptr};
  return o;
}

std::shared_ptr<x509_st> dupCert(const x509_st* c) {
  // A null certificate gives a null pointer, which AuthorizeOrder later reports as "no certificate
  // to replace". The copy lets the caller free its own certificate as soon as the option is made.
  X509* d = c ? X509_dup(c) : nullptr;
  return std::shared_ptr<x509_st>(d, X509_free);
}

// A copy of what a certificate template sets: version, serial number, validity and extensions.
// Templates are not signed, so X509_dup (which encodes) cannot copy them.
X509* copyTemplate(const X509* t) {
  X509* c = X509_new();
  // A null template gives a blank certificate, so the caller can fill in defaults. A null return
  // means failure.
  if (!c || !t) return c;
  bool ok = X509_set_version(c, X509_get_version(t)) == 1 &&
            X509_set_serialNumber(c, const_cast<ASN1_INTEGER*>(X509_get0_serialNumber(t))) == 1;
  if (ok && X509_get0_notBefore(t)) ok = X509_set1_notBefore(c, X509_get0_notBefore(t)) == 1;
  if (ok && X509_get0_notAfter(t)) ok = X509_set1_notAfter(c, X509_get0_notAfter(t)) == 1;
  for (int i = 0; ok && i < X509_get_ext_count(t); ++i) {
    // X509_add_ext stores a copy, so the extension still belongs to the template. Position -1
    // appends, which keeps the original order.
    ok = X509_add_ext(c, X509_get_ext(t, i), -1) == 1;
  }
  if (!ok) {
    X509_free(c);
    return nullptr;
  }
  return c;
}

// The renewal identifier of a parsed certificate.
std::string renewalID(const X509* c) {
  std::string aki;
  if (const ASN1_OCTET_STRING* k = X509_get0_authority_key_id(const_cast<X509*>(c))) {
    aki.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(k)),
               static_cast<size_t>(ASN1_STRING_length(k)));
  }
  // The serial's DER content octets: i2c gives them, with the leading zero of a serial whose
  // top bit is set.
  std::string serial;
  const ASN1_INTEGER* sn = X509_get0_serialNumber(c);
  // Called twice: first with null to learn the size, then to write. The second call moves p, so
  // the buffer is read again from der.data().
  int n = i2d_ASN1_INTEGER(sn, nullptr);
  if (n > 0) {
    std::string der(static_cast<size_t>(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_ASN1_INTEGER(sn, &p);
    // Skip the tag and the length octets.
    const auto* q = reinterpret_cast<const unsigned char*>(der.data());
    long len = 0;
    int tag = 0, cls = 0;
    const unsigned char* body = q;
    // ASN1_get_object moves body past the tag and length and sets bit 0x80 on error. A serial of
    // 0x87654321 is stored as 00 87 65 43 21 and so becomes "AIdlQyE". Dropping the leading zero
    // would give an identifier the server doesn't know.
    if (!(ASN1_get_object(&body, &len, &tag, &cls, n) & 0x80)) {
      serial.assign(reinterpret_cast<const char*>(body), static_cast<size_t>(len));
    }
  }
  // Both parts are encoded separately and joined by a dot. A certificate without an authority key
  // identifier leaves the left part empty.
  return b64(aki) + "." + b64(serial);
}

base::Result<std::shared_ptr<x509_st>> parseX509(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // The parser must end exactly at the end of the input, so bytes after the certificate are an
  // error rather than being ignored.
  if (!c || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(c);
    return base::Unexpected(base::NewError(opensslError("x509: malformed certificate")));
  }
  return std::shared_ptr<x509_st>(c, X509_free);
}

}  // namespace

OrderOption WithOrderNotBefore(base::Time t) { return timeOpt(OrderOption::Kind::NotBefore, t); }
OrderOption WithOrderNotAfter(base::Time t) { return timeOpt(OrderOption::Kind::NotAfter, t); }
OrderOption WithOrderProfile(std::string name) {
  return {OrderOption::Kind::Profile, {}, std::move(name), nullptr};
}
OrderOption WithOrderReplacesCert(const x509_st* cert) {
  return {OrderOption::Kind::ReplacesCert, {}, "", dupCert(cert)};
}
OrderOption WithOrderReplacesCertDER(std::string der) {
  return {OrderOption::Kind::ReplacesCertDER, {}, std::move(der), nullptr};
}
CertOption WithKey(Signer key) { return {CertOption::Kind::Key, std::move(key), nullptr}; }
CertOption WithTemplate(const x509_st* tmpl) {
  return {CertOption::Kind::Template, {}, std::shared_ptr<x509_st>(copyTemplate(tmpl), X509_free)};
}

base::Result<std::string> certRenewalIdentifier(std::string_view der) {
  auto c = parseX509(der);
  if (!c) return base::Unexpected(c.error());
  return renewalID(c->get());
}

// Checks the options against the directory first, then posts one request, so a bad profile or
// certificate costs no order. Where an option kind is given twice, the last one wins. The order's
// URL comes from the Location header, as WaitOrder needs it later.
base::Result<Order> Client::AuthorizeOrder(const base::Context& ctx,
                                           const std::vector<AuthzID>& ids,
                                           const std::vector<OrderOption>& opts) {
  auto dir = Discover(ctx);
  if (!dir) return base::Unexpected(dir.error());
  std::string notBefore, notAfter, replaces, profile;
  for (const auto& o : opts) {
    switch (o.kind) {
      case OrderOption::Kind::NotBefore:
        notBefore = o.time.FormatRFC3339();
        break;
      case OrderOption::Kind::NotAfter:
        notAfter = o.time.FormatRFC3339();
        break;
      case OrderOption::Kind::Profile:
        if (dir->Profiles.empty()) return base::Unexpected(ErrProfilesUnsupported);
        if (!dir->Profiles.contains(o.text)) {
          return base::Unexpected(base::Errorf("%w %s", ErrProfileNotListed, o.text));
        }
        profile = o.text;
        break;
      case OrderOption::Kind::ReplacesCert:
        if (!o.cert) return base::Unexpected(base::NewError("acme: no certificate to replace"));
        replaces = renewalID(o.cert.get());
        break;
      case OrderOption::Kind::ReplacesCertDER: {
        auto c = parseX509(o.text);
        if (!c) {
          return base::Unexpected(
              base::Errorf("failed to parse certificate being replaced: %w", c.error()));
        }
        replaces = renewalID(c->get());
        break;
      }
    }
  }
  std::string req = R"({"identifiers":[)";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) req += ",";
    req += R"({"type":)" + jsonText(ids[i].Type) + R"(,"value":)" + jsonText(ids[i].Value) + "}";
  }
  req += "]";
  for (const auto& [name, v] : {std::pair<const char*, const std::string&>{"notBefore", notBefore},
                                {"notAfter", notAfter},
                                {"replaces", replaces},
                                {"profile", profile}}) {
    // An option that was not given is still an empty string here, and its member is left out
    // entirely rather than sent as "".
    if (!v.empty()) req += base::Sprintf(R"(,"%s":%s)", name, jsonText(v));
  }
  req += "}";
  auto resp = post(ctx, nullptr, dir->OrderURL, req, {201});
  if (!resp) return base::Unexpected(resp.error());
  std::string loc = resp->Header.Get("Location");
  auto body = readBody(*resp);
  if (!body) return base::Unexpected(body.error());
  return parseOrder(*body, loc);
}

namespace {

// The wait before the next poll: the answer's Retry-After, or 1 s when that gives no positive
// wait (absent, unreadable, or a date that has passed).
base::Duration pollWait(const std::string& retryAfterHeader) {
  base::Duration d = retryAfter(retryAfterHeader, base::Now());
  return d > base::Duration() ? d : base::Second;
}

}  // namespace

// Polls until the order is ready or valid. An "invalid" order becomes an OrderError that carries
// the server's problem. There is no limit on the number of polls, so the context should have a
// deadline if the wait must end.
base::Result<Order> Client::WaitOrder(const base::Context& ctx, const std::string& url) {
  if (auto d = Discover(ctx); !d) return base::Unexpected(d.error());
  for (;;) {
    auto resp = postAsGet(ctx, url, {200});
    if (!resp) return base::Unexpected(resp.error());
    std::string ra = resp->Header.Get("Retry-After");
    auto body = readBody(*resp);
    // A body that can't be read or parsed is not final. It leaves o as an error, none of the
    // checks below match, and the order is polled again.
    auto o = body ? parseOrder(*body, url) : base::Result<Order>(base::Unexpected(body.error()));
    if (o && o->Status == "invalid") {
      return base::Unexpected(orderError(*o));
    }
    if (o && (o->Status == "ready" || o->Status == "valid")) return o;
    if (ctx.WaitFor(pollWait(ra))) return base::Unexpected(ctx.Err());
  }
}

base::Result<Authorization> Client::GetAuthorization(const base::Context& ctx,
                                                     const std::string& url) {
  if (auto d = Discover(ctx); !d) return base::Unexpected(d.error());
  auto resp = postAsGet(ctx, url, {200});
  if (!resp) return base::Unexpected(resp.error());
  auto body = readBody(*resp);
  if (!body) return base::Unexpected(body.error());
  return parseAuthorization(*body, url);
}

// Polls like WaitOrder, but a status other than "valid", "pending" or "processing" is treated as
// final and as a failure.
base::Result<Authorization> Client::WaitAuthorization(const base::Context& ctx,
                                                      const std::string& url) {
  if (auto d = Discover(ctx); !d) return base::Unexpected(d.error());
  for (;;) {
    auto resp = postAsGet(ctx, url, {200});
    if (!resp) return base::Unexpected(resp.error());
    std::string ra = resp->Header.Get("Retry-After");
    auto body = readBody(*resp);
    auto a = body ? parseAuthorization(*body, url)
                  : base::Result<Authorization>(base::Unexpected(body.error()));
    if (a && a->Status == "valid") return a;
    if (a && a->Status != "pending" && a->Status != "processing") {
      // Final and not valid: the failed challenge's problem tells why.
      for (const auto& c : a->Challenges) {
        if (c.Error) return base::Unexpected(base::Error(c.Error));
      }
      return base::Unexpected(base::Errorf("acme: authorization %s status: %s", url, a->Status));
    }
    if (ctx.WaitFor(pollWait(ra))) return base::Unexpected(ctx.Err());
  }
}

// Tells the server that the challenge answer is in place, so publish the DNS record or certificate
// before calling this. The returned state is usually not final; WaitAuthorization follows it to
// the end.
base::Result<Challenge> Client::Accept(const base::Context& ctx, const Challenge& chal) {
  if (auto d = Discover(ctx); !d) return base::Unexpected(d.error());
  auto resp = post(ctx, nullptr, chal.URI, chal.Payload.empty() ? "{}" : chal.Payload, {200, 202});
  if (!resp) return base::Unexpected(resp.error());
  auto body = readBody(*resp);
  if (!body) return base::Unexpected(body.error());
  return parseChallenge(*body);
}

// Sends the CSR, waits for the order to become valid and then downloads the chain. The order must
// be ready beforehand, which is what WaitOrder reports once the authorizations are done.
base::Result<Client::CertResult> Client::CreateOrderCert(const base::Context& ctx,
                                                         const std::string& finalizeURL,
                                                         std::string_view csrDER, bool bundle) {
  if (auto d = Discover(ctx); !d) return base::Unexpected(d.error());
  std::string req = R"({"csr":")" + b64(csrDER) + R"("})";
  auto resp = post(ctx, nullptr, finalizeURL, req, {200});
  if (!resp) return base::Unexpected(resp.error());
  std::string loc = resp->Header.Get("Location");
  auto body = readBody(*resp);
  if (!body) return base::Unexpected(body.error());
  auto o = parseOrder(*body, loc);
  if (!o) return base::Unexpected(o.error());
  if (o->Status != "valid") {
    o = WaitOrder(ctx, o->URI);
    if (!o) return base::Unexpected(o.error());
  }
  // WaitOrder also returns on "ready", which at this point means that no certificate was issued,
  // so it is reported as an order error.
  if (o->Status != "valid") return base::Unexpected(orderError(*o));
  CertResult out{{}, o->CertURL};
  // The chain download, under its own limit.
  auto cr = postAsGet(ctx, o->CertURL, {200});
  if (!cr) return base::Unexpected(cr.error());
  constexpr size_t kMaxChain = 5 * 1024 * 1024 + 5 * 1024 * 1024 / 33;  // 5,401,755
  // One byte above the limit is allowed, so a chain of exactly kMaxChain bytes passes. A longer
  // one either trips the read limit or fails the size check, and both give the same "too big"
  // error.
  auto b = base::io::ReadAll(*cr->Body, kMaxChain + 1);
  cr->Body->Close();
  if (!b && b.error() != base::io::ErrReadLimit) {
    return base::Unexpected(base::Errorf("acme: fetch cert response stream: %v", b.error()));
  }
  if (!b || b->size() > kMaxChain) {
    return base::Unexpected(base::NewError("acme: certificate chain is too big"));
  }
  auto chain = parseCertChain(*b, bundle);
  if (!chain) return base::Unexpected(chain.error());
  out.Chain = std::move(*chain);
  return out;
}

// ---- renewal information ----

base::Result<RenewalInfo> Client::FetchRenewalInfo(const base::Context& ctx,
                                                   std::string_view leafDER) {
  auto dir = Discover(ctx);
  if (!dir) return base::Unexpected(dir.error());
  auto leaf = parseX509(leafDER);
  if (!leaf) return base::Unexpected(base::Errorf("parsing leaf certificate: %w", leaf.error()));
  std::string url = dir->RenewalInfoURL;
  // The directory's URL may or may not end in a slash, and exactly one must separate it from the
  // identifier.
  if (!url.ends_with('/')) url += "/";
  url += renewalID(leaf->get());
  // A plain GET, so this works without an account or a Key.
  auto resp = get(ctx, url, {200});
  if (!resp) return base::Unexpected(base::Errorf("fetching renewal info: %w", resp.error()));
  auto body = readBody(*resp);
  if (!body) return base::Unexpected(base::Errorf("fetching renewal info: %w", body.error()));
  auto ri = parseRenewalInfo(*body);
  if (!ri) return base::Unexpected(base::Errorf("parsing renewal info response: %w", ri.error()));
  return ri;
}

// ---- challenge answers ----

namespace {

// Joins the server's token to the account key's thumbprint, which ties the answer to this account.
// Both challenge methods below hash this text, so they must use the same Key that signs the
// requests.
base::Result<std::string> keyAuth(const Signer& key, std::string_view token) {
  auto th = JWKThumbprint(key);
  if (!th) return th;
  return std::string(token) + "." + *th;
}

}  // namespace

// Gives the value for the TXT record, not its name: the base64url SHA-256 of the key
// authorization, 43 characters long.
base::Result<std::string> Client::DNS01ChallengeRecord(std::string_view token) const {
  auto ka = keyAuth(Key, token);
  if (!ka) return ka;
  auto d = base::crypto::Sha256Sum({reinterpret_cast<const uint8_t*>(ka->data()), ka->size()});
  return base::Base64::RawURL.Encode(d);
}

// Builds a self-signed certificate that proves control of the identifier over TLS. Its key is
// separate from the account key, which enters only through the digest. A given template replaces
// the defaults as a whole, while the subject, the alternative name and the challenge extension are
// always set here.
base::Result<base::tls::Certificate> Client::TLSALPN01ChallengeCert(
    std::string_view token, std::string_view identifier,
    const std::vector<CertOption>& opts) const {
  auto ka = keyAuth(Key, token);
  if (!ka) return base::Unexpected(ka.error());
  auto digest = base::crypto::Sha256Sum({reinterpret_cast<const uint8_t*>(ka->data()), ka->size()});

  std::shared_ptr<x509_st> tmpl;
  Signer key;
  for (const auto& o : opts) {
    if (o.kind == CertOption::Kind::Template) {
      tmpl = o.tmpl;
    } else {
      // Two keys are refused because it would be unclear which one to use. With several templates,
      // the last one wins.
      if (key.IsValid()) return base::Unexpected(base::NewError("acme: duplicate key option"));
      key = o.key;
    }
  }
  if (!key.IsValid()) {
    auto k = Signer::GenerateP256();
    if (!k) return base::Unexpected(k.error());
    key = *k;
  }
  auto fail = [](std::string_view what) {
    return base::Unexpected(
        base::NewError(opensslError(std::string("acme: ") + std::string(what))));
  };
  // Works on a copy, so a template held in an option can serve for more than one certificate.
  std::unique_ptr<X509, decltype(&X509_free)> c(copyTemplate(tmpl.get()), X509_free);
  if (!c) return fail("certificate template");
  auto addExt = [&](int nid, const char* value) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // Names the certificate as its own issuer and subject, for extension values that refer to
    // either one.
    X509V3_set_ctx(&v3, c.get(), c.get(), nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    // X509_add_ext keeps a copy, so e is freed here whether or not it was added.
    // X509_EXTENSION_free accepts null.
    bool ok = e && X509_add_ext(c.get(), e, -1) == 1;
    X509_EXTENSION_free(e);
    return ok;
  };
  if (!tmpl) {
    // The default template: serial 1, a day's validity, an end-entity server certificate.
    bool ok = X509_set_version(c.get(), 2) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(c.get()), 1) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(c.get()), 0) &&
              X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600) &&
              addExt(NID_basic_constraints, "critical,CA:FALSE") &&
              addExt(NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
              addExt(NID_ext_key_usage, "serverAuth");
    if (!ok) return fail("certificate template");
  }
  // The identifier: one IP address (RFC 8738), or one DNS name that is also the common name.
  std::string id(identifier);
  bool isIP = false;
  {
    unsigned char buf[16];
    isIP = inet_pton(AF_INET, id.c_str(), buf) == 1 || inet_pton(AF_INET6, id.c_str(), buf) == 1;
  }
  X509_NAME* name = X509_NAME_new();
  if (!isIP) {
    X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(id.data()),
                               static_cast<int>(id.size()), -1, 0);
  }
  // The same name as subject and issuer makes the certificate self-issued. For an IP address the
  // name stays empty, and the alternative name alone carries the identifier.
  bool ok = X509_set_subject_name(c.get(), name) == 1 && X509_set_issuer_name(c.get(), name) == 1;
  X509_NAME_free(name);
  if (!ok) return fail("certificate name");
  {
    GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_OCTET_STRING* v = nullptr;
    if (isIP) {
      v = a2i_IPADDRESS(id.c_str());
      // Ownership passes along a chain: g now owns v, and after the push gens owns g. On success,
      // freeing gens therefore releases all three.
      if (v) GENERAL_NAME_set0_value(g, GEN_IPADD, v);
    } else {
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      if (s && ASN1_STRING_set(s, id.data(), static_cast<int>(id.size())) == 1) {
        GENERAL_NAME_set0_value(g, GEN_DNS, s);
        v = s;
      } else {
        ASN1_IA5STRING_free(s);
      }
    }
    ok = v && sk_GENERAL_NAME_push(gens, g) > 0;
    // A name that was not pushed belongs to nobody else and must be freed on its own. After a
    // successful push, doing so would free it twice.
    if (!ok) GENERAL_NAME_free(g);
    // X509V3_ADD_REPLACE overwrites an alternative name that came with the template, so the
    // certificate names just the one identifier.
    ok = ok && X509_add1_ext_i2d(c.get(), NID_subject_alt_name, gens, 0, X509V3_ADD_REPLACE) == 1;
    GENERAL_NAMES_free(gens);
    if (!ok) return fail("certificate names");
  }
  {
    // id-pe-acmeIdentifier, critical: an OCTET STRING of the key authorization's digest.
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
    ASN1_OCTET_STRING* inner = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING* outer = ASN1_OCTET_STRING_new();
    unsigned char* der = nullptr;
    int n = -1;
    if (inner && ASN1_OCTET_STRING_set(inner, digest.data(), static_cast<int>(digest.size()))) {
      // The digest is wrapped twice. The inner OCTET STRING encodes to 34 bytes, 04 20 and then
      // the 32 of the hash, and those become the content of the extension's own OCTET STRING.
      n = i2d_ASN1_OCTET_STRING(inner, &der);
    }
    ok = oid && outer && n > 0 && ASN1_OCTET_STRING_set(outer, der, n) == 1;
    // The third argument marks the extension critical. The call copies both oid and outer, so all
    // the pieces can be freed below on success and on failure alike.
    X509_EXTENSION* e = ok ? X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, outer) : nullptr;
    ok = e && X509_add_ext(c.get(), e, -1) == 1;
    X509_EXTENSION_free(e);
    OPENSSL_free(der);
    ASN1_OCTET_STRING_free(inner);
    ASN1_OCTET_STRING_free(outer);
    ASN1_OBJECT_free(oid);
    if (!ok) return fail("acmeIdentifier extension");
  }
  // Ed25519 hashes internally, and OpenSSL refuses a separate digest for it, so it gets a null
  // one.
  const EVP_MD* md = EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  // Signing comes last because the signature covers all the fields set above. A change to the
  // certificate after this line would make it invalid. X509_sign returns the signature's length,
  // hence the test against zero.
  if (X509_set_pubkey(c.get(), key.get()) != 1 || X509_sign(c.get(), key.get(), md) <= 0) {
    return fail("signing the challenge certificate");
  }
  unsigned char* out = nullptr;
  // With a null output pointer, i2d_X509 allocates the buffer itself, so it must be released with
  // OPENSSL_free after the bytes are copied.
  int n = i2d_X509(c.get(), &out);
  if (n <= 0) return fail("encoding the challenge certificate");
  base::tls::Certificate cert;
  cert.Chain.emplace_back(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  // The TLS library has its own key type, and PEM text is the bridge between it and Signer.
  auto pk = key.MarshalPKCS8PEM();
  if (!pk) return base::Unexpected(pk.error());
  auto parsed = base::tls::ParsePrivateKeyPEM(*pk);
  if (!parsed) return base::Unexpected(parsed.error());
  cert.Key = *parsed;
  return cert;
}

}  // namespace tempfork::acme
