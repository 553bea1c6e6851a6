// openssl s_server as a VARU node: the node's TLS settings (names, pinned hashes) and the
// fast start's TLS 1.3 condition, seen through what a -www server answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "health/tracker.h"
#include "util/eventbus/bus.h"
#include "varu/varuhttp/testutil_test.h"

namespace varu::varuhttp::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class SServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new Certs();
    // A self-signed localhost certificate for pinning.
    Sh(base::Sprintf(
        "cd %s && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-keyout self.key -out self.pem -subj /CN=localhost -days 2 "
        "-addext subjectAltName=DNS:localhost >/dev/null 2>&1",
        certs_->dir));
    selfHash_ = new std::string(net::dnscache::testing::Output(base::Sprintf(
        "openssl x509 -in %s/self.pem -outform der | sha256sum | cut -c1-64", certs_->dir)));
    while (!selfHash_->empty() && selfHash_->back() == '\n') selfHash_->pop_back();
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete selfHash_;
  }

  // openssl s_server -www on a free loopback port with the given extra arguments.
  std::unique_ptr<Proc> SServer(int port, std::vector<std::string> args) {
    std::vector<std::string> argv = {"openssl", "s_server", "-accept",
                                     base::Sprintf("127.0.0.1:%d", port), "-www"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = std::make_unique<Proc>(argv);
    EXPECT_THAT(p->WaitFor("ACCEPT"), HasSubstr("ACCEPT"));
    return p;
  }
  std::vector<std::string> Leaf(bool withMeta) {
    std::vector<std::string> a = {"-cert", certs_->files.CertFile, "-key", certs_->files.KeyFile};
    if (withMeta) {
      a.push_back("-cert_chain");
      a.push_back(certs_->files.MetaFile);
    }
    return a;
  }

  static Certs* certs_;
  static std::string* selfHash_;
};
Certs* SServerTest::certs_ = nullptr;
std::string* SServerTest::selfHash_ = nullptr;

// A node whose certificate does not name it fails verification; when that certificate is
// self-signed, the tracker's TLS warning names the node.
TEST_F(SServerTest, WrongNameFailsWithHealthWarning) {
  for (bool self : {false, true}) {
    SCOPED_TRACE(self ? "self-signed" : "test CA");
    int port = FreePort();
    auto s = SServer(port, self ? std::vector<std::string>{"-cert", certs_->dir + "/self.pem",
                                                           "-key", certs_->dir + "/self.key"}
                                : Leaf(false));
    auto bus = util::eventbus::New();
    auto ht = health::NewTracker(bus);
    auto c = NewTestClient(*certs_, Region({Node("n", port, "wrong.test")}));
    c->HealthTracker = ht.get();
    base::Error err = c->Connect(base::Background());
    EXPECT_THAT(err.String(), HasSubstr("connect to region 1 (tst): x509: "));
    ht->SetVAVState("Running", true);
    ht->GotStreamedMapResponse();
    ht->SetAnyInterfaceUp(true);
    auto st = ht->CurrentState();
    bool warned = st.Warnings && st.Warnings->contains("tls-connection-failed");
    EXPECT_EQ(warned, self);
    if (warned) {
      EXPECT_THAT(st.Warnings->at("tls-connection-failed").Text,
                  HasSubstr("likely intercepted connection; certificate is self-signed"));
      EXPECT_EQ(st.Warnings->at("tls-connection-failed").Args->at("server-name"), "wrong.test");
    }
    ht.reset();
    bus->Close();
  }
}

// "sha256-raw:" pins a self-signed certificate: the handshake passes and the -www page fails
// the upgrade with its status and body; another digest fails the handshake.
TEST_F(SServerTest, PinnedCertificate) {
  int port = FreePort();
  auto s = SServer(port, {"-cert", certs_->dir + "/self.pem", "-key", certs_->dir + "/self.key"});
  ASSERT_EQ(selfHash_->size(), 64u);
  struct Case {
    std::string pin, want;
  } cases[] = {
      {"sha256-raw:" + *selfHash_, "GET failed: status 200 OK: \"<HTML>"},
      {"sha256-raw:" + std::string(64, '0'), "cert hash does not match expected cert hash"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.pin);
    larkcfg::VARUNode n = Node("n", port);
    n.CertName = tc.pin;
    auto c = NewTestClient(*certs_, Region({n}));
    EXPECT_THAT(c->Connect(base::Background()).String(), HasSubstr(tc.want));
  }
}

// A key certificate in the chain gives a fast start on TLS 1.3 (the request and the login go
// out and nothing is read), never on TLS 1.2 (the -www page is read as the upgrade's answer).
TEST_F(SServerTest, FastStartOnlyOnTLS13) {
  for (bool tls12 : {true, false}) {
    SCOPED_TRACE(tls12 ? "TLS 1.2" : "TLS 1.3");
    int port = FreePort();
    auto args = Leaf(true);
    if (tls12) args.push_back("-tls1_2");
    auto s = SServer(port, args);
    auto c = NewTestClient(*certs_, Region({Node("n", port)}));
    base::Error err = c->Connect(base::Background());
    if (tls12) {
      EXPECT_THAT(err.String(),
                  StartsWith(base::Sprintf("varuhttp.Client.Connect connect to region 1 (tst): "
                                           "GET failed: status 200 OK: \"<HTML>")));
    } else {
      EXPECT_FALSE(err) << err.String();
      EXPECT_EQ(c->ServerPublicKey(), certs_->serverKey.Public());
    }
  }
}

}  // namespace
}  // namespace varu::varuhttp::testing
