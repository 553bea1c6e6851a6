#include "panel/svccert/svccert.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/request.h"
#include "panel/bwconfig/bwconfig.h"
#include "testing/nettest/nettest.h"
#include "testing/panel/panel.h"
#include "testing/pebble/pebble.h"
#include "testing/tmpdir.h"
#include "types/logger/capture_test.h"

namespace panel::svccert {
namespace {

using testing::nettest::Shell;
constexpr base::Duration kMin = base::Second * 60;
constexpr base::Duration kHour = kMin * 60;
constexpr base::Duration kDay = kHour * 24;

class TempDir {
 public:
  TempDir() {
    ::testing::TmpName tmpl("svccert_test.XXXXXX");
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

void WriteFile(const std::string& path, const std::string& s) { std::ofstream(path) << s; }

// Writes key.pem and cert.pem of a self-signed certificate for names into dir.
void WriteCert(const std::string& dir, const std::vector<std::string>& names, base::Time nb,
               base::Time na) {
  std::filesystem::create_directories(dir);
  EVP_PKEY* k = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  ASN1_TIME_set(X509_getm_notBefore(x), time_t(nb.Unix()));
  ASN1_TIME_set(X509_getm_notAfter(x), time_t(na.Unix()));
  X509_set_pubkey(x, k);
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
  X509_sign(x, k, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p;
  long n = BIO_get_mem_data(b, &p);
  WriteFile(dir + "/cert.pem", std::string(p, size_t(n)));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(b, &p);
  WriteFile(dir + "/key.pem", std::string(p, size_t(n)));
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(k);
}

base::tls::ClientHelloInfo Hello(std::string name) { return {std::move(name), {}}; }

TEST(Backoff, Table) {
  struct Case {
    int64_t n;
    base::Duration base;
  } cases[] = {{1, kMin * 5},    {2, kMin * 10},   {3, kMin * 20}, {9, kMin * 1280},
               {10, kDay},       {11, kDay},       {500, kDay}};
  for (const auto& c : cases) {
    for (int i = 0; i < 20; ++i) {
      base::Duration d = backoff(c.n);
      EXPECT_GE(d, c.base) << c.n;
      EXPECT_LE(d, c.base + c.base / 10) << c.n;
    }
  }
}

// Coverage, validity and the due time of a certificate found on disk.
TEST(Load, CoversValidAndDue) {
  TempDir dir;
  base::FakeClock clock(base::Time::Unix(1800000000, 0));
  base::Time nb = clock.Now();
  WriteCert(dir.path, {"*.d.test"}, nb, nb.Add(kDay * 90));
  Manager m;
  m.Dir = dir.path;
  m.Now = &clock;
  m.Configure("d.test", "https://ca.invalid/dir");
  // Not due: Step loads and does nothing (no ACME call, no change).
  int changes = 0;
  m.OnChange = [&] { ++changes; };
  EXPECT_FALSE(m.Step(base::Background()));
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(m.NextAttempt(), nb.Add(kDay * 60));
  ASSERT_TRUE(m.Status());
  EXPECT_EQ(m.Status()->NotAfter, nb.Add(kDay * 90));

  struct Case {
    std::string name;
    bool want;
  } cases[] = {{"app.d.test", true}, {"APP.D.Test", true}, {"app.d.test.", true},
               {"d.test", false},    {"a.b.d.test", false}, {"app.e.test", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(m.Covers(c.name), c.want) << c.name;
    EXPECT_EQ(bool(m.GetCertificate(Hello(c.name))), c.want) << c.name;
  }
  auto got = m.GetCertificate(Hello("app.d.test"));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->Chain.size(), 1u);
  EXPECT_EQ(m.GetCertificate(Hello("")).error().String(), "no certificate for this name");

  // Less than an hour left: held but not served.
  clock.SetNow(nb.Add(kDay * 90 - kHour - base::Second));
  EXPECT_TRUE(m.Covers("app.d.test"));
  clock.SetNow(nb.Add(kDay * 90 - kHour));
  EXPECT_FALSE(m.Covers("app.d.test"));
  EXPECT_EQ(m.GetCertificate(Hello("app.d.test")).error().String(), "no certificate for this name");
  EXPECT_FALSE(m.Status()->NotAfter.IsZero());

  // A new directory for the same domain: the held certificate stays in service, due at once.
  WriteFile(dir.path + "/state.json",
            R"({"domain":"d.test","issuer":"https://ca.invalid/dir","failures":0,)"
            R"("retry_at":"0001-01-01T00:00:00Z","error":""})");
  base::FakeClock atStart(nb);
  Manager moved;
  moved.Dir = dir.path;
  moved.Now = &atStart;
  moved.load("d.test");
  moved.Configure("d.test", "https://ca.invalid/dir");
  EXPECT_FALSE(moved.NextAttempt().IsZero());
  moved.Configure("d.test", "https://other.invalid/dir");
  EXPECT_TRUE(moved.NextAttempt().IsZero());
  EXPECT_TRUE(moved.Covers("app.d.test"));

  // A new domain drops the certificate that does not cover it; due at once.
  m.Configure("e.test", "https://ca.invalid/dir");
  EXPECT_FALSE(m.Covers("app.d.test"));
  EXPECT_TRUE(m.NextAttempt().IsZero());
  EXPECT_TRUE(m.Status()->NotAfter.IsZero());
}

// Two thirds of a lifetime too long for twice its nanoseconds in 64 bits still lies ahead.
TEST(Load, LongLifetimeDue) {
  TempDir dir;
  base::Time nb = base::Time::Unix(1800000000, 0);
  base::Time na = nb.Add(kDay * 365 * 200);
  WriteCert(dir.path, {"*.d.test"}, nb, na);
  Manager m;
  m.Dir = dir.path;
  m.load("d.test");
  m.Configure("d.test", "https://ca.invalid/dir");
  base::Duration life = na.Sub(nb);
  EXPECT_EQ(m.NextAttempt(), nb.Add(life / 3 * 2 + life % base::Duration(3) * 2 / 3));
}

// Broken or foreign files are ignored: every such directory leads to an issue at once.
TEST(Load, BadFilesIgnored) {
  base::Time nb = base::Now();
  struct Case {
    std::string what;
    std::function<void(const std::string&)> spoil;
  } cases[] = {
      {"no key", [](const std::string& d) { std::filesystem::remove(d + "/key.pem"); }},
      {"key not PEM", [](const std::string& d) { WriteFile(d + "/key.pem", "junk"); }},
      {"other key",
       [&](const std::string& d) {
         std::string keep = *base::ReadWholeFile(d + "/cert.pem");
         WriteCert(d, {"*.d.test"}, nb, nb.Add(kDay));
         WriteFile(d + "/cert.pem", keep);
       }},
      {"not the wildcard",
       [&](const std::string& d) { WriteCert(d, {"app.d.test"}, nb, nb.Add(kDay)); }},
      {"cert junk", [](const std::string& d) { WriteFile(d + "/cert.pem", "junk"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteCert(dir.path, {"*.d.test"}, nb, nb.Add(kDay));
    c.spoil(dir.path);
    Manager m;
    m.Dir = dir.path;
    m.load("d.test");
    m.Configure("d.test", "https://ca.invalid/dir");
    EXPECT_FALSE(m.Covers("app.d.test"));
    EXPECT_TRUE(m.NextAttempt().IsZero());
  }
}

// Failures: recorded in state.json (all keys, 0600 in 0700), logged once, reported, backed off;
// a state.json of another domain is ignored.
TEST(Step, FailureBacksOff) {
  TempDir dir;
  std::string d = dir.path + "/p1";
  base::FakeClock clock(base::Time::Unix(1800000000, 0));
  types::logger::testing::Capture logs;
  Manager m;
  m.Dir = d;
  m.Now = &clock;
  m.Logf = logs.Logf();
  int changes = 0;
  m.OnChange = [&] { ++changes; };
  std::filesystem::create_directories(d);
  WriteFile(d + "/state.json",
            R"({"domain":"other.test","issuer":"","failures":9,"retry_at":"2099-01-01T00:00:00Z","error":"x"})");
  m.Configure("d.test", "http://ca.test/dir");
  base::Error err = m.Step(base::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(), "the ACME directory must be an https:// URL");
  EXPECT_EQ(changes, 1);
  base::Duration wait = m.NextAttempt().Sub(clock.Now());
  EXPECT_GE(wait, kMin * 5);
  EXPECT_LE(wait, kMin * 5 + kMin / 2);
  auto lines = logs.Matching("certificate for *.d.test: the ACME directory must be an https:// URL "
                             "(next try in 5m");
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(m.Status()->Error, "the ACME directory must be an https:// URL");

  auto [rc, out] = Shell("jq -c '[.domain,.issuer,.failures,.error,(.retry_at|type)]' " + d +
                         "/state.json");
  EXPECT_EQ(out, R"(["d.test","",1,"the ACME directory must be an https:// URL","string"])" "\n");
  struct stat st{};
  ASSERT_EQ(stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((d + "/state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Not yet due: nothing happens; then the second failure doubles the wait.
  EXPECT_FALSE(m.Step(base::Background()));
  EXPECT_EQ(changes, 1);
  clock.SetNow(m.NextAttempt());
  EXPECT_TRUE(m.Step(base::Background()));
  EXPECT_EQ(changes, 2);
  wait = m.NextAttempt().Sub(clock.Now());
  EXPECT_GE(wait, kMin * 10);
  EXPECT_LE(wait, kMin * 11);

  // A new manager reads the record back: retry time and count survive.
  Manager again;
  again.Dir = d;
  again.Now = &clock;
  again.Configure("d.test", "http://ca.test/dir");
  EXPECT_EQ(again.NextAttempt(), base::Time());  // nothing loaded before the first Step
  EXPECT_FALSE(again.Step(base::Background()));
  EXPECT_EQ(again.NextAttempt(), m.NextAttempt());
}

// Answers a directory, nonces, and 429 rateLimited with a Retry-After of 3 hours to every POST.
struct RateLimited : base::http::RoundTripper {
  base::Result<base::http::Response> RoundTrip(base::http::Request& req) override {
    base::http::Response r;
    r.Header.Set("Replay-Nonce", "n");
    r.StatusCode = 200;
    std::string body;
    if (req.Method == "GET") {
      body = R"({"newNonce":"https://ca.test/n","newAccount":"https://ca.test/a",)"
             R"("newOrder":"https://ca.test/o"})";
    } else if (req.Method == "POST") {
      r.StatusCode = 429;
      r.Header.Set("Retry-After", "10800");
      body = R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"too many"})";
    }
    r.Body = base::http::BodyOf(body);
    return r;
  }
};

TEST(Step, RateLimitRetryAfter) {
  TempDir dir;
  base::FakeClock clock(base::Time::Unix(1800000000, 0));
  Manager m;
  m.Dir = dir.path;
  m.Now = &clock;
  m.HTTPClient = std::make_shared<base::http::Client>();
  m.HTTPClient->Transport = std::make_shared<RateLimited>();
  m.Configure("d.test", "https://ca.test/dir");
  base::Error err = m.Step(base::Background());
  EXPECT_EQ(err.String(),
            "ACME account: 429 urn:ietf:params:acme:error:rateLimited: too many");
  EXPECT_EQ(m.NextAttempt().Sub(clock.Now()), kHour * 3);
  // The account key of that directory was made and is kept.
  auto [rc, out] = Shell("ls " + dir.path + " | grep -c '^account-[0-9a-f]\\{12\\}\\.key$'");
  EXPECT_EQ(out, "1\n");
}

// Run wakes on a changed configuration at once, not on the same one, and ends with its context.
TEST(Run, WakesOnChange) {
  TempDir dir;
  base::FakeClock clock(base::Time::Unix(1800000000, 0));
  Manager m;
  m.Dir = dir.path;
  m.Now = &clock;
  std::atomic<int> changes = 0;
  m.OnChange = [&] { ++changes; };
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread t([&, ctx = ctx] { m.Run(ctx); });
  ASSERT_TRUE(clock.BlockUntil(1));  // idle: waiting an hour
  m.Configure("d.test", "http://ca.test/dir");
  ASSERT_TRUE(testing::nettest::Eventually([&] { return changes == 1; }, base::Second * 10));
  ASSERT_TRUE(clock.BlockUntil(1));
  m.Configure("d.test", "http://ca.test/dir");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(changes, 1);
  // The timer fires at the retry time, at most an hour ahead.
  clock.Advance(kMin * 6);
  ASSERT_TRUE(testing::nettest::Eventually([&] { return changes == 2; }, base::Second * 10));
  cancel();
  t.join();
}

// ---- against pebble through the test Panel ----

class PanelChallenger : public Challenger {
 public:
  explicit PanelChallenger(bwconfig::Client c) : c_(std::move(c)) {}
  base::Error SetACMEChallenge(const base::Context& ctx, std::string_view v) override {
    ++sets;
    return c_.SetACMEChallenge(ctx, v);
  }
  base::Error ClearACMEChallenge(const base::Context& ctx) override {
    ++clears;
    return c_.ClearACMEChallenge(ctx);
  }
  std::atomic<int> sets = 0, clears = 0;

 private:
  bwconfig::Client c_;
};

class Pebble : public ::testing::TestWithParam<std::map<std::string, std::string>> {
 protected:
  void SetUp() override {
    if (auto why = testing::pebble::Missing(); !why.empty()) GTEST_SKIP() << why;
    auto ca = testing::pebble::Start(dir_.path, GetParam());
    ASSERT_TRUE(ca) << ca.error().String();
    ca_ = std::move(*ca);
    testing::panel::Options o;
    o.ChallTestSrv = ca_->ChallTestSrv;
    panel_ = std::make_unique<testing::panel::Server>(o);
    auto url = panel_->ListenHTTP("127.0.0.1:0");
    ASSERT_TRUE(url);
    panel_->SetConfig("", R"({"https":{"domain":"d.test","acme_directory":")" +
                              ca_->DirectoryURL + R"("}})");
    panel_->AddJoinKey("jk");
    bwconfig::Client c{*url, "", nullptr, nullptr};
    auto creds = c.Join(base::Background(), "jk", "dev", "windows", "1", "", "", std::nullopt);
    ASSERT_TRUE(creds) << creds.error().String();
    c.Token = creds->device_token;
    chal_ = std::make_shared<PanelChallenger>(c);
  }
  TempDir dir_;
  std::unique_ptr<testing::pebble::CA> ca_;
  std::unique_ptr<testing::panel::Server> panel_;
  std::shared_ptr<PanelChallenger> chal_;
};

// Issues *.d.test with the record published through the Panel; the files hold what openssl
// accepts; renewal at two thirds reuses the valid authorization when the CA keeps it.
TEST_P(Pebble, IssuesAndRenews) {
  std::string d = dir_.path + "/https/p1";
  base::FakeClock clock(base::Now());
  types::logger::testing::Capture logs;
  Manager m;
  m.Dir = d;
  m.Challenger = chal_;
  m.Now = &clock;
  m.Logf = logs.Logf();
  m.Configure("d.test", ca_->DirectoryURL);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Second * 120);
  base::Error err;
  for (int i = 0; i < 6; ++i) {  // nonce rejections may use up an attempt's repeats
    err = m.Step(ctx);
    if (!err) break;
    clock.SetNow(m.NextAttempt());
  }
  ASSERT_FALSE(err) << err.String() << "\n" << ca_->Output();
  EXPECT_GE(chal_->sets, 1);
  EXPECT_EQ(chal_->sets, chal_->clears);
  EXPECT_EQ(panel_->Challenge(), std::nullopt);
  EXPECT_TRUE(m.Covers("app.d.test"));
  auto st = m.Status();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Error, "");
  EXPECT_EQ(logs.Matching("certificate for *.d.test until ").size(), 1u);

  auto [rc, out] = Shell("cd " + d + " && jq -c '[.domain,.issuer,.failures,.retry_at,.error]' "
                         "state.json && openssl ec -check -noout -in key.pem 2>&1 && "
                         "openssl ec -check -noout -in account-*.key 2>&1 && "
                         "head -1 key.pem && ls -a | grep -c '^\\.key\\|^\\.cert\\|^\\.state'");
  EXPECT_EQ(out, R"(["d.test",")" + ca_->DirectoryURL +
                     R"(",0,"0001-01-01T00:00:00Z",""])" "\nread EC key\nEC Key valid.\nread EC key\nEC Key valid.\n"
                     "-----BEGIN EC PRIVATE KEY-----\n0\n");
  auto root = ca_->Root();
  ASSERT_TRUE(root);
  WriteFile(dir_.path + "/root.pem", *root);
  auto [vrc, vout] = Shell("cd " + d + " && csplit -s -z -f part cert.pem "
                           "'/-----BEGIN CERTIFICATE-----/' '{*}' && cat part0[1-9] > inter.pem "
                           "&& openssl verify -CAfile ../../root.pem -untrusted inter.pem "
                           "-verify_hostname app.d.test part00; rm -f part* inter.pem");
  EXPECT_EQ(vrc, 0) << vout;

  // The next manager of the profile finds the files and is not due before two thirds.
  Manager next;
  next.Dir = d;
  next.Challenger = chal_;
  next.Now = &clock;
  next.Configure("d.test", ca_->DirectoryURL);
  int sets = chal_->sets;
  EXPECT_FALSE(next.Step(ctx));
  EXPECT_EQ(chal_->sets, sets);
  base::Time due = next.NextAttempt();
  EXPECT_FALSE(due.IsZero());
  std::string leaf = (*next.GetCertificate(Hello("app.d.test")))->Chain[0];
  EXPECT_GT(due.Sub(clock.Now()), base::Duration());
  clock.SetNow(due);
  for (int i = 0; i < 6; ++i) {
    err = next.Step(ctx);
    if (!err) break;
    clock.SetNow(next.NextAttempt());
  }
  ASSERT_FALSE(err) << err.String();
  EXPECT_NE((*next.GetCertificate(Hello("app.d.test")))->Chain[0], leaf);
  if (GetParam().contains("PEBBLE_AUTHZREUSE")) {
    EXPECT_EQ(chal_->sets, sets);  // the valid authorization is reused: nothing published
  }
  cancel();
}

INSTANTIATE_TEST_SUITE_P(
    CA, Pebble,
    ::testing::Values(std::map<std::string, std::string>{{"PEBBLE_AUTHZREUSE", "100"}},
                      std::map<std::string, std::string>{{"PEBBLE_WFE_NONCEREJECT", "50"}}));

}  // namespace
}  // namespace panel::svccert
