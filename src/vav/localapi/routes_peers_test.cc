// The peer, DNS, certificate and service routes over a Unix socket, asked with curl: each
// check's exact status, content type and text, per kind of caller.
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>

#include "lkweb/lkweb.h"
#include "testing/testusers.h"
#include "testing/tmpdir.h"
#include "vav/ipnlocal/cert_hooks.h"
#include "vav/localapi/routes_peers_test.h"

namespace localapi::routetest {
namespace {

using PeerRoutes = RoutesFixture;

TEST_F(PeerRoutes, PeersAndIdentity) {
  // A row gives the caller, method, path with query, extra curl arguments, then the expected
  // status, content type and body. The whois rows go from a missing address through malformed ones
  // to a well-formed address that matches no node, which is the step from 400 to 404.
  Run({
      {kReader, "GET", "whois", "", 400, kText, "missing 'addr' parameter\n"},
      {kReader, "GET", "whois?addr=nodekey:zz", "", 400, kText,
       "invalid nodekey in 'addr' parameter\n"},
      {kReader, "GET", "whois?addr=bogus", "", 400, kText, "invalid 'addr' parameter\n"},
      {kReader, "GET", "whois?addr=100.64.0.9", "", 404, kText, "no match for IP:port\n"},
      {kReader, "GET", "whois?addr=100.64.0.2&svc_name=bad", "", 400, kText, "invalid svc_name\n"},
      {kReader, "GET", "whois?addr=100.64.0.2&dst_ip=x", "", 400, kText, "invalid dst_ip\n"},
      // A form body counts as parameters too.
      {kReader, "POST", "whois", "-d 'addr=100.64.0.2:80&dst_ip=x'", 400, kText,
       "invalid dst_ip\n"},
      {kReader, "GET", "peer-by-id?id=0", "", 400, kText, "invalid 'id' parameter\n"},
      {kReader, "GET", "peer-by-id?id=-3", "", 400, kText, "invalid 'id' parameter\n"},
      {kReader, "GET", "peer-by-id?id=2x", "", 400, kText, "invalid 'id' parameter\n"},
      {kReader, "GET", "peer-by-id?id=9", "", 404, kText, "no peer with that NodeID\n"},
      {kReader, "GET", "user-profile?id=", "", 400, kText, "invalid 'id' parameter\n"},
      {kReader, "GET", "user-profile?id=8", "", 404, kText, "no user with that UserID\n"},
      {kReader, "GET", "id-token?aud=x", "", 403, kText, "id-token access denied\n"},
      {kUser, "GET", "id-token?aud=%20%09", "", 400, kText, "no audience requested\n"},
      {kReader, "GET", "query-feature", "", 405, kText, "use POST\n"},
      {kReader, "POST", "query-feature", "", 500, kText, "missing feature\n"},
      {kReader, "PATCH", "alpha-set-device-attrs", "", 403, kText,
       "set-device-attrs access denied\n"},
      {kUser, "POST", "alpha-set-device-attrs", "", 405, kText, "only PATCH allowed\n"},
      {kUser, "PATCH", "alpha-set-device-attrs", "-d '{\"a\":1}'", 500, kText, "not running\n"},
  });
  // A bare address finds the node as port 0 would; its capability map is computed.
  Resp r = Curl(kReader, "GET", "whois?addr=100.64.0.2");
  // This is an assertion that stops the test, because the lines below take the body apart and
  // would only add confusing failures to an error reply.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.type, kJSON);
  EXPECT_EQ(r.body.back(), '}');  // no newline after the indented record
  // The body is placed between single quotes for the shell, so this works only while the record
  // contains no single quote. jq reduces it to the three values of interest.
  auto [rc, id] =
      nettest::Shell("printf '%s' '" + r.body + "' | jq -c '[.Node.ID, .UserProfile.ID, .CapMap]'");
  // Node 2 belongs to user 7, and the capability map must be an empty object: a null would print
  // as [2,7,null].
  EXPECT_EQ(id, "[2,7,{}]\n");
  // This is the valid counterpart of "nodekey:zz" in the table: the same prefix followed by a
  // whole key in hex.
  r = Curl(kReader, "GET", "whois?addr=nodekey:" + ipnlocal::testutil::Key(3).UntypedHexString());
  EXPECT_EQ(r.status, 200) << r.body;
  r = Curl(kReader, "GET", "peer-by-id?id=3");
  EXPECT_EQ(r.status, 200);
  // The single tab after the line break pins the indentation and shows that this ID is a field at
  // the top level of the record, not one nested deeper.
  EXPECT_NE(r.body.find("\n\t\"ID\": 3,"), std::string::npos) << r.body;
  r = Curl(kReader, "GET", "user-profile?id=7");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"LoginName\": \"user@example\""), std::string::npos) << r.body;
}

// A certificate error that carries an HTTP status (a CA's rate limit) keeps its status and
// headers: the caller learns when to ask again. The hook is set before the fixture's servers
// start and put back once they have stopped, so no server thread reads it while it changes.
class CertErrorRoutes : public RoutesFixture {
 protected:
  // The old hook is saved in the initialiser list, before the body replaces it. GoogleTest
  // constructs a fixture before SetUp and destroys it after TearDown, which is why the swap sits
  // in the constructor and destructor.
  CertErrorRoutes() : saved_(ipnlocal::HookGetCertPEM) {
    ipnlocal::HookGetCertPEM = {};
    ipnlocal::HookGetCertPEM.Set([](const base::Context&, ipnlocal::LocalBackend&,
                                    const std::string&,
                                    base::Duration) -> base::Result<ipnlocal::TLSCertKeyPair> {
      // The error object carries the status, text and header together, so the route can recover
      // all three from the plain error that the hook returns.
      auto he = std::make_shared<lkweb::HTTPError>();
      he->Code = 429;
      he->Msg = "429 urn:ietf:params:acme:error:rateLimited: slow down";
      he->Header.Set("Retry-After", "90");
      return base::Unexpected(base::Error(he));
    });
  }
  ~CertErrorRoutes() override { ipnlocal::HookGetCertPEM = saved_; }

 private:
  decltype(ipnlocal::HookGetCertPEM) saved_;
};

TEST_F(CertErrorRoutes, CertificateErrorKeepsItsStatusAndRetryAfter) {
  Resp r = Curl(kSystem, "GET", "cert/n1.net.example", "-D -");
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_NE(r.body.find("Retry-After: 90\r\n"), std::string::npos) << r.body;
  // The empty line ends the headers, so matching it together with the text proves that the message
  // is the whole body, with no prefix added by the route.
  EXPECT_TRUE(r.body.ends_with("\r\n\r\n429 urn:ietf:params:acme:error:rateLimited: slow down\n"))
      << r.body;
}

TEST_F(PeerRoutes, CertificatesDNSAndServices) {
  // The validity rows separate parsing from issuing: "soon" fails to parse and gets 400, while
  // "1h30m" parses and gets as far as the 500 for missing certificate support. The dns-osconfig
  // rows fix the order of the checks, as a reader's POST gets 405 and its GET 403. Wrong methods
  // are not answered alike: set-dns and varumap use 400 where other routes use 405.
  Run({
      {kReader, "GET", "cert/n1.net.example", "", 403, kText, "cert access denied\n"},
      {kUser, "GET", "cert/n1.net.example?min_validity=soon", "", 400, kText,
       "invalid validity parameter: time: invalid duration \"soon\"\n"},
      {kSystem, "GET", "cert/n1.net.example?min_validity=1h30m", "", 500, kText,
       "cert support not compiled in this build\n"},
      {kReader, "GET", "cert-domains", "", 200, kJSON, "[\"a.net.example\",\"n1.net.example\"]\n"},
      {kReader, "POST", "dns-osconfig", "", 405, kText, "only GET allowed\n"},
      {kReader, "GET", "dns-osconfig", "", 403, kText, "dns-osconfig dump access denied\n"},
      {kUser, "POST", "dns-query?name=a", "", 405, kText, "only GET allowed\n"},
      {kReader, "GET", "dns-query?name=a", "", 403, kText, "dns-query access denied\n"},
      {kUser, "GET", "dns-query?name=a&type=ANY", "", 400, kText,
       "unknown DNS message type: ANY\n"},
      {kUser, "GET", "set-dns", "", 400, kText, "want POST\n"},
      {kReader, "POST", "set-dns", "", 403, kText, "access denied\n"},
      {kUser, "POST", "set-dns", "-d name=x -d value=y", 500, kJSON,
       "{\"error\":\"not connected\"}\n"},
      {kReader, "POST", "varumap", "", 400, kText, "want GET\n"},
      {kReader, "GET", "varumap", "", 200, kJSON, "null\n"},
      {kReader, "POST", "services", "", 405, kText, "only GET allowed\n"},
      {kReader, "GET", "services", "", 200, kJSON, "{}\n"},
      {kReader, "POST", "appc-route-info", "", 405, kText, "only GET allowed\n"},
      {kReader, "GET", "appc-route-info", "", 200, kJSON, "{}\n"},
      {kReader, "PUT", "suggest-exit-node", "", 405, kText, "want POST\n"},
      {kReader, "GET", "suggest-exit-node", "", 500, kJSON, kAny},
  });
  // "aaaa " is type 28: the type check passes and the query reaches the backend.
  Resp r = Curl(kUser, "GET", "dns-query?name=a&type=aaaa%20");
  // The exact status is left open because it depends on the backend's answer to the query. What
  // matters is that the reply is not the 400 of the type check.
  EXPECT_NE(r.status, 400) << r.body;
  EXPECT_EQ(r.body.find("unknown DNS message type"), std::string::npos) << r.body;
  r = Curl(kReader, "GET", "dns-config");
  EXPECT_EQ(r.status, 200);
  // The trailing comma shows that more domains follow n1.net.example here, while the cert-domains
  // row above expects a.net.example ahead of it. The two replies are not in the same order.
  EXPECT_NE(r.body.find("\n\t\"CertDomains\": [\n\t\t\"n1.net.example\","), std::string::npos)
      << r.body;
}

TEST_F(PeerRoutes, PingAndDial) {
  // The ping rows follow the order of the checks, with later rows supplying what earlier ones
  // lacked: the address, its syntax, the type, then the size. The size 1949 is one above the
  // limit. In the last dial row "Connection: Upgrade" has a capital letter and still passes, so
  // the request fails only on the missing port.
  Run({
      {kReader, "GET", "ping", "", 400, kText, "want POST\n"},
      {kReader, "POST", "ping", "", 400, kText, "missing 'ip' parameter\n"},
      {kReader, "POST", "ping?ip=x", "", 400, kText, "invalid IP\n"},
      {kReader, "POST", "ping?ip=100.64.0.2", "", 400, kText, "missing 'type' parameter\n"},
      {kReader, "POST", "ping?ip=100.64.0.2&type=disco&size=x", "", 400, kText,
       "invalid 'size' parameter\n"},
      {kReader, "POST", "ping?ip=100.64.0.2&type=TSMP&size=5", "", 400, kText,
       "'size' parameter is only supported with disco pings\n"},
      {kReader, "POST", "ping?ip=100.64.0.2&type=disco&size=1949", "", 400, kText,
       "maximum value for 'size' is 1948\n"},
      {kReader, "GET", "dial", "", 405, kText, "POST required\n"},
      {kReader, "POST", "dial", "-H 'Upgrade: lk-dial'", 400, kText, "bad lk-dial upgrade\n"},
      {kReader, "POST", "dial", "-H 'Connection: Upgrade' -H 'Upgrade: lk-dial' -H 'Dial-Host: x'",
       400, kText, "missing Dial-Host or Dial-Port header\n"},
  });
  // A destination outside the mesh is the client's to dial itself.
  auto [rc, out] =
      nettest::Shell("curl -s -i -X POST --max-time 60 --unix-socket " + servers_[kReader].path +
                     " -H 'Connection: upgrade' -H 'Upgrade: lk-dial' -H 'Dial-Host: 127.0.0.1' "
                     "-H 'Dial-Port: 9' http://" +
                     std::string(kLocalAPIHost) + "/localapi/v0/dial | tr -d '\\r'");
  // Status 200 instead of 101 means that serveDial returned after the plan, before dialling, so
  // nothing has to listen on port 9. The headers are part of the output because of "-i", and tr
  // removes the carriage returns so that the patterns below can end in a plain line feed.
  EXPECT_NE(out.find("HTTP/1.1 200"), std::string::npos) << out;
  EXPECT_NE(out.find("Dial-Self: true\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Dial-Addr: 127.0.0.1:9\n"), std::string::npos) << out;
}

TEST_F(PeerRoutes, ServeConfigPolicyAndPush) {
  // The user here may write but is not a local admin. The body {} has no path or socket handler,
  // so it passes the admin check and fails on the tag with 412, while the handler with the path
  // "/etc" stops earlier with 401. The scope row expects the percent sequence back undecoded.
  Run({
      {kUser, "PUT", "serve-config", "", 405, kText, "method not allowed\n"},
      {kReader, "POST", "serve-config", "-d '{}'", 403, kText, "serve config denied\n"},
      {kUser, "POST", "serve-config", "-d '{'", 500, kJSON, kAny},
      {kUser, "POST", "serve-config", "-H 'If-Match: 00' -d '{}'", 412, kText, "etag mismatch\n"},
      {kUser, "POST", "serve-config",
       "-d '{\"Web\":{\"n1:443\":{\"Handlers\":{\"/\":{\"Path\":\"/etc\"}}}}}'", 401, kText,
       "must be a Windows local admin to serve a path or Unix socket\n"},
      {kReader, "PUT", "policy/", "", 405, kText, "unsupported method\n"},
      {kReader, "GET", "policy/No%20Such", "", 400, kText, "\"No%20Such\" is not a valid scope\n"},
      {kReader, "GET", "set-push-device-token", "", 403, kText,
       "set push device token access denied\n"},
      {kUser, "GET", "set-push-device-token", "", 405, kText, "unsupported method\n"},
      {kUser, "POST", "set-push-device-token", "-d '['", 400, kText, "invalid JSON body\n"},
      {kUser, "POST", "set-push-device-token", "-d '{\"PushDeviceToken\":\"t\"}'", 200, "", ""},
      {kReader, "POST", "handle-push-message", "-d '{}'", 403, kText,
       "handle push message not allowed\n"},
      {kUser, "GET", "handle-push-message", "", 405, kText, "unsupported method\n"},
      {kUser, "POST", "handle-push-message", "-d '{\"a\":1}'", 204, "", ""},
  });
  // The configuration is kept per login profile: the node logs in first.
  auto p = vav::NewPrefs();
  p->Persist = std::make_shared<types::persist::Persist>();
  p->Persist->NodeID = larkcfg::StableNodeID("stable1");
  p->Persist->UserProfile.LoginName = "user@example";
  b_->SetPrefs(p->View());
  // The entity tag of GET guards the next POST; once used it is stale.
  auto tagOf = [&] {
    // sed prints only the value of the Etag header, and the carriage return is removed first
    // because it would otherwise become part of the tag.
    auto [rc, out] = nettest::Shell("curl -s -i --unix-socket " + servers_[kUser].path +
                                    " http://" + std::string(kLocalAPIHost) +
                                    "/localapi/v0/serve-config | tr -d '\\r' | sed -n "
                                    "'s/^Etag: //p'");
    // Without an Etag header the output is empty and so is the returned tag, which the length
    // assertion below turns into a failure.
    return out.substr(0, out.find('\n'));
  };
  const std::string tag = tagOf();
  ASSERT_EQ(tag.size(), 64u) << tag;
  const std::string cfg = "-d '{\"TCP\":{\"80\":{\"HTTP\":true}}}'";
  // The same request is sent twice with the same tag. The first changes the configuration and with
  // it the tag, so the second gets 412. The GET body is expected without a final newline, because
  // the route writes the marshalled text as it is.
  Run({
      {kUser, "POST", "serve-config", "-H 'If-Match: " + tag + "' " + cfg, 200, "", ""},
      {kUser, "POST", "serve-config", "-H 'If-Match: " + tag + "' " + cfg, 412, kText,
       "etag mismatch\n"},
      {kReader, "GET", "serve-config", "", 200, kJSON, "{\"TCP\":{\"80\":{\"HTTP\":true}}}"},
  });
  // Reading the tag again confirms that the accepted POST replaced it.
  EXPECT_NE(tagOf(), tag);
}

TEST_F(PeerRoutes, DriveShares) {
  // This node may share, as the empty list shows, but the drive itself is off. "Zurovuvaz not
  // enabled" therefore marks a request that passed the route's own checks and reached the backend.
  // Bad names get 400 even so, which means that names are checked before that state. The caller is
  // LocalSystem in the PUT rows, so the missing path and the regular file are reported by the stat
  // step and not by the caller's open.
  Run({
      {kReader, "GET", "drive/fileserver-address", "", 405, kText, "only PUT allowed\n"},
      // Only a writer sets the address, and only to a file server's loopback form.
      {kReader, "PUT", "drive/fileserver-address", "-d x", 403, kText,
       "file server address access denied\n"},
      {kSystem, "PUT", "drive/fileserver-address", "-d x", 400, kText,
       "invalid file server address\n"},
      // The list carries no content type of its own.
      {kReader, "GET", "drive/shares", "", 200, "", "[]\n"},
      {kSystem, "PUT", "drive/shares", "-d '{\"name\":\"x\",\"path\":\"/nonexistent//a/..\"}'", 400,
       kText, "stat /nonexistent: no such file or directory\n"},
      {kSystem, "PUT", "drive/shares", "-d '{\"name\":\"x\",\"path\":\"/etc/hostname\"}'", 400,
       kText, "not a directory\n"},
      {kSystem, "PUT", "drive/shares", "-d '{\"name\":\"x/y\",\"path\":\"/tmp\"}'", 400, kText,
       "invalid share name\n"},
      {kSystem, "PUT", "drive/shares", "-d '['", 400, kText, kAny},
      {kSystem, "PUT", "drive/shares", "-d '{\"name\":\"Tmp\",\"path\":\"/tmp/\"}'", 500, kText,
       "Zurovuvaz not enabled\n"},
      {kSystem, "POST", "drive/shares", "-d '[\"a\",\"b/c\"]'", 400, kText, "invalid share name\n"},
      {kSystem, "DELETE", "drive/shares", "-d a", 500, kText, "Zurovuvaz not enabled\n"},
      {kSystem, "PATCH", "drive/shares", "", 405, kText, "unsupported method\n"},
  });
}

// Replaces the fixture's network map with one whose own node, number 1, is made without the share
// capability, so that the gate at the top of the shares route can be tested.
class NoDriveCapRoutes : public RoutesFixture {
  void SetMap() override {
    b_->SetNetMap(ipnlocal::testutil::Map(ipnlocal::testutil::MakeNode({.id = 1}), {}));
  }
};

TEST_F(NoDriveCapRoutes, DriveSharesNeedTheCapabilityForEveryMethod) {
  const std::string want =
      "zurovuvaz sharing not enabled, please add the attribute \"drive:share\" to this node in "
      "your ACLs' \"nodeAttrs\" section\n";
  // LocalSystem is used on purpose: even this caller is not exempt. The bodies are empty or
  // incomplete, so getting the same text for the three methods also shows that the capability is
  // checked before any body is read.
  Run({
      {kSystem, "GET", "drive/shares", "", 403, kText, want},
      {kSystem, "PUT", "drive/shares", "-d '{}'", 403, kText, want},
      {kSystem, "DELETE", "drive/shares", "", 403, kText, want},
  });
}

// A user may share only a folder it can open itself: the daemon serves shares as root.
class DriveShareAsUser : public RoutesFixture {
 protected:
  // The account and the folders are made before the base SetUp runs, so uid_ already holds the new
  // user when the fixture asks for it through UserUID(). A skip or a failed assertion returns
  // early, but GoogleTest still calls TearDown.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (useradd, setfsuid)";
    ::testing::SweepTestUsers("lroutes");
    // The process ID keeps runs at the same time from using the same account and folder names.
    name_ = "lroutes" + std::to_string(getpid());
    auto [rc, out] = nettest::Shell("useradd -M -s /usr/sbin/nologin " + name_ + " 2>&1");
    ASSERT_EQ(rc, 0) << out;
    // Set as soon as the account exists, so that TearDown removes it even if one of the assertions
    // below ends SetUp.
    made_ = true;
    // getpwnam returns a pointer to static storage that a later lookup may overwrite. The uid is
    // copied at once, and the gid is read below before any other lookup in this method.
    passwd* pw = getpwnam(name_.c_str());
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    base_ = ::testing::TmpDir() + "/" + name_;
    // The base folder is open to others, so the test user can get through it and the refusals come
    // from the folders inside.
    ASSERT_EQ(::mkdir(base_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((base_ + "/root-only").c_str(), 0700), 0);
    // The inner folder is itself readable by anyone, but its parent gives search permission to
    // root alone. That makes it the case where the path, not the folder, keeps the caller out.
    ASSERT_EQ(::mkdir((base_ + "/root-only/inner").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((base_ + "/mine").c_str(), 0700), 0);
    // Mode 0700 leaves access to the owner only, so handing the folder over is what allows the
    // test user to open it.
    ASSERT_EQ(::chown((base_ + "/mine").c_str(), uid_, pw->pw_gid), 0);
    RoutesFixture::SetUp();
  }
  void TearDown() override {
    // The fixture is taken down first, so the folders and the account are not removed while it may
    // still use them.
    RoutesFixture::TearDown();
    // SetUp may have stopped at any step. An empty base_ means that no folder was planned, and
    // made_ tells whether there is an account to delete.
    if (!base_.empty()) nettest::Shell("rm -rf " + base_);
    if (made_) nettest::Shell("userdel " + name_);
  }
  // Makes the kUser caller the account created in SetUp, so the daemon's check runs with that
  // account's uid and groups.
  uid_t UserUID() const override { return uid_; }

  std::string name_, base_;
  uid_t uid_ = 0;
  bool made_ = false;
};

TEST_F(DriveShareAsUser, OnlyFoldersTheCallerCanOpen) {
  // Builds the curl argument for a share named "s" at a path below the test's base folder.
  auto put = [&](const std::string& path) {
    return "-d '{\"name\":\"s\",\"path\":\"" + base_ + path + "\"}'";
  };
  // "/root-only/inner" exists and "/root-only/none" does not, yet both must give the same 403.
  // "/none" lies in a folder the caller can search, so its open fails with ENOENT, which is not
  // treated as a refusal, and the later stat answers 400.
  Run({
      // Refused before the share is made; the inner folder cannot be reached either, and its
      // existence is not told.
      {kUser, "PUT", "drive/shares", put("/root-only"), 403, kText,
       "open " + base_ + "/root-only: permission denied\n"},
      {kUser, "PUT", "drive/shares", put("/root-only/inner"), 403, kText,
       "open " + base_ + "/root-only/inner: permission denied\n"},
      {kUser, "PUT", "drive/shares", put("/root-only/none"), 403, kText,
       "open " + base_ + "/root-only/none: permission denied\n"},
      // The caller's own folder passes the check and reaches the share operation.
      {kUser, "PUT", "drive/shares", put("/mine"), 500, kText, "Zurovuvaz not enabled\n"},
      {kUser, "PUT", "drive/shares", put("/none"), 400, kText,
       "stat " + base_ + "/none: no such file or directory\n"},
      // LocalSystem may share what root can open.
      {kSystem, "PUT", "drive/shares", put("/root-only"), 500, kText, "Zurovuvaz not enabled\n"},
  });
  // The check ran on a thread of its own: the daemon's threads keep root's identity.
  EXPECT_EQ(setfsuid(uid_t(-1)), 0);
}

}  // namespace
}  // namespace localapi::routetest
