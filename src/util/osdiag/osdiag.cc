#include "util/osdiag/osdiag.h"

#include <algorithm>
#include <set>

#include "base/encoding.h"
#include "base/endian.h"
#include "base/format.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "util/osdiag/internal/wsc/wsc.h"
#include "util/syspolicy/setting/setting.h"
#include "util/syspolicy/syspolicy.h"
#include "util/winutil/authenticode/authenticode.h"
#include "winapi/errors.h"
#include "winapi/memstatus.h"
#include "winapi/peimage.h"
#include "winapi/registry.h"
#include "winapi/version.h"
#include "winapi/winsock.h"

namespace util::osdiag {
namespace {

using base::json::Writer;

constexpr int kRegistryDepth = 5;
constexpr size_t kMaxBinary = 128;
constexpr uint32_t kMaxProducts = 100;
constexpr int kMaxPath = 260;

const base::Error& ErrUnexpectedValue = base::Sentinel("API call returned an unexpected value");

// Lower case by the Unicode simple mapping (module and file names are not ASCII-only).
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(char(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      i++;
      continue;
    }
    const base::DecodedRune r = base::DecodeRune(s.substr(i));
    base::AppendRune(out, base::ToLowerRune(r.rune));
    i += size_t(r.size);
  }
  return out;
}

// ---- Registry ------------------------------------------------------------------------------

// Whether a value at the setting path (subkeys and value name joined by "/") holds a secret
// policy setting. Registry names compare case-insensitively.
bool IsSecretSetting(const std::string& path) {
  static const auto* secrets = [] {
    auto* s = new std::set<std::string>();
    for (const auto& d : syspolicy::SettingDefinitions()) {
      if (d->IsSecret()) s->insert(Lower(d->GetKey()));
    }
    return s;
  }();
  return secrets->count(Lower(path)) > 0 || syspolicy::setting::IsSecretKey(path);
}

// The text of UTF-16LE data up to the first NUL.
std::string TextUpToNUL(std::span<const uint8_t> data) {
  size_t n = 0;
  while (n + 2 <= data.size() && (data[n] | data[n + 1]) != 0) n += 2;
  return winapi::FromUTF16(data.first(n));
}

std::optional<std::vector<std::string>> DecodeMultiSZ(std::span<const uint8_t> data) {
  if (data.size() < 2) return std::nullopt;
  // One final NUL closes the list; each remaining NUL ends one text; text after the last NUL
  // is dropped.
  size_t units = data.size() / 2;
  if (base::Le16(&data[2 * (units - 1)]) == 0) units--;
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < units; i++) {
    if (base::Le16(&data[2 * i]) == 0) {
      out.push_back(winapi::FromUTF16(data.subspan(2 * start, 2 * (i - start))));
      start = i + 1;
    }
  }
  return out;
}

RegistryEntry ConvertValue(uint32_t type, std::span<const uint8_t> data) {
  switch (type) {
    case winapi::REG_SZ:
    case winapi::REG_EXPAND_SZ:
      return TextUpToNUL(data);
    case winapi::REG_BINARY:
      return std::vector<uint8_t>(data.begin(), data.begin() + std::min(data.size(), kMaxBinary));
    case winapi::REG_DWORD:
      if (data.size() >= 4) return base::Le32(data.data());
      break;
    case winapi::REG_MULTI_SZ:
      return DecodeMultiSZ(data);
    case winapi::REG_QWORD:
      if (data.size() >= 8)
        return uint64_t(base::Le32(data.data())) | uint64_t(base::Le32(&data[4])) << 32;
      break;
  }
  return base::Sprintf("<unsupported value type %d>", type);
}

// The one growing data buffer of a dump.
struct DumpState {
  std::vector<uint8_t> data = std::vector<uint8_t>(80);
};

base::Error DumpKey(DumpState& st, const winapi::Key* parent, const std::string& path,
                    const std::string& name, const std::string& setting_prefix, int depth,
                    std::map<std::string, RegistryEntry>& out) {
  auto k = parent ? parent->OpenSubKey(name, winapi::KEY_READ)
                  : winapi::Key::Open(winapi::HKEY::kLocalMachine, path, winapi::KEY_READ);
  if (!k) return base::Errorf("opening %q: %w", parent ? name : "HKLM\\" + path, k.error());
  auto content = std::make_shared<RegistryKey>();
  for (uint32_t i = 0;;) {
    winapi::ValueInfo v = k->EnumValue(i, st.data);
    if (v.err) {
      if (base::Is(v.err, winapi::ErrMoreData)) {
        st.data.resize(v.size);
        continue;
      }
      if (base::Is(v.err, winapi::ErrNoMoreItems)) break;
      return base::Errorf("regEnumValue: %w", v.err);
    }
    const std::string setting = setting_prefix + v.name;
    if (IsSecretSetting(setting)) {
      content->entries[v.name] = std::string(syspolicy::setting::kRedacted);
    } else {
      content->entries[v.name] =
          ConvertValue(v.type, std::span<const uint8_t>(st.data).first(v.size));
    }
    i++;
  }
  if (depth > 0) {
    if (auto subs = k->ReadSubKeyNames()) {
      for (const std::string& sub : *subs) {
        if (base::Error err = DumpKey(st, &*k, path + "\\" + sub, sub, setting_prefix + sub + "/",
                                      depth - 1, content->entries)) {
          return err;
        }
      }
    }
  }
  out[parent ? name : "HKLM\\" + path] = std::shared_ptr<const RegistryKey>(std::move(content));
  return nullptr;
}

// ---- Modules -------------------------------------------------------------------------------

void FillVersion(ModuleInfo& mi) {
  auto size = winapi::GetFileVersionInfoSizeW(mi.path);
  if (!size) {
    if (!base::Is(size.error(), winapi::MakeErrno(winapi::ERROR_RESOURCE_TYPE_NOT_FOUND))) {
      mi.versionErr = size.error();
    }
    return;
  }
  auto block = winapi::GetFileVersionInfoW(mi.path, *size);
  if (!block) {
    mi.versionErr = block.error();
    return;
  }
  auto root = winapi::VerQueryValueW(*block, "\\");
  if (!root) {
    mi.versionErr = root.error();
    return;
  }
  if (root->data.size() < winapi::kFixedFileInfoSize) {
    mi.versionErr = base::NewError("buffer smaller than VS_FIXEDFILEINFO");
    return;
  }
  const uint8_t* fi = root->data.data();
  if (base::Le32(fi) != winapi::VS_FFI_SIGNATURE) {
    mi.versionErr = base::NewError("bad VS_FIXEDFILEINFO signature");
    return;
  }
  const uint32_t ms = base::Le32(fi + 8), ls = base::Le32(fi + 12);
  std::map<std::string, std::string> info;
  info[""] = base::Sprintf("%d.%d.%d.%d", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);

  std::vector<std::pair<uint16_t, uint16_t>> pairs = {{0x0409, 0x04b0}, {0x0000, 0x04b0}};
  if (auto tr = winapi::VerQueryValueW(*block, "\\VarFileInfo\\Translation")) {
    for (size_t i = 0; i + 4 <= tr->data.size(); i += 4) {
      pairs.emplace_back(base::Le16(&tr->data[i]), base::Le16(&tr->data[i + 2]));
    }
  }
  for (auto [lang, cp] : pairs) {
    auto v = winapi::VerQueryValueW(
        *block, base::Sprintf("\\StringFileInfo\\%04x%04x\\CompanyName", lang, cp));
    if (v) {
      info["companyName"] = v->text ? winapi::FromUTF16(v->data) : TextUpToNUL(v->data);
      break;
    }
    if (!base::Is(v.error(), winapi::MakeErrno(winapi::ERROR_RESOURCE_TYPE_NOT_FOUND))) break;
  }
  mi.versionInfo = std::move(info);
}

void FillDebugInfo(ModuleInfo& mi) {
  const uintptr_t base = mi.baseAddress;
  auto read = [base](uint64_t off, std::span<uint8_t> buf) {
    return winapi::Toolhelp32ReadProcessMemory(0, base + uintptr_t(off), buf);
  };
  auto img = winapi::PEImage::Open(read, mi.size, winapi::PELayout::kMapped);
  if (!img) {
    mi.debugInfoErr = img.error();
    return;
  }
  auto dir = img->DebugDirectory();
  if (!dir) {
    mi.debugInfoErr = dir.error();
    return;
  }
  for (const winapi::PEDebugEntry& e : *dir) {
    if (e.type != winapi::IMAGE_DEBUG_TYPE_CODEVIEW) continue;
    auto cv = img->ReadCodeView(e);
    if (!cv) {
      mi.debugInfoErr = cv.error();
      return;
    }
    std::string id = base::Sprintf("%08X%04X%04X", cv->guid.data1, cv->guid.data2, cv->guid.data3);
    for (uint8_t b : cv->guid.data4) id += base::Sprintf("%02X", b);
    id += base::Sprintf("%X", cv->age);
    std::string pdb = cv->pdb_path;
    if (size_t slash = pdb.find_last_of("\\/"); slash != std::string::npos) {
      pdb = pdb.substr(slash + 1);
    }
    mi.debugInfo = std::map<std::string, std::string>{{"id", id}, {"pdb", Lower(pdb)}};
    return;
  }
}

void FillSignature(ModuleInfo& mi) {
  using winutil::authenticode::SignatureProvenance;
  auto cs = winutil::authenticode::QueryCertSubject(mi.path);
  if (cs.Err) {
    if (cs.Err != winutil::authenticode::ErrSigNotFound) mi.signatureErr = cs.Err;
    return;
  }
  mi.signature = std::map<std::string, std::string>{
      {"subject", cs.Subject},
      {"provenance", cs.Provenance == SignatureProvenance::kCatalog ? "catalog" : "embedded"}};
}

// ---- JSON ----------------------------------------------------------------------------------

void WriteError(Writer& w, const base::Error& err) { w.String(err.String()); }

void WriteStringMap(Writer& w, const std::map<std::string, std::string>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
}

void WriteRegistryMap(Writer& w, const std::map<std::string, RegistryEntry>& m);

void WriteRegistryEntry(Writer& w, const RegistryEntry& e) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          w.String(v);
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          w.String(base::Base64::Std.Encode(v));
        } else if constexpr (std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>) {
          w.Uint(v);
        } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) {
          if (!v) {
            w.Null();
            return;
          }
          w.BeginArray();
          for (const auto& s : *v) w.String(s);
          w.EndArray();
        } else {
          WriteRegistryMap(w, v->entries);
        }
      },
      e);
}

void WriteRegistryMap(Writer& w, const std::map<std::string, RegistryEntry>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    WriteRegistryEntry(w, v);
  }
  w.EndObject();
}

void WriteModule(Writer& w, const ModuleInfo& m) {
  w.BeginObject();
  w.Key("baseAddress");
  w.Uint(m.baseAddress);
  w.Key("size");
  w.Uint(m.size);
  auto opt = [&](const char* key, const std::optional<std::map<std::string, std::string>>& v,
                 const char* errKey, const base::Error& err) {
    if (v) {
      w.Key(key);
      WriteStringMap(w, *v);
    }
    if (err) {
      w.Key(errKey);
      WriteError(w, err);
    }
  };
  opt("debugInfo", m.debugInfo, "debugInfoErr", m.debugInfoErr);
  opt("signature", m.signature, "signatureErr", m.signatureErr);
  opt("versionInfo", m.versionInfo, "versionErr", m.versionErr);
  w.EndObject();
}

void WriteProduct(Writer& w, const SecProductInfo& p) {
  w.BeginObject();
  auto field = [&](const char* key, const std::string& v, const char* errKey,
                   const base::Error& err) {
    if (!v.empty()) {
      w.Key(key);
      w.String(v);
    }
    if (err) {
      w.Key(errKey);
      WriteError(w, err);
    }
  };
  field("name", p.name, "nameErr", p.nameErr);
  field("state", p.state, "stateErr", p.stateErr);
  w.EndObject();
}

void WriteProvider(Writer& w, const WSAProtocolInfoOutput& p) {
  w.BeginObject();
  auto str = [&](const char* key, const std::string& v) {
    if (v.empty()) return;
    w.Key(key);
    w.String(v);
  };
  auto err = [&](const char* key, const base::Error& e) {
    if (!e) return;
    w.Key(key);
    WriteError(w, e);
  };
  str("description", p.description);
  w.Key("version");
  w.Int(p.version);
  w.Key("addressFamily");
  w.Int(p.addressFamily);
  w.Key("socketType");
  w.Int(p.socketType);
  w.Key("protocol");
  w.Int(p.protocol);
  w.Key("serviceFlags1");
  w.String(p.serviceFlags1);
  w.Key("providerFlags");
  w.String(p.providerFlags);
  str("path", p.path);
  err("pathErr", p.pathErr);
  str("category", p.category);
  err("categoryErr", p.categoryErr);
  str("baseProviderID", p.baseProviderID);
  str("layerProviderID", p.layerProviderID);
  if (!p.chain.empty()) {
    w.Key("chain");
    w.BeginArray();
    for (uint32_t id : p.chain) w.Uint(id);
    w.EndArray();
  }
  w.EndObject();
}

template <class T, class F>
void WriteSection(Writer& w, const char* key, const std::optional<base::Result<T>>& s, F write) {
  if (!s) return;
  w.Key(key);
  if (!*s) {
    WriteError(w, s->error());
  } else {
    write(**s);
  }
}

}  // namespace

// ---- Sections ------------------------------------------------------------------------------

base::Result<std::map<std::string, RegistryEntry>> getRegistrySupportInfo() {
  std::map<std::string, RegistryEntry> out;
  DumpState st;
  for (const char* key : {"SOFTWARE\\Policies\\Brackwood", "SOFTWARE\\Brackwood"}) {
    base::Error err = DumpKey(st, nullptr, key, key, "", kRegistryDepth, out);
    if (err && !base::Is(err, winapi::ErrFileNotFound)) {
      return base::Unexpected(base::Errorf("getRegistrySupportInfo: %w", err));
    }
  }
  return out;
}

base::Result<PageFileInfo> getPageFileInfo() {
  auto ms = winapi::GlobalMemoryStatusEx();
  if (!ms) return base::Unexpected(ms.error());
  PageFileInfo pf;
  pf.bytesAvailable = ms->ullAvailPageFile;
  pf.bytesTotal = ms->ullTotalPageFile;
  auto k = winapi::Key::Open(winapi::HKEY::kLocalMachine,
                             "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory "
                             "Management",
                             winapi::KEY_QUERY_VALUE);
  if (!k) return pf;
  auto list = k->GetStringsValue("ExistingPageFiles");
  if (!list) list = k->GetStringsValue("PagingFiles");
  if (!list) return pf;
  bool managed = false;
  for (const std::string& entry : *list) {
    std::vector<std::string_view> fields;
    std::string_view rest = entry;
    for (;;) {
      size_t sp = rest.find(' ');
      fields.push_back(rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      rest = rest.substr(sp + 1);
    }
    if ((fields.size() == 1 && list->size() == 1) ||
        (fields.size() == 3 && fields[1] == "0" && fields[2] == "0")) {
      managed = true;
      break;
    }
  }
  pf.autoManaged = managed;
  return pf;
}

ModuleInfo moduleInfoOf(const winapi::ModuleEntry32& m) {
  ModuleInfo mi;
  mi.baseAddress = m.base_addr;
  mi.size = m.base_size;
  mi.path = m.exe_path;
  FillVersion(mi);
  FillDebugInfo(mi);
  FillSignature(mi);
  return mi;
}

base::Result<std::map<std::string, ModuleInfo>> getModules() {
  auto snap = winapi::CreateToolhelp32Snapshot(winapi::TH32CS_SNAPMODULE, 0);
  if (!snap) return base::Unexpected(snap.error());
  std::map<std::string, ModuleInfo> out;
  for (auto m = snap->Module32First(); m; m = snap->Module32Next()) {
    out[Lower(m->module)] = moduleInfoOf(*m);
  }
  return out;
}

SecuritySoftware getSecurityInfo() {
  namespace wsc = internal::wsc;
  SecuritySoftware out;
  const std::pair<const char*, uint32_t> kinds[] = {
      {"av", winapi::WSC_SECURITY_PROVIDER_ANTIVIRUS},
      {"antispy", winapi::WSC_SECURITY_PROVIDER_ANTISPYWARE},
      {"firewall", winapi::WSC_SECURITY_PROVIDER_FIREWALL},
  };
  for (auto [name, kind] : kinds) {
    auto list = wsc::WSCProductList::New();
    if (!list) {
      out[name] = base::Unexpected(list.error());
      continue;
    }
    if (base::Error err = list->Initialize(kind)) {
      out[name] = base::Unexpected(err);
      continue;
    }
    auto count = list->GetCount();
    if (!count) {
      out[name] = base::Unexpected(count.error());
      continue;
    }
    if (*count <= 0) continue;
    std::vector<SecProductItem> items;
    const uint32_t n = std::min(uint32_t(*count), kMaxProducts);
    for (uint32_t i = 0; i < n; i++) {
      auto [product, err] = list->GetItem(i);
      if (err || !product) {
        items.emplace_back(err ? err : winapi::MakeHResult(winapi::E_POINTER));
        continue;
      }
      SecProductInfo info;
      auto [pname, nameErr] = product->GetProductName();
      if (nameErr) {
        info.nameErr = nameErr;
      } else {
        info.name = pname;
      }
      if (auto state = product->GetProductState()) {
        switch (*state) {
          case winapi::WSC_SECURITY_PRODUCT_STATE_ON:
            info.state = "on";
            break;
          case winapi::WSC_SECURITY_PRODUCT_STATE_OFF:
            info.state = "off";
            break;
          case winapi::WSC_SECURITY_PRODUCT_STATE_SNOOZED:
            info.state = "snoozed";
            break;
          case winapi::WSC_SECURITY_PRODUCT_STATE_EXPIRED:
            info.state = "expired";
            break;
          default:
            info.state = base::Sprintf("<unknown state value %d>", *state);
        }
      } else {
        info.stateErr = state.error();
      }
      items.emplace_back(std::move(info));
    }
    out[name] = std::move(items);
  }
  return out;
}

WinsockCatalog WinsockCatalog::System() {
  return {winapi::WSCEnumProtocols, winapi::WSCGetProviderPath, winapi::WSCGetProviderInfo};
}

base::Result<WinsockProviders> getWinsockSupportInfo(const WinsockCatalog& cat) {
  uint32_t len = 0;
  int err = 0;
  int rc = cat.enumProtocols({}, &len, &err);
  if (rc != winapi::SOCKET_ERROR) return base::Unexpected(ErrUnexpectedValue);
  if (err != int(winapi::WSAENOBUFS)) return base::Unexpected(winapi::MakeErrno(uint32_t(err)));
  const size_t entries =
      (size_t(len) + winapi::kWSAProtocolInfoWSize - 1) / winapi::kWSAProtocolInfoWSize;
  std::vector<uint8_t> buf(entries * winapi::kWSAProtocolInfoWSize);
  len = uint32_t(buf.size());
  rc = cat.enumProtocols(buf, &len, &err);
  if (rc == winapi::SOCKET_ERROR) return base::Unexpected(winapi::MakeErrno(uint32_t(err)));
  std::vector<winapi::WSAProtocolInfoW> infos = winapi::DecodeProtocolInfos(buf);
  if (rc >= 0 && size_t(rc) < infos.size()) infos.resize(size_t(rc));

  WinsockProviders out;
  for (const winapi::WSAProtocolInfoW& p : infos) {
    WSAProtocolInfoOutput o;
    o.description = p.szProtocol;
    o.version = p.iVersion;
    o.addressFamily = p.iAddressFamily;
    o.socketType = p.iSocketType;
    o.protocol = p.iProtocol;
    o.serviceFlags1 = base::Sprintf("0x%08X", p.dwServiceFlags1);
    o.providerFlags = base::Sprintf("0x%08X", p.dwProviderFlags);
    const int32_t chain_len = p.ProtocolChain.ChainLen;
    if (chain_len == 0) {
      o.layerProviderID = p.ProviderId.String();
    } else if (chain_len == 1) {
      o.baseProviderID = p.ProviderId.String();
    } else if (chain_len > 1) {
      const size_t n = std::min<size_t>(size_t(chain_len), winapi::MAX_PROTOCOL_CHAIN);
      o.chain.assign(p.ProtocolChain.ChainEntries.begin(),
                     p.ProtocolChain.ChainEntries.begin() + n);
    }
    if (chain_len == 0 || chain_len == 1) {
      std::u16string path;
      int perr = 0;
      int prc = cat.getProviderPath(p.ProviderId, &path, kMaxPath, &perr);
      if (prc == winapi::SOCKET_ERROR) {
        o.pathErr = winapi::MakeErrno(uint32_t(perr));
      } else if (prc != 0) {
        o.pathErr = ErrUnexpectedValue;
      } else {
        o.path = Lower(winapi::FromUTF16(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(path.data()), path.size() * 2)));
      }
      uint8_t info[4] = {};
      size_t size = sizeof info;
      int ierr = 0;
      int irc = cat.getProviderInfo(p.ProviderId, winapi::ProviderInfoLspCategories, info, &size, 0,
                                    &ierr);
      if (irc == winapi::SOCKET_ERROR) {
        if (ierr != int(winapi::WSAEINVALIDPROVIDER)) {
          o.categoryErr = winapi::MakeErrno(uint32_t(ierr));
        }
      } else if (irc != 0) {
        o.categoryErr = ErrUnexpectedValue;
      } else {
        o.category = base::Sprintf("0x%08X", base::Le32(info));
      }
    }
    out[p.dwCatalogEntryId] = std::move(o);
  }
  return out;
}

// ---- The record ----------------------------------------------------------------------------

SupportInfo supportInfo(LogSupportInfoReason reason) {
  SupportInfo si;
  si.registry = getRegistrySupportInfo();
  si.pageFile = getPageFileInfo();
  if (reason == LogSupportInfoReason::kBugReport) {
    si.modules = getModules();
    si.securitySoftware = getSecurityInfo();
    si.winsockLSP = getWinsockSupportInfo(WinsockCatalog::System());
  }
  return si;
}

base::Result<std::string> SupportInfo::MarshalJSON() const {
  std::string out;
  Writer w(&out);
  w.BeginObject();  // keys in sorted order
  WriteSection(w, "modules", modules, [&](const std::map<std::string, ModuleInfo>& m) {
    w.BeginObject();
    for (const auto& [name, mi] : m) {
      w.Key(name);
      WriteModule(w, mi);
    }
    w.EndObject();
  });
  WriteSection(w, "pageFile", pageFile, [&](const PageFileInfo& pf) {
    w.BeginObject();
    if (pf.autoManaged) {
      w.Key("autoManaged");
      w.Bool(*pf.autoManaged);
    }
    w.Key("bytesAvailable");
    w.Uint(pf.bytesAvailable);
    w.Key("bytesTotal");
    w.Uint(pf.bytesTotal);
    w.EndObject();
  });
  WriteSection(w, "registry", registry,
               [&](const std::map<std::string, RegistryEntry>& m) { WriteRegistryMap(w, m); });
  if (securitySoftware) {
    w.Key("securitySoftware");
    w.BeginObject();
    for (const auto& [name, list] : *securitySoftware) {
      w.Key(name);
      if (!list) {
        WriteError(w, list.error());
        continue;
      }
      w.BeginArray();
      for (const SecProductItem& item : *list) {
        if (const auto* e = std::get_if<base::Error>(&item)) {
          WriteError(w, *e);
        } else {
          WriteProduct(w, std::get<SecProductInfo>(item));
        }
      }
      w.EndArray();
    }
    w.EndObject();
  }
  WriteSection(w, "winsockLSP", winsockLSP, [&](const WinsockProviders& m) {
    // Keys are decimal texts, in text order.
    std::vector<std::pair<std::string, const WSAProtocolInfoOutput*>> sorted;
    for (const auto& [id, p] : m) sorted.emplace_back(base::Sprintf("%d", id), &p);
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    w.BeginObject();
    for (const auto& [id, p] : sorted) {
      w.Key(id);
      WriteProvider(w, *p);
    }
    w.EndObject();
  });
  w.EndObject();
  if (w.error()) return base::Unexpected(w.error());
  return out;
}

void LogSupportInfo(const types::logger::Logf& logf, LogSupportInfoReason reason) {
  const char* recType =
      reason == LogSupportInfoReason::kBugReport ? "UserBugReportOS" : "SupportInfo";
  logf.JSON(1, recType, supportInfo(reason));
}

}  // namespace util::osdiag
