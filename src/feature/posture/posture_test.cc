#include "feature/posture/posture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "base/http/server_test_util.h"
#include "feature/feature.h"
#include "types/logger/capture_test.h"
#include "util/eventbus/eventbus.h"
#include "vav/ipnlocal/c2n.h"

namespace feature::posture {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using util::syspolicy::ptype::PreferenceOption;

// A policy client whose PostureChecking is fixed; every other read is unconfigured.
class FakePolicy final : public util::syspolicy::policyclient::NoPolicyClient {
 public:
  using Key = util::syspolicy::policyclient::Key;
  std::optional<PreferenceOption> posture;  // unset: the default is returned
  base::Error err;
  std::vector<std::string> asked;

  std::pair<PreferenceOption, base::Error> GetPreferenceOption(const Key& k,
                                                               PreferenceOption def) override {
    asked.push_back(k + "=" + def.String());
    return {posture.value_or(def), err};
  }
};

// Collectors that count their calls and answer as told.
struct FakeMachine {
  base::Result<std::vector<std::string>> serials = std::vector<std::string>{"SN1", "BOARD2"};
  std::pair<std::vector<std::string>, base::Error> hw{{"00:1a:2b:3c:4d:5e"}, nullptr};
  int serialCalls = 0, hwCalls = 0;
  Collectors Get() {
    return {.SerialNumbers =
                [this] {
                  serialCalls++;
                  return serials;
                },
            .HardwareAddrs =
                [this] {
                  hwCalls++;
                  return hw;
                }};
  }
};

using Lines = types::logger::testing::Capture;

// The body of the response to target, served by h.
std::string Serve(base::http::Handler h, std::string target) {
  base::http::PipeServer s(std::move(h));
  return s.Exchange("GET " + target + " HTTP/1.1\r\nHost: c\r\nConnection: close\r\n\r\n");
}
std::string Body(const std::string& resp) {
  size_t p = resp.find("\r\n\r\n");
  return p == std::string::npos ? resp : resp.substr(p + 4);
}

class PostureTest : public ::testing::Test {
 protected:
  PostureTest() : bus_(util::eventbus::New()), ht_(health::NewTracker(bus_, &clock_)) {}
  ~PostureTest() override {
    ht_.reset();
    bus_->Close();
  }
  base::FakeClock clock_;
  std::shared_ptr<util::eventbus::Bus> bus_;
  std::shared_ptr<health::Tracker> ht_;
};

TEST_F(PostureTest, PolicyPreferenceAndHwaddrs) {
  const base::Error boom = base::NewError("failed to open dmi/smbios stream: access denied");
  struct Case {
    std::string name;
    std::optional<PreferenceOption> policy;  // unset: not configured
    bool pref;
    std::string query;
    bool serialFails;
    std::string wantBody;
    int wantSerialCalls, wantHwCalls;
  } cases[] = {
      {"never beats the preference", PreferenceOption::Never(), true, "?hwaddrs=true", false,
       R"({"PostureDisabled":true})", 0, 0},
      {"always beats the preference", PreferenceOption::Always(), false, "", false,
       R"({"SerialNumbers":["SN1","BOARD2"]})", 1, 0},
      {"always with hwaddrs", PreferenceOption::Always(), false, "?hwaddrs=true", false,
       R"({"SerialNumbers":["SN1","BOARD2"],"IfaceHardwareAddrs":["00:1a:2b:3c:4d:5e"]})", 1, 1},
      {"unset policy, preference off", std::nullopt, false, "?hwaddrs=true", false,
       R"({"PostureDisabled":true})", 0, 0},
      {"unset policy, preference on", std::nullopt, true, "", false,
       R"({"SerialNumbers":["SN1","BOARD2"]})", 1, 0},
      {"hwaddrs=1 is not true", std::nullopt, true, "?hwaddrs=1", false,
       R"({"SerialNumbers":["SN1","BOARD2"]})", 1, 0},
      {"hwaddrs=TRUE is not true", std::nullopt, true, "?hwaddrs=TRUE", false,
       R"({"SerialNumbers":["SN1","BOARD2"]})", 1, 0},
      {"serial failure omits the list", std::nullopt, true, "?hwaddrs=true", true,
       R"({"IfaceHardwareAddrs":["00:1a:2b:3c:4d:5e"]})", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePolicy pol;
    pol.posture = c.policy;
    FakeMachine m;
    if (c.serialFails) m.serials = base::Unexpected(boom);
    extension e(types::logger::Discard, m.Get());
    std::string resp =
        Serve([&](auto& w, auto& r) { detail::serveIdentity(e, pol, ht_.get(), c.pref, w, r); },
              "/posture/identity" + c.query);
    EXPECT_THAT(resp, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(resp, HasSubstr("Content-Type: application/json\r\n"));
    EXPECT_EQ(Body(resp), c.wantBody + "\n");
    EXPECT_EQ(m.serialCalls, c.wantSerialCalls);
    EXPECT_EQ(m.hwCalls, c.wantHwCalls);
    EXPECT_THAT(pol.asked, ElementsAre("PostureChecking=user-decides"));
  }
}

TEST_F(PostureTest, WarningFollowsSerialCollection) {
  FakePolicy pol;
  FakeMachine m;
  m.serials = base::Unexpected(
      base::Errorf("failed to open dmi/smbios stream: %w", base::NewError("no table")));
  extension e(types::logger::Discard, m.Get());
  auto serve = [&](bool pref) {
    return Body(
        Serve([&](auto& w, auto& r) { detail::serveIdentity(e, pol, ht_.get(), pref, w, r); },
              "/posture/identity"));
  };
  EXPECT_EQ(serve(true), "{}\n");
  ASSERT_TRUE(ht_->IsUnhealthy(postureCheckingSerialCollectionFailed));
  std::vector<std::string> texts = ht_->Strings();
  EXPECT_THAT(texts, ::testing::Contains(
                         "Could not collect device serial numbers for posture checking. (failed "
                         "to open dmi/smbios stream: no table)"));
  // Disabled requests leave the warning as it was.
  EXPECT_EQ(serve(false), "{\"PostureDisabled\":true}\n");
  EXPECT_TRUE(ht_->IsUnhealthy(postureCheckingSerialCollectionFailed));
  // No serial strings at all is a success: {} and the warning cleared.
  m.serials = std::vector<std::string>{};
  EXPECT_EQ(serve(true), "{}\n");
  EXPECT_FALSE(ht_->IsUnhealthy(postureCheckingSerialCollectionFailed));
}

TEST_F(PostureTest, LogLinesAndPolicyError) {
  FakePolicy pol;
  pol.err = base::NewError("policy store unreachable");
  pol.posture = PreferenceOption::Always();  // returned with the error and still used
  FakeMachine m;
  m.hw = {{}, base::NewError("interfaces: boom")};
  Lines l;
  extension e(l.Logf(), m.Get());
  std::string body =
      Body(Serve([&](auto& w, auto& r) { detail::serveIdentity(e, pol, nullptr, false, w, r); },
                 "/posture/identity?hwaddrs=true"));
  EXPECT_EQ(body, R"({"SerialNumbers":["SN1","BOARD2"]})"
                  "\n");
  EXPECT_THAT(l.lines,
              ElementsAre("posture: c2n: GET /posture/identity?hwaddrs=true received",
                          "posture: c2n: failed to read PostureChecking from syspolicy, returning "
                          "default from CLI: false; got error: policy store unreachable",
                          "posture: c2n: GetHardwareAddrs returned error: interfaces: boom",
                          "posture: c2n: posture identity disabled=false reported 2 serials 0 "
                          "hwaddrs"));
}

TEST(Extension, HardwareAddrsFallBackToTheLastNonEmptyList) {
  FakeMachine m;
  Lines l;
  extension e(l.Logf(), m.Get());
  m.hw = {{}, nullptr};
  EXPECT_THAT(e.getHardwareAddrs().first, ::testing::IsEmpty());
  m.hw = {{"00:00:00:00:00:01", "00:00:00:00:00:02"}, nullptr};
  EXPECT_THAT(e.getHardwareAddrs().first, ElementsAre("00:00:00:00:00:01", "00:00:00:00:00:02"));
  m.hw = {{}, nullptr};
  EXPECT_THAT(e.getHardwareAddrs().first, ElementsAre("00:00:00:00:00:01", "00:00:00:00:00:02"));
  m.hw = {{"00:00:00:00:00:01"}, base::NewError("walk failed")};
  auto [addrs, err] = e.getHardwareAddrs();
  EXPECT_TRUE(addrs.empty());
  EXPECT_EQ(err.String(), "walk failed");
  EXPECT_THAT(
      l.lines,
      ElementsAre("posture: getHardwareAddrs: got empty list of hwaddrs, returning previous "
                  "list",
                  "posture: getHardwareAddrs: got empty list of hwaddrs, returning previous "
                  "list"));
}

TEST(Registration, FeatureExtensionAndC2N) {
  EXPECT_TRUE(feature::IsRegistered("posture"));
  std::vector<std::string> names;
  for (const ipnext::Definition* d : ipnext::Extensions()) names.push_back(d->Name());
  EXPECT_THAT(names, ::testing::Contains("posture"));
  EXPECT_NE(ipnlocal::LookupC2N("GET", "/posture/identity"), nullptr);
  EXPECT_EQ(ipnlocal::LookupC2N("POST", "/posture/identity"), nullptr);
  EXPECT_EQ(postureCheckingSerialCollectionFailed->Severity, "medium");
  EXPECT_EQ(postureCheckingSerialCollectionFailed->Title,
            "Device Posture: serial number collection failed");
}

TEST(Handler, WithoutTheExtension500) {
  ipnlocal::LocalBackend b({});
  std::string resp =
      Serve([&](auto& w, auto& r) { handleC2NPostureIdentityGet(b, w, r); }, "/posture/identity");
  EXPECT_THAT(resp, ::testing::StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_EQ(Body(resp), "posture extension not available\n");
}

TEST_F(PostureTest, RegisteredHandlerReadsTheBackend) {
  auto pol = std::make_shared<FakePolicy>();
  ipnlocal::LocalBackend b({.PolicyClient = pol, .Health = ht_});
  FakeMachine m;
  m.serials = base::Unexpected(base::NewError("failed to open dmi/smbios stream: no table"));
  b.AddActiveExtension(std::make_shared<extension>(types::logger::Discard, m.Get()));
  const ipnlocal::C2NHandler* h = ipnlocal::LookupC2N("GET", "/posture/identity");
  ASSERT_NE(h, nullptr);
  auto serve = [&] {
    return Body(Serve([&](auto& w, auto& r) { (*h)(b, w, r); }, "/posture/identity?hwaddrs=true"));
  };
  EXPECT_EQ(serve(), "{\"PostureDisabled\":true}\n");  // the default preference is off
  auto prefs = vav::NewPrefs();
  prefs->PostureChecking = true;
  b.SetPrefs(prefs->View());
  EXPECT_EQ(serve(), "{\"IfaceHardwareAddrs\":[\"00:1a:2b:3c:4d:5e\"]}\n");
  EXPECT_TRUE(ht_->IsUnhealthy(postureCheckingSerialCollectionFailed));
  // Storing preferences reconciles them with the other policy settings too.
  EXPECT_EQ(std::count(pol->asked.begin(), pol->asked.end(), "PostureChecking=user-decides"), 2);
}

}  // namespace
}  // namespace feature::posture
