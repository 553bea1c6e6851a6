// The network lock over three daemons and the test coordination server, driven by the lock
// commands of ostrel-withheld: init only where the map grants the capability, one head
// everywhere, the log through the LocalAPI and the control-to-node route, a recovery generated
// on one node and co-signed and submitted on another, and the disablement.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/format.h"
#include "mesh_fixture.h"

namespace e2e {
namespace {

std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Out {
  int rc = -1;
  std::string out;
};

// ostrel-withheld with args against n's daemon, standard error folded in.
Out Lock(const Node& n, const std::string& args) {
  auto [rc, out] = n.Run(base::Sprintf(
      "env LK_WINAPI_ROOT=%s PATH=/usr/sbin:/usr/bin:/sbin:/bin USER=root timeout 60 %s lock %s "
      "2>&1",
      q(n.Root()), BinPath("ostrel-withheld"), args));
  return {rc, out};
}

// A LocalAPI request: "<status> <body>".
std::string Call(const Node& n, const std::string& method, const std::string& path,
                 const std::string& body) {
  return Sh(base::Sprintf(
      "curl -s --max-time 20 --unix-socket %s -X %s -w ' %%{http_code}' --data-binary %s "
      "http://larkspire-localapi/localapi/v0/%s",
      q(n.Pipe()), method, q(body), path));
}

std::string LockStatus(const Node& n, const std::string& jq) {
  return Sh(base::Sprintf(
      "curl -s --max-time 5 --unix-socket %s http://larkspire-localapi/localapi/v0/lka/status | "
      "jq -r %s",
      q(n.Pipe()), q(jq)));
}

// Waits up to 90 s until fn holds.
bool Eventually(const std::function<bool()>& fn) {
  for (int i = 0; i < 180; i++) {
    if (fn()) return true;
    usleep(500 * 1000);
  }
  return false;
}

bool OneHead(const std::vector<Node*>& nodes, const std::string& want = "") {
  return Eventually([&] {
    std::string head;
    for (Node* n : nodes) {
      const std::string h = LockStatus(*n, "if .Enabled then .Head else \"off\" end");
      if (h.empty() || h == "off" || h == "null") return false;
      if (!head.empty() && h != head) return false;
      head = h;
    }
    return want.empty() || head == want;
  });
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The text after marker up to the end of its line.
std::string After(const std::string& text, const std::string& marker) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  const size_t from = at + marker.size();
  return text.substr(from, text.find('\n', from) - from);
}

// Grants n the lock capability in its map.
bool GrantLock(const Mesh& m, const Node& n) {
  return Trim(m.Admin(base::Sprintf(
             "-X POST --data-binary '{\"https://larkspire.com/cap/larknet-lock\":null}' "
             "'http://coord/capmap?machine=%s'",
             n.MachineKey()))) == "{}";
}

TEST(MeshLock, InitLogRecoveryDisable) {
  LK_MESH_REQUIRE("curl", "jq", "python3");
  Mesh m({.Tag = "lk1", .Net = "10.102.1"});
  ASSERT_TRUE(m.Setup());
  auto nodes = m.AddNodes(3);
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  Node &a = *nodes[0], &b = *nodes[1], &c = *nodes[2];

  // Without the capability in its map, a node may not start the lock.
  const std::string bare = R"({"Keys":[],"DisablementValues":[]})";
  EXPECT_EQ(Call(a, "POST", "lka/init", bare),
            "larknet lock is not allowed for this node's larknet\n 403");
  for (Node* n : nodes) ASSERT_TRUE(GrantLock(m, *n));
  std::vector<std::string> keys;
  for (Node* n : nodes) keys.push_back(Trim(LockStatus(*n, ".PublicKey")));
  // Once the map grants it, init gets past the check (and fails for want of keys).
  ASSERT_TRUE(Eventually([&] { return Call(a, "POST", "lka/init", bare).ends_with(" 500"); }))
      << Call(a, "POST", "lka/init", bare);
  // Without --confirm: the plan, and nothing changes.
  Out plan = Lock(a, "init " + keys[0]);
  EXPECT_EQ(plan.rc, 0) << plan.out;
  EXPECT_NE(plan.out.find("lock init --confirm --gen-disablements 1 " + keys[0]), std::string::npos)
      << plan.out;
  EXPECT_EQ(LockStatus(a, ".Enabled"), "false");

  Out init =
      Lock(a, "init --confirm --gen-disablements 1 " + keys[0] + " " + keys[1] + " " + keys[2]);
  ASSERT_EQ(init.rc, 0) << init.out << a.Log();
  const std::string secret = After(init.out, "\tdisablement-secret:");
  ASSERT_EQ(secret.size(), 64u) << init.out;
  EXPECT_NE(init.out.find("Initialization complete."), std::string::npos);
  ASSERT_TRUE(OneHead(nodes)) << m.Logs();
  ASSERT_TRUE(Eventually([&] { return LockStatus(c, ".NodeKeySigned") == "true"; })) << c.Log();
  EXPECT_TRUE(a.Ping(c.MeshIP()));

  // The log as JSON, and through the control-to-node route; neither holds a secret.
  Out log = Lock(b, "log --json");
  ASSERT_EQ(log.rc, 0) << log.out;
  auto [jqRC, jqOut] = b.Run("echo " + q(log.out) +
                             " | jq -e '.SchemaVersion == \"1\" and "
                             "(.Messages[-1].AUM.MessageKind == \"checkpoint\")'");
  EXPECT_EQ(jqRC, 0) << log.out;
  // Each entry's bytes, read by python3-cbor2: key 1 is the kind (5 for the genesis checkpoint).
  auto [pyRC, pyOut] =
      b.Run("echo " + q(log.out) +
            " | /usr/bin/python3 -c 'import sys, json, base64, cbor2; d = json.load(sys.stdin); "
            "a = [cbor2.loads(base64.urlsafe_b64decode(x[\"Raw\"])) for x in d[\"Messages\"]]; "
            "print(a[-1][1])'");
  EXPECT_EQ(pyOut, "5\n") << pyRC;
  Out st = Lock(b, "status --json");
  for (const std::string* doc : {&log.out, &st.out}) {
    EXPECT_EQ(doc->find("nlpriv:"), std::string::npos);
    EXPECT_EQ(doc->find(secret), std::string::npos);
  }
  // 0 is a schema version, not a boolean, and not one there is.
  Out v0 = Lock(b, "status --json=0");
  EXPECT_EQ(v0.rc, 1) << v0.out;
  EXPECT_EQ(v0.out, "unrecognised version: 0\n");
  // On a terminal the log is printed through the rebranding writer, which gets no colours.
  auto [ttyRC, ttyOut] = b.Run(base::Sprintf(
      "env LK_WINAPI_ROOT=%s PATH=/usr/sbin:/usr/bin:/sbin:/bin USER=root TERM=xterm timeout 60 "
      "script -qec %s /dev/null",
      q(b.Root()), q(BinPath("ostrel-withheld") + " lock log")));
  EXPECT_EQ(ttyRC, 0) << ttyOut;
  EXPECT_NE(ttyOut.find("update "), std::string::npos) << ttyOut;
  EXPECT_EQ(ttyOut.find("\033["), std::string::npos) << ttyOut;
  // A key file that cannot be read is reported as the file system words it.
  const std::string missing = m.Dir() + "/no-such-key";
  for (const auto& [arg, want] : std::vector<std::pair<std::string, std::string>>{
           {"file:" + missing, "open " + missing + ": no such file or directory\n"},
           {"file:" + m.Dir(), "read " + m.Dir() + ": is a directory\n"},
       }) {
    Out bad = Lock(b, "sign " + q(arg));
    EXPECT_EQ(bad.rc, 1) << arg;
    EXPECT_EQ(bad.out, want) << arg;
  }
  const std::string req = m.Dir() + "/c2n-request", ans = m.Dir() + "/c2n-answer";
  std::ofstream(req, std::ios::binary | std::ios::trunc)
      << "GET /debug/lka/log?limit=5 HTTP/1.1\r\nHost: node\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(m.Admin(base::Sprintf("-o %s -w '%%{http_code}' -X POST --data-binary @%s "
                                  "'http://coord/c2n?machine=%s&timeout=20s'",
                                  ans, req, c.MachineKey())),
            "200");
  auto [c2nRC, c2nOut] = c.Run("sed '1,/^\\r$/d' " + q(ans) +
                               " | jq -e '.SchemaVersion == \"1\" and (.Messages | length) >= 1'");
  EXPECT_EQ(c2nRC, 0) << c2nOut;

  // A wrapped auth key brings a new node up already signed, under a key A added for it.
  Out wrap = Lock(a, "sign " + m.AuthKey());
  ASSERT_EQ(wrap.rc, 0) << wrap.out;
  const std::string wrapped = Trim(wrap.out);
  ASSERT_NE(wrapped.find("--LL"), std::string::npos) << wrap.out;
  Node& d = *m.AddNode();
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.Up(wrapped)) << d.Log();
  ASSERT_TRUE(Eventually([&] { return GrantLock(m, d); })) << d.Log();
  EXPECT_TRUE(Eventually([&] { return LockStatus(d, ".NodeKeySigned") == "true"; })) << d.Log();
  EXPECT_EQ(d.Log(400).find(wrapped.substr(wrapped.find("--LL"))), std::string::npos);
  EXPECT_NE(Lock(a, "status").out.find("(pre-auth key"), std::string::npos);
  nodes.push_back(&d);

  // C adds a key, then A and B revoke C: the recovery forks the chain before C's update and
  // carries both signatures, so every node takes it.
  Out add = Lock(c, "add nlpub:" + std::string(64, '7'));
  ASSERT_EQ(add.rc, 0) << add.out;
  ASSERT_TRUE(OneHead(nodes)) << m.Logs();
  Out gen = Lock(a, "revoke-keys " + keys[2]);
  ASSERT_EQ(gen.rc, 0) << gen.out;
  const std::string blob = After(gen.out, "lock revoke-keys --cosign ");
  ASSERT_FALSE(blob.empty()) << gen.out;
  Out fin = Lock(b, "revoke-keys --cosign --finish " + blob);
  ASSERT_EQ(fin.rc, 0) << fin.out;
  EXPECT_NE(fin.out.find("Recovery completed."), std::string::npos) << fin.out;
  const std::string cKeyHex = keys[2].substr(keys[2].find(':') + 1);
  ASSERT_TRUE(Eventually([&] {
    for (Node* n : {&a, &b}) {
      if (LockStatus(*n, "[.TrustedKeys[].Key] | map(select(endswith(\"" + cKeyHex +
                             "\"))) | length") != "0") {
        return false;
      }
    }
    return true;
  })) << m.Logs();
  ASSERT_TRUE(OneHead(nodes)) << m.Logs();

  // The secret turns the lock off everywhere and the lock directories go.
  Out off = Lock(b, "disable disablement-secret:" + secret);
  ASSERT_EQ(off.rc, 0) << off.out;
  ASSERT_TRUE(Eventually([&] {
    for (Node* n : nodes) {
      if (LockStatus(*n, ".Enabled") != "false") return false;
      if (!Sh("ls -A " + q(n->Root() + "/state/lka-profiles") + " 2>/dev/null | head -1").empty())
        return false;
    }
    return true;
  })) << m.Logs();
}

}  // namespace
}  // namespace e2e
