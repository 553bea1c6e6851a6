// Shared helpers of the tls tests: fixtures and child processes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/time.h"
#include "base/tls/tls.h"
#include "gtest/gtest.h"

namespace base::tls::testing {

inline std::string Fixture(const std::string& name) {
  return std::string(LK_TESTDATA) + "/" + name;
}

// A file that cannot be opened gives an empty string and no test failure, unlike ReadFixture,
// which records one.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::string ReadFixture(const std::string& name) {
  std::ifstream f(Fixture(name), std::ios::binary);
  EXPECT_TRUE(f) << name;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// LoadCert("a") reads a-chain.pem and a.key. A bad pair marks the test failed but still returns,
// with an empty Certificate.
inline Certificate LoadCert(const std::string& stem) {
  auto c = X509KeyPair(ReadFixture(stem + "-chain.pem"), ReadFixture(stem + ".key"));
  EXPECT_TRUE(c) << c.error().String();
  return c ? *c : Certificate{};
}

inline CertPool TestRoots() {
  auto p = CertPool::FromPEM(ReadFixture("ca.pem"));
  EXPECT_TRUE(p);
  return p ? *p : CertPool();
}

// A child process with its stdin and combined stdout/stderr on pipes; killed on destruction.
class Proc {
 public:
  explicit Proc(std::vector<std::string> argv) {
    int in[2], out[2];
    // O_CLOEXEC closes the original pipe ends at exec, while the copies made by dup2 stay open.
    // Otherwise the child would hold the write end of its own stdin and not see it close.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // _exit skips the exit handlers and stdio buffers inherited from the test process. 127 is
      // the shell's code for a command not found.
      _exit(127);
    }
    // The parent must drop the child's ends: while it held out[1], reads would not reach end of
    // file after the child exits.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Proc() {
    CloseStdin();
    if (pid_ > 0) {
      // SIGKILL cannot be ignored, so the waitpid that reaps the child does not wait on its
      // cooperation.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  bool Started() const { return pid_ > 0; }

  void Send(std::string_view s) {
    if (in_ >= 0) (void)!write(in_, s.data(), s.size());
  }
  void CloseStdin() {
    if (in_ >= 0) close(in_);
    // The -1 makes a second call harmless; the destructor closes stdin again after tests that
    // already did.
    in_ = -1;
  }

  // Reads output until it contains `want` or `timeout` passes; returns all output so far.
  std::string WaitFor(std::string_view want, Duration timeout = 10 * Second) {
    Time end = Now().Add(timeout);
    // Searches everything read so far, so text taken in by an earlier call counts. The result may
    // lack want after a timeout or end of output, so callers check it.
    while (output_.find(want) == std::string::npos) {
      Duration left = Until(end);
      if (left <= Duration(0) || !ReadSome(left)) break;
    }
    return output_;
  }
  // Reads output until the process closes it (it exited) or `timeout` passes.
  std::string WaitExit(Duration timeout = 10 * Second) {
    Time end = Now().Add(timeout);
    for (;;) {
      Duration left = Until(end);
      if (left <= Duration(0) || !ReadSome(left)) break;
    }
    return output_;
  }
  const std::string& Output() const { return output_; }

 private:
  bool ReadSome(Duration timeout) {
    pollfd p{out_, POLLIN, 0};
    // The added 1 rounds up: with 0.4 ms left the cast gives 0, and poll waits 1 ms rather than
    // returning at once.
    if (poll(&p, 1, static_cast<int>(timeout.Milliseconds()) + 1) <= 0) return false;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, n);
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string output_;
};

}  // namespace base::tls::testing
