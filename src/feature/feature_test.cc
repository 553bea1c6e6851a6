/*
 * Checks name parsing, the registry, the hooks and the two gates. The disabled set, the registry
 * and the global hooks belong to the process, so what one test registers or installs stays for
 * those after it. Checks that end the process run in a child.
 */
#include "feature/feature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "envknob/envknob.h"
#include "feature/hooks.h"

namespace feature {
namespace {

using ::testing::ElementsAre;

// The disabled set is computed once per process, on first use; set the knob before any test.
class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    // Mixes padding, an empty item, the prefix, capitals and underscores, and must come out as
    // four names. A feature linked into this test that called Register from a static initialiser
    // would fix the disabled set before this runs.
    envknob::Setenv("LK_DISABLE_FEATURE",
                    " UseProxy ,,LK_OMIT_portmapper,ruzodovu,DESKTOP_SESSIONS");
  }
};
// GoogleTest takes ownership of the environment and deletes it.
[[maybe_unused]] ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

TEST(Normalize, Table) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"LK_OMIT_DESKTOP_SESSIONS", "desktop-sessions"},
      {"  Desktop_Sessions\t", "desktop-sessions"},
      {"desktop-sessions", "desktop-sessions"},
      {"lk_omit_", ""},
      {"LK_OMIT", "lk-omit"},
      {"", ""},
  };
  // "LK_OMIT" lacks the final underscore, so it is not the prefix and is kept as "lk-omit".
  for (const auto& c : cases) EXPECT_EQ(detail::Normalize(c.in), c.want) << c.in;
  EXPECT_THAT(detail::ParseDisabled(" UseProxy ,,LK_OMIT_portmapper"),
              ElementsAre("portmapper", "useproxy"));
  EXPECT_THAT(detail::ParseDisabled(""), ElementsAre());
}

TEST(FeatureOfFile, Table) {
  struct Case {
    std::string_view path, want;
  } cases[] = {
      {"/work/src/feature/useproxy/useproxy.cc", "useproxy"},
      {"src/feature/ruzodovu/sub/x.cc", "ruzodovu"},
      {"/work/src/feature/feature.cc", ""},  // package feature itself
      {"/work/src/vav/ipnlocal/local.cc", ""},
      {"/work/src/myfeature/x/y.cc", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::FeatureOfFile(c.path), c.want) << c.path;
}

TEST(Registry, VetoAndDuplicates) {
  EXPECT_THAT(EnvDisabled(), ElementsAre("desktop-sessions", "portmapper", "ruzodovu", "useproxy"));
  EXPECT_TRUE(Disabled("LK_OMIT_USEPROXY"));
  EXPECT_FALSE(Disabled("tpm"));
  EXPECT_FALSE(Register("ruzodovu"));
  EXPECT_FALSE(IsRegistered("ruzodovu"));
  EXPECT_TRUE(Vetoed("ruzodovu"));
  EXPECT_FALSE(Register("desktop-sessions"));  // vetoed by DESKTOP_SESSIONS
  EXPECT_TRUE(Register("doctor"));
  EXPECT_TRUE(IsRegistered("doctor"));
  EXPECT_FALSE(IsRegistered("Doctor"));  // exact names
  // In this style the child runs the test again from its start, so it registers "doctor" itself
  // before the second call stops it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Register("doctor"), "duplicate feature registration for doctor");
}

TEST(Hooks, DisabledFeatureCodeIsIgnoredCoreCodeIsNot) {
  Hooks<void()> uninstall;
  uninstall.AddFrom("ruzodovu", [] {});  // from the disabled feature's code: ignored
  EXPECT_EQ(uninstall.size(), 0u);
  // This file lies directly in src/feature/, with no further directory, so its feature name is
  // empty and the hook operation counts as core code.
  uninstall.Add([] {});  // from here, core code
  EXPECT_EQ(uninstall.size(), 1u);

  Hook<void()> proxy;
  proxy.SetFrom("useproxy", [] {});
  EXPECT_FALSE(proxy.IsSet());
  int calls = 0;
  proxy.Set([&] { calls++; });  // core code, though "useproxy" is disabled
  auto f = proxy.GetOk();
  ASSERT_TRUE(f);
  (*f)();
  EXPECT_EQ(calls, 1);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(proxy.Set([] {}), "Set on already-set feature hook");
  Hook<void()> empty;
  // The hook must still be unset here: on a filled one the already-set check comes first and gives
  // the other message.
  EXPECT_DEATH(empty.Set(nullptr), "Set with zero value");
  EXPECT_DEATH(uninstall.Add(nullptr), "Add with zero value");
}

TEST(Gates, AutoUpdateAndTPM) {
  EXPECT_FALSE(TPMAvailable());
  // LK_TEST_ALLOW_AUTO_UPDATE is read once; "11" and "true" do not count.
  if (std::getenv("LK_TEST_ALLOW_AUTO_UPDATE") == nullptr) {
    // This call fixes the cached answer as false for the parent process. A child of the loop below
    // inherits the variable, skips this call and so reads the value under test.
    EXPECT_FALSE(CanAutoUpdate());
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (auto [value, want] : {std::pair{"11", 0}, {"true", 0}, {"1", 1}}) {
    // A child process reads the variable afresh.
    setenv("LK_TEST_ALLOW_AUTO_UPDATE", value, 1);
    // The exit code carries the answer: 1 for "1" and 0 for the other two. No hook is installed
    // yet, so only the variable can give true.
    EXPECT_EXIT(std::exit(CanAutoUpdate() ? 1 : 0), ::testing::ExitedWithCode(want), "") << value;
    unsetenv("LK_TEST_ALLOW_AUTO_UPDATE");
  }
  // Must follow the loop, as with the hook set every value would give true. The hook is global and
  // stays set for the rest of the process.
  HookCanAutoUpdate.Set([] { return true; });
  EXPECT_TRUE(CanAutoUpdate());
}

}  // namespace
}  // namespace feature
