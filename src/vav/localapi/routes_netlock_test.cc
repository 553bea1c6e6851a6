// The network-lock routes over a Unix socket: permission before method, body decoding and
// limits, and the lock operations' errors passed through with each route's prefix.
#include <fstream>

#include "lka/aum.h"
#include "testing/tmpdir.h"
#include "vav/localapi/routes_peers_test.h"

namespace localapi::routetest {
namespace {

using NetLockRoutes = RoutesFixture;

TEST_F(NetLockRoutes, ChecksBodiesAndAnswers) {
  const std::string big = "$(head -c 2049 /dev/zero | tr '\\0' a)";
  Run({
      {kReader, "POST", "lka/status", "", 405, kText, "use GET\n"},
      {kReader, "GET", "lka/sign", "", 403, kText, "lock sign access denied\n"},
      {kUser, "GET", "lka/sign", "", 405, kText, "use POST\n"},
      {kUser, "POST", "lka/sign", "-d '{\"NodeKey\":\"nodekey:zz\"}'", 400, kText,
       "invalid JSON body\n"},
      {kUser, "POST", "lka/sign", "-d '{}'", 500, kText,
       "signing failed: missing netmap: verify that you are logged in\n"},
      {kReader, "POST", "lka/init", "-d '{}'", 403, kText, "lock init access denied\n"},
      {kUser, "POST", "lka/init", "-d '{\"Keys\":[{\"Kind\":1,\"Votes\":1,\"Public\":\"AA==\"}]}'",
       403, kText, "larknet lock is not allowed for this node's larknet\n"},
      {kReader, "POST", "lka/modify", "-d '{}'", 403, kText, "larknet-lock modify access denied\n"},
      {kUser, "POST", "lka/modify", "-d '['", 400, kText, "invalid JSON body\n"},
      {kUser, "POST", "lka/wrap-preauth-key", "-d '{\"LKKey\":\"k\",\"LKAKey\":\"nlpriv:zz\"}'",
       400, kText, "invalid JSON body\n"},
      {kReader, "GET", "lka/verify-deeplink", "", 405, kText, "use POST\n"},
      {kReader, "POST", "lka/verify-deeplink", "-d x", 400, kText,
       "invalid JSON for verifyRequest body\n"},
      {kUser, "POST", "lka/disable", "-d secret", 400, kText,
       "larknet-lock disable failed: larknet-lock is not active\n"},
      // An empty body is not a JSON object; {} is.
      {kUser, "POST", "lka/force-local-disable", "", 400, kText, "invalid JSON body\n"},
      {kUser, "POST", "lka/force-local-disable", "-d '{}'", 400, kText,
       "larknet-lock local disable failed: larknet-lock is not active\n"},
      // The log and the affected signatures answer callers with neither permission.
      {kReader, "GET", "lka/log?limit=abc", "", 400, kText,
       "parsing 'limit' parameter: \"abc\" is not an integer\n"},
      {kReader, "GET", "lka/log", "", 500, kText,
       "reading log failed: larknet-lock is not active\n"},
      {kReader, "POST", "lka/affected-sigs", "-d \"" + big + "\"", 400, kText, "reading body\n"},
      {kReader, "POST", "lka/affected-sigs", "-d keyid", 500, kText,
       "larknet-lock is not active\n"},
      {kReader, "POST", "lka/generate-recovery-aum", "-d '{}'", 403, kText, "access denied\n"},
      {kUser, "POST", "lka/generate-recovery-aum", "-d '{\"ForkFrom\":\"x\"}'", 400, kText,
       "decoding fork-from: lka.AUMHash.UnmarshalText: text wrong length: 0, want 32\n"},
  });
  // JSON answers are indented with tabs and have no trailing line feed.
  Resp r = Curl(kReader, "GET", "lka/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.type, kJSON);
  EXPECT_EQ(r.body.rfind("{\n\t\"Enabled\": false,", 0), 0u) << r.body;
  EXPECT_EQ(r.body.back(), '}');
  r = Curl(kReader, "POST", "lka/verify-deeplink", "-d '{\"URL\":\"x\"}'");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"IsValid\": false"), std::string::npos) << r.body;
}

// Writes b to a file of this test process and returns its path.
std::string bodyFile(const std::string& name, const std::vector<uint8_t>& b) {
  std::string path =
      ::testing::TmpDir() + "/lroutes-region" + std::to_string(getpid()) + "-" + name;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), long(b.size()));
  return path;
}

TEST_F(NetLockRoutes, RecoveryUpdatesAreReadAndDecoded) {
  lka::AUM genesis;
  genesis.MessageKind = lka::AUMNoOp;
  const std::string good = bodyFile("good", genesis.Serialize());
  // An update of exactly 1 MiB followed by more bytes: only the first 1 MiB is read, so it
  // decodes, while the whole body would not (trailing data).
  lka::AUM big;
  big.MessageKind = lka::AUMRemoveKey;
  big.KeyID = std::vector<uint8_t>((1 << 20) - 11, 7);
  std::vector<uint8_t> b = big.Serialize();
  ASSERT_EQ(b.size(), size_t(1) << 20);
  b.insert(b.end(), {1, 2, 3});
  const std::string cut = bodyFile("cut", b);
  for (const std::string route : {"lka/cosign-recovery-aum", "lka/submit-recovery-aum"}) {
    Run({
        {kReader, "POST", route, "-d x", 403, kText, "access denied\n"},
        {kUser, "GET", route, "", 405, kText, "use POST\n"},
        {kUser, "POST", route, "", 400, kText, "decoding AUM\n"},
        {kUser, "POST", route, "-d x", 400, kText, "decoding AUM\n"},
        {kUser, "POST", route, "--data-binary @" + good, 500, kText,
         "larknet-lock is not active\n"},
        {kSystem, "POST", route, "--data-binary @" + cut, 500, kText,
         "larknet-lock is not active\n"},
    });
  }
  ::unlink(good.c_str());
  ::unlink(cut.c_str());
}

}  // namespace
}  // namespace localapi::routetest
