/*
 * Checks the configuration loader through real files in a scratch directory and through a child
 * process that plays the VM metadata service, then compares the loaded fields, the error texts and
 * the edit that ToPrefs builds. Loading and ToPrefs are separate steps: a bad route or netfilter
 * mode loads well and fails only in the second. The fixture owns the directory and the child, and
 * it keeps a single pid, so a test that wants another stub has to stop the first one before
 * starting it. Many texts are compared word for word, so a change of wording in the loader shows
 * up here.
 */
#include "vav/conffile/conffile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/json/json.h"
#include "testing/tmpdir.h"

// Handed to posix_spawn so that the stub inherits this process's environment; POSIX leaves the
// declaration to the program.
extern char** environ;

namespace vav::conffile {
namespace {

namespace fs = std::filesystem;

class ConfFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::TmpName tmpl("vav-conf-XXXXXX");
    // mkdtemp fills in the template in place and returns a pointer into it, so the name has to be
    // copied into dir_ before tmpl goes out of scope.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    // The stub goes first, so that no child is still running when the directory holding its port
    // and data files is deleted. TearDown also runs after a failed ASSERT, which keeps a broken
    // test from leaving the child behind.
    StopStub();
    fs::remove_all(dir_);
  }
  std::string Write(const std::string& name, std::string_view content) {
    std::string p = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed to a reader. An existing file of that name is truncated.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  base::Result<Config> LoadText(std::string_view text) { return Load(Write("c.hujson", text)); }

  // Starts the metadata stub in mode and points the loader at it.
  void StartStub(const std::string& mode, std::string_view user_data,
                 base::Duration timeout = 5 * base::Second) {
    std::string port_file = dir_ + "/port";
    // A second stub in the same test uses the same path. A port file left by the first would end
    // the wait below at once and give the loader a dead port.
    fs::remove(port_file);
    std::string data = Write("user-data", user_data);
    std::string script = std::string(LK_TESTDATA) + "/imds_stub.py";
    const char* argv[] = {"/usr/bin/python3", script.c_str(), port_file.c_str(),
                          data.c_str(),       mode.c_str(),   nullptr};
    // posix_spawn returns the error number itself, with 0 for success. A failed ASSERT here leaves
    // only StartStub, not the test that called it.
    ASSERT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // The stub picks its port and reports it through the file, so the file's appearance is the
    // sign to go on. 200 rounds of 25 ms give it about 5 seconds.
    for (int i = 0; i < 200 && !fs::exists(port_file); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(fs::exists(port_file)) << "the metadata stub did not start";
    std::string port;
    std::ifstream(port_file) >> port;
    SetMetadataService("127.0.0.1:" + port, timeout);
  }
  void StopStub() {
    // The check matters because kill with pid 0 would signal the test's own process group.
    // Resetting pid_ after the wait makes a second call, such as the one from TearDown, do
    // nothing.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }

  std::string dir_;
  pid_t pid_ = 0;
};

TEST_F(ConfFileTest, MinimalFileAndItsEdit) {
  auto c = LoadText(R"({"version": "alpha0"})");
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ(c->Version, "alpha0");
  auto mp = c->Parsed.ToPrefs();
  ASSERT_TRUE(mp);
  EXPECT_TRUE(mp->WantRunning);
  EXPECT_TRUE(mp->WantRunningSet);
  // These three are marked as set although the file never mentions them, which is how applying the
  // edit resets values left from earlier preferences.
  EXPECT_TRUE(mp->AdvertiseServicesSet && mp->RelayServerPortSet &&
              mp->RelayServerStaticEndpointsSet);
  EXPECT_FALSE(mp->AdvertiseServices);
  EXPECT_EQ(mp->Pretty(),
            "MaskedPrefs{WantRunning=true AdvertiseServices=[] RelayServerPort=<nil> "
            "RelayServerStaticEndpoints=[]}");
  // Applied, the edit clears what the file leaves out.
  auto p = NewPrefs();
  p->AdvertiseServices = std::vector<std::string>{"svc:a"};
  p->RelayServerPort = 40000;
  p->ApplyEdits(*mp);
  // Either an absent list or an empty one counts as cleared.
  EXPECT_FALSE(p->AdvertiseServices && !p->AdvertiseServices->empty());
  EXPECT_FALSE(p->RelayServerPort);
}

TEST_F(ConfFileTest, HuJSONCommentsTrailingCommasAndFullEdit) {
  auto c = LoadText(R"(// the node's configuration
{
  "Version": "alpha0", /* block comment */
  "Locked": false,
  "ServerURL": "https://ctl.example",
  "AuthKey": "lkey-secret-123",
  "Enabled": false,
  "OperatorUser": "alice",
  "Hostname": "box",
  "acceptDNS": null,
  "acceptRoutes": true,
  "exitNode": "100.64.0.7",
  "allowLANWhileUsingExitNode": true,
  "AdvertiseRoutes": ["10.0.0.0/8"],
  "AdvertiseExitNode": true,
  "DisableSNAT": true,
  "NoStatefulFiltering": false,
  "NetfilterMode": "nodivert",
  "RunSSHServer": true,
  "ShieldsUp": false,
  "AutoUpdate": {"Check": true, "Apply": false},
  "AppConnector": {"Advertise": true},
  "ServeConfigTemp": {"TCP": {"443": {"HTTPS": true}}},
  "StaticEndpoints": ["192.0.2.1:41641"],
  "RelayServerPort": 40000,
  "RelayServerStaticEndpoints": ["[2001:db8::1]:40000",],
})");
  ASSERT_TRUE(c) << c.error().String();
  auto mp = c->Parsed.ToPrefs();
  ASSERT_TRUE(mp) << mp.error().String();
  EXPECT_EQ(mp->Pretty(),
            "MaskedPrefs{ControlURL=\"https://ctl.example\" RouteAll=true "
            "ExitNodeIP=100.64.0.7 ExitNodeAllowLANAccess=true CorpDNS=false RunSSH=true "
            "WantRunning=false "
            "LoggedOut=false ShieldsUp=false Hostname=\"box\" "
            "AdvertiseRoutes=[10.0.0.0/8 0.0.0.0/0 ::/0] AdvertiseServices=[] NoSNAT=true "
            "NoStatefulFiltering=\"false\" NetfilterMode=nodivert OperatorUser=\"alice\" "
            "AutoUpdate={Check=true Apply=false} AppConnector={Advertise:true} "
            "RelayServerPort=40000 "
            "RelayServerStaticEndpoints=[[2001:db8::1]:40000]}")
      << "acceptDNS null counts as given and false";
  // These two have no place in the edit, so they are looked up in the parsed file instead.
  EXPECT_TRUE(c->Parsed.ServeConfigTemp);
  ASSERT_TRUE(c->Parsed.StaticEndpoints);
  EXPECT_EQ(c->Parsed.StaticEndpoints->size(), 1u);

  // The auth key stays out of every text meant for logs.
  for (const std::string& s :
       {c->String(), c->Parsed.String(), base::Sprintf("%v", *c), base::Sprintf("%v", c->Parsed)}) {
    EXPECT_EQ(s.find("lkey-secret"), std::string::npos) << s;
  }
}

// Leaving out depends on being unset, not on being false: Locked is set to false and is written,
// while the untouched members vanish. Apply inside AutoUpdate is unset yet still appears, as null.
TEST(ConfigVAlphaJSONTest, WritersLeaveOutEmptyValues) {
  ConfigVAlpha c;
  c.Version = "alpha0";
  c.Locked = types::opt::NewBool(false);
  c.Hostname = "box";
  c.AcceptDNS = types::opt::NewBool(true);
  c.AdvertiseRoutes = std::vector<base::netip::Prefix>{*base::netip::ParsePrefix("10.0.0.0/8")};
  c.RelayServerPort = 40000;
  c.AutoUpdate = AutoUpdatePrefs{true, types::opt::Bool("unset")};
  EXPECT_EQ(*base::json::Marshal(c),
            R"({"Version":"alpha0","Locked":false,"Hostname":"box","acceptDNS":true,)"
            R"("AdvertiseRoutes":["10.0.0.0/8"],"AutoUpdate":{"Check":true,"Apply":null},)"
            R"("RelayServerPort":40000})");
  EXPECT_EQ(*base::json::Marshal(ConfigVAlpha{}), "{}");
}

TEST_F(ConfFileTest, ExitNodeAndExitRoutes) {
  auto id = LoadText(R"({"Version":"alpha0","exitNode":"nStable123","AdvertiseExitNode":true})");
  ASSERT_TRUE(id);
  auto mp = id->Parsed.ToPrefs();
  ASSERT_TRUE(mp);
  // "nStable123" is not an address, so it sets the node ID and leaves the IP unmarked; the full
  // edit above shows the other branch with 100.64.0.7.
  EXPECT_TRUE(mp->ExitNodeIDSet);
  EXPECT_FALSE(mp->ExitNodeIPSet);
  EXPECT_EQ(mp->ExitNodeID.String(), "nStable123");
  ASSERT_TRUE(mp->AdvertiseRoutes);
  EXPECT_EQ(base::Sprintf("%v", *mp->AdvertiseRoutes), "[0.0.0.0/0 ::/0]");
}

TEST_F(ConfFileTest, Errors) {
  std::string missing = dir_ + "/nope.json";
  auto m = Load(missing);
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), ErrNoConfigPresent));
  // rfind with position 0 matches only at the start, so this is a prefix test that leaves the
  // system's own reason for the failed open unchecked.
  EXPECT_EQ(m.error().String().rfind("no config present: open " + missing, 0), 0u)
      << m.error().String();

  // Each wanted text is a prefix in which %s stands for the file's path. The last input breaks off
  // before its value, so it fails in the HuJSON step and gets different wording from those that
  // fail later.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"Hostname":"x"})", "error parsing config file %s: no \"version\" field defined"},
      {R"({"Version":"alpha1"})",
       "error parsing config file %s: unsupported \"version\" value \"alpha1\"; want \"alpha0\" "
       "for now"},
      {R"({"Version":"alpha0","Bogus":1})", "error parsing config file %s: json: unknown field"},
      {R"({"Version":"alpha0","Hostname":1})", "error parsing config file %s: json: cannot"},
      {R"({"Version":"alpha0"} {"Version":"alpha0"})", "error parsing config file %s"},
      {"{\"Version\":", "error parsing config file %s HuJSON/JSON: hujson:"},
  };
  for (auto [text, want] : cases) {
    std::string p = Write("bad.json", text);
    auto c = Load(p);
    ASSERT_FALSE(c) << text;
    // Callers can tell a missing configuration from a broken one by this error, so a parse failure
    // must not match it.
    EXPECT_FALSE(base::Is(c.error(), ErrNoConfigPresent)) << text;
    std::string w = base::Sprintf(want, p);
    EXPECT_EQ(c.error().String().substr(0, w.size()), w) << c.error().String();
  }

  auto routes =
      LoadText(R"({"Version":"alpha0","AdvertiseRoutes":["10.1.2.3/8","192.168.1.1/24"]})");
  ASSERT_TRUE(routes);
  auto mp = routes->Parsed.ToPrefs();
  ASSERT_FALSE(mp);
  EXPECT_EQ(mp.error().String(),
            "route 10.1.2.3/8 has non-address bits set; expected 10.0.0.0/8\n"
            "route 192.168.1.1/24 has non-address bits set; expected 192.168.1.0/24");
  auto nf = LoadText(R"({"Version":"alpha0","NetfilterMode":"sideways"})");
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->Parsed.ToPrefs().error().String(), "unknown netfilter mode \"sideways\"");
  // ToPrefs does not look at the version, so a default value converts too; the version is checked
  // while loading.
  EXPECT_TRUE(ConfigVAlpha{}.ToPrefs());
}

TEST_F(ConfFileTest, VMUserDataFromMetadataService) {
  StartStub("ok", R"({"Version": "alpha0", "Hostname": "vm", /* hujson */})");
  auto c = Load(std::string(kVMUserDataPath));
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ(c->Path, "vm:user-data");
  ASSERT_TRUE(c->Parsed.Hostname);
  EXPECT_EQ(*c->Parsed.Hostname, "vm");
}

TEST_F(ConfFileTest, VMUserDataFailures) {
  StartStub("notoken", "{}");
  auto c = Load(std::string(kVMUserDataPath));
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrNoConfigPresent));
  // The message carries both refusals, the 401 for the data and the 403 for the token, so neither
  // cause is lost.
  EXPECT_EQ(c.error().String(),
            "no config present: failed to get VM user data: 401 Unauthorized; also failed to get "
            "metadata token: failed to get metadata token: 403 Forbidden");
  StopStub();

  StartStub("nodata", "{}");
  c = Load(std::string(kVMUserDataPath));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().String(), "no config present: 404 Not Found");
}

// A metadata service that never answers must not stall the daemon's start.
TEST_F(ConfFileTest, VMUserDataTimeoutAndCancel) {
  StartStub("hang", "{}", 300 * base::Millisecond);
  auto start = std::chrono::steady_clock::now();
  auto c = Load(std::string(kVMUserDataPath));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrNoConfigPresent)) << c.error().String();
  // The limit is far above the 300 ms timeout, which leaves room for a slow machine while still
  // catching a load that hangs.
  EXPECT_LT(took, std::chrono::seconds(5));

  StopStub();
  StartStub("hang", "{}", 30 * base::Second);
  // The service timeout is now 30 seconds, so only the context's 200 ms deadline can bring Load
  // back within the 5 second limit below.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200 * base::Millisecond);
  start = std::chrono::steady_clock::now();
  c = Load(ctx, std::string(kVMUserDataPath));
  took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrNoConfigPresent));
  EXPECT_LT(took, std::chrono::seconds(5)) << "cancellation was not honoured";
}

}  // namespace
}  // namespace vav::conffile
