// Facts about the system that the Windows API reports, as settings with Windows-shaped
// defaults (the values of a current Windows 10 Pro workstation):
//   LK_WINAPI_OS_VERSION       "10.0.19045.3803"  major.minor.build[.UBR]
//   LK_WINAPI_PRODUCT_TYPE     "workstation"      or "server", "domain-controller"
//   LK_WINAPI_EDITION          "Professional"     the EditionID
//   LK_WINAPI_PRODUCT_NAME     "Windows 10 Pro"
//   LK_WINAPI_DOMAIN           ""                 the AD domain; empty means workgroup WORKGROUP
//   LK_WINAPI_CONSOLE_SESSION  "1"                the console session id; "none" for no console
// A newly created machine hive holds the same facts under
// HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion, and the profile list entries of the
// service accounts.
#pragma once

#include <cstdint>
#include <string>

#include "base/errors.h"

namespace winapi {

struct NtVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  // As RtlGetNtVersionNumbers reports it: the build number with 0xF0000000 set (a free build).
  uint32_t build = 0;
};

// RtlGetNtVersionNumbers.
NtVersion RtlGetNtVersionNumbers();
// The update build revision (the registry's UBR).
uint32_t UpdateBuildRevision();

// Product types of OSVERSIONINFOEX.
enum : uint8_t { VER_NT_WORKSTATION = 1, VER_NT_DOMAIN_CONTROLLER = 2, VER_NT_SERVER = 3 };
uint8_t ProductType();
// VerifyVersionInfoW with VER_PRODUCT_TYPE and VER_EQUAL.
bool VerifyProductType(uint8_t product_type);
std::string EditionID();
std::string ProductName();

// NETSETUP_JOIN_STATUS.
enum : uint32_t {
  NetSetupUnknownStatus = 0,
  NetSetupUnjoined = 1,
  NetSetupWorkgroupName = 2,
  NetSetupDomainName = 3,
};
struct JoinInformation {
  std::string name;
  uint32_t status = NetSetupUnknownStatus;
};
// NetGetJoinInformation for the local machine.
base::Result<JoinInformation> NetGetJoinInformation();

// WTSGetActiveConsoleSessionId: 0xFFFFFFFF when there is no console session.
uint32_t WTSGetActiveConsoleSessionId();

}  // namespace winapi
