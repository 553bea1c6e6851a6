// The built ostreld as systemd runs the service it installs: its own unit, READY=1 on
// NOTIFY_SOCKET, the real daemon as its worker serving the LocalAPI pipe, and control 128 taking
// the worker down before the TUN goes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "cmd/larkspired/svchost.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"
#include "winapi/pipe.h"
#include "winapi/service.h"
#include "winapi/testutil_test.h"

namespace cmd::larkspired {
namespace {

namespace nettest = ::testing::nettest;

const std::string kOstreld = std::string(LK_BINDIR) + "/ostreld";

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(Ostreld, InstalledServiceRunsItsWorkerAndControl128EndsItBeforeTheTun) {
  LK_NETTEST_REQUIRE_ROOT();
  winapi::testutil::ScopedRoot root;
  ::testing::TmpName tmpl("svchost-ostreld-XXXXXX");
  const std::string dir = mkdtemp(tmpl);
  setenv("LK_WINAPI_SYSTEMD_DIR", dir.c_str(), 1);
  const std::string env =
      base::Sprintf("LK_WINAPI_ROOT=%s LK_WINAPI_SYSTEMD_DIR=%s ", root.path(), dir);

  // The subcommand writes the unit that starts this very binary.
  auto [rc, out] = nettest::Shell(env + kOstreld + " install-system-daemon");
  ASSERT_EQ(rc, 0) << out;
  const std::string unit = dir + "/Brackwood.service";
  EXPECT_NE(readAll(unit).find("ExecStart=\"" + kOstreld + "\"\n"), std::string::npos)
      << readAll(unit);
  auto verify = nettest::Shell("systemd-analyze verify " + unit);
  EXPECT_EQ(verify.first, 0) << verify.second;
  auto again = nettest::Shell(env + kOstreld + " install-system-daemon");
  EXPECT_EQ(again.first, 1);
  EXPECT_NE(again.second.find("service \"Brackwood\" is already installed"), std::string::npos)
      << again.second;

  // Run as the unit runs it, in a namespace where the worker makes its TUN.
  auto ns = nettest::Netns::New("svchost");
  ASSERT_TRUE(ns);
  const std::string notify = dir + "/notify", notified = dir + "/notified";
  auto socat = nettest::StartHere(
      base::Sprintf("exec socat -u UNIX-RECV:%s OPEN:%s,creat,append", notify, notified));
  ASSERT_TRUE(
      nettest::Eventually([&] { return std::filesystem::exists(notify); }, base::Second * 5));
  auto host = nettest::StartHere(base::Sprintf(
      "%s LK_WINAPI_SERVICE=Brackwood NOTIFY_SOCKET=%s ip netns exec %s %s; echo host-status=$?",
      env, notify, ns->Name(), kOstreld));

  auto pipe =
      winapi::PipeSocketPath("\\\\.\\pipe\\ProtectedPrefix\\Administrators\\Brackwood\\brackwoodd");
  ASSERT_TRUE(pipe);
  auto status = [&] {
    return nettest::Shell(base::Sprintf(
        "curl -sS --max-time 5 --unix-socket '%s' http://larkspire-localapi/localapi/v0/status "
        "| jq -e .BackendState",
        *pipe));
  };
  // Up: notified, its TUN made, and the backend answering on the pipe.
  const bool up = nettest::Eventually(
      [&] {
        return readAll(notified).find("READY=1") != std::string::npos &&
               ns->Run("ip link show Brackwood").first == 0 && status().first == 0;
      },
      base::Second * 60);
  ASSERT_TRUE(up) << host->Output() << status().second;
  EXPECT_EQ(status().second, "\"NeedsLogin\"\n");

  auto st = winapi::ControlService(kServiceName, kControlUninstallWinTun);
  ASSERT_TRUE(st) << st.error().String();
  EXPECT_TRUE(nettest::Eventually(
      [&] { return host->Output().find("host-status=") != std::string::npos; }, base::Second * 60))
      << host->Output();
  const std::string log = host->Output();
  const size_t eof = log.find("subproc received EOF from stdin");
  const size_t exited = log.find("subprocess exited: <nil>");
  const size_t removing = log.find("Removing wintun driver...");
  EXPECT_NE(eof, std::string::npos) << log;
  EXPECT_NE(exited, std::string::npos) << log;
  EXPECT_NE(removing, std::string::npos) << log;
  EXPECT_LT(exited, removing) << log;
  EXPECT_NE(log.find("host-status=0"), std::string::npos) << log;
  EXPECT_NE(ns->Run("ip link show Brackwood").first, 0) << "the TUN outlived the service";

  auto un = nettest::Shell(env + kOstreld + " uninstall-system-daemon");
  EXPECT_EQ(un.first, 0) << un.second;
  EXPECT_FALSE(std::filesystem::exists(unit));
  unsetenv("LK_WINAPI_SYSTEMD_DIR");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace cmd::larkspired
