#include "cmd/larkspire/cli/debug.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "base/net/net.h"
#include "base/net/pipe.h"
#include "cmd/larkspire/cli/cli.h"

namespace cmd::larkspire::cli {
namespace {

TEST(DebugTree, SubcommandsInOrderAndHidden) {
  auto root = newRootCmd();
  std::shared_ptr<Command> debug;
  for (auto& c : root->Subcommands)
    if (c->Name == "debug") debug = c;
  ASSERT_TRUE(debug);
  EXPECT_TRUE(debug->LongHelp.starts_with("HIDDEN: "));
  const std::vector<std::string> want = {"varu-map",
                                         "component-logs",
                                         "daemon-tasks",
                                         "daemon-logs",
                                         "daemon-bus-events",
                                         "daemon-bus-graph",
                                         "daemon-bus-queues",
                                         "metrics",
                                         "env",
                                         "stat",
                                         "hostinfo",
                                         "local-creds",
                                         "localapi",
                                         "restun",
                                         "rebind",
                                         "rotate-disco-key",
                                         "varu-set-on-demand",
                                         "varu-unset-on-demand",
                                         "break-tcp-conns",
                                         "break-varu-conns",
                                         "pick-new-varu",
                                         "force-prefer-varu",
                                         "force-netmap-update",
                                         "reload-config",
                                         "control-knobs",
                                         "prefs",
                                         "watch-vav",
                                         "netmap",
                                         "via",
                                         "lk2021",
                                         "set-expire",
                                         "dev-store-set",
                                         "varu",
                                         "capture",
                                         "portmap",
                                         "peer-endpoint-changes",
                                         "dial-types",
                                         "resolve",
                                         "build-info",
                                         "peer-relay-servers",
                                         "test-risk",
                                         "statedir",
                                         "peer-relay-sessions",
                                         "clear-netmap-cache"};
  std::vector<std::string> got;
  for (auto& c : debug->Subcommands) got.push_back(c->Name);
  EXPECT_EQ(got, want);
  EXPECT_EQ(debug->Subcommands[1]->ShortUsage,
            "larkspire debug component-logs [magicsock|sockstats|syspolicy]");
}

TEST(DebugEnv, JoinKeysRedactedOthersKept) {
  const std::string out =
      formatDebugEnv({"HOME=/root", "OSTREL_JOIN_KEY=secret1", "BRACKWOOD_JOIN_KEY=secret2",
                      "A=b=c", "OSTREL_JOIN_KEYX=v", "K=lkauth-abc"});
  EXPECT_EQ(out,
            "HOME=/root\nOSTREL_JOIN_KEY=[redacted]\nBRACKWOOD_JOIN_KEY=[redacted]\nA=b=c\n"
            "OSTREL_JOIN_KEYX=v\nK=lkauth-XXX\n");
  EXPECT_EQ(out.find("secret"), std::string::npos);
}

TEST(DebugStat, DirectoryListsAtMost25Entries) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "debugstat";
  for (int n : {25, 26}) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (int i = 0; i < n; i++) std::ofstream(dir / base::Sprintf("f%02d", i)) << "x";
    const std::string s = debugStatText(dir.string());
    EXPECT_TRUE(s.starts_with(dir.string() + ": drwx")) << s;
    EXPECT_NE(s.find("  - f24\n"), std::string::npos);
    EXPECT_EQ(s.find("f25"), std::string::npos);
    EXPECT_EQ(s.ends_with("  ...\n"), n == 26) << s;
  }
  std::ofstream(dir / "f00") << "hello";
  EXPECT_EQ(debugStatText((dir / "f00").string()), (dir / "f00").string() + ": -rw-r--r--, 5\n");
  EXPECT_NE(debugStatText((dir / "none").string()).find("no such file"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(DebugLocalAPI, ArgumentForms) {
  struct Case {
    std::vector<std::string> args;
    std::string method, path, body, err;
    bool hasBody = false;
  };
  const Case cases[] = {
      {{"status"}, "GET", "/localapi/v0/status", "", "", false},
      {{"v0/prefs"}, "GET", "/localapi/v0/prefs", "", "", false},
      {{"/localapi/v1/x"}, "GET", "/localapi/v1/x", "", "", false},
      {{"POST"}, "", "", "", "expected at least one argument after method", false},
      {{}, "", "", "", "expected at least one argument", false},
      {{"Post", "x"}, "GET", "/localapi/v0/Post", "x", "", true},
      {{"", "status"}, "", "/localapi/v0/status", "", "", false},
      {{"DELETE", "a", "-", "more"}, "DELETE", "/localapi/v0/a", "-", "", true},
      {{"OPTIONSX", "a"}, "GET", "/localapi/v0/OPTIONSX", "a", "", true},
  };
  for (const Case& c : cases) {
    auto r = parseLocalAPIArgs(c.args);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().String(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().String();
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->hasBody, c.hasBody);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST(DebugWatchVAV, Masks) {
  EXPECT_EQ(watchVAVMask({}), 45056u);
  watchVAVFlags f;
  f.initial = true;
  f.peerChanges = f.peerPatches = false;
  EXPECT_EQ(watchVAVMask(f), 8198u);
}

TEST(DebugMetrics, WatchPrintsChangesOnly) {
  std::map<std::string, int64_t> last;
  EXPECT_EQ(metricsWatchPass("# HELP x\nfoo 10\nbarbaz 7\nl{a=\"b c\"} 1\nbad x\n", last), "");
  EXPECT_EQ(metricsWatchPass("foo 7\nbarbaz 10\nl{a=\"b c\"} 5\nbad 3\n", last),
            "foo       -3 => 7\nbarbaz    +3 => 10\nbad       +3 => 3\n\n");
  EXPECT_EQ(metricsWatchPass("foo 7\nbarbaz 10\n", last), "");
  EXPECT_EQ(metricsWatchPass("foo 99999999999999999999999\n", last),
            "foo +9223372036854775800 => 9223372036854775807\n\n");
  std::string longLine(70000, 'a');
  EXPECT_EQ(metricsWatchPass(longLine + " 1\nfoo 1\n", last), "");
}

// Two readings of a counter at the ends of int64: the change is printed exactly, never wrapped.
TEST(DebugMetrics, WatchChangeAtInt64Ends) {
  struct Case {
    const char* first;
    const char* second;
    const char* want;
  } cases[] = {
      {"c -9", "c 9223372036854775807", "c +9223372036854775816 => 9223372036854775807\n\n"},
      {"c 9223372036854775807", "c -9223372036854775808",
       "c -18446744073709551615 => -9223372036854775808\n\n"},
      {"c -9223372036854775808", "c 9223372036854775807",
       "c +18446744073709551615 => 9223372036854775807\n\n"},
      {"c 1", "c -99999999999999999999999", "c -9223372036854775809 => -9223372036854775808\n\n"},
      {"c 0", "c 1", "c    +1 => 1\n\n"},
      {"c 5", "c 0", "c    -5 => 0\n\n"},
  };
  for (const auto& c : cases) {
    std::map<std::string, int64_t> last;
    EXPECT_EQ(metricsWatchPass(c.first, last), "") << c.first;
    EXPECT_EQ(metricsWatchPass(c.second, last), c.want) << c.first << " then " << c.second;
  }
}

TEST(DebugDaemonLogs, VerbosityAndTime) {
  base::Error err;
  const daemonLogOptions v1{.verbose = 1, .time = true};
  EXPECT_EQ(formatDaemonLogRecord(R"({"text":" a ","v":0})", v1, &err), "a\n");
  EXPECT_EQ(formatDaemonLogRecord(R"({"text":"b","v":1,"rozoder":{"client_time":"T"}})", v1, &err),
            "T b\n");
  EXPECT_EQ(formatDaemonLogRecord(R"({"text":"c","v":2})", v1, &err), "");
  EXPECT_EQ(formatDaemonLogRecord(R"({"text":"  "})", v1, &err), "");
  EXPECT_FALSE(err);
  formatDaemonLogRecord(R"({"text":1})", v1, &err);
  EXPECT_TRUE(err);
}

TEST(DebugBusGraph, DOT) {
  auto d = busGraphDOT(R"({"Topics":[{"Name":"T","Publisher":"p\"q","Subscribers":["a","b"]},)"
                       R"({"Name":"","Publisher":"p","Subscribers":[]}]})");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d,
            "digraph event_bus {\n\t\"p\\\"q\" -> \"a\" [label=\"T\"];\n"
            "\t\"p\\\"q\" -> \"b\" [label=\"T\"];\n"
            "\t\"p\" -> \"no-subscribers\" [label=\"???\"];\n}\n");
  EXPECT_EQ(*busGraphDOT(R"({"Topics":[]})"), "digraph event_bus {\n}\n");
  auto bad = busGraphDOT("{");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().String().starts_with("unable to parse json: "));
}

TEST(DebugBusEvents, Line) {
  auto l = formatBusEvent(R"({"Count":3,"Type":"T","From":"f","To":["a","b"],"Event":{"x": 1}})");
  ASSERT_TRUE(l) << l.error().String();
  EXPECT_EQ(*l, "[3][\"T\"][from: \"f\"][to: [\"a\" \"b\"]] {\"x\":1}\n");
}

TEST(DebugLocalCreds, AuthorizationNeedsTokenAndOwnHost) {
  const std::string tok = "0123abcd";
  const std::string good = "Basic " + base::Base64::Std.Encode(":" + tok);
  struct Case {
    std::string auth, host;
    bool ok;
  };
  const Case cases[] = {
      {good, "127.0.0.1:5000", true},
      {"Basic " + base::Base64::Std.Encode("user:" + tok), "127.0.0.1:5000", true},
      {good, "evil.example:5000", false},  // a page reaching the port by a rebound name
      {good, "localhost:5000", false},
      {"", "127.0.0.1:5000", false},
      {"Basic " + base::Base64::Std.Encode(":0123abce"), "127.0.0.1:5000", false},
      {"Basic " + base::Base64::Std.Encode(":0123abc"), "127.0.0.1:5000", false},
      {"Basic !!!", "127.0.0.1:5000", false},
      {"Bearer " + tok, "127.0.0.1:5000", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(localCredsAuthorized(c.auth, c.host, "127.0.0.1:5000", tok), c.ok)
        << c.auth << " " << c.host;
  EXPECT_FALSE(localCredsAuthorized("Basic " + base::Base64::Std.Encode(":"), "h", "h", ""));
}

TEST(DebugLocalCreds, PeerUIDFromSockDiag) {
  auto ln = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto c = base::net::Dial(base::Background(), "tcp", (*ln)->LocalAddr().String());
  ASSERT_TRUE(c) << c.error().String();
  auto s = (*ln)->Accept();
  ASSERT_TRUE(s);
  auto o = tcpPeerOwner((*s)->LocalAddr().String(), (*s)->RemoteAddr().String());
  ASSERT_TRUE(o) << o.error().String();
  EXPECT_EQ(o->uid, ::geteuid());
  EXPECT_NE(o->inode, 0u);
  EXPECT_FALSE(tcpPeerOwner((*s)->LocalAddr().String(), "127.0.0.1:1"));
}

}  // namespace
}  // namespace cmd::larkspire::cli

namespace cmd::larkspire::cli {
namespace {

// The channel's server key against the fetched one: logged either way; a mismatch ends the
// process with status 1 after the "peer = …" line.
TEST(DebugLK2021, GotConnChecksTheServerKey) {
  auto [c, peerEnd] = base::net::Pipe();
  const auto fetched = types::key::NewMachine().Public();
  const auto other = types::key::NewMachine().Public();
  std::string lines;
  const types::logger::Logf capture = [&](std::string_view f,
                                          std::span<const types::logger::Arg> args) {
    lines += types::logger::FormatLine(f, args) + "\n";
  };
  lk2021GotConn(*c, "*control::lk2021::Conn", fetched, fetched, capture);
  EXPECT_TRUE(
      lines.starts_with("GotConn: *control::lk2021::Conn\ndid noise handshake\n"
                        "final underlying conn: "))
      << lines;
  EXPECT_EQ(lines.find("peer ="), std::string::npos);
  const types::logger::Logf toFD2 = [](std::string_view f,
                                       std::span<const types::logger::Arg> args) {
    const std::string line = types::logger::FormatLine(f, args) + "\n";
    (void)!::write(2, line.data(), line.size());
  };
  EXPECT_EXIT(lk2021GotConn(*c, "*control::lk2021::Conn", other, fetched, toFD2),
              ::testing::ExitedWithCode(1),
              "peer = " + other.String() + ", want " + fetched.String());
}

}  // namespace
}  // namespace cmd::larkspire::cli
