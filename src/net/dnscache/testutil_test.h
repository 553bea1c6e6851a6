// An unbound on loopback ports serving a test zone, for the resolver and cache tests.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/tls/testutil_test.h"
#include "gtest/gtest.h"
#include "testing/tmpdir.h"

namespace net::dnscache::testing {

// A free loopback port of the given socket type.
inline int FreePort(int type = SOCK_STREAM) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A loopback port free for TCP and UDP alike, for a server that listens on both: a port free
// for one may be held by another process for the other.
inline int FreeDualPort() {
  for (int i = 0; i < 100; i++) {
    const int port = FreePort(SOCK_STREAM);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (free) return port;
  }
  return FreePort(SOCK_STREAM);
}

// stdout of a shell command.
inline std::string Output(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char b[4096];
  while (size_t n = fread(b, 1, sizeof b, f)) out.append(b, n);
  pclose(f);
  return out;
}

// unbound on 127.0.0.1:Port() answering the zone "dial.test." from localData lines
// ("name TTL IN A addr"), with its control port for statistics. extra is added to the server
// section. Skips the test when unbound is not installed.
class Unbound {
 public:
  explicit Unbound(const std::vector<std::string>& localData, const std::string& extra = "")
      : port_(FreeDualPort()), ctlPort_(FreePort()) {
    if (std::system("command -v unbound >/dev/null && command -v unbound-control >/dev/null") !=
        0) {
      return;
    }
    ::testing::TmpName tmpl("dial-unbound-XXXXXX");
    dir_ = mkdtemp(tmpl);
    std::string conf = base::Sprintf(
        "server:\n  interface: 127.0.0.1@%d\n  port: %d\n  do-daemonize: no\n  use-syslog: no\n"
        "  logfile: \"\"\n  chroot: \"\"\n  username: \"\"\n  directory: \"%s\"\n"
        "  pidfile: \"\"\n  do-ip6: no\n  access-control: 127.0.0.0/8 allow\n"
        "  local-zone: \"dial.test.\" static\n",
        port_, port_, dir_);
    for (const auto& l : localData) conf += "  local-data: \"" + l + "\"\n";
    conf += extra;
    conf += base::Sprintf(
        "remote-control:\n  control-enable: yes\n  control-interface: 127.0.0.1\n"
        "  control-port: %d\n  control-use-cert: no\n",
        ctlPort_);
    std::ofstream(Conf()) << conf;
    proc_ = std::make_unique<base::tls::testing::Proc>(
        std::vector<std::string>{"unbound", "-d", "-c", Conf()});
    for (int i = 0; i < 200; i++) {
      if (Control("status").find("is running") != std::string::npos) {
        ok_ = true;
        break;
      }
      usleep(25000);
    }
    EXPECT_TRUE(ok_) << "unbound did not start: " << proc_->Output();
  }
  ~Unbound() {
    proc_.reset();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  bool Ok() const { return ok_; }
  int Port() const { return port_; }
  std::string Addr() const { return base::Sprintf("127.0.0.1:%d", port_); }
  std::string Conf() const { return dir_ + "/unbound.conf"; }
  std::string Control(const std::string& cmd) const {
    return Output(base::Sprintf("unbound-control -c %s %s 2>&1", Conf(), cmd));
  }
  // total.num.queries since start.
  int Queries() const {
    std::string s = Control("stats_noreset");
    size_t i = s.find("total.num.queries=");
    return i == std::string::npos ? -1 : std::atoi(s.c_str() + i + 18);
  }

 private:
  int port_, ctlPort_;
  std::string dir_;
  bool ok_ = false;
  std::unique_ptr<base::tls::testing::Proc> proc_;
};

#define LK_REQUIRE_UNBOUND(u)                                  \
  do {                                                         \
    if (!(u).Ok()) GTEST_SKIP() << "unbound is not available"; \
  } while (0)

}  // namespace net::dnscache::testing
