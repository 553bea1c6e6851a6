// Test harness for cross-namespace network tests: network namespaces, veth pairs, bridges,
// background programs inside a namespace and packet captures, each removed again when its
// owner goes away, also when the test fails or the binary is ended by SIGTERM, SIGINT or
// SIGHUP (unless the test handles those signals itself).
//
// Everything here needs root; tests call LK_NETTEST_REQUIRE_ROOT() first, which skips them with
// a clear message otherwise. Failures are reported with ADD_FAILURE and leave the harness in a
// state that still cleans up; nothing aborts the test binary.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/time.h"

namespace testing::nettest {

// Why the machine cannot run namespace tests, or "" when it can (root, `ip` present).
std::string MissingPrerequisite();

#define LK_NETTEST_REQUIRE_ROOT()                                                        \
  do {                                                                                   \
    if (auto why = ::testing::nettest::MissingPrerequisite(); !why.empty())              \
      GTEST_SKIP() << "skipped: this test creates network namespaces and needs " << why; \
  } while (0)

// Runs cmd with sh -c; returns its exit status (-1 if it did not exit normally) and its output
// (stdout and stderr merged).
std::pair<int, std::string> Shell(const std::string& cmd);

// A program started in the background. Stop (or destruction) ends it: SIGTERM to its process
// group, SIGKILL after 2 s.
class Proc {
 public:
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  int Pid() const { return pid_; }
  // Ends the program and waits for it; idempotent.
  void Stop();
  // Whether it is still running.
  bool Running();
  // What it printed so far (stdout and stderr).
  std::string Output() const;

 private:
  friend class Netns;
  friend std::unique_ptr<Proc> StartHere(const std::string& cmd);
  Proc(int pid, std::string logPath);
  void reaped();
  int pid_;
  int slot_;  // where the signal handler holds it
  bool done_ = false;
  std::string log_;
};

// Starts cmd (sh -c) in the test's own namespace, in the background.
std::unique_ptr<Proc> StartHere(const std::string& cmd);

// A network namespace with its loopback up. Destruction kills every process left in it and
// deletes it (its veth ends go with it).
class Netns {
 public:
  // A new namespace named "<tag>-<pid>-<n>"; null (with a test failure) when it cannot be made.
  static std::unique_ptr<Netns> New(std::string_view tag);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& Name() const { return name_; }
  // Runs cmd (sh -c) inside the namespace.
  std::pair<int, std::string> Run(const std::string& cmd) const;
  // Like Run, but a non-zero exit status is a test failure.
  std::string MustRun(const std::string& cmd) const;
  // Starts cmd inside in the background.
  std::unique_ptr<Proc> Start(const std::string& cmd) const;
  // Runs fn on a new thread that has entered the namespace, and waits for it. Sockets, netlink
  // and TUN devices made there belong to the namespace.
  void RunIn(const std::function<void()>& fn) const;
  // An open descriptor of the namespace (for setns).
  int Fd() const { return fd_; }

 private:
  Netns(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  std::string name_;
  int fd_;
};

// A veth pair: ifA in namespace a, ifB in namespace b (null: the test's own namespace), each
// with an optional address in CIDR form ("10.9.0.1/24", "fd00::1/64", "" for none), both up.
void Veth(const Netns* a, const std::string& ifA, const std::string& addrA, const Netns* b,
          const std::string& ifB, const std::string& addrB);

// A bridge named br inside namespace hub, up.
void Bridge(const Netns& hub, const std::string& br);
// Links namespace n to the bridge br of hub by a veth (ifN in n, with address addrN).
void Attach(const Netns& hub, const std::string& br, const Netns& n, const std::string& ifN,
            const std::string& addrN);

// tcpdump writing to a temporary pcap file, in a namespace, on one interface.
class Capture {
 public:
  static std::unique_ptr<Capture> Start(const Netns& ns, const std::string& iface,
                                        const std::string& filter = "");
  ~Capture();
  // Ends the capture once its packets are written; returns the pcap's path (removed with the
  // Capture).
  std::string Stop();

 private:
  Capture(std::unique_ptr<Proc> p, std::string path)
      : proc_(std::move(p)), path_(std::move(path)) {}
  std::unique_ptr<Proc> proc_;
  std::string path_;
};

// Polls pred every 10 ms until it holds or limit has passed; returns whether it held.
bool Eventually(const std::function<bool()>& pred, base::Duration limit);

}  // namespace testing::nettest
