/*
 * Exercises the process-wide client against a machine registry under a temporary root and then
 * against a JSON policy file laid over it. The registry values are written before the first policy
 * read, because PolicyInit picks them up at that point. The tests share one process and its
 * policy, so their order counts: the plain getters run before the policy file is added. The veto
 * needs a process started with different settings, so that test runs this binary again as a child.
 */
#include "util/syspolicy/syspolicy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "util/syspolicy/internal/loggerx/loggerx.h"
#include "util/syspolicy/rsop/rsop.h"
#include "util/syspolicy/source/testutil_test.h"
#include "winapi/registry.h"
#include "winapi/testutil_test.h"

namespace util::syspolicy {
namespace {

namespace pk = pkey;

// One process-wide setup: the machine registry fixture under a temporary root, read by
// PolicyInit at the first policy read, then the policy file.
class SyspolicyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without root, root_ stays null. SetUp then skips each test, so no test body gets to use it.
    if (geteuid() != 0) return;
    root_ = new source::testing::WinapiRoot();
    auto k = winapi::Key::Create(winapi::HKEY::kLocalMachine, "SOFTWARE\\Policies\\Brackwood",
                                 winapi::KEY_ALL_ACCESS);
    ASSERT_TRUE(k);
    // The setters return an error that tests true on failure, hence ASSERT_FALSE for success.
    ASSERT_FALSE(k->SetDWordValue(pk::AlwaysOn, 1));
    ASSERT_FALSE(k->SetStringValue(pk::CheckUpdates, "always"));
    // A negative duration, to reach the branch of GetDuration that falls back to the default.
    ASSERT_FALSE(k->SetStringValue(pk::ReconnectAfter, "-5m"));
    ASSERT_FALSE(k->SetStringValue(pk::KeyExpirationNoticeTime, "90m"));
    ASSERT_FALSE(k->SetStringValue(pk::Hostname, "from-registry"));
    ASSERT_FALSE(k->SetStringValue(pk::ControlURL, "https://registry.example"));
    // Three bytes under a DWORD type make this one value unreadable, while its neighbours still
    // read normally.
    ASSERT_FALSE(
        k->SetValue(pk::LogSCMInteractions, winapi::REG_DWORD, std::vector<uint8_t>{1, 2, 3}));
    ASSERT_FALSE(k->SetStringsValue(pk::AllowedSuggestedExitNodes, {"n1", "n2"}));
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the machine hive fixture needs root";
  }
  static inline source::testing::WinapiRoot* root_ = nullptr;
};

TEST_F(SyspolicyTest, GettersOverTheMachineRegistry) {
  auto& c = policyclient::Get();
  EXPECT_EQ(&c, &Client());
  EXPECT_EQ(setting::DefaultScope(), setting::DeviceScope);  // running as LocalSystem
  EXPECT_EQ(c.GetBoolean(pk::AlwaysOn, false), std::make_pair(true, base::Error()));
  EXPECT_EQ(c.GetBoolean(pk::EncryptState, true).first, true);  // not configured: default
  EXPECT_FALSE(c.GetBoolean(pk::EncryptState, true).second);
  EXPECT_EQ(c.GetString(pk::CheckUpdates, "").first, "always");
  // The same setting is read as three types: the string and PreferenceOption reads succeed, but
  // nothing converts it to bool, so the default comes back with an error.
  auto [b, berr] = c.GetBoolean(pk::CheckUpdates, false);
  EXPECT_FALSE(b);
  EXPECT_TRUE(base::Is(berr, setting::ErrTypeMismatch));
  EXPECT_EQ(c.GetPreferenceOption(pk::CheckUpdates, {}).first.String(), "always");
  EXPECT_EQ(c.GetDuration(pk::ReconnectAfter, base::Second),
            std::make_pair(base::Second, base::Error()));  // negative: the default
  // The stored "90m" is held as a duration and formatted again for a string read, so the text
  // differs from what was written.
  EXPECT_EQ(c.GetString(pk::KeyExpirationNoticeTime, "").first, "1h30m0s");
  EXPECT_EQ(c.GetStringArray(pk::AllowedSuggestedExitNodes, {}).first,
            (std::vector<std::string>{"n1", "n2"}));
  // A broken value returns the default together with an error, unlike the unset EncryptState
  // above, which returns the default alone.
  auto [scm, scmErr] = c.GetBoolean(pk::LogSCMInteractions, true);
  EXPECT_TRUE(scm);
  EXPECT_EQ(scmErr.String(), "DWORD value is not 4 bytes long");
  // The first key's error stops HasAnyOf even though a later key is configured.
  auto [any, anyErr] = c.HasAnyOf({pk::LogSCMInteractions, pk::AlwaysOn});
  EXPECT_FALSE(any);
  EXPECT_TRUE(anyErr);
  // EncryptState is not configured and is skipped, then AlwaysOn answers.
  EXPECT_TRUE(c.HasAnyOf({pk::EncryptState, pk::AlwaysOn}).first);
  EXPECT_EQ(c.HasAnyOf({}).second.String(), "at least one key must be specified");
}

// Run in a child by VetoedThroughTheFeatureRegistry: with the feature vetoed, the machine
// policy is never configured, so a configured setting reads as its default.
TEST_F(SyspolicyTest, VetoedChild) {
  // The child builds the same registry fixture, where AlwaysOn is 1, so reading false shows that
  // the store was not used.
  if (std::getenv("LK_SYSPOLICY_VETO_CHILD") == nullptr) GTEST_SKIP() << "run by the test below";
  EXPECT_EQ(policyclient::Get().GetBoolean(pk::AlwaysOn, false).first, false);
}

// The veto list is the feature registry's: entries are trimmed, case-folded and may carry the
// LK_OMIT_ prefix.
TEST_F(SyspolicyTest, VetoedThroughTheFeatureRegistry) {
  // The link resolves to the running test binary, so the child contains the same tests.
  std::string exe = std::filesystem::read_symlink("/proc/self/exe");
  // The second entry exercises all three rules: " LK_OMIT_SysPolicy " loses its spaces, then its
  // prefix, and matches "syspolicy" regardless of case. The entry before it shows that the list is
  // split at commas.
  auto [rc, out] = winapi::testutil::Shell(
      "LK_DISABLE_FEATURE='portmapper, LK_OMIT_SysPolicy ' LK_SYSPOLICY_VETO_CHILD=1 " + exe +
      " --gtest_filter=SyspolicyTest.VetoedChild 2>&1");
  EXPECT_EQ(rc, 0) << out;
  // A run in which the test was skipped also exits with 0, so the output must show that one test
  // really passed.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST_F(SyspolicyTest, PolicyFileOverridesTheRegistryAndSecretsStayIn) {
  std::vector<std::string> lines;
  std::mutex mu;
  // Log lines are collected under mu, so the sink may be called from another thread while the test
  // runs.
  auto old = internal::loggerx::SetStdLogfForTest(
      [&](std::string_view f, std::span<const types::logger::Arg> a) {
        std::lock_guard lk(mu);
        lines.push_back(types::logger::FormatLine(f, a));
      });
  internal::loggerx::SetDebugLoggingEnabled(true);
  std::string dir = root_->path();
  // Missing file: no error, nothing registered.
  EXPECT_FALSE(LoadJSONPolicyFile("JSONFile", dir + "/missing.json"));
  // Untrusted file: refused with the reason.
  std::string path = dir + "/syspolicy.json";
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // file is loaded. The chmod sets the exact mode, which would otherwise depend on the umask.
  std::ofstream(path) << R"({"Hostname": "from-file", "AuthKey": "lkey-auth-SECRET"})";
  chmod(path.c_str(), 0666);
  base::Error err = LoadJSONPolicyFile("JSONFile", path);
  ASSERT_TRUE(err);
  EXPECT_NE(err.String().find("writable by group or others"), std::string::npos) << err.String();
  // Invalid file: every problem listed.
  std::ofstream(path) << R"({"Nope": 1, "AlwaysOn.Enabled": "yes"})";
  chmod(path.c_str(), 0644);
  err = LoadJSONPolicyFile("JSONFile", path);
  ASSERT_TRUE(err);
  // One error reports both the wrong type and the unknown name. AlwaysOn.Enabled comes first
  // although the file has it second.
  EXPECT_EQ(err.String(),
            "syspolicy: invalid " + path +
                ":\n\"AlwaysOn.Enabled\": type mismatch: \"AlwaysOn.Enabled\" is string, want "
                "bool\nunknown policy setting \"Nope\"");
  // Rewriting truncates the existing file and keeps its mode of 0644, so no further chmod is
  // needed.
  std::ofstream(path) << R"({"Hostname": "from-file", "AuthKey": "lkey-auth-SECRET"})";
  ASSERT_FALSE(LoadJSONPolicyFile("JSONFile", path));
  internal::loggerx::SetDebugLoggingEnabled(false);
  internal::loggerx::SetStdLogfForTest(old);

  auto& c = Client();
  // The stores are merged key by key: Hostname is in both and the file wins, while ControlURL is
  // only in the registry and still shows through.
  EXPECT_EQ(c.GetString(pk::Hostname, "").first, "from-file");
  EXPECT_EQ(c.GetString(pk::ControlURL, "").first, "https://registry.example");
  EXPECT_EQ(c.GetString(pk::AuthKey, "").first, "lkey-auth-SECRET");  // the getter sees it
  auto [snap, serr] = c.GetPolicySnapshot("");
  ASSERT_FALSE(serr);
  auto j = base::json::Marshal(*snap);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->find("SECRET"), std::string::npos) << *j;
  EXPECT_NE(j->find(R"("AuthKey":{"Value":"[REDACTED]")"), std::string::npos) << *j;
  EXPECT_EQ(snap->String().find("SECRET"), std::string::npos);
  std::lock_guard lk(mu);
  for (const auto& l : lines) EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
  // Finding no secret would prove little if nothing had been logged, so a redacted AuthKey line
  // must be present as well.
  bool sawRedacted = false;
  for (const auto& l : lines)
    sawRedacted |= l.find("(\"AuthKey\") = [REDACTED]") != std::string::npos;
  EXPECT_TRUE(sawRedacted);
}

TEST_F(SyspolicyTest, ChangeCallbackOnRegistryEdit) {
  auto k = winapi::Key::Open(winapi::HKEY::kLocalMachine, "SOFTWARE\\Policies\\Brackwood",
                             winapi::KEY_ALL_ACCESS);
  ASSERT_TRUE(k);
  std::promise<bool> changed;
  // A promise accepts one value and throws on a second, so only the first notification may set it.
  std::atomic<bool> once{false};
  auto [remove, err] =
      Client().RegisterChangeCallback("", [&](const policyclient::PolicyChange& c) {
        if (!once.exchange(true)) changed.set_value(c.HasChanged(pk::FlushDNSOnSessionUnlock));
      });
  ASSERT_FALSE(err);
  // The fixture leaves this setting unset, so writing it is a real change, and the callback is
  // already registered when it happens.
  ASSERT_FALSE(k->SetDWordValue(pk::FlushDNSOnSessionUnlock, 1));
  // Taking the future after the edit loses nothing, since the promise keeps a value set earlier.
  auto f = changed.get_future();
  // The reload follows the notification after the 5 s debounce.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_TRUE(Client().GetBoolean(pk::FlushDNSOnSessionUnlock, false).first);
  // The callback refers to changed and once on this stack frame, so it is removed before they go
  // away.
  remove();
}

}  // namespace
}  // namespace util::syspolicy
