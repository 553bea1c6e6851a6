// The lock commands through the frame against canned LocalAPI answers: the --json flag's
// versions, keys read from files, and when the log is coloured.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "cmd/larkspire/cli/cannedapi_test.h"
#include "cmd/larkspire/cli/cli.h"
#include "lka/aum.h"
#include "types/key/node.h"

namespace cmd::larkspire::cli {
namespace {

using cannedapi::answer;

// Registers the canned status that the lock commands read first. Each call replaces what a later
// command is told, so a test can turn the lock on midway.
void answerStatus(bool enabled) {
  vav::ipnstate::LarknetLockStatus st;
  st.Enabled = enabled;
  answer("lka/status", 200, *base::json::Marshal(st));
}

// The log holds one entry, whose Hash and Raw both come from the same AUM: the hash matches the
// bytes, as a description of the entry needs.
void answerLog() {
  lka::AUM a;
  a.MessageKind = lka::AUMNoOp;
  vav::ipnstate::LarknetLockUpdate u;
  u.Hash = a.Hash().Bytes();
  u.Change = "no-op";
  u.Raw = a.Serialize();
  answer("lka/log", 200, *base::json::Marshal(std::vector{u}));
}

TEST(LockCmd, JSONFlagVersions) {
  answerStatus(false);
  answerLog();
  struct Case {
    std::vector<std::string> args;
    // An empty prefix matches whatever was printed, so the failing cases are decided by err alone.
    std::string out;  // the start of the output
    std::string err;
  } cases[] = {
      {{"lock", "status"}, "Larknet Lock is NOT enabled.", ""},
      {{"lock", "status", "--json=false"}, "Larknet Lock is NOT enabled.", ""},
      {{"lock", "status", "--json"}, "{\n  \"SchemaVersion\": \"1\"", ""},
      {{"lock", "status", "--json=1"}, "{\n  \"SchemaVersion\": \"1\"", ""},
      {{"lock", "status", "--json=0x1"}, "{\n  \"SchemaVersion\": \"1\"", ""},
      // 0 is a version, and not one there is.
      {{"lock", "status", "--json=0"}, "", "unrecognised version: 0"},
      {{"lock", "status", "--json=2"}, "", "unrecognised version: 2"},
      {{"lock", "status", "--json=yes"}, "", "exit 2"},
      {{"lock", "log", "--json=0"}, "", "unrecognised version: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The enabled status stays in place for whatever runs next, so the log case has to come after
    // the status cases that expect "NOT enabled".
    if (c.args[1] == "log") answerStatus(true);
    auto [out, err] = cannedapi::run(c.args);
    EXPECT_EQ(err, c.err);
    EXPECT_TRUE(out.starts_with(c.out)) << out;
  }
}

TEST(LockCmd, SignReadsKeysFromFiles) {
  const std::string dir = testing::TempDir() + "lock-sign-files";
  // A folder left by an earlier run that stopped halfway would otherwise bring its old files into
  // this one.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/sub");
  const types::key::NodePublic nk = types::key::NewNode().Public();
  // The key sits between leading blanks and a line break, and the first case still expects
  // success: white space around the key in the file must not count as part of it.
  std::ofstream(dir + "/key") << "  " << nk.String() << "\n";
  answer("lka/sign", 200, "");
  struct Case {
    std::string path;
    std::string err;
  } cases[] = {
      {dir + "/key", ""},
      // Read failures as the file system reports them.
      {dir + "/missing", "open " + dir + "/missing: no such file or directory"},
      {dir + "/key/x", "open " + dir + "/key/x: not a directory"},
      {dir + "/sub", "read " + dir + "/sub: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The recorded calls are dropped for each case, so the check below sees the routes of this run
    // only.
    cannedapi::clearCalls();
    EXPECT_EQ(cannedapi::run({"lock", "sign", "file:" + c.path}).second, c.err);
    // A key file that cannot be read has to stop the command before any request goes out: routes
    // are called exactly when no error is expected.
    EXPECT_EQ(cannedapi::routesCalled().empty(), !c.err.empty());
    if (c.err.empty()) {
      EXPECT_NE(cannedapi::bodyOf("lka/sign").find(nk.String()), std::string::npos)
          << cannedapi::bodyOf("lka/sign");
    }
  }
  std::filesystem::remove_all(dir);
}

// Standard output (fd 1) replaced by a terminal or a pipe for the duration of one call; what a
// terminal received can be read back.
class StdoutSwap {
 public:
  // Afterwards master_ is the side to read from in both modes: the pseudo-terminal's master, or
  // the pipe's read end. A failed step leaves fd at -1 and ok() false, so callers check ok()
  // before they trust a result.
  explicit StdoutSwap(bool terminal) {
    saved_ = ::dup(1);
    int fd = -1;
    if (terminal) {
      // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
      // process.
      master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
      if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
        fd = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
      }
    } else {
      int p[2];
      // Nobody reads the pipe while the call runs; with non-blocking ends a full pipe makes a
      // write fail instead of hanging the test.
      if (::pipe2(p, O_NONBLOCK) == 0) {
        fd = p[1];
        master_ = p[0];
      }
    }
    ok_ = saved_ >= 0 && fd >= 0 && ::dup2(fd, 1) == 1;
    // Descriptor 1 is a duplicate by now and stays open without fd.
    if (fd >= 0) ::close(fd);
  }
  ~StdoutSwap() {
    restore();
    if (master_ >= 0) ::close(master_);
  }
  void restore() {
    // A saved_ of -1 means there is nothing to put back, which makes a second call harmless: the
    // destructor may follow an explicit restore().
    if (saved_ < 0) return;
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  bool ok() const { return ok_; }
  // What arrived on the other side within a short wait.
  std::string received() {
    std::string out;
    char buf[4096];
    // Reading ends at the first 50 ms without data. The 20 rounds bound the wait at about a second
    // and the text at 20 * 4096 = 81920 bytes.
    for (int i = 0; i < 20; i++) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) break;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }

 private:
  int saved_ = -1, master_ = -1;
  bool ok_ = false;
};

// Sets a variable for the life of the object, or removes it when value is null, and puts the
// former state back at the end. name_ is kept as a bare pointer, so the name has to outlive the
// object; string literals do.
struct EnvVar {
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, since the pointer from getenv need not survive
    // the change.
    if (const char* v = ::getenv(name)) old_ = v;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~EnvVar() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  const char* name_;
  // Without a value the variable was not set at all, which is not the same as set to "": the
  // destructor then unsets it.
  std::optional<std::string> old_;
};

TEST(LockCmd, ColorableOutput) {
  base::io::Buffer rebranded;
  struct Case {
    const char* name;
    base::io::Writer* out;  // what Stdout is
    bool terminal;
    // Null leaves the variable unset and "" sets it to nothing; both still allow colour.
    const char* noColor;
    bool color;
  } cases[] = {
      {"a terminal", &ProcessStdout(), true, nullptr, true},
      {"an empty NO_COLOR", &ProcessStdout(), true, "", true},
      {"NO_COLOR set", &ProcessStdout(), true, "1", false},
      {"a pipe", &ProcessStdout(), false, nullptr, false},
      {"the rebranding writer in Stdout's place", &rebranded, true, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar env("NO_COLOR", c.noColor);
    base::io::Writer* old = Stdout;
    Stdout = c.out;
    // The results are kept and checked only after the block, when descriptor 1 and Stdout are back
    // in place: failure messages then reach the real output, and the ASSERT can return early
    // without leaving anything swapped.
    std::pair<base::io::Writer*, bool> got;
    bool swapped;
    {
      StdoutSwap swap(c.terminal);
      swapped = swap.ok();
      got = colorableOutput();
    }
    Stdout = old;
    ASSERT_TRUE(swapped);
    EXPECT_EQ(got.first, c.out);
    EXPECT_EQ(got.second, c.color);
  }
}

// The log's colour follows colorableOutput: none through a writer standing in for standard
// output, even on a terminal; yellow headers on the terminal itself.
TEST(LockCmd, LogColourOnlyOnTheTerminalItself) {
  answerStatus(true);
  answerLog();
  EnvVar env("NO_COLOR", nullptr);
  base::io::Buffer rebranded;
  std::string err1, err2, onTerminal;
  bool swapped;
  {
    StdoutSwap swap(true);
    swapped = swap.ok();
    err1 = cannedapi::run({"lock", "log"}, &rebranded).second;
    err2 = cannedapi::run({"lock", "log"}, &ProcessStdout()).second;
    // This has to happen inside the block, because the destructor closes the master side and what
    // the terminal received goes with it.
    onTerminal = swap.received();
  }
  ASSERT_TRUE(swapped);
  EXPECT_EQ(err1, "");
  EXPECT_EQ(err2, "");
  EXPECT_NE(rebranded.String().find("update "), std::string::npos) << rebranded.String();
  EXPECT_EQ(rebranded.String().find("\033["), std::string::npos) << rebranded.String();
  EXPECT_NE(onTerminal.find("\033[33mupdate "), std::string::npos) << onTerminal;
}

}  // namespace
}  // namespace cmd::larkspire::cli
