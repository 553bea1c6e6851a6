#include "tempfork/acme/acme.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <deque>
#include <set>
#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/http/request.h"
#include "testing/pebble/pebble.h"
#include "testing/tmpdir.h"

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

  for (Signer bad : {Gen("P-224"), Signer::Adopt(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")),
                     Signer()}) {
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
    return base::MakeError<Error>(
        responseError(429, "", h, R"({"type":")" + type + R"("})"));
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
  std::vector<std::string> seen;  // "METHOD url nonce"
  int nonceSeq = 0;
  std::set<std::string> headFails;  // HEAD answers 500 without a nonce
  bool getNonce = true;             // GET answers carry a nonce
  base::Result<base::http::Response> RoundTrip(base::http::Request& req) override {
    std::string nonce;
    if (req.Method == "POST" && req.Body) {
      auto b = base::io::ReadAll(*req.Body);
      auto [rc, out] = Shell("printf '%s' '" + *b + "' | jq -r .protected | basenc -d --base64url "
                             "2>/dev/null | jq -r .nonce");
      nonce = out.substr(0, out.find('\n'));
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

  rt->replies = {{429, R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"slow"})",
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
  EXPECT_EQ(rt->seen, (std::vector<std::string>{"GET https://ca/dir", "HEAD https://ca/dir",
                                                "HEAD https://ca/acct",
                                                "POST https://ca/acct n1"}));
  // Both failing: the request URL's answer is the error.
  rt->headFails.insert("https://ca/acct");
  Client c2;
  c2.Key = c.Key;
  c2.DirectoryURL = c.DirectoryURL;
  c2.HTTPClient = c.HTTPClient;
  rt->replies = {{200, R"({"newAccount":"https://ca/acct","newOrder":"https://ca/order"})", {}}};
  EXPECT_EQ(c2.Register(ctx, {}, AcceptTOS).error().String(), "500 : 500 Internal Server Error");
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
  auto [rc, out] = Shell("curl -sS --fail --max-time 5 -d '{\"host\":\"_acme-challenge.d.test.\","
                         "\"value\":\"" + *rec + "\"}' " + ca_->ChallTestSrv + "/set-txt");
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
  auto [vrc, vout] = Shell("cd " + dir_ + " && openssl verify -CAfile root.pem -untrusted "
                           "inter.pem -verify_hostname x.d.test leaf.pem");
  EXPECT_EQ(vrc, 0) << vout;
  cancel();
}

INSTANTIATE_TEST_SUITE_P(Nonces, Pebble,
                         ::testing::Values(std::map<std::string, std::string>{},
                                           std::map<std::string, std::string>{
                                               {"PEBBLE_WFE_NONCEREJECT", "50"}}));

}  // namespace
}  // namespace tempfork::acme
