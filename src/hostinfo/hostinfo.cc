#include "hostinfo/hostinfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/endian.h"
#include "base/format.h"
#include "envknob/envknob.h"
#include "types/lazy/lazy.h"
#include "util/cloudenv/cloudenv.h"
#include "util/winutil/winenv/winenv.h"
#include "util/winutil/winutil.h"
#include "version/version.h"
#include "winapi/errors.h"
#include "winapi/knownfolders.h"
#include "winapi/process.h"
#include "winapi/registry.h"
#include "winapi/sysinfo.h"

namespace hostinfo {

namespace {

std::vector<std::function<void(larkcfg::Hostinfo&)>>& Hooks() {
  static auto* hooks = new std::vector<std::function<void(larkcfg::Hostinfo&)>>;
  return *hooks;
}

// The application name SetApp records.
std::mutex g_app_mu;
std::string g_app;  // guarded by g_app_mu

types::lazy::SyncValue<std::string> g_package;
types::lazy::SyncValue<std::string> g_env;

std::string OSVersion() {
  static types::lazy::SyncValue<std::string> v;
  return v.Get([] { return detail::ComputeOSVersion(); });
}

std::string Distro() {
  static types::lazy::SyncValue<std::string> v;
  return v.Get(
      [] { return std::string(util::winutil::winenv::IsWindowsServer() ? "Server" : ""); });
}

std::string ArchLevelOnce() {
  static types::lazy::SyncValue<std::string> v;
  return v.Get([] { return detail::ArchLevel(); });
}

std::string PackageType() { return g_package.Get(detail::ComputePackageType); }

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The user's home directory: the profile directory (USERPROFILE), which on this layer is the
// account's home directory when the variable is not set.
std::string HomeDir() {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

std::string JoinPath(std::string_view dir, std::initializer_list<std::string_view> elems) {
  std::string out(dir);
  for (auto e : elems) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += e;
  }
  return out;
}

}  // namespace

namespace detail {

std::string ComputeOSVersion() {
  winapi::NtVersion v = winapi::RtlGetNtVersionNumbers();
  uint32_t build = v.build & 0xFFFF;
  std::string out = base::Sprintf("%d.%d.%d", v.major, v.minor, build);
  if (v.major != 10) return out;
  auto key = winapi::Key::Open(winapi::HKEY::kLocalMachine,
                               "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                               winapi::KEY_QUERY_VALUE | winapi::KEY_WOW64_64KEY);
  if (!key) return out;
  auto val = key->GetValue("UBR");
  if (!val || val->type != winapi::REG_DWORD || val->data.size() != 4) return out;
  const auto& d = val->data;
  uint32_t ubr = base::Le32(d.data());
  base::Appendf(out, ".%d", ubr);
  return out;
}

std::string ComputePackageType() {
  if (Exists(JoinPath(winapi::KnownFolder("ProgramData"), {"chocolatey", "lib", "larkspire"}))) {
    return "choco";
  }
  auto exe = winapi::ExecutablePath();
  if (!exe) return "";
  // Without a home directory the joined path is relative and never prefixes an absolute path.
  std::string scoop = JoinPath(HomeDir(), {"scoop", "apps", "larkspire"});
  if (exe->starts_with(scoop)) return "scoop";
  auto msi = util::winutil::GetRegInteger("MSI");
  if (msi && *msi == 1) {
    auto dist = util::winutil::GetRegString("MSIDist");
    if (dist && !dist->empty()) return "msi/" + *dist;
    return "msi";
  }
  return "";
}

EnvType ComputeEnvType(const std::function<std::string(const char*)>& getenv) {
  auto set = [&](std::initializer_list<const char*> names) {
    for (const char* n : names) {
      if (getenv(n).empty()) return false;
    }
    return true;
  };
  if (set({"K_REVISION", "K_CONFIGURATION", "K_SERVICE", "PORT"})) return "kn";
  if (set({"AWS_LAMBDA_FUNCTION_NAME", "AWS_LAMBDA_FUNCTION_VERSION",
           "AWS_LAMBDA_INITIALIZATION_TYPE", "AWS_LAMBDA_RUNTIME_API"})) {
    return "lm";
  }
  if (set({"PORT", "DYNO"})) return "hr";
  if (set({"APPSVC_RUN_ZIP", "WEBSITE_STACK", "WEBSITE_AUTH_AUTO_AAD"})) return "az";
  if (getenv("AWS_EXECUTION_ENV") == "AWS_ECS_FARGATE") return "fg";
  if (set({"FLY_APP_NAME", "FLY_REGION"})) return "fly";
  if (set({"KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"})) return "k8s";
  if (getenv("LK_HOST_ENV") == "dde") return "dde";
  if (set({"REPL_OWNER", "REPL_SLUG"})) return "repl";
  if (!getenv("SUPERVISOR_TOKEN").empty() || !getenv("HASSIO_TOKEN").empty()) return "haao";
  return "";
}

std::string ArchLevel() {
#if defined(__x86_64__)
#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512CD__) && \
    defined(__AVX512DQ__) && defined(__AVX512VL__)
  return "v4";
#elif defined(__AVX2__) && defined(__BMI__) && defined(__BMI2__) && defined(__FMA__)
  return "v3";
#elif defined(__SSE4_2__) && defined(__POPCNT__)
  return "v2";
#else
  return "v1";
#endif
#else
  return "";
#endif
}

std::string ToolchainVersion() {
#if defined(__clang__)
  return base::Sprintf("clang%d.%d.%d", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return base::Sprintf("gcc%d.%d.%d", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "";
#endif
}

}  // namespace detail

larkcfg::Hostinfo New() {
  larkcfg::Hostinfo hi;
  hi.VAVVersion = version::Long();
  std::string host = Hostname().value_or("");
  hi.Hostname = host.substr(0, host.find('.'));
  {
    std::lock_guard lock(g_app_mu);
    hi.App = g_app;
  }
  hi.OS = version::OS();
  hi.OSVersion = GetOSVersion();
  hi.Distro = Distro();
  hi.Env = GetEnvType();
  hi.Package = PackageType();
  hi.GoArch = "amd64";
  hi.GoArchVar = ArchLevelOnce();
  hi.GoVersion = detail::ToolchainVersion();
  hi.Cloud = util::cloudenv::Get();
  hi.NoLogsNoSupport = envknob::NoLogsNoSupport();
  hi.AllowsUpdate = false;
  for (const auto& hook : Hooks()) hook(hi);
  return hi;
}

void RegisterHostinfoNewHook(std::function<void(larkcfg::Hostinfo&)> hook) {
  Hooks().push_back(std::move(hook));
}

void SetApp(std::string app) {
  std::lock_guard lock(g_app_mu);
  g_app = std::move(app);
}

std::string GetOSVersion() { return OSVersion(); }

EnvType GetEnvType() {
  return g_env.Get([] {
    return detail::ComputeEnvType([](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v != nullptr ? v : "");
    });
  });
}

base::Result<std::string> Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) {
    return base::Unexpected(
        base::Errorf("hostname: %w", winapi::MakeErrno(winapi::FromLinuxErrno(errno))));
  }
  return std::string(buf);
}

bool IsInVM86() {
  static types::lazy::SyncValue<bool> v;
  return v.Get([] { return New().DeviceModel == "copy-v86"; });
}

std::string FirewallMode() { return ""; }

}  // namespace hostinfo
