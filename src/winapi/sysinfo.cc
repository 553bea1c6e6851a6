#include "winapi/sysinfo.h"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "winapi/registry.h"
#include "winapi/registry_internal.h"

namespace winapi {

namespace {

std::string Setting(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : def;
}

struct Version {
  uint32_t major = 10, minor = 0, build = 19045, ubr = 3803;
};

Version ParsedVersion() {
  std::string text = Setting("LK_WINAPI_OS_VERSION", "10.0.19045.3803");
  std::vector<uint32_t> parts;
  std::string_view s = text;
  while (!s.empty()) {
    size_t dot = s.find('.');
    std::string_view p = s.substr(0, dot);
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (ec != std::errc() || end != p.data() + p.size()) return Version{};
    parts.push_back(v);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  if (parts.size() < 3 || parts.size() > 4) return Version{};
  return Version{parts[0], parts[1], parts[2], parts.size() == 4 ? parts[3] : 0};
}

}  // namespace

NtVersion RtlGetNtVersionNumbers() {
  Version v = ParsedVersion();
  return NtVersion{v.major, v.minor, v.build | 0xF0000000};
}

uint32_t UpdateBuildRevision() { return ParsedVersion().ubr; }

uint8_t ProductType() {
  std::string t = Setting("LK_WINAPI_PRODUCT_TYPE", "workstation");
  if (t == "server") return VER_NT_SERVER;
  if (t == "domain-controller") return VER_NT_DOMAIN_CONTROLLER;
  return VER_NT_WORKSTATION;
}

bool VerifyProductType(uint8_t product_type) { return ProductType() == product_type; }

std::string EditionID() { return Setting("LK_WINAPI_EDITION", "Professional"); }
std::string ProductName() { return Setting("LK_WINAPI_PRODUCT_NAME", "Windows 10 Pro"); }

base::Result<JoinInformation> NetGetJoinInformation() {
  std::string domain = Setting("LK_WINAPI_DOMAIN", "");
  if (domain.empty()) return JoinInformation{"WORKGROUP", NetSetupWorkgroupName};
  return JoinInformation{domain, NetSetupDomainName};
}

uint32_t WTSGetActiveConsoleSessionId() {
  std::string s = Setting("LK_WINAPI_CONSOLE_SESSION", "1");
  uint32_t id = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  if (ec != std::errc() || end != s.data() + s.size()) return 0xFFFFFFFF;
  return id;
}

namespace internal {

base::Error SeedMachineHive(const Key& hklm) {
  Version v = ParsedVersion();
  auto cv = hklm.CreateSubKey("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", KEY_ALL_ACCESS);
  if (!cv) return cv.error();
  std::string build = std::to_string(v.build);
  for (auto err : {
           cv->SetDWordValue("CurrentMajorVersionNumber", v.major),
           cv->SetDWordValue("CurrentMinorVersionNumber", v.minor),
           cv->SetStringValue("CurrentBuildNumber", build),
           cv->SetStringValue("CurrentBuild", build),
           cv->SetDWordValue("UBR", v.ubr),
           cv->SetStringValue("CurrentVersion", "6.3"),
           cv->SetStringValue("ProductName", ProductName()),
           cv->SetStringValue("EditionID", EditionID()),
           cv->SetStringValue("InstallationType",
                              ProductType() == VER_NT_WORKSTATION ? "Client" : "Server"),
       }) {
    if (err) return err;
  }
  static constexpr std::pair<std::string_view, std::string_view> kProfiles[] = {
      {"S-1-5-18", "%systemroot%\\system32\\config\\systemprofile"},
      {"S-1-5-19", "%systemroot%\\ServiceProfiles\\LocalService"},
      {"S-1-5-20", "%systemroot%\\ServiceProfiles\\NetworkService"},
  };
  for (const auto& [sid, path] : kProfiles) {
    auto k = cv->CreateSubKey(base::Sprintf("ProfileList\\%s", sid), KEY_ALL_ACCESS);
    if (!k) return k.error();
    if (auto err = k->SetExpandStringValue("ProfileImagePath", path)) return err;
  }
  auto services = hklm.CreateSubKey("SYSTEM\\CurrentControlSet\\Services", KEY_ALL_ACCESS);
  if (!services) return services.error();
  return nullptr;
}

}  // namespace internal

}  // namespace winapi
