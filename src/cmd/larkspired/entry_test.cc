// The daemon's command line: the built program run on a table of command lines, with the exit
// status and text each must give, and the values derived from the flags.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "cmd/larkspired/daemon_testutil_test.h"
#include "cmd/larkspired/flags.h"
#include "envknob/envknob.h"
#include "testing/tmpdir.h"

namespace cmd::larkspired {
namespace {

// The -1 is what a run that did not exit normally leaves in status, so it cannot match an expected
// exit status.
struct RunResult {
  int status = -1;
  std::string out;  // stdout
  std::string err;  // stderr
};

// Runs ostreld with args and extra environment in a stand-in root of its own, for at most 20 s.
RunResult runDaemon(const std::string& root, const std::vector<std::string>& args,
                    const std::string& env = "") {
  // The command goes through the shell. root and env are pasted in unquoted: root must hold no
  // spaces, and env may hold several NAME=value words separated by spaces.
  std::string cmd = "cd " + root + " && env LK_WINAPI_ROOT=" + root + " " + env +
                    " timeout -s KILL 20 " LK_BINDIR "/ostreld";
  // Single quotes keep the backslashes of pipe paths and the empty space in values literal. An
  // argument must therefore not contain a single quote itself.
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " >" + root + "/out 2>" + root + "/err";
  RunResult r;
  int rc = std::system(cmd.c_str());
  // std::system returns a wait status, not an exit status, so it is decoded here before it is
  // compared.
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  // Both streams are read into strings now because the caller's TempRoot deletes the files when it
  // goes out of scope.
  r.out = testutil::Slurp(root + "/out");
  r.err = testutil::Slurp(root + "/err");
  return r;
}

// Owns a fresh directory for as long as the object lives. It must not be copied: the first copy
// destroyed would remove the directory under the other.
struct TempRoot {
  std::string dir;
  TempRoot() {
    ::testing::TmpName tmpl("daemon-entry-XXXXXX");
    // mkdtemp replaces the XXXXXX in tmpl in place, so concurrent cases get different directories.
    dir = ::mkdtemp(tmpl);
  }
  ~TempRoot() { std::filesystem::remove_all(dir); }
};

// A line of the standard log with its date and time: "2026/12/27 09:44:33 ".
bool hasTimestamp(const std::string& s) {
  // The stamp with its trailing space is 20 characters, so "> 20" also demands some message after
  // it. The size test comes first, which keeps the index reads in range.
  return s.size() > 20 && s[4] == '/' && s[7] == '/' && s[10] == ' ' && s[13] == ':';
}

// Runs the real binary, since these paths end the process. In the table, status 2 marks text the
// flag parser refuses, 1 marks a refusal after parsing, and 0 marks help, version and a completed
// cleanup. The number 70000 appears twice on purpose of contrast: as --port it is an error with
// status 2, while as $PORT it is ignored and the default stays 41641.
TEST(Entry, CommandLines) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string env;
    int status;
    std::string stream;  // "out" or "err"
    std::string text;    // a substring, or the whole text when exact
    // An exact case also proves that nothing else, such as a log timestamp or the usage, was
    // written to that stream.
    bool exact = false;
    // Asks for the date and time in front, as on a line from the standard log. Such a case cannot
    // be exact, because the time changes from run to run.
    bool timestamp = false;
  } cases[] = {
      {"version", {"--version"}, "", 0, "out", "long version: "},
      {"version before the socket check",
       {"--socket=/tmp/x", "--version"},
       "",
       0,
       "out",
       "long version: "},
      {"help", {"--help"}, "", 0, "err", "Usage of ostreld:"},
      {"help shows the port default", {"-h"}, "", 0, "err", "(default 41641)"},
      {"PORT above 65535 is ignored", {"--help"}, "PORT=70000", 0, "err", "(default 41641)"},
      {"PORT sets the default", {"--help"}, "PORT=5000", 0, "err", "(default 5000)"},
      {"unknown flag", {"--nope"}, "", 2, "err", "flag provided but not defined: --nope"},
      {"port out of range",
       {"--port", "70000"},
       "",
       2,
       "err",
       "invalid value \"70000\" for flag --port: out of range for port number"},
      {"flag without value", {"--tun"}, "", 2, "err", "flag needs an argument: --tun"},
      {"bad boolean", {"--cleanup=maybe"}, "", 2, "err", "invalid boolean value \"maybe\""},
      {"bird socket",
       {"--bird-socket=/run/bird.ctl"},
       "",
       1,
       "err",
       "--bird-socket is not supported on windows\n",
       true},
      {"socket outside the protected prefix",
       {"--socket=/tmp/x"},
       "",
       1,
       "err",
       "--socket=\"/tmp/x\" is not under \\\\.\\pipe\\ProtectedPrefix\\Administrators\\, the "
       "prefix only administrators can create pipes in; the Ostrel service must use the "
       "default socket, and a developer running ostreld by hand must pass --windows-mode=dev\n",
       true},
      {"the bare prefix is not under it",
       {"--socket=\\\\.\\pipe\\ProtectedPrefix\\Administrators\\"},
       "",
       1,
       "err",
       "is not under"},
      {"mode compared exactly",
       {"--windows-mode=Dev"},
       "",
       1,
       "err",
       "invalid --windows-mode=\"Dev\"; valid values are \"\" (the default, for the Ostrel "
       "service) and \"dev\"\n",
       true},
      {"non-flag arguments",
       {"foo", "bar"},
       "",
       1,
       "err",
       "larkspired does not take non-flag arguments: [\"foo\" \"bar\"]\n",
       false,
       true},
      {"be-child without mode", {"be-child"}, "", 1, "err", "missing mode argument\n", true},
      {"be-child gets its flags",
       {"be-child", "--version"},
       "",
       1,
       "err",
       "unknown be-child mode \"--version\"\n",
       true},
      {"drive without shares", {"serve-zurovuvaz"}, "", 1, "err", "missing shares\n", true},
      {"drive with an odd count",
       {"serve-zurovuvaz", "a"},
       "",
       1,
       "err",
       "need <sharename> <path> pairs\n",
       true},
      {"debug without a tool",
       {"debug"},
       "",
       1,
       "err",
       "only --monitor is available at the moment\n",
       true},
      {"encrypt-state without a TPM",
       {"--encrypt-state"},
       "",
       1,
       "err",
       "--encrypt-state is not supported on this device or a TPM is not accessible\n",
       true},
      {"attestation without a maker",
       {"--hardware-attestation"},
       "LK_DISABLE_FEATURE=tpm",
       1,
       "err",
       "--hardware-attestation is not supported on this platform or in this build of "
       "larkspired\n",
       true},
      {"attestation given false does nothing",
       {"--hardware-attestation=false", "--cleanup", "--windows-mode=dev"},
       "",
       0,
       "err",
       ""},
  };
  // The runs are independent (a stand-in root each): run them side by side, check in order.
  std::vector<std::future<RunResult>> runs;
  for (const auto& c : cases) {
    // c is captured by reference into the cases array. The array is declared before runs, so it is
    // destroyed after the futures, whose destructors wait for their tasks.
    runs.push_back(std::async(std::launch::async, [&c] {
      TempRoot root;
      return runDaemon(root.dir, c.args, c.env);
    }));
  }
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // get() blocks until this run is done and may be called once per future. Taking the results by
    // index pairs each one with its case whatever order the runs finish in.
    RunResult r = runs[i].get();
    EXPECT_EQ(r.status, c.status) << "stdout: " << r.out << "\nstderr: " << r.err;
    const std::string& got = c.stream == "out" ? r.out : r.err;
    if (c.exact) {
      EXPECT_EQ(got, c.text);
    } else {
      EXPECT_NE(got.find(c.text), std::string::npos) << got;
    }
    if (c.timestamp) {
      EXPECT_TRUE(hasTimestamp(got)) << got;
    }
  }
}

// Parses a command line into the process-wide flags as the entry point does.
void parse(const std::vector<std::string>& argv) {
  // The reset must come first: registering a name that is already present ends the process, and
  // values from the previous case would otherwise remain.
  ResetFlagsForTest();
  RegisterFlags();
  std::string msg;
  // Parse is used in place of ParseOrExit so that a bad line fails the test and does not exit the
  // test binary. A failed ASSERT returns from this helper, not from the test that called it.
  ASSERT_EQ(CommandLine().Parse(argv, &msg), FlagSet::Result::kOK) << msg;
}

// The rows pin how the two directory flags interact. "/v/Brackwood/x.conf" yields a state
// directory because its last folder is a known name in some letter case; "/v/other/x.conf" does
// not, and a relative path is not considered. When both flags are given, each keeps its own role.
// "mem" without the colon is an ordinary path, so its login flags stay 0.
TEST(Entry, StatePathAndStateDirectory) {
  struct Case {
    std::vector<std::string> argv;
    std::string path, varRoot;
    uint32_t loginFlags;
  } cases[] = {
      {{"--statedir=/v/s"}, "/v/s/larkspired.state", "/v/s", 0},
      {{"--state=/v/Brackwood/x.conf"}, "/v/Brackwood/x.conf", "/v/Brackwood", 0},
      {{"--state=/v/ostrel/x.conf"}, "/v/ostrel/x.conf", "/v/ostrel", 0},
      {{"--state=/v/other/x.conf"}, "/v/other/x.conf", "", 0},
      {{"--state=rel/larkspire/x"}, "rel/larkspire/x", "", 0},
      {{"--state=/v/a/x", "--statedir=/v/d"}, "/v/a/x", "/v/d", 0},
      {{"--state=mem:"}, "mem:", "", 4},
      {{"--state=mem"}, "mem", "", 0},
      {{"--state=mem:x"}, "mem:x", "", 4},
      {{}, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    parse(c.argv);
    EXPECT_EQ(statePathOrDefault(), c.path);
    auto o = vavServerOpts();
    EXPECT_EQ(o.varRoot, c.varRoot);
    EXPECT_EQ(o.loginFlags, c.loginFlags);
  }
  // State encryption puts the sealed store's prefix in front of a plain path only.
  parse({"--statedir=/v/s"});
  // Setting v directly stands in for handleTPMFlags, so the path rule is tested without needing a
  // TPM.
  args().encryptState.v = true;
  EXPECT_EQ(statePathOrDefault(), "tpmseal:/v/s/larkspired.state");
  parse({"--state=mem:"});
  // parse() has just replaced the Flags values, so encryption has to be switched on again.
  args().encryptState.v = true;
  EXPECT_EQ(statePathOrDefault(), "mem:");
}

TEST(Entry, WindowsMode) {
  const std::string prefix = "\\\\.\\pipe\\ProtectedPrefix\\Administrators\\";
  // Guards the escaping in the literal: 9 characters for the pipe root, 16 for "ProtectedPrefix\"
  // and 15 for "Administrators\" make 40.
  ASSERT_EQ(prefix.size(), 40u);
  // One character after the prefix is enough to be under it; the bare prefix in the next case is
  // refused.
  parse({"--socket=" + prefix + "x"});
  EXPECT_EQ(applyWindowsMode(), nullptr);
  parse({"--socket=" + prefix});
  EXPECT_NE(applyWindowsMode(), nullptr);
  parse({"--socket=\\\\.\\PIPE\\protectedprefix\\administrators\\b"});
  EXPECT_EQ(applyWindowsMode(), nullptr) << "the prefix is compared ignoring case";
  // dev: the user's own pipe, unless one is given, even the default.
  parse({"--windows-mode=dev"});
  ASSERT_EQ(applyWindowsMode(), nullptr);
  // The rest of the SID differs between users and machines, so just its fixed start is compared.
  EXPECT_TRUE(args().socketpath.starts_with("\\\\.\\pipe\\brackwood-S-1-")) << args().socketpath;
  // The value equals the default, yet it must survive: the code asks whether --socket was given,
  // not whether its text differs.
  parse({"--windows-mode=dev", "--socket=" + std::string(kDefaultSocket)});
  ASSERT_EQ(applyWindowsMode(), nullptr);
  EXPECT_EQ(args().socketpath, kDefaultSocket);
  // Dev mode skips the prefix check, so a path that the default mode refuses is accepted here.
  parse({"--windows-mode", "dev", "--socket=/tmp/s"});
  ASSERT_EQ(applyWindowsMode(), nullptr);
  EXPECT_EQ(args().socketpath, "/tmp/s");
}

TEST(Entry, FlagParsing) {
  // Parsing stops at the first non-flag; "--" ends the flags; one hyphen works as two.
  parse({"-tun", "a,b", "--cleanup", "/subproc", "x", "--version"});
  EXPECT_EQ(args().tunname, "a,b");
  EXPECT_TRUE(args().cleanup);
  EXPECT_FALSE(args().printVersion);
  // "/subproc" ends the flags, so the later --version is passed on as an ordinary argument and
  // printVersion stays false.
  EXPECT_EQ(CommandLine().Args(), (std::vector<std::string>{"/subproc", "x", "--version"}));
  parse({"--", "--version"});
  EXPECT_FALSE(args().printVersion);
  // The "--" itself is consumed and does not appear among the remaining arguments.
  EXPECT_EQ(CommandLine().Args(), (std::vector<std::string>{"--version"}));
  // The three-state flag: unset until given; a bare flag means true.
  parse({});
  EXPECT_EQ(args().encryptState.String(), "unset");
  parse({"--encrypt-state"});
  EXPECT_EQ(args().encryptState.String(), "true");
  parse({"--encrypt-state=false"});
  EXPECT_EQ(args().encryptState.String(), "false");
  // An explicit false must differ from a flag not given, because handleTPMFlags consults the
  // policy in the second case alone.
  EXPECT_TRUE(args().encryptState.set);
  // A boolean flag never takes the next argument as its value.
  parse({"--cleanup", "false"});
  EXPECT_TRUE(args().cleanup);
  // "false" becomes the first non-flag argument; turning the flag off needs the "--cleanup=false"
  // form.
  EXPECT_EQ(CommandLine().Args(), std::vector<std::string>{"false"});
}

TEST(Entry, PortablePaths) {
  // The decision rests on the prefix alone, so no store is opened. A sealed store does not count
  // as portable, although it too has a provider prefix.
  for (auto [path, want] : std::vector<std::pair<std::string, bool>>{{"mem:", true},
                                                                     {"kube:secret", true},
                                                                     {"arn:aws:ssm:x", true},
                                                                     {"tpmseal:/a", false},
                                                                     {"/var/lib/x", false}}) {
    EXPECT_EQ(isPortableStore(path), want) << path;
  }
}

TEST(Entry, BeChildModes) {
  EXPECT_EQ(beChild({}).String(), "missing mode argument");
  EXPECT_EQ(beChild({"x"}).String(), "unknown be-child mode \"x\"");
  std::vector<std::string> got;
  // The lambda refers to the local variable got, so the entry must be erased before this test
  // returns; the table lives as long as the process.
  ChildModes()["echo"] = [&](const std::vector<std::string>& a) -> base::Error {
    got = a;
    return nullptr;
  };
  EXPECT_EQ(beChild({"echo", "1", "2"}), nullptr);
  // The mode name is removed, and the handler sees just what followed it.
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2"}));
  ChildModes().erase("echo");
}

TEST(Entry, DriveFileServerModePrintsItsLineAndServesTheShares) {
  TempRoot root;
  std::filesystem::create_directories(root.dir + "/share");
  std::FILE* f = std::fopen((root.dir + "/share/a.txt").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("hello", f);
  // Closing flushes "hello" to disk before the server is started.
  std::fclose(f);
  // The child serves until it is ended: kill it once the line is read and a file fetched.
  const std::string cmd = "cd " + root.dir + " && env LK_WINAPI_ROOT=" + root.dir +
                          " timeout -s KILL 20 " LK_BINDIR "/ostreld serve-zurovuvaz docs " +
                          root.dir + "/share >" + root.dir + "/out 2>" + root.dir +
                          "/err & echo $! >" + root.dir + "/pid";
  // The server runs in the background, so the status is that of the final echo and says nothing
  // about whether the server came up. The loop below finds that out.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string line;
  // Waits up to 200 × 50 ms, about 10 s, which is within the server's 20 s limit. The newline is
  // the sign that the line is complete, as a read may catch it half written.
  for (int i = 0; i < 200 && line.find('\n') == std::string::npos; ++i) {
    line = testutil::Slurp(root.dir + "/out");
    if (line.find('\n') == std::string::npos) ::usleep(50 * 1000);
  }
  ASSERT_NE(line.find('\n'), std::string::npos) << testutil::Slurp(root.dir + "/err");
  // Drops the newline, which would otherwise end up inside the URL.
  line.pop_back();
  const size_t bar = line.find('|');
  ASSERT_EQ(bar, 64u) << line;
  EXPECT_EQ(line.substr(bar + 1, 10), "127.0.0.1:") << line;
  // "docs" is the share name passed on the command line, mapped to the directory that holds a.txt.
  const std::string get = "curl -s --max-time 10 -o " + root.dir + "/got 'http://" +
                          line.substr(bar + 1) + "/" + line.substr(0, bar) + "/docs/a.txt'";
  EXPECT_EQ(std::system(get.c_str()), 0);
  EXPECT_EQ(testutil::Slurp(root.dir + "/got"), "hello");
  // The pid file must be read before TempRoot removes it. If an assertion above returns early,
  // this step is skipped and the 20 s limit ends the server.
  const std::string stop = "kill $(cat " + root.dir + "/pid) 2>/dev/null; sleep 0.2";
  (void)std::system(stop.c_str());
}

}  // namespace
}  // namespace cmd::larkspired
