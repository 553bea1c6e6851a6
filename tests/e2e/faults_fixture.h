// A small mesh of real ostreld processes for the fault and LocalAPI tests: a hub namespace with
// a bridge, the test coordination server and the test relay, and daemons in namespaces of their
// own (each its own stand-in root, state directory and TUN) that log in with an auth key.
//
//   class MyTest : public e2e::MeshTest {};
//   TEST_F(MyTest, X) {
//     ASSERT_NO_FATAL_FAILURE(MakeMesh("fltx", 5, 2));  // 10.76.5.0/24, two daemons
//     ASSERT_NO_FATAL_FAILURE(JoinAll());
//     EXPECT_TRUE(Pings(d(0), MeshIP(d(1))));
//   }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/nettest/nettest.h"

namespace e2e {

// The path of a program built with the tests.
std::string Bin(const std::string& name);
// Runs cmd (sh -c) in the test's own namespace; its output with trailing blanks trimmed.
std::string Sh(const std::string& cmd, int* rc = nullptr);

// One daemon: its namespace, stand-in root and process.
struct Daemon {
  std::unique_ptr<testing::nettest::Netns> ns;
  std::string root, tun, host, linkIP;
  std::string flags;  // extra command-line flags
  std::unique_ptr<testing::nettest::Proc> proc;

  // The LocalAPI pipe's socket.
  std::string Pipe() const;
  std::string StateFile() const { return root + "/state/larkspired.state"; }
  // Starts the process (its output appended to root/log); see MeshTest::Boot to wait for it.
  void Start();
  // Kills it with SIGKILL and reaps it.
  void Kill();
  // A LocalAPI request through the pipe ("-X METHOD" and data as curl takes them); its body.
  std::string API(const std::string& method, const std::string& path, const std::string& body = "",
                  int* rc = nullptr) const;
  // A field of a GET answer (status by default), as jq prints it raw; "" on any failure.
  std::string Get(const std::string& jqExpr, const std::string& path = "status") const;
  // The last lines of the daemon's log.
  std::string Log() const;
};

class MeshTest : public ::testing::Test {
 protected:
  // Makes the hub (10.76.<octet>.1, the coordination server on :8080 and the relay on :8443)
  // and n daemons at .2, .3, ... named by tag; starts nothing in the daemons.
  void MakeMesh(const std::string& tag, int octet, int n);
  void TearDown() override;

  Daemon& d(int i) { return d_[i]; }
  int Size() const { return int(d_.size()); }
  const std::string& HubIP() const { return hubIP_; }
  const std::string& Tmp() const { return tmp_; }

  // The coordination server: started by MakeMesh; its nodes and keys persist across a restart.
  void StartCoord();
  void StopCoord();
  // The test relay: started by MakeMesh.
  void StartRelay();
  void StopRelay();
  // A request to the coordination server's admin API (curl arguments); its answer.
  std::string Admin(const std::string& curlArgs);
  std::string AuthKey();

  // Starts d and waits until its LocalAPI answers.
  void Boot(Daemon& d);
  // Start with the auth key and the control URL, then the interactive login the key answers.
  void Up(Daemon& d, const std::string& key);
  // Boots and logs in every daemon and waits until each runs and sees every other as a peer.
  void JoinAll();
  // Gives the coordination server the relay map of the test relay, for every node's map.
  void SetRelayMap();
  // The first IPv4 mesh address of d, once it has one ("" after 30 s).
  std::string MeshIP(Daemon& d);
  // Whether d's node key reads as a real key within 10 s; the key.
  std::string NodeKey(Daemon& d);
  // Whether a ping from d's namespace to ip is answered within tries attempts of 2 s.
  bool Pings(Daemon& d, const std::string& ip, int tries = 5);
  // Whether d lists a peer named host within limit.
  bool SeesPeer(Daemon& d, const std::string& host, base::Duration limit = 30 * base::Second);

 private:
  std::unique_ptr<testing::nettest::Netns> hub_;
  std::unique_ptr<testing::nettest::Proc> coord_, relay_;
  std::vector<Daemon> d_;
  std::string tmp_, hubIP_;
};

}  // namespace e2e
