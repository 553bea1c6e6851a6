// File sending between two daemons: A sends through its LocalAPI (curl -T and a multipart form
// with the manifest first), B lists with waitsec, downloads, deletes; the watchers see the
// transfers. A send cut off part way is resumed at a block boundary. A's curl against B's peer
// API: Range forms, who may send, and hostile names that never leave B's receive folder.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/crypto/sha.h"
#include "base/format.h"
#include "base/http/request.h"
#include "base/io/io.h"
#include "client/local/local.h"
#include "mesh_fixture.h"
#include "testing/nettest/nettest.h"

namespace e2e {
namespace {

using testing::nettest::Eventually;

std::string Q(const std::string& s) { return "'" + s + "'"; }

// A LocalAPI curl on n's pipe with extra arguments; the body (and -w output).
std::string Local(Node& n, const std::string& args, const std::string& path) {
  auto [rc, out] = n.Run(base::Sprintf("curl -sS --max-time 60 --unix-socket %s %s %s", Q(n.Pipe()),
                                       args, Q("http://larkspire-localapi/localapi/v0/" + path)));
  return out;
}

std::string Sha(Node& n, const std::string& path) {
  auto [rc, out] = n.Run("sha256sum " + Q(path) + " | cut -d' ' -f1");
  return out;
}

// Brings the mesh up with the file-sharing capability on every node; the stable ID of the peer
// that a sees as a file target, or "" after a failure.
std::string UpWithFileSharing(Mesh& m, Node& a) {
  if (!m.UpAll()) {
    ADD_FAILURE() << m.Logs();
    return "";
  }
  for (Node* n : m.Nodes())
    if (!m.SetCapMap(*n, R"({"https://larkspire.com/cap/file-sharing":null})")) return "";
  std::string id;
  if (!Eventually(
          [&] {
            id = a.Status("[.Peer[]][0].ID // empty");
            return !id.empty() && Local(a, "", "file-targets").find(id) != std::string::npos;
          },
          30 * base::Second)) {
    ADD_FAILURE() << Local(a, "", "file-targets") << m.Logs();
    return "";
  }
  return id;
}

TEST(MeshRuzodovu, SendListDownloadDeleteResumeAndPeerRoutes) {
  LK_MESH_REQUIRE("curl", "jq", "sha256sum");
  Mesh m({.Tag = "fa", .Net = "10.95.0"});
  ASSERT_TRUE(m.Setup());
  auto nodes = m.AddNodes(2);
  Node& a = *nodes[0];
  Node& b = *nodes[1];
  const std::string bID = UpWithFileSharing(m, a);
  ASSERT_FALSE(bID.empty());

  // Watchers on both sides for the whole test.
  const std::string watchA = a.Root() + "/watch.json", watchB = b.Root() + "/watch.json";
  a.Run(
      base::Sprintf("(curl -sN --max-time 90 --unix-socket %s "
                    "http://larkspire-localapi/localapi/v0/watch-vav-bus?mask=0 > %s &)",
                    Q(a.Pipe()), Q(watchA)));
  b.Run(
      base::Sprintf("(curl -sN --max-time 90 --unix-socket %s "
                    "http://larkspire-localapi/localapi/v0/watch-vav-bus?mask=0 > %s &)",
                    Q(b.Pipe()), Q(watchB)));

  // A waiting list on B that starts before the file arrives returns with it.
  const std::string listed = b.Root() + "/listed.json";
  b.Run(
      base::Sprintf("(curl -s --max-time 30 --unix-socket %s "
                    "'http://larkspire-localapi/localapi/v0/files/?waitsec=20' > %s &)",
                    Q(b.Pipe()), Q(listed)));
  const std::string src = a.Root() + "/send.bin";
  a.Run("head -c 3000000 /dev/urandom > " + Q(src));
  EXPECT_EQ(Local(a, "-T " + Q(src), "file-put/" + bID + "/send.bin"), "{}\n") << m.Logs();
  ASSERT_TRUE(Eventually(
      [&] { return b.Run("cat " + Q(listed)).second.find("send.bin") != std::string::npos; },
      20 * base::Second));
  EXPECT_EQ(b.Run("jq -r '.[0].Size' " + Q(listed)).second, "3000000\n");

  const std::string got = b.Root() + "/got.bin";
  Local(b, "-o " + Q(got), "files/send.bin");
  EXPECT_EQ(Sha(b, got), Sha(a, src));

  // The multipart form: manifest first, then the files.
  a.Run("printf one > " + Q(a.Root() + "/one.txt") + "; printf twotwo > " +
        Q(a.Root() + "/two.txt"));
  a.Run(
      "printf "
      "'[{\"Name\":\"one.txt\",\"DeclaredSize\":3},{\"Name\":\"two.txt\",\"DeclaredSize\":6}]' > " +
      Q(a.Root() + "/manifest.json"));
  EXPECT_EQ(
      Local(a,
            "-F " + Q("manifest=@" + a.Root() + "/manifest.json;type=application/json") + " -F " +
                Q("f=@" + a.Root() + "/one.txt") + " -F " + Q("f=@" + a.Root() + "/two.txt"),
            "file-put/" + bID),
      "{}\n{}\n");
  EXPECT_EQ(Local(b, "", "files/two.txt"), "twotwo");
  auto names = Local(b, "", "files/");
  EXPECT_NE(names.find("one.txt"), std::string::npos) << names;

  // Deleting leaves nothing waiting.
  for (auto n : {"send.bin", "one.txt", "two.txt"})
    EXPECT_EQ(Local(b, "-X DELETE -w '%{http_code}'", std::string("files/") + n), "204");
  EXPECT_EQ(Local(b, "", "files/"), "null\n");

  // A send cut off at about 40% leaves the partial file; the resend resumes at a block boundary.
  const std::string big = a.Root() + "/big.bin";
  a.Run("head -c 4194304 /dev/urandom > " + Q(big));
  a.Run(
      base::Sprintf("curl -s --limit-rate 400k --max-time 60 --unix-socket %s -T %s "
                    "http://larkspire-localapi/localapi/v0/file-put/%s/big.bin >/dev/null 2>&1 & "
                    "echo $! > %s",
                    Q(a.Pipe()), Q(big), bID, Q(a.Root() + "/curl.pid")));
  const std::string recvDir = b.Root() + "/state/files";
  auto partialSize = [&] {
    auto out = b.Run("find " + Q(recvDir) + " -name 'big.bin.*.partial' -printf '%s\\n'").second;
    return out.empty() ? 0L : std::stol(out);
  };
  ASSERT_TRUE(Eventually([&] { return partialSize() >= 1677721; }, 30 * base::Second));
  a.Run("kill $(cat " + Q(a.Root() + "/curl.pid") + ")");
  ASSERT_TRUE(Eventually([&] { return b.Log(100000).find("put Copy error") != std::string::npos; },
                         20 * base::Second))
      << b.Log(200);
  auto partialName = b.Run("find " + Q(recvDir) + " -name 'big.bin.*.partial' -printf '%f'").second;
  EXPECT_EQ(partialName, "big.bin." + b.Status("[.Peer[]][0].ID // empty") + ".partial");
  // The cut-off receive logs its error just before it lets go of the name; a resend in that
  // moment is refused as a send in progress and touches nothing, so it is sent again.
  std::string resent;
  for (int i = 0; i < 50; i++) {
    resent = Local(a, "-T " + Q(big), "file-put/" + bID + "/big.bin");
    if (resent != "file already exists\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(resent, "{}\n");
  const std::string log = a.Log(100000);
  auto at = log.rfind("resuming put at offset ");
  ASSERT_NE(at, std::string::npos) << log;
  const long offset = std::stol(log.substr(at + 23));
  EXPECT_GT(offset, 0);
  EXPECT_EQ(offset % 65536, 0);
  Local(b, "-o " + Q(got), "files/big.bin");
  EXPECT_EQ(Sha(b, got), Sha(a, big));

  // B's peer API from A: Range forms and hostile names.
  const std::string url = a.Status("[.Peer[]][0].PeerAPIURL[0] // empty");
  ASSERT_FALSE(url.empty());
  b.Run("printf keep > " + Q(recvDir + "/sentinel") + "; printf keep > " +
        Q(b.Root() + "/state/sentinel"));
  auto peerPut = [&](const std::string& path, const std::string& extra = "") {
    return a
        .Run("curl -s --path-as-is -m 10 -o /dev/null -w '%{http_code}' -T /etc/hostname " + extra +
             " " + Q(url + "/v0/put/" + path))
        .second;
  };
  for (std::string p :
       std::vector<std::string>{"%2e%2e", "..%2fsentinel", "a%2Fb", "%5C..%5Csentinel", "%00",
                                "CON", "x%01y", std::string(256, 'n')})
    EXPECT_EQ(peerPut(p), "400") << p;
  EXPECT_EQ(peerPut("r.txt", "-H 'Range: bytes=0-9'"), "400");
  EXPECT_EQ(peerPut("r.txt", "-H 'Range: bytes=-5'"), "400");
  EXPECT_EQ(peerPut("r.txt", "-H 'Range: bytes=0-'"), "200");
  EXPECT_EQ(b.Run("cat " + Q(recvDir + "/sentinel") + " " + Q(b.Root() + "/state/sentinel")).second,
            "keepkeep");

  // The watchers saw the transfers.
  ASSERT_TRUE(Eventually(
      [&] {
        auto wb = b.Run("cat " + Q(watchB)).second;
        return wb.find("\"IncomingFiles\"") != std::string::npos &&
               wb.find("\"FilesWaiting\"") != std::string::npos;
      },
      10 * base::Second))
      << b.Run("tail -c 2000 " + Q(watchB)).second;
  auto wa = a.Run("cat " + Q(watchA)).second;
  EXPECT_NE(wa.find("\"OutgoingFiles\""), std::string::npos);
  EXPECT_NE(wa.find("\"Succeeded\":true"), std::string::npos);
}

TEST(MeshRuzodovu, ClientPushFileThenGetWaitingFile) {
  LK_MESH_REQUIRE("curl", "jq");
  Mesh m({.Tag = "fb", .Net = "10.95.1"});
  ASSERT_TRUE(m.Setup());
  auto nodes = m.AddNodes(2);
  Node& a = *nodes[0];
  Node& b = *nodes[1];
  const std::string bID = UpWithFileSharing(m, a);
  ASSERT_FALSE(bID.empty());

  std::string data(1 << 20, 0);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7919 >> 3);
  const base::Context ctx = base::Background();
  {
    ClientRoot root(a.Root());
    client::local::Client c;
    ASSERT_FALSE(c.PushFile(ctx, larkcfg::StableNodeID(bID), static_cast<int64_t>(data.size()),
                            "pushed.bin", base::http::BodyOf(data)));
  }
  ClientRoot root(b.Root());
  client::local::Client c;
  auto waiting = c.AwaitWaitingFiles(ctx, 20 * base::Second);
  ASSERT_TRUE(waiting.has_value()) << waiting.error().String();
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ((*waiting)[0].Name, "pushed.bin");
  auto got = c.GetWaitingFile(ctx, "pushed.bin");
  ASSERT_TRUE(got.has_value()) << got.error().String();
  EXPECT_EQ(got->second, static_cast<int64_t>(data.size()));
  auto body = base::io::ReadAll(*got->first);
  ASSERT_TRUE(body.has_value());
  auto sum = [](const std::string& s) {
    return base::crypto::Sha256Sum(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(sum(*body), sum(data));
  EXPECT_FALSE(c.DeleteWaitingFile(ctx, "pushed.bin"));
}

}  // namespace
}  // namespace e2e
