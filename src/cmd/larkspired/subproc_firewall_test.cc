// The kill-switch child role started as its parent starts it: "/firewall <GUID>" with a pipe on
// its standard input, in a namespace of its own against a peer namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/format.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"
#include "winapi/iphlpapi_netlink.h"
#include "winapi/process.h"
#include "wireguard/tun/native.h"

namespace cmd::larkspired {
namespace {

namespace nettest = ::testing::nettest;

// The child's output and exit error once its input is closed.
struct Ended {
  std::string out;
  base::Error exit;
};

// Starts the test binary in the kill-switch role (see svchost_test.cc), with prefix before it.
std::unique_ptr<winapi::Process> startChild(std::vector<std::string> prefix,
                                            const std::string& guid) {
  setenv("LK_SVCHOST_TEST_DIR", ::testing::TmpDir().c_str(),
         0);  // the test binary takes on its roles
  winapi::Command cmd;
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  if (prefix.empty()) {
    cmd.path = self;
  } else {
    cmd.path = prefix[0];
    cmd.args.assign(prefix.begin() + 1, prefix.end());
    cmd.args.push_back(self);
  }
  cmd.args.push_back("/firewall");
  cmd.args.push_back(guid);
  auto p = winapi::Process::Start(cmd);
  EXPECT_TRUE(p) << p.error().String();
  return p ? std::move(*p) : nullptr;
}

Ended finish(winapi::Process& p) {
  p.CloseStdin();
  Ended e;
  uint8_t buf[4096];
  while (auto n = p.ReadStdout(buf)) {
    if (*n == 0) break;
    e.out.append(reinterpret_cast<char*>(buf), *n);
  }
  e.exit = p.Wait();
  return e;
}

int exitCode(const base::Error& err) {
  auto* e = base::As<winapi::ExitError>(err);
  return e ? e->ExitCode() : 0;
}

TEST(KillswitchChild, BadGUIDsEndAtOnceWithStatusOne) {
  const std::pair<const char*, const char*> cases[] = {
      {"00000000-0000-0000-0000-0000000000ab",
       "invalid GUID \"00000000-0000-0000-0000-0000000000ab\": "},
      {"{00000000-0000-0000-0000-0000000000AB}",
       "no interface with GUID \"{00000000-0000-0000-0000-0000000000AB}\": "},
  };
  for (const auto& [guid, want] : cases) {
    auto p = startChild({}, guid);
    ASSERT_TRUE(p);
    Ended e = finish(*p);
    EXPECT_EQ(exitCode(e.exit), 1) << guid << "\n" << e.out;
    // Lines without date and time, as the role turns them off.
    EXPECT_NE(e.out.find(std::string("\nkillswitch subprocess starting, larkspire GUID is ") +
                         guid + "\n" + want),
              std::string::npos)
        << e.out;
  }
}

TEST(KillswitchChild, FollowsItsPipeAndEndsWhenTheParentCloses) {
  LK_NETTEST_REQUIRE_ROOT();
  auto ns = nettest::Netns::New("svchk");
  auto peer = nettest::Netns::New("svchkp");
  ASSERT_TRUE(ns && peer);
  nettest::Veth(ns.get(), "svchk0", "10.72.0.1/24", peer.get(), "svchk1", "10.72.0.2/24");
  std::unique_ptr<wireguard::tun::NativeTun> dev;
  std::string guid;
  ns->RunIn([&] {
    auto d = wireguard::tun::CreateTUNWithRequestedGUID("svchkt", nullptr, 1280);
    ASSERT_TRUE(d.has_value()) << d.error().String();
    dev.reset(dynamic_cast<wireguard::tun::NativeTun*>(d->release()));
    auto g = winapi::ConvertInterfaceLuidToGuid(winapi::NET_LUID{dev->LUID()});
    ASSERT_TRUE(g);
    guid = g->String();
  });
  ASSERT_TRUE(dev);
  auto ping = [&] { return ns->Run("ping -c1 -W1 10.72.0.2 >/dev/null 2>&1").first == 0; };
  auto blocking = [&] {
    return ns->Run(
                 "nft -j list ruleset | jq -e '[.nftables[] | select(.rule.comment == "
                 "\"Block outbound all (IPv4)\")] | length == 1' >/dev/null")
               .first == 0;
  };
  // Whether the rules hold the prefix's permit; nullopt when the listing itself failed (as it
  // may while the child changes the rules), which says neither.
  auto permits = [&](const char* prefix) -> std::optional<bool> {
    auto [rc, out] = ns->Run("nft -j list ruleset");
    if (rc != 0 || out.find("\"nftables\"") == std::string::npos) return std::nullopt;
    return out.find(base::Sprintf("local route - %s", prefix)) != std::string::npos;
  };
  ASSERT_TRUE(ping());

  signal(SIGPIPE, SIG_IGN);  // a child that died makes writes fail, not the test
  auto child = startChild({"/usr/sbin/ip", "netns", "exec", ns->Name()}, guid);
  ASSERT_TRUE(child);
  ASSERT_TRUE(nettest::Eventually(blocking, base::Second * 10));
  EXPECT_FALSE(ping()) << "unpermitted traffic got through";

  auto send = [&](std::string_view json) {
    return child->WriteStdin(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
  };
  ASSERT_EQ(send("[\"10.72.0.0/24\"]\n"), nullptr);
  EXPECT_TRUE(
      nettest::Eventually([&] { return permits("10.72.0.0/24") == true; }, base::Second * 10));
  EXPECT_TRUE(ping());
  ASSERT_EQ(send("null\n"), nullptr);  // no extra routes
  EXPECT_TRUE(
      nettest::Eventually([&] { return permits("10.72.0.0/24") == false; }, base::Second * 10));
  EXPECT_FALSE(ping());

  Ended e = finish(*child);
  EXPECT_EQ(exitCode(e.exit), 1) << e.out;
  EXPECT_NE(e.out.find("killswitch enabled, took "), std::string::npos) << e.out;
  EXPECT_NE(e.out.find("parent process died or requested exit, exiting (EOF)"), std::string::npos)
      << e.out;
  EXPECT_FALSE(blocking()) << "the kill switch outlived its child";
  EXPECT_TRUE(ping());
}

}  // namespace
}  // namespace cmd::larkspired
