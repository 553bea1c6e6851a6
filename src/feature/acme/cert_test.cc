#include "feature/acme/cert.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs.h"
#include "base/http/client.h"
#include "envknob/envknob.h"
#include "feature/tpm/store.h"
#include "testing/acmestub/acmestub.h"
#include "testing/httprecorder.h"
#include "testing/nettest/nettest.h"
#include "testing/pebble/pebble.h"
#include "testing/swtpm.h"
#include "testing/tmpdir.h"
#include "types/netmap/netmap.h"
#include "vav/store/mem/mem.h"

namespace feature::acme {
namespace {

using namespace std::chrono_literals;

// ---- a small CA for stored certificates ----

struct issued {
  std::string certPEM, keyPEM;
};

std::string pemOf(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, size_t(n));
  BIO_free(b);
  return s;
}

std::string keyPEMOf(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, size_t(n));
  BIO_free(b);
  return s;
}

class testCA {
 public:
  testCA() {
    key_ = EVP_EC_gen("P-256");
    ca_ = X509_new();
    X509_set_version(ca_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(ca_), 1);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(ca_), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test root"), -1, -1, 0);
    X509_set_issuer_name(ca_, X509_get_subject_name(ca_));
    ASN1_TIME_set(X509_getm_notBefore(ca_), 0);
    ASN1_TIME_set(X509_getm_notAfter(ca_), 4102444800);  // 2100
    X509_set_pubkey(ca_, key_);
    ext(ca_, ca_, NID_basic_constraints, "critical,CA:TRUE");
    ext(ca_, ca_, NID_subject_key_identifier, "hash");
    X509_sign(ca_, key_, EVP_sha256());
  }
  ~testCA() {
    X509_free(ca_);
    EVP_PKEY_free(key_);
  }
  std::string rootPEM() const { return pemOf(ca_); }
  // A P-256 leaf for name valid in [nb, na] (Unix seconds).
  issued leaf(const std::string& name, int64_t nb, int64_t na) const {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial_);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(ca_));
    ASN1_TIME_set(X509_getm_notBefore(x), nb);
    ASN1_TIME_set(X509_getm_notAfter(x), na);
    X509_set_pubkey(x, k);
    ext(ca_, x, NID_subject_alt_name, ("DNS:" + name).c_str());
    ext(ca_, x, NID_ext_key_usage, "serverAuth");
    ext(ca_, x, NID_authority_key_identifier, "keyid");
    X509_sign(x, key_, EVP_sha256());
    issued out{pemOf(x), keyPEMOf(k)};
    X509_free(x);
    EVP_PKEY_free(k);
    return out;
  }
  std::shared_ptr<const base::tls::CertPool> pool() const {
    auto p = base::tls::CertPool::FromPEM(rootPEM());
    return std::make_shared<const base::tls::CertPool>(std::move(*p));
  }

 private:
  static void ext(X509* issuer, X509* x, int nid, const char* v) {
    X509V3_CTX c;
    X509V3_set_ctx(&c, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &c, nid, v);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  EVP_PKEY* key_;
  X509* ca_;
  mutable int serial_ = 1;
};

constexpr int64_t kDay = 86400;

// ---- a backend with a fake clock and a fixed network map ----

class fakeBackend final : public certBackend {
 public:
  explicit fakeBackend(std::string root) : root_(std::move(root)) {
    auto nm = std::make_shared<types::netmap::NetworkMap>();
    nm->DNS.CertDomains = std::vector<std::string>{"node.example.net"};
    nm->AllCaps.Make();
    nm->AllCaps.Add("dns-subdomain-resolve");
    nm_ = nm;
  }
  types::logger::Logf Logf() override {
    return [this](std::string_view f, std::span<const types::logger::Arg> a) {
      std::lock_guard l(logMu);
      log += types::logger::FormatLine(f, a) + "\n";
    };
  }
  base::Clock& Clock() override { return clock; }
  std::shared_ptr<const types::netmap::NetworkMap> NetMapNoPeers() override { return nm_; }
  base::Error SetDNS(const base::Context& ctx, const std::string& name,
                     const std::string& value) override {
    return setDNS ? setDNS(ctx, name, value) : base::NewError("no SetDNS");
  }
  bool HasFunnelForHostPort(const std::string& host, uint16_t port) override {
    return funnel.contains(host + ":" + std::to_string(port));
  }
  vav::ServeConfigView ServeConfig() override {
    std::lock_guard l(logMu);
    return serve ? serve->View() : vav::ServeConfigView();
  }
  health::Tracker* HealthTracker() override { return nullptr; }
  std::string LarkspireVarRoot() override { return root_; }
  std::shared_ptr<vav::StateStore> StateStore() override { return nullptr; }
  std::string EnvType() override { return ""; }

  std::string Log() {
    std::lock_guard l(logMu);
    return log;
  }

  base::FakeClock clock{base::Time::Unix(1800000000, 0)};
  std::set<std::string> funnel;
  std::function<base::Error(const base::Context&, const std::string&, const std::string&)> setDNS;
  std::mutex logMu;  // guards log, serve
  std::string log;
  std::shared_ptr<vav::ServeConfig> serve;

 private:
  std::string root_;
  std::shared_ptr<const types::netmap::NetworkMap> nm_;
};

class CertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::TmpName tmpl("acme_cert_test.XXXXXX");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    b_ = std::make_shared<fakeBackend>(dir_);
    makeExtension();
  }
  void makeExtension() {
    e_ = std::make_shared<extension>(types::logger::Discard);
    e_->testRoots = ca_.pool();
    // ARI is unavailable unless a test says otherwise: the expiry rule decides.
    e_->fetchRenewalInfo = [](const base::Context&, tempfork::acme::Client&,
                              const std::string&) -> base::Result<RenewalWindow> {
      return base::Unexpected(base::NewError("no ARI here"));
    };
  }
  void TearDown() override {
    e_->Shutdown();
    e_.reset();
    envknob::Setenv("LK_CERT_SHARE_MODE", "");
    envknob::Setenv("LK_DEBUG_ACME_DIRECTORY_URL", "");
    std::filesystem::remove_all(dir_);
  }
  int64_t now() { return b_->clock.Now().Unix(); }
  // Stores a 90-day certificate for name whose NotBefore lies daysAgo days in the past.
  void store(const std::string& name, int64_t daysAgo) {
    auto c = ca_.leaf(name, now() - daysAgo * kDay, now() - daysAgo * kDay + 90 * kDay);
    certFileStore fs(dir_ + "/certs");
    std::filesystem::create_directories(fs.dir);
    ASSERT_EQ(fs.WriteTLSCertAndKey(name, c.certPEM, c.keyPEM), nullptr);
  }
  // An issue step that counts its runs and answers with a fresh pair.
  void countIssues() {
    e_->getCertPEM = [this](const base::Context&, extension&, std::shared_ptr<certBackend>,
                            std::shared_ptr<certStore> cs, Logf, traceFunc, const std::string& d,
                            base::Time, base::Duration) -> base::Result<TLSCertKeyPair> {
      auto c = ca_.leaf(d, now(), now() + 90 * kDay);
      if (auto err = cs->WriteTLSCertAndKey(d, c.certPEM, c.keyPEM)) return base::Unexpected(err);
      // Counted once stored: a test that waits for the count then finds the pair in the store.
      issues_++;
      return TLSCertKeyPair{
          {c.certPEM.begin(), c.certPEM.end()}, {c.keyPEM.begin(), c.keyPEM.end()}, false};
    };
  }
  base::Result<TLSCertKeyPair> get(const std::string& name, base::Duration minValidity = {}) {
    return e_->getCertPEMWithValidity(base::Background(), b_, name, minValidity);
  }
  // Waits (real time, bounded) until cond holds.
  static bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 500; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  }

  // Starts pebble as the directory, sets the clock to real time, and publishes every SetDNS
  // record through challtestsrv, keeping (name, value) in published_.
  std::unique_ptr<testing::pebble::CA> startPebble(const std::map<std::string, std::string>& env) {
    std::filesystem::create_directories(dir_ + "/pebble");
    auto ca = testing::pebble::Start(dir_ + "/pebble", env);
    EXPECT_TRUE(ca) << ca.error().String();
    if (!ca) return nullptr;
    envknob::Setenv("LK_DEBUG_ACME_DIRECTORY_URL", (*ca)->DirectoryURL);
    b_->clock.SetNow(base::Time::Unix(std::time(nullptr), 0));
    b_->setDNS = [this, chall = (*ca)->ChallTestSrv](
                     const base::Context& ctx, const std::string& name, const std::string& value) {
      {
        std::lock_guard l(publishedMu_);
        published_.emplace_back(name, value);
      }
      base::http::Client hc;
      auto r = hc.Post(ctx, chall + "/set-txt", "application/json",
                       "{\"host\":\"" + name + ".\",\"value\":\"" + value + "\"}");
      if (!r) return r.error();
      return r->StatusCode == 200 ? base::Error() : base::NewError("set-txt: " + r->Status);
    };
    return std::move(*ca);
  }
  std::vector<std::pair<std::string, std::string>> published() {
    std::lock_guard l(publishedMu_);
    return published_;
  }

  testCA ca_;
  std::mutex publishedMu_;
  std::vector<std::pair<std::string, std::string>> published_;
  std::string dir_;
  std::shared_ptr<fakeBackend> b_;
  std::shared_ptr<extension> e_;
  std::atomic<int> issues_{0};
};

// The whole issue against pebble: account, order, dns-01 published through the backend's SetDNS
// (here challtestsrv's management API), finalize and the stored files. This test runs first in
// the binary: pebble's HTTPS trust comes through SSL_CERT_FILE, which must be set before the
// process loads its system roots.
TEST_F(CertTest, AIssuesOverDNS01WithPebble) {
  if (auto why = testing::pebble::Missing(); !why.empty()) GTEST_SKIP() << why;
  // Every earlier valid authorization is reused: the wildcard's order then holds the base
  // name's, already valid.
  auto ca = startPebble({{"PEBBLE_AUTHZREUSE", "100"}});
  ASSERT_TRUE(ca);
  auto root = ca->Root();
  ASSERT_TRUE(root) << root.error().String();
  const std::string rootFile = dir_ + "/root.pem";
  std::ofstream(rootFile) << *root;

  std::vector<std::string> keys;
  for (std::string name : {"node.example.net", "*.node.example.net"}) {
    SCOPED_TRACE(name);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 90 * base::Second);
    auto r = e_->getCertPEMWithValidity(ctx, b_, name, {});
    cancel();
    ASSERT_TRUE(r) << r.error().String() << "\n" << b_->Log() << ca->Output();
    EXPECT_FALSE(r->Cached);
    auto again = get(name);
    ASSERT_TRUE(again) << again.error().String();
    EXPECT_TRUE(again->Cached);

    const std::string file =
        dir_ + "/certs/" + (name[0] == '*' ? "wildcard_.node.example.net" : name);
    struct stat st;
    ASSERT_EQ(stat((file + ".crt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat((file + ".key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto [vrc, vout] = testing::nettest::Shell("openssl verify -CAfile " + rootFile +
                                               " -untrusted " + file + ".crt " + file + ".crt");
    EXPECT_EQ(vrc, 0) << vout;
    auto [xrc, text] = testing::nettest::Shell("openssl x509 -noout -text -in " + file + ".crt");
    ASSERT_EQ(xrc, 0) << text;
    EXPECT_NE(text.find("NIST CURVE: P-256"), std::string::npos) << text;
    std::string sans = "DNS:" + name;
    if (name[0] == '*') sans += ", DNS:node.example.net";
    EXPECT_NE(text.find(sans), std::string::npos) << text;
    const std::string keyPEM(r->KeyPEM.begin(), r->KeyPEM.end());
    EXPECT_EQ(keyPEM.rfind("-----BEGIN EC PRIVATE KEY", 0), 0u);
    keys.push_back(keyPEM);
  }
  keys.push_back(base::ReadWholeFile(dir_ + "/certs/acme-account.key.pem").value_or(""));
  // No private key reaches the log, whole or in part (its first base64 line).
  const std::string log = b_->Log();
  for (const auto& k : keys) {
    const size_t from = k.find('\n') + 1, to = k.find('\n', from);
    ASSERT_LT(to, k.size()) << k;
    EXPECT_EQ(log.find(k.substr(from, to - from)), std::string::npos) << log;
  }
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/certs/acme-account.key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Every TXT record went under the base name; the wildcard's own authorization needed one, its
  // base name's was reused.
  auto txt = published();
  ASSERT_EQ(txt.size(), 2u);
  for (const auto& [n, v] : txt) EXPECT_EQ(n, "_acme-challenge.node.example.net");
  EXPECT_NE(txt[0].second, txt[1].second);
}

// tls-alpn-01 that the CA cannot validate (nothing answers its VA): a certificate name with a
// stored certificate falls back to dns-01, a custom Rurazo name fails without publishing any
// record (it has no DNS the coordination server could set).
TEST_F(CertTest, FailedTLSALPN01FallsBackOnlyForCertNames) {
  if (auto why = testing::pebble::Missing(); !why.empty()) GTEST_SKIP() << why;
  auto ca = startPebble({{"PEBBLE_AUTHZREUSE", "0"}});
  ASSERT_TRUE(ca);
  b_->funnel = {"node.example.net:443", "custom.example.org:443"};
  store("node.example.net", 1);

  auto [ctx, cancel] = base::WithTimeout(base::Background(), 90 * base::Second);
  // The stored certificate is fresh: a minimum validity beyond it makes the renewal run now.
  auto renewed = e_->getCertPEMWithValidity(ctx, b_, "node.example.net", 100 * 24 * base::Hour);
  ASSERT_TRUE(renewed) << renewed.error().String() << "\n" << b_->Log();
  EXPECT_FALSE(renewed->Cached);
  EXPECT_NE(b_->Log().find("acme: tls-alpn-01 failed; falling back to dns-01"), std::string::npos)
      << b_->Log();
  EXPECT_EQ(published().size(), 1u);

  auto custom = e_->getCertPEMWithValidity(ctx, b_, "custom.example.org", {});
  cancel();
  ASSERT_FALSE(custom);
  EXPECT_NE(b_->Log().find("acme: using tls-alpn-01 (BYO Rurazo domain)"), std::string::npos)
      << b_->Log();
  EXPECT_EQ(published().size(), 1u) << "a custom Rurazo name fell back to dns-01\n" << b_->Log();
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/certs/custom.example.org.crt"));
}

// A CA that keeps answering new orders with a rate limit: the issue waits the CA's Retry-After
// until the caller's deadline, and what reaches the LocalAPI is a 429 with that Retry-After.
TEST_F(CertTest, RateLimitedOrderBecomes429WithRetryAfter) {
  if (auto why = testing::pebble::Missing(); !why.empty()) GTEST_SKIP() << why;
  auto ca = startPebble({});
  ASSERT_TRUE(ca);
  auto stub = testing::acmestub::Stub::Start(*ca);
  ASSERT_TRUE(stub) << stub.error().String();
  envknob::Setenv("LK_DEBUG_ACME_DIRECTORY_URL", (*stub)->DirectoryURL);
  (*stub)->TakeOver("/order-plz", 0, [](const auto&) {
    return testing::acmestub::Answer{
        429,
        R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"too many orders"})",
        {{"Retry-After", "90"}, {"Content-Type", "application/problem+json"}}};
  });
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 5 * base::Second);
  auto r = e_->getCertPEMWithValidity(ctx, b_, "node.example.net", {});
  cancel();
  ASSERT_FALSE(r);
  base::Error mapped = mapRateLimited(r.error());
  const auto* rl = base::As<certRateLimitedError>(mapped);
  ASSERT_NE(rl, nullptr) << r.error().String();
  const auto he = rl->HTTPStatus();
  EXPECT_EQ(he.Code, 429);
  // Whole seconds of what is left of the CA's 90 s when the problem was read.
  const std::string ra = he.Header.Get("Retry-After");
  EXPECT_TRUE(ra == "89" || ra == "90") << ra;
  EXPECT_NE(he.Msg.find("urn:ietf:params:acme:error:rateLimited"), std::string::npos) << he.Msg;
  EXPECT_EQ((*stub)->Requests("/order-plz").size(), 1u) << "the 90 s wait was not kept";
}

TEST(ValidLookingCertDomain, Table) {
  struct {
    const char* name;
    bool ok;
  } cases[] = {
      {"node.example.net", true},
      {"*.node.example.net", true},
      {"*.net", false},
      {"a*.example.net", false},
      {"*.*.example.net", false},
      {"*.a.*.net", false},
      {"", false},
      {"nodot", false},
      {"a..b", false},
      {"a.b:443", false},
      {"a/b.c", false},
      {"a\\b.c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validLookingCertDomain(c.name), c.ok) << c.name;
  EXPECT_FALSE(validLookingCertDomain(std::string("a.b\0c", 5)));
}

TEST_F(CertTest, ResolveCertDomain) {
  b_->funnel.insert("custom.example.org:443");
  struct {
    const char* name;
    const char* err;
  } cases[] = {
      {"node.example.net", ""},
      {"*.node.example.net", ""},
      {"custom.example.org", ""},
      {"", "missing domain name"},
      {"NODE.example.net",
       "invalid domain \"NODE.example.net\"; must be one of "
       "[\"node.example.net\"]"},
      {"*.other.example.net",
       "invalid domain \"*.other.example.net\"; wildcard certificates are "
       "not enabled for this domain"},
  };
  for (const auto& c : cases) {
    base::Error err = resolveCertDomain(*b_, c.name);
    EXPECT_EQ(err ? err.String() : "", c.err) << c.name;
  }
}

// The file store's names and modes, and what a stored pair must pass.
TEST_F(CertTest, FileStore) {
  auto cs = getCertStore(*b_, ca_.pool());
  ASSERT_TRUE(cs) << cs.error().String();
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/certs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto w = ca_.leaf("*.node.example.net", now() - kDay, now() + kDay);
  ASSERT_EQ((*cs)->WriteTLSCertAndKey("*.node.example.net", w.certPEM, w.keyPEM), nullptr);
  for (auto [file, mode] : {std::pair{"wildcard_.node.example.net.crt", 0644u},
                            std::pair{"wildcard_.node.example.net.key", 0600u}}) {
    ASSERT_EQ(stat((dir_ + "/certs/" + file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, mode) << file;
  }
  auto got = getCertPEMCached(**cs, "*.node.example.net", b_->clock.Now());
  ASSERT_TRUE(got) << got.error().String();
  EXPECT_TRUE(got->Cached);

  // Failing pairs: expired a second ago, a key of another certificate, another name.
  auto expired = ca_.leaf("a.example.net", now() - kDay, now() - 1);
  auto other = ca_.leaf("b.example.net", now() - kDay, now() + kDay);
  ASSERT_EQ((*cs)->WriteTLSCertAndKey("a.example.net", expired.certPEM, expired.keyPEM), nullptr);
  ASSERT_EQ((*cs)->WriteTLSCertAndKey("b.example.net", other.certPEM, w.keyPEM), nullptr);
  ASSERT_EQ((*cs)->WriteTLSCertAndKey("c.example.net", other.certPEM, other.keyPEM), nullptr);
  for (const char* n : {"a.example.net", "b.example.net", "c.example.net"}) {
    EXPECT_EQ(getCertPEMCached(**cs, n, b_->clock.Now()).error(), errCertExpired) << n;
  }
  // A certificate without its key is missing, not expired.
  std::filesystem::remove(dir_ + "/certs/a.example.net.key");
  EXPECT_EQ(getCertPEMCached(**cs, "a.example.net", b_->clock.Now()).error(), vav::ErrStateMissing);
  EXPECT_EQ(getCertPEMCached(**cs, "a/b.example.net", b_->clock.Now()).error().String(),
            "invalid domain \"a/b.example.net\"");

  // An untrusted CA passes only while a non-production directory is configured.
  certFileStore untrusted(dir_ + "/certs");
  EXPECT_EQ(untrusted.Read("*.node.example.net", b_->clock.Now()).error(), errCertExpired);
  envknob::Setenv("LK_DEBUG_ACME_DIRECTORY_URL", "https://ca.test/dir");
  EXPECT_TRUE(untrusted.Read("*.node.example.net", b_->clock.Now()));
  envknob::Setenv("LK_DEBUG_ACME_DIRECTORY_URL", tempfork::acme::Client::DefaultDirectoryURL);
  EXPECT_EQ(untrusted.Read("*.node.example.net", b_->clock.Now()).error(), errCertExpired);
}

// A state store that is neither the file nor the memory store (a Kubernetes secret, say).
class otherStore final : public vav::StateStore {
 public:
  base::Result<std::string> ReadState(const vav::StateKey& id) override { return m.ReadState(id); }
  base::Error WriteState(const vav::StateKey& id, std::optional<std::string_view> bs) override {
    return m.WriteState(id, bs);
  }
  std::string String() const override { return "other"; }
  vav::store::mem::Store m;
};

class k8sBackend final : public certBackend {
 public:
  explicit k8sBackend(fakeBackend& b, std::shared_ptr<vav::StateStore> s, std::string env)
      : b_(b), s_(std::move(s)), env_(std::move(env)) {}
  types::logger::Logf Logf() override { return b_.Logf(); }
  base::Clock& Clock() override { return b_.Clock(); }
  std::shared_ptr<const types::netmap::NetworkMap> NetMapNoPeers() override {
    return b_.NetMapNoPeers();
  }
  base::Error SetDNS(const base::Context& c, const std::string& n, const std::string& v) override {
    return b_.SetDNS(c, n, v);
  }
  bool HasFunnelForHostPort(const std::string& h, uint16_t p) override {
    return b_.HasFunnelForHostPort(h, p);
  }
  vav::ServeConfigView ServeConfig() override { return b_.ServeConfig(); }
  health::Tracker* HealthTracker() override { return nullptr; }
  std::string LarkspireVarRoot() override { return b_.LarkspireVarRoot(); }
  std::shared_ptr<vav::StateStore> StateStore() override { return s_; }
  std::string EnvType() override { return env_; }

 private:
  fakeBackend& b_;
  std::shared_ptr<vav::StateStore> s_;
  std::string env_;
};

// In Kubernetes with a store of its own, pairs live in the state store under their names.
TEST_F(CertTest, StateStoreVariant) {
  auto other = std::make_shared<otherStore>();
  struct {
    std::shared_ptr<vav::StateStore> store;
    std::string env;
    bool stateStore;
  } cases[] = {{other, "k8s", true},
               {other, "", false},
               {std::make_shared<vav::store::mem::Store>(), "k8s", false}};
  for (const auto& c : cases) {
    k8sBackend kb(*b_, c.store, c.env);
    auto cs = getCertStore(kb, ca_.pool());
    ASSERT_TRUE(cs);
    EXPECT_EQ(dynamic_cast<certStateStore*>(cs->get()) != nullptr, c.stateStore) << c.env;
  }
  certStateStore ss(other, ca_.pool());
  EXPECT_EQ(ss.ACMEKey().error(), vav::ErrStateMissing);
  auto w = ca_.leaf("*.node.example.net", now() - kDay, now() + kDay);
  ASSERT_EQ(ss.WriteTLSCertAndKey("*.node.example.net", w.certPEM, w.keyPEM), nullptr);
  EXPECT_EQ(other->ReadState(vav::StateKey{"*.node.example.net.crt"}).value_or(""), w.certPEM);
  EXPECT_EQ(other->ReadState(vav::StateKey{"*.node.example.net.key"}).value_or(""), w.keyPEM);
  EXPECT_TRUE(ss.Read("*.node.example.net", b_->clock.Now()));
  EXPECT_EQ(ss.ShouldUseARIReplacesForRenewal("*.node.example.net").value_or(false), true);
}

// In Kubernetes with a TPM-sealed state store, an issued pair goes into the sealed file: a
// fresh store on the same file reads it back, the file holds none of its text, and there is no
// certs/ directory.
TEST_F(CertTest, KubernetesPairsLiveInTheSealedStore) {
  ::testing::SwTPM tpm;
  if (!tpm.ok()) GTEST_SKIP() << "no software TPM: " << tpm.why();
  const std::string file = dir_ + "/sealed.state";
  auto sealed = feature::tpm::NewStore(types::logger::Discard, "tpmseal:" + file);
  ASSERT_TRUE(sealed) << sealed.error().String();
  auto kb = std::make_shared<k8sBackend>(*b_, *sealed, "k8s");
  countIssues();
  auto r = e_->getCertPEMWithValidity(base::Background(), kb, "node.example.net", {});
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_FALSE(r->Cached);
  EXPECT_TRUE(e_->getCertPEMWithValidity(base::Background(), kb, "node.example.net", {})->Cached);
  EXPECT_EQ(issues_, 1);

  auto reopened = feature::tpm::NewStore(types::logger::Discard, "tpmseal:" + file);
  ASSERT_TRUE(reopened) << reopened.error().String();
  const std::string cert(r->CertPEM.begin(), r->CertPEM.end());
  EXPECT_EQ((*reopened)->ReadState(vav::StateKey{"node.example.net.crt"}).value_or(""), cert);
  const std::string key(r->KeyPEM.begin(), r->KeyPEM.end());
  EXPECT_EQ((*reopened)->ReadState(vav::StateKey{"node.example.net.key"}).value_or(""), key);
  const std::string onDisk = base::ReadWholeFile(file).value_or("");
  ASSERT_FALSE(onDisk.empty());
  for (const std::string& pem : {cert, key}) {
    const size_t from = pem.find('\n') + 1;
    EXPECT_EQ(onDisk.find(pem.substr(from, 40)), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/certs"));
}

TEST_F(CertTest, NoStateDirectory) {
  auto b = std::make_shared<fakeBackend>("");
  auto r = e_->getCertPEMWithValidity(base::Background(), b, "node.example.net", {});
  EXPECT_EQ(r.error().String(), "no LarkspireVarRoot");
}

// A due certificate comes back at once while exactly one background issue runs.
TEST_F(CertTest, DueCertificateRenewsInBackgroundOnce) {
  store("node.example.net", 61);  // past two thirds of 90 days
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  e_->getCertPEM = [&](const base::Context&, extension&, std::shared_ptr<certBackend>,
                       std::shared_ptr<certStore>, Logf, traceFunc, const std::string&, base::Time,
                       base::Duration) -> base::Result<TLSCertKeyPair> {
    issues_++;
    std::unique_lock l(mu);
    cv.wait_for(l, 10s, [&] { return release; });
    return base::Unexpected(base::NewError("CA unavailable"));
  };
  for (int i = 0; i < 3; ++i) {
    auto r = get("node.example.net.");  // one trailing dot is the same name
    ASSERT_TRUE(r) << r.error().String();
    EXPECT_TRUE(r->Cached);
  }
  EXPECT_TRUE(eventually([&] { return issues_ == 1; }));
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  e_->Shutdown();
  EXPECT_EQ(issues_, 1);
  EXPECT_EQ(e_->tasksStarted(), 1);
}

// Not due: no issue at all, and the renewal time is computed once.
TEST_F(CertTest, FreshCertificateNeedsNothing) {
  store("node.example.net", 1);
  countIssues();
  int ariCalls = 0;
  e_->fetchRenewalInfo = [&](const base::Context&, tempfork::acme::Client&,
                             const std::string&) -> base::Result<RenewalWindow> {
    ++ariCalls;
    base::Time s = b_->clock.Now().Add(30 * 24 * base::Hour);
    return RenewalWindow{s, s.Add(base::Hour)};
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(get("node.example.net"));
  EXPECT_EQ(ariCalls, 1);
  EXPECT_EQ(issues_, 0);
  // The ARI window decides: once the clock passes its end, the certificate is due.
  b_->clock.Advance(31 * 24 * base::Hour);
  ASSERT_TRUE(get("node.example.net"));
  EXPECT_TRUE(eventually([&] { return issues_ == 1; }));
}

// min_validity longer than what is left issues synchronously, each time.
TEST_F(CertTest, MinValidityIssuesSynchronously) {
  store("node.example.net", 1);
  countIssues();
  for (int i = 1; i <= 2; ++i) {
    auto r = get("node.example.net", 100 * 24 * base::Hour);
    ASSERT_TRUE(r) << r.error().String();
    EXPECT_FALSE(r->Cached);
    EXPECT_EQ(issues_, i);
  }
  auto r = get("node.example.net", 24 * base::Hour);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Cached);
  EXPECT_EQ(issues_, 2);
}

TEST_F(CertTest, ReadOnlyMode) {
  envknob::Setenv("LK_CERT_SHARE_MODE", "ro");
  store("node.example.net", 80);  // due, still valid
  countIssues();
  auto r = get("node.example.net");
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_TRUE(r->Cached);
  auto missing = get("*.node.example.net");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().String(),
            "retrieving cached TLS certificate failed and cert store is configured in read-only "
            "mode, not attempting to issue a new certificate: no state with given ID");
  EXPECT_TRUE(base::Is(missing.error(), vav::ErrStateMissing));
  e_->Shutdown();
  EXPECT_EQ(issues_, 0);
}

// Shutdown ends a background renewal that would otherwise run on, and returns.
TEST_F(CertTest, ShutdownCancelsBackgroundRenewal) {
  store("node.example.net", 61);
  std::atomic<bool> sawCancel{false};
  e_->getCertPEM = [&](const base::Context& ctx, extension&, std::shared_ptr<certBackend>,
                       std::shared_ptr<certStore>, Logf, traceFunc, const std::string&, base::Time,
                       base::Duration) -> base::Result<TLSCertKeyPair> {
    issues_++;
    // A CA that never answers: only the context ends the wait (or the test's bound).
    for (int i = 0; i < 1000 && !ctx.Err(); ++i) std::this_thread::sleep_for(10ms);
    sawCancel = bool(ctx.Err());
    return base::Unexpected(ctx.Err() ? ctx.Err() : base::NewError("gave up"));
  };
  ASSERT_TRUE(get("node.example.net"));
  ASSERT_TRUE(eventually([&] { return issues_ == 1; }));
  auto start = std::chrono::steady_clock::now();
  e_->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(sawCancel);
}

// A background renewal has a deadline of its own, a setting.
TEST_F(CertTest, BackgroundRenewalHasDeadline) {
  store("node.example.net", 61);
  envknob::Setenv("LK_ACME_RENEWAL_TIMEOUT", "100ms");
  makeExtension();
  envknob::Setenv("LK_ACME_RENEWAL_TIMEOUT", "");
  EXPECT_EQ(e_->asyncRenewalTimeout, 100 * base::Millisecond);
  std::atomic<bool> deadline{false};
  e_->getCertPEM = [&](const base::Context& ctx, extension&, std::shared_ptr<certBackend>,
                       std::shared_ptr<certStore>, Logf, traceFunc, const std::string&, base::Time,
                       base::Duration) -> base::Result<TLSCertKeyPair> {
    for (int i = 0; i < 500 && !ctx.Err(); ++i) std::this_thread::sleep_for(10ms);
    deadline = ctx.Err() == base::DeadlineExceeded;
    return base::Unexpected(base::NewError("gave up"));
  };
  ASSERT_TRUE(get("node.example.net"));
  EXPECT_TRUE(eventually([&] { return deadline.load(); }));
}

// A hung account call holds accountMu; the renewal decision still ends after the ARI step's
// deadline, by the expiry rule.
TEST_F(CertTest, ARIStepDoesNotWaitForeverForAccountLock) {
  store("node.example.net", 1);
  countIssues();
  e_->ariTimeout = 200 * base::Millisecond;
  timedLock& account = e_->accountMu();
  account.lock();  // a hung account call elsewhere
  std::thread unlocker([&] {
    std::this_thread::sleep_for(4s);
    account.unlock();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = get("node.example.net");
  auto took = std::chrono::steady_clock::now() - start;
  unlocker.join();
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_LT(took, 2s);
  EXPECT_NE(b_->Log().find("acme: ARI check failed"), std::string::npos) << b_->Log();
  EXPECT_EQ(issues_, 0);
}

// Callers that need a new certificate for one name at once share one issue: a stalled CA holds
// the first, a caller whose context ends stops waiting at once, and the others get the first's
// result.
TEST_F(CertTest, ConcurrentCallersShareOneIssueAndWaitByTheirOwnContexts) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> calls{0};
  e_->getCertPEM = [&](const base::Context& ctx, extension&, std::shared_ptr<certBackend>,
                       std::shared_ptr<certStore> cs, Logf, traceFunc, const std::string& d,
                       base::Time, base::Duration) -> base::Result<TLSCertKeyPair> {
    calls++;
    {
      std::unique_lock l(mu);
      cv.wait_for(l, 10s, [&] { return release || ctx.Err(); });
    }
    if (ctx.Err()) return base::Unexpected(ctx.Err());
    auto c = ca_.leaf(d, now(), now() + 90 * kDay);
    if (auto err = cs->WriteTLSCertAndKey(d, c.certPEM, c.keyPEM)) return base::Unexpected(err);
    return TLSCertKeyPair{
        {c.certPEM.begin(), c.certPEM.end()}, {c.keyPEM.begin(), c.keyPEM.end()}, false};
  };
  base::Result<TLSCertKeyPair> first, third;
  std::thread a([&] { first = get("node.example.net"); });
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  std::thread c([&] { third = get("node.example.net"); });

  auto [ctx, cancel] = base::WithTimeout(base::Background(), 100 * base::Millisecond);
  const auto start = std::chrono::steady_clock::now();
  auto second = e_->getCertPEMWithValidity(ctx, b_, "node.example.net", base::Duration{});
  const auto took = std::chrono::steady_clock::now() - start;
  cancel();
  EXPECT_FALSE(second);
  EXPECT_LT(took, 1s);

  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  a.join();
  c.join();
  ASSERT_TRUE(first) << first.error().String();
  ASSERT_TRUE(third) << third.error().String();
  EXPECT_EQ(first->CertPEM, third->CertPEM);
  EXPECT_EQ(calls.load(), 1);
}

// The account lookup waits for the account lock only as long as its context lets it.
TEST_F(CertTest, AccountLockWaitEndsWithTheContext) {
  timedLock& account = e_->accountMu();
  account.lock();  // a hung account call elsewhere
  std::thread unlocker([&] {
    std::this_thread::sleep_for(3s);
    account.unlock();
  });
  tempfork::acme::Client client;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 100 * base::Millisecond);
  const auto start = std::chrono::steady_clock::now();
  auto a = e_->ensureAccount(ctx, client, types::logger::Discard,
                             [](std::string_view, const std::string&) {});
  const auto took = std::chrono::steady_clock::now() - start;
  cancel();
  unlocker.join();
  ASSERT_FALSE(a);
  EXPECT_TRUE(base::Is(a.error(), base::DeadlineExceeded)) << a.error().String();
  EXPECT_LT(took, 1s);
}

// A failed background renewal waits 1 min, then 2, ... up to an hour before the next one, per
// name.
TEST_F(CertTest, FailedBackgroundRenewalBacksOff) {
  store("node.example.net", 61);
  store("*.node.example.net", 61);
  std::map<std::string, int> runs;
  std::mutex mu;
  e_->getCertPEM = [&](const base::Context&, extension&, std::shared_ptr<certBackend>,
                       std::shared_ptr<certStore>, Logf, traceFunc, const std::string& d,
                       base::Time, base::Duration) -> base::Result<TLSCertKeyPair> {
    std::lock_guard l(mu);
    runs[d]++;
    return base::Unexpected(base::NewError("CA unavailable"));
  };
  auto count = [&](const std::string& d) {
    std::lock_guard l(mu);
    return runs[d];
  };
  auto settle = [&] {
    // Every started task has ended once tasksStarted matches the runs seen.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard l(mu);
      int n = 0;
      for (auto& [k, v] : runs) n += v;
      return n == e_->tasksStarted();
    }));
    std::this_thread::sleep_for(50ms);  // let endAsyncRenewal record the failure
  };
  struct step {
    base::Duration advance;
    int wantRuns;
  } steps[] = {
      {base::Duration{}, 1},
      {base::Duration{}, 1},
      {59 * base::Second, 1},
      {2 * base::Second, 2},
      {61 * base::Second, 2},
      {60 * base::Second, 3},
      {200 * base::Second, 3},
      {41 * base::Second, 4},
      // 8, 16 and 32 minutes, then no more than an hour.
      {479 * base::Second, 4},
      {2 * base::Second, 5},
      {961 * base::Second, 6},
      {1921 * base::Second, 7},
      {3599 * base::Second, 7},
      {2 * base::Second, 8},
      {3599 * base::Second, 8},
      {2 * base::Second, 9},
  };
  for (const auto& s : steps) {
    b_->clock.Advance(s.advance);
    ASSERT_TRUE(get("node.example.net"));
    settle();
    EXPECT_EQ(count("node.example.net"), s.wantRuns) << "after " << s.advance.String();
  }
  // Another name keeps its own schedule.
  ASSERT_TRUE(get("*.node.example.net"));
  settle();
  EXPECT_EQ(count("*.node.example.net"), 1);
}

TEST(CertRateLimitedError, HTTPStatus) {
  struct {
    base::Duration wait;
    const char* header;
  } cases[] = {{90 * base::Second + 900 * base::Millisecond, "90"},
               {base::Duration{}, ""},
               {base::Duration{-5}, ""}};
  for (const auto& c : cases) {
    certRateLimitedError e(c.wait, base::NewError("429 urn:ietf:params:acme:error:rateLimited"));
    auto he = e.HTTPStatus();
    EXPECT_EQ(he.Code, 429);
    EXPECT_EQ(he.Msg, "429 urn:ietf:params:acme:error:rateLimited");
    EXPECT_EQ(he.Header.Get("Retry-After"), c.header);
  }
}

// A rate-limit problem reached through "%w" wrappings becomes a 429; one whose text was kept
// with "%v", or another problem, stays as it is.
TEST(MapRateLimited, FindsTheProblemThroughWrappings) {
  auto problem = [](std::string type, std::string retryAfter) {
    auto e = std::make_shared<tempfork::acme::Error>();
    e->StatusCode = 429;
    e->ProblemType = std::move(type);
    e->Detail = "too many certificates";
    if (!retryAfter.empty()) {
      e->Header.emplace();
      e->Header->Set("Retry-After", retryAfter);
    }
    return base::Error(e);
  };
  base::Error limited = problem("urn:ietf:params:acme:error:rateLimited", "90");
  base::Error wrapped = base::Errorf("acme.GetReg: %w", limited);
  base::Error mapped = mapRateLimited(wrapped);
  const auto* rl = base::As<certRateLimitedError>(mapped);
  ASSERT_NE(rl, nullptr) << mapped.String();
  EXPECT_EQ(rl->HTTPStatus().Code, 429);
  EXPECT_EQ(rl->HTTPStatus().Header.Get("Retry-After"), "90");
  EXPECT_EQ(mapped.String(), wrapped.String());
  EXPECT_TRUE(base::Is(mapped, limited));
  for (base::Error e : {base::Errorf("Accept: %v", limited),
                        base::Errorf("x: %w", problem("urn:ietf:params:acme:error:malformed", "")),
                        base::NewError("plain")}) {
    EXPECT_EQ(base::As<certRateLimitedError>(mapRateLimited(e)), nullptr) << e.String();
  }
}

TEST_F(CertTest, RenewalTimes) {
  auto c = ca_.leaf("node.example.net", 0, 90 * kDay);
  TLSCertKeyPair p{{c.certPEM.begin(), c.certPEM.end()}, {}, false};
  auto t = domainRenewalTimeByExpiry(p);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Unix(), 60 * kDay);
  base::Time s = base::Time::Unix(1000, 0);
  for (int i = 0; i < 100; ++i) {
    auto r = renewalTimeInWindow({s, s.Add(base::Second)});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Before(s));
    EXPECT_TRUE(r->Before(s.Add(base::Second)));
  }
  EXPECT_FALSE(renewalTimeInWindow({s, s}));
}

// The challenge certificate is offered only to a hello that asks for acme-tls/1 by name.
TEST_F(CertTest, ALPNChallengeCertificate) {
  base::tls::Certificate c;
  c.Chain = {"der"};
  e_->storeACMETLSALPNCert("node.example.net", c);
  base::tls::ClientHelloInfo h{"node.example.net", {"h2", "http/1.1"}};
  EXPECT_FALSE(e_->getACMETLSALPNCert(&h).second);
  h.SupportedProtos.push_back("acme-tls/1");
  EXPECT_TRUE(e_->getACMETLSALPNCert(&h).second);
  h.ServerName = "";
  EXPECT_FALSE(e_->getACMETLSALPNCert(&h).second);
  EXPECT_FALSE(e_->getACMETLSALPNCert(nullptr).second);
}

std::string jqCompact(const std::string& json) {
  ::testing::TmpName path("acme_cert_test_jq.XXXXXX");
  int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, json.data(), json.size()), ssize_t(json.size()));
  close(fd);
  FILE* p = popen(("jq -c 'keys_unsorted' < " + path + " 2>&1").c_str(), "r");
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  std::filesystem::remove(std::string(path));
  return out;
}

TEST_F(CertTest, TLSCertStatusRoute) {
  store("node.example.net", 1);
  auto expired = ca_.leaf("old.example.net", now() - 100 * kDay, now() - 10 * kDay);
  certFileStore fs(dir_ + "/certs");
  ASSERT_EQ(fs.WriteTLSCertAndKey("old.example.net", expired.certPEM, expired.keyPEM), nullptr);
  auto ask = [&](const std::string& query) {
    base::http::Request r;
    r.URL.RawQuery = query;
    testing::http::Recorder w;
    handleC2NTLSCertStatus(*b_, w, r);
    return std::pair{w.code, w.body};
  };
  EXPECT_EQ(ask("domain=none.example.net"),
            (std::pair{200, std::string("{\"Error\":\"no certificate\",\"Missing\":true}\n")}));
  EXPECT_EQ(ask("domain=old.example.net"),
            (std::pair{200, std::string("{\"Error\":\"cert expired\",\"Expired\":true}\n")}));
  EXPECT_EQ(ask("domain=a/b.example.net").second,
            "{\"Error\":\"invalid domain \\\"a/b.example.net\\\"\"}\n");
  EXPECT_EQ(ask("").first, 400);
  // The test CA is not trusted by the route's store, so a test directory is configured.
  envknob::Setenv("LK_DEBUG_ACME_DIRECTORY_URL", "https://ca.test/dir");
  auto [code, body] = ask("domain=node.example.net");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(jqCompact(body), "[\"Valid\",\"NotBefore\",\"NotAfter\"]\n") << body;
  EXPECT_NE(body.find(base::Time::Unix(now() - kDay, 0).FormatRFC3339()), std::string::npos)
      << body;
}

TEST(ServeConfigUsesACMECerts, Table) {
  auto tcp = [](std::string terminate) {
    auto h = std::make_shared<vav::TCPPortHandler>();
    h->TCPForward = "127.0.0.1:8080";
    h->TerminateTLS = std::move(terminate);
    return h;
  };
  vav::ServeConfig plainForward;
  plainForward.TCP[443] = tcp("");
  vav::ServeConfig terminate;
  terminate.TCP[443] = tcp("node.example.net");
  vav::ServeConfig web;
  web.Web["node.example.net:80"] = std::make_shared<vav::WebServerConfig>();
  vav::ServeConfig fg;
  fg.Foreground["s"] = std::make_shared<vav::ServeConfig>(web);
  EXPECT_FALSE(serveConfigUsesACMECerts(nullptr));
  EXPECT_FALSE(serveConfigUsesACMECerts(&plainForward));
  EXPECT_TRUE(serveConfigUsesACMECerts(&terminate));
  EXPECT_TRUE(serveConfigUsesACMECerts(&web));
  EXPECT_TRUE(serveConfigUsesACMECerts(&fg));
}

// The hourly loop runs only while Running with a configuration that needs certificates.
TEST_F(CertTest, RefreshLoop) {
  countIssues();
  auto sc = std::make_shared<vav::ServeConfig>();
  sc->Web["node.example.net:443"] = std::make_shared<vav::WebServerConfig>();
  sc->Web["100.64.0.1:443"] = std::make_shared<vav::WebServerConfig>();  // not a cert name
  sc->TCP[8443] = std::make_shared<vav::TCPPortHandler>();
  sc->TCP[8443]->TerminateTLS = "node.example.net";  // the same name: one task
  b_->serve = sc;

  e_->updateCertRefreshLoop(b_, vav::State::Starting, sc.get());
  EXPECT_EQ(e_->tasksStarted(), 0);
  e_->updateCertRefreshLoop(b_, vav::State::Running, sc.get());
  e_->updateCertRefreshLoop(b_, vav::State::Running, sc.get());  // one loop only
  ASSERT_TRUE(eventually([&] { return issues_ == 1; }));
  EXPECT_EQ(e_->tasksStarted(), 2);  // the loop and one per-name task
  // The next pass comes an hour later; the stored certificate is then not due.
  b_->clock.BlockUntil(1, 5 * base::Second);
  b_->clock.Advance(base::Hour);
  ASSERT_TRUE(eventually([&] { return e_->tasksStarted() == 3; }));
  EXPECT_EQ(issues_, 1);

  e_->updateCertRefreshLoop(b_, vav::State::Stopped, sc.get());
  b_->clock.Advance(base::Hour);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(e_->tasksStarted(), 3);

  // Read-only: the loop logs once and ends; a second wanting call does not restart it.
  envknob::Setenv("LK_CERT_SHARE_MODE", "ro");
  e_->updateCertRefreshLoop(b_, vav::State::Running, sc.get());
  e_->updateCertRefreshLoop(b_, vav::State::Running, sc.get());
  e_->Shutdown();
  EXPECT_EQ(e_->tasksStarted(), 4);
  const std::string log = b_->Log();
  const std::string line = "cert refresh loop: cert-share read-only mode; loop is a no-op";
  EXPECT_EQ(log.find(line), log.rfind(line));
  EXPECT_NE(log.find(line), std::string::npos);
}

// The dns-01 pre-check's TXT lookup ends within its 500 ms, and sooner when its context ends,
// however many name servers stay silent (the system resolver would wait a second or more on
// each). The helper below runs in a mount and network namespace of its own, whose resolv.conf
// names three loopback servers that read queries and never answer.
TEST(LookupTXT, BoundedByItsDeadlineAndContext) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount and network namespace";
  auto [rc, out] = ::testing::nettest::Shell(
      "LK_TXT_HELPER=1 unshare --mount --net /proc/" + std::to_string(getpid()) +
      "/exe --gtest_filter=LookupTXT.HelperInItsNamespace 2>&1");
  ASSERT_EQ(rc, 0) << out;
  const size_t at = out.find("times ");
  ASSERT_NE(at, std::string::npos) << out;
  long long plain = -1, withCtx = -1;
  ASSERT_EQ(sscanf(out.c_str() + at, "times %lld %lld", &plain, &withCtx), 2) << out;
  EXPECT_GE(plain, 400) << "the lookup did not wait for its servers at all";
  EXPECT_LT(plain, 1500) << "the 500 ms deadline did not bound the lookup";
  EXPECT_GE(withCtx, 0);
  EXPECT_LT(withCtx, 450) << "the context's 100 ms did not bound the lookup";
}

TEST(LookupTXT, HelperInItsNamespace) {
  if (!std::getenv("LK_TXT_HELPER")) {
    GTEST_SKIP() << "runs only as the helper of LookupTXT.BoundedByItsDeadlineAndContext";
  }
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(::testing::nettest::Shell("ip link set lo up").first, 0);
  const std::string conf = ::testing::TmpDir() + "/resolv.conf." + std::to_string(getpid());
  {
    std::ofstream f(conf);
    f << "nameserver 127.0.0.1\nnameserver 127.0.0.2\nnameserver 127.0.0.3\n"
         "options timeout:2 attempts:2\n";
  }
  ASSERT_EQ(mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
  unlink(conf.c_str());
  for (const char* a : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    const int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    inet_pton(AF_INET, a, &sa.sin_addr);
    ASSERT_TRUE(u >= 0 && bind(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) << a;
  }
  auto timed = [](const base::Context& ctx) {
    const auto start = std::chrono::steady_clock::now();
    const bool none = lookupTXT(ctx, "_acme-challenge.node.example.net").empty();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    return none ? (long long)ms : -1LL;
  };
  const long long plain = timed(base::Background());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 100 * base::Millisecond);
  const long long withCtx = timed(ctx);
  cancel();
  printf("times %lld %lld\n", plain, withCtx);
}

}  // namespace
}  // namespace feature::acme
