#include "winapi/process.h"

#include <signal.h>
#include <unistd.h>

#include <string>

#include "base/format.h"
#include "gtest/gtest.h"
#include "winapi/errors.h"

namespace winapi {
namespace {

std::string ReadAll(Process& p) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = p.ReadStdout(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

std::unique_ptr<Process> Start(std::string path, std::vector<std::string> args) {
  auto p = Process::Start(Command{std::move(path), std::move(args)});
  EXPECT_TRUE(p) << p.error().String();
  return p ? std::move(*p) : nullptr;
}

TEST(ProcessTest, PipesAndStopByClosingStdin) {
  // A worker in the style of the service host's: echoes its input and ends at end of input.
  auto p = Start("/bin/sh", {"-c", "while read l; do echo \"got $l\"; done; echo bye >&2"});
  ASSERT_TRUE(p);
  const std::string in = "one\ntwo\n";
  ASSERT_FALSE(p->WriteStdin(std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size())));
  p->CloseStdin();
  EXPECT_EQ(ReadAll(*p), "got one\ngot two\nbye\n");  // standard error shares the pipe
  EXPECT_FALSE(p->Wait());
  EXPECT_FALSE(p->Wait());  // the same result again
}

TEST(ProcessTest, StandardErrorOnAPipeOfItsOwn) {
  Command cmd{"/bin/sh", {"-c", "echo out; echo err >&2"}};
  cmd.stderr_to_stdout = false;
  cmd.stderr_pipe = true;
  auto p = Process::Start(cmd);
  ASSERT_TRUE(p) << p.error().String();
  ASSERT_GE((*p)->StderrFd(), 0);
  EXPECT_EQ(ReadAll(**p), "out\n");
  char buf[16];
  EXPECT_EQ(read((*p)->StderrFd(), buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "err\n");
  EXPECT_FALSE((*p)->Wait());
  EXPECT_EQ(Start("/bin/true", {})->StderrFd(), -1) << "no pipe unless asked for";
}

TEST(ProcessTest, ExitStatuses) {
  auto p = Start("/bin/sh", {"-c", "exit 3"});
  ASSERT_TRUE(p);
  base::Error err = p->Wait();
  EXPECT_EQ(err.String(), "exit status 3");
  ASSERT_NE(base::As<ExitError>(err), nullptr);
  EXPECT_EQ(base::As<ExitError>(err)->ExitCode(), 3);

  auto s = Start("/bin/sleep", {"100"});
  ASSERT_TRUE(s);
  // As on Windows, only the kill signal reaches another process.
  EXPECT_EQ(s->Signal(SIGTERM).String(), "not supported by windows");
  ASSERT_FALSE(s->Kill());
  EXPECT_EQ(s->Wait().String(), "signal: killed");
  EXPECT_TRUE(s->Kill());  // gone: the pidfd refuses rather than hitting a reused pid

  auto missing = Process::Start(Command{"/nonexistent/program", {}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrFileNotFound)) << missing.error().String();
}

TEST(ProcessTest, DetachedWithOnlyItsStandardStreams) {
  // The shell prints its session id and its open descriptors.
  auto p = Start("/bin/sh", {"-c", "cut -d' ' -f6 /proc/$$/stat; ls /proc/$$/fd"});
  ASSERT_TRUE(p);
  std::string out = ReadAll(*p);
  EXPECT_FALSE(p->Wait());
  EXPECT_TRUE(out.starts_with(base::Sprintf("%d\n", p->Pid()))) << out;  // its own session
  EXPECT_EQ(out.substr(out.find('\n') + 1), "0\n1\n2\n") << out;         // nothing else leaked
}

TEST(ProcessTest, ImageNamesAndSnapshot) {
  auto self = ExecutablePath();
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->ends_with("/winapi_test")) << *self;
  auto snap = ProcessSnapshot();
  ASSERT_TRUE(snap);
  bool found = false;
  for (const auto& e : *snap) {
    if (e.pid == getpid()) {
      found = true;
      EXPECT_EQ(e.exe_file, "winapi_test");
      EXPECT_EQ(e.parent, getppid());
    }
  }
  EXPECT_TRUE(found);
}

TEST(ProcessTest, SnapshotWhileProcessesComeAndGo) {
  // Processes that end while the snapshot reads them are left out; nothing throws.
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      pid_t p = fork();
      if (p == 0) _exit(0);
      if (p > 0) waitpid(p, nullptr, 0);
    }
  });
  for (int i = 0; i < 200; i++) ASSERT_TRUE(ProcessSnapshot());
  stop = true;
  churn.join();
}

}  // namespace
}  // namespace winapi
