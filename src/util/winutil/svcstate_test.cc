/*
 * Checks the service log against services installed in a temporary machine hive, comparing whole
 * log texts where the order of the walk matters. The fixture's helpers create services and edit
 * their keys, and Log runs LogSvcState and returns the line it wrote. Trigger decoding is also
 * tested directly through QueryTriggerInfo and EntriesJSON, and a service hosted on a second
 * thread supplies a running state.
 */
#include "util/winutil/svcstate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "testing/tmpdir.h"
#include "winapi/errors.h"
#include "winapi/registry.h"

namespace util::winutil {
namespace {

class SvcStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip comes before root_ is set, which is how TearDown knows that there is nothing to
    // undo.
    if (geteuid() != 0) GTEST_SKIP() << "the machine hive is writable by root only";
    ::testing::TmpName tmpl("svcstatetest.XXXXXX");
    root_ = mkdtemp(tmpl);
    setenv("LK_WINAPI_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    // TearDown runs even after a skipped SetUp; without this check it would go on with an empty
    // path.
    if (root_.empty()) return;
    unsetenv("LK_WINAPI_ROOT");
    std::filesystem::remove_all(root_);
  }
  // The default type 0x10 (16) is logged as "WIN32". The ASSERT inside needs a void function, and
  // on failure it leaves this helper, not the calling test.
  static void Install(std::string name, uint32_t start, std::vector<std::string> deps = {},
                      uint32_t type = 0x10) {
    winapi::ServiceConfig c;
    c.name = std::move(name);
    c.binary_path = "/bin/true";
    c.start_type = start;
    c.service_type = type;
    c.dependencies = std::move(deps);
    ASSERT_FALSE(winapi::CreateService(c));
  }
  static winapi::Key ServiceKey(const std::string& name, const std::string& sub = "") {
    auto k = winapi::Key::Create(
        winapi::HKEY::kLocalMachine,
        "SYSTEM\\CurrentControlSet\\Services\\" + name + (sub.empty() ? "" : "\\" + sub),
        winapi::KEY_ALL_ACCESS);
    // EXPECT because the function returns a value, which rules out ASSERT.
    EXPECT_TRUE(k);
    return std::move(*k);
  }
  std::string Log(std::string_view name) {
    std::vector<std::string> lines;
    LogSvcState(
        [&](std::string_view f, std::span<const types::logger::Arg> a) {
          lines.push_back(types::logger::FormatLine(f, a));
        },
        name);
    // Exactly one line is expected, so a failed status query, which logs a line of its own, would
    // fail the test too.
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? "" : lines.back();
  }
  std::string root_;
};

TEST_F(SvcStateTest, MissingServiceEndsWalk) {
  EXPECT_EQ(Log("NoSuchSvc"), "LogSvcState error: opening service \"NoSuchSvc\": " +
                                  winapi::MakeErrno(winapi::ERROR_SERVICE_DOES_NOT_EXIST).String());
  // A missing dependency (a group name, say) also ends it, dropping what was gathered.
  Install("A", 2, {"+NetworkGroup"});
  // A itself was visited before its dependency was opened, yet the log holds the error alone.
  EXPECT_EQ(Log("A"), "LogSvcState error: opening service \"+NetworkGroup\": " +
                          winapi::MakeErrno(winapi::ERROR_SERVICE_DOES_NOT_EXIST).String());
}

TEST_F(SvcStateTest, DependencyWalkAndEntries) {
  // NetSetupSvc -> {A, B}; A -> NetSetupSvc (a cycle); B -> D. Last dependency first.
  Install("NetSetupSvc", 3, {"A", "B"});
  Install("A", 2, {"NetSetupSvc"});
  // 272 is 256 + 16, a combined type that the table does not know.
  Install("B", 2, {"D"}, 272);
  Install("D", 4, {}, 1);
  auto b = ServiceKey("B");
  ASSERT_FALSE(b.SetDWordValue("DelayedAutostart", 1));
  // NetSetupSvc pushes A and B; B is popped first and pushes D, which comes off before A. A finds
  // NetSetupSvc already seen, and the walk ends. Only NetSetupSvc is demand-start, so it alone has
  // a "triggers" key, null because it has no TriggerInfo.
  EXPECT_EQ(Log("NetSetupSvc"), R"(State of service "NetSetupSvc" and its dependencies:
[
  {
    "serviceName": "NetSetupSvc",
    "serviceType": "WIN32",
    "state": "STOPPED",
    "startupType": "DEMAND_START",
    "triggers": null
  },
  {
    "serviceName": "B",
    "serviceType": "Unknown constant 272",
    "state": "STOPPED",
    "startupType": "DELAYED_AUTO_START"
  },
  {
    "serviceName": "D",
    "serviceType": "KERNEL_DRIVER",
    "state": "STOPPED",
    "startupType": "DISABLED"
  },
  {
    "serviceName": "A",
    "serviceType": "WIN32",
    "state": "STOPPED",
    "startupType": "AUTO_START"
  }
]
)");
}

TEST_F(SvcStateTest, Triggers) {
  Install("S", 3);
  auto t0 = ServiceKey("S", "TriggerInfo\\0");
  ASSERT_FALSE(t0.SetDWordValue("Type", 1));
  ASSERT_FALSE(t0.SetDWordValue("Action", 1));
  // Memory order: the first three fields are little-endian, so 78 56 34 12 must come out as
  // 12345678, while the last eight bytes keep their order.
  std::vector<uint8_t> guid = {0x78, 0x56, 0x34, 0x12, 0xbc, 0x9a, 0xf0, 0xde,
                               0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  ASSERT_FALSE(t0.SetBinaryValue("Guid", guid));
  // One item over the 128-byte limit, cut by 200 - 128 = 72 bytes, and one exactly at it, which
  // must stay whole.
  std::vector<uint8_t> big(200, 0xab), exact(128, 0x01);
  ASSERT_FALSE(t0.SetBinaryValue("Data0", big));
  ASSERT_FALSE(t0.SetDWordValue("DataType0", 1));
  ASSERT_FALSE(t0.SetBinaryValue("Data1", exact));
  ASSERT_FALSE(t0.SetDWordValue("DataType1", 1));
  // An empty value still exists, so it counts as an item and is written without "data".
  ASSERT_FALSE(t0.SetBinaryValue("Data2", {}));
  ASSERT_FALSE(t0.SetDWordValue("DataType2", 2));
  auto t1 = ServiceKey("S", "TriggerInfo\\1");
  // Neither Guid nor Data0: the subtype key must be missing and dataItems null.
  ASSERT_FALSE(t1.SetDWordValue("Type", 20));
  ASSERT_FALSE(t1.SetDWordValue("Action", 2));

  auto info = detail::QueryTriggerInfo(ServiceHandle{"S"});
  ASSERT_TRUE(info && *info && (*info)->size() == 2u);
  std::vector<detail::SvcStateLogEntry> entries(1);
  // The entry is built by hand, and without this flag EntriesJSON would leave the triggers out.
  entries[0].hasTriggers = true;
  entries[0].triggers = **info;
  auto json = detail::EntriesJSON(entries);
  ASSERT_TRUE(json);
  std::string hex200, hex128;
  // Both texts have 128 pairs of digits, since the 200-byte item is cut to that length.
  for (int i = 0; i < 128; i++) hex200 += "ab", hex128 += "01";
  // The piece with the truncation note uses the delimiter x because it contains a parenthesis
  // followed by a quote, which would end a plain raw string.
  std::string want = R"([{"serviceName":"","serviceType":"","state":"","startupType":"",)"
                     R"("triggers":[{"triggerType":1,"action":1,)"
                     R"("triggerSubtype":"{12345678-9ABC-DEF0-0123-456789ABCDEF}","dataItems":[)"
                     R"({"dataType":1,"data":")" +
                     hex200 + R"x(... (truncated 72 bytes)"},)x" + R"({"dataType":1,"data":")" +
                     hex128 + R"("},{"dataType":2}]},)" +
                     R"({"triggerType":20,"action":2,"dataItems":null}]}])";
  EXPECT_EQ(*json, want);
}

TEST_F(SvcStateTest, RunningServiceAndTriggerError) {
  Install("Run", 2);
  struct Host : winapi::ServiceHandler {
    Exit Execute(const std::vector<std::string>&, winapi::ControlQueue& q,
                 winapi::StatusSink& s) override {
      s.Report({winapi::SERVICE_RUNNING, winapi::SERVICE_ACCEPT_STOP});
      // Ends at a stop request, or when Receive has nothing more to give.
      while (auto r = q.Receive()) {
        if (r->cmd == winapi::SERVICE_CONTROL_STOP) break;
      }
      s.Report({winapi::SERVICE_STOPPED});
      return {};
    }
  } host;
  // The service runs on its own thread so that the test can log its state meanwhile. The thread
  // uses host, so it is joined before host goes out of scope.
  std::thread t([&] { EXPECT_FALSE(winapi::RunService("Run", host, {{}, false, {}})); });
  // Without this wait the log could be taken before the service reports that it is running.
  ASSERT_FALSE(winapi::WaitServiceState("Run", winapi::SERVICE_RUNNING, base::Duration(5e9)));
  std::string got = Log("Run");
  EXPECT_NE(got.find(R"("state": "RUNNING")"), std::string::npos) << got;
  // An automatic-start service is not asked for triggers; the search text also matches
  // "triggersError", so both keys are ruled out.
  EXPECT_EQ(got.find("triggers"), std::string::npos) << got;
  ASSERT_TRUE(winapi::ControlService("Run", winapi::SERVICE_CONTROL_STOP));
  t.join();

  // A trigger entry without its Type fails the query; the error is the entry's number.
  Install("Bad", 3);
  // Creates the numbered subkey with no values in it. Reading Type then fails with file not found,
  // Windows error 2.
  ServiceKey("Bad", "TriggerInfo\\0");
  got = Log("Bad");
  EXPECT_NE(got.find(R"("triggersError": 2)"), std::string::npos) << got;
}

// No fixture, as the tables need no registry; these checks run without root too.
TEST(SvcStateText, Tables) {
  EXPECT_EQ(detail::StateText(5), "CONTINUE_PENDING");
  EXPECT_EQ(detail::StateText(7), "PAUSED");
  EXPECT_EQ(detail::StateText(0xFFFFFFFF), "NO_CHANGE");
  EXPECT_EQ(detail::StateText(0), "Unknown constant 0");
  EXPECT_EQ(detail::ServiceTypeText(2), "FILE_SYSTEM_DRIVER");
  EXPECT_EQ(detail::ServiceTypeText(32), "WIN32");
  // 48 is 16 + 32: each is known alone, their sum is not.
  EXPECT_EQ(detail::ServiceTypeText(48), "Unknown constant 48");
  EXPECT_EQ(detail::StartupTypeText(0, false), "BOOT_START");
  EXPECT_EQ(detail::StartupTypeText(1, false), "SYSTEM_START");
  EXPECT_EQ(detail::StartupTypeText(2, true), "DELAYED_AUTO_START");
  EXPECT_EQ(detail::StartupTypeText(9, false), "Unknown constant 9");
}

}  // namespace
}  // namespace util::winutil
