#include "hostinfo/hostinfo.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "testing/tmpdir.h"
#include "version/version.h"
#include "winapi/registry.h"

namespace hostinfo {
namespace {

// A fresh stand-in root with the given settings, removed again at the end.
class Fixture {
 public:
  explicit Fixture(const std::map<std::string, std::string>& env) {
    ::testing::TmpName tmpl("hostinfotest.XXXXXX");
    root_ = mkdtemp(tmpl);
    Set("LK_WINAPI_ROOT", root_);
    for (const auto& [k, v] : env) Set(k, v);
  }
  ~Fixture() {
    for (const auto& k : set_) unsetenv(k.c_str());
    std::filesystem::remove_all(root_);
  }
  const std::string& root() const { return root_; }

 private:
  void Set(const std::string& k, const std::string& v) {
    setenv(k.c_str(), v.c_str(), 1);
    set_.push_back(k);
  }
  std::string root_;
  std::vector<std::string> set_;
};

bool Root() { return geteuid() == 0; }

// A machine key, created when missing and opened for writing.
winapi::Key MachineKey(std::string_view path) {
  auto k = winapi::Key::Create(winapi::HKEY::kLocalMachine, path, winapi::KEY_ALL_ACCESS);
  if (!k) ADD_FAILURE() << k.error().String();
  return std::move(*k);
}

// Runs fn in a child process, so that values a process computes once start fresh, and returns
// what it reported: empty when all its checks passed.
std::string InChild(const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out = fn();
    if (write(fds[1], out.data(), out.size()) < 0) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " (child failed)";
  return out;
}

#define CHECK_FIELD(got, want)                                                                \
  do {                                                                                        \
    if ((got) != (want)) {                                                                    \
      errs += base::Sprintf("%s = %q, want %q; ", #got, std::string(got), std::string(want)); \
    }                                                                                         \
  } while (0)

TEST(Hostinfo, NewFromSettings) {
  if (!Root()) GTEST_SKIP() << "the machine hive is writable by root only";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::function<void(const Fixture&)> setup;
    std::string osVersion, distro, env_, package, app;
    bool noLogs = false;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, nullptr, "10.0.19045.3803", "", "", "", ""},
      {"windows 11 server",
       {{"LK_WINAPI_OS_VERSION", "10.0.26100.2605"}, {"LK_WINAPI_PRODUCT_TYPE", "server"}},
       nullptr,
       "10.0.26100.2605",
       "Server",
       "",
       "",
       ""},
      {"domain controller",
       {{"LK_WINAPI_PRODUCT_TYPE", "domain-controller"}},
       nullptr,
       "10.0.19045.3803",
       "Server",
       "",
       "",
       ""},
      {"windows 8.1 has no revision",
       {{"LK_WINAPI_OS_VERSION", "6.3.9600.20000"}},
       nullptr,
       "6.3.9600",
       "",
       "",
       "",
       ""},
      {"revision stored as qword is dropped",
       {},
       [](const Fixture&) {
         MachineKey("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion").SetQWordValue("UBR", 7);
       },
       "10.0.19045",
       "",
       "",
       "",
       ""},
      {"msi",
       {},
       [](const Fixture&) { MachineKey("SOFTWARE\\Brackwood").SetDWordValue("MSI", 1); },
       "10.0.19045.3803",
       "",
       "",
       "msi",
       ""},
      {"msi with distribution",
       {},
       [](const Fixture&) {
         auto k = MachineKey("SOFTWARE\\Brackwood");
         k.SetQWordValue("MSI", 1);
         k.SetStringValue("MSIDist", "intune");
       },
       "10.0.19045.3803",
       "",
       "",
       "msi/intune",
       ""},
      {"msi other than 1",
       {},
       [](const Fixture&) { MachineKey("SOFTWARE\\Brackwood").SetDWordValue("MSI", 2); },
       "10.0.19045.3803",
       "",
       "",
       "",
       ""},
      {"choco wins over msi",
       {},
       [](const Fixture& f) {
         MachineKey("SOFTWARE\\Brackwood").SetDWordValue("MSI", 1);
         std::filesystem::create_directories(f.root() + "/ProgramData/chocolatey/lib/larkspire");
       },
       "10.0.19045.3803",
       "",
       "",
       "choco",
       ""},
      {"environment, app and no-logs",
       {{"KUBERNETES_SERVICE_HOST", "10.0.0.1"},
        {"KUBERNETES_SERVICE_PORT", "443"},
        {"LK_HOST_ENV", "dde"},
        {"LK_NO_LOGS_NO_SUPPORT", "true"}},
       nullptr,
       "10.0.19045.3803",
       "",
       "k8s",
       "",
       "app-x",
       true},
  };
  for (const auto& c : cases) {
    std::string got = InChild([&] {
      Fixture f(c.env);
      if (c.setup) c.setup(f);
      if (!c.app.empty()) SetApp(c.app);
      larkcfg::Hostinfo hi = New();
      std::string errs;
      CHECK_FIELD(hi.VAVVersion, version::Long());
      CHECK_FIELD(hi.OS, "windows");
      CHECK_FIELD(hi.OSVersion, c.osVersion);
      CHECK_FIELD(hi.Distro, c.distro);
      CHECK_FIELD(hi.Env, c.env_);
      CHECK_FIELD(hi.Package, c.package);
      CHECK_FIELD(hi.App, c.app);
      CHECK_FIELD(hi.GoArch, "amd64");
      CHECK_FIELD(hi.GoArchVar, detail::ArchLevel());
      CHECK_FIELD(hi.Cloud, "");
      CHECK_FIELD(hi.DeviceModel, "");
      CHECK_FIELD(hi.DistroVersion + hi.DistroCodeName + hi.Machine, "");
      CHECK_FIELD(hi.Container.String() + hi.Desktop.String(), "");
      if (hi.NoLogsNoSupport != c.noLogs) errs += "NoLogsNoSupport wrong; ";
      if (hi.AllowsUpdate) errs += "AllowsUpdate set; ";
      if (IsInVM86()) errs += "IsInVM86 true; ";
      return errs;
    });
    EXPECT_EQ(got, "") << c.name;
  }
}

// Run by ScoopInstall from a copy of this program below a scoop directory.
TEST(Hostinfo, PackageOfThisCopy) {
  const char* want = std::getenv("LK_HOSTINFO_TEST_PACKAGE");
  if (want == nullptr) GTEST_SKIP() << "run by ScoopInstall";
  EXPECT_EQ(detail::ComputePackageType(), want);
}

TEST(Hostinfo, ScoopInstall) {
  if (!Root()) GTEST_SKIP() << "the machine hive is writable by root only";
  Fixture f({});
  std::string dir = f.root() + "/home/scoop/apps/larkspire/current";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file("/proc/self/exe", dir + "/ostreld");
  std::filesystem::permissions(dir + "/ostreld", std::filesystem::perms::owner_all);
  // The profile directory decides; with it elsewhere the same copy is no scoop install, and an
  // MSI value then answers.
  struct Case {
    std::string profile, want;
  } cases[] = {{f.root() + "/home", "scoop"}, {f.root() + "/elsewhere", "msi"}};
  MachineKey("SOFTWARE\\Brackwood").SetDWordValue("MSI", 1);
  for (const auto& c : cases) {
    std::string cmd = "USERPROFILE=" + c.profile + " LK_HOSTINFO_TEST_PACKAGE=" + c.want + " " +
                      dir + "/ostreld --gtest_filter=Hostinfo.PackageOfThisCopy >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << c.profile;
  }
}

TEST(Hostinfo, HostnameFieldIsFirstLabel) {
  if (!Root()) GTEST_SKIP() << "needs a UTS namespace";
  std::string got = InChild([] {
    if (unshare(CLONE_NEWUTS) != 0) return std::string("unshare failed");
    const char name[] = "node1.corp.example";
    if (sethostname(name, sizeof name - 1) != 0) return std::string("sethostname failed");
    std::string errs;
    CHECK_FIELD(New().Hostname, "node1");
    CHECK_FIELD(Hostname().value_or("error"), name);
    return errs;
  });
  EXPECT_EQ(got, "");
}

TEST(Hostinfo, EnvTypeDetectors) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"K_REVISION", "r"}, {"K_CONFIGURATION", "c"}, {"K_SERVICE", "s"}, {"PORT", "8080"}}, "kn"},
      {{{"K_REVISION", "r"}, {"K_CONFIGURATION", "c"}, {"K_SERVICE", "s"}}, ""},
      {{{"AWS_LAMBDA_FUNCTION_NAME", "f"},
        {"AWS_LAMBDA_FUNCTION_VERSION", "1"},
        {"AWS_LAMBDA_INITIALIZATION_TYPE", "on-demand"},
        {"AWS_LAMBDA_RUNTIME_API", "127.0.0.1:9001"}},
       "lm"},
      {{{"PORT", "1"}, {"DYNO", "web.1"}, {"AWS_EXECUTION_ENV", "AWS_ECS_FARGATE"}}, "hr"},
      {{{"APPSVC_RUN_ZIP", "1"}, {"WEBSITE_STACK", "x"}, {"WEBSITE_AUTH_AUTO_AAD", "y"}}, "az"},
      {{{"AWS_EXECUTION_ENV", "AWS_ECS_FARGATE"}}, "fg"},
      {{{"AWS_EXECUTION_ENV", "aws_ecs_fargate"}}, ""},
      {{{"FLY_APP_NAME", "a"}, {"FLY_REGION", "ams"}}, "fly"},
      {{{"KUBERNETES_SERVICE_HOST", "h"}, {"KUBERNETES_SERVICE_PORT", "1"}, {"LK_HOST_ENV", "dde"}},
       "k8s"},
      {{{"KUBERNETES_SERVICE_HOST", "h"}, {"KUBERNETES_SERVICE_PORT", ""}}, ""},
      {{{"LK_HOST_ENV", "dde"}}, "dde"},
      {{{"LK_HOST_ENV", "DDE"}}, ""},
      {{{"REPL_OWNER", "o"}, {"REPL_SLUG", "s"}}, "repl"},
      {{{"HASSIO_TOKEN", "t"}}, "haao"},
      {{{"SUPERVISOR_TOKEN", "t"}}, "haao"},
  };
  for (const auto& c : cases) {
    auto get = [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    std::string desc;
    for (const auto& [k, v] : c.env) desc += k + "=" + v + " ";
    EXPECT_EQ(detail::ComputeEnvType(get), c.want) << desc;
  }
}

TEST(Hostinfo, EnvTypeIsFixedAtFirstUse) {
  std::string got = InChild([] {
    unsetenv("FLY_APP_NAME");
    std::string first = GetEnvType();
    setenv("FLY_APP_NAME", "a", 1);
    setenv("FLY_REGION", "ams", 1);
    std::string errs;
    CHECK_FIELD(GetEnvType(), first);
    CHECK_FIELD(New().Env, first);
    return errs;
  });
  EXPECT_EQ(got, "");
}

TEST(Hostinfo, HooksRunInOrderOnDistinctRecords) {
  std::string got = InChild([] {
    RegisterHostinfoNewHook([](larkcfg::Hostinfo& hi) {
      hi.WoLMACs = std::vector<std::string>{"00:11:22:33:44:55"};
      hi.DeviceModel = "first";
    });
    RegisterHostinfoNewHook([](larkcfg::Hostinfo& hi) {
      hi.DeviceModel += "+" + hi.OS;
      hi.TPM.emplace();
      hi.TPM->Manufacturer = "IFX";
    });
    larkcfg::Hostinfo a = New();
    std::string errs;
    CHECK_FIELD(a.DeviceModel, "first+windows");
    a.WoLMACs->push_back("changed");
    a.OS = "changed";
    larkcfg::Hostinfo b = New();
    CHECK_FIELD(b.OS, "windows");
    if (b.WoLMACs->size() != 1 || !b.TPM) errs += "second record shares state; ";
    return errs;
  });
  EXPECT_EQ(got, "");
}

TEST(Hostinfo, ConcurrentFirstUse) {
  std::string got = InChild([] {
    std::vector<std::thread> threads;
    std::vector<std::string> versions(8), envs(8);
    for (int i = 0; i < 8; i++) {
      threads.emplace_back([&, i] {
        SetApp(base::Sprintf("app%d", i));
        larkcfg::Hostinfo hi = New();
        versions[i] = hi.OSVersion + "/" + hi.Package;
        envs[i] = GetEnvType();
      });
    }
    for (auto& t : threads) t.join();
    std::string errs;
    for (int i = 1; i < 8; i++) {
      CHECK_FIELD(versions[i], versions[0]);
      CHECK_FIELD(envs[i], envs[0]);
    }
    return errs;
  });
  EXPECT_EQ(got, "");
}

TEST(HostinfoDeathTest, MalformedNoLogsKnobStops) {
  setenv("LK_NO_LOGS_NO_SUPPORT", "maybe", 1);
  EXPECT_DEATH(New(),
               "invalid boolean environment variable LK_NO_LOGS_NO_SUPPORT value "
               "\"maybe\"");
  unsetenv("LK_NO_LOGS_NO_SUPPORT");
}

TEST(Hostinfo, AppAndFirewallMode) {
  std::string got = InChild([] {
    std::string errs;
    CHECK_FIELD(New().App, "");
    SetApp("k8s-operator");
    CHECK_FIELD(New().App, "k8s-operator");
    CHECK_FIELD(FirewallMode(), "");
    return errs;
  });
  EXPECT_EQ(got, "");
}

}  // namespace
}  // namespace hostinfo
