// Support diagnostics: how the Windows host around the daemon is set up, gathered into one
// support-information record for the log. Every section holds its content or the error that
// took its place; nothing here fails as a whole.
//
//   "registry"          the product's registry keys (secret policy values redacted)
//   "pageFile"          page-file (commit) sizes and whether Windows manages the page file
//   "modules"           (bug report) loaded modules with version, debug identity and signer
//   "securitySoftware"  (bug report) the Security Center's products per provider kind
//   "winsockLSP"        (bug report) the Winsock catalog, layered providers included
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "types/logger/logger.h"
#include "winapi/guid.h"
#include "winapi/toolhelp.h"

namespace util::osdiag {

// Why the record is gathered.
enum class LogSupportInfoReason : int { kStartup = 1, kBugReport = 2 };

// Registry section: a key's values (by type) and subkeys, by name.
struct RegistryKey;
using RegistryEntry = std::variant<std::string,           // REG_SZ, REG_EXPAND_SZ, other types
                                   std::vector<uint8_t>,  // REG_BINARY (first 128 bytes)
                                   uint32_t,              // REG_DWORD
                                   uint64_t,              // REG_QWORD
                                   std::optional<std::vector<std::string>>,  // REG_MULTI_SZ
                                   std::shared_ptr<const RegistryKey>>;      // a subkey
struct RegistryKey {
  std::map<std::string, RegistryEntry> entries;
};

struct PageFileInfo {
  uint64_t bytesAvailable = 0;
  uint64_t bytesTotal = 0;
  std::optional<bool> autoManaged;  // unset when the page-file setting could not be read
};

struct ModuleInfo {
  uintptr_t baseAddress = 0;
  uint32_t size = 0;
  std::optional<std::map<std::string, std::string>> debugInfo;  // "id", "pdb"
  base::Error debugInfoErr;
  std::optional<std::map<std::string, std::string>> signature;  // "subject", "provenance"
  base::Error signatureErr;
  std::optional<std::map<std::string, std::string>> versionInfo;  // "" (file version),
                                                                  // "companyName"
  base::Error versionErr;
  std::string path;  // used for the lookups, not written
};

struct SecProductInfo {
  std::string name;
  base::Error nameErr;
  std::string state;
  base::Error stateErr;
};
// A product, or the error of fetching it.
using SecProductItem = std::variant<SecProductInfo, base::Error>;
using SecuritySoftware = std::map<std::string, base::Result<std::vector<SecProductItem>>>;

struct WSAProtocolInfoOutput {
  std::string description;
  int32_t version = 0;
  int32_t addressFamily = 0;
  int32_t socketType = 0;
  int32_t protocol = 0;
  std::string serviceFlags1;
  std::string providerFlags;
  std::string path;
  base::Error pathErr;
  std::string category;
  base::Error categoryErr;
  std::string baseProviderID;
  std::string layerProviderID;
  std::vector<uint32_t> chain;
};
using WinsockProviders = std::map<uint32_t, WSAProtocolInfoOutput>;

// The support-information record; a section is unset when the reason does not gather it.
struct SupportInfo {
  std::optional<base::Result<std::map<std::string, RegistryEntry>>> registry;
  std::optional<base::Result<PageFileInfo>> pageFile;
  std::optional<base::Result<std::map<std::string, ModuleInfo>>> modules;
  std::optional<SecuritySoftware> securitySoftware;
  std::optional<base::Result<WinsockProviders>> winsockLSP;

  // The JSON object of the record, keys in sorted order; errors are written as their text.
  base::Result<std::string> MarshalJSON() const;
};

// Gathers the record for reason: registry and page file always; modules, security software
// and Winsock providers for a bug report.
SupportInfo supportInfo(LogSupportInfoReason reason);

// Logs the record as the structured record "SupportInfo" (start-up) or "UserBugReportOS" (bug
// report) at verbosity 1.
void LogSupportInfo(const types::logger::Logf& logf, LogSupportInfoReason reason);

// The sections on their own.
base::Result<std::map<std::string, RegistryEntry>> getRegistrySupportInfo();
base::Result<PageFileInfo> getPageFileInfo();
base::Result<std::map<std::string, ModuleInfo>> getModules();
// The record of one module: version from the file, debug identity from the image in memory,
// signer of the file.
ModuleInfo moduleInfoOf(const winapi::ModuleEntry32& m);
SecuritySoftware getSecurityInfo();

// The Winsock catalog functions the section calls (the stand-in layer's by default).
struct WinsockCatalog {
  std::function<int(std::span<uint8_t> buf, uint32_t* buflen, int* err)> enumProtocols;
  std::function<int(const winapi::GUID& id, std::u16string* path, int len, int* err)>
      getProviderPath;
  std::function<int(const winapi::GUID& id, int type, std::span<uint8_t> info, size_t* size,
                    uint32_t flags, int* err)>
      getProviderInfo;
  static WinsockCatalog System();
};
base::Result<WinsockProviders> getWinsockSupportInfo(const WinsockCatalog& cat);

}  // namespace util::osdiag
