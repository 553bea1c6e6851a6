/*
 * Exercises the configurations against real openssl s_server processes on loopback, using
 * certificates generated with the openssl command, which must be installed. One set of
 * certificates serves the whole fixture, while each test gets its own tracker, captured log lines
 * and empty root sets. A test then trusts chosen roots, dials, and checks the handshake error, the
 * log lines and the tracker's state. The last test also captures traffic and decrypts it with the
 * key log when it runs as root with tshark present.
 */
#include "net/tlsdial/tlsdial.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdlib>
#include <mutex>

#include "base/crypto/sha.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/tls/testutil_test.h"
#include "base/tls/x509.h"
#include "envknob/envknob.h"
#include "net/bakedroots/bakedroots.h"
#include "net/dnscache/testutil_test.h"
#include "net/tlsdial/blockblame/blockblame.h"
#include "testing/tmpdir.h"
#include "util/eventbus/bus.h"

namespace net::tlsdial {
namespace {

using base::tls::CertPool;
using base::tls::testing::Proc;
using base::tls::testing::ReadFile;
using ::testing::HasSubstr;

// Runs a shell command; fails the test when it does not succeed.
void Sh(const std::string& cmd) {
  // A failed assertion returns only from this helper, so the calling test or constructor goes on
  // and may report follow-up failures.
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << cmd;
}

// Chains made with openssl: a root with an intermediate, appliance roots, self-signed leaves.
class Certs {
 public:
  Certs() {
    ::testing::TmpName tmpl("tlsdial-test-XXXXXX");
    dir_ = mkdtemp(tmpl);
    // Order matters: Issue signs with the .pem and .key files of its issuer, so each root or
    // intermediate is made before what it signs.
    Root("root", "/CN=Dial Test Root/O=Dial Test");
    Issue("inter", "root", "/CN=Dial Test Intermediate", true);
    Issue("leaf", "inter", "/CN=localhost", false);
    // The appliance leaves carry the plain subject localhost; only the issuer points to the maker.
    Root("forti", "/CN=FortiGate CA/O=Fortinet");
    Issue("fortileaf", "forti", "/CN=localhost", false);
    Root("cisco", "/CN=Edge/O=CISCO SYSTEMS");
    Issue("ciscoleaf", "cisco", "/CN=localhost", false);
    SelfSigned("self", "/CN=localhost/O=Intercept", "1");
    SelfSigned("varukey", "/CN=varukey-test", "1");
    SelfSigned("other", "/CN=other.test", "1");
    Cat("leaf-chain", {"leaf", "inter"});
  }
  ~Certs() { std::system(("rm -rf " + dir_).c_str()); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string PEM(const std::string& name) const { return ReadFile(Path(name) + ".pem"); }
  CertPool Pool(const std::string& name) const {
    // An unreadable PEM is recorded as a failure and gives an empty pool, so the test continues
    // with no roots instead of dereferencing an error.
    auto p = CertPool::FromPEM(PEM(name));
    EXPECT_TRUE(p) << name;
    return p ? *p : CertPool();
  }
  std::string DER(const std::string& name) const {
    auto d = base::tls::ParseCertificatesPEM(PEM(name));
    return d && !d->empty() ? d->front() : std::string();
  }
  // A self-signed leaf for localhost valid for days (negative: expired since).
  void SelfSigned(const std::string& name, const std::string& subj, const std::string& days) {
    // The alternative names are the same whatever the subject, so a certificate with the subject
    // other.test is also valid for localhost.
    Sh(
        base::Sprintf("cd %s && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                      "-nodes -keyout %s.key -out %s.pem -subj '%s' -days %s "
                      "-addext subjectAltName=DNS:localhost,DNS:a.test,DNS:b.test",
                      dir_, name, name, subj, days));
  }
  // An expired self-signed localhost certificate (through openssl ca, which takes end dates).
  void Expired(const std::string& name) {
    // The SAN sits in the request, and copy_extensions=copy carries it into the certificate.
    // Without it the hostname check, which runs before the date check, would fail first and the
    // expiry would go untested. The end date 20200201000000Z is the one the hash test expects to
    // read as 2020-02-01 00:00:00.
    Sh(base::Sprintf(
        "cd %s && mkdir -p ca-%s && touch ca-%s/index && echo 01 > ca-%s/serial && "
        "printf '[ca]\\ndefault_ca=c\\n[c]\\ndatabase=ca-%s/index\\nserial=ca-%s/serial\\n"
        "new_certs_dir=ca-%s\\ndefault_md=sha256\\npolicy=p\\nunique_subject=no\\n"
        "copy_extensions=copy\\n[p]\\ncommonName=supplied\\n' > ca-%s.cnf && "
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout %s.key "
        "-out %s.csr -subj /CN=localhost -addext subjectAltName=DNS:localhost && "
        "openssl ca -batch -config ca-%s.cnf -selfsign -keyfile %s.key -in %s.csr -out %s.pem "
        "-startdate 20200101000000Z -enddate 20200201000000Z -notext",
        dir_, name, name, name, name, name, name, name, name, name, name, name, name, name));
  }

 private:
  void Root(const std::string& name, const std::string& subj) {
    Sh(
        base::Sprintf("cd %s && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                      "-nodes -keyout %s.key -out %s.pem -subj '%s' -days 30 "
                      "-addext basicConstraints=critical,CA:true",
                      dir_, name, name, subj));
  }
  void Issue(const std::string& name, const std::string& ca, const std::string& subj, bool isCA) {
    // An intermediate needs CA:true for its signatures to be accepted in a chain. Leaves list
    // three names, so one server can be dialled under several names that all match.
    std::string ext = isCA ? "basicConstraints=critical,CA:true"
                           : "subjectAltName=DNS:localhost,DNS:a.test,DNS:b.test";
    Sh(
        base::Sprintf("cd %s && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                      "-keyout %s.key -out %s.csr -subj '%s' && printf '%s\\n' > %s.ext && "
                      "openssl x509 -req -in %s.csr -CA %s.pem -CAkey %s.key -CAcreateserial "
                      "-days 30 -extfile %s.ext -out %s.pem",
                      dir_, name, name, subj, ext, name, name, ca, ca, name, name));
  }
  void Cat(const std::string& name, const std::vector<std::string>& parts) {
    std::string cmd = "cd " + dir_ + " && cat";
    for (const auto& p : parts) cmd += " " + p + ".pem";
    Sh(cmd + " > " + name + ".pem");
  }
  std::string dir_;
};

// openssl s_server on a loopback port presenting cert (with the extra certificates of chain).
class Server {
 public:
  // The chain file matters for a leaf issued by the intermediate: the pools hold only the root, so
  // the client can build a path only if the server sends the intermediate too.
  Server(const Certs& certs, const std::string& cert, const std::string& chain = "")
      : port_(net::dnscache::testing::FreePort()) {
    // With -www the server answers an HTTP request with a status page, which gives the key-log
    // test something to read.
    std::vector<std::string> argv = {"openssl", "s_server",
                                     "-accept", base::Sprintf("127.0.0.1:%d", port_),
                                     "-cert",   certs.Path(cert) + ".pem",
                                     "-key",    certs.Path(cert) + ".key",
                                     "-www"};
    if (!chain.empty()) {
      argv.push_back("-cert_chain");
      argv.push_back(certs.Path(chain) + ".pem");
    }
    proc_ = std::make_unique<Proc>(argv);
    // s_server prints ACCEPT once it listens; waiting for it keeps the first dial from being
    // refused.
    std::string out = proc_->WaitFor("ACCEPT", 10 * base::Second);
    EXPECT_THAT(out, HasSubstr("ACCEPT"));
  }
  std::string Addr() const { return base::Sprintf("127.0.0.1:%d", port_); }

 private:
  int port_;
  std::unique_ptr<Proc> proc_;
};

// Dials the server with cfg for name; the handshake's error.
base::Error Dial(const Server& s, base::tls::Config cfg, const std::string& name) {
  // The name only fills a gap: a configuration that already has a ServerName keeps it. cfg is a
  // copy, so the caller's stays unchanged.
  if (cfg.ServerName.empty()) cfg.ServerName = name;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10 * base::Second);
  auto c = base::tls::Dial(ctx, "tcp", s.Addr(), std::move(cfg));
  cancel();
  return c ? nullptr : c.error();
}

// Fixture that isolates the package's process-wide state for each test. The certificates are
// costly to make and are therefore created once per suite; tests may add files to their directory.
class TLSDial : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new Certs(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    // The lambda captures this fixture, so TearDown has to replace it before the object goes away.
    SetLogfForTest([this](std::string_view format, std::span<const types::logger::Arg> args) {
      std::lock_guard lk(mu_);
      logs_.push_back(types::logger::FormatLine(format, args));
    });
    // An empty pool, not nullopt: nullopt would bring in the roots of the machine running the
    // test.
    SetSystemRootsForTest(CertPool());
    bakedroots::ResetForTest(nullptr);
    // The set of logged names outlives a test. Several tests fail for localhost, and without the
    // reset only the first of them would see a failure line.
    ResetLoggedNamesForTest();
    bus_ = util::eventbus::New();
    ht_ = health::NewTracker(bus_);
  }
  void TearDown() override {
    // The tracker was built on the bus, so it is released before the bus is closed.
    ht_.reset();
    bus_->Close();
    SetSystemRootsForTest(std::nullopt);
    bakedroots::ResetForTest(nullptr);
    SetLogfForTest(types::logger::Logf());
  }
  std::vector<std::string> Logs() {
    std::lock_guard lk(mu_);
    return logs_;
  }
  int CountLogs(const std::string& sub) {
    int n = 0;
    // Adds one for each line that contains sub, however often it occurs within that line.
    for (const auto& l : Logs()) n += l.find(sub) != std::string::npos;
    return n;
  }
  // The text of the tracker's TLS connection warning, empty when there is none.
  std::string TLSWarning() {
    // A running node in its map poll: the state in which the tracker reports TLS errors.
    ht_->SetVAVState("Running", true);
    ht_->GotStreamedMapResponse();
    ht_->SetAnyInterfaceUp(true);
    auto st = ht_->CurrentState();
    if (!st.Warnings || !st.Warnings->contains("tls-connection-failed")) return "";
    return st.Warnings->at("tls-connection-failed").Text;
  }

  static Certs* certs_;
  std::shared_ptr<util::eventbus::Bus> bus_;
  std::shared_ptr<health::Tracker> ht_;
  std::mutex mu_;                  // guards logs_
  std::vector<std::string> logs_;  // lines of the package logger
};
Certs* TLSDial::certs_ = nullptr;

// The three root sources, each alone: system, the base's extra roots, the built-in roots.
TEST_F(TLSDial, EachRootSourceAloneVerifies) {
  Server s(*certs_, "leaf", "inter");
  // The case without roots has to stay last: captured lines are not cleared between cases, so its
  // failure line would break the expected count of 0 in a case after it.
  struct Case {
    const char* name;
    bool sys, extra, baked;
  } cases[] = {{"system", true, false, false},
               {"extra", false, true, false},
               {"baked", false, false, true},
               {"none", false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetLoggedNamesForTest();
    SetSystemRootsForTest(c.sys ? certs_->Pool("root") : CertPool());
    CertPool rootPool = certs_->Pool("root");
    bakedroots::ResetForTest(c.baked ? &rootPool : nullptr);
    base::tls::Config base;
    if (c.extra) base.RootCAs = certs_->Pool("root");
    base::tls::Config cfg = Config(ht_.get(), &base);
    // The roots have moved into the hook, so the configuration itself no longer shows them.
    EXPECT_FALSE(cfg.RootCAs.has_value());
    EXPECT_TRUE(base.RootCAs.has_value() == c.extra);  // the base is not changed
    base::Error err = Dial(s, cfg, "localhost");
    bool want = c.sys || c.extra || c.baked;
    EXPECT_EQ(!err, want) << (err ? err.String() : "ok");
    EXPECT_EQ(CountLogs("tlsdial: error: server cert for \"localhost\" failed"), want ? 0 : 1);
    // Holds in the failing case too, because the issuer Dial Test Intermediate matches no known
    // appliance.
    EXPECT_FALSE(ht_->IsUnhealthy(mitmBlockWarnable));
  }
}

// A name that fails everywhere logs its line once; the line mentions extra roots exactly when
// the base had them; the handshake fails with the system-roots error.
TEST_F(TLSDial, FailureLoggedOncePerName) {
  // Both names are in the leaf's certificate, so these failures come from the missing root and not
  // from the name. Two names are needed because the logged set ignores the configuration: with one
  // name, the second wording would be suppressed by the first.
  Server s(*certs_, "leaf", "inter");
  base::tls::Config withExtra;
  withExtra.RootCAs = certs_->Pool("forti");  // extra roots that do not help
  for (int i = 0; i < 2; i++) {
    base::Error err = Dial(s, Config(ht_.get(), nullptr), "a.test");
    ASSERT_TRUE(err);
    EXPECT_THAT(err.String(), HasSubstr("x509: unable to get local issuer certificate"));
    EXPECT_TRUE(Dial(s, Config(ht_.get(), &withExtra), "b.test"));
  }
  EXPECT_EQ(CountLogs("\"a.test\" failed both system roots & Let's Encrypt root validation"), 1);
  EXPECT_EQ(CountLogs("\"b.test\" failed system roots, extra roots & Let's Encrypt root"), 1);
  // Four dials, two lines: the second round for each name adds nothing.
  EXPECT_EQ(CountLogs("tlsdial: error:"), 2);
  // A wrong name fails even with the right root.
  SetSystemRootsForTest(certs_->Pool("root"));
  // The chain is now trusted, but wrong.test is not among the leaf's alternative names.
  EXPECT_TRUE(Dial(s, Config(ht_.get(), nullptr), "wrong.test"));
}

// An appliance's certificate raises the warning with its maker; a later good handshake through
// another configuration clears it. Without a tracker nothing changes.
TEST_F(TLSDial, InterceptingApplianceNamed) {
  {
    Server forti(*certs_, "fortileaf");
    // Without a tracker the handshake fails as usual but reports nothing, so the appliance line is
    // logged once in total, by the dial with a tracker.
    EXPECT_TRUE(Dial(forti, Config(nullptr, nullptr), "localhost"));
    EXPECT_FALSE(ht_->IsUnhealthy(mitmBlockWarnable));
    EXPECT_TRUE(Dial(forti, Config(ht_.get(), nullptr), "localhost"));
  }
  ASSERT_TRUE(ht_->IsUnhealthy(mitmBlockWarnable));
  auto st = ht_->CurrentState();
  ASSERT_TRUE(st.Warnings && st.Warnings->contains("blockblame-mitm-detected"));
  EXPECT_EQ(st.Warnings->at("blockblame-mitm-detected").Text,
            "Network equipment from \"Fortinet\" may be blocking Larkspire traffic on this "
            "network. Connect to another network, or contact your network administrator for "
            "assistance.");
  EXPECT_EQ(CountLogs("looks like \"Fortinet\" equipment"), 1);
  {
    Server cisco(*certs_, "ciscoleaf");  // issuer organisation in capitals
    EXPECT_TRUE(Dial(cisco, Config(ht_.get(), nullptr), "localhost"));
    EXPECT_EQ(CountLogs("looks like \"Cisco\" equipment"), 1);
  }
  // The warning lives in the tracker, not in a configuration, so a success through a freshly made
  // one clears it.
  SetSystemRootsForTest(certs_->Pool("root"));
  Server good(*certs_, "leaf", "inter");
  EXPECT_FALSE(Dial(good, Config(ht_.get(), nullptr), "localhost"));
  EXPECT_FALSE(ht_->IsUnhealthy(mitmBlockWarnable));
}

// A self-signed leaf that chains to nothing is recorded as an intercepted connection; one that
// verifies all the same is only logged, and the name's error is cleared.
TEST_F(TLSDial, SelfSignedLeaf) {
  Server s(*certs_, "self");
  EXPECT_TRUE(Dial(s, Config(ht_.get(), nullptr), "localhost"));
  // The issuer text lists the name parts in reverse: the subject was given as CN=localhost, then
  // O=Intercept.
  EXPECT_THAT(TLSWarning(), HasSubstr("likely intercepted connection; certificate is self-signed "
                                      "by O=Intercept,CN=localhost"));
  // Trusting the leaf itself makes the same certificate verify, which leads to the branch that
  // clears the error and logs a warning.
  SetSystemRootsForTest(certs_->Pool("self"));
  EXPECT_FALSE(Dial(s, Config(ht_.get(), nullptr), "localhost"));
  EXPECT_EQ(TLSWarning(), "");
  // The count stays at one because the earlier, failed dial recorded an error instead of logging
  // this line.
  EXPECT_EQ(CountLogs("tlsdial: warning: server cert for \"localhost\" passed x509 validation but "
                      "is self-signed by \"O=Intercept,CN=localhost\""),
            1);
}

// The debug knob logs every attempt, also after the system roots succeeded.
TEST_F(TLSDial, DebugKnobLogsEachAttempt) {
  // Takes effect without a restart because the hook calls the knob at each verification.
  envknob::Setenv("LK_DEBUG_TLS_DIAL", "true");
  SetSystemRootsForTest(certs_->Pool("root"));
  Server s(*certs_, "leaf", "inter");
  // The built-in roots fail here, yet the dial succeeds: once the system roots have accepted the
  // chain, the later attempt is only logged.
  EXPECT_FALSE(Dial(s, Config(ht_.get(), nullptr), "localhost"));
  // Switched off again for the tests that follow; in debug mode the once-per-name failure line is
  // not written.
  envknob::Setenv("LK_DEBUG_TLS_DIAL", "");
  // No line for extra roots is expected, as the configuration was made without a base. A
  // successful attempt prints its null error as <nil>.
  EXPECT_EQ(CountLogs("tlsdial(sys \"localhost\"): <nil>"), 1);
  EXPECT_EQ(CountLogs("tlsdial(bake \"localhost\"): x509:"), 1);
}

// Covers the three outcomes: equal names leave the configuration alone, an empty name is filled
// in, and a different name installs the peer-certificate hook.
TEST_F(TLSDial, ExpectedCertName) {
  base::tls::Config same;
  same.ServerName = "relay.test";
  SetConfigExpectedCert(same, "relay.test");
  EXPECT_FALSE(same.InsecureSkipVerify);
  EXPECT_FALSE(same.VerifyPeerCertificate);
  base::tls::Config empty;
  SetConfigExpectedCert(empty, "relay.test");
  EXPECT_EQ(empty.ServerName, "relay.test");
  EXPECT_FALSE(empty.VerifyPeerCertificate);

  // Dialled as "10.0.0.1.relay.test", the certificate names localhost.
  Server s(*certs_, "leaf", "inter");
  // The leaf lists localhost but not other.test, so the pair shows that the expected name is
  // checked and the dialled one is not. The root is present only in RootCAs, so the success also
  // shows that the hook consults the configuration's own roots.
  for (const char* expected : {"localhost", "other.test"}) {
    SCOPED_TRACE(expected);
    base::tls::Config base;
    base.RootCAs = certs_->Pool("root");
    base.ServerName = "10.0.0.1.relay.test";
    SetConfigExpectedCert(base, expected);
    EXPECT_FALSE(base.RootCAs.has_value());
    base::Error err = Dial(s, base, "");
    EXPECT_EQ(!err, std::string(expected) == "localhost") << (err ? err.String() : "ok");
  }
}

TEST_F(TLSDial, ExpectedCertHash) {
  // Made here because no other test needs it.
  certs_->Expired("expired");
  // Uses the same hash and encoding functions as the hook, so the pin has the same letter case as
  // the value it is compared with.
  auto hash = [&](const std::string& name) {
    std::string der = certs_->DER(name);
    return base::HexEncode(base::crypto::Sha256Sum(
        std::span(reinterpret_cast<const uint8_t*>(der.data()), der.size())));
  };
  // Each failing row passes the checks that come before the one it names. With two certificates,
  // self matches the pin and is accepted, then other is refused as a second one before its hash is
  // looked at. In the wrong-hash row the pin is that of other while self is presented. None of
  // these certificates is in a root pool, so acceptance rests on the hook alone.
  struct Case {
    const char* name;
    const char* cert;
    const char* chain;  // extra certificates sent
    const char* pinned;
    const char* serverName;
    const char* wantErr;  // empty: accepted
  } cases[] = {
      {"pinned alone", "self", "", "self", "localhost", ""},
      {"pinned with varukey", "self", "varukey", "self", "localhost", ""},
      {"pinned, no name check", "self", "", "self", "", ""},
      {"two non-varukey", "self", "other", "self", "localhost",
       "unexpected multiple certs presented"},
      {"wrong hash", "self", "", "other", "localhost",
       "cert hash does not match expected cert hash"},
      {"only varukey", "varukey", "", "self", "localhost", "expected cert not presented"},
      {"wrong name", "self", "", "self", "nope.test",
       "cert does not match server name \"nope.test\": x509: certificate is not valid for "
       "nope.test"},
      {"expired", "expired", "", "expired", "localhost", "cert expired 2020-02-01 00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s(*certs_, c.cert, c.chain);
    base::tls::Config cfg;
    cfg.ServerName = c.serverName;
    SetConfigExpectedCertHash(cfg, hash(c.pinned));
    base::Error err = [&]() -> base::Error {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), 10 * base::Second);
      base::tls::Config dialCfg = cfg;
      if (dialCfg.ServerName.empty()) {
        // No name to check: the hash alone decides. The connection layer needs a name or
        // InsecureSkipVerify, which the hash check already set.
        EXPECT_TRUE(dialCfg.InsecureSkipVerify);
      }
      auto conn = base::tls::Dial(ctx, "tcp", s.Addr(), dialCfg);
      return conn ? nullptr : conn.error();
    }();
    // An empty expected error means the handshake must succeed.
    if (*c.wantErr == 0) {
      EXPECT_FALSE(err) << err.String();
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.String(), HasSubstr(c.wantErr));
    }
  }
}

// Needs neither certificates nor the fixture: the refusal comes before the hash is used, so the
// short value 00 is never compared. EXPECT_DEATH runs the call in a child process, since it ends
// the process.
TEST(TLSDialDeathTest, HashRefusesExistingPeerHook) {
  base::tls::Config cfg;
  cfg.VerifyPeerCertificate = [](const auto&, const auto&) { return base::Error(); };
  EXPECT_DEATH(SetConfigExpectedCertHash(cfg, "00"), "refusing to override");
}

// The count includes the two dot entries and the descriptor of the listing itself. These are the
// same on each call, so only the difference between two counts means something.
int OpenFDs() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

// The key-log file is opened once however many configurations are made, and tshark decrypts a
// captured session with its lines.
TEST_F(TLSDial, KeyLogFileOpenedOnceAndDecrypts) {
  SetSystemRootsForTest(certs_->Pool("root"));
  std::string keys = certs_->Path("keylog.txt");
  setenv("SSLKEYLOGFILE", keys.c_str(), 1);
  std::vector<base::tls::Config> cfgs;
  // The first configuration opens the file before the baseline count. Keeping it in cfgs keeps the
  // file in use; if it were dropped, the next call would open the file again.
  cfgs.push_back(Config(ht_.get(), nullptr));
  int fds = OpenFDs();
  for (int i = 0; i < 20; i++) cfgs.push_back(Config(ht_.get(), nullptr));
  EXPECT_EQ(OpenFDs(), fds);
  EXPECT_EQ(CountLogs("WARNING: writing to SSLKEYLOGFILE " + keys), 1);
  // The writers are already bound to their configurations, so key logging continues below while
  // later configurations are made without it.
  unsetenv("SSLKEYLOGFILE");

  Server s(*certs_, "leaf", "inter");
  std::string pcap = certs_->Path("session.pcap");
  std::string port = s.Addr().substr(s.Addr().rfind(':') + 1);
  bool canCapture = std::system("command -v tshark >/dev/null") == 0 && geteuid() == 0;
  pid_t cap = -1;
  if (canCapture) {
    cap = fork();
    if (cap == 0) {
      // The child's output goes to /dev/null to keep dumpcap's messages out of the test output.
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execlp("dumpcap", "dumpcap", "-q", "-i", "lo", "-f", ("tcp port " + port).c_str(), "-w",
             pcap.c_str(), static_cast<char*>(nullptr));
      // Reached only if dumpcap could not be started; _exit ends the child without running the
      // test program's exit handlers.
      _exit(127);
    }
    // dumpcap creates the file once it captures.
    for (int i = 0; i < 100 && access(pcap.c_str(), F_OK) != 0; i++) usleep(50000);
  }
  {
    // Uses the last of the 21 configurations, which never opened the file itself, to show that the
    // shared descriptor works.
    base::tls::Config cfg = cfgs.back();
    cfg.ServerName = "localhost";
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10 * base::Second);
    auto conn = base::tls::Dial(ctx, "tcp", s.Addr(), cfg);
    ASSERT_TRUE(conn) << conn.error().String();
    // The path is a marker to look for in the decrypted capture.
    std::string req = "GET /keylog-secret-path HTTP/1.0\r\n\r\n";
    auto w = (*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
    ASSERT_FALSE(w.err) << w.err.String();
    uint8_t buf[512];
    // Waiting for the reply ensures that the request has reached the server before the capture is
    // stopped.
    auto r = (*conn)->Read(std::span(buf, sizeof buf));
    EXPECT_GT(r.n, 0u);
  }
  std::string lines = ReadFile(keys);
  // These labels belong to TLS 1.3, which logs separate handshake and application secrets; TLS 1.2
  // would write CLIENT_RANDOM lines.
  EXPECT_THAT(lines, HasSubstr("CLIENT_HANDSHAKE_TRAFFIC_SECRET "));
  EXPECT_THAT(lines, HasSubstr("CLIENT_TRAFFIC_SECRET_0 "));
  // The skip comes after the key-log assertions, so those are checked on machines that cannot
  // capture as well.
  if (!canCapture) GTEST_SKIP() << "capturing on loopback needs root and tshark";
  // A failed fork returns -1, and kill with -1 would signal every process the user may signal.
  ASSERT_GT(cap, 0);
  // Gives dumpcap time to receive the last packets from the kernel.
  usleep(300000);
  kill(cap, SIGTERM);  // dumpcap writes out what it saw and exits
  // Waiting for the exit means that the capture file is complete before tshark reads it.
  waitpid(cap, nullptr, 0);
  auto [rc, out] = [&] {
    // The port is picked at run time, so tshark has to be told that it carries TLS. The filter
    // then prints only the URIs of the HTTP requests it could decrypt, and error text is merged in
    // so that it shows in a failed match.
    std::string cmd = base::Sprintf(
        "tshark -r %s -o tls.keylog_file:%s -o tls.desegment_ssl_records:TRUE "
        "-d tcp.port==%s,tls -Y http.request -T fields -e http.request.uri 2>&1",
        pcap, keys, port);
    FILE* f = popen(cmd.c_str(), "r");
    std::string text;
    char b[256];
    while (size_t k = fread(b, 1, sizeof b, f)) text.append(b, k);
    // The loop has read to the end of the output, so pclose only collects the exit status, which
    // is zero when tshark succeeded.
    return std::pair<int, std::string>(pclose(f), text);
  }();
  EXPECT_EQ(rc, 0);
  EXPECT_THAT(out, HasSubstr("/keylog-secret-path"));
}

}  // namespace
}  // namespace net::tlsdial
