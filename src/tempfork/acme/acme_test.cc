#include "tempfork/acme/acme.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/encoding.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/http/request.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "testing/acmestub/acmestub.h"
#include "testing/pebble/pebble.h"
#include "testing/tmpdir.h"
#include "version/version.h"

namespace tempfork::acme {
namespace {

using testing::nettest::Shell;

Signer Gen(const char* curve) {
  EVP_PKEY* k = curve ? EVP_EC_gen(curve) : EVP_RSA_gen(2048);
  return Signer::Adopt(k);
}

std::string Unb64(std::string_view s) {
  std::string out;
  EXPECT_FALSE(base::Base64::RawURL.AppendDecode(out, s));
  return out;
}

// The member name of a flattened JWS object.
std::string Member(const std::string& obj, const std::string& name) {
  auto [rc, out] = Shell("printf '%s' '" + obj + "' | jq -j ." + name);
  EXPECT_EQ(rc, 0) << out;
  return out;
}

// Every supported key signs with its algorithm and a verifiable fixed-size signature; the JWK
// has the canonical members and coordinate sizes; other keys are refused.
TEST(JWS, KeysAndSignatures) {
  struct Case {
    const char* curve;  // null: RSA
    std::string alg;
    size_t sigLen, coord;
    const EVP_MD* md;
  } cases[] = {
      {"P-256", "ES256", 64, 32, EVP_sha256()},
      {"P-384", "ES384", 96, 48, EVP_sha384()},
      {"P-521", "ES512", 132, 66, EVP_sha512()},
      {nullptr, "RS256", 256, 0, EVP_sha256()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alg);
    Signer k = Gen(c.curve);
    auto jws = jwsEncodeJSON(R"({"a":1})", k, "", "n0nce", "https://ca/x");
    ASSERT_TRUE(jws) << jws.error().String();
    std::string prot = Unb64(Member(*jws, "protected"));
    std::string jwk = *jwkEncode(k);
    EXPECT_EQ(prot, R"({"alg":")" + c.alg + R"(","jwk":)" + jwk +
                        R"(,"nonce":"n0nce","url":"https://ca/x"})");
    EXPECT_EQ(Unb64(Member(*jws, "payload")), R"({"a":1})");
    std::string sig = Unb64(Member(*jws, "signature"));
    ASSERT_EQ(sig.size(), c.sigLen);
    // Verify with OpenSSL, converting r || s back to DER for ECDSA.
    std::string der = sig;
    if (c.curve) {
      ECDSA_SIG* es = ECDSA_SIG_new();
      auto* p = reinterpret_cast<const unsigned char*>(sig.data());
      ECDSA_SIG_set0(es, BN_bin2bn(p, int(c.coord), nullptr),
                     BN_bin2bn(p + c.coord, int(c.coord), nullptr));
      unsigned char* out = nullptr;
      int n = i2d_ECDSA_SIG(es, &out);
      der.assign(reinterpret_cast<char*>(out), size_t(n));
      OPENSSL_free(out);
      ECDSA_SIG_free(es);
      std::string x = Unb64(Member(jwk, "x")), y = Unb64(Member(jwk, "y"));
      EXPECT_EQ(x.size(), c.coord);
      EXPECT_EQ(y.size(), c.coord);
      EXPECT_TRUE(jwk.starts_with(R"({"crv":")" + std::string(c.curve) + R"(","kty":"EC","x":")"))
          << jwk;
    } else {
      EXPECT_EQ(Unb64(Member(jwk, "e")), std::string("\x01\x00\x01", 3));
      EXPECT_TRUE(jwk.starts_with(R"({"e":"AQAB","kty":"RSA","n":")")) << jwk;
    }
    std::string signedText = Member(*jws, "protected") + "." + Member(*jws, "payload");
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(m, nullptr, c.md, nullptr, k.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(m, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                               reinterpret_cast<const unsigned char*>(signedText.data()),
                               signedText.size()),
              1);
    EVP_MD_CTX_free(m);
  }

  // A key ID replaces the JWK; POST-as-GET has an empty payload.
  Signer k = Gen("P-256");
  auto jws = jwsEncodeJSON(std::nullopt, k, "https://ca/acct/1", "", "https://ca/y");
  ASSERT_TRUE(jws);
  EXPECT_EQ(Unb64(Member(*jws, "protected")),
            R"({"alg":"ES256","kid":"https://ca/acct/1","url":"https://ca/y"})");
  EXPECT_EQ(Member(*jws, "payload"), "");

  for (Signer bad :
       {Gen("P-224"), Signer::Adopt(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")), Signer()}) {
    EXPECT_EQ(jwkEncode(bad).error(), ErrKeyTypeUnsupported);
    EXPECT_EQ(jwsEncodeJSON("{}", bad, "", "", "u").error(), ErrKeyTypeUnsupported);
  }
}

TEST(JWS, DNS01Record) {
  Client c;
  c.Key = Gen("P-256");
  auto th = JWKThumbprint(c.Key);
  ASSERT_TRUE(th);
  auto rec = c.DNS01ChallengeRecord("tok");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->size(), 43u);
  // The record is the digest of "token.thumbprint", computed here by openssl.
  auto [rc, out] = Shell("printf '%s' 'tok." + *th +
                         "' | openssl dgst -sha256 -binary | basenc --base64url | tr -d '=\\n'");
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(*rec, out);
}

TEST(Problems, TextAndClasses) {
  base::http::Header h;
  h.Set("Retry-After", "7");
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {400, R"({"type":"urn:ietf:params:acme:error:malformed","detail":"bad"})",
       "400 urn:ietf:params:acme:error:malformed: bad"},
      {400, R"({"status":403,"type":"t","detail":"d"})", "403 t: d"},
      {500, "upstream broke", "500 : upstream broke"},
      {502, "", "502 : 502 Bad Gateway"},
      {400,
       R"({"type":"t","detail":"d","subproblems":[{"type":"s1","detail":"x",)"
       R"("identifier":{"type":"dns","value":"a.b"}},{"type":"s2","detail":"y"}]})",
       "400 t: d; subproblems:\n\ts1: [dns: a.b] x\n\ts2: y"},
  };
  for (const auto& c : cases) {
    Error e = responseError(c.status, base::Sprintf("%d Bad Gateway", c.status), h, c.body);
    EXPECT_EQ(e.Message(), c.want);
  }

  auto problem = [&](std::string type) {
    return base::MakeError<Error>(responseError(429, "", h, R"({"type":")" + type + R"("})"));
  };
  EXPECT_TRUE(isBadNonce(problem("urn:ietf:params:acme:error:badNonce")));
  EXPECT_TRUE(isBadNonce(problem("URN:IETF:PARAMS:ACME:ERROR:BADNONCE")));
  EXPECT_FALSE(isBadNonce(problem("urn:ietf:params:acme:error:malformed")));
  auto [d, ok] = RateLimit(problem("urn:ietf:params:acme:error:rateLimited"));
  EXPECT_TRUE(ok);
  EXPECT_EQ(d, base::Second * 7);
  auto wrapped = base::Errorf("x: %w", problem("urn:ietf:params:acme:error:rateLimited"));
  EXPECT_FALSE(RateLimit(wrapped).second);
  EXPECT_FALSE(isBadNonce(base::Errorf("x: %w", problem("urn:a:badNonce"))));
}

TEST(Timing, RetryAfter) {
  base::Time now = base::Time::Unix(784111777, 0);  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    std::string v;
    base::Duration want;
  } cases[] = {
      {"3", base::Second * 3},
      {"+3", base::Second * 3},
      {"-2", base::Second * -2},
      {"Sun, 06 Nov 1994 08:49:47 GMT", base::Second * 10},
      {"Sunday, 06-Nov-94 08:49:47 GMT", base::Second * 10},
      {"Sun Nov  6 08:49:47 1994", base::Second * 10},
      {"Sun, 06 Nov 1994 08:49:27 GMT", base::Second * -10},
      {"soon", {}},
      {"", {}},
      {"99999999999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(retryAfter(c.v, now), c.want) << c.v;

  base::http::Header none, ra;
  ra.Set("Retry-After", "3");
  struct B {
    int n;
    const base::http::Header& h;
    base::Duration lo, hi;
  } bs[] = {
      {1, none, base::Second + base::Millisecond, base::Second * 2},
      {3, none, base::Second * 4 + base::Millisecond, base::Second * 5},
      {5, none, base::Second * 10, base::Second * 10},
      {40, none, base::Second * 10, base::Second * 10},
      {1, ra, base::Second * 3 + base::Millisecond, base::Second * 4},
  };
  for (const auto& b : bs) {
    base::Duration d = defaultBackoff(b.n, b.h);
    EXPECT_GE(d, b.lo) << b.n;
    EXPECT_LE(d, b.hi) << b.n;
  }
}

// A PEM chain of n self-signed certificates.
std::string Chain(int n) {
  std::string pem;
  for (int i = 0; i < n; ++i) {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), i + 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, k);
    X509_sign(x, k, EVP_sha256());
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* p;
    long len = BIO_get_mem_data(b, &p);
    pem += "text between\n" + std::string(p, size_t(len));
    BIO_free(b);
    X509_free(x);
    EVP_PKEY_free(k);
  }
  return pem;
}

TEST(Chain, Parse) {
  EXPECT_EQ(parseCertChain(Chain(5), true)->size(), 5u);
  EXPECT_EQ(parseCertChain(Chain(6), false)->size(), 1u);
  EXPECT_EQ(parseCertChain(Chain(6), true).error().String(), "acme: certificate chain is too long");
  EXPECT_EQ(parseCertChain("no pem here", true).error().String(),
            "acme: certificate chain is empty");
  std::string key = "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n";
  EXPECT_EQ(parseCertChain(key + Chain(1), true).error().String(),
            "acme: invalid PEM cert type \"EC PRIVATE KEY\"");
}

// ---- signed transport against a scripted server ----

struct Scripted : base::http::RoundTripper {
  struct Reply {
    int status;
    std::string body;
    std::map<std::string, std::string> headers;
  };
  std::deque<Reply> replies;
  std::vector<std::string> seen;      // "METHOD url nonce"
  std::vector<std::string> payloads;  // of each POST, decoded
  std::vector<base::Time> times;      // of each request
  std::string userAgent;              // of the last request
  int nonceSeq = 0;
  std::set<std::string> headFails;  // HEAD answers 500 without a nonce
  bool getNonce = true;             // GET answers carry a nonce
  base::Result<base::http::Response> RoundTrip(base::http::Request& req) override {
    std::string nonce;
    times.push_back(base::Now());
    userAgent = req.Header.Get("User-Agent");
    if (req.Method == "POST" && req.Body) {
      auto b = base::io::ReadAll(*req.Body);
      auto [rc, out] = Shell("printf '%s' '" + *b +
                             "' | jq -r .protected | basenc -d --base64url "
                             "2>/dev/null | jq -r .nonce");
      nonce = out.substr(0, out.find('\n'));
      base::json::Value obj;
      std::string pay;
      if (!base::json::Unmarshal(*b, obj) && obj.Find("payload")) {
        (void)base::Base64::RawURL.AppendDecode(pay, obj.Find("payload")->AsString());
      }
      payloads.push_back(pay);
    }
    seen.push_back(req.Method + " " + req.URL.String() + (nonce.empty() ? "" : " " + nonce));
    base::http::Response r;
    if (req.Method == "HEAD" && headFails.contains(req.URL.String())) {
      r.StatusCode = 500;
      r.Status = "500 Internal Server Error";
      r.Body = base::http::BodyOf("");
      return r;
    }
    if (req.Method != "GET" || getNonce) {
      r.Header.Set("Replay-Nonce", "n" + std::to_string(++nonceSeq));
    }
    if (req.Method == "HEAD" || replies.empty()) {
      r.StatusCode = 200;
      r.Body = base::http::BodyOf("");
      return r;
    }
    Reply p = replies.front();
    replies.pop_front();
    r.StatusCode = p.status;
    r.Status = std::to_string(p.status);
    for (auto& [k, v] : p.headers) r.Header.Set(k, v);
    r.Body = base::http::BodyOf(p.body);
    return r;
  }
};

constexpr const char* kDir =
    R"({"newNonce":"https://ca/nonce","newAccount":"https://ca/acct","newOrder":"https://ca/order"})";

// A bad nonce is retried with a fresh one; 4xx ends at once; a context that ends during the
// backoff gives the server's problem; the retry rule's zero stops the repeats.
TEST(Transport, Retries) {
  auto rt = std::make_shared<Scripted>();
  Client c;
  c.Key = Gen("P-256");
  c.DirectoryURL = "https://ca/dir";
  c.HTTPClient = std::make_shared<base::http::Client>();
  c.HTTPClient->Transport = rt;
  std::vector<int> waits;
  c.RetryBackoff = [&](int n, const base::http::Request&, const base::http::Response& resp) {
    waits.push_back(n);
    return resp.StatusCode == 429 ? base::Duration() : base::Millisecond;
  };
  auto ctx = base::Background();
  rt->replies = {{200, kDir, {}}};
  ASSERT_TRUE(c.Discover(ctx));

  std::string acct = R"({"status":"valid"})";
  std::string badNonce = R"({"type":"urn:ietf:params:acme:error:badNonce"})";
  rt->replies = {{400, badNonce, {}}, {201, acct, {{"Location", "https://ca/acct/7"}}}};
  auto a = c.Register(ctx, {}, AcceptTOS);
  ASSERT_TRUE(a) << a.error().String();
  EXPECT_EQ(c.KID(), "https://ca/acct/7");
  EXPECT_EQ(waits, std::vector<int>{1});
  // The directory's nonce went to the first POST; the bad-nonce answer's own nonce was dropped
  // with the pool, so the repeat fetched one.
  ASSERT_EQ(rt->seen.size(), 4u);
  EXPECT_EQ(rt->seen[1], "POST https://ca/acct n1");
  EXPECT_EQ(rt->seen[2], "HEAD https://ca/nonce");
  EXPECT_EQ(rt->seen[3], "POST https://ca/acct n3");

  // Existing account: ErrAccountExists, with its URL learnt.
  rt->replies = {{200, acct, {{"Location", "https://ca/acct/8"}}}};
  EXPECT_EQ(c.Register(ctx, {}, AcceptTOS).error(), ErrAccountExists);
  EXPECT_EQ(c.KID(), "https://ca/acct/8");

  waits.clear();
  rt->replies = {{403, R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"no"})", {}}};
  auto o = c.AuthorizeOrder(ctx, {{"dns", "*.d.test"}});
  EXPECT_EQ(o.error().String(), "403 urn:ietf:params:acme:error:unauthorized: no");
  EXPECT_TRUE(waits.empty());

  rt->replies = {{429,
                  R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"slow"})",
                  {{"Retry-After", "60"}}}};
  o = c.AuthorizeOrder(ctx, {{"dns", "*.d.test"}});
  EXPECT_EQ(RateLimit(o.error()), std::make_pair(base::Second * 60, true));

  // A context cancelled during the wait: the server's problem, not the cancellation.
  c.RetryBackoff = nullptr;
  auto [cctx, cancel] = base::WithTimeout(ctx, base::Millisecond * 200);
  rt->replies = {{503, R"({"type":"urn:x:serverInternal","detail":"busy"})", {}}};
  o = c.AuthorizeOrder(cctx, {{"dns", "*.d.test"}});
  EXPECT_EQ(o.error().String(), "503 urn:x:serverInternal: busy");
  cancel();
}

// Without "newNonce" the nonce comes from the directory URL, and when that fails from the
// request URL itself.
TEST(Transport, NonceFallback) {
  auto rt = std::make_shared<Scripted>();
  rt->getNonce = false;
  rt->headFails = {"https://ca/dir"};
  Client c;
  c.Key = Gen("P-256");
  c.DirectoryURL = "https://ca/dir";
  c.HTTPClient = std::make_shared<base::http::Client>();
  c.HTTPClient->Transport = rt;
  auto ctx = base::Background();
  rt->replies = {{200, R"({"newAccount":"https://ca/acct","newOrder":"https://ca/order"})", {}},
                 {201, "{}", {{"Location", "https://ca/acct/1"}}}};
  ASSERT_TRUE(c.Register(ctx, {}, AcceptTOS));
  EXPECT_EQ(rt->seen,
            (std::vector<std::string>{"GET https://ca/dir", "HEAD https://ca/dir",
                                      "HEAD https://ca/acct", "POST https://ca/acct n1"}));
  // Both failing: the request URL's answer is the error.
  rt->headFails.insert("https://ca/acct");
  Client c2;
  c2.Key = c.Key;
  c2.DirectoryURL = c.DirectoryURL;
  c2.HTTPClient = c.HTTPClient;
  rt->replies = {{200, R"({"newAccount":"https://ca/acct","newOrder":"https://ca/order"})", {}}};
  EXPECT_EQ(c2.Register(ctx, {}, AcceptTOS).error().String(), "500 : 500 Internal Server Error");
}

// A temporary directory, removed with everything in it.
struct TempDir {
  std::string path;
  TempDir() {
    ::testing::TmpName tmpl("acme_test.XXXXXX");
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    path = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A client of a scripted server whose directory has been read and whose account is known.
struct ScriptedClient {
  std::shared_ptr<Scripted> rt = std::make_shared<Scripted>();
  Client c;
  explicit ScriptedClient(std::string dir = kDir) {
    c.Key = Gen("P-256");
    c.DirectoryURL = "https://ca/dir";
    c.HTTPClient = std::make_shared<base::http::Client>();
    c.HTTPClient->Transport = rt;
    c.RetryBackoff = [](int n, const base::http::Request&, const base::http::Response&) {
      return n > 3 ? base::Duration() : base::Millisecond;
    };
    rt->replies = {{200, dir, {}}, {201, "{}", {{"Location", "https://ca/acct/1"}}}};
    EXPECT_TRUE(c.Register(base::Background(), {}, AcceptTOS));
    rt->seen.clear();
    rt->times.clear();
    rt->payloads.clear();
  }
};

// An order that stays unfinished is polled once a second until the context ends, also when its
// Retry-After names a date that has passed; a future Retry-After is honoured.
TEST(Transport, WaitOrderPollsOnceASecond) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
  } cases[] = {
      {"no Retry-After", {}},
      {"past date", {{"Retry-After", "Mon, 01 Jan 2001 00:00:00 GMT"}}},
      {"negative seconds", {{"Retry-After", "-5"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedClient s;
    s.c.RetryBackoff = nullptr;
    for (int i = 0; i < 200; ++i)
      s.rt->replies.push_back({200, R"({"status":"processing"})", tc.headers});
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Millisecond * 2500);
    auto o = s.c.WaitOrder(ctx, "https://ca/order/1");
    cancel();
    EXPECT_EQ(o.error(), base::DeadlineExceeded);
    int posts = 0;
    for (const auto& r : s.rt->seen) posts += r.starts_with("POST");
    EXPECT_GE(posts, 2);
    EXPECT_LE(posts, 4);
  }
  // Retry-After: 2 spaces the polls two seconds apart.
  ScriptedClient s;
  s.rt->replies.push_back({200, R"({"status":"processing"})", {{"Retry-After", "2"}}});
  s.rt->replies.push_back({200, R"({"status":"ready"})", {}});
  auto o = s.c.WaitOrder(base::Background(), "https://ca/order/1");
  ASSERT_TRUE(o) << o.error().String();
  EXPECT_EQ(o->Status, "ready");
  ASSERT_EQ(s.rt->times.size(), 2u);
  EXPECT_GE(s.rt->times[1].Sub(s.rt->times[0]), base::Millisecond * 1900);
}

// Answers are read up to 1 MiB; a larger one is an error, not a buffer that grows with it. A
// larger problem document keeps its status.
TEST(Transport, BodyLimit) {
  auto dirOf = [](size_t size) {
    std::string d = R"({"newOrder":"https://ca/order","website":")";
    d += std::string(size - d.size() - 2, 'a') + "\"}";
    return d;
  };
  for (auto [size, ok] : {std::pair{kMaxBody, true}, std::pair{kMaxBody + 1, false},
                          std::pair{2 * kMaxBody, false}}) {
    SCOPED_TRACE(size);
    auto rt = std::make_shared<Scripted>();
    Client c;
    c.DirectoryURL = "https://ca/dir";
    c.HTTPClient = std::make_shared<base::http::Client>();
    c.HTTPClient->Transport = rt;
    rt->replies = {{200, dirOf(size), {}}};
    auto d = c.Discover(base::Background());
    EXPECT_EQ(bool(d), ok);
    if (!ok) {
      EXPECT_EQ(d.error().String(), "acme: response body larger than 1048576 bytes");
    }
  }
  ScriptedClient s;
  s.rt->replies = {{403, std::string(2 * kMaxBody, ' ') + "{}", {}}};
  auto o = s.c.AuthorizeOrder(base::Background(), {{"dns", "a.test"}});
  EXPECT_EQ(o.error().String(), "403 : 403");
}

// The certificate download has a limit of its own, above the 1 MiB of other answers: a chain
// behind 1.5 MiB of other text is read, one past the limit is refused.
TEST(Transport, ChainDownloadLimit) {
  const std::string valid = R"({"status":"valid","certificate":"https://ca/cert/1"})";
  const std::string filler = std::string(kMaxBody / 2 * 3, 'x') + "\n";
  struct Case {
    std::string body, err;
    size_t certs;
  } cases[] = {
      {filler + Chain(2), "", 2},
      {std::string(5 * 1024 * 1024 + 5 * 1024 * 1024 / 33 + 1, 'x'),
       "acme: certificate chain is too big", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    ScriptedClient s;
    s.rt->replies = {{200, valid, {{"Location", "https://ca/order/1"}}}, {200, c.body, {}}};
    auto r = s.c.CreateOrderCert(base::Background(), "https://ca/finalize/1", "csr", true);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().String();
      EXPECT_EQ(r->Chain.size(), c.certs);
      EXPECT_EQ(r->CertURL, "https://ca/cert/1");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().String(), c.err);
    }
  }
}

// The order request's members come in their fixed order, a later option replacing an earlier
// one; profiles must be offered and listed; a replaced certificate must parse.
TEST(Orders, Options) {
  ScriptedClient s(
      R"({"newNonce":"https://ca/nonce","newAccount":"https://ca/acct","newOrder":"https://ca/order",)"
      R"("meta":{"profiles":{"classic":"90 days","shortlived":"6 days"}}})");
  auto ctx = base::Background();
  s.rt->replies = {{201, R"({"status":"pending"})", {{"Location", "https://ca/order/1"}}}};
  base::Time t0 = base::Time::Unix(1735689600, 0), t1 = base::Time::Unix(1736294400, 0);
  auto o = s.c.AuthorizeOrder(
      ctx, {{"dns", "a.test"}, {"dns", "*.a.test"}},
      {WithOrderProfile("classic"), WithOrderNotAfter(t0), WithOrderNotBefore(t0),
       WithOrderNotAfter(t1), WithOrderProfile("shortlived")});
  ASSERT_TRUE(o) << o.error().String();
  EXPECT_EQ(o->URI, "https://ca/order/1");
  EXPECT_EQ(s.rt->payloads.back(),
            R"({"identifiers":[{"type":"dns","value":"a.test"},{"type":"dns","value":"*.a.test"}],)"
            R"("notBefore":"2025-01-01T00:00:00Z","notAfter":"2025-01-08T00:00:00Z",)"
            R"("profile":"shortlived"})");

  auto e = s.c.AuthorizeOrder(ctx, {{"dns", "a.test"}}, {WithOrderProfile("tlsserver")});
  EXPECT_EQ(e.error().String(),
            "acme: certificate authority does not advertise a profile with name tlsserver");
  EXPECT_TRUE(base::Is(e.error(), ErrProfileNotListed));
  e = s.c.AuthorizeOrder(ctx, {{"dns", "a.test"}}, {WithOrderReplacesCertDER("not a cert")});
  EXPECT_TRUE(e.error().String().starts_with("failed to parse certificate being replaced: "))
      << e.error().String();

  ScriptedClient plain;
  e = plain.c.AuthorizeOrder(ctx, {{"dns", "a.test"}}, {WithOrderProfile("classic")});
  EXPECT_EQ(e.error(), ErrProfilesUnsupported);
  EXPECT_TRUE(plain.rt->seen.empty());
  EXPECT_EQ(s.rt->seen.size(), 1u);
}

// A certificate made by openssl req from a config's extension lines, DER.
std::string OpensslCert(const std::string& dir, const std::string& serial,
                        const std::string& exts) {
  std::ofstream(dir + "/req.cnf")
      << "[req]\ndistinguished_name=dn\nprompt=no\nx509_extensions=ext\n"
         "[dn]\nCN=ari.test\n[ext]\nsubjectKeyIdentifier=none\n"
         "authorityKeyIdentifier=none\n"
      << exts;
  auto [rc, out] =
      Shell("cd " + dir +
            " && openssl req -x509 -newkey ec -pkeyopt "
            "ec_paramgen_curve:P-256 -nodes -keyout k.pem -config req.cnf -set_serial " +
            serial + " -days 1 -outform DER -out c.der 2>&1");
  EXPECT_EQ(rc, 0) << out;
  std::ifstream f(dir + "/c.der", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The renewal identifier: RFC 9773's worked example (a serial with its top bit set keeps its
// leading zero byte), a small serial without one, no key identifier at all.
TEST(Renewal, CertIdentifier) {
  TempDir dir;
  struct Case {
    std::string serial, exts, want;
  } cases[] = {
      {"0x87654321",
       "2.5.29.35=DER:30:16:80:14:69:88:5B:6B:87:46:40:41:E1:B3:7B:84:7B:A0:AE:2C:DE:01:C8:D4\n",
       "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE"},
      {"0x12345678", "2.5.29.35=DER:30:06:80:04:01:02:03:04\n", "AQIDBA.EjRWeA"},
      {"0x12345678", "", ".EjRWeA"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    std::string der = OpensslCert(dir.path, tc.serial, tc.exts);
    EXPECT_EQ(certRenewalIdentifier(der).value_or("error"), tc.want);
  }
  EXPECT_FALSE(certRenewalIdentifier("junk"));
}

// Renewal information: an unsigned GET below the directory's URL (one "/"), retried on 5xx,
// its window read; answers that do not parse and directories without it fail with their texts.
TEST(Renewal, Fetch) {
  TempDir dir;
  std::string der = OpensslCert(dir.path, "0x87654321",
                                "2.5.29.35=DER:30:16:80:14:69:88:5B:6B:87:46:40:41:E1:B3:7B:84:7B:"
                                "A0:AE:2C:DE:01:C8:D4\n");
  std::string ari = R"({"suggestedWindow":{"start":"2025-01-02T04:00:00Z",)"
                    R"("end":"2025-01-03T04:00:00Z"},"explanationURL":"https://ca/why"})";
  auto ctx = base::Background();
  for (const char* base : {"https://ca/ari", "https://ca/ari/"}) {
    ScriptedClient s(
        std::string(
            R"({"newAccount":"https://ca/acct","newOrder":"https://ca/order","renewalInfo":")") +
        base + "\"}");
    s.rt->replies = {{500, "busy", {}}, {200, ari, {{"Retry-After", "21600"}}}};
    auto ri = s.c.FetchRenewalInfo(ctx, der);
    ASSERT_TRUE(ri) << ri.error().String();
    EXPECT_EQ(ri->SuggestedWindow.Start, base::Time::Unix(1735790400, 0));
    EXPECT_EQ(ri->SuggestedWindow.End, base::Time::Unix(1735876800, 0));
    EXPECT_EQ(ri->ExplanationURL, "https://ca/why");
    EXPECT_EQ(s.rt->seen, (std::vector<std::string>(
                              2, "GET https://ca/ari/aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE")));
  }
  ScriptedClient s(
      R"({"newAccount":"https://ca/acct","newOrder":"https://ca/order","renewalInfo":"https://ca/ari"})");
  s.rt->replies = {{200, "[", {}}};
  EXPECT_TRUE(s.c.FetchRenewalInfo(ctx, der).error().String().starts_with(
      "parsing renewal info response: "));
  s.rt->replies = {{404, R"({"type":"urn:ietf:params:acme:error:malformed","detail":"no"})", {}}};
  EXPECT_EQ(s.c.FetchRenewalInfo(ctx, der).error().String(),
            "fetching renewal info: 404 urn:ietf:params:acme:error:malformed: no");
  EXPECT_TRUE(
      s.c.FetchRenewalInfo(ctx, "junk").error().String().starts_with("parsing leaf certificate: "));
  ScriptedClient none;
  EXPECT_TRUE(
      none.c.FetchRenewalInfo(ctx, der).error().String().starts_with("fetching renewal info: "));
}

// External account binding: the HS256 JWS over the account key's JWK for the account URL, its
// MAC checked by openssl; an empty MAC key is refused; printing hides the MAC key.
TEST(Accounts, ExternalBinding) {
  ExternalAccountBinding eab{"kid-1", "s3cret-mac"};
  EXPECT_EQ(base::Sprintf("%v", eab), "&{KID: \"kid-1\", Key: redacted}");
  EXPECT_EQ(base::Sprintf("%+v", eab).find("s3cret"), std::string::npos);

  ScriptedClient s;
  s.c.Key = Gen("P-384");
  s.rt->replies = {{201, R"({"status":"valid"})", {{"Location", "https://ca/acct/9"}}}};
  Account want;
  want.Contact = {"mailto:a@b.test"};
  want.ExternalAccountBinding = eab;
  auto a = s.c.Register(base::Background(), want, AcceptTOS);
  ASSERT_TRUE(a) << a.error().String();
  const std::string& req = s.rt->payloads.at(0);
  base::json::Value v;
  ASSERT_FALSE(base::json::Unmarshal(req, v)) << req;
  EXPECT_TRUE(
      req.starts_with(R"({"contact":["mailto:a@b.test"],"externalAccountBinding":{"protected":)"))
      << req;
  const auto* b = v.Find("externalAccountBinding");
  ASSERT_NE(b, nullptr);
  std::string prot = b->Find("protected")->AsString(), pay = b->Find("payload")->AsString();
  EXPECT_EQ(Unb64(prot), R"({"alg":"HS256","kid":"kid-1","url":"https://ca/acct"})");
  EXPECT_EQ(Unb64(pay), *jwkEncode(s.c.Key));
  auto [rc, mac] = Shell("printf '%s' '" + prot + "." + pay +
                         "' | openssl dgst -sha256 -mac HMAC -macopt key:s3cret-mac -binary | "
                         "basenc --base64url | tr -d '=\\n'");
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(b->Find("signature")->AsString(), mac);

  want.ExternalAccountBinding->Key.clear();
  EXPECT_EQ(s.c.Register(base::Background(), want, AcceptTOS).error().String(),
            "acme: failed to encode external account binding: acme: cannot sign JWS with an "
            "empty MAC key");
  // Without a URL the header has none.
  EXPECT_EQ(Unb64(Member(*jwsWithMAC("k", "id", "", "{}"), "protected")),
            R"({"alg":"HS256","kid":"id"})");
}

// Every request names the client and its version after the caller's own product.
TEST(Transport, UserAgent) {
  ScriptedClient s;
  EXPECT_EQ(s.rt->userAgent, "ostrel-acme@" + version::Long());
  s.c.UserAgent = "larkspired/1.2";
  (void)s.c.GetAuthorization(base::Background(), "https://ca/authz/1");
  EXPECT_EQ(s.rt->userAgent, "larkspired/1.2 ostrel-acme@" + version::Long());
}

// RFC 7638 section 3.1: the thumbprint of the example RSA key. RFC 7515 A.3: the example ES256
// key's JWK, and its signature over the example input checks under that key as our signatures
// do.
TEST(JWS, RFCVectors) {
  std::string n =
      "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_B"
      "JECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_F"
      "DW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4"
      "vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw";
  auto fromParams = [](OSSL_PARAM* params, const char* type) {
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* k = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(pc), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(pc, &k, EVP_PKEY_KEYPAIR, params), 1);
    EVP_PKEY_CTX_free(pc);
    return Signer::Adopt(k);
  };
  auto bn = [](const std::string& b64u) {
    std::string raw = Unb64(b64u);
    return BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), int(raw.size()), nullptr);
  };
  {
    BIGNUM *bn_n = bn(n), *bn_e = bn("AQAB");
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(b, "n", bn_n);
    OSSL_PARAM_BLD_push_BN(b, "e", bn_e);
    OSSL_PARAM* p = OSSL_PARAM_BLD_to_param(b);
    Signer rsa = fromParams(p, "RSA");
    EXPECT_EQ(JWKThumbprint(rsa).value_or(""), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
    EXPECT_EQ(*jwkEncode(rsa), R"({"e":"AQAB","kty":"RSA","n":")" + n + "\"}");
    OSSL_PARAM_free(p);
    OSSL_PARAM_BLD_free(b);
    BN_free(bn_n);
    BN_free(bn_e);
  }
  std::string x = "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",
              y = "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0",
              d = "jpsQnnGQmL-YBIffH1136cspYG6-0iY7X1fCE9-E9LI";
  std::string pub = "\x04" + Unb64(x) + Unb64(y);
  BIGNUM* bn_d = bn(d);
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(b, "group", "P-256", 0);
  OSSL_PARAM_BLD_push_octet_string(b, "pub", pub.data(), pub.size());
  OSSL_PARAM_BLD_push_BN(b, "priv", bn_d);
  OSSL_PARAM* p = OSSL_PARAM_BLD_to_param(b);
  Signer ec = fromParams(p, "EC");
  OSSL_PARAM_free(p);
  OSSL_PARAM_BLD_free(b);
  BN_free(bn_d);
  EXPECT_EQ(*jwkEncode(ec), R"({"crv":"P-256","kty":"EC","x":")" + x + R"(","y":")" + y + "\"}");
  // The RFC's signature (r || s) over its signing input verifies under the key.
  std::string input =
      "eyJhbGciOiJFUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxl"
      "LmNvbS9pc19yb290Ijp0cnVlfQ";
  std::string sig = Unb64(
      "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q");
  ASSERT_EQ(sig.size(), 64u);
  ECDSA_SIG* es = ECDSA_SIG_new();
  auto* sp = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG_set0(es, BN_bin2bn(sp, 32, nullptr), BN_bin2bn(sp + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int dn = i2d_ECDSA_SIG(es, &der);
  ECDSA_SIG_free(es);
  EVP_MD_CTX* m = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(m, nullptr, EVP_sha256(), nullptr, ec.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(m, der, size_t(dn),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1);
  EVP_MD_CTX_free(m);
  OPENSSL_free(der);
}

// Account keys: PKCS#8, PKCS#1 and SEC 1 blocks read, after other blocks; keys that cannot sign
// ACME requests and text without a key are refused.
TEST(Keys, ParsePEM) {
  TempDir dir;
  struct Case {
    std::string gen;  // openssl command writing k.pem
    bool ok;
  } cases[] = {
      {"openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out k.pem", true},
      {"openssl ecparam -name secp521r1 -genkey -noout -out k.pem", true},
      {"openssl genrsa -traditional -out k.pem 2048", true},
      {"openssl ecparam -name prime256v1 -genkey -out k.pem", true},  // EC PARAMETERS first
      {"openssl ecparam -name secp224r1 -genkey -noout -out k.pem", false},
      {"openssl genpkey -algorithm ED25519 -out k.pem", false},
      {"echo no key here > k.pem", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.gen);
    auto [rc, out] = Shell("cd " + dir.path + " && " + tc.gen + " 2>&1");
    ASSERT_EQ(rc, 0) << out;
    std::ifstream f(dir.path + "/k.pem");
    std::string pem(std::istreambuf_iterator<char>(f), {});
    auto k = Signer::ParsePEM(pem);
    EXPECT_EQ(bool(k), tc.ok) << (k ? "" : k.error().String());
    if (k) {
      EXPECT_TRUE(jwsEncodeJSON("{}", *k, "", "", "u"));
      EXPECT_EQ(*jwkEncode(*Signer::ParsePEM(*k->MarshalPKCS8PEM())), *jwkEncode(*k));
    }
  }
}

// The tls-alpn-01 certificate: self-signed, serial 1, a day long, the critical acmeIdentifier
// holding the key authorization's digest, the identifier as DNS name and common name or as IP
// address alone; a given key is used, two are refused.
TEST(Challenges, TLSALPN01Cert) {
  TempDir dir;
  Client c;
  c.Key = Gen("P-256");
  std::string ka = "tok." + *JWKThumbprint(c.Key);
  auto [drc, digest] =
      Shell("printf '%s' '" + ka + "' | openssl dgst -sha256 -binary | xxd -p -u -c 64");
  ASSERT_EQ(drc, 0);
  digest = digest.substr(0, 64);
  Signer given = Gen("P-384");
  for (std::string id : {"node.example.test", "100.64.1.2", "fd7a:115c:a1e0::1"}) {
    SCOPED_TRACE(id);
    auto cert = c.TLSALPN01ChallengeCert("tok", id, {WithKey(given)});
    ASSERT_TRUE(cert) << cert.error().String();
    ASSERT_EQ(cert->Chain.size(), 1u);
    EXPECT_EQ(cert->Key.Algorithm(), "EC");
    std::ofstream(dir.path + "/c.der", std::ios::binary) << cert->Chain[0];
    auto [rc, text] =
        Shell("cd " + dir.path +
              " && openssl x509 -inform DER -in c.der -noout "
              "-text -nameopt RFC2253 && openssl x509 -inform DER -in c.der -out c.pem && "
              "openssl verify -ignore_critical -CAfile c.pem c.pem");
    ASSERT_EQ(rc, 0) << text;
    EXPECT_NE(text.find("Serial Number: 1 (0x1)"), std::string::npos) << text;
    EXPECT_NE(text.find("1.3.6.1.5.5.7.1.31: critical"), std::string::npos) << text;
    EXPECT_NE(text.find("NIST CURVE: P-384"), std::string::npos) << text;
    EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;
    EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos) << text;
    EXPECT_NE(text.find("Digital Signature, Key Encipherment"), std::string::npos) << text;
    bool ip = id.find_first_not_of("0123456789.") == std::string::npos || id.find(':') != id.npos;
    if (ip) {
      EXPECT_NE(text.find("IP Address:"), std::string::npos) << text;
      EXPECT_EQ(text.find("DNS:"), std::string::npos) << text;
      EXPECT_EQ(text.find("CN="), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("DNS:" + id), std::string::npos) << text;
      EXPECT_NE(text.find("Subject: CN=" + id), std::string::npos) << text;
    }
    // The extension's value: OCTET STRING (04 20) of the digest.
    auto [xrc, raw] = Shell("cd " + dir.path +
                            " && openssl asn1parse -inform DER -in c.der | "
                            "grep -A2 1.3.6.1.5.5.7.1.31 | tail -1");
    EXPECT_NE(raw.find("[HEX DUMP]:0420" + digest), std::string::npos) << raw;
  }
  auto fresh = c.TLSALPN01ChallengeCert("tok", "a.test");
  ASSERT_TRUE(fresh);
  // A template replaces the default one, the last of several counting; the names and the
  // acmeIdentifier are still ours.
  auto tmpl = [](long serial) {
    X509* t = X509_new();
    X509_set_version(t, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(t), serial);
    X509_gmtime_adj(X509_getm_notBefore(t), 0);
    X509_gmtime_adj(X509_getm_notAfter(t), 600);
    return std::unique_ptr<X509, decltype(&X509_free)>(t, X509_free);
  };
  auto t1 = tmpl(5), t2 = tmpl(7);
  auto templated =
      c.TLSALPN01ChallengeCert("tok", "b.test", {WithTemplate(t1.get()), WithTemplate(t2.get())});
  ASSERT_TRUE(templated) << templated.error().String();
  std::ofstream(dir.path + "/t.der", std::ios::binary) << templated->Chain[0];
  auto [trc, ttext] =
      Shell("openssl x509 -inform DER -in " + dir.path + "/t.der -noout -text -nameopt RFC2253");
  ASSERT_EQ(trc, 0) << ttext;
  EXPECT_NE(ttext.find("Serial Number: 7 (0x7)"), std::string::npos) << ttext;
  EXPECT_NE(ttext.find("DNS:b.test"), std::string::npos) << ttext;
  EXPECT_NE(ttext.find("1.3.6.1.5.5.7.1.31: critical"), std::string::npos) << ttext;
  EXPECT_EQ(ttext.find("CA:FALSE"), std::string::npos) << ttext;
  EXPECT_EQ(
      c.TLSALPN01ChallengeCert("tok", "a.test", {WithKey(given), WithKey(given)}).error().String(),
      "acme: duplicate key option");
}

// ---- against pebble ----

// A CSR for name signed with key, DER.
std::string CSR(const Signer& key, const std::string& name) {
  X509_REQ* r = X509_REQ_new();
  X509_REQ_set_pubkey(r, key.get());
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(
      exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, ("DNS:" + name).c_str()));
  X509_REQ_add_extensions(r, exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_sign(r, key.get(), EVP_sha256());
  unsigned char* out = nullptr;
  int n = i2d_X509_REQ(r, &out);
  std::string der(reinterpret_cast<char*>(out), size_t(n));
  OPENSSL_free(out);
  X509_REQ_free(r);
  return der;
}

class Pebble : public ::testing::TestWithParam<std::map<std::string, std::string>> {
 protected:
  void SetUp() override {
    if (auto why = testing::pebble::Missing(); !why.empty()) GTEST_SKIP() << why;
    ::testing::TmpName tmpl("acme_test.XXXXXX");
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto ca = testing::pebble::Start(dir_, GetParam());
    ASSERT_TRUE(ca) << ca.error().String();
    ca_ = std::move(*ca);
  }
  void TearDown() override {
    ca_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::unique_ptr<testing::pebble::CA> ca_;
};

// The whole issue of a wildcard: account, order, dns-01 through challtestsrv, finalize, chain,
// also when pebble rejects half of the nonces.
TEST_P(Pebble, IssuesWildcard) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Second * 60);
  Client c;
  c.Key = Gen("P-256");
  c.DirectoryURL = ca_->DirectoryURL;
  c.UserAgent = "ostrel";
  c.RetryBackoff = [](int n, const base::http::Request&, const base::http::Response& r) {
    return n > 10 || r.StatusCode == 429 ? base::Duration() : base::Millisecond * 20;
  };
  auto acct = c.Register(ctx, {}, AcceptTOS);
  ASSERT_TRUE(acct) << acct.error().String();
  EXPECT_EQ(acct->Status, "valid");
  EXPECT_FALSE(c.KID().empty());
  // A second client with the same key finds the account.
  Client again;
  again.Key = c.Key;
  again.DirectoryURL = c.DirectoryURL;
  EXPECT_EQ(again.Register(ctx, {}, AcceptTOS).error(), ErrAccountExists);
  EXPECT_EQ(again.KID(), c.KID());
  EXPECT_EQ(again.GetReg(ctx)->URI, c.KID());

  auto order = c.AuthorizeOrder(ctx, {{"dns", "*.d.test"}});
  ASSERT_TRUE(order) << order.error().String();
  EXPECT_EQ(order->Status, "pending");
  ASSERT_EQ(order->AuthzURLs.size(), 1u);
  auto authz = c.GetAuthorization(ctx, order->AuthzURLs[0]);
  ASSERT_TRUE(authz) << authz.error().String();
  EXPECT_TRUE(authz->Wildcard);
  EXPECT_EQ(authz->Identifier.Value, "d.test");
  const Challenge* dns01 = nullptr;
  for (const auto& ch : authz->Challenges) {
    if (ch.Type == "dns-01") dns01 = &ch;
  }
  ASSERT_NE(dns01, nullptr);
  auto rec = c.DNS01ChallengeRecord(dns01->Token);
  ASSERT_TRUE(rec);
  auto [rc, out] = Shell(
      "curl -sS --fail --max-time 5 -d '{\"host\":\"_acme-challenge.d.test.\","
      "\"value\":\"" +
      *rec + "\"}' " + ca_->ChallTestSrv + "/set-txt");
  ASSERT_EQ(rc, 0) << out;
  auto accepted = c.Accept(ctx, *dns01);
  ASSERT_TRUE(accepted) << accepted.error().String();
  auto done = c.WaitAuthorization(ctx, authz->URI);
  ASSERT_TRUE(done) << done.error().String();
  auto ready = c.WaitOrder(ctx, order->URI);
  ASSERT_TRUE(ready) << ready.error().String();
  EXPECT_EQ(ready->Status, "ready");

  Signer certKey = Gen("P-256");
  auto cert = c.CreateOrderCert(ctx, ready->FinalizeURL, CSR(certKey, "*.d.test"), true);
  ASSERT_TRUE(cert) << cert.error().String();
  ASSERT_GE(cert->Chain.size(), 2u);
  EXPECT_FALSE(cert->CertURL.empty());

  // openssl verifies the chain against pebble's root for the wildcard.
  auto root = ca_->Root();
  ASSERT_TRUE(root) << root.error().String();
  auto pem = [](const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, long(der.size()));
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* d;
    long n = BIO_get_mem_data(b, &d);
    std::string s(d, size_t(n));
    BIO_free(b);
    X509_free(x);
    return s;
  };
  std::ofstream(dir_ + "/root.pem") << *root;
  std::ofstream(dir_ + "/leaf.pem") << pem(cert->Chain[0]);
  std::string inter;
  for (size_t i = 1; i < cert->Chain.size(); ++i) inter += pem(cert->Chain[i]);
  std::ofstream(dir_ + "/inter.pem") << inter;
  auto [vrc, vout] = Shell("cd " + dir_ +
                           " && openssl verify -CAfile root.pem -untrusted "
                           "inter.pem -verify_hostname x.d.test leaf.pem");
  EXPECT_EQ(vrc, 0) << vout;
  cancel();
}

// A pebble of the test's own, or why there is none.
struct OwnPebble {
  TempDir dir;
  std::unique_ptr<testing::pebble::CA> ca;
  std::string err;
  explicit OwnPebble(const std::map<std::string, std::string>& env, const std::string& eab = "") {
    auto c = testing::pebble::Start(dir.path, env, eab);
    if (c) {
      ca = std::move(*c);
    } else {
      err = c.error().String();
    }
  }
};

// Accounts with ES256, ES384, ES512 and RS256 keys sign every request in a form pebble accepts,
// also when it rejects half of the nonces, and their thumbprints pass dns-01.
TEST(PebbleAccounts, KeyTypes) {
  if (auto why = testing::pebble::Missing(); !why.empty()) GTEST_SKIP() << why;
  OwnPebble p(std::map<std::string, std::string>{{"PEBBLE_WFE_NONCEREJECT", "50"}});
  ASSERT_TRUE(p.ca) << p.err;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Second * 120);
  const char* curves[] = {"P-256", "P-384", "P-521", nullptr};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(curves[i] ? curves[i] : "RSA");
    Client c;
    c.Key = Gen(curves[i]);
    c.DirectoryURL = p.ca->DirectoryURL;
    c.RetryBackoff = [](int n, const base::http::Request&, const base::http::Response&) {
      return n > 20 ? base::Duration() : base::Millisecond * 10;
    };
    auto acct = c.Register(ctx, {}, AcceptTOS);
    ASSERT_TRUE(acct) << acct.error().String();
    std::string name = base::Sprintf("k%d.test", i);
    auto order = c.AuthorizeOrder(ctx, {{"dns", name}});
    ASSERT_TRUE(order) << order.error().String();
    auto authz = c.GetAuthorization(ctx, order->AuthzURLs.at(0));
    ASSERT_TRUE(authz) << authz.error().String();
    const Challenge* dns01 = nullptr;
    for (const auto& ch : authz->Challenges) {
      if (ch.Type == "dns-01") dns01 = &ch;
    }
    ASSERT_NE(dns01, nullptr);
    auto [rc, out] = Shell("curl -sS --fail --max-time 5 -d '{\"host\":\"_acme-challenge." + name +
                           ".\",\"value\":\"" + *c.DNS01ChallengeRecord(dns01->Token) + "\"}' " +
                           p.ca->ChallTestSrv + "/set-txt");
    ASSERT_EQ(rc, 0) << out;
    ASSERT_TRUE(c.Accept(ctx, *dns01));
    auto done = c.WaitAuthorization(ctx, authz->URI);
    EXPECT_TRUE(done) << done.error().String();
  }
  cancel();
}

// With binding required (the MAC keys of pebble's example configuration), an account needs the
// right key ID and MAC key.
TEST(PebbleAccounts, ExternalBinding) {
  if (auto why = testing::pebble::Missing(); !why.empty()) GTEST_SKIP() << why;
  auto [jrc, keys] = Shell(
      "jq -c .pebble.externalAccountMACKeys "
      "/usr/share/doc/pebble/examples/pebble-config-external-account-bindings.json");
  ASSERT_EQ(jrc, 0) << keys;
  base::json::Value v;
  ASSERT_FALSE(base::json::Unmarshal(keys, v)) << keys;
  std::string key1 = Unb64(v.Find("kid-1")->AsString()), key2 = Unb64(v.Find("kid-2")->AsString());
  OwnPebble p({}, keys);
  ASSERT_TRUE(p.ca) << p.err;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Second * 60);
  Client c;
  c.Key = Gen("P-256");
  c.DirectoryURL = p.ca->DirectoryURL;
  EXPECT_TRUE(c.Discover(ctx)->ExternalAccountRequired);
  auto a = c.Register(ctx, {}, AcceptTOS);
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().String().find("externalAccountRequired"), std::string::npos)
      << a.error().String();
  Account want;
  want.ExternalAccountBinding = ExternalAccountBinding{"kid-1", key2};
  a = c.Register(ctx, want, AcceptTOS);
  EXPECT_FALSE(a);
  want.ExternalAccountBinding->Key = key1;
  a = c.Register(ctx, want, AcceptTOS);
  ASSERT_TRUE(a) << a.error().String();
  EXPECT_EQ(a->Status, "valid");
  EXPECT_EQ(c.GetReg(ctx)->URI, c.KID());
  cancel();
}

// Issues a certificate for name through c, proving dns-01 at challtestsrv; options go to the
// order. The chain, leaf first, or empty after a failure.
std::vector<std::string> IssueThrough(Client& c, const base::Context& ctx,
                                      const std::string& challtestsrv, const std::string& name,
                                      const std::vector<OrderOption>& opts = {}) {
  auto order = c.AuthorizeOrder(ctx, {{"dns", name}}, opts);
  EXPECT_TRUE(order) << order.error().String();
  if (!order) return {};
  auto authz = c.GetAuthorization(ctx, order->AuthzURLs.at(0));
  EXPECT_TRUE(authz) << authz.error().String();
  if (!authz) return {};
  for (const auto& ch : authz->Challenges) {
    if (ch.Type != "dns-01") continue;
    auto [rc, out] = Shell("curl -sS --fail --max-time 5 -d '{\"host\":\"_acme-challenge." + name +
                           ".\",\"value\":\"" + *c.DNS01ChallengeRecord(ch.Token) + "\"}' " +
                           challtestsrv + "/set-txt");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_TRUE(c.Accept(ctx, ch));
  }
  if (!c.WaitAuthorization(ctx, authz->URI)) return {};
  auto ready = c.WaitOrder(ctx, order->URI);
  if (!ready) return {};
  auto cert = c.CreateOrderCert(ctx, ready->FinalizeURL, CSR(Gen("P-256"), name), true);
  EXPECT_TRUE(cert) << cert.error().String();
  return cert ? cert->Chain : std::vector<std::string>{};
}

// The member of a JSON object text, as compact JSON ("" when absent).
std::string JSONMember(const std::string& obj, const std::string& name) {
  base::json::Value v;
  if (base::json::Unmarshal(obj, v) || !v.Find(name)) return "";
  return v.Find(name)->String();
}

// Pebble behind the stub, which adds renewal information and profiles: an order asks for a
// listed profile and names the certificate it replaces by the identifier openssl derives from
// the issued leaf; renewal information is fetched at that identifier and retried after a 500;
// a 429 on new orders is waited out by its Retry-After, or reported with it.
TEST(PebbleStub, RenewalInfoProfilesAndRateLimits) {
  if (auto why = testing::pebble::Missing(); !why.empty()) GTEST_SKIP() << why;
  OwnPebble p({});
  ASSERT_TRUE(p.ca) << p.err;
  auto stub = testing::acmestub::Stub::Start(*p.ca);
  ASSERT_TRUE(stub) << stub.error().String();
  auto& s = **stub;
  s.SetProfiles({{"classic", "the usual"}, {"shortlived", "six days"}});
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Second * 90);
  Client c;
  c.Key = Gen("P-256");
  c.DirectoryURL = s.DirectoryURL;
  auto dir = c.Discover(ctx);
  ASSERT_TRUE(dir) << dir.error().String();
  EXPECT_EQ(dir->RenewalInfoURL, s.RenewalInfoURL);
  EXPECT_EQ(dir->Profiles.size(), 2u);
  ASSERT_TRUE(c.Register(ctx, {}, AcceptTOS));
  std::string newOrder = dir->OrderURL.substr(dir->OrderURL.find('/', 8));

  auto chain =
      IssueThrough(c, ctx, p.ca->ChallTestSrv, "ari.test", {WithOrderProfile("shortlived")});
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(JSONMember(s.Requests(newOrder).at(0).payload, "profile"), "\"shortlived\"");

  // openssl's view of the leaf's identifier: key identifier, then the serial's content octets.
  std::ofstream(p.dir.path + "/leaf.der", std::ios::binary) << chain[0];
  auto [rc, want] =
      Shell("cd " + p.dir.path +
            " && aki=$(openssl x509 -inform DER -in leaf.der -noout -ext "
            "authorityKeyIdentifier | tail -1 | tr -d ' :' | sed 's/^keyid//'); "
            "sn=$(openssl x509 -inform DER -in leaf.der -noout -serial | cut -d= -f2); "
            "[ $((${#sn} % 2)) = 1 ] && sn=0$sn; case $sn in [89A-F]*) sn=00$sn;; esac; "
            "printf '%s.%s' $(printf $aki | xxd -r -p | basenc --base64url | tr -d '=') "
            "$(printf $sn | xxd -r -p | basenc --base64url | tr -d '=')");
  ASSERT_EQ(rc, 0) << want;
  ASSERT_EQ(certRenewalIdentifier(chain[0]).value_or(""), want);

  auto again = c.AuthorizeOrder(ctx, {{"dns", "ari.test"}}, {WithOrderReplacesCertDER(chain[0])});
  ASSERT_TRUE(again) << again.error().String();
  EXPECT_EQ(JSONMember(s.Requests(newOrder).back().payload, "replaces"), "\"" + want + "\"");
  // The same from the parsed certificate.
  const auto* der = reinterpret_cast<const unsigned char*>(chain[0].data());
  std::unique_ptr<X509, decltype(&X509_free)> parsed(d2i_X509(nullptr, &der, long(chain[0].size())),
                                                     X509_free);
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(c.AuthorizeOrder(ctx, {{"dns", "ari.test"}}, {WithOrderReplacesCert(parsed.get())}));
  EXPECT_EQ(JSONMember(s.Requests(newOrder).back().payload, "replaces"), "\"" + want + "\"");
  EXPECT_EQ(c.AuthorizeOrder(ctx, {{"dns", "ari.test"}}, {WithOrderProfile("tlsserver")})
                .error()
                .String(),
            "acme: certificate authority does not advertise a profile with name tlsserver");

  s.SetRenewalInfo({200,
                    R"({"suggestedWindow":{"start":"2030-01-02T00:00:00Z",)"
                    R"("end":"2030-01-03T00:00:00Z"}})",
                    {{"Retry-After", "21600"}}});
  s.TakeOver("/ari/", 1, [](const auto&) { return testing::acmestub::Answer{500, "down", {}}; });
  auto ri = c.FetchRenewalInfo(ctx, chain[0]);
  ASSERT_TRUE(ri) << ri.error().String();
  EXPECT_EQ(ri->SuggestedWindow.Start, base::Time::Unix(1893542400, 0));
  auto ariSeen = s.Requests("/ari/");
  ASSERT_EQ(ariSeen.size(), 2u);
  EXPECT_EQ(ariSeen[1].path, "/ari/" + want);
  EXPECT_EQ(ariSeen[1].method, "GET");

  // 429 with Retry-After: waited out by the default backoff, then pebble answers.
  auto limited = [](const auto&) {
    return testing::acmestub::Answer{
        429,
        R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"slow down"})",
        {{"Retry-After", "1"}, {"Content-Type", "application/problem+json"}}};
  };
  s.TakeOver(newOrder, 1, limited);
  base::Time t0 = base::Now();
  auto o = c.AuthorizeOrder(ctx, {{"dns", "ari.test"}});
  ASSERT_TRUE(o) << o.error().String();
  EXPECT_GE(base::Now().Sub(t0), base::Second);
  // A caller that does not wait gets the problem and the wait the server asked for.
  c.RetryBackoff = [](int, const base::http::Request&, const base::http::Response&) {
    return base::Duration();
  };
  s.TakeOver(newOrder, 1, limited);
  o = c.AuthorizeOrder(ctx, {{"dns", "ari.test"}});
  ASSERT_FALSE(o);
  EXPECT_EQ(RateLimit(o.error()), std::make_pair(base::Second, true));
  cancel();
}

INSTANTIATE_TEST_SUITE_P(Nonces, Pebble,
                         ::testing::Values(std::map<std::string, std::string>{},
                                           std::map<std::string, std::string>{
                                               {"PEBBLE_WFE_NONCEREJECT", "50"}}));

}  // namespace
}  // namespace tempfork::acme
