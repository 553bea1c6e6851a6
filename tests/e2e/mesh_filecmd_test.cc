// ostrel file cp and file get between two daemons: files and standard input sent from A,
// collected on B into a directory with their zone mark, name clashes settled by each policy,
// and the inbox emptied through /dev/null; and a large file sent whole.
#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "mesh_fixture.h"
#include "ostrel_script.h"

namespace e2e {
namespace {

using testing::nettest::Eventually;

std::string Sha(const Node& n, const std::string& path) {
  return n.Run("sha256sum " + q(path) + " | cut -d' ' -f1").second;
}

// The zone mark of a file, as the extended attribute holds it (escaped for comparison).
std::string Mark(const Node& n, const std::string& path) {
  return n
      .Run(
          "/usr/bin/python3 -c 'import os,sys; print(repr(os.getxattr(sys.argv[1], "
          "\"user.Zone.Identifier\")))' " +
          q(path))
      .second;
}

std::string Inbox(const Node& n) {
  return Sh(
      base::Sprintf("curl -s --max-time 10 --unix-socket %s "
                    "http://larkspire-localapi/localapi/v0/files/ | jq -r '[.[]?.Name] | "
                    "sort | join(\",\")'",
                    q(n.Pipe())));
}

// Two daemons that may send each other files, A seeing B among its targets.
struct FilePair {
  Mesh& m;
  Node *a = nullptr, *b = nullptr;
  std::string bIP, va, vb;  // B's mesh address; the daemons' versions

  explicit FilePair(Mesh& mesh) : m(mesh) {}
  void Up() {
    ASSERT_TRUE(m.Setup());
    auto nodes = m.AddNodes(2);
    a = nodes[0];
    b = nodes[1];
    ASSERT_TRUE(m.UpAll()) << m.Logs();
    for (Node* n : m.Nodes())
      ASSERT_TRUE(m.SetCapMap(*n, R"({"https://larkspire.com/cap/file-sharing":null})"));
    bIP = b->MeshIP();
    va = a->Status(".Version");
    vb = b->Status(".Version");
    ASSERT_TRUE(Eventually(
        [&] {
          Outcome t = Script(m, *a, "$O file cp --targets", va, true);
          return t.rc == 0 && t.out.find(bIP + "\t") != std::string::npos;
        },
        30 * base::Second))
        << Script(m, *a, "$O file cp --targets", va, true).err << m.Logs();
  }
};

TEST(MeshFileCmd, CopyGetPoliciesAndWipe) {
  LK_MESH_REQUIRE("curl", "jq", "sha256sum", "head");
  Mesh m({.Tag = "rf2", .Net = "10.105.2"});
  FilePair p(m);
  ASSERT_NO_FATAL_FAILURE(p.Up());
  Node& a = *p.a;
  Node& b = *p.b;
  const std::string &bIP = p.bIP, &va = p.va, &vb = p.vb;

  const std::string src = m.Dir() + "/send.bin";
  a.Run("head -c 3000000 /dev/urandom > " + q(src));
  Outcome o = Script(m, a, "$O file cp " + q(src) + " " + bIP + ":", va, true);
  ASSERT_EQ(o.rc, 0) << o.out << o.err << m.Logs();
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "") << "no progress line without a console";
  o = Script(m, a, "printf hello | $O file cp - " + bIP + ":", va, true);
  ASSERT_EQ(o.rc, 0) << o.err;
  // Five MiB of PNG on standard input are named by their sniffed type.
  o = Script(m, a,
             "{ printf '\\211PNG\\r\\n\\032\\n'; head -c 5242880 /dev/urandom; } | $O file cp - " +
                 bIP + ":",
             va, true);
  ASSERT_EQ(o.rc, 0) << o.err;
  ASSERT_TRUE(
      Eventually([&] { return Inbox(b) == "send.bin,stdin.png,stdin.txt"; }, 20 * base::Second))
      << Inbox(b);

  const std::string dir = m.Dir() + "/got";
  b.Run("mkdir -p " + q(dir));
  o = Script(m, b, "$O file get --verbose " + q(dir), vb, true);
  ASSERT_EQ(o.rc, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("moved 3/3 files\n"), std::string::npos) << o.out;
  EXPECT_EQ(Sha(b, dir + "/send.bin"), Sha(a, src));
  EXPECT_EQ(b.Run("cat " + q(dir + "/stdin.txt")).second, "hello");
  EXPECT_EQ(b.Run("stat -c %s " + q(dir + "/stdin.png")).second, "5242888\n");
  for (auto f : {"send.bin", "stdin.txt", "stdin.png"})
    EXPECT_EQ(Mark(b, dir + "/" + f), "b'[ZoneTransfer]\\r\\nZoneId=3'\n") << f;
  EXPECT_EQ(Inbox(b), "");
  EXPECT_EQ(b.Run("ls -A " + q(dir) + " | grep -c ostrel-get || true").second, "0\n");

  // A clash: skip leaves it waiting with an error, rename numbers it, overwrite replaces.
  a.Run("printf v2 > " + q(m.Dir() + "/stdin.txt"));
  ASSERT_EQ(Script(m, a, "$O file cp " + q(m.Dir() + "/stdin.txt") + " " + bIP + ":", va, true).rc,
            0);
  ASSERT_TRUE(Eventually([&] { return Inbox(b) == "stdin.txt"; }, 20 * base::Second));
  o = Script(m, b, "$O file get " + q(dir), vb, true);
  EXPECT_EQ(o.rc, 1);
  EXPECT_NE(o.out.find("refusing to overwrite file: "), std::string::npos) << o.out << o.err;
  EXPECT_NE(o.err.find("moved 0/1 files"), std::string::npos) << o.err;
  EXPECT_EQ(Inbox(b), "stdin.txt");
  o = Script(m, b, "$O file get --conflict=Rename " + q(dir), vb, true);
  ASSERT_EQ(o.rc, 0) << o.out << o.err;
  EXPECT_EQ(b.Run("cat " + q(dir + "/stdin (1).txt")).second, "v2");
  ASSERT_EQ(Script(m, a, "$O file cp " + q(m.Dir() + "/stdin.txt") + " " + bIP + ":", va, true).rc,
            0);
  ASSERT_TRUE(Eventually([&] { return Inbox(b) == "stdin.txt"; }, 20 * base::Second));
  o = Script(m, b, "$O file get --conflict=overwrite " + q(dir), vb, true);
  ASSERT_EQ(o.rc, 0) << o.out << o.err;
  EXPECT_EQ(b.Run("cat " + q(dir + "/stdin.txt")).second, "v2");
  o = Script(m, b, "$O file get --conflict=keep " + q(dir), vb, true);
  EXPECT_EQ(o.rc, 2);

  // /dev/null empties the inbox; --wait is refused there.
  ASSERT_EQ(Script(m, a, "printf x | $O file cp --name=wipe.me - " + bIP + ":", va, true).rc, 0);
  ASSERT_TRUE(Eventually([&] { return Inbox(b) == "wipe.me"; }, 20 * base::Second));
  o = Script(m, b, "$O file get --wait /dev/null", vb, true);
  EXPECT_EQ(o.rc, 1);
  EXPECT_EQ(o.err, "can't use --wait with /dev/null target\n");
  EXPECT_EQ(Script(m, b, "$O file get /dev/null", vb, true).rc, 0);
  EXPECT_EQ(Inbox(b), "");

  // --wait collects what arrives while it waits.
  const std::string waited = m.Dir() + "/waited.out";
  b.Run(ostrelEnv(b, vb) + "(timeout 40 $O file get --wait " + q(dir) + " > " + q(waited) +
        " 2>&1; echo rc=$? >> " + q(waited) + ") &");
  a.Run("sleep 1");
  ASSERT_EQ(Script(m, a, "printf late | $O file cp --name=late.txt - " + bIP + ":", va, true).rc,
            0);
  EXPECT_TRUE(Eventually([&] { return Sh("cat " + q(waited)).find("rc=0") != std::string::npos; },
                         30 * base::Second))
      << Sh("cat " + q(waited));
  EXPECT_EQ(b.Run("cat " + q(dir + "/late.txt")).second, "late");

  // On a console the progress line is drawn: name, bytes, rate, percentage and ETA.
  if (Sh("command -v tmux").empty()) {
    ADD_FAILURE() << "tmux missing";
  } else {
    const std::string sock = m.Dir() + "/tmux.sock", slow = m.Dir() + "/slow.bin";
    a.Run("head -c 8000 /dev/urandom > " + q(slow));
    a.Run("tmux -S " + q(sock) + " -f /dev/null new-session -d -x 160 -y 10 " +
          q(ostrelEnv(a, va) + "LK_DEBUG_SLOW_PUSH=true $O file cp --update-interval=100ms " +
            q(slow) + " " + bIP + ": ; echo cp-rc=$?; sleep 60"));
    std::string pane;
    EXPECT_TRUE(Eventually(
        [&] {
          pane = a.Run("tmux -S " + q(sock) + " capture-pane -p").second;
          return pane.find("cp-rc=0") != std::string::npos;
        },
        30 * base::Second))
        << pane;
    EXPECT_NE(pane.find("slow.bin"), std::string::npos) << pane;
    EXPECT_NE(pane.find("7.81KiB"), std::string::npos) << pane;
    EXPECT_NE(pane.find("100.00%"), std::string::npos) << pane;
    EXPECT_NE(pane.find("ETA "), std::string::npos) << pane;
    a.Run("tmux -S " + q(sock) + " kill-server");
  }

  // A stopped peer: the first file's push stalls, and after 3 s the warning says so.
  Sh(base::Sprintf("kill -STOP %d", b.Pid()));
  o = Script(m, a, "printf stall | timeout 8 $O file cp --name=stall.txt - " + bIP + ":", va);
  Sh(base::Sprintf("kill -CONT %d", b.Pid()));
  EXPECT_NE(o.err.find("\r\033[K# warning: " + bIP + " is not replying; trying anyway\n"),
            std::string::npos)
      << o.err;
}

// 32 MiB from A to B through file cp, collected with file get: the same bytes, within bounded
// time. The source is sparse with random blocks at its start, middle and end, so that a lost or
// misplaced chunk shows in the hash. (The sanitizer build's tunnel carries a few MB/s; 1 GiB is
// sent and hashed on the receiver by bench/filecp on the release build.)
TEST(MeshFileCmd, CopyOfALargeFileArrivesWhole) {
  LK_MESH_REQUIRE("curl", "jq", "sha256sum", "truncate", "dd");
  Mesh m({.Tag = "qb5", .Net = "10.122.5"});
  FilePair p(m);
  ASSERT_NO_FATAL_FAILURE(p.Up());
  Node& a = *p.a;
  Node& b = *p.b;
  const std::string src = m.Dir() + "/big.bin", dir = m.Dir() + "/got";
  ASSERT_EQ(Sh("truncate -s 32M " + q(src) + " && for off in 0 15 31; do dd if=/dev/urandom of=" +
               q(src) + " bs=1M count=1 seek=$off conv=notrunc status=none; done && echo ok"),
            "ok");
  Outcome o = Script(m, a, "timeout 240 $O file cp " + q(src) + " " + p.bIP + ":", p.va);
  ASSERT_EQ(o.rc, 0) << o.out << o.err << m.Logs();
  b.Run("mkdir -p " + q(dir));
  o = Script(m, b, "timeout 120 $O file get " + q(dir), p.vb);
  ASSERT_EQ(o.rc, 0) << o.out << o.err;
  EXPECT_EQ(b.Run("stat -c %s " + q(dir + "/big.bin")).second, "33554432\n");
  EXPECT_EQ(Sha(b, dir + "/big.bin"), Sha(a, src));
  Sh("rm -f " + q(src) + " " + q(dir + "/big.bin"));
}

}  // namespace
}  // namespace e2e
