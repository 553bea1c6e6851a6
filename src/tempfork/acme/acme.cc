// The client object, signed transport, nonce pool, JWS signing and the protocol operations.
#include "tempfork/acme/acme.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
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

namespace tempfork::acme {
namespace {

std::string b64(std::string_view s) { return base::Base64::RawURL.Encode(s); }

std::string opensslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

struct KeyKind {
  std::string alg;     // "ES256", ...; empty: unsupported
  const EVP_MD* md;    // the signature's hash
  std::string crv;     // EC only
  size_t size = 0;     // EC coordinate bytes
  bool rsa = false;
};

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
  if (g == "prime256v1" || g == "P-256") return {"ES256", EVP_sha256(), "P-256", 32};
  if (g == "secp384r1" || g == "P-384") return {"ES384", EVP_sha384(), "P-384", 48};
  if (g == "secp521r1" || g == "P-521") return {"ES512", EVP_sha512(), "P-521", 66};
  return {};
}

// The big-endian bytes of a BIGNUM parameter of k, left-padded to size (0: shortest).
std::optional<std::string> bnParam(EVP_PKEY* k, const char* name, size_t size) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &bn) != 1) return std::nullopt;
  size_t n = size ? size : static_cast<size_t>(BN_num_bytes(bn));
  std::string out(n, '\0');
  int ok = BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  BN_free(bn);
  if (ok < 0) return std::nullopt;
  return out;
}

base::Result<std::string> jwsSign(const Signer& key, const KeyKind& kind, std::string_view data) {
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  if (!mctx) return base::Unexpected(base::NewError("acme: out of memory"));
  std::string sig;
  size_t len = 0;
  bool ok = EVP_DigestSignInit(mctx, nullptr, kind.md, nullptr, key.get()) == 1 &&
            EVP_DigestSign(mctx, nullptr, &len,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(mctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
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
  ok = BN_bn2binpad(ECDSA_SIG_get0_r(es), o, static_cast<int>(kind.size)) >= 0 &&
       BN_bn2binpad(ECDSA_SIG_get0_s(es), o + kind.size, static_cast<int>(kind.size)) >= 0;
  ECDSA_SIG_free(es);
  if (!ok) return base::Unexpected(base::NewError("acme: signature too long"));
  return out;
}

bool accepted(int status, const std::vector<int>& want) {
  return std::find(want.begin(), want.end(), status) != want.end();
}

bool isRetriable(int status) { return status < 400 || status == 429 || status >= 500; }

// Reads the whole body and closes it.
std::string drain(base::http::Response& resp, size_t limit = std::numeric_limits<size_t>::max()) {
  std::string out;
  if (resp.Body) {
    auto b = base::io::ReadAll(*resp.Body, limit);
    if (b) out = std::move(*b);
    resp.Body->Close();
  }
  return out;
}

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
  return base::Sprintf(R"({"crv":"%s","kty":"EC","x":"%s","y":"%s"})", kind.crv, b64(*x),
                       b64(*y));
}

base::Result<std::string> JWKThumbprint(const Signer& key) {
  auto jwk = jwkEncode(key);
  if (!jwk) return jwk;
  auto d = base::crypto::Sha256Sum(
      {reinterpret_cast<const uint8_t*>(jwk->data()), jwk->size()});
  return base::Base64::RawURL.Encode(d);
}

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
  std::string pay = payload ? b64(*payload) : "";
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
      if (errno == 0 && n < INT64_MAX / 1000000000 && n > INT64_MIN / 1000000000) {
        return base::Second * n;
      }
      return {};
    }
  }
  for (const char* f : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                        "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm{};
    const char* end = strptime(s.c_str(), f, &tm);
    if (end && *end == '\0') {
      base::Time t = base::Time::Unix(timegm(&tm), 0);
      return t.Sub(now);
    }
  }
  return {};
}

base::Duration defaultBackoff(int n, const base::http::Header& respHeader) {
  uint8_t r[2];
  base::crypto::RandomBytes(r);
  base::Duration jitter = base::Millisecond * (1 + ((r[0] << 8 | r[1]) % 1000));
  if (auto ra = respHeader.Values("Retry-After"); !ra.empty()) {
    return retryAfter(ra[0], base::Now()) + jitter;
  }
  n = std::clamp(n, 1, 30);
  base::Duration d = base::Second * (int64_t(1) << (n - 1)) + jitter;
  return std::min(d, base::Second * 10);
}

bool AcceptTOS(std::string_view) { return true; }

std::string ProductToken() { return "ostrel-acme"; }

// ---- transport ----

std::string Client::directoryURL() const {
  return DirectoryURL.empty() ? std::string(DefaultDirectoryURL) : DirectoryURL;
}

base::http::Client& Client::http() {
  if (HTTPClient) return *HTTPClient;
  std::call_once(httpOnce_, [&] { defaultHTTP_ = std::make_shared<base::http::Client>(); });
  return *defaultHTTP_;
}

std::string Client::KID() const {
  auto& self = const_cast<Client&>(*this);
  std::lock_guard lock(self.cacheMu_);
  return kid_;
}

base::Result<base::http::Response> Client::doNoRetry(const base::Context& ctx,
                                                     base::http::Request& req) {
  req.Header.Set("User-Agent",
                 UserAgent.empty() ? ProductToken() : UserAgent + " " + ProductToken());
  auto resp = http().Do(req);
  if (!resp && ctx.Err()) return base::Unexpected(ctx.Err());
  return resp;
}

base::Error Client::wait(const base::Context& ctx, int n, const base::http::Request& req,
                         const base::http::Response& resp) {
  base::Duration d = RetryBackoff ? RetryBackoff(n, req, resp) : defaultBackoff(n, resp.Header);
  if (d <= base::Duration()) return base::NewError("acme: no more retries");
  if (ctx.WaitFor(d)) return ctx.Err();
  return {};
}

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
    addNonce(resp->Header);

    if (accepted(resp->StatusCode, want)) return resp;
    base::Error problem = problemOf(*resp);
    if (isBadNonce(problem)) {
      clearNonces();
    } else if (!isRetriable(resp->StatusCode)) {
      return base::Unexpected(problem);
    }
    if (wait(ctx, ++n, *req, *resp)) return base::Unexpected(problem);
  }
}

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
  if (nonces_.size() < 100) nonces_.insert(v[0]);
}

void Client::clearNonces() {
  std::lock_guard lock(noncesMu_);
  nonces_.clear();
}

base::Result<std::string> Client::fetchNonce(const base::Context& ctx, const std::string& url) {
  auto req = base::http::NewRequestWithString(ctx, "HEAD", url, "");
  if (!req) return base::Unexpected(req.error());
  req->ContentLength = 0;
  auto resp = doNoRetry(ctx, *req);
  if (!resp) return base::Unexpected(resp.error());
  std::string nonce = resp->Header.Get("Replay-Nonce");
  if (!nonce.empty()) {
    drain(*resp);
    return nonce;
  }
  if (resp->StatusCode >= 300) return base::Unexpected(problemOf(*resp));
  drain(*resp);
  return base::Unexpected(base::NewError("acme: nonce not found"));
}

base::Result<std::string> Client::popNonce(const base::Context& ctx, const std::string& url) {
  std::string nonceURL;
  {
    // The directory is only read here; cacheMu_ comes before noncesMu_.
    std::lock_guard lock(cacheMu_);
    if (dir_) nonceURL = dir_->NonceURL;
  }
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
  auto d = parseDirectory(drain(*resp));
  if (!d) return d;
  dir_ = *d;
  return d;
}

std::string Client::accountKID(const base::Context& ctx) {
  std::lock_guard lock(cacheMu_);
  if (!kid_.empty()) return kid_;
  auto a = getRegRFC(ctx);
  if (!a) return "";
  kid_ = a->URI;
  return kid_;
}

base::Result<Account> Client::getRegRFC(const base::Context& ctx) {
  std::string regURL;
  {
    std::lock_guard lock(cacheMu_);
    if (dir_) regURL = dir_->RegURL;
  }
  auto resp = post(ctx, &Key, regURL, R"({"onlyReturnExisting":true})", {200});
  if (!resp) {
    const auto* e = dynamic_cast<const Error*>(resp.error().Impl());
    if (e && e->ProblemType == "urn:ietf:params:acme:error:accountDoesNotExist") {
      return base::Unexpected(ErrAccountMissing);
    }
    return base::Unexpected(resp.error());
  }
  std::string loc = resp->Header.Get("Location");
  return parseAccount(drain(*resp), loc);
}

base::Result<Account> Client::GetReg(const base::Context& ctx) {
  if (auto d = Discover(ctx); !d) return base::Unexpected(d.error());
  return getRegRFC(ctx);
}

base::Result<Account> Client::Register(const base::Context& ctx, const Account& acct,
                                       const std::function<bool(std::string_view)>& prompt) {
  if (!Key.IsValid()) return base::Unexpected(base::NewError("acme: client.Key must be set to Register"));
  auto dir = Discover(ctx);
  if (!dir) return base::Unexpected(dir.error());
  std::lock_guard lock(cacheMu_);
  std::string req = "{";
  if (!dir->Terms.empty()) {
    if (!prompt) {
      return base::Unexpected(
          base::NewError("acme: missing Manager.Prompt to accept server's terms of service"));
    }
    if (prompt(dir->Terms)) req += R"("termsOfServiceAgreed":true)";
  }
  if (!acct.Contact.empty()) {
    if (req.size() > 1) req += ",";
    req += R"("contact":[)";
    for (size_t i = 0; i < acct.Contact.size(); ++i) {
      if (i) req += ",";
      req += jsonText(acct.Contact[i]);
    }
    req += "]";
  }
  req += "}";
  auto resp = post(ctx, &Key, dir->RegURL, req, {200, 201});
  if (!resp) return base::Unexpected(resp.error());
  int status = resp->StatusCode;
  auto a = parseAccount(drain(*resp), resp->Header.Get("Location"));
  if (!a) return a;
  kid_ = a->URI;
  if (status == 200) return base::Unexpected(ErrAccountExists);
  return a;
}

// ---- orders, authorizations, challenges ----

base::Result<Order> Client::AuthorizeOrder(const base::Context& ctx,
                                           const std::vector<AuthzID>& ids) {
  auto dir = Discover(ctx);
  if (!dir) return base::Unexpected(dir.error());
  std::string req = R"({"identifiers":[)";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) req += ",";
    req += R"({"type":)" + jsonText(ids[i].Type) + R"(,"value":)" + jsonText(ids[i].Value) + "}";
  }
  req += "]}";
  auto resp = post(ctx, nullptr, dir->OrderURL, req, {201});
  if (!resp) return base::Unexpected(resp.error());
  std::string loc = resp->Header.Get("Location");
  return parseOrder(drain(*resp), loc);
}

base::Result<Order> Client::WaitOrder(const base::Context& ctx, const std::string& url) {
  if (auto d = Discover(ctx); !d) return base::Unexpected(d.error());
  for (;;) {
    auto resp = postAsGet(ctx, url, {200});
    if (!resp) return base::Unexpected(resp.error());
    std::string ra = resp->Header.Get("Retry-After");
    auto o = parseOrder(drain(*resp), url);
    if (o && o->Status == "invalid") {
      return base::Unexpected(orderError(*o));
    }
    if (o && (o->Status == "ready" || o->Status == "valid")) return o;
    base::Duration d = retryAfter(ra, base::Now());
    if (d == base::Duration()) d = base::Second;
    if (ctx.WaitFor(d)) return base::Unexpected(ctx.Err());
  }
}

base::Result<Authorization> Client::GetAuthorization(const base::Context& ctx,
                                                     const std::string& url) {
  if (auto d = Discover(ctx); !d) return base::Unexpected(d.error());
  auto resp = postAsGet(ctx, url, {200});
  if (!resp) return base::Unexpected(resp.error());
  return parseAuthorization(drain(*resp), url);
}

base::Result<Authorization> Client::WaitAuthorization(const base::Context& ctx,
                                                      const std::string& url) {
  if (auto d = Discover(ctx); !d) return base::Unexpected(d.error());
  for (;;) {
    auto resp = postAsGet(ctx, url, {200});
    if (!resp) return base::Unexpected(resp.error());
    std::string ra = resp->Header.Get("Retry-After");
    auto a = parseAuthorization(drain(*resp), url);
    if (a && a->Status == "valid") return a;
    if (a && a->Status != "pending" && a->Status != "processing") {
      // Final and not valid: the failed challenge's problem tells why.
      for (const auto& c : a->Challenges) {
        if (c.Error) return base::Unexpected(base::Error(c.Error));
      }
      return base::Unexpected(
          base::Errorf("acme: authorization %s status: %s", url, a->Status));
    }
    base::Duration d = retryAfter(ra, base::Now());
    if (d == base::Duration()) d = base::Second;
    if (ctx.WaitFor(d)) return base::Unexpected(ctx.Err());
  }
}

base::Result<Challenge> Client::Accept(const base::Context& ctx, const Challenge& chal) {
  if (auto d = Discover(ctx); !d) return base::Unexpected(d.error());
  auto resp = post(ctx, nullptr, chal.URI, chal.Payload.empty() ? "{}" : chal.Payload, {200, 202});
  if (!resp) return base::Unexpected(resp.error());
  return parseChallenge(drain(*resp));
}

base::Result<Client::CertResult> Client::CreateOrderCert(const base::Context& ctx,
                                                         const std::string& finalizeURL,
                                                         std::string_view csrDER, bool bundle) {
  if (auto d = Discover(ctx); !d) return base::Unexpected(d.error());
  std::string req = R"({"csr":")" + b64(csrDER) + R"("})";
  auto resp = post(ctx, nullptr, finalizeURL, req, {200});
  if (!resp) return base::Unexpected(resp.error());
  auto o = parseOrder(drain(*resp), resp->Header.Get("Location"));
  if (!o) return base::Unexpected(o.error());
  if (o->Status != "valid") {
    o = WaitOrder(ctx, o->URI);
    if (!o) return base::Unexpected(o.error());
  }
  if (o->Status != "valid") return base::Unexpected(orderError(*o));
  CertResult out{{}, o->CertURL};
  // The chain download.
  auto cr = postAsGet(ctx, o->CertURL, {200});
  if (!cr) return base::Unexpected(cr.error());
  constexpr size_t kMaxChain = 5 * 1024 * 1024 + 5 * 1024 * 1024 / 33;  // 5,401,755
  std::string body;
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

base::Result<std::string> Client::DNS01ChallengeRecord(std::string_view token) const {
  auto th = JWKThumbprint(Key);
  if (!th) return th;
  std::string ka = std::string(token) + "." + *th;
  auto d = base::crypto::Sha256Sum({reinterpret_cast<const uint8_t*>(ka.data()), ka.size()});
  return base::Base64::RawURL.Encode(d);
}

}  // namespace tempfork::acme
