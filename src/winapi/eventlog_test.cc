// The event log's files, the built-in Wintun library and the removal of leftover adapters.
#include "winapi/eventlog.h"

#include <unistd.h>

#include <fstream>

#include "gtest/gtest.h"
#include "testing/nettest/nettest.h"
#include "winapi/errors.h"
#include "winapi/iphlpapi_netlink.h"
#include "winapi/library.h"
#include "winapi/testutil_test.h"
#include "winapi/wintun.h"

namespace winapi {
namespace {

TEST(EventLog, OneFilePerSourceOneLinePerEvent) {
  if (geteuid() != 0) GTEST_SKIP() << "the machine's event log is root's";
  testutil::ScopedRoot root;
  {
    // The inner scope destroys the source before the file is read back.
    auto src = RegisterEventSource("", "Brackwood");
    ASSERT_TRUE(src) << src.error().String();
    ASSERT_FALSE((*src)->Report(EVENTLOG_INFORMATION_TYPE, 0, "Service running"));
    ASSERT_FALSE((*src)->Report(EVENTLOG_ERROR_TYPE, 7, "two\nlines\x01"));
    EXPECT_EQ((*src)->Path(), root.path() + "/EventLog/Brackwood.log");
  }
  std::ifstream in(root.path() + "/EventLog/Brackwood.log");
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u);
  std::string pid = " pid=" + std::to_string(getpid()) + " ";
  EXPECT_NE(lines[0].find(" Information 0" + pid + "Service running"), std::string::npos)
      << lines[0];
  // The break inside the message must come back as a backslash and an n, and byte 0x01 as \x01. A
  // raw line break would also have raised the line count above 2.
  EXPECT_NE(lines[1].find(" Error 7" + pid + "two\\nlines\\x01"), std::string::npos) << lines[1];
  // The slash makes this name invalid before any file is opened.
  EXPECT_EQ(ErrnoOf(RegisterEventSource("", "../x").error()), ERROR_INVALID_NAME);
  EXPECT_EQ(ErrnoOf(RegisterEventSource("other", "Brackwood").error()), ERROR_INVALID_PARAMETER);
}

TEST(LoadLibrary, WintunLoadsWhenTheTunDeviceOpens) {
  EXPECT_EQ(ErrnoOf(LoadLibraryEx("C:\\Windows\\System32\\other.dll").error()),
            ERROR_MOD_NOT_FOUND);
  // With the device path pointing nowhere, even the Wintun name must fail to load, with the same
  // code as an unknown library.
  setenv("LK_WINAPI_TUN_DEVICE", "/nonexistent/tun", 1);
  EXPECT_EQ(ErrnoOf(LoadLibraryEx("/opt/ostrel/wintun.dll").error()), ERROR_MOD_NOT_FOUND);
  unsetenv("LK_WINAPI_TUN_DEVICE");
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/net/tun here";
  // The upper-case spelling checks that the library is recognised whatever its case, while Name
  // keeps the spelling the caller gave.
  auto lib = LoadLibraryEx("/opt/ostrel/WINTUN.DLL");
  ASSERT_TRUE(lib) << lib.error().String();
  EXPECT_EQ((*lib)->Name(), "WINTUN.DLL");
}

TEST(WintunDeleteDriver, RemovesOnlyLeftoverAdapters) {
  LK_NETTEST_REQUIRE_ROOT();
  auto ns = ::testing::nettest::Netns::New("oswt");
  ASSERT_TRUE(ns);
  // Two adapters whose owner went away (persistent devices with the adapters' alias, as a
  // crashed run leaves them), and one TUN device that is no adapter of ours.
  ns->MustRun(
      "ip tuntap add osother mode tun && for d in oswt0 oswt1; do ip tuntap add $d mode tun &&"
      " ip link set $d alias 'Brackwood Tunnel'; done");
  base::Error err;
  // DeleteDriver runs inside the test's network namespace, so it sees the devices made above and
  // not the host's.
  ns->RunIn([&] { err = wintun::DeleteDriver(); });
  EXPECT_FALSE(err) << err.String();
  // grep -c prints 0 but exits with 1 when nothing matches; the trailing true keeps MustRun from
  // taking that as a failed command.
  EXPECT_EQ(ns->MustRun("ip -o link show | grep -c oswt || true"), "0\n");
  // The device without the alias must survive, which shows that the removal is selective.
  EXPECT_EQ(ns->Run("ip link show osother").first, 0);
}

}  // namespace
}  // namespace winapi
